// Checks a repository: every manifest's and index's checksum, every chain leading to a full backup
// of the same volume, every stored block's data against its content hash, and no pack or index
// that no backup refers to; and compares a backup with a device, streaming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/block_copy.h"
#include "agent/block_reader.h"
#include "agent/repository.h"

namespace agent {

struct VerifyProblem {
    uint64_t Backup = 0;            // 0: a problem of the repository, not of one backup
    std::optional<uint64_t> Block;  // the (first) block concerned, for a block's problem
    std::string What;
    std::string Describe() const;
};

// Checks backup `number` and the backups it is built on, or every backup and the repository's
// files when number is absent. Returns the problems found (none: the backups can be restored).
// Progress counts the blocks the checked backups record. Throws AgentError when the folder is not
// a repository.
std::vector<VerifyProblem> VerifyRepository(const Repository& repository, std::optional<uint64_t> number = std::nullopt,
                                            const Progress& progress = nullptr);

// Compares the volume of backup `number` with the device, reading both in order; the first byte
// offset at which they differ (the smaller size when only the sizes differ), or nullopt when they
// are equal. Throws AgentError when the backup cannot be read.
std::optional<uint64_t> VerifyAgainst(const Repository& repository, uint64_t number, BlockReader& device,
                                      const Progress& progress = nullptr);

}  // namespace agent
