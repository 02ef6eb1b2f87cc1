// The persisted image across reboots of the machine: its layout and lengths, the restore at boot
// in both modes with its failure prints, the merge into the bitmap the agent fetches with the
// checks an image must pass, the flush's refusals, the chain over several reboots, and the bitmap
// file's own clusters named in what is carried over.
#include <set>
#include <string>
#include <vector>

#include "persist/cityhash.h"
#include "tests/persist/persist_fixture.h"

namespace persist_test {
namespace {

using control_test::SerializedSize;
using control_test::SetBits;

constexpr ULONG kBlock = 4096;
const std::string kRestorePrefix = "Failed to use persisted CBT state for \\Device\\HarddiskVolume1. ";
const std::string kPersistPrefix = "Failed to persist CBT state for \\Device\\HarddiskVolume1. ";

class ImageTest : public PersistTest {
public:
    // Changes bytes of the image in the file on the volume (within the first extent).
    void PatchImage(size_t offset, const void* bytes, size_t length) {
        auto ranges = ExtentRanges(FileLayout());
        ASSERT_LT(offset + length, ranges[0].second);
        ASSERT_TRUE(machine_->VolumeAt(0).WriteImage(ranges[0].first + offset, bytes, length));
    }
    Volume& LowerVolume() { return machine_->VolumeAt(0); }

protected:
    // Volume 0 tracked with its first snapshot completed (bitmap file created and opened).
    void FirstCycle(ULONG blockSize = kBlock, ULONG64 volumeSize = 0) {
        ASSERT_EQ(Begin(0, kGuid1, blockSize, volumeSize), 0u);
        ASSERT_EQ(Complete(0, kGuid1), 0u);
        ASSERT_NE(ContextOf(0)->FileExtents, nullptr);
    }
    // Writes one block of volume 0 from above the filter.
    void WriteBlock(ULONG64 block) { ASSERT_EQ(Write(0, block * kBlock, kBlock), STATUS_SUCCESS); }
    // Takes back what the boot's restore did (tracking and the extents loaded), to restore again.
    static void Unrestore(PVOLUME_CONTEXT volume) {
        KIRQL irql = ExAcquireSpinLockExclusive(&volume->Lock);
        DruvelResetTracking(&volume->Tracking);
        ExReleaseSpinLockExclusive(&volume->Lock, irql);
        if (volume->PersistedFileInfo.FileExtents != nullptr) {
            DruvelFreePool(volume->PersistedFileInfo.FileExtents, DRUVEL_POOL_TAG);
            volume->PersistedFileInfo.FileExtents = nullptr;
        }
    }
    // The first cycle on the fake file system, a write, and a clean reboot that restores tracking.
    void FirstCycleWriteReboot(ULONG64 block) {
        MountFakeFileSystem(0);
        FirstCycle();
        WriteBlock(block);
        CleanReboot();
    }

    // The get-bitmap request of the pending snapshot with the persisted merge.
    control_test::Reply MergedBitmap(const std::u16string& guid) {
        return GetBitmap(0, guid, SerializedSize(1), u"", 0, 1);
    }
    static ULONG StatusOf(const control_test::Reply& reply) { return reply.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)); }
    static bool Merged(const control_test::Reply& reply) {
        return reply.At<UCHAR>(offsetof(TRACK_BITMAP_OUTPUT, PersistedBitmapMerged)) != 0;
    }

    // The blocks of the bitmap file's clusters (4 KiB clusters, one block each).
    static std::set<ULONG64> FileBlocks(const FileLayout& layout = FileLayout()) {
        std::set<ULONG64> blocks;
        for (auto [offset, length] : ExtentRanges(layout)) {
            for (ULONG64 b = offset / kBlock; b < (offset + length) / kBlock; ++b) blocks.insert(b);
        }
        return blocks;
    }
    // TRUE when every block is among the reply's set bits.
    static ::testing::AssertionResult Covers(const control_test::Reply& reply, const std::set<ULONG64>& blocks) {
        std::vector<ULONG64> bits = SetBits(reply);
        std::set<ULONG64> set(bits.begin(), bits.end());
        for (ULONG64 block : blocks) {
            if (!set.count(block)) return ::testing::AssertionFailure() << "block " << block << " missing";
        }
        return ::testing::AssertionSuccess();
    }
    ULONG64 Incarnation() { return g_DriverContext->DriverIncarnationId; }
    bool Printed(const std::string& line) {
        for (const std::string& l : DebugLogLines()) {
            if (l == line) return true;
        }
        return false;
    }
};

// ---- Image layout -----------------------------------------------------------------------------

struct LengthCase {
    const char* Name;
    ULONG Chunks;
    ULONG SectorSize;
    ULONG TotalLength;  // 0: too long for the file
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.Name; }

// The begin declares up to 192 chunks of 4 KiB blocks, so the volume is that large (sparse).
class ImageLengthTest : public ImageTest, public ::testing::WithParamInterface<LengthCase> {
public:
    ImageLengthTest() { volumes_[0] = DefaultVolumeConfig(1, 192ull << (19 + 12)); }
};

TEST_P(ImageLengthTest, Flush_ChunkCountAndSector_ImageLengthAndHeader) {
    const LengthCase& c = GetParam();
    FileLayout layout;
    layout.SectorsPerCluster = kBlock / c.SectorSize;
    layout.BytesPerSector = c.SectorSize;
    MountFakeFileSystem(0, layout);
    const ULONG64 volumeSize = (ULONG64)c.Chunks << (19 + 12);
    FirstCycle(kBlock, volumeSize);
    WriteBlock(9);
    const uint64_t writes = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write);
    DebugLogClear();
    const NTSTATUS status = DruvelPersistBitmapOnShutdown(ContextOf(0));
    if (c.TotalLength == 0) {
        EXPECT_EQ(status, STATUS_INVALID_BUFFER_SIZE);
        EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kPersistPrefix + "Bitmap size exceeds file size"});
        EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), writes);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::vector<UCHAR> image = FileBytes(0, layout, c.TotalLength);
    PERSISTED_IMAGE_HEADER header;
    memcpy(&header, image.data(), sizeof(header));
    EXPECT_EQ(+header.Version, 1u);
    EXPECT_EQ(+header.Magic, 0xC03E5189u);
    EXPECT_EQ((ULONG64)header.IncarnationId, Incarnation());
    EXPECT_EQ(+header.BlockSize, kBlock);
    EXPECT_EQ(+header.ChunkCount, c.Chunks);
    EXPECT_EQ(+header.BytesPerSector, c.SectorSize);
    EXPECT_EQ((ULONG64)header.VolumeSizeBytes, volumeSize);
    EXPECT_EQ(+header.TotalLength, c.TotalLength);
    EXPECT_EQ(std::u16string(header.SnapshotGuid), kGuid1);
    EXPECT_EQ((ULONG64)header.Hash, CityHash64(image.data() + 512, c.TotalLength - 512));
    ULONG coarseBlock = 0;
    ULONG64 bitCount = 0;
    memcpy(&coarseBlock, image.data() + 512, 4);
    memcpy(&bitCount, image.data() + 516, 8);
    EXPECT_EQ(coarseBlock, kBlock * 8);
    EXPECT_EQ(bitCount, (ULONG64)c.Chunks * 65536);
    // Only block 9 was written below the file's clusters (blocks 5000 on): bit 1 of the first byte.
    EXPECT_EQ(image[524], 0x02);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ImageLengthTest,
                         ::testing::Values(LengthCase{"OneChunk512", 1, 512, 9216}, LengthCase{"OneChunk4096", 1, 4096, 12288},
                                           LengthCase{"Chunks191", 191, 512, 1565696}, LengthCase{"Chunks192", 192, 512, 0}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.Name); });

TEST_F(ImageTest, Flush_NotTrackingOrNoExtents_NothingWritten) {
    MountFakeFileSystem(0);
    DebugLogClear();
    EXPECT_EQ(DruvelPersistBitmapOnShutdown(ContextOf(0)), STATUS_SUCCESS);
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kPersistPrefix + "bitmap is not in a usable state"});
    EXPECT_EQ(DruvelPersistBitmapOnShutdown(nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Across one reboot ------------------------------------------------------------------------

TEST_F(ImageTest, SingleReboot_NextCycleMergesEarlierChangesAndFileClusters) {
    MountFakeFileSystem(0);
    RebootWithModes(true, false);
    FirstCycle();
    WriteBlock(3);
    WriteBlock(700);
    CleanReboot();
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_TRACKING);
    EXPECT_TRUE(ContextOf(0)->Tracking->RestoredFromPersistedState);
    EXPECT_EQ(VolumeKeyValueNames(0), (std::vector<std::u16string>{u"snapshot_guid", u"bitmap_block_size", u"volume_size_bytes"}))
        << "the restore takes the marker away";
    WriteBlock(12);
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    // Without the merge the copy would miss what happened before the reboot.
    EXPECT_EQ(StatusOf(GetBitmap(0, kGuid2, SerializedSize(1))), (ULONG)TRACK_STATUS_INVALID_STATE);
    control_test::Reply reply = MergedBitmap(kGuid2);
    ASSERT_EQ(StatusOf(reply), 0u);
    EXPECT_TRUE(Merged(reply));
    std::set<ULONG64> expected = FileBlocks();
    expected.insert({3, 700, 12});
    EXPECT_TRUE(Covers(reply, expected));
    ASSERT_EQ(Complete(0, kGuid2), 0u);
    EXPECT_FALSE(ContextOf(0)->Tracking->RestoredFromPersistedState);
}

TEST_F(ImageTest, SingleReboot_BootEndsBeforeBegin_AgentStartsOver) {
    MountFakeFileSystem(0);
    RebootWithModes(true, false);
    FirstCycle();
    CleanReboot();
    DisconnectAgent();
    DebugLogClear();
    machine_->Shutdown();
    EXPECT_TRUE(Printed(kPersistPrefix + "extent details are not available"));
    DebugLogClear();
    Reboot();
    AnnounceVolumeNames();
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_IDLE);
    EXPECT_TRUE(Printed(kRestorePrefix + "Failed to read registry value \"driver_incarnation_id\". Error 0xc0000034"));
}

TEST_F(ImageTest, MergeRequest_VolumeNotRestored_NothingRead) {
    MountFakeFileSystem(0);
    FirstCycle();
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    const uint64_t reads = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Read);
    control_test::Reply reply = MergedBitmap(kGuid2);
    EXPECT_EQ(StatusOf(reply), 0u);
    EXPECT_FALSE(Merged(reply));
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Read), reads);
}

// Abandoned cycle: after a restoring boot a begin reopens the file, then the machine shuts down
// before the complete. The flush must carry the image of the boot before on.
class AbandonedCycleTest : public ImageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbandonedCycleTest, AbandonedCycleAfterRestore_EarlierChangesKept) {
    MountFakeFileSystem(0);
    RebootWithModes(true, GetParam());
    FirstCycle();
    WriteBlock(40);
    CleanReboot();
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    WriteBlock(400);
    CleanReboot();
    ASSERT_EQ(Begin(0, kGuid3), 0u);
    control_test::Reply reply = MergedBitmap(kGuid3);
    ASSERT_EQ(StatusOf(reply), 0u);
    EXPECT_TRUE(Covers(reply, {40, 400, 5000, 9283}));
}

INSTANTIATE_TEST_SUITE_P(Modes, AbandonedCycleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MultipleReboots" : "SingleReboot");
                         });

// ---- Several reboots (multiple-reboot mode) ---------------------------------------------------

TEST_F(ImageTest, MultipleReboots_ChainCarriesEveryBootsChanges) {
    MountFakeFileSystem(0);
    FirstCycle();
    std::set<ULONG64> written;
    for (ULONG64 boot = 0; boot < 4; ++boot) {
        WriteBlock(100 + boot);
        written.insert(100 + boot);
        CleanReboot();
        ASSERT_EQ(StateOf(0), (ULONG)TRACKING_STATE_TRACKING) << "boot " << boot;
        EXPECT_EQ((ULONG64)ImageHeader(0).IncarnationId, Incarnation() - 1);
    }
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    control_test::Reply reply = MergedBitmap(kGuid2);
    ASSERT_EQ(StatusOf(reply), 0u);
    const std::set<ULONG64> fileBlocks = FileBlocks();
    written.insert(fileBlocks.begin(), fileBlocks.end());
    EXPECT_TRUE(Covers(reply, written));
}

TEST_F(ImageTest, MultipleReboots_CrashBreaksChain_AgentToldBitmapInvalid) {
    FirstCycleWriteReboot(5);
    DisconnectAgent();
    machine_->Crash();
    Reboot();
    AnnounceVolumeNames();
    DebugLogClear();
    // The image is two boots old now: the flush refuses to build on it and writes nothing.
    DisconnectAgent();
    machine_->Shutdown();
    EXPECT_TRUE(Printed(kPersistPrefix + "Failed to read and validate the previous persisted bitmap. Error 0x30000008"));
    Reboot();
    AnnounceVolumeNames();
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    DebugLogClear();
    control_test::Reply reply = MergedBitmap(kGuid2);
    EXPECT_EQ(StatusOf(reply), (ULONG)TRACK_STATUS_BITMAP_INVALID);
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kRestorePrefix + "Metadata validation failed. Found (1, 0xc03e5189, " +
                                                        std::to_string(Incarnation() - 3) + ")"});
    // Every later request for the same snapshot fails the same way.
    EXPECT_EQ(StatusOf(MergedBitmap(kGuid2)), (ULONG)TRACK_STATUS_BITMAP_INVALID);
}

TEST_F(ImageTest, MultipleReboots_OtherBlockSize_FlushRefusesMerge) {
    MountFakeFileSystem(0);
    FirstCycle();
    CleanReboot();
    DisconnectAgent();
    machine_->Shutdown();
    // The next boot resumes at 1 KiB blocks: a 32 KiB image bit cannot be merged into 8 KiB ones.
    SetVolumeKeyValue(0, u"bitmap_block_size", REG_DWORD, Dword(1024));
    Reboot();
    AnnounceVolumeNames();
    const ULONG64 written = ImageHeader(0).IncarnationId;
    DebugLogClear();
    EXPECT_EQ(DruvelPersistBitmapOnShutdown(ContextOf(0)), TRACK_STATUS_BLOCK_SIZE_MISMATCH);
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kPersistPrefix +
                                                        "Failed to merge persisted and in-memory bitmap across multiple  "
                                                        "reboots. Error : 0x30040000"});
    EXPECT_EQ((ULONG64)ImageHeader(0).IncarnationId, written) << "nothing written";
}

// ---- Merge checks -----------------------------------------------------------------------------

struct MergeCase {
    const char* Name;
    void (*Spoil)(ImageTest&);  // done after the restoring boot's begin
    ULONG Status;
    std::string Print;  // "" for none; "%N" stands for the previous boot's incarnation
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.Name; }

class MergeCheckTest : public ImageTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeCheckTest, MergeAfterRestore_SpoiledImage_StatusAndPrint) {
    const MergeCase& c = GetParam();
    FirstCycleWriteReboot(7);
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    c.Spoil(*this);
    DebugLogClear();
    control_test::Reply reply = MergedBitmap(kGuid2);
    FaultInjectReset();
    machine_->VolumeAt(0).ClearFaults();
    EXPECT_EQ(StatusOf(reply), c.Status);
    std::string print = c.Print;
    if (size_t at = print.find("%N"); at != std::string::npos) print.replace(at, 2, std::to_string(Incarnation() - 1));
    std::vector<std::string> lines = DebugLogLines();
    if (print.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(kRestorePrefix + print, 0), 0u) << lines[0];
    }
    if (c.Status == 0) {
        EXPECT_TRUE(Covers(reply, {7}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, MergeCheckTest,
    ::testing::Values(
        MergeCase{"GuidByteFlipped", [](ImageTest& t) { t.PatchImage(50, "x", 1); }, 0, ""},
        MergeCase{"Version2",
                  [](ImageTest& t) {
                      ULONG version = 2;
                      t.PatchImage(0, &version, 4);
                  },
                  TRACK_STATUS_BITMAP_INVALID, "Metadata validation failed. Found (2, 0xc03e5189, %N)"},
        MergeCase{"BitmapByteFlipped", [](ImageTest& t) { t.PatchImage(600, "\x55", 1); }, TRACK_STATUS_BITMAP_INVALID,
                  "Computed hash (0x"},
        MergeCase{"LengthBeyondFile",
                  [](ImageTest& t) {
                      ULONG length = BITMAP_FILE_SIZE + 512;
                      t.PatchImage(36, &length, 4);
                  },
                  TRACK_STATUS_BITMAP_INVALID, "Persisted bitmap does not fit its length of 1573376 bytes."},
        MergeCase{"BitCountBeyondLength",
                  [](ImageTest& t) {
                      ULONG64 bits = 65536ull * 2;
                      t.PatchImage(516, &bits, 8);
                  },
                  TRACK_STATUS_BITMAP_INVALID, "Persisted bitmap does not fit its length of 9216 bytes."},
        MergeCase{"ZeroBlockSize",
                  [](ImageTest& t) {
                      ULONG zero = 0;
                      t.PatchImage(512, &zero, 4);
                  },
                  TRACK_STATUS_BITMAP_INVALID, "Persisted bitmap does not fit its length of 9216 bytes."},
        MergeCase{"FirstExtentReadFails",
                  [](ImageTest& t) { t.LowerVolume().FailNth(VolumeRequestKind::Read, 1, STATUS_DEVICE_NOT_READY); },
                  TRACK_STATUS_BITMAP_INVALID, "Failed to read bitmap. Status = 0xc00000a3"},
        MergeCase{"SecondExtentReadFails",
                  [](ImageTest& t) { t.LowerVolume().FailNth(VolumeRequestKind::Read, 2, STATUS_DEVICE_NOT_READY); },
                  TRACK_STATUS_BITMAP_INVALID, "Failed to read bitmap. Status = 0xc00000a3"},
        MergeCase{"FirstExtentReadShort",
                  [](ImageTest& t) { t.LowerVolume().ShortenNth(VolumeRequestKind::Read, 1, 4096); },
                  TRACK_STATUS_BITMAP_INVALID, "Failed to read bitmap. Status = 0xc00000e9"},
        MergeCase{"SecondExtentReadShort",
                  [](ImageTest& t) { t.LowerVolume().ShortenNth(VolumeRequestKind::Read, 2, 512); },
                  TRACK_STATUS_BITMAP_INVALID, "Failed to read bitmap. Status = 0xc00000e9"},
        MergeCase{"NoMemory", [](ImageTest&) { FaultPoolFailSize(BITMAP_FILE_SIZE); }, (ULONG)STATUS_INSUFFICIENT_RESOURCES,
                  "Unable to allocate memory for reading bitmap file"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.Name); });

TEST_F(ImageTest, MergeAfterRestore_FileNotReopened_UnexpectedIoError) {
    MountFakeFileSystem(0);
    FirstCycle();
    CleanReboot();
    FaultSiteFailNth("ZwCreateFile", 1, STATUS_ACCESS_DENIED);
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    FaultInjectReset();
    DebugLogClear();
    EXPECT_EQ(StatusOf(MergedBitmap(kGuid2)), (ULONG)STATUS_UNEXPECTED_IO_ERROR);
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kRestorePrefix + "File handle for persisted bitmap is not open."});
}

// The flush reads the previous image before it builds on it (multiple-reboot mode, no begin in
// this boot: through the extents kept in the registry; after a begin: through the reopened
// file). A lower read that fails or comes back short writes nothing, and the next cycle is told
// that the bitmap is invalid rather than given one without the earlier boot's changes.
struct PreviousReadCase {
    const char* Name;
    bool Begun;  // a snapshot began in the boot that shuts down
    bool Short;  // the read transfers fewer bytes instead of failing
    uint64_t Read;  // which read of the flush
};
void PrintTo(const PreviousReadCase& c, std::ostream* os) { *os << c.Name; }

class PreviousReadTest : public ImageTest, public ::testing::WithParamInterface<PreviousReadCase> {};

TEST_P(PreviousReadTest, FlushReadsPreviousImage_ReadFailsOrShort_NothingWrittenNextMergeInvalid) {
    const PreviousReadCase& c = GetParam();
    FirstCycleWriteReboot(61);
    if (c.Begun) {
        ASSERT_EQ(Begin(0, kGuid2), 0u);
    }
    WriteBlock(62);
    const ULONG64 written = ImageHeader(0).IncarnationId;
    if (c.Short) {
        LowerVolume().ShortenNth(VolumeRequestKind::Read, c.Read, 4096);
    } else {
        LowerVolume().FailNth(VolumeRequestKind::Read, c.Read, STATUS_DEVICE_NOT_READY);
    }
    DisconnectAgent();
    DebugLogClear();
    machine_->Shutdown();
    LowerVolume().ClearFaults();
    EXPECT_TRUE(Printed(kPersistPrefix + "Failed to read and validate the previous persisted bitmap. Error 0x30000008"));
    EXPECT_EQ((ULONG64)ImageHeader(0).IncarnationId, written) << "nothing written";
    Reboot();
    AnnounceVolumeNames();
    ASSERT_EQ(StateOf(0), (ULONG)TRACKING_STATE_TRACKING);
    ASSERT_EQ(Begin(0, kGuid3), 0u);
    EXPECT_EQ(StatusOf(MergedBitmap(kGuid3)), (ULONG)TRACK_STATUS_BITMAP_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Reads, PreviousReadTest,
                         ::testing::Values(PreviousReadCase{"PersistedExtentsFirstReadFails", false, false, 1},
                                           PreviousReadCase{"PersistedExtentsSecondReadShort", false, true, 2},
                                           PreviousReadCase{"ReopenedFileFirstReadShort", true, true, 1},
                                           PreviousReadCase{"ReopenedFileSecondReadFails", true, false, 2}),
                         [](const ::testing::TestParamInfo<PreviousReadCase>& info) { return std::string(info.param.Name); });

// ---- Restore ----------------------------------------------------------------------------------

struct RestoreCase {
    const char* Name;
    bool Multiple;
    LONG64 StoredIncarnation;  // relative to the restoring boot's incarnation; 1: value missing
    ULONG BlockSize;
    bool Restored;
    std::string Print;  // "%S" / "%D": low 32 bits of the stored / the driver's incarnation; "%L": the length
    LONG64 StoredSizeDelta = 0;  // volume_size_bytes minus the volume's length
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.Name; }

class RestoreTest : public ImageTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, Restore_StoredValues_TrackingOrPrint) {
    const RestoreCase& c = GetParam();
    MountFakeFileSystem(0);
    RebootWithModes(true, c.Multiple);
    FirstCycle();
    const ULONG64 next = Incarnation() + 1;
    DisconnectAgent();
    machine_->Shutdown();
    SetVolumeKeyValue(0, u"bitmap_block_size", REG_DWORD, Dword(c.BlockSize));
    const ULONG64 length = machine_->VolumeAt(0).Config().SizeBytes;
    const ULONG64 storedSize = length + c.StoredSizeDelta;
    std::vector<UCHAR> size(8);
    memcpy(size.data(), &storedSize, 8);
    SetVolumeKeyValue(0, u"volume_size_bytes", REG_QWORD, size);
    const ULONG64 stored = next + c.StoredIncarnation;
    std::vector<UCHAR> data(8);
    memcpy(data.data(), &stored, 8);
    if (c.StoredIncarnation == 1) {
        RegistryKeyRef key;
        auto store = machine_->Hive().Store();
        ASSERT_EQ(store->OpenKey(nullptr, VolumeKeyPath(machine_->VolumeAt(0).Config().UniqueId), &key), STATUS_SUCCESS);
        ASSERT_EQ(store->DeleteValue(key, u"driver_incarnation_id"), STATUS_SUCCESS);
    } else {
        SetVolumeKeyValue(0, u"driver_incarnation_id", REG_QWORD, data);
    }
    ASSERT_EQ(machine_->Hive().Flush(), STATUS_SUCCESS);
    DebugLogClear();
    Reboot();
    AnnounceVolumeNames();
    ASSERT_EQ(Incarnation(), next);
    EXPECT_EQ(StateOf(0), c.Restored ? (ULONG)TRACKING_STATE_TRACKING : (ULONG)TRACKING_STATE_IDLE);
    std::string print = c.Print;
    char number[32];
    if (size_t at = print.find("%S"); at != std::string::npos) {
        snprintf(number, sizeof(number), "0x%x", (unsigned)stored);
        print.replace(at, 2, number);
    }
    if (size_t at = print.find("%D"); at != std::string::npos) {
        snprintf(number, sizeof(number), "0x%x", (unsigned)next);
        print.replace(at, 2, number);
    }
    if (size_t at = print.find("%L"); at != std::string::npos) {
        print.replace(at, 2, std::to_string(storedSize) + " differs from the volume length " + std::to_string(length));
    }
    // Volume 1 only: volume 2 was never persisted.
    std::vector<std::string> lines;
    for (const std::string& line : DebugLogLines()) {
        if (line.find("HarddiskVolume1.") != std::string::npos) lines.push_back(line);
    }
    if (print.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{kRestorePrefix + print});
    }
    // Single-reboot mode takes the marker away once it was read; multiple-reboot mode keeps it.
    std::vector<std::u16string> names = VolumeKeyValueNames(0);
    const bool markerKept = std::find(names.begin(), names.end(), u"driver_incarnation_id") != names.end();
    EXPECT_EQ(markerKept, c.Multiple && c.StoredIncarnation != 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RestoreTest,
    ::testing::Values(
        RestoreCase{"SingleBootBefore", false, -1, kBlock, true, ""},
        RestoreCase{"SingleTwoBootsBefore", false, -2, kBlock, false, "Incarnation id from registry = %S, driver = %D"},
        RestoreCase{"MultipleAnyIncarnation", true, -7, kBlock, true, ""},
        RestoreCase{"MultipleMarkerMissing", true, 1, kBlock, false,
                    "Failed to read registry value \"driver_incarnation_id\". Error 0xc0000034"},
        RestoreCase{"BlockSizeZero", false, -1, 0, false, "Failed to start auto tracking. Error 0x30001000"},
        RestoreCase{"BlockSizeNotPowerOfTwo", true, -1, 3000, false, "Failed to start auto tracking. Error 0x30001000"},
        // The volume was grown or replaced while down, or the value changed: the history does not
        // cover the volume as it is.
        RestoreCase{"StoredSizeSmaller", true, -1, kBlock, false, "Stored volume size %L.", -(32ll << 20)},
        RestoreCase{"StoredSizeLarger", false, -1, kBlock, false, "Stored volume size %L.", 4096}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.Name); });

// A load whose counter cannot be read runs as incarnation 0 and cannot tell a later boot which
// image is its previous boot's: even in multiple-reboot mode it uses the volume's values up (marker
// deleted, volume idle), so the boots after it start from a new first snapshot instead of merging
// an image that lacks this boot's writes.
TEST_F(ImageTest, Restore_LoadNotCounted_ValuesUsedUpInMultipleRebootMode) {
    MountFakeFileSystem(0);
    RebootWithModes(true, true);
    FirstCycle();
    const ULONG64 stored = Incarnation();
    DisconnectAgent();
    machine_->Shutdown();
    SetServiceValue(u"driver_incarnation_id", REG_BINARY, std::vector<UCHAR>(16, 1));  // unreadable as a counter
    DebugLogClear();
    Reboot();
    AnnounceVolumeNames();
    ASSERT_EQ(Incarnation(), 0u);
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_IDLE);
    std::vector<std::u16string> names = VolumeKeyValueNames(0);
    EXPECT_EQ(std::find(names.begin(), names.end(), u"driver_incarnation_id"), names.end());
    char print[96];
    snprintf(print, sizeof(print), "Incarnation id from registry = 0x%x, driver = 0x0", (unsigned)stored);
    std::vector<std::string> lines;
    for (const std::string& line : DebugLogLines()) {
        if (line.find("HarddiskVolume1.") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{kRestorePrefix + print});
}

// A load whose count did not reach the disk writes no commit marker: the next load takes its
// number again, so no set written now may serve it.
TEST_F(ImageTest, MetadataWrite_LoadCountNotSaved_NoMarker) {
    MountFakeFileSystem(0);
    DisconnectAgent();
    machine_->Shutdown();
    FaultSiteFailNth("ZwFlushKey", 1, STATUS_DISK_FULL);  // the load's count is written, not saved
    Reboot();
    AnnounceVolumeNames();
    ASSERT_EQ(Incarnation(), 0u);
    FirstCycle();
    std::vector<std::u16string> names = VolumeKeyValueNames(0);
    EXPECT_NE(std::find(names.begin(), names.end(), u"snapshot_guid"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), u"driver_incarnation_id"), names.end());
}

// Each value the restore reads, failing as a read can: the first failing read is printed with its
// name and status, the values behind it are not read, and the volume stays idle. A value of the
// right size and another type is read as it is.
TEST_F(ImageTest, Restore_ValueReadFails_PrintedVolumeIdle) {
    MountFakeFileSystem(0);
    FirstCycle();
    CleanReboot();
    PVOLUME_CONTEXT volume = ContextOf(0);
    const std::vector<RegistryValueData> stored = VolumeKeyValues(0);
    auto original = [&](const std::u16string& name) {
        for (const RegistryValueData& value : stored) {
            if (value.Name == name) return value;
        }
        ADD_FAILURE() << "no value " << HostNarrow(name);
        return RegistryValueData{};
    };
    enum class Spoil { ReadFails, Missing, TooLarge, OtherType };
    const std::u16string names[] = {u"driver_incarnation_id", u"bitmap_block_size", u"volume_size_bytes", u"snapshot_guid"};
    for (size_t index = 0; index < 4; ++index) {
        const std::u16string& name = names[index];
        for (Spoil spoil : {Spoil::ReadFails, Spoil::Missing, Spoil::TooLarge, Spoil::OtherType}) {
            SCOPED_TRACE(HostNarrow(name) + " spoiled as " + std::to_string((int)spoil));
            const RegistryValueData value = original(name);
            RegistryKeyRef key;
            auto store = machine_->Hive().Store();
            ASSERT_EQ(store->OpenKey(nullptr, VolumeKeyPath(machine_->VolumeAt(0).Config().UniqueId), &key), STATUS_SUCCESS);
            NTSTATUS expected = STATUS_SUCCESS;
            switch (spoil) {
            case Spoil::ReadFails:
                FaultSiteFailNth("ZwQueryValueKey", index + 1, STATUS_REGISTRY_IO_FAILED);
                expected = STATUS_REGISTRY_IO_FAILED;
                break;
            case Spoil::Missing:
                ASSERT_EQ(store->DeleteValue(key, name), STATUS_SUCCESS);
                expected = STATUS_OBJECT_NAME_NOT_FOUND;
                break;
            case Spoil::TooLarge: {
                std::vector<UCHAR> data(value.Data.begin(), value.Data.end());
                data.resize(data.size() + 8);
                ASSERT_EQ(store->SetValue(key, name, value.Type, data.data(), data.size()), STATUS_SUCCESS);
                expected = STATUS_BUFFER_OVERFLOW;
                break;
            }
            case Spoil::OtherType:
                ASSERT_EQ(store->SetValue(key, name, REG_BINARY, value.Data.data(), value.Data.size()), STATUS_SUCCESS);
                break;
            }
            Unrestore(volume);
            const uint64_t queriesBefore = FaultSiteCallCount("ZwQueryValueKey");
            DebugLogClear();
            EXPECT_EQ(DruvelRestorePersistedState(volume), STATUS_SUCCESS);
            const uint64_t queries = FaultSiteCallCount("ZwQueryValueKey") - queriesBefore;
            FaultInjectReset();
            ASSERT_EQ(store->SetValue(key, name, value.Type, value.Data.data(), value.Data.size()), STATUS_SUCCESS);
            if (expected == STATUS_SUCCESS) {
                EXPECT_EQ(volume->Tracking->State, (ULONG)TRACKING_STATE_TRACKING);
                EXPECT_TRUE(DebugLogLines().empty());
                continue;
            }
            char status[16];
            snprintf(status, sizeof(status), "0x%x", (unsigned)expected);
            EXPECT_EQ(volume->Tracking->State, (ULONG)TRACKING_STATE_IDLE);
            EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kRestorePrefix + "Failed to read registry value \"" +
                                                                HostNarrow(name) + "\". Error " + status});
            EXPECT_EQ(queries, index + 1) << "values behind the failing one were read";
        }
    }
}

TEST_F(ImageTest, Restore_KeyPathTooLong_RefusedInsteadOfCutKey) {
    VolumeConfig config = DefaultVolumeConfig(3);
    config.UniqueId.assign(100, 0xAB);
    // A key named by the cut path, holding a complete set of values.
    std::u16string cut = VolumeKeyPath(config.UniqueId).substr(0, 254);
    RegistryKeyRef key;
    auto store = machine_->Hive().Store();
    ASSERT_EQ(store->CreateKeyPath(cut, &key), STATUS_SUCCESS);
    ULONG64 incarnation = Incarnation() - 1;
    ULONG block = kBlock;
    ULONG64 size = 64ull << 20;
    std::vector<UCHAR> guid(128, 0);
    memcpy(guid.data(), kGuid1.data(), kGuid1.size() * 2);
    ASSERT_EQ(store->SetValue(key, u"driver_incarnation_id", REG_QWORD, &incarnation, 8), STATUS_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"bitmap_block_size", REG_DWORD, &block, 4), STATUS_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"volume_size_bytes", REG_QWORD, &size, 8), STATUS_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"snapshot_guid", REG_SZ, guid.data(), guid.size()), STATUS_SUCCESS);
    DebugLogClear();
    ASSERT_EQ(machine_->AddVolume(config), STATUS_SUCCESS);
    PVOLUME_CONTEXT volume = ContextOf(machine_->VolumeCount() - 1);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->Tracking->State, (ULONG)TRACKING_STATE_IDLE);
    std::vector<std::string> lines = DebugLogLines();
    ASSERT_EQ(lines.size(), 1u);
    // The detail is cut at 127 characters, before the status.
    EXPECT_NE(lines[0].find("Failed to open bitmap key"), std::string::npos);
}

// ---- Faults -----------------------------------------------------------------------------------

// Every allocation of the shutdown (with the flush) failing in turn: the next cycle gets either a
// bitmap that covers the change or a status that makes the agent take a full backup.
TEST_F(ImageTest, AllocationSweep_Flush_CompleteOrReportedInvalid) {
    MountFakeFileSystem(0);
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ASSERT_EQ(ResetVolume(0), 0u);
        FirstCycle();
        WriteBlock(21);
        DisconnectAgent();
        const uint64_t failures = FaultPoolFailureCount();
        FaultPoolFailNth(k);
        machine_->Shutdown();
        const bool injected = FaultPoolFailureCount() > failures;
        FaultInjectReset();
        Reboot();
        AnnounceVolumeNames();
        ASSERT_EQ(Begin(0, kGuid2), 0u);
        control_test::Reply reply = MergedBitmap(kGuid2);
        if (StatusOf(reply) == 0) {
            EXPECT_TRUE(Covers(reply, {21}));
        } else {
            EXPECT_EQ(StatusOf(reply), (ULONG)TRACK_STATUS_BITMAP_INVALID);
        }
        if (!injected) break;
    }
}

// Every allocation of the merge failing in turn: success covering the change, or a failure that
// leaves the volume restored so that the request can be repeated.
TEST_F(ImageTest, AllocationSweep_Merge_CompleteOrFailureRepeatable) {
    FirstCycleWriteReboot(22);
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        const uint64_t failures = FaultPoolFailureCount();
        FaultPoolFailNth(k);
        control_test::Reply reply = MergedBitmap(kGuid2);
        const bool injected = FaultPoolFailureCount() > failures;
        FaultInjectReset();
        if (reply.IoStatus == STATUS_SUCCESS && StatusOf(reply) == 0) {
            EXPECT_TRUE(Covers(reply, {22}));
        } else if (reply.IoStatus == STATUS_SUCCESS) {
            EXPECT_TRUE(StatusOf(reply) == (ULONG)STATUS_INSUFFICIENT_RESOURCES ||
                        StatusOf(reply) == (ULONG)TRACK_STATUS_BITMAP_INVALID ||
                        StatusOf(reply) == (ULONG)TRACK_STATUS_NO_MEMORY)
                << std::hex << StatusOf(reply);
            EXPECT_TRUE(ContextOf(0)->Tracking->RestoredFromPersistedState);
        }
        if (!injected) break;
    }
}

// Every allocation of the restore failing in turn: the volume is restored or stays idle; the
// leak checks at unload find nothing left behind.
TEST_F(ImageTest, AllocationSweep_Restore_RestoredOrIdle) {
    MountFakeFileSystem(0);
    FirstCycle();
    CleanReboot();
    PVOLUME_CONTEXT volume = ContextOf(0);
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        Unrestore(volume);
        const uint64_t failures = FaultPoolFailureCount();
        FaultPoolFailNth(k);
        EXPECT_EQ(DruvelRestorePersistedState(volume), STATUS_SUCCESS);
        const bool injected = FaultPoolFailureCount() > failures;
        FaultInjectReset();
        const ULONG state = volume->Tracking->State;
        EXPECT_TRUE(state == TRACKING_STATE_TRACKING || state == TRACKING_STATE_IDLE);
        if (!injected) {
            EXPECT_EQ(state, (ULONG)TRACKING_STATE_TRACKING);
            EXPECT_NE(volume->PersistedFileInfo.FileExtents, nullptr);
            break;
        }
    }
}

// Lower-device failures and short transfers while the flush writes: the next cycle is told the
// bitmap is invalid, never given an incomplete one. The image spans both extents; a write that
// failed where the file already held the same bytes leaves a whole image, which then counts.
TEST_F(ImageTest, FlushWriteFailures_NextMergeReportsInvalid) {
    FileLayout layout;
    layout.Extents = {{1, 5000}, {384, 9000}};
    MountFakeFileSystem(0, layout);
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        ASSERT_EQ(ResetVolume(0), 0u);
        FirstCycle();
        WriteBlock(23);
        DisconnectAgent();
        Volume& lower = machine_->VolumeAt(0);
        if (variant == 0) lower.FailNth(VolumeRequestKind::Write, 1, STATUS_DEVICE_NOT_READY);
        if (variant == 1) lower.FailNth(VolumeRequestKind::Write, 2, STATUS_DEVICE_NOT_READY);
        if (variant == 2) lower.ShortenNth(VolumeRequestKind::Write, 2, 4096);
        machine_->Shutdown();
        lower.ClearFaults();
        Reboot();
        AnnounceVolumeNames();
        ASSERT_EQ(Begin(0, kGuid2), 0u);
        control_test::Reply reply = MergedBitmap(kGuid2);
        if (StatusOf(reply) != 0) {
            EXPECT_EQ(StatusOf(reply), (ULONG)TRACK_STATUS_BITMAP_INVALID);
        } else {
            const std::vector<ULONG64> bits = SetBits(reply);
            EXPECT_NE(std::find(bits.begin(), bits.end(), 23u), bits.end()) << "a merged bitmap lacks block 23";
        }
    }
}

}  // namespace
}  // namespace persist_test

namespace persist_test {
namespace {

// Crash matrix: the machine loses power after the k-th extent write of a flush, after the k-th
// registry value of a metadata write, or while the bitmap file is being created. After the next
// boot the agent's bitmap covers every block the oracle saw written since the base snapshot began,
// or the agent is told to take a full backup (idle volume, TRACK_STATUS_BITMAP_INVALID).
class CrashMatrixTest : public ImageTest {
protected:
    // The next cycle after the crash, judged against the oracle.
    void ExpectCoveredOrFullBackup() {
        Reboot();
        AnnounceVolumeNames();
        if (StateOf(0) == TRACKING_STATE_IDLE) return;
        ASSERT_EQ(Begin(0, kGuid3), 0u);
        control_test::Reply reply = MergedBitmap(kGuid3);
        if (StatusOf(reply) == (ULONG)TRACK_STATUS_BITMAP_INVALID) return;
        ASSERT_EQ(StatusOf(reply), 0u);
        EXPECT_TRUE(Covers(reply, machine_->VolumeAt(0).ChangedBlocks(kBlock)));
    }
    // Volume 0 tracked since kGuid1 (the oracle's marker), with changes before a restoring boot.
    void TrackedAcrossOneReboot() {
        ASSERT_EQ(Begin(0, kGuid1), 0u);
        machine_->VolumeAt(0).MarkChanges();
        ASSERT_EQ(Complete(0, kGuid1), 0u);
        WriteBlock(31);
        CleanReboot();
        WriteBlock(532);
    }
};

TEST_F(CrashMatrixTest, CrashAfterEachExtentWriteOfTheFlush) {
    MountFakeFileSystem(0);
    for (uint64_t written = 0; written <= 2; ++written) {
        SCOPED_TRACE(std::to_string(written) + " extents written");
        ASSERT_EQ(ResetVolume(0), 0u);
        TrackedAcrossOneReboot();
        machine_->VolumeAt(0).FailFromNth(VolumeRequestKind::Write, written + 1, STATUS_DEVICE_NOT_READY);
        (void)DruvelPersistBitmapOnShutdown(ContextOf(0));
        machine_->VolumeAt(0).ClearFaults();
        DisconnectAgent();
        machine_->Crash();
        ExpectCoveredOrFullBackup();
    }
}

TEST_F(CrashMatrixTest, CrashAfterEachRegistryWriteOfTheMetadata) {
    MountFakeFileSystem(0);
    for (uint64_t written = 0; written <= 5; ++written) {
        SCOPED_TRACE(std::to_string(written) + " values written");
        ASSERT_EQ(ResetVolume(0), 0u);
        TrackedAcrossOneReboot();
        FaultSiteFailFromNth("ZwSetValueKey", written + 1, STATUS_REGISTRY_IO_FAILED);
        ASSERT_EQ(Begin(0, kGuid2), 0u);
        FaultInjectReset();
        WriteBlock(777);
        DisconnectAgent();
        machine_->Crash();
        ExpectCoveredOrFullBackup();
    }
}

TEST_F(CrashMatrixTest, CrashWhileTheBitmapFileIsCreated) {
    MountFakeFileSystem(0);
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    machine_->VolumeAt(0).MarkChanges();
    FaultSiteFailNth("ZwWriteFile", 1, STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    FaultInjectReset();
    WriteBlock(41);
    DisconnectAgent();
    machine_->Crash();
    ExpectCoveredOrFullBackup();
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_IDLE);
}

}  // namespace
}  // namespace persist_test
