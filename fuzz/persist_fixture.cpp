// The persistence fuzz targets' fixture: a bitmap file on the fuzz machine, opened by the driver.
#include "fuzz/persist_fixture.h"

#include <algorithm>

#include "agent/track_client.h"
#include "persist/bitmap_file.h"
#include "platform/file_system_provider.h"
#include "platform/verifier.h"
#include "tracking/tracking_context.h"

namespace fuzz {

persist_test::FileLayout FuzzFileLayout() {
    // Each pair is the file cluster at which the extent ends and the volume cluster at which it
    // starts: file clusters 0 to 99 lie at 50 to 149, and 100 to 383 at 600 to 883, below the
    // total of 1024. The gap between them forces a transfer that crosses file offset 409600 to be
    // split.
    persist_test::FileLayout layout;
    layout.Extents = {{100, 50}, {384, 600}};
    layout.TotalClusters = 1024;
    return layout;
}

PVOLUME_CONTEXT VolumeContextOf(size_t volumeIndex) {
    // Devices are matched by name, so the result does not depend on the order in which the driver
    // collected them. The context remains the driver's; callers must not free it.
    const std::u16string deviceName = FuzzMachine::Get().Host().VolumeAt(volumeIndex).Config().DeviceName();
    const ULONG devices = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
    for (ULONG i = 0; i < devices; ++i) {
        PVOLUME_CONTEXT context =
            DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, i));
        if (deviceName == context->DeviceName) return context;
    }
    Fail("no filter device on the volume");
}

ResourceCheck::ResourceCheck()
    : poolBlocks_(VerifierOutstandingPoolBlocks()), handles_(VerifierOpenHandleCount()) {}

void ResourceCheck::Verify() const {
    // The counts must match exactly, and names learned get no allowance here, unlike in
    // ResetAndCheck. Anything a target allocates or opens before constructing the check must
    // therefore still be held at this point.
    if (VerifierSpinLocksHeld() != 0) Fail("a spin lock is still held");
    if (VerifierOutstandingPoolBlocks() != poolBlocks_) Fail("pool blocks leaked by the input");
    if (VerifierOpenHandleCount() != handles_) Fail("a handle was left open");
    TraceLogClear();
    DebugLogClear();
}

PersistedFileFixture& PersistedFileFixture::Get() {
    // The fixture is never deleted; the machine it uses is shut down by that machine's own exit
    // handler.
    static PersistedFileFixture* fixture = new PersistedFileFixture();
    return *fixture;
}

PersistedFileFixture::PersistedFileFixture() {
    FuzzMachine& machine = FuzzMachine::Get();
    const VolumeConfig& config = machine.Host().VolumeAt(kFileVolume).Config();
    // The fake file system has to be registered before the snapshot cycle below, because
    // completing the first snapshot makes the driver create its file on this device.
    FileSystemRegister(config.DeviceName(),
                       std::make_shared<persist_test::FakeFileSystem>(machine.Host(), kFileVolume, FuzzFileLayout()));
    volumeName_ = machine.VolumeName(kFileVolume);
    snapshotGuid_ = u"{0c5e0a1d-7f31-4b8e-9a52-3e8d1f6c2b70}";
    agent::TrackClient agent(machine.Control());
    // The first completed snapshot creates and opens the file; the next begin keeps it open.
    if (!agent.SnapshotBegin(volumeName_, config.SizeBytes, 4096, u"{6b29fc40-ca47-1067-b31d-00dd010662da}").Ok() ||
        !agent.SnapshotComplete(volumeName_, u"{6b29fc40-ca47-1067-b31d-00dd010662da}").Ok() ||
        !agent.SnapshotBegin(volumeName_, config.SizeBytes, 4096, snapshotGuid_).Ok()) {
        Fail("the snapshot cycle that opens the bitmap file failed");
    }
    volume_ = VolumeContextOf(kFileVolume);
    if (volume_->BitmapFileHandle == NULL || volume_->FileExtents == NULL) Fail("the bitmap file is not open");
    PTRACKING_CONTEXT tracking = volume_->Tracking;
    KIRQL irql = ExAcquireSpinLockExclusive(&tracking->Lock);
    // The flag is set by hand, under the tracking lock, in place of a real restoring boot.
    tracking->RestoredFromPersistedState = TRUE;
    ExReleaseSpinLockExclusive(&tracking->Lock, irql);
    TraceLogClear();
    DebugLogClear();
}

void PersistedFileFixture::WriteFile(const std::vector<uint8_t>& bytes) {
    // The buffer also spans what may be left from before: if 9216 bytes were in use and 40 are
    // placed now, 9216 are written, the last 9176 of them zeros. This relies on driver writes
    // having been reported through NoteDriverWrite.
    std::vector<uint8_t> file(std::max(bytes.size(), written_), 0);
    std::copy(bytes.begin(), bytes.end(), file.begin());
    ::Volume& volume = FuzzMachine::Get().Host().VolumeAt(kFileVolume);
    size_t done = 0;
    for (auto [offset, length] : persist_test::ExtentRanges(FuzzFileLayout())) {
        // The file's bytes fill the ranges in order: of 420000 bytes, 409600 go to the first
        // extent and 10400 to the second. Once they run out, part is 0 and the remaining ranges
        // are left untouched.
        const size_t part = std::min<size_t>(length, file.size() - done);
        if (part != 0 && !volume.WriteImage(offset, file.data() + done, part)) Fail("cannot write the volume image");
        done += part;
    }
    // Only the new bytes can be non-zero now, so the mark may shrink.
    written_ = bytes.size();
}

std::vector<uint8_t> PersistedFileFixture::ReadFile(size_t length) const {
    // The buffer starts zeroed, so bytes requested beyond the last extent read as zeros.
    std::vector<uint8_t> file(length, 0);
    const ::Volume& volume = FuzzMachine::Get().Host().VolumeAt(kFileVolume);
    size_t done = 0;
    for (auto [offset, extentLength] : persist_test::ExtentRanges(FuzzFileLayout())) {
        const size_t part = std::min<size_t>(extentLength, length - done);
        if (part != 0 && !volume.ReadImage(offset, file.data() + done, part)) Fail("cannot read the volume image");
        done += part;
    }
    return file;
}

}  // namespace fuzz
