// The picture of a chain for people: a labelled row per backup (number, full or incremental,
// when, bytes) showing where on the volume it copied, an axis of volume offsets, a legend, and
// what a prune would keep when a policy was given. Drawn with cairo into a PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/repository.h"

namespace agent {

struct ByteRange {
    uint64_t Offset = 0;
    uint64_t Length = 0;
};

// One backup as the picture shows it; filled from whatever records what each backup copied.
struct ChainRow {
    uint64_t Number = 0;
    bool Full = false;
    std::string Created;             // UTC, as the backup records it
    uint64_t Bytes = 0;              // bytes the backup copied
    std::vector<ByteRange> Changed;  // the volume's ranges it copied, ascending, not overlapping
    std::optional<bool> Kept;        // what a prune would do with it; absent without a policy
};

struct ChainPicture {
    std::string Volume;
    uint64_t VolumeSize = 0;
    std::string Policy;  // the retention policy the Kept marks follow, as text; empty for none
    std::vector<ChainRow> Rows;
};

// The rows of the backups as their indexes record them (runs of consecutive blocks).
ChainPicture ChainPictureOf(const Repository& repository, const std::vector<Manifest>& manifests);

// Writes the PNG; throws AgentError when it cannot.
void DrawChainPicture(const ChainPicture& picture, const std::string& path);

}  // namespace agent
