// Checks a repository: every manifest readable, every chain leading to a full backup of the same
// volume, every block file present with the checksum its manifest records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/repository.h"

namespace agent {

struct VerifyProblem {
    uint64_t Backup = 0;
    std::optional<uint64_t> Block;  // the block, for a block file's problem
    std::string What;
    std::string Describe() const;
};

// Checks backup `number` and the backups it is built on, or every backup when number is absent.
// Returns the problems found (none: the backups can be restored).
std::vector<VerifyProblem> VerifyRepository(const Repository& repository, std::optional<uint64_t> number = std::nullopt);

}  // namespace agent
