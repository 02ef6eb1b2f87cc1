// Restores a backup from its chain into a file or onto a device, and compares a restored image with a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/backup.h"

namespace agent {

// Rebuilds the volume as it was at backup `number` into the file at path (created or replaced):
// every block from the newest backup of the chain that holds it. Each block's checksum is checked
// before it is written. Throws AgentError naming the backup and block that fail.
void RestoreBackup(const Repository& repository, uint64_t number, const std::string& path,
                   const Progress& progress = nullptr);
// The same onto a device, which must be as large as the volume.
void RestoreBackup(const Repository& repository, uint64_t number, BlockTarget& target,
                   const Progress& progress = nullptr);

// The first byte offset at which the file and the device differ, or nullopt when they are equal
// (sizes included).
std::optional<uint64_t> FirstDifference(const std::string& path, BlockReader& device);

}  // namespace agent
