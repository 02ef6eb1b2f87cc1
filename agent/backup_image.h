// A backup's point in time as a read-only device: the volume as it was when the backup was taken,
// read straight from the repository (no restore). Reads may come from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/block_reader.h"

namespace agent {

class Repository;

class BackupImage : public BlockReader {
public:
    // Calls `range(offset, length, zero)` for consecutive ranges that cover [offset, offset +
    // length) in ascending order; a zero range reads as zeros and is stored as nothing.
    virtual void DescribeRanges(uint64_t offset, uint64_t length,
                                const std::function<void(uint64_t offset, uint64_t length, bool zero)>& range) const = 0;
};

// Opens backup `number` of the repository; throws AgentError when it is missing or its chain
// cannot be read.
std::unique_ptr<BackupImage> OpenBackupImage(const Repository& repository, uint64_t number);

}  // namespace agent
