// What the persistence fuzz targets share: the process's fuzz machine, the driver's context of one
// of its volumes, a bitmap file laid out in known clusters of that volume (a fake file system
// over the raw volume, so its sectors are what the driver reads and writes through the extents),
// and the check that an input left no pool block, handle or spin lock behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/contexts.h"
#include "fuzz/fuzz_machine.h"
#include "tests/persist/fake_file_system.h"

namespace fuzz {

// The volume of the fuzz machine the bitmap file lives on: 4 MiB, 512-byte sectors, served on
// the sending thread.
constexpr size_t kFileVolume = 1;
// Its bitmap file: two extents of 100 and 284 clusters of 4 KiB, well inside the volume.
persist_test::FileLayout FuzzFileLayout();

// The driver's context of a volume of the fuzz machine.
PVOLUME_CONTEXT VolumeContextOf(size_t volumeIndex);

// Pool blocks, open handles and held spin locks, taken before an input and compared after it.
class ResourceCheck {
public:
    ResourceCheck();
    // Fails (aborts) when the input left anything behind; empties the trace sinks.
    void Verify() const;

private:
    size_t poolBlocks_;
    size_t handles_;
};

// The bitmap file, created and opened by the driver through a first completed snapshot of
// kFileVolume, whose next snapshot has begun; the volume is marked as restored from a persisted
// image, so a flush and a get-bitmap request with the merge read the image back.
class PersistedFileFixture {
public:
    static PersistedFileFixture& Get();

    PVOLUME_CONTEXT Volume() const { return volume_; }
    const std::u16string& VolumeName() const { return volumeName_; }
    const std::u16string& SnapshotGuid() const { return snapshotGuid_; }
    // Places bytes at the start of the file (on the volume image, below every filter); what earlier
    // calls or the driver wrote behind them becomes zeros.
    void WriteFile(const std::vector<uint8_t>& bytes);
    // The driver wrote the first `length` bytes of the file.
    void NoteDriverWrite(size_t length) { written_ = std::max(written_, length); }
    // The first `length` bytes of the file, from the volume image.
    std::vector<uint8_t> ReadFile(size_t length) const;

private:
    PersistedFileFixture();

    PVOLUME_CONTEXT volume_ = nullptr;
    std::u16string volumeName_;
    std::u16string snapshotGuid_;
    size_t written_ = 0;  // bytes at the start of the file that may be non-zero
};

}  // namespace fuzz
