// The stored copies of blocks that verify found damaged. A writer does not refer to such a copy
// when the block comes again: it stores the block afresh, so that the next backup (a --full one
// above all) is sound, although the older backups still name the damaged copy.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "agent/repository.h"

namespace agent {

// A blob by its place: the pack's name and its offset in the pack.
using BlobPlace = std::pair<std::string, uint64_t>;
using DamagedBlobs = std::set<BlobPlace>;

// The file's path: damaged.blobs in the repository's folder.
std::string DamagedBlobsPath(const Repository& repository);

// The recorded places; none when the file is missing. Throws AgentError when it is damaged.
DamagedBlobs ReadDamagedBlobs(const Repository& repository);

// Adds places to the file, written beside it, synced and renamed, one recorder at a time; a
// damaged file is replaced. Writes nothing when the file is sound and holds them all already.
// True when it replaced a damaged file (whose places are lost until verify finds them again).
bool RecordDamagedBlobs(const Repository& repository, const DamagedBlobs& places);

}  // namespace agent
