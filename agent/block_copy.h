// The copy of a backup's blocks from a volume's frozen contents into the repository: which ranges
// are read (what the device reports as zeros is not; changed runs close together are joined into
// one larger read) and the hand-over of data and zero runs to the backup's writer, in block order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "agent/block_reader.h"
#include "agent/track_client.h"

namespace agent {

class BackupWriter;

// Called with the blocks copied so far and the blocks to copy.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Consecutive blocks First .. First + Count - 1.
struct BlockRun {
    uint64_t First = 0;
    uint64_t Count = 0;
    bool operator==(const BlockRun&) const = default;
};

// The longest read: a run longer than this is read in several.
inline constexpr uint32_t kMaxExtentBytes = 1u << 20;
// Runs at most this far apart are read as one request (the blocks between them are read and
// dropped): joining two reads saves a request and costs the gap's transfer, so runs are joined
// where the gap costs less than a request. On the machine service, everything on one CPU, a
// read of a shadow copy costs about 30 us and each of its bytes 0.35 to 0.5 ns (agent, server
// and machine together): a request is worth 60 to 90 KiB. Reading 10 % of a 1 GiB shadow copy's
// blocks at random took 0.79 s joining nothing (23,593 requests, 102 MiB), 0.39 to 0.40 s with
// 32 KiB gaps, 0.33 to 0.35 s with 48 to 64 KiB, 0.36 s with 128 to 256 KiB (1,344 to 996
// requests, 862 to 950 MiB: nearly the whole volume).
inline constexpr uint32_t kMaxJoinGapBytes = 56u << 10;

// The runs of set bits among the first `blocks` blocks of the bitmap, ascending.
std::vector<BlockRun> SetBlockRuns(const ChangeBitmap& bitmap, uint64_t blocks);

// One read of a copy: the bytes read, the runs of wanted blocks in them (the others were read only
// to join requests), and the zero runs handed on just before it.
struct PlannedRead {
    Extent Bytes;
    std::vector<BlockRun> Wanted;
    std::vector<BlockRun> ZerosBefore;
};

struct CopyPlan {
    std::vector<PlannedRead> Reads;
    std::vector<BlockRun> ZerosAfter;  // zero runs after the last read
};

// Plans the copy of `runs` (ascending, disjoint): blocks that lie wholly in ranges the reader
// describes as zeros become zero runs (the volume's last block counts when zero to the volume's
// end); the others are read in extents of at most kMaxExtentBytes, runs at most kMaxJoinGapBytes
// apart joined.
CopyPlan PlanCopy(const BlockReader& reader, const std::vector<BlockRun>& runs, uint32_t blockSize, uint64_t volumeSize);

// Copies the runs' blocks from the reader into the writer: data with several reads in flight
// where the reader can, zero runs as such; returns once every block is handed over. The runs are
// planned a span of the volume at a time, so memory stays bounded however large the volume.
void CopyBlocks(BlockReader& reader, const std::vector<BlockRun>& runs, BackupWriter& writer,
                const Progress& progress = nullptr);

}  // namespace agent
