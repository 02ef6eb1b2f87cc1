// The nbdkit plugin that serves one backup of a repository as a read-only volume:
// "nbdkit PLUGIN repo=DIR backup=N". The backup is opened once, before nbdkit serves, and read by
// every connection at once; block status reports the backup's zero ranges as holes that read as
// zeros, so copying clients skip them.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <errno.h>

#include <memory>
#include <string>

#include "agent/backup_image.h"
#include "agent/batch_scheduling.h"
#include "agent/repository.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

std::string g_repository;
std::string g_backup;
std::unique_ptr<agent::Repository> g_opened;
std::unique_ptr<agent::BackupImage> g_image;

int BackupConfig(const char* key, const char* value) {
    const std::string name = key;
    if (name == "repo") {
        g_repository = value;
    } else if (name == "backup") {
        g_backup = value;
    } else {
        nbdkit_error("unknown parameter %s (the plugin takes repo=DIR backup=N)", key);
        return -1;
    }
    return 0;
}

int BackupConfigComplete() {
    if (g_repository.empty() || g_backup.empty() || g_backup.find_first_not_of("0123456789") != std::string::npos ||
        g_backup.size() > 18) {
        nbdkit_error("repo=DIR and backup=N (a backup number) are required");
        return -1;
    }
    try {
        g_opened = std::make_unique<agent::Repository>(g_repository);
        g_image = agent::OpenBackupImage(*g_opened, std::stoull(g_backup));
    } catch (const std::exception& error) {
        nbdkit_error("%s", error.what());
        return -1;
    }
    return 0;
}

void BackupUnload() {
    g_image.reset();
    g_opened.reset();
}

// Every connection shares the one image; the handle only has to be non-null.
void* BackupOpen(int) { return g_image.get(); }

int64_t BackupGetSize(void*) { return (int64_t)g_image->Size(); }

int BackupCannot(void*) { return 0; }
int BackupCan(void*) { return 1; }

int BackupPread(void*, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
    try {
        g_image->Read(offset, buffer, count);
        return 0;
    } catch (const std::exception& error) {
        nbdkit_error("%s", error.what());
        nbdkit_set_error(EIO);
        return -1;
    }
}

int BackupExtents(void*, uint32_t count, uint64_t offset, uint32_t, struct nbdkit_extents* extents) {
    try {
        int failed = 0;
        g_image->DescribeRanges(offset, count, [&](uint64_t at, uint64_t length, bool zero) {
            if (failed == 0) {
                failed = nbdkit_add_extent(extents, at, length, zero ? NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO : 0);
            }
        });
        return failed;
    } catch (const std::exception& error) {
        nbdkit_error("%s", error.what());
        nbdkit_set_error(EIO);
        return -1;
    }
}

// Serving a backup is batch work, as the agent's copies are: the threads nbdkit starts for its
// clients inherit the policy of its main thread, which loads the plugin.
void BackupLoad() { static const agent::BatchScheduling batch; }

struct nbdkit_plugin MakePlugin() {
    struct nbdkit_plugin plugin = {};
    plugin.name = "druvel-backup";
    plugin.longname = "one backup of a repository, read-only";
    plugin.version = "1";
    plugin.load = BackupLoad;
    plugin.config = BackupConfig;
    plugin.config_complete = BackupConfigComplete;
    plugin.config_help = "repo=<DIR>     (required) the repository\nbackup=<N>     (required) the backup's number";
    plugin.unload = BackupUnload;
    plugin.open = BackupOpen;
    plugin.get_size = BackupGetSize;
    plugin.can_write = BackupCannot;
    plugin.can_multi_conn = BackupCan;
    plugin.can_extents = BackupCan;
    plugin.pread = BackupPread;
    plugin.extents = BackupExtents;
    return plugin;
}

struct nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
