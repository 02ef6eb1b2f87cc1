// Planning and running the copy of a backup's blocks.
#include "agent/block_copy.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "agent/repository.h"

namespace agent {

namespace {

// The volume is planned in spans of this many bytes (at most): one description of its zeros and
// one batch of reads each.
constexpr uint64_t kSpanBytes = 1ull << 30;

// The zero runs of the blocks in [first, end): blocks wholly inside a range the reader describes
// as zeros.
std::vector<BlockRun> ZeroRuns(const BlockReader& reader, uint64_t first, uint64_t end, uint32_t blockSize,
                               uint64_t volumeSize) {
    std::vector<BlockRun> zeros;
    const uint64_t from = first * blockSize;
    const uint64_t to = std::min(volumeSize, end * blockSize);
    reader.DescribeRanges(from, to - from, [&](uint64_t offset, uint64_t length, bool zero) {
        if (!zero || length == 0) return;
        const uint64_t zeroEnd = std::min(to, offset + length);
        const uint64_t firstBlock = (offset + blockSize - 1) / blockSize;
        // The volume's last block may be short: zeros to the volume's end cover it.
        const uint64_t endBlock = zeroEnd == volumeSize ? (volumeSize + blockSize - 1) / blockSize : zeroEnd / blockSize;
        if (endBlock <= firstBlock) return;
        if (!zeros.empty() && zeros.back().First + zeros.back().Count == firstBlock) {
            zeros.back().Count += endBlock - firstBlock;
        } else {
            zeros.push_back({firstBlock, endBlock - firstBlock});
        }
    });
    return zeros;
}

// Builds the reads of a plan from data and zero pieces given in block order.
class PlanBuilder {
public:
    PlanBuilder(uint32_t blockSize, uint64_t volumeSize)
        : blockSize_(blockSize), volumeSize_(volumeSize),
          perRead_(std::max<uint64_t>(1, kMaxExtentBytes / blockSize)),
          joinGap_(kMaxJoinGapBytes / blockSize) {}

    void Zero(BlockRun run) {
        if (!zeros_.empty() && zeros_.back().First + zeros_.back().Count == run.First) {
            zeros_.back().Count += run.Count;
        } else {
            zeros_.push_back(run);
        }
    }
    void Data(BlockRun run) {
        while (run.Count > 0) {
            PlannedRead* open = plan_.Reads.empty() ? nullptr : &plan_.Reads.back();
            if (open && zeros_.empty() && run.First - openEnd_ <= joinGap_ && run.First + 1 - openFirst_ <= perRead_) {
                // Joins the open read, as far as it may grow.
                const uint64_t take = std::min(run.Count, openFirst_ + perRead_ - run.First);
                BlockRun& last = open->Wanted.back();
                if (last.First + last.Count == run.First) {
                    last.Count += take;
                } else {
                    open->Wanted.push_back({run.First, take});
                }
                openEnd_ = run.First + take;
                run.First += take;
                run.Count -= take;
                SetBytes(*open);
                continue;
            }
            const uint64_t take = std::min(run.Count, perRead_);
            PlannedRead read;
            read.Wanted.push_back({run.First, take});
            read.ZerosBefore = std::move(zeros_);
            zeros_.clear();
            openFirst_ = run.First;
            openEnd_ = run.First + take;
            SetBytes(read);
            plan_.Reads.push_back(std::move(read));
            run.First += take;
            run.Count -= take;
        }
    }
    CopyPlan Finish() {
        plan_.ZerosAfter = std::move(zeros_);
        return std::move(plan_);
    }

private:
    void SetBytes(PlannedRead& read) const {
        const uint64_t offset = openFirst_ * blockSize_;
        read.Bytes = {offset, (uint32_t)(std::min(volumeSize_, openEnd_ * blockSize_) - offset)};
    }

    const uint32_t blockSize_;
    const uint64_t volumeSize_;
    const uint64_t perRead_;  // blocks
    const uint64_t joinGap_;  // blocks
    CopyPlan plan_;
    std::vector<BlockRun> zeros_;  // not yet placed before a read
    uint64_t openFirst_ = 0, openEnd_ = 0;  // blocks of the last read
};

}  // namespace

std::vector<BlockRun> SetBlockRuns(const ChangeBitmap& bitmap, uint64_t blocks) {
    std::vector<BlockRun> runs;
    blocks = std::min<uint64_t>(blocks, bitmap.BitCount);
    for (uint64_t block = 0; block < blocks;) {
        // Whole bytes of clear bits are skipped at once.
        if (block % 8 == 0 && bitmap.Bits[block / 8] == 0) {
            block += 8;
            continue;
        }
        if (!bitmap.IsSet(block)) {
            ++block;
            continue;
        }
        if (!runs.empty() && runs.back().First + runs.back().Count == block) {
            ++runs.back().Count;
        } else {
            runs.push_back({block, 1});
        }
        ++block;
    }
    return runs;
}

CopyPlan PlanCopy(const BlockReader& reader, const std::vector<BlockRun>& runs, uint32_t blockSize, uint64_t volumeSize) {
    PlanBuilder builder(blockSize, volumeSize);
    if (runs.empty()) return builder.Finish();
    const std::vector<BlockRun> zeros =
        ZeroRuns(reader, runs.front().First, runs.back().First + runs.back().Count, blockSize, volumeSize);
    auto zero = zeros.begin();
    for (BlockRun run : runs) {
        // Splits the run at the zero runs it meets.
        while (run.Count > 0) {
            while (zero != zeros.end() && zero->First + zero->Count <= run.First) ++zero;
            if (zero == zeros.end() || zero->First >= run.First + run.Count) {
                builder.Data(run);
                break;
            }
            if (zero->First > run.First) {
                builder.Data({run.First, zero->First - run.First});
                run = {zero->First, run.First + run.Count - zero->First};
            }
            const uint64_t take = std::min(run.Count, zero->First + zero->Count - run.First);
            builder.Zero({run.First, take});
            run.First += take;
            run.Count -= take;
        }
    }
    return builder.Finish();
}

void CopyBlocks(BlockReader& reader, const std::vector<BlockRun>& runs, BackupWriter& writer, const Progress& progress) {
    const uint32_t blockSize = writer.BlockSize();
    const uint64_t volumeSize = writer.VolumeSize();
    const uint64_t spanBlocks = std::max<uint64_t>(1, kSpanBytes / blockSize);
    uint64_t total = 0;
    for (const BlockRun& run : runs) total += run.Count;
    uint64_t done = 0;
    auto handZeros = [&](const std::vector<BlockRun>& zeros) {
        for (const BlockRun& run : zeros) {
            writer.AddZeroBlocks(run.First, run.Count);
            done += run.Count;
        }
    };
    size_t next = 0;
    BlockRun carried;  // the rest of a run cut at the last span's end
    while (next < runs.size() || carried.Count > 0) {
        // The runs of one span: from the first block left to at most spanBlocks further.
        std::vector<BlockRun> span;
        const uint64_t spanFirst = carried.Count > 0 ? carried.First : runs[next].First;
        const uint64_t spanEnd = spanFirst + spanBlocks;
        while (carried.Count > 0 || next < runs.size()) {
            BlockRun run = carried.Count > 0 ? carried : runs[next];
            if (run.First >= spanEnd) break;
            if (carried.Count > 0) {
                carried = {};
            } else {
                ++next;
            }
            if (run.First + run.Count > spanEnd) {
                carried = {spanEnd, run.First + run.Count - spanEnd};
                run.Count = spanEnd - run.First;
            }
            span.push_back(run);
        }
        const CopyPlan plan = PlanCopy(reader, span, blockSize, volumeSize);
        std::vector<Extent> extents;
        extents.reserve(plan.Reads.size());
        for (const PlannedRead& read : plan.Reads) extents.push_back(read.Bytes);
        // The extents are read into the writer's buffers where the reader takes them (the bytes are
        // then stored without a copy); the sink is called in the order of the extents.
        size_t index = 0;
        std::deque<uint8_t*> given;  // the writer's buffers of the extents not yet taken, oldest first
        auto take = [&](const Extent& extent, const uint8_t* data) {
            const PlannedRead& read = plan.Reads[index++];
            handZeros(read.ZerosBefore);
            uint8_t* buffer = nullptr;
            if (!given.empty()) {
                buffer = given.front();
                given.pop_front();
                if (data != buffer) std::memcpy(buffer, data, extent.Length);
            }
            for (const BlockRun& run : read.Wanted) {
                const uint64_t offset = run.First * blockSize - extent.Offset;
                const uint64_t length = std::min(volumeSize, (run.First + run.Count) * blockSize) - extent.Offset - offset;
                if (buffer) {
                    writer.AddReadBlocks(run.First, offset, length);
                } else {
                    writer.AddBlocks(run.First, data + offset, length);
                }
                done += run.Count;
            }
            if (buffer) writer.EndRead();
            if (progress) progress(done, total);
        };
        auto buffer = [&](const Extent& extent) {
            given.push_back(writer.ReadBuffer(extent.Length));
            return given.back();
        };
        reader.ReadExtents(extents, ExtentSink(take, buffer));
        handZeros(plan.ZerosAfter);
        if (progress && !plan.ZerosAfter.empty()) progress(done, total);
    }
}

}  // namespace agent
