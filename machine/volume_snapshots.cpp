// Copy-on-write snapshots: the copy before a write, a view's reads through the chain of diff
// areas, the hand-over when a snapshot is deleted, and a shadow copy's overlay.
#include "machine/volume_snapshots.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Keeps older states of a volume readable while the volume is written. PreserveBeforeWrite copies
// chunks about to change into the newest snapshot's diff area, and ReadView puts a view together
// from the diff areas, starting at the snapshot's own, and the image. ShadowView lays a writable
// overlay over one such view and removes its snapshot when destroyed. Both classes split byte
// ranges with ForEachPiece, and where both locks are needed the overlay's is taken before the
// chain's.
constexpr uint64_t kChunk = VolumeChunkFile::kChunkBytes;
constexpr uint64_t kCopyRunChunks = 64;  // the image is read up to 256 KiB at a time for copies

// Walks [offset, offset + length) chunk by chunk: piece(chunk, offsetInChunk, done, pieceLength).
template <typename Piece>
bool ForEachPiece(uint64_t offset, uint64_t length, Piece piece) {
    // Offset 5000 and length 4000 give two pieces: chunk 1 from byte 904 with 3192 bytes, then
    // chunk 2 from byte 0 with 808. A length of 0 calls piece not at all and succeeds.
    for (uint64_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const uint32_t inChunk = (uint32_t)(at % kChunk);
        const uint32_t size = (uint32_t)std::min<uint64_t>(kChunk - inChunk, length - done);
        if (!piece(at / kChunk, inChunk, done, size)) return false;
        done += size;
    }
    return true;
}

}  // namespace

VolumeSnapshots::VolumeSnapshots(const HostFile& image, uint64_t sizeBytes) : image_(image), sizeBytes_(sizeBytes) {}

VolumeSnapshots::~VolumeSnapshots() {
    // The whole chain goes at once, so unlike in Remove no chunk is handed to an older snapshot.
    for (auto& snapshot : snapshots_) {
        snapshot->Diff.Close();
        HostRemoveTree(snapshot->DiffPath);
    }
}

std::unique_ptr<VolumeSnapshots::Snapshot> VolumeSnapshots::Prepare(const std::string& diffPath) {
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->DiffPath = diffPath;
    if (!snapshot->Diff.Create(diffPath)) {
        HostRemoveTree(diffPath);
        return nullptr;
    }
    return snapshot;
}

VolumeSnapshots::Snapshot* VolumeSnapshots::Add(std::unique_ptr<Snapshot> snapshot) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // Prepare ran without the lock, so the spare buffer, which the lock guards, can only be passed
    // on here.
    snapshot->Diff.AdoptWriteBehind(std::move(spareWriteBehind_));
    spareWriteBehind_.clear();
    snapshots_.push_back(std::move(snapshot));
    count_.store(snapshots_.size(), std::memory_order_relaxed);
    return snapshots_.back().get();
}

size_t VolumeSnapshots::IndexOf(const Snapshot* snapshot) const {
    for (size_t i = 0; i < snapshots_.size(); ++i) {
        if (snapshots_[i].get() == snapshot) return i;
    }
    return snapshots_.size();
}

std::vector<uint64_t> VolumeSnapshots::DiffChunkCounts() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    std::vector<uint64_t> counts;
    for (const auto& snapshot : snapshots_) counts.push_back(snapshot->Diff.ChunkCount());
    return counts;
}

bool VolumeSnapshots::ReadImageChunks(uint64_t firstChunk, uint64_t count, unsigned char* buffer) const {
    const uint64_t offset = firstChunk * kChunk;
    // The volume may end inside its last chunk: with 10000 bytes, chunk 2 has 1808 bytes in the
    // image and 2288 zeros. firstChunk must start within the volume, or the subtraction wraps.
    const uint64_t inVolume = std::min(count * kChunk, sizeBytes_ - offset);
    memset(buffer + inVolume, 0, count * kChunk - inVolume);
    return image_.ReadAt(offset, buffer, inVolume);
}

void VolumeSnapshots::Remove(Snapshot* snapshot) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    const size_t index = IndexOf(snapshot);
    // An unknown pointer is ignored; it is compared but not dereferenced before this point.
    if (index == snapshots_.size()) return;
    if (index > 0) {
        // The snapshot before this one read these chunks through it: they become its own.
        Snapshot& before = *snapshots_[index - 1];
        unsigned char chunk[kChunk];
        snapshot->Diff.ForEachChunk([&](uint64_t c) {
            // A chunk the older snapshot already holds was copied earlier and is the right one for
            // its view; the later copy must not replace it.
            if (before.Broken || before.Diff.Has(c)) return;
            if (!snapshot->Diff.Read(c, 0, chunk, kChunk) || !before.Diff.Put(c, chunk)) before.Broken = true;
        });
        // A broken diff area may lack chunks that were overwritten since. Without passing the mark
        // on, the older view would take the image's newer bytes for them.
        if (snapshot->Broken) before.Broken = true;
    }
    snapshot->Diff.Close();
    HostRemoveTree(snapshot->DiffPath);
    // Taken before the erase below, which destroys the snapshot and its chunk file with it.
    spareWriteBehind_ = snapshot->Diff.TakeWriteBehind();
    snapshots_.erase(snapshots_.begin() + (ptrdiff_t)index);
    count_.store(snapshots_.size(), std::memory_order_relaxed);
}

void VolumeSnapshots::PreserveBeforeWrite(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    const uint64_t first = offset / kChunk;
    const uint64_t last = (offset + length - 1) / kChunk;
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        if (snapshots_.empty()) return;
        const Snapshot& newest = *snapshots_.back();
        // Once a copy is lost, the views that depend on this snapshot fail anyway, so further
        // copies would serve nobody.
        if (newest.Broken) return;
        bool due = false;
        // One missing chunk is enough to need the exclusive lock; rewriting chunks already copied
        // gets by with the shared one.
        for (uint64_t c = first; c <= last && !due; ++c) due = !newest.Diff.Has(c);
        if (!due) return;
    }
    std::unique_lock<std::shared_mutex> guard(lock_);
    // A shared lock cannot be upgraded, so it was released first, and in between the chain may
    // have changed or another writer may have made the copies. The state is therefore looked up
    // afresh.
    if (snapshots_.empty()) return;
    Snapshot& newest = *snapshots_.back();
    copyBuffer_.resize(kCopyRunChunks * kChunk);
    // If none of chunks 10 to 200 is held, the runs are 10 to 73, 74 to 137 and 138 to 200, the
    // last one 63 chunks long.
    for (uint64_t c = first; c <= last && !newest.Broken;) {
        if (newest.Diff.Has(c)) {
            ++c;
            continue;
        }
        // A run of chunks the diff area lacks, read from the image at once.
        uint64_t end = c + 1;
        while (end <= last && end - c < kCopyRunChunks && !newest.Diff.Has(end)) ++end;
        if (!ReadImageChunks(c, end - c, copyBuffer_.data())) {
            newest.Broken = true;
            break;
        }
        for (uint64_t i = c; i < end; ++i) {
            // The mark ends the outer loop after this run. The caller gets no error, so its write
            // to the image goes ahead.
            if (!newest.Diff.Put(i, copyBuffer_.data() + (i - c) * kChunk)) newest.Broken = true;
        }
        c = end;
    }
}

bool VolumeSnapshots::ReadView(const Snapshot* snapshot, uint64_t offset, void* buffer, uint64_t length) const {
    // Comparing length with what remains after offset avoids the overflow that offset + length
    // could have.
    if (offset > sizeBytes_ || length > sizeBytes_ - offset) return false;
    auto* out = static_cast<unsigned char*>(buffer);
    std::shared_lock<std::shared_mutex> guard(lock_);
    const size_t index = IndexOf(snapshot);
    if (index == snapshots_.size()) return false;
    // Each diff area from this snapshot to the newest matters: a copy missing in one of them would
    // let newer image bytes into the view unnoticed. So this is settled before anything is read.
    for (size_t i = index; i < snapshots_.size(); ++i) {
        if (snapshots_[i]->Broken) return false;
    }
    // Pieces no diff area holds are read from the image in runs.
    uint64_t runStart = offset, runLength = 0;
    auto readRun = [&] {
        bool read = runLength == 0 || image_.ReadAt(runStart, out + (runStart - offset), runLength);
        runLength = 0;
        return read;
    };
    return ForEachPiece(offset, length, [&](uint64_t chunk, uint32_t inChunk, uint64_t done, uint32_t size) {
               // The search runs from old to new because the earliest copy has the contents
               // nearest this snapshot's time. If snapshots 1 and 2 both hold chunk 5, the view of
               // snapshot 0 takes it from snapshot 1.
               for (size_t i = index; i < snapshots_.size(); ++i) {
                   if (!snapshots_[i]->Diff.Has(chunk)) continue;
                   // The pending image run ends where this piece begins, so it is read first; the
                   // next image piece then starts a new run at its own offset.
                   return readRun() && snapshots_[i]->Diff.Read(chunk, inChunk, out + done, size);
               }
               if (runLength == 0) runStart = offset + done;
               runLength += size;
               return true;
           }) &&
           readRun();
}

bool VolumeSnapshots::ViewAllocation(const Snapshot* snapshot, const VolumeChunkFile* overlay, uint64_t offset,
                                     uint64_t length, AllocationRuns* runs) const {
    if (offset > sizeBytes_ || length > sizeBytes_ - offset) return false;
    // Shared: no chunk is copied, and so no write reaches the image, while the layers are asked.
    std::shared_lock<std::shared_mutex> guard(lock_);
    const size_t index = IndexOf(snapshot);
    if (index == snapshots_.size()) return false;
    std::vector<const VolumeChunkFile*> layers;
    if (overlay) layers.push_back(overlay);
    for (size_t i = index; i < snapshots_.size(); ++i) {
        if (snapshots_[i]->Broken) return false;
        layers.push_back(&snapshots_[i]->Diff);
    }
    auto held = [&](uint64_t chunk) {
        return std::any_of(layers.begin(), layers.end(), [&](const VolumeChunkFile* layer) { return layer->Has(chunk); });
    };
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end && !runs->Full();) {
        uint64_t chunk = at / kChunk;
        if (held(chunk)) {
            // Data up to the first chunk no layer holds.
            while (++chunk * kChunk < end && held(chunk)) {
            }
            // The last held chunk may reach past the range, so the run is cut at end.
            const uint64_t stop = std::min(chunk * kChunk, end);
            runs->Add(stop - at, true);
            at = stop;
            continue;
        }
        // Up to the next chunk some layer holds, the view reads the image.
        uint64_t next = UINT64_MAX;
        // The chunk at this position is held by no layer, so next lies beyond it and the loop
        // moves forward.
        for (const VolumeChunkFile* layer : layers) next = std::min(next, layer->NextChunk(chunk));
        // The comparison comes before the multiplication because UINT64_MAX * kChunk would
        // overflow. With end 10000 the limit is 3: next 2 stops at 8192, next 3 or more stops at
        // 10000.
        const uint64_t stop = next >= end / kChunk + 1 ? end : std::min(next * kChunk, end);
        if (!AddFileAllocation(image_, at, stop - at, runs)) return false;
        at = stop;
    }
    return true;
}

// --- A shadow copy's view -----------------------------------------------------------------------------

ShadowView::ShadowView(VolumeSnapshots& chain, VolumeSnapshots::Snapshot* snapshot, const std::string& overlayPath)
    : chain_(chain), snapshot_(snapshot), overlayPath_(overlayPath) {
    ok_ = overlay_.Create(overlayPath);
}

ShadowView::~ShadowView() {
    overlay_.Close();
    HostRemoveTree(overlayPath_);
    // Frees the snapshot, so snapshot_ must not be used after this call.
    chain_.Remove(snapshot_);
}

bool ShadowView::Read(uint64_t offset, void* buffer, uint64_t length) const {
    auto* out = static_cast<unsigned char*>(buffer);
    std::shared_lock<std::shared_mutex> guard(overlayLock_);
    // Pieces the overlay lacks are read from the snapshot's view in runs.
    uint64_t runStart = offset, runLength = 0;
    auto readRun = [&] {
        bool read = runLength == 0 || chain_.ReadView(snapshot_, runStart, out + (runStart - offset), runLength);
        runLength = 0;
        return read;
    };
    return ForEachPiece(offset, length, [&](uint64_t chunk, uint32_t inChunk, uint64_t done, uint32_t size) {
               if (overlay_.Has(chunk)) return readRun() && overlay_.Read(chunk, inChunk, out + done, size);
               if (runLength == 0) runStart = offset + done;
               runLength += size;
               return true;
           }) &&
           readRun();
}

bool ShadowView::Allocation(uint64_t offset, uint64_t length, AllocationRuns* runs) const {
    // Held across the call so that the overlay cannot gain chunks while the chain asks it as one
    // of its layers.
    std::shared_lock<std::shared_mutex> guard(overlayLock_);
    return chain_.ViewAllocation(snapshot_, &overlay_, offset, length, runs);
}

bool ShadowView::Write(uint64_t offset, const void* buffer, uint64_t length) {
    if (offset > chain_.SizeBytes() || length > chain_.SizeBytes() - offset) return false;
    const auto* in = static_cast<const unsigned char*>(buffer);
    // Exclusive for the whole write: a partial chunk is read, changed and stored again, and
    // another writer in between would lose bytes. If a later piece fails, the earlier ones stay in
    // the overlay.
    std::unique_lock<std::shared_mutex> guard(overlayLock_);
    unsigned char chunkData[kChunk];
    return ForEachPiece(offset, length, [&](uint64_t chunk, uint32_t inChunk, uint64_t done, uint32_t size) {
        // A fully covered chunk needs nothing of its old contents, so the view is not read.
        if (size == kChunk) return overlay_.Put(chunk, in + done);
        // Part of a chunk: the rest of it as the view has it now.
        if (overlay_.Has(chunk)) {
            if (!overlay_.Read(chunk, 0, chunkData, kChunk)) return false;
        } else {
            const uint64_t start = chunk * kChunk;
            // ReadView refuses ranges past the volume's end, so a short last chunk is read only as
            // far as it goes and filled up with zeros.
            const uint64_t inVolume = std::min(kChunk, chain_.SizeBytes() - start);
            memset(chunkData + inVolume, 0, kChunk - inVolume);
            if (!chain_.ReadView(snapshot_, start, chunkData, inVolume)) return false;
        }
        memcpy(chunkData + inChunk, in + done, size);
        return overlay_.Put(chunk, chunkData);
    });
}
