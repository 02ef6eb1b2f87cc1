// Restores a backup from its chain into a file or onto a device. The whole chain is checked before
// anything is written; an existing file or a device is overwritten only when asked to.
#pragma once

#include <cstdint>
#include <string>

#include "agent/backup.h"

namespace agent {

struct RestoreOptions {
    // Overwrite an existing file, or write onto a device at all.
    bool Force = false;
    // Called with the blocks of the volume done so far and the volume's blocks.
    Progress OnProgress;
};

// Rebuilds the volume as it was at backup `number` into the file at path: written to a temporary
// file beside it (sparse where the volume is zero), synced, and renamed over path at the end, so a
// failed restore leaves path as it was. Each block's checksum is checked before it is written.
// Throws AgentError naming the backup and block that fail.
void RestoreBackup(const Repository& repository, uint64_t number, const std::string& path,
                   const RestoreOptions& options = {});
// The same onto a device as large as the volume, in writes of several MiB. A failure after the
// first write says which bytes of the device were written.
void RestoreBackup(const Repository& repository, uint64_t number, BlockTarget& target,
                   const RestoreOptions& options = {});

}  // namespace agent
