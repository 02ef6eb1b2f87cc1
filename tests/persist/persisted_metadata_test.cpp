// Registry metadata of a tracked volume: the key name, the values a metadata write leaves and in
// which order, its failure table with the printed lines, the bitmap_file_info blob as built and as
// the loader accepts or refuses it, and the two debugger prints.
#include <cstring>
#include <string>
#include <vector>

#include "persist/cityhash.h"
#include "tests/persist/persist_fixture.h"

namespace persist_test {
namespace {

// Runs the persistence routines on a test machine and checks the registry values left behind, the
// status returned and the debug lines printed. The metadata tests bring volume 0 to a completed
// snapshot with a described bitmap file, write its metadata, often with one fault armed, and read
// the key back. The loader tests go the other way: they build a blob byte by byte, seal it with a
// CityHash64 and let DruvelLoadBitmapFileInfo fill PersistedFileInfo from it. One test joins the
// halves by loading what the writer stored. Setup has to come before arming, because fault
// ordinals count from the arming call.
const std::string kDevicePrefix = "Failed to persist CBT state for \\Device\\HarddiskVolume1. ";

// ---- Unique id encoding -----------------------------------------------------------------------

struct EncodeCase {
    const char* Name;
    std::vector<UCHAR> Bytes;
    NTSTATUS Status;
    std::u16string Text;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncodeCase; without it a failing case is printed as raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.Name; }


class EncodeTest : public DruvelTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeTest, DruvelEncodeVolumeUniqueId_Case_HexDigitsOrRefusal) {
    const EncodeCase& c = GetParam();
    PWSTR name = nullptr;
    ULONG length = 0;
    // Taken just before the call, so the comparison below sees only allocations made by the
    // encoder.
    const uint64_t before = FaultPoolAllocationCount();
    ASSERT_EQ(DruvelEncodeVolumeUniqueId(c.Bytes.data(), (ULONG)c.Bytes.size(), &name, &length), c.Status);
    if (c.Status != STATUS_SUCCESS) {
        EXPECT_EQ(FaultPoolAllocationCount(), before) << "a refused id allocates nothing";
        return;
    }
    EXPECT_EQ(std::u16string(name), c.Text);
    // The length counts UTF-16 characters with the terminator, not bytes: three id bytes give 6
    // digits plus 1, so 7.
    EXPECT_EQ(length, c.Bytes.size() * 2 + 1);
    // On success the caller owns the name and has to free it with the driver's tag.
    DruvelFreePool(name, DRUVEL_POOL_TAG);
}

// The first two cases together produce all sixteen digits: A and B appear only in ThreeBytes, the
// second text goes from 9 to C. ThreeBytes also shows that a leading zero byte still yields two
// digits.
INSTANTIATE_TEST_SUITE_P(
    Ids, EncodeTest,
    ::testing::Values(EncodeCase{"ThreeBytes", {0x00, 0xAB, 0x7F}, STATUS_SUCCESS, u"00AB7F"},
                      EncodeCase{"AllNibbles", {0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF}, STATUS_SUCCESS, u"0123456789CDEF"},
                      EncodeCase{"Empty", {}, STATUS_INVALID_PARAMETER, u""}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.Name); });

TEST_F(DruvelTest, DruvelEncodeVolumeUniqueId_NoMemory_InsufficientResources) {
    const UCHAR bytes[] = {1, 2};
    PWSTR name = nullptr;
    ULONG length = 0;
    // Refuses the next pool allocation only, so the first call below meets the fault. The second
    // call is refused for its null pointer even though its length is 2.
    FaultPoolFailNth(1);
    EXPECT_EQ(DruvelEncodeVolumeUniqueId(bytes, 2, &name, &length), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DruvelEncodeVolumeUniqueId(nullptr, 2, &name, &length), STATUS_INVALID_PARAMETER);
}

// ---- Metadata write ---------------------------------------------------------------------------

class MetadataTest : public PersistTest {
protected:
    // Volume 0 tracked (first snapshot completed) with its bitmap file described.
    void TrackWithFile() {
        // The order matters: the snapshot must begin and complete before the bitmap file is
        // described. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(Begin(0, kGuid1, 4096), 0u);
        ASSERT_EQ(Complete(0, kGuid1), 0u);
        DescribeBitmapFile(0);
    }
};

// Same steps as TrackWithFile without describing the bitmap file. The refusal comes before any
// value is written and prints nothing, unlike the registry failures in the table further down.
TEST_F(MetadataTest, WriteMetadata_FileNotOpen_RegistryUntouched) {
    ASSERT_EQ(Begin(0, kGuid1, 4096), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    DebugLogClear();
    EXPECT_EQ(DruvelWritePersistedMetadata(ContextOf(0)), STATUS_PERSIST_FILE_NOT_OPEN);
    EXPECT_TRUE(VolumeKeyValues(0).empty());
    EXPECT_TRUE(DebugLogLines().empty());
    EXPECT_EQ(DruvelWritePersistedMetadata(nullptr), STATUS_INVALID_PARAMETER);
}

// The incarnation id is written last, so a key that holds it also holds the snapshot guid, block
// size and volume size written before it. The blob gives no such promise, since its failure is
// tolerated.
TEST_F(MetadataTest, WriteMetadata_MultipleRebootMode_FiveValuesInOrderBlobRoundTrips) {
    TrackWithFile();
    ASSERT_EQ(DruvelWritePersistedMetadata(ContextOf(0)), STATUS_SUCCESS);
    std::vector<RegistryValueData> values = VolumeKeyValues(0);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(VolumeKeyValueNames(0), (std::vector<std::u16string>{u"snapshot_guid", u"bitmap_block_size",
                                                                    u"volume_size_bytes", u"bitmap_file_info",
                                                                    u"driver_incarnation_id"}));
    // The guid is stored as a fixed 128-byte value: the UTF-16 text first, two bytes per
    // character, and zeros up to the end.
    std::vector<UCHAR> guid(128, 0);
    memcpy(guid.data(), kGuid1.data(), kGuid1.size() * 2);
    EXPECT_EQ(values[0].Data, guid);
    EXPECT_EQ(values[0].Type, (ULONG)REG_SZ);
    EXPECT_EQ(values[1].Data, Dword(4096));
    ULONG64 number = 0;
    memcpy(&number, values[2].Data.data(), 8);
    EXPECT_EQ(number, machine_->VolumeAt(0).Config().SizeBytes);
    memcpy(&number, values[4].Data.data(), 8);
    EXPECT_EQ(number, g_DriverContext->DriverIncarnationId);
    // 40 header bytes, the extents block of FILE_EXTENTS_BUFFER_SIZE and 8 hash bytes; 6224 - 48
    // leaves 6176 for the block.
    ASSERT_EQ(values[3].Data.size(), 6224u);
    EXPECT_EQ(values[3].Type, (ULONG)REG_BINARY);

    // The loader gives back what the live group held.
    PVOLUME_CONTEXT volume = ContextOf(0);
    // Shows that writing does not fill PersistedFileInfo, so what is compared below can only come
    // from the load.
    ASSERT_EQ(volume->PersistedFileInfo.FileExtents, nullptr);
    HANDLE key = OpenVolumeKey(0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(DruvelLoadBitmapFileInfo(volume, key), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_NE(volume->PersistedFileInfo.FileExtents, nullptr);
    // An open handle does not outlive a boot, so the loader leaves this field null.
    EXPECT_EQ(volume->PersistedFileInfo.FileHandle, nullptr);
    EXPECT_EQ(volume->PersistedFileInfo.FileExtentsSize, (ULONG64)FILE_EXTENTS_BUFFER_SIZE);
    EXPECT_EQ(volume->PersistedFileInfo.FileAreaOffset, volume->FileAreaOffset);
    // 24 bytes is the whole FILE_FS_SIZE_INFORMATION: two 8-byte counts and two 4-byte sizes.
    EXPECT_EQ(memcmp(&volume->PersistedFileInfo.SizeInfo, &volume->VolumeSizeInfo, 24), 0);
    EXPECT_EQ(memcmp(volume->PersistedFileInfo.FileExtents, volume->FileExtents, FILE_EXTENTS_BUFFER_SIZE), 0);
}

TEST_F(MetadataTest, WriteMetadata_SingleRebootMode_FourValuesEarlierBlobKept) {
    RebootWithModes(true, false);
    // Three bytes are no loadable blob, which makes it plain whether the writer replaced, removed
    // or kept the value. It is stored before the metadata write and therefore comes first in the
    // list of names.
    SetVolumeKeyValue(0, u"bitmap_file_info", REG_BINARY, {1, 2, 3});
    TrackWithFile();
    ASSERT_EQ(DruvelWritePersistedMetadata(ContextOf(0)), STATUS_SUCCESS);
    std::vector<RegistryValueData> values = VolumeKeyValues(0);
    EXPECT_EQ(VolumeKeyValueNames(0), (std::vector<std::u16string>{u"bitmap_file_info", u"snapshot_guid",
                                                                    u"bitmap_block_size", u"volume_size_bytes",
                                                                    u"driver_incarnation_id"}));
    EXPECT_EQ(values[0].Data, (std::vector<UCHAR>{1, 2, 3}));
}

// With both modes off the calls report success rather than an error, so callers need no check of
// their own.
TEST_F(MetadataTest, PersistenceOff_EveryOperationSucceedsUntouched) {
    RebootWithModes(false, false);
    ASSERT_EQ(Begin(0, kGuid1, 4096), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    EXPECT_EQ(DruvelWritePersistedMetadata(ContextOf(0)), STATUS_SUCCESS);
    EXPECT_EQ(DruvelRunPersistActions(ContextOf(0), PERSIST_DELETE | PERSIST_WRITE_METADATA), STATUS_SUCCESS);
    EXPECT_EQ(DruvelPersistBitmapOnShutdown(ContextOf(0)), STATUS_SUCCESS);
    EXPECT_TRUE(VolumeKeyValues(0).empty());
    // Counted after the direct calls, so the final comparison covers just the agent's disconnect
    // and the shutdown, neither of which may write to the volume.
    const uint64_t writes = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write);
    DisconnectAgent();
    machine_->Shutdown();
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), writes);
}

struct WriteFailureCase {
    const char* Name;
    const char* Site;  // fault site, or NULL for the blob's allocation
    // Counts calls of Site from the moment of arming; ignored when Site is NULL.
    uint64_t Nth;
    NTSTATUS Result;
    std::vector<std::u16string> Values;  // left in the volume key
    std::string Print;                   // the detail printed, empty for none
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.Name; }


class MetadataFailureTest : public MetadataTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(MetadataFailureTest, WriteMetadata_Failure_ResultValuesAndPrint) {
    const WriteFailureCase& c = GetParam();
    TrackWithFile();
    // Drops lines printed during setup, so the log holds at most the one line of the write under
    // test.
    DebugLogClear();
    if (c.Site != nullptr) {
        // Armed after TrackWithFile, so registry calls made during setup do not shift the ordinals
        // in the table.
        FaultSiteFailNth(c.Site, c.Nth, STATUS_ACCESS_DENIED);
    } else {
        // 6224 is the full blob size, so this fault hits the blob's buffer by its size and lets
        // allocations of other sizes through.
        FaultPoolFailSize(6224);
    }
    EXPECT_EQ(DruvelWritePersistedMetadata(ContextOf(0)), c.Result);
    // The size fault would otherwise stay armed while the key and the log are read back.
    FaultInjectReset();
    EXPECT_EQ(VolumeKeyValueNames(0), c.Values);
    std::vector<std::string> lines = DebugLogLines();
    if (c.Print.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{kDevicePrefix + c.Print});
    }
}

const std::vector<std::u16string> kAllValues = {u"snapshot_guid", u"bitmap_block_size", u"volume_size_bytes",
                                                u"bitmap_file_info", u"driver_incarnation_id"};

// The rows trace the write: open the service key, create or open two keys below it, delete the old
// incarnation id, then set five values. A failure at value n leaves the n - 1 before it; failing
// the third leaves the guid and block size. With the old id deleted first, a write that stops
// halfway leaves no id behind. The blob is the exception: when its write or its memory fails, the
// fifth value still follows, the result is success and nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    Failures, MetadataFailureTest,
    ::testing::Values(
        WriteFailureCase{"ServiceKey", "ZwOpenKey", 1, STATUS_ACCESS_DENIED, {}, "Failed to open parent key. Error 0xc0000022"},
        WriteFailureCase{"BitmapsKey", "ZwCreateKey", 1, STATUS_ACCESS_DENIED, {}, "Failed to open bitmap key. Error 0xc0000022"},
        WriteFailureCase{"VolumeKey", "ZwCreateKey", 2, STATUS_ACCESS_DENIED, {}, "Failed to open volume key. Error 0xc0000022"},
        WriteFailureCase{"Marker", "ZwDeleteValueKey", 1, STATUS_ACCESS_DENIED, {}, "Failed to clear incarnation id. Error 0xc0000022"},
        WriteFailureCase{"VolumeSize", "ZwSetValueKey", 3, STATUS_ACCESS_DENIED, {u"snapshot_guid", u"bitmap_block_size"},
                         "Failed to write registry value \"volume_size_bytes\". Error 0xc0000022"},
        WriteFailureCase{"MarkerWrite", "ZwSetValueKey", 5, STATUS_ACCESS_DENIED,
                         {u"snapshot_guid", u"bitmap_block_size", u"volume_size_bytes", u"bitmap_file_info"},
                         "Failed to write registry value \"driver_incarnation_id\". Error 0xc0000022"},
        WriteFailureCase{"BlobWrite", "ZwSetValueKey", 4, STATUS_SUCCESS,
                         {u"snapshot_guid", u"bitmap_block_size", u"volume_size_bytes", u"driver_incarnation_id"}, ""},
        WriteFailureCase{"BlobMemory", nullptr, 0, STATUS_SUCCESS,
                         {u"snapshot_guid", u"bitmap_block_size", u"volume_size_bytes", u"driver_incarnation_id"}, ""}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.Name); });

// ---- Blob loader ------------------------------------------------------------------------------

// A blob as the builder lays it out, for extents whose NextVcn are given.
std::vector<UCHAR> MakeBlob(const std::vector<Extent>& extents, ULONG extentCount) {
    // The header takes 40 bytes: file area offset at 0, size information at 8, extents size at 32.
    // The extents block follows at 40, and Sealed adds the hash after it.
    std::vector<UCHAR> blob(40);
    ULONG64 fileAreaOffset = 63;
    FILE_FS_SIZE_INFORMATION size{};
    // 16384 clusters of 8 * 512 = 4096 bytes make 64 MiB, the size of the volume.
    size.TotalAllocationUnits.QuadPart = 16384;
    size.SectorsPerAllocationUnit = 8;
    size.BytesPerSector = 512;
    ULONG64 extentsSize = FILE_EXTENTS_BUFFER_SIZE;
    memcpy(blob.data(), &fileAreaOffset, 8);
    memcpy(blob.data() + 8, &size, 24);
    memcpy(blob.data() + 32, &extentsSize, 8);
    // The count is passed apart from the list, so a blob can claim more extents than it was given.
    std::vector<UCHAR> block = ExtentsBlock(extents, extentCount);
    blob.insert(blob.end(), block.begin(), block.end());
    return blob;
}
// The hash covers every byte before it. Changes made before sealing pass the checksum and reach
// the later checks; changes made after sealing break it. The argument is a copy, so the caller's
// blob stays unsealed.
std::vector<UCHAR> Sealed(std::vector<UCHAR> blob) {
    ULONG64 hash = CityHash64(blob.data(), blob.size());
    blob.resize(blob.size() + 8);
    memcpy(blob.data() + blob.size() - 8, &hash, 8);
    return blob;
}

struct LoadCase {
    const char* Name;
    // A function rather than a vector, so each blob is built when its test runs.
    std::vector<UCHAR> (*Blob)();  // NULL: no value
    NTSTATUS Status;
    bool Kept;  // extents kept in PersistedFileInfo
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.Name; }


// Each pair is NextVcn and Lcn: clusters 0 to 99 of the file lie at 5000, clusters 100 to 383 at
// 9000. The second run ends at 9284, well inside 16384.
const std::vector<Extent> kTwoExtents = {{100, 5000}, {384, 9000}};

class LoaderTest : public PersistTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoaderTest, LoadBitmapFileInfo_Blob_StatusAndExtentsKept) {
    const LoadCase& c = GetParam();
    if (c.Blob != nullptr) SetVolumeKeyValue(0, u"bitmap_file_info", REG_BINARY, c.Blob());
    else SetVolumeKeyValue(0, u"snapshot_guid", REG_SZ, {0, 0});
    PVOLUME_CONTEXT volume = ContextOf(0);
    HANDLE key = OpenVolumeKey(0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(DruvelLoadBitmapFileInfo(volume, key), c.Status);
    ZwClose(key);
    EXPECT_EQ(volume->PersistedFileInfo.FileExtents != nullptr, c.Kept);
    // A checksum mismatch leaves the whole structure zeroed, not just the extents pointer.
    if (c.Status == STATUS_PERSIST_INFO_CHECKSUM) {
        const BITMAP_FILE_INFO cleared{};
        EXPECT_EQ(memcmp(&volume->PersistedFileInfo, &cleared, sizeof(cleared)), 0);
    }
    if (c.Kept) {
        EXPECT_EQ(volume->PersistedFileInfo.FileAreaOffset, 63u);
        EXPECT_EQ(volume->PersistedFileInfo.FileExtents->Extents[1].Lcn.QuadPart, 9000);
    }
}

// Cases edited after sealing test the length and the checksum; cases edited before it carry a
// valid hash and test the contents.
INSTANTIATE_TEST_SUITE_P(
    Blobs, LoaderTest,
    ::testing::Values(
        LoadCase{"Valid", [] { return Sealed(MakeBlob(kTwoExtents, 2)); }, STATUS_SUCCESS, true},
        LoadCase{"Missing", nullptr, STATUS_OBJECT_NAME_NOT_FOUND, false},
        LoadCase{"ByteFlipped",
                 [] {
                     auto blob = Sealed(MakeBlob(kTwoExtents, 2));
                     // Lies inside the extents block, which starts at byte 40, and leaves the
                     // length unchanged, so the length check cannot notice it.
                     blob[100] ^= 1;
                     return blob;
                 },
                 STATUS_PERSIST_INFO_CHECKSUM, false},
        LoadCase{"ShorterThan56", [] { return std::vector<UCHAR>(43, 0); }, STATUS_INVALID_BUFFER_SIZE, false},
        LoadCase{"Cut13Bytes",
                 [] {
                     auto blob = Sealed(MakeBlob(kTwoExtents, 2));
                     // Leaves 6211 bytes, which the length check refuses. One byte more, as in the
                     // next case, passes that check and is refused by the checksum instead.
                     blob.resize(blob.size() - 13);
                     return blob;
                 },
                 STATUS_INVALID_BUFFER_SIZE, false},
        LoadCase{"Cut12BytesFailsChecksum",
                 [] {
                     auto blob = Sealed(MakeBlob(kTwoExtents, 2));
                     blob.resize(blob.size() - 12);
                     return blob;
                 },
                 STATUS_PERSIST_INFO_CHECKSUM, false},
        LoadCase{"ExtentsSizeWraps",
                 [] {
                     auto blob = MakeBlob(kTwoExtents, 2);
                     // This is 2^64 - 41: adding the 40 header bytes and the 8 hash bytes wraps to
                     // 7, so a plain sum would look smaller than the blob.
                     ULONG64 huge = ~0ull - 40;
                     memcpy(blob.data() + 32, &huge, 8);
                     return Sealed(blob);
                 },
                 STATUS_INVALID_BUFFER_SIZE, false},
        LoadCase{"ExtentCountBeyondBlock", [] { return Sealed(MakeBlob(kTwoExtents, 386)); }, STATUS_INVALID_BUFFER_SIZE,
                 false},
        LoadCase{"NextVcnNotIncreasing", [] { return Sealed(MakeBlob({{100, 5000}, {100, 9000}}, 2)); },
                 STATUS_INVALID_BUFFER_SIZE, false},
        // Within the clusters the blob declares, beyond the 64 MiB the volume has.
        LoadCase{"ExtentBeyondVolumeEnd",
                 [] {
                     // The last run covers 384 - 100 = 284 clusters and ends at 100284. That fits
                     // the 1048576 clusters declared below but not the 16384 of the volume, so the
                     // loader cannot rely on the blob's own size.
                     auto blob = MakeBlob({{100, 5000}, {384, 100000}}, 2);
                     LONGLONG clusters = 1 << 20;
                     memcpy(blob.data() + 8, &clusters, 8);
                     return Sealed(blob);
                 },
                 STATUS_INVALID_BUFFER_SIZE, false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.Name); });

// A plain TEST_F on a parameterized fixture works as long as it does not call GetParam.
TEST_F(LoaderTest, LoadBitmapFileInfo_NoMemoryOrSingleRebootMode_NoExtents) {
    SetVolumeKeyValue(0, u"bitmap_file_info", REG_BINARY, Sealed(MakeBlob(kTwoExtents, 2)));
    PVOLUME_CONTEXT volume = ContextOf(0);
    HANDLE key = OpenVolumeKey(0);
    ASSERT_NE(key, nullptr);
    // Hits the extents buffer alone; the blob is 48 bytes larger, so reading it is not affected.
    FaultPoolFailSize(FILE_EXTENTS_BUFFER_SIZE);
    EXPECT_EQ(DruvelLoadBitmapFileInfo(volume, key), STATUS_INSUFFICIENT_RESOURCES);
    FaultInjectReset();
    EXPECT_EQ(volume->PersistedFileInfo.FileExtents, nullptr);
    // The same valid blob is still in the key, yet the loader reports success without extents:
    // outside multiple-reboot mode the blob is not used.
    g_DriverContext->PersistAcrossMultipleReboots = FALSE;
    EXPECT_EQ(DruvelLoadBitmapFileInfo(volume, key), STATUS_SUCCESS);
    EXPECT_EQ(volume->PersistedFileInfo.FileExtents, nullptr);
    g_DriverContext->PersistAcrossMultipleReboots = TRUE;
    ZwClose(key);
}

// ---- Prints and paths -------------------------------------------------------------------------

TEST_F(DruvelTest, Prints_NamesIrqlAndCutDetails) {
    DruvelPrintRestoreFailure(u"\\Device\\HarddiskVolume7", u"detail");
    DruvelPrintPersistFailure(nullptr, u"other");
    KIRQL irql;
    // Four prints are made but three lines expected: the one at DISPATCH_LEVEL is dropped
    // silently. The level has to be lowered again before the last print, or that would be lost
    // too.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    DruvelPrintPersistFailure(nullptr, u"not at passive");
    KeLowerIrql(irql);
    // Of the 200 characters 127 are kept; a longer detail is cut, not refused.
    PrintRestoreFailureDetail(u"", u"%s", std::u16string(200, u'x').c_str());
    EXPECT_EQ(DebugLogLines(),
              (std::vector<std::string>{"Failed to use persisted CBT state for \\Device\\HarddiskVolume7. detail",
                                        "Failed to persist CBT state for <unknown device>. other",
                                        "Failed to use persisted CBT state for <unknown device>. " + std::string(127, 'x')}));
}

}  // namespace
}  // namespace persist_test
