// The stored copies of blocks that verify found damaged, and the backups that refer to them. A
// writer does not refer to such a copy when the block comes again: it stores the block afresh; and
// a backup is not built on a chain that holds such a backup: it is full, and sound.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "agent/repository.h"

namespace agent {

// A blob by its place: the pack's name and its offset in the pack.
using BlobPlace = std::pair<std::string, uint64_t>;
struct DamagedBlobs {
    std::set<BlobPlace> Places;
    std::set<uint64_t> Backups;  // that refer to one of them
};

// The file's path: damaged.blobs in the repository's folder.
std::string DamagedBlobsPath(const Repository& repository);

// What is recorded; nothing when the file is missing. Throws AgentError when it is damaged.
DamagedBlobs ReadDamagedBlobs(const Repository& repository);

// Adds to the file, written beside it, synced and renamed, one recorder at a time; a damaged file
// is replaced. Writes nothing when the file is sound and holds it all already. True when it
// replaced a damaged file (what that held is lost until verify finds it again).
bool RecordDamagedBlobs(const Repository& repository, const DamagedBlobs& found);

}  // namespace agent
