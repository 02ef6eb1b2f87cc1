// Copy-on-write snapshots of one volume, the point-in-time views below its shadow copies.
//
// A snapshot is made in constant time: it is an empty diff area (a host file beside the image).
// After that, the first write to a chunk of the volume copies the chunk's old contents into the
// diff area of the newest snapshot only; older snapshots share it: a snapshot's view of a chunk is
// the first copy found in its own diff area or those of the snapshots made after it, else the
// volume's (a chunk none of them holds was not written since the snapshot was made). Deleting a
// snapshot hands the chunks the snapshot before it still needs over to that one's diff area and
// frees its own. A copy that cannot be stored (the host's disk full) does not fail the volume's
// write: the snapshot is marked broken and reads of views that depend on it fail from then on.
//
// Thread safety: a reader-writer lock. Writers to the volume hold it shared to see whether a copy
// is due, exclusively to make it; reads of a view hold it shared, so no chunk they read from the
// volume is copied and overwritten meanwhile. A snapshot is added only while the volume serves no
// request (the volume's Freeze), so no write in flight straddles the point in time.
//
// A shadow copy's device reads and writes a ShadowView: writes on it go to its own overlay (a
// second chunk file), never to the volume; reads come from the overlay where it was written, else
// from the snapshot's view.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "machine/allocation_runs.h"
#include "machine/volume_chunks.h"
#include "platform/host.h"

class VolumeSnapshots {
public:
    struct Snapshot {
        std::string DiffPath;
        VolumeChunkFile Diff;
        bool Broken = false;  // a copy into the diff area failed
    };

    // image: the volume's image, open for as long as snapshots exist.
    VolumeSnapshots(const HostFile& image, uint64_t sizeBytes);
    ~VolumeSnapshots();
    VolumeSnapshots(const VolumeSnapshots&) = delete;
    VolumeSnapshots& operator=(const VolumeSnapshots&) = delete;

    // A new snapshot's empty diff area at diffPath (created, or emptied); NULL when it cannot be.
    static std::unique_ptr<Snapshot> Prepare(const std::string& diffPath);
    // Makes the prepared snapshot the newest: the point in time. The caller keeps the volume idle.
    Snapshot* Add(std::unique_ptr<Snapshot> snapshot);
    // Deletes a snapshot and its diff area (see above).
    void Remove(Snapshot* snapshot);

    // Whether any snapshot exists: a write to a volume without one pays nothing more than this.
    bool Any() const { return count_.load(std::memory_order_relaxed) != 0; }
    // Called before a write of [offset, offset + length) reaches the image.
    void PreserveBeforeWrite(uint64_t offset, uint64_t length);
    // The volume as it was when the snapshot was added; false on a host error or a broken chain.
    bool ReadView(const Snapshot* snapshot, uint64_t offset, void* buffer, uint64_t length) const;
    // Appends the allocation of [offset, offset + length) of the snapshot's view, with overlay
    // (NULL: none; its owner holds it still) laid over it: data wherever the overlay, the
    // snapshot's diff area or a newer one's holds the chunk, elsewhere the image's holes and
    // data. False on a host error or a broken chain.
    bool ViewAllocation(const Snapshot* snapshot, const VolumeChunkFile* overlay, uint64_t offset, uint64_t length,
                        AllocationRuns* runs) const;

    uint64_t SizeBytes() const { return sizeBytes_; }
    // Chunks held by each snapshot's diff area, oldest first.
    std::vector<uint64_t> DiffChunkCounts() const;

private:
    // Index of the snapshot in snapshots_ (caller holds lock_).
    size_t IndexOf(const Snapshot* snapshot) const;
    // Reads COUNT whole chunks of the image, zeros past the volume's end.
    bool ReadImageChunks(uint64_t firstChunk, uint64_t count, unsigned char* buffer) const;

    const HostFile& image_;
    const uint64_t sizeBytes_;
    mutable std::shared_mutex lock_;
    std::vector<std::unique_ptr<Snapshot>> snapshots_;  // guarded by lock_; oldest first
    std::vector<unsigned char> copyBuffer_;              // guarded by lock_ (exclusive)
    std::vector<unsigned char> spareWriteBehind_;        // guarded by lock_: a deleted diff area's
    std::atomic<size_t> count_{0};                       // snapshots_.size(), read without the lock
};

class ShadowView {
public:
    // Takes the snapshot over: the view's destruction removes it from the chain. The overlay is
    // created (or emptied) at overlayPath; Ok() tells whether it was.
    ShadowView(VolumeSnapshots& chain, VolumeSnapshots::Snapshot* snapshot, const std::string& overlayPath);
    ~ShadowView();
    ShadowView(const ShadowView&) = delete;
    ShadowView& operator=(const ShadowView&) = delete;

    bool Ok() const { return ok_; }
    bool Read(uint64_t offset, void* buffer, uint64_t length) const;
    bool Write(uint64_t offset, const void* buffer, uint64_t length);
    // Appends the allocation of [offset, offset + length) as the view reads it (see ViewAllocation).
    bool Allocation(uint64_t offset, uint64_t length, AllocationRuns* runs) const;
    const VolumeSnapshots::Snapshot* GetSnapshot() const { return snapshot_; }

private:
    VolumeSnapshots& chain_;
    VolumeSnapshots::Snapshot* const snapshot_;
    const std::string overlayPath_;
    bool ok_ = false;
    mutable std::shared_mutex overlayLock_;
    VolumeChunkFile overlay_;  // guarded by overlayLock_
};
