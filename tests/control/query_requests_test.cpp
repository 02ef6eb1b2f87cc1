// Count, list, query and bitmap requests through the control device: counts and filters, every
// field of a device record, and the bitmap request's states, sizes, bits and shadow-copy folding.
#include "tests/control/control_fixture.h"

namespace control_test {
namespace {

// Puts volumes into known states with begin, complete and reset requests and with writes through
// their stacks, then decodes the replies at the offsets of the output structures. The order of
// steps carries the meaning: a shadow-copy device is admitted only while a snapshot is in
// progress, and a bitmap is served only after a volume was begun, completed and begun again. Where
// untouched bytes are checked, the input is padded to the output length, so bytes the handler
// skipped come back as filler instead of zeros. Refusals arrive as a Status in the output while
// the I/O status stays STATUS_SUCCESS.
constexpr ULONG kBlock = 4096;
constexpr size_t kBitmapAt = offsetof(TRACK_BITMAP_OUTPUT, Bitmap);
constexpr size_t kStatusAt = offsetof(TRACK_BITMAP_OUTPUT, Status);

// ---- Counts ---------------------------------------------------------------------------------

TEST_F(ControlTest, Counts_StatesAndShadowCopies_TrackedAndActiveCounted) {
    // Sends the raw request instead of calling Counts(), so that the returned length and the
    // Status field are checked on every step as well.
    auto expectCounts = [this](ULONG tracked, ULONG active) {
        Reply reply = Send(IOCTL_TRACK_GET_COUNTS, {}, sizeof(TRACK_COUNTS));
        EXPECT_EQ(reply.BytesReturned, sizeof(TRACK_COUNTS));
        EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_COUNTS, Status)), 0u);
        EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_COUNTS, TrackedCount)), tracked);
        EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_COUNTS, ActiveCount)), active);
    };
    expectCounts(2, 0);
    // The refused device still takes volume index 2 in the machine, which is why the later one is
    // added under number 4.
    AddShadowCopyDevice(3);  // no snapshot in progress: not admitted
    expectCounts(2, 0);
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    expectCounts(2, 1);
    ASSERT_EQ(Begin(1, kGuid2), 0u);
    expectCounts(2, 2);
    AddShadowCopyDevice(4);  // admitted: one more device, active as a shadow copy
    expectCounts(3, 3);
    // Completing moves the volume from its first snapshot to tracking, and a tracking volume still
    // counts as active, so neither number changes.
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    expectCounts(3, 3);
    // The reset makes volume 0 idle but leaves its device in the collection: TrackedCount stays 3,
    // and volume 1 and the shadow copy remain as the 2 active ones.
    ASSERT_EQ(ResetVolume(0), 0u);
    expectCounts(3, 2);
}

// ---- List filters ---------------------------------------------------------------------------

struct ListCase {
    const char* Name;
    UCHAR Filter;
    // Serves both as the count in the request and as the number of records the output buffer has
    // room for.
    ULONG Count;
    // Expected Status in the list header; the I/O status is expected to be success in every case.
    ULONG Status;
    std::vector<size_t> Listed;  // volume indexes, in collection order
};

// Volume 0 in its first snapshot, volume 1 idle, volume 2 an admitted shadow-copy device:
// TrackedCount 3, ActiveCount 2.
class ListFilters : public ControlTest, public ::testing::WithParamInterface<ListCase> {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // The begin has to come first: without a snapshot in progress the shadow-copy device would
        // not be admitted, and the cases that list index 2 would fail.
        ASSERT_EQ(Begin(0, kGuid1), 0u);
        ASSERT_EQ(AddShadowCopyDevice(3), 2u);
    }
};

TEST_P(ListFilters, FilterAndCount_RecordsInCollectionOrder) {
    const ListCase& c = GetParam();
    const size_t length = ListOutputLength(c.Count);
    Reply reply = Send(IOCTL_TRACK_LIST_VOLUMES, Padded(ListInput(c.Filter, c.Count), length), length);
    ASSERT_EQ(reply.IoStatus, STATUS_SUCCESS);
    EXPECT_EQ(reply.BytesReturned, length);
    EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_VOLUME_LIST, Status)), c.Status);
    ASSERT_EQ(reply.At<ULONG>(offsetof(TRACK_VOLUME_LIST, Count)), c.Listed.size());
    for (size_t i = 0; i < c.Listed.size(); ++i) {
        EXPECT_EQ(RecordAt(reply, RecordOffset(i)).DeviceName, DeviceNameOf(c.Listed[i])) << "record " << i;
    }
    // The room behind the last record written keeps what the buffer held.
    EXPECT_TRUE(reply.Unfilled(RecordOffset(c.Listed.size()), length - RecordOffset(c.Listed.size())));
}

// Asking for fewer records than exist cuts the list short: ALL with count 1 yields only volume 0.
// Asking for more than TrackedCount (4 against 3) or ActiveCount (3 against 2) gives
// TRACK_STATUS_NO_MEMORY and no record at all. The shadow-copy filter has no such limit: count 3
// succeeds with the single device found. Filter values 7 and 255 behave like the shadow-copy
// filter.
INSTANTIATE_TEST_SUITE_P(
    Filters, ListFilters,
    ::testing::Values(ListCase{"AllEvery", TRACK_LIST_ALL, 3, 0, {0, 1, 2}},
                      ListCase{"AllFirstOne", TRACK_LIST_ALL, 1, 0, {0}},
                      ListCase{"AllNone", TRACK_LIST_ALL, 0, 0, {}},
                      ListCase{"AllMoreThanTracked", TRACK_LIST_ALL, 4, TRACK_STATUS_NO_MEMORY, {}},
                      ListCase{"ActiveEvery", TRACK_LIST_ACTIVE, 2, 0, {0, 2}},
                      ListCase{"ActiveMoreThanActive", TRACK_LIST_ACTIVE, 3, TRACK_STATUS_NO_MEMORY, {}},
                      ListCase{"ShadowCopies", TRACK_LIST_SNAPSHOT_DEVICES, 1, 0, {2}},
                      ListCase{"ShadowCopiesFewerThanAsked", TRACK_LIST_SNAPSHOT_DEVICES, 3, 0, {2}},
                      ListCase{"Filter7AsShadowCopies", 7, 1, 0, {2}},
                      ListCase{"Filter255AsShadowCopies", 255, 2, 0, {2}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.Name); });

// ---- Device records -------------------------------------------------------------------------

TEST_F(LargeVolumeControlTest, Records_IdleTrackedResetAndShadowCopy_EveryFieldFilled) {
    // Never begun.
    agent::VolumeInfo idle = Query(1);
    EXPECT_EQ(idle.TrackingState, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_EQ(idle.VolumeName, VolumeName(1));
    EXPECT_EQ(idle.SecondVolumeName, u"");
    EXPECT_EQ(idle.VolumeSize, 0u);
    EXPECT_EQ(idle.BlockSize, 0u);
    EXPECT_EQ(idle.BitmapSize, 0u);
    EXPECT_FALSE(idle.Tracked);
    EXPECT_EQ(idle.DeviceType, (ULONG)FILE_DEVICE_DISK);
    EXPECT_EQ(idle.DeviceName, u"\\Device\\HarddiskVolume2");

    // Tracking with the size and block size of the begin; later names behind the first, the
    // latest of them second.
    const std::u16string second = u"\\\\?\\Volume{00000002-1d2b-4c3d-8e9f-102132435401}";
    const std::u16string third = u"\\\\?\\Volume{00000003-1d2b-4c3d-8e9f-102132435401}";
    ASSERT_EQ(AnnounceLink(0, u"\\??\\" + second.substr(4)), STATUS_SUCCESS);
    ASSERT_EQ(AnnounceLink(0, u"\\??\\" + third.substr(4)), STATUS_SUCCESS);
    // Declares 1 GiB on a 4 GiB volume, so the VolumeSize check below can tell the declared size
    // from the real length.
    ASSERT_EQ(Begin(0, kGuid1, kBlock, 1ull << 30), 0u);
    agent::VolumeInfo tracked = Query(0);
    EXPECT_EQ(tracked.TrackingState, (ULONG)TRACKING_STATE_FIRST_SNAPSHOT);
    EXPECT_EQ(tracked.VolumeName, VolumeName(0));
    // Each later name goes directly behind the first: after both announcements the order is first,
    // third, second, and the record has room for only the front two.
    EXPECT_EQ(tracked.SecondVolumeName, third);
    EXPECT_EQ(tracked.VolumeSize, 1ull << 30);
    EXPECT_EQ(tracked.BlockSize, kBlock);
    // 1 GiB in 4096-byte blocks is 262144 bits, half of the 524288 a chunk holds; the chunk counts
    // whole, giving 12 + 65536 = 65548 bytes.
    EXPECT_EQ(tracked.BitmapSize, 65548u);
    EXPECT_TRUE(tracked.Tracked);
    EXPECT_EQ(tracked.DeviceType, (ULONG)FILE_DEVICE_DISK);
    EXPECT_EQ(tracked.DeviceName, u"\\Device\\HarddiskVolume1");
    // The second name finds the volume too.
    agent::VolumeInfo bySecondName;
    // This name was pushed to third place and is no longer in the record, so finding it shows that
    // the lookup goes beyond the two names a record reports.
    ASSERT_TRUE(Agent().QueryVolume(second, bySecondName).Ok());
    EXPECT_EQ(bySecondName.DeviceName, tracked.DeviceName);

    // A shadow-copy device: no names; its own device name and type.
    size_t shadow = AddShadowCopyDevice(3);
    std::vector<agent::VolumeInfo> shadows;
    // Fetched through the list because a query looks devices up by volume name and this one has
    // none. Volume 0 is still in its snapshot here, which is what let the device in.
    ASSERT_TRUE(Agent().ListVolumes(TRACK_LIST_SNAPSHOT_DEVICES, 1, shadows).Ok());
    ASSERT_EQ(shadows.size(), 1u);
    // The device's own state is idle although the count request treats a shadow copy as active.
    EXPECT_EQ(shadows[0].TrackingState, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_EQ(shadows[0].VolumeName, u"");
    EXPECT_EQ(shadows[0].SecondVolumeName, u"");
    EXPECT_FALSE(shadows[0].Tracked);
    EXPECT_EQ(shadows[0].DeviceType, (ULONG)FILE_DEVICE_VIRTUAL_DISK);
    EXPECT_EQ(shadows[0].DeviceName, DeviceNameOf(shadow));

    // After a reset only the size of the last begin remains.
    ASSERT_EQ(ResetVolume(0), 0u);
    agent::VolumeInfo reset = Query(0);
    EXPECT_EQ(reset.TrackingState, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_EQ(reset.VolumeSize, 1ull << 30);
    EXPECT_EQ(reset.BlockSize, 0u);
    EXPECT_EQ(reset.BitmapSize, 0u);
    EXPECT_FALSE(reset.Tracked);
    // The names belong to the device and not to its snapshot cycle, so the reset leaves them in
    // place.
    EXPECT_EQ(reset.SecondVolumeName, third);
}

// One volume geometry and the chunks its bitmap needs. The size is divided into blocks, rounded
// up, and the blocks into chunks of 65536 bytes, or 524288 bits, rounded up again.
struct BitmapSizeCase {
    ULONG64 VolumeSize;
    ULONG BlockSize;
    ULONG Chunks;
};

// Builds on the 4 GiB volume because one case declares 2 GiB + 1, more than a begin on a smaller
// volume would accept.
class RecordBitmapSize : public LargeVolumeControlTest, public ::testing::WithParamInterface<BitmapSizeCase> {};

TEST_P(RecordBitmapSize, Tracked_HeaderPlusWholeChunks) {
    ASSERT_EQ(Begin(0, kGuid1, GetParam().BlockSize, GetParam().VolumeSize), 0u);
    // Reads the chunk count from the driver's own bitmap, so the reported size is checked against
    // what was really allocated. The fatal check on the begin guards this pointer chain, as
    // Tracking is of use only for a begun volume.
    EXPECT_EQ(ContextOf(0)->Tracking->CurrentBitmap->ChunkCount, GetParam().Chunks);
    EXPECT_EQ(Query(0).BitmapSize, SerializedSize(GetParam().Chunks));
    // The record's size is the capacity with which one bitmap request succeeds.
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    // A second begin is needed because a volume in its first snapshot refuses the bitmap request
    // with TRACK_STATUS_INVALID_STATE.
    ASSERT_EQ(Begin(0, kGuid2, GetParam().BlockSize, GetParam().VolumeSize), 0u);
    EXPECT_EQ(GetBitmap(0, kGuid2, Query(0).BitmapSize).At<ULONG>(kStatusAt), 0u);
}

// In blocks the cases are 262144 (1 chunk), 524289 (one block past a full chunk, so 2), 2097152
// (4), 67108864 (128), and a one-byte volume that still takes one block and one chunk.
INSTANTIATE_TEST_SUITE_P(Sizes, RecordBitmapSize,
                         ::testing::Values(BitmapSizeCase{1ull << 30, 4096, 1}, BitmapSizeCase{(1ull << 31) + 1, 4096, 2},
                                           BitmapSizeCase{1ull << 30, 512, 4}, BitmapSizeCase{64ull << 20, 1, 128},
                                           BitmapSizeCase{1, 65536, 1}));

TEST_F(ControlTest, Query_NameWithoutFormCheck_FoundIgnoringCase) {
    // Different letter case finds the volume.
    Reply upper = Send(IOCTL_TRACK_QUERY_VOLUME, Padded(QueryInput(ToUpper(VolumeName(0))), 805), 805);
    ASSERT_EQ(upper.IoStatus, STATUS_SUCCESS);
    EXPECT_EQ(upper.BytesReturned, 805u);
    EXPECT_EQ(upper.At<ULONG>(0), 0u);
    agent::VolumeInfo record = RecordAt(upper, RecordOffset(0));
    EXPECT_EQ(record.VolumeName, VolumeName(0));
    // Bytes behind a string's terminator keep what the buffer held.
    const size_t deviceNameAt = RecordOffset(0) + offsetof(TRACK_VOLUME_INFO, DeviceName);
    const size_t used = (record.DeviceName.size() + 1) * sizeof(WCHAR);
    EXPECT_TRUE(upper.Unfilled(deviceNameAt + used, TRACK_DEVICE_NAME_CHARS * sizeof(WCHAR) - used));

    // No form check: a malformed name is simply not found, and no record is written.
    for (const std::u16string& name : {kUnknownVolume, std::u16string(u"\\??\\Volume") + VolumeName(0).substr(10),
                                       std::u16string(u"garbage")}) {
        Reply missing = Send(IOCTL_TRACK_QUERY_VOLUME, Padded(QueryInput(name), 805), 805);
        EXPECT_EQ(missing.IoStatus, STATUS_SUCCESS);
        EXPECT_EQ(missing.BytesReturned, 805u);
        EXPECT_EQ(missing.At<ULONG>(0), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);
        EXPECT_TRUE(missing.Unfilled(RecordOffset(0), sizeof(TRACK_VOLUME_INFO)));
    }
}

// ---- Bitmap request -------------------------------------------------------------------------

struct BitmapStateCase {
    const char* Name;
    int Steps;  // 0 idle; 1 begun (first snapshot); 2 completed (tracking); 3 begun again (next)
    std::u16string Guid;
    ULONG Status;
    // Expected BaseSnapshotGuid: empty while idle, otherwise the GUID of the first begin. That
    // holds even during the first snapshot, and after the second begin it is still kGuid1, not the
    // snapshot in progress.
    std::u16string Base;
};

class BitmapStates : public ControlTest, public ::testing::WithParamInterface<BitmapStateCase> {};

TEST_P(BitmapStates, Refused_CapacityKeptHeaderWrittenBitmapNot) {
    const BitmapStateCase& c = GetParam();
    if (c.Steps >= 1) {
        ASSERT_EQ(Begin(0, kGuid1), 0u);
    }
    if (c.Steps >= 2) {
        ASSERT_EQ(Complete(0, kGuid1), 0u);
    }
    if (c.Steps >= 3) {
        ASSERT_EQ(Begin(0, kGuid2), 0u);
    }
    const ULONG64 capacity = SerializedSize(1) + 10;
    Reply reply = GetBitmap(0, c.Guid, capacity);
    ASSERT_EQ(reply.IoStatus, STATUS_SUCCESS);
    EXPECT_EQ(reply.BytesReturned, BitmapOutputLength(capacity));
    EXPECT_EQ(reply.At<ULONG>(kStatusAt), c.Status);
    EXPECT_EQ(reply.At<ULONG64>(offsetof(TRACK_BITMAP_OUTPUT, BitmapSize)), capacity);
    EXPECT_EQ(reply.NameAt(offsetof(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid), TRACK_GUID_NAME_CHARS), c.Base);
    EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Version)), (ULONG)TRACK_BITMAP_OUTPUT_VERSION);
    EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Magic)), TRACK_BITMAP_OUTPUT_MAGIC);
    EXPECT_EQ(reply.At<UCHAR>(offsetof(TRACK_BITMAP_OUTPUT, PersistedBitmapMerged)), 0);
    EXPECT_TRUE(reply.Unfilled(kBitmapAt, (size_t)capacity));
}

// The first three cases fail on the state, whatever the GUID. In the next snapshot the state is
// right and the GUID decides: only the snapshot in progress, kGuid2, would be served, so even the
// base GUID is a mismatch.
INSTANTIATE_TEST_SUITE_P(
    States, BitmapStates,
    ::testing::Values(BitmapStateCase{"Idle", 0, kGuid1, TRACK_STATUS_INVALID_STATE, u""},
                      BitmapStateCase{"FirstSnapshot", 1, kGuid1, TRACK_STATUS_INVALID_STATE, kGuid1},
                      BitmapStateCase{"Tracking", 2, kGuid1, TRACK_STATUS_INVALID_STATE, kGuid1},
                      BitmapStateCase{"NextSnapshotBaseGuid", 3, kGuid1, TRACK_STATUS_SNAPSHOT_MISMATCH, kGuid1},
                      BitmapStateCase{"NextSnapshotOtherGuid", 3, kGuid3, TRACK_STATUS_SNAPSHOT_MISMATCH, kGuid1}),
    [](const ::testing::TestParamInfo<BitmapStateCase>& info) { return std::string(info.param.Name); });

// Volume 0 through two cycles with writes in every phase through its stack.
class BitmapCycle : public ControlTest {
protected:
    // A failed assertion here ends only this helper, not the calling test. The byte length is a
    // 32-bit product, so count has to stay below 1048576 blocks.
    void WriteBlocks(ULONG64 first, ULONG count) { ASSERT_EQ(Write(0, first * kBlock, count * kBlock), STATUS_SUCCESS); }
};

TEST_F(BitmapCycle, Capacity_NeededSizeReportedThenServed) {
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    const ULONG64 needed = SerializedSize(1);
    for (ULONG64 capacity : {ULONG64(0), needed - 1}) {
        Reply small = GetBitmap(0, kGuid2, capacity);
        EXPECT_EQ(small.At<ULONG>(kStatusAt), (ULONG)TRACK_STATUS_NO_MEMORY);
        EXPECT_EQ(small.At<ULONG64>(offsetof(TRACK_BITMAP_OUTPUT, BitmapSize)), needed);
        EXPECT_EQ(small.NameAt(offsetof(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid), TRACK_GUID_NAME_CHARS), kGuid1);
        EXPECT_TRUE(small.Unfilled(kBitmapAt, (size_t)capacity));
    }
    Reply roomy = GetBitmap(0, kGuid2, needed + 100);
    EXPECT_EQ(roomy.At<ULONG>(kStatusAt), 0u);
    EXPECT_EQ(roomy.At<ULONG64>(offsetof(TRACK_BITMAP_OUTPUT, BitmapSize)), needed);
    EXPECT_EQ(roomy.BytesReturned, BitmapOutputLength(needed + 100));
    EXPECT_TRUE(roomy.Unfilled(kBitmapAt + (size_t)needed, 100)) << "written past the bitmap";
}

TEST_F(BitmapCycle, Bits_WritesSinceBaseSnapshotBegan) {
    WriteBlocks(100, 1);  // before tracking: in no bitmap
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    WriteBlocks(200, 1);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    WriteBlocks(300, 2);
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    WriteBlocks(400, 1);

    const ULONG64 needed = SerializedSize(1);
    // The upper-case GUID shows that snapshots are matched ignoring case. Merging is requested
    // although nothing was restored at boot, and the request must succeed anyway and report no
    // merge.
    Reply first = GetBitmap(0, ToUpper(kGuid2), needed, u"", 0, 1);
    ASSERT_EQ(first.At<ULONG>(kStatusAt), 0u);
    EXPECT_EQ(first.At<ULONG64>(offsetof(TRACK_BITMAP_OUTPUT, BitmapSize)), needed);
    EXPECT_EQ(first.NameAt(offsetof(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid), TRACK_GUID_NAME_CHARS), kGuid1);
    EXPECT_EQ(first.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Version)), (ULONG)TRACK_BITMAP_OUTPUT_VERSION);
    EXPECT_EQ(first.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Magic)), TRACK_BITMAP_OUTPUT_MAGIC);
    EXPECT_EQ(first.At<UCHAR>(offsetof(TRACK_BITMAP_OUTPUT, PersistedBitmapMerged)), 0) << "not restored at boot";
    // The bitmap's 12-byte header: the block size in the first 4 bytes, then the bits per chunk in
    // 8 bytes, 65536 * 8 = 524288.
    EXPECT_EQ(first.At<ULONG>(kBitmapAt), kBlock);
    EXPECT_EQ(first.At<ULONG64>(kBitmapAt + 4), 524288u);
    // Holds everything written since the first begin, including block 400, which was written after
    // the second begin but before the request. Block 300, for example, is bit 4 of byte 12 + 37.
    EXPECT_EQ(SetBits(first), (std::vector<ULONG64>{200, 300, 301, 400}));

    // The next cycle counts from the second snapshot's begin.
    ASSERT_EQ(Complete(0, kGuid2), 0u);
    WriteBlocks(500, 1);
    ASSERT_EQ(Begin(0, kGuid3), 0u);
    WriteBlocks(600, 1);
    Reply second = GetBitmap(0, kGuid3, needed);
    ASSERT_EQ(second.At<ULONG>(kStatusAt), 0u);
    EXPECT_EQ(second.NameAt(offsetof(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid), TRACK_GUID_NAME_CHARS), kGuid2);
    // Blocks 200, 300 and 301 are gone because they precede the second begin. Block 400 appears
    // again: a write during a snapshot counts for the cycle being read and for the one that starts
    // with it.
    EXPECT_EQ(SetBits(second), (std::vector<ULONG64>{400, 500, 600}));
}

// ---- Folding a shadow-copy device's write log -------------------------------------------------

// Volume 0 in its next snapshot, volume 1 in its first, and a shadow-copy device (volume 2) that
// arrived meanwhile with writes logged on it.
class BitmapFolding : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        ASSERT_EQ(Begin(0, kGuid1), 0u);
        ASSERT_EQ(Complete(0, kGuid1), 0u);
        ASSERT_EQ(Begin(0, kGuid2), 0u);
        ASSERT_EQ(Begin(1, kGuid3), 0u);
        shadow_ = AddShadowCopyDevice(3);
        ASSERT_NE(ContextOf(shadow_), nullptr);
        ASSERT_EQ(Write(shadow_, 700 * kBlock, kBlock), STATUS_SUCCESS);
        ASSERT_EQ(Write(shadow_, 900 * kBlock + 512, 512), STATUS_SUCCESS);
    }
    // A folding failure writes nothing from BaseSnapshotGuid on.
    void ExpectOnlyStatus(const Reply& reply, ULONG status, ULONG64 capacity) {
        EXPECT_EQ(reply.IoStatus, STATUS_SUCCESS);
        EXPECT_EQ(reply.BytesReturned, BitmapOutputLength(capacity));
        EXPECT_EQ(reply.At<ULONG>(kStatusAt), status);
        EXPECT_EQ(reply.At<ULONG64>(offsetof(TRACK_BITMAP_OUTPUT, BitmapSize)), capacity);
        const size_t from = offsetof(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid);
        EXPECT_TRUE(reply.Unfilled(from, BitmapOutputLength(capacity) - from));
    }
    size_t shadow_ = 0;
};

TEST_F(BitmapFolding, NamedDevice_LogFoldedIntoBitmap) {
    const ULONG64 needed = SerializedSize(1);
    Reply without = GetBitmap(0, kGuid2, needed);
    ASSERT_EQ(without.At<ULONG>(kStatusAt), 0u);
    // Volume 0 itself was never written, so bits that show up later can only come from the shadow
    // copy's log.
    EXPECT_TRUE(SetBits(without).empty());
    Reply folded = GetBitmap(0, kGuid2, needed, DeviceNameOf(shadow_), 1);
    ASSERT_EQ(folded.At<ULONG>(kStatusAt), 0u);
    EXPECT_EQ(SetBits(folded), (std::vector<ULONG64>{700, 900}));
    // The log stays until the complete; folding again sets nothing new.
    Reply again = GetBitmap(0, kGuid2, needed, ToUpper(DeviceNameOf(shadow_)), 1);
    // The device name was sent in upper case, so the match ignores case here as well.
    EXPECT_EQ(SetBits(again), (std::vector<ULONG64>{700, 900}));
    // Folded into the next bitmap too: the following cycle still holds the shadow copy's writes.
    ASSERT_EQ(Complete(0, kGuid2), 0u);
    ASSERT_EQ(Begin(0, kGuid3), 0u);
    // No device is named this time, so the two bits must come from volume 0's own bitmap.
    EXPECT_EQ(SetBits(GetBitmap(0, kGuid3, needed)), (std::vector<ULONG64>{700, 900}));
}

TEST_F(BitmapFolding, Failures_OnlyStatusWritten) {
    const ULONG64 capacity = SerializedSize(1);
    ExpectOnlyStatus(GetBitmap(0, kGuid2, capacity, u"\\Device\\HarddiskVolumeShadowCopy9", 1),
                     TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND, capacity);
    // Volume 1 exists but is an ordinary disk; only a shadow-copy device qualifies, so the answer
    // is the same as for a name nobody carries.
    ExpectOnlyStatus(GetBitmap(0, kGuid2, capacity, DeviceNameOf(1), 1), TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND,
                     capacity);
    // Volume 1 is in its first snapshot: folding is refused before the copy-out is tried.
    ExpectOnlyStatus(GetBitmap(1, kGuid3, capacity, DeviceNameOf(shadow_), 1), TRACK_STATUS_INVALID_STATE, capacity);
    // A flag other than 1 ignores the device name.
    Reply ignored = GetBitmap(0, kGuid2, capacity, u"\\Device\\HarddiskVolumeShadowCopy9", 2);
    // The same name failed above with flag 1; with flag 2 it is not even looked up.
    EXPECT_EQ(ignored.At<ULONG>(kStatusAt), 0u);
}

TEST_F(BitmapFolding, LostLog_WritesLostReported) {
    FaultPoolFailSize(sizeof(SNAPSHOT_WRITE_RECORD));
    // The write must succeed even though its log record cannot be allocated: losing the log never
    // fails the caller's I/O.
    ASSERT_EQ(Write(shadow_, 0, kBlock), STATUS_SUCCESS);
    // Lifted before the request, so the status below stems from the record lost earlier and not
    // from an allocation during the request.
    FaultInjectReset();
    const ULONG64 capacity = SerializedSize(1);
    // The records for blocks 700 and 900 from SetUp are still logged, yet nothing is folded or
    // returned: one lost record makes the whole log unusable.
    ExpectOnlyStatus(GetBitmap(0, kGuid2, capacity, DeviceNameOf(shadow_), 1), TRACK_STATUS_SNAPSHOT_WRITES_LOST,
                     capacity);
}

TEST_F(BitmapFolding, SameDeviceAsVolumeAndShadowCopy_InvalidParameter) {
    // Only a shadow-copy device that carries a volume GUID name can be named both ways.
    const std::u16string name = u"\\\\?\\Volume{5badc0de-0000-4000-8000-000000000003}";
    // The link goes straight into the context's name list; SetUp has already made sure that the
    // context exists.
    GiveVolumeName(ContextOf(shadow_), name);
    const ULONG64 capacity = SerializedSize(1);
    size_t length = BitmapOutputLength(capacity);
    Reply reply = Send(IOCTL_TRACK_GET_BITMAP,
                       Padded(GetBitmapInput(capacity, name, kGuid2, DeviceNameOf(shadow_), 1), length), length);
    ExpectOnlyStatus(reply, TRACK_STATUS_INVALID_PARAMETER, capacity);
    // Without folding, the device is an ordinary lookup result with no snapshot cycle.
    reply = Send(IOCTL_TRACK_GET_BITMAP, Padded(GetBitmapInput(capacity, name, kGuid2), length), length);
    // The lookup by volume name succeeds, and the device is then refused like any idle volume.
    EXPECT_EQ(reply.At<ULONG>(kStatusAt), (ULONG)TRACK_STATUS_INVALID_STATE);
}

}  // namespace
}  // namespace control_test
