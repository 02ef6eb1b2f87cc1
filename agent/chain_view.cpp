// A chain's volume: pages of its indexes merged newest first, blobs read and checked.
#include "agent/chain_view.h"

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "agent/block_reader.h"
#include "agent/multi_hash.h"

namespace agent {

namespace {

// Reconstructs a volume's blocks from a chain of backups, with the newest record of each block
// winning. Resolve merges one index page of all levels into a per-block owner table; ForEachPiece
// walks those tables and cuts the range into zero pieces and contiguous blob pieces, and ReadBlobs
// fetches and verifies the blobs. The segment, random-access and read-ahead entry points are built
// on that path, while ForEachSource uses the tables alone. Threads share the page cache under its
// mutex.
constexpr uint64_t kSegmentBytes = 4ull << 20;
constexpr size_t kCachedPages = 8;
// Chunks read ahead at most, per worker.
constexpr size_t kChunksPerWorker = 2;

}  // namespace

ChainView::ChainView(const Repository& repository, uint64_t number)
    : repository_(repository), packs_(repository.PackDirectory()) {
    chain_ = repository.CheckedChain(number);
    const Manifest& newest = chain_.back();
    // Segments hold about 4 MiB, and at least one block when blocks are larger: 64 KiB blocks give
    // 64 per segment, 8 MiB blocks give 1.
    segmentBlocks_ = std::max<uint64_t>(1, kSegmentBytes / newest.BlockSize);
    std::set<std::string> checked;
    for (const Manifest& manifest : chain_) {
        const std::string name = "backup " + std::to_string(manifest.Number);
        indexes_.push_back(std::make_unique<BackupIndex>(repository.IndexPath(manifest), manifest.Number,
                                                         manifest.VolumeSize, manifest.BlockSize,
                                                         manifest.IndexChecksum));
        for (const std::string& pack : indexes_.back()->Packs()) {
            // Several indexes may refer to the same pack; insert reports a name already seen, so
            // each pack is checked once.
            if (!checked.insert(pack).second) continue;
            try {
                // The table itself is discarded; the call is made for the errors it throws, which
                // are rethrown with the backup and pack named.
                ReadPackTable(FileHandle(repository.PackPath(pack), O_RDONLY));
            } catch (const AgentError& failure) {
                throw AgentError(name + ": pack " + pack + " cannot be used: " + failure.what());
            }
        }
    }
}

// The lock covers only the cache lookup and the insertion, so index reads do not block other
// threads. Two threads missing the same page may both build it; each gets a usable copy and the
// extra entry ages out. The shared pointer keeps a page alive for its reader after eviction.
std::shared_ptr<const ChainView::ResolvedPage> ChainView::Resolve(uint64_t page) const {
    {
        std::lock_guard<std::mutex> guard(cacheMutex_);
        for (auto entry = cache_.begin(); entry != cache_.end(); ++entry) {
            if (entry->first == page) {
                // Moves the hit to the front without copying it, which keeps the least recently
                // used page at the back for eviction.
                cache_.splice(cache_.begin(), cache_, entry);
                return cache_.front().second;
            }
        }
    }
    auto resolved = std::make_shared<ResolvedPage>();
    resolved->Owners.resize(kIndexPageBlocks);
    const uint64_t base = page * kIndexPageBlocks;
    // Levels go from the full backup to the newest, and later ones overwrite the owner. A block
    // recorded at levels 0 and 2 ends up owned by level 2; one recorded nowhere keeps Level
    // UINT32_MAX.
    for (uint32_t level = 0; level < indexes_.size(); ++level) {
        resolved->Levels.push_back(indexes_[level]->ReadPage(page));
        const std::vector<IndexRun>& runs = resolved->Levels.back().Runs;
        for (uint32_t run = 0; run < runs.size(); ++run) {
            for (uint64_t i = 0; i < runs[run].Count; ++i) {
                resolved->Owners[runs[run].First - base + i] = {level, run, (uint32_t)i};
            }
        }
    }
    std::lock_guard<std::mutex> guard(cacheMutex_);
    cache_.emplace_front(page, resolved);
    if (cache_.size() > kCachedPages) cache_.pop_back();
    return resolved;
}

// All the blocks must belong to the run of `first` and follow one another there, as ForEachPiece
// arranges. That lets one read from one pack cover them all.
void ChainView::ReadBlobs(const ResolvedPage& page, const Owner& first, uint64_t count, uint64_t firstBlock,
                          uint8_t* out) const {
    const IndexRun& run = RunOf(page, first);
    const Manifest& newest = Newest();
    const IndexBlock& head = run.Blocks[first.Block];
    const IndexBlock& tail = run.Blocks[first.Block + count - 1];
    const uint64_t begin = head.Location.Offset;
    const uint64_t end = tail.Location.Offset + tail.Location.Stored;
    // Blocks stored whole, one after another, are read straight into place (incompressible data);
    // the others through a buffer and expanded.
    bool inPlace = true;
    for (uint64_t i = 0; i < count && inPlace; ++i) {
        const IndexBlock& block = run.Blocks[first.Block + i];
        // Each blob must already sit where its block belongs in the output. With 64 KiB blocks,
        // the third one must start 131072 bytes after the first and be stored in 65536 bytes.
        // Comparing with BlockLength lets the volume's shorter last block qualify too.
        inPlace = !block.Location.Compressed && block.Location.Offset == begin + i * newest.BlockSize &&
                  block.Location.Stored == newest.BlockLength(firstBlock + i);
    }
    // One buffer per thread, because workers run this at the same time; it is reused to avoid an
    // allocation per call.
    thread_local std::vector<uint8_t> buffer;
    if (!inPlace) buffer.resize(end - begin);
    uint8_t* stored = inPlace ? out : buffer.data();
    // Holding the shared pointer keeps the pack's handle alive for the whole call, whatever the
    // pack cache does meanwhile.
    const std::shared_ptr<const FileHandle> opened = packs_.Open(indexes_[first.Level]->Packs()[run.Pack]);
    const FileHandle& pack = *opened;
    // Named only when needed: building the name for every block costs more than hashing a few.
    auto what = [&](uint64_t number) {
        return "backup " + std::to_string(chain_[first.Level].Number) + " block " + std::to_string(number);
    };
    if (!pack.ReadAt(begin, stored, end - begin)) {
        throw AgentError(what(firstBlock) + ": pack " + pack.Path() + " ends before it");
    }
    thread_local std::vector<const uint8_t*> blocks;
    thread_local std::vector<ContentHash> hashes;
    blocks.resize(count);
    hashes.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        const IndexBlock& block = run.Blocks[first.Block + i];
        const uint64_t number = firstBlock + i;
        uint8_t* target = out + i * newest.BlockSize;
        if (!inPlace) {
            ExpandBlob(stored + (block.Location.Offset - begin), block.Location, target,
                       (size_t)newest.BlockLength(number), what(number));
        }
        blocks[i] = target;
    }
    // Hashes are taken over the expanded contents. Only the final block can be shorter than the
    // block size, so its length is passed separately.
    HashBlocks(blocks.data(), count, newest.BlockSize, (size_t)newest.BlockLength(firstBlock + count - 1), hashes.data());
    for (uint64_t i = 0; i < count; ++i) {
        if (!(hashes[i] == run.Blocks[first.Block + i].Hash)) {
            throw AgentError(what(firstBlock + i) + ": checksum mismatch in pack " + pack.Path());
        }
    }
}

// Pieces come in ascending order and stop at a page boundary, a segment's worth of blocks or a
// change of source. The page passed to the sink is held only while its pieces are delivered, so
// the sink must not keep references to it.
template <class PieceSink>
void ChainView::ForEachPiece(uint64_t first, uint64_t end, const PieceSink& piece) const {
    const Manifest& newest = Newest();
    end = std::min(end, newest.VolumeBlocks());
    while (first < end) {
        const uint64_t pageNumber = first / kIndexPageBlocks;
        const std::shared_ptr<const ResolvedPage> page = Resolve(pageNumber);
        const uint64_t base = pageNumber * kIndexPageBlocks;
        const uint64_t pageEnd = std::min(end, base + kIndexPageBlocks);
        while (first < pageEnd) {
            const Owner& owner = page->Owners[first - base];
            // A gap in the chain is an error rather than zeros, so a reader cannot mistake lost
            // blocks for empty ones.
            if (owner.Level == UINT32_MAX) {
                throw AgentError("backup " + std::to_string(newest.Number) + ": no backup of its chain holds block " +
                                 std::to_string(first));
            }
            const bool zero = RunOf(*page, owner).Zero;
            // The longest piece from here: zero blocks, or blobs lying one after another in one run.
            uint64_t count = 1;
            while (first + count < pageEnd && count < segmentBlocks_) {
                const Owner& next = page->Owners[first + count - base];
                if (next.Level == UINT32_MAX) break;
                // Zero blocks join whichever level or run they come from, since nothing is read
                // for them. Data must continue in the same run: if the piece starts at entry 3,
                // the block two further on must be entry 5.
                if (zero ? !RunOf(*page, next).Zero
                         : (next.Level != owner.Level || next.Run != owner.Run || next.Block != owner.Block + count)) {
                    break;
                }
                ++count;
            }
            piece(first, count, *page, owner);
            first += count;
        }
    }
}

void ChainView::ForEachSegment(uint64_t first, uint64_t end, bool wantData, const SegmentSink& segment) const {
    // The next data segment on the same thread overwrites this buffer, so a sink must copy what it
    // wants to keep and must not call ForEachSegment itself while still using its data.
    thread_local std::vector<uint8_t> buffer;  // kept: a fresh one costs its pages' faults each call
    static const uint8_t kPlaceholder = 0;
    ForEachPiece(first, end, [&](uint64_t from, uint64_t count, const ResolvedPage& page, const Owner& owner) {
        if (RunOf(page, owner).Zero) {
            segment(from, count, nullptr);
        } else if (!wantData) {
            segment(from, count, &kPlaceholder);
        } else {
            buffer.resize(count * Newest().BlockSize);
            ReadBlobs(page, owner, count, from, buffer.data());
            segment(from, count, buffer.data());
        }
    });
}

void ChainView::Read(uint64_t first, uint64_t end, uint8_t* out) const {
    const uint32_t blockSize = Newest().BlockSize;
    ForEachPiece(first, end, [&](uint64_t from, uint64_t count, const ResolvedPage& page, const Owner& owner) {
        // Positions are relative to `first`, so out needs room only for the requested range.
        uint8_t* at = out + (from - first) * blockSize;
        if (RunOf(page, owner).Zero) {
            std::memset(at, 0, Newest().RunBytes(from, count));
        } else {
            ReadBlobs(page, owner, count, from, at);
        }
    });
}

// Workers claim chunks in order and fill them in parallel, while the caller consumes them strictly
// from the front of inFlight. The distance between next and consumed is bounded by the window,
// which bounds the memory when the sink is slow.
void ChainView::ReadAhead(uint64_t first, uint64_t end, const SegmentSink& segment) const {
    end = std::min(end, Newest().VolumeBlocks());
    if (first >= end) return;
    struct Piece {
        uint64_t First = 0;
        uint64_t Count = 0;
        bool Zero = false;
    };
    // Blocks [First, First + chunkBlocks) laid out in Data as on the volume; zero pieces leave
    // their bytes unwritten.
    struct Chunk {
        uint64_t First = 0;
        AlignedBuffer Data;
        std::vector<Piece> Pieces;
        bool Done = false;
        std::string Error;
    };
    const uint32_t blockSize = Newest().BlockSize;
    const uint64_t chunkBlocks = segmentBlocks_;
    // Rounds up, so 100 blocks in chunks of 64 make 2 chunks, the second one partly used.
    const uint64_t chunks = (end - first + chunkBlocks - 1) / chunkBlocks;
    // Leaves a core for the caller where it can: one core gives one worker, three give two, five
    // or more give four. An unknown count of 0 wraps in the unsigned subtraction and also gives
    // four.
    const unsigned workers = std::min(4u, std::max(1u, std::thread::hardware_concurrency() - 1));
    const size_t window = workers * kChunksPerWorker;
    std::mutex mutex;
    // One condition per side, each told only what it waits for: on one CPU a needless wake-up
    // is a context switch.
    std::condition_variable slotFree;    // workers: a chunk may be started
    std::condition_variable frontDone;   // the caller: the oldest chunk is done
    std::deque<Chunk> inFlight;          // chunks [consumed, consumed + inFlight.size())
    std::vector<AlignedBuffer> spare;      // buffers of consumed chunks, reused for their pages
    uint64_t consumed = 0, next = 0;
    bool stop = false;
    auto work = [&] {
        for (;;) {
            uint64_t number;
            Chunk* chunk;
            {
                std::unique_lock<std::mutex> guard(mutex);
                slotFree.wait(guard, [&] { return stop || (next < chunks && next < consumed + window); });
                if (stop) return;
                // The number is taken and the slot added under one lock, so the deque's order
                // matches the chunk numbers. The pointer stays valid without the lock because
                // adding at the back and removing at the front of a deque do not move its other
                // elements.
                number = next++;
                inFlight.emplace_back();
                chunk = &inFlight.back();
                if (!spare.empty()) {
                    chunk->Data = std::move(spare.back());
                    spare.pop_back();
                }
            }
            chunk->Data.Reserve(chunkBlocks * blockSize);
            chunk->First = first + number * chunkBlocks;
            std::string error;
            try {
                ForEachPiece(chunk->First, std::min(end, chunk->First + chunkBlocks),
                             [&](uint64_t from, uint64_t count, const ResolvedPage& page, const Owner& owner) {
                                 const bool zero = RunOf(page, owner).Zero;
                                 if (!zero) ReadBlobs(page, owner, count, from, chunk->Data.Data() + (from - chunk->First) * blockSize);
                                 // Pieces arrive consecutively, so a neighbour of the same kind
                                 // only needs a larger count, and data split by runs or levels
                                 // reaches the sink as one segment.
                                 if (!chunk->Pieces.empty() && chunk->Pieces.back().Zero == zero) {
                                     chunk->Pieces.back().Count += count;
                                 } else {
                                     chunk->Pieces.push_back({from, count, zero});
                                 }
                             });
            } catch (const std::exception& failure) {
                // An exception leaving a thread would end the process, so its text is stored and
                // thrown again by the caller when this chunk's turn comes.
                error = failure.what();
            }
            std::lock_guard<std::mutex> guard(mutex);
            chunk->Error = std::move(error);
            chunk->Done = true;
            // Only the front chunk can unblock the caller. A later one that finishes early needs
            // no signal: the wait tests Done before sleeping and returns at once when that chunk
            // reaches the front.
            if (number == consumed) frontDone.notify_one();
        }
    };
    std::vector<std::thread> threads;
    // Must run before the function is left, normally or by exception: the workers use its local
    // variables, and destroying a thread that was not joined terminates the process.
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stop = true;
            slotFree.notify_all();
        }
        for (std::thread& thread : threads) thread.join();
    };
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
    try {
        while (consumed < chunks) {
            Chunk chunk;
            {
                std::unique_lock<std::mutex> guard(mutex);
                frontDone.wait(guard, [&] { return !inFlight.empty() && inFlight.front().Done; });
                // Once Done is set under the mutex the worker no longer touches the chunk, so it
                // can be moved out and handed to the sink without the lock.
                chunk = std::move(inFlight.front());
                inFlight.pop_front();
                ++consumed;
                // Each consumed chunk opens one place in the window, so one worker is woken, and
                // none when every chunk has been claimed.
                if (next < chunks) slotFree.notify_one();
            }
            // Thrown only here, so the sink has already received every segment of the chunks
            // before the failed one.
            if (!chunk.Error.empty()) throw AgentError(chunk.Error);
            for (const Piece& piece : chunk.Pieces) {
                segment(piece.First, piece.Count,
                        piece.Zero ? nullptr : chunk.Data.Data() + (piece.First - chunk.First) * blockSize);
            }
            std::lock_guard<std::mutex> guard(mutex);
            spare.push_back(std::move(chunk.Data));
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void ChainView::ForEachSource(size_t fromLevel, const SourceSink& source) const {
    const uint64_t volumeBlocks = Newest().VolumeBlocks();
    for (uint64_t pageNumber = 0; pageNumber * kIndexPageBlocks < volumeBlocks; ++pageNumber) {
        const std::shared_ptr<const ResolvedPage> page = Resolve(pageNumber);
        const uint64_t base = pageNumber * kIndexPageBlocks;
        const uint64_t pageEnd = std::min(volumeBlocks, base + kIndexPageBlocks);
        for (uint64_t block = base; block < pageEnd; ++block) {
            const Owner& owner = page->Owners[block - base];
            // Unlike ForEachPiece, blocks without an owner are skipped silently, as are those
            // whose newest record is below fromLevel. With fromLevel 1, only blocks whose newest
            // record is in an incremental are reported.
            if (owner.Level == UINT32_MAX || owner.Level < fromLevel) continue;
            const IndexRun& run = RunOf(*page, owner);
            if (run.Zero) {
                source(block, nullptr, nullptr);
            } else {
                source(block, &indexes_[owner.Level]->Packs()[run.Pack], &run.Blocks[owner.Block]);
            }
        }
    }
}

}  // namespace agent
