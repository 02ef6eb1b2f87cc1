// The bitmap file as the persistence actions create, open and delete it: what a first complete, a
// later begin and a reset leave behind, the failures of each step with their prints, and paths
// that do not fit.
#include <string>
#include <vector>

#include "tests/persist/persist_fixture.h"

namespace persist_test {
namespace {

// Drives the persistence actions on a volume with a fake file system mounted, then checks three
// places for their traces: the file itself, the handle and extents in the volume context, and the
// values in the volume's registry key. Begin, complete and reset run the normal path, while direct
// calls and injected faults isolate one step. A fake file system must be mounted before the driver
// opens the file. Failure tests clear the debug log just before the action, so that the lines they
// compare come from that action.
const std::u16string kFilePath = u"\\Tavrix_Bitmap.tvx";
const std::string kPrefix = "Failed to persist CBT state for \\Device\\HarddiskVolume1. ";

// Mounts the default layout on volume 0 for every test. Tests that need another layout or another
// volume derive from PersistTest directly and mount their own.
class BitmapFileTest : public PersistTest {
protected:
    void SetUp() override {
        PersistTest::SetUp();
        fs_ = MountFakeFileSystem(0);
    }
    // True needs both the open handle and the extents; false says that at least one of them is
    // missing.
    bool LiveGroupFilled() {
        PVOLUME_CONTEXT volume = ContextOf(0);
        return volume->BitmapFileHandle != nullptr && volume->FileExtents != nullptr;
    }
    // Opens the file from outside the driver, sharing reads.
    HANDLE OpenElsewhere() {
        std::u16string name = DeviceNameOf(0) + kFilePath;
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, name.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK ioStatus;
        HANDLE handle = NULL;
        // FILE_OPEN_IF creates the file when it is missing, so no earlier complete is needed.
        // Sharing reads alone is what makes a later exclusive open collide. The caller closes the
        // handle.
        EXPECT_EQ(ZwCreateFile(&handle, GENERIC_READ, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ, FILE_OPEN_IF, 0,
                               NULL, 0),
                  STATUS_SUCCESS);
        return handle;
    }
    std::shared_ptr<FakeFileSystem> fs_;
};

TEST_F(BitmapFileTest, FirstComplete_FileCreatedOpenedProtectedAndDescribed) {
    // Bytes a file left in the clusters before are overwritten with zeros.
    std::vector<UCHAR> garbage(4096, 0xA5);
    // Byte 20480000 is cluster 5000 at 4096 bytes each, a place the new file will occupy; the same
    // range is read back as zeros below.
    ASSERT_TRUE(machine_->VolumeAt(0).WriteImage(20480000, garbage.data(), garbage.size()));
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    FakeFileSystem::File file = fs_->FileAt(kFilePath);
    EXPECT_EQ(file.Size, (ULONGLONG)BITMAP_FILE_SIZE);
    EXPECT_EQ(file.Attributes, (ULONG)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_FALSE(file.Compressed);
    EXPECT_TRUE(file.Exclusive);
    EXPECT_TRUE(file.Protected);
    EXPECT_EQ(VolumeBytes(0, 20480000, 4096), std::vector<UCHAR>(4096, 0));

    PVOLUME_CONTEXT volume = ContextOf(0);
    ASSERT_TRUE(LiveGroupFilled());
    EXPECT_EQ(volume->FileExtentsSize, (ULONG64)FILE_EXTENTS_BUFFER_SIZE);
    EXPECT_EQ(volume->FileAreaOffset, 0u);
    EXPECT_EQ(volume->VolumeSizeInfo.SectorsPerAllocationUnit, 8u);
    std::vector<UCHAR> expected = ExtentsBlock(fs_->Layout().Extents, 2);
    EXPECT_EQ(memcmp(volume->FileExtents, expected.data(), 16), 0);
    // Compares the whole buffer, so the part behind the last extent must match too; the 16-byte
    // check before it separates an error at the start from one further on.
    EXPECT_EQ(memcmp(volume->FileExtents, expected.data(), FILE_EXTENTS_BUFFER_SIZE), 0);
    EXPECT_EQ(VolumeKeyValueNames(0).size(), 5u);

    // A later begin keeps the open file and writes the metadata again.
    HANDLE handle = volume->BitmapFileHandle;
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    // The same handle value shows that the second begin did not close and reopen the file.
    EXPECT_EQ(volume->BitmapFileHandle, handle);
    EXPECT_EQ(VolumeKeyValueNames(0).size(), 5u);
}

TEST_F(BitmapFileTest, OpenMissingFile_CreatedOnceThenOpened) {
    EXPECT_EQ(DruvelOpenBitmapFile(ContextOf(0)), STATUS_SUCCESS);
    EXPECT_TRUE(fs_->Exists(kFilePath));
    EXPECT_TRUE(LiveGroupFilled());
    EXPECT_EQ(DruvelOpenBitmapFile(ContextOf(0)), STATUS_SUCCESS) << "an open file is left as it is";
}

TEST_F(BitmapFileTest, FileHeldElsewhere_ExclusiveOpenFailsMetadataNotWritten) {
    // The other handle is opened before the log is cleared and stays open throughout the action,
    // which is what causes the sharing violation.
    HANDLE other = OpenElsewhere();
    DebugLogClear();
    // Both actions go in one call: when the open fails, the metadata step must not run, which the
    // empty key confirms.
    EXPECT_EQ(DruvelRunPersistActions(ContextOf(0), PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA),
              STATUS_SHARING_VIOLATION);
    EXPECT_FALSE(LiveGroupFilled());
    EXPECT_TRUE(VolumeKeyValues(0).empty());
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{kPrefix + "Failed to open bitmap file in exclusive mode."});
    ZwClose(other);
}

// Site and Nth pick the call that fails, counting calls to that function within one open. Print is
// the text expected after kPrefix.
struct OpenFailureCase {
    const char* Name;
    const char* Site;
    uint64_t Nth;
    std::string Print;  // empty: none
};
// GoogleTest finds this by its name and shows the case name in messages instead of a dump of the
// structure's bytes.
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.Name; }

class OpenFailureTest : public BitmapFileTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// The file is missing: the open's calls are volume open, retrieval pointer base, file open (not
// found), creation (create, compression, write), file open again, mark, size query, extents.
TEST_P(OpenFailureTest, OpenBitmapFile_StepFails_StatusPrintNothingStored) {
    const OpenFailureCase& c = GetParam();
    DebugLogClear();
    FaultSiteFailNth(c.Site, c.Nth, STATUS_ACCESS_DENIED);
    EXPECT_EQ(DruvelRunPersistActions(ContextOf(0), PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA), STATUS_ACCESS_DENIED);
    // Removes the injected fault before the closing open, which has to run undisturbed.
    FaultInjectReset();
    EXPECT_FALSE(LiveGroupFilled());
    EXPECT_TRUE(VolumeKeyValues(0).empty());
    std::vector<std::string> lines = DebugLogLines();
    // Some steps fail without a print; for those the log must stay empty, so an unexpected line
    // fails the test too.
    if (c.Print.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{kPrefix + c.Print});
    }
    // Nothing is left open: the next open succeeds.
    EXPECT_EQ(DruvelOpenBitmapFile(ContextOf(0)), STATUS_SUCCESS);
}

// ZwCreateFile is called for the volume (1), the missing file (2), its creation (3) and the second
// open (4). ZwFsControlFile is called for the retrieval base (1), compression (2), the mark (3)
// and the extents (4). Call 2 of ZwCreateFile has no case because it already fails with not found.
// Adding a call to the open path shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailureTest,
    ::testing::Values(OpenFailureCase{"VolumeOpen", "ZwCreateFile", 1, ""},
                      OpenFailureCase{"RetrievalBase", "ZwFsControlFile", 1, ""},
                      OpenFailureCase{"CreationCreate", "ZwCreateFile", 3, "Failed to create file for persisting bitmap."},
                      OpenFailureCase{"CreationCompression", "ZwFsControlFile", 2,
                                      "Failed to create file for persisting bitmap."},
                      OpenFailureCase{"CreationWrite", "ZwWriteFile", 1, "Failed to create file for persisting bitmap."},
                      OpenFailureCase{"SecondOpen", "ZwCreateFile", 4, "Failed to open bitmap file in exclusive mode."},
                      OpenFailureCase{"Mark", "ZwFsControlFile", 3, ""},
                      OpenFailureCase{"SizeQuery", "ZwQueryVolumeInformationFile", 1, ""},
                      OpenFailureCase{"Extents", "ZwFsControlFile", 4, ""}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.Name); });

TEST_F(PersistTest, OpenBitmapFile_MoreExtentsThanTheBlockHolds_BufferOverflow) {
    FileLayout layout;
    layout.Extents.clear();
    // The second numbers rise by two (100, 102, 104) while the first rise by one, so no two
    // neighbours form one continuous run. 386 is one more than fits.
    for (LONGLONG i = 0; i < 386; ++i) layout.Extents.push_back({i + 1, 100 + 2 * i});
    MountFakeFileSystem(0, layout);
    EXPECT_EQ(DruvelOpenBitmapFile(ContextOf(0)), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ContextOf(0)->FileExtents, nullptr);
    layout.Extents.pop_back();
    // Unregisters the first fake file system so that the volume can be mounted again with the
    // shorter layout.
    FileSystemRegister(DeviceNameOf(0), nullptr);
    MountFakeFileSystem(0, layout);
    EXPECT_EQ(DruvelOpenBitmapFile(ContextOf(0)), STATUS_SUCCESS);
    // With one extent dropped, 385 fill the block exactly, which fixes the limit from both sides.
    EXPECT_EQ(ContextOf(0)->FileExtents->ExtentCount, 385u);
}

TEST_F(BitmapFileTest, Reset_DeletesFileThenKey_KeyKeptWhileFileCannotGo) {
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    ASSERT_FALSE(VolumeKeyValues(0).empty());
    ASSERT_EQ(ResetVolume(0), 0u);
    EXPECT_FALSE(fs_->Exists(kFilePath));
    EXPECT_TRUE(VolumeKeyValues(0).empty());

    // A file that cannot be deleted keeps the key that describes it.
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    FaultSiteFailNth("ZwDeleteFile", 1, STATUS_CANNOT_DELETE);
    // The reset itself still returns 0 when the file cannot be deleted; the remaining key is what
    // shows the failure.
    ASSERT_EQ(ResetVolume(0), 0u);
    FaultInjectReset();
    EXPECT_FALSE(VolumeKeyValues(0).empty());
    // With the fault gone, the retry finishes the deletion. Repeating it once more finds nothing
    // and says so, rather than reporting success.
    EXPECT_EQ(DruvelDeletePersistedState(ContextOf(0)), STATUS_SUCCESS);
    EXPECT_TRUE(VolumeKeyValues(0).empty());
    EXPECT_EQ(DruvelDeletePersistedState(ContextOf(0)), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PersistTest, DeviceNameTooLongForThePath_FileNeverNamedCut) {
    VolumeConfig config = DefaultVolumeConfig(3);
    // The name is 8 + 240 = 248 characters and the file path adds 18, giving 266, more than the
    // path buffer holds.
    config.Name = u"\\Device\\" + std::u16string(240, u'V');
    ASSERT_EQ(machine_->AddVolume(config), STATUS_SUCCESS);
    // The added volume is the last one, so its index is the count less one.
    const size_t index = machine_->VolumeCount() - 1;
    PVOLUME_CONTEXT volume = ContextOf(index);
    ASSERT_NE(volume, nullptr);
    // The cut path would end inside the file name, on this same volume.
    auto fs = MountFakeFileSystem(index);
    WCHAR path[BITMAP_FILE_PATH_CHARS];
    EXPECT_EQ(FormatBitmapFilePath(volume, path), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(DruvelCreateBitmapFile(volume), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(DruvelOpenBitmapFile(volume), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(DruvelDeletePersistedState(volume), STATUS_BUFFER_OVERFLOW);
    // After the overflow the buffer still holds the truncated path. Dropping the device name
    // leaves the shortened file name, under which none of the calls above may have created a file.
    const std::u16string cut = std::u16string(path).substr(config.Name.size());
    EXPECT_FALSE(fs->Exists(cut));
}

}  // namespace
}  // namespace persist_test
