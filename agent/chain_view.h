// The volume as a backup's chain shows it: each block from the newest backup of the chain that
// recorded it. Read in order (restore, verification against a device) or at random (a backup
// served as a device), a page of each index at a time, so memory does not grow with the volume.
// Reads may come from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/aligned_buffer.h"
#include "agent/backup_index.h"
#include "agent/repository.h"

namespace agent {

class ChainView {
public:
    // Checks the chain before anything is read: every manifest and index page, and the footer and
    // table of every pack it refers to. Throws AgentError naming what is missing or damaged.
    ChainView(const Repository& repository, uint64_t number);

    const Manifest& Newest() const { return chain_.back(); }
    const std::vector<Manifest>& Chain() const { return chain_; }

    // Calls segment(first, count, data) for consecutive segments of blocks covering [first, end) in
    // ascending order: data is null for zero blocks, else the blocks' bytes (count whole blocks, the
    // volume's last one cut), valid during the call. With wantData false, data blocks are not read
    // and data is a non-null placeholder. Each block's content hash is checked when it is read.
    using SegmentSink = std::function<void(uint64_t first, uint64_t count, const uint8_t* data)>;
    void ForEachSegment(uint64_t first, uint64_t end, bool wantData, const SegmentSink& segment) const;

    // The same, with the blocks read, expanded and checked by worker threads ahead of the sink,
    // which is called on the calling thread, in order, with consecutive data blocks joined into
    // one segment where they lie in one chunk of SegmentBlocks(). A segment's data is as aligned in
    // memory as its offset on the volume, up to kDataAlignment (for direct I/O). Memory: a few
    // chunks per worker.
    static constexpr size_t kDataAlignment = AlignedBuffer::kAlignment;
    void ReadAhead(uint64_t first, uint64_t end, const SegmentSink& segment) const;

    // Reads blocks [first, end) into out, laid out as on the volume (the volume's last block cut),
    // zero blocks as zeros; each block's content hash is checked.
    void Read(uint64_t first, uint64_t end, uint8_t* out) const;

    // Calls source(block, pack, entry) for every block of the volume that a backup at chain level
    // `fromLevel` (0: the full one) or later recorded, ascending, with the newest such record:
    // pack and entry null for a zero block. Reads indexes only.
    using SourceSink = std::function<void(uint64_t block, const std::string* pack, const IndexBlock* entry)>;
    void ForEachSource(size_t fromLevel, const SourceSink& source) const;

    // Blocks in one segment at most.
    uint64_t SegmentBlocks() const { return segmentBlocks_; }

private:
    struct Owner {
        uint32_t Level = UINT32_MAX;  // index in chain_, UINT32_MAX: no backup holds the block
        uint32_t Run = 0;
        uint32_t Block = 0;  // within the run
    };
    struct ResolvedPage {
        std::vector<IndexPage> Levels;
        std::vector<Owner> Owners;  // per block of the page
    };
    std::shared_ptr<const ResolvedPage> Resolve(uint64_t page) const;
    const IndexRun& RunOf(const ResolvedPage& page, const Owner& owner) const {
        return page.Levels[owner.Level].Runs[owner.Run];
    }
    // Calls piece(first, count, page, owner) for consecutive pieces covering [first, end): zero
    // blocks (the owner's run is a zero run) or blobs lying one after another in one run, at most
    // SegmentBlocks() each.
    template <class PieceSink>
    void ForEachPiece(uint64_t first, uint64_t end, const PieceSink& piece) const;
    // Reads, expands and checks `count` blobs of one run into out, one block after another.
    void ReadBlobs(const ResolvedPage& page, const Owner& first, uint64_t count, uint64_t firstBlock,
                   uint8_t* out) const;

    const Repository& repository_;
    std::vector<Manifest> chain_;
    std::vector<std::unique_ptr<BackupIndex>> indexes_;
    PackCache packs_;
    uint64_t segmentBlocks_ = 1;

    mutable std::mutex cacheMutex_;
    mutable std::list<std::pair<uint64_t, std::shared_ptr<const ResolvedPage>>> cache_;  // most recent first
};

}  // namespace agent
