// The nbdkit plugin of a served machine's block clients: "nbdkit -s PLUGIN dir=STATEDIR", started by
// the machine's process for each NBD connection it accepts. The machine runs in that process, not
// here: every request is forwarded over the state directory's block socket (wire/block_frame.h),
// so whatever becomes of this server process when its client dies, the machine goes on. Every
// volume (by its GUID path) and every shadow copy (by its device name) is an export; requests run
// in parallel, each on a block connection of its own (kept for the next request). Block status
// (base:allocation) is the machine's too: where a device may read non-zero, and its holes.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "wire/block_frame.h"
#include "wire/service_paths.h"
#include "wire/unix_socket.h"

// Connects nbdkit's callbacks to one machine service object that all connections share through a
// global pointer. The configuration callbacks store the state directory, the after-fork callback
// starts the service from it, and cleanup destroys it, so the export and data callbacks depend on
// a start that succeeded. Opening an export gives nbdkit the service's own object as the handle;
// the data callbacks cast it back, forward the request and turn a nonzero error number into
// nbdkit's failure result. Nothing here locks, although requests can overlap even on one
// connection.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

std::string g_blockSocket;

// An open export and its idle block connections (each has the export open in the machine).
struct Export {
    std::string Name;
    uint64_t Size = 0;
    bool ReadOnly = false;
    std::mutex Mutex;
    std::vector<int> Idle;  // guarded by Mutex
};

int DruvelConfig(const char* key, const char* value) {
    if (std::string(key) != "dir") {
        nbdkit_error("unknown parameter %s (the plugin takes dir=STATEDIR)", key);
        return -1;
    }
    g_blockSocket = wire::StatePath(value, wire::kBlockSocketName);
    return 0;
}

int DruvelConfigComplete() {
    if (g_blockSocket.empty()) {
        nbdkit_error("dir=STATEDIR is required");
        return -1;
    }
    return 0;
}

// A block connection that has opened Name: its descriptor, or -1 with errno set.
int OpenConnection(const std::string& name, wire::BlockReply* reply) {
    std::string error;
    int fd = wire::ConnectUnix(g_blockSocket, &error);
    if (fd < 0) {
        nbdkit_error("the machine does not answer: %s", error.c_str());
        errno = EIO;
        return -1;
    }
    wire::BlockRequest open{wire::BlockOp::Open, 0, (uint32_t)name.size(), 0};
    if (!wire::ExchangeBlockRequest(fd, open, name.data(), reply, nullptr, 0) || reply->Error != 0) {
        errno = reply->Error ? (int)reply->Error : EIO;
        close(fd);
        return -1;
    }
    return fd;
}

// One request on an idle connection of the export (a new one when none is idle). 0, or the
// errno to report; Answer receives up to Capacity bytes of the reply (a read's data, exactly
// Capacity), and *Answered how many.
int Forward(Export* device, const wire::BlockRequest& request, const void* payload, void* answer, uint32_t capacity = 0,
            uint32_t* answered = nullptr) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(device->Mutex);
        if (!device->Idle.empty()) {
            fd = device->Idle.back();
            device->Idle.pop_back();
        }
    }
    wire::BlockReply reply;
    if (fd < 0 && (fd = OpenConnection(device->Name, &reply)) < 0) return errno;
    if (!wire::ExchangeBlockRequest(fd, request, payload, &reply, answer, capacity) ||
        (reply.Error == 0 && !answered && reply.Length != capacity)) {
        nbdkit_error("the machine closed the block connection");
        close(fd);
        return EIO;
    }
    if (answered) *answered = reply.Length;
    std::lock_guard<std::mutex> guard(device->Mutex);
    device->Idle.push_back(fd);
    return (int)reply.Error;
}

int Result(int error) {
    if (!error) return 0;
    nbdkit_set_error(error);
    return -1;
}

// The machine's exports as (name, description) pairs; false when it does not answer.
bool ListExports(std::vector<std::pair<std::string, std::string>>* exports) {
    std::string error;
    int fd = wire::ConnectUnix(g_blockSocket, &error);
    if (fd < 0) {
        nbdkit_error("the machine does not answer: %s", error.c_str());
        return false;
    }
    std::string text(wire::kBlockMaxListBytes, '\0');
    wire::BlockReply reply;
    const bool answered = wire::ExchangeBlockRequest(fd, {wire::BlockOp::List, 0, 0, 0}, nullptr, &reply, text.data(),
                                                     wire::kBlockMaxListBytes);
    close(fd);
    if (!answered) return false;
    text.resize(reply.Length);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) exports->emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return true;
}

int DruvelListExports(int, int, struct nbdkit_exports* exports) {
    std::vector<std::pair<std::string, std::string>> list;
    if (!ListExports(&list)) return -1;
    for (const auto& [name, description] : list) {
        if (nbdkit_add_export(exports, name.c_str(), description.c_str()) != 0) return -1;
    }
    return 0;
}

const char* DruvelDefaultExport(int, int) {
    std::vector<std::pair<std::string, std::string>> list;
    if (!ListExports(&list)) return nullptr;
    return list.empty() ? "" : nbdkit_strdup_intern(list.front().first.c_str());
}

void* DruvelOpen(int) {
    const char* name = nbdkit_export_name();
    auto device = new Export;
    device->Name = name ? name : "";
    wire::BlockReply reply;
    int fd = OpenConnection(device->Name, &reply);
    if (fd < 0) {
        if (errno == ENOENT) nbdkit_error("no volume or shadow copy named %s", device->Name.c_str());
        delete device;
        return nullptr;
    }
    device->Size = reply.Value;
    device->ReadOnly = (reply.Flags & wire::kBlockReadOnly) != 0;
    device->Idle.push_back(fd);
    return device;
}

void DruvelClose(void* handle) {
    auto* device = (Export*)handle;
    for (int fd : device->Idle) close(fd);
    delete device;
}

int64_t DruvelGetSize(void* handle) { return (int64_t)((Export*)handle)->Size; }

int DruvelCanWrite(void* handle) { return ((Export*)handle)->ReadOnly ? 0 : 1; }

int DruvelCanDo(void*) { return 1; }

int DruvelPread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
    return Result(Forward((Export*)handle, {wire::BlockOp::Read, offset, count, 0}, nullptr, buffer, count));
}

int DruvelPwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
    const uint32_t fua = (flags & NBDKIT_FLAG_FUA) ? wire::kBlockFua : 0;
    return Result(Forward((Export*)handle, {wire::BlockOp::Write, offset, count, fua}, buffer, nullptr));
}

int DruvelFlush(void* handle, uint32_t) {
    return Result(Forward((Export*)handle, {wire::BlockOp::Flush, 0, 0, 0}, nullptr, nullptr));
}

int DruvelTrim(void* handle, uint32_t count, uint64_t offset, uint32_t) {
    return Result(Forward((Export*)handle, {wire::BlockOp::Trim, offset, count, 0}, nullptr, nullptr));
}

// base:allocation: the machine's answer of which stretches may read non-zero (holes read as zeros).
int DruvelExtents(void* handle, uint32_t count, uint64_t offset, uint32_t flags, struct nbdkit_extents* extents) {
    const uint32_t one = (flags & NBDKIT_FLAG_REQ_ONE) ? wire::kBlockStatusOne : 0;
    std::vector<uint8_t> answer((size_t)wire::kBlockMaxExtents * wire::kBlockExtentBytes);
    uint32_t answered = 0;
    if (int error = Forward((Export*)handle, {wire::BlockOp::Status, offset, count, one}, nullptr, answer.data(),
                            (uint32_t)answer.size(), &answered)) {
        return Result(error);
    }
    std::vector<wire::BlockExtent> list;
    if (!wire::DecodeBlockExtents(answer.data(), answered, count, &list)) {
        nbdkit_error("the machine answered block status with malformed extents");
        return Result(EIO);
    }
    for (const wire::BlockExtent& extent : list) {
        const uint32_t type = (extent.Flags & wire::kBlockExtentHole) ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0;
        if (nbdkit_add_extent(extents, offset, extent.Length, type) != 0) return -1;
        offset += extent.Length;
    }
    return 0;
}

struct nbdkit_plugin MakePlugin() {
    struct nbdkit_plugin plugin = {};
    plugin.name = "druvel";
    plugin.longname = "simulated machine with the change-tracking driver";
    plugin.version = "1";
    plugin.config = DruvelConfig;
    plugin.config_complete = DruvelConfigComplete;
    plugin.config_help = "dir=<STATEDIR>     (required) the machine's state directory";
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

// Not const, because the registration macro fills in the struct size, API version and thread
// model.
struct nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
