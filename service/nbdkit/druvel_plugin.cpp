// The nbdkit plugin that serves a machine: "nbdkit PLUGIN dir=STATEDIR". The machine boots once
// nbdkit has forked (its threads must live in the serving process) and shuts down cleanly when
// nbdkit stops, after the last connection closed. Every volume (by its GUID path) and every shadow
// copy (by its device name) is an export; requests run in parallel and enter the top of the
// device's stack. Block status (base:allocation) answers from the device's sparse image: its holes
// read as zeros.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "service/machine_service.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

std::string g_stateDir;
std::unique_ptr<service::MachineService> g_service;

int Fail(int error) {
    nbdkit_set_error(error);
    return -1;
}

int DruvelConfig(const char* key, const char* value) {
    if (std::string(key) != "dir") {
        nbdkit_error("unknown parameter %s (the plugin takes dir=STATEDIR)", key);
        return -1;
    }
    g_stateDir = value;
    return 0;
}

int DruvelConfigComplete() {
    if (g_stateDir.empty()) {
        nbdkit_error("dir=STATEDIR is required");
        return -1;
    }
    return 0;
}

int DruvelAfterFork() {
    std::string error;
    service::CountVerifierViolations();
    g_service = service::MachineService::Start(g_stateDir, &error);
    if (!g_service) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    g_service->SetDownHandler([] { nbdkit_shutdown(); });
    return 0;
}

void DruvelCleanup() { g_service.reset(); }

int DruvelListExports(int, int, struct nbdkit_exports* exports) {
    for (const service::ExportInfo& info : g_service->Exports()) {
        if (nbdkit_add_export(exports, info.Name.c_str(), info.Description.c_str()) != 0) return -1;
    }
    return 0;
}

const char* DruvelDefaultExport(int, int) {
    std::vector<service::ExportInfo> exports = g_service->Exports();
    return exports.empty() ? "" : nbdkit_strdup_intern(exports.front().Name.c_str());
}

void* DruvelOpen(int) {
    const char* name = nbdkit_export_name();
    service::OpenExport* device = g_service->Open(name ? name : "");
    if (!device) {
        nbdkit_error("no volume or shadow copy named %s", name ? name : "");
        errno = ENOENT;
    }
    return device;
}

void DruvelClose(void* handle) { g_service->Close((service::OpenExport*)handle); }

int64_t DruvelGetSize(void* handle) { return (int64_t)((service::OpenExport*)handle)->Size; }

int DruvelCanWrite(void* handle) { return ((service::OpenExport*)handle)->ReadOnly ? 0 : 1; }

int DruvelCanDo(void*) { return 1; }

int DruvelPread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
    int error = g_service->Read((service::OpenExport*)handle, buffer, count, offset);
    return error ? Fail(error) : 0;
}

int DruvelPwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
    auto* device = (service::OpenExport*)handle;
    int error = g_service->Write(device, buffer, count, offset);
    if (!error && (flags & NBDKIT_FLAG_FUA)) error = g_service->Flush(device);
    return error ? Fail(error) : 0;
}

int DruvelFlush(void* handle, uint32_t) {
    int error = g_service->Flush((service::OpenExport*)handle);
    return error ? Fail(error) : 0;
}

int DruvelTrim(void* handle, uint32_t count, uint64_t offset, uint32_t) {
    int error = g_service->Trim((service::OpenExport*)handle, count, offset);
    return error ? Fail(error) : 0;
}

// The image's data and holes from offset on, for count bytes (a hole is reported as zeros).
int DruvelExtents(void* handle, uint32_t count, uint64_t offset, uint32_t flags, struct nbdkit_extents* extents) {
    auto* device = (service::OpenExport*)handle;
    const int fd = open(device->Stack->GetVolume().ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    const uint64_t end = offset + count;
    int error = 0;
    for (uint64_t at = offset; at < end && !error;) {
        off_t data = lseek(fd, (off_t)at, SEEK_DATA);
        if (data < 0 && errno != ENXIO) error = errno;
        const uint64_t dataStart = data < 0 ? end : std::min<uint64_t>((uint64_t)data, end);
        if (!error && dataStart > at &&
            nbdkit_add_extent(extents, at, dataStart - at, NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO) != 0) {
            error = errno ? errno : EIO;
        }
        if (error || dataStart >= end) break;
        off_t hole = lseek(fd, (off_t)dataStart, SEEK_HOLE);
        if (hole < 0) error = errno;
        const uint64_t dataEnd = error ? end : std::min<uint64_t>((uint64_t)hole, end);
        if (!error && nbdkit_add_extent(extents, dataStart, dataEnd - dataStart, 0) != 0) error = errno ? errno : EIO;
        at = dataEnd;
        if (flags & NBDKIT_FLAG_REQ_ONE) break;
    }
    close(fd);
    return error ? Fail(error) : 0;
}

struct nbdkit_plugin MakePlugin() {
    struct nbdkit_plugin plugin = {};
    plugin.name = "druvel";
    plugin.longname = "simulated machine with the change-tracking driver";
    plugin.version = "1";
    plugin.config = DruvelConfig;
    plugin.config_complete = DruvelConfigComplete;
    plugin.config_help = "dir=<STATEDIR>     (required) the machine's state directory";
    plugin.after_fork = DruvelAfterFork;
    plugin.cleanup = DruvelCleanup;
    plugin.list_exports = DruvelListExports;
    plugin.default_export = DruvelDefaultExport;
    plugin.open = DruvelOpen;
    plugin.close = DruvelClose;
    plugin.get_size = DruvelGetSize;
    plugin.can_write = DruvelCanWrite;
    plugin.can_flush = DruvelCanDo;
    plugin.can_trim = DruvelCanDo;
    plugin.can_fua = [](void*) { return (int)NBDKIT_FUA_NATIVE; };
    plugin.can_multi_conn = DruvelCanDo;
    plugin.pread = DruvelPread;
    plugin.pwrite = DruvelPwrite;
    plugin.flush = DruvelFlush;
    plugin.trim = DruvelTrim;
    plugin.can_extents = DruvelCanDo;
    plugin.extents = DruvelExtents;
    return plugin;
}

struct nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
