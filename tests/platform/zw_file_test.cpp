// The kernel's file operations on NTFS volumes: dispositions, sharing against kernel and user-mode
// opens, attributes, transfers, the file-system controls, volume size, deletion, and the rules
// every operation follows (PASSIVE_LEVEL, fault sites, handles that outlive the volume's mount).
#include <cstring>

#include "platform/kernel.h"
#include "tests/support/ntfs_machine.h"

namespace {

// One row of the disposition table. Exists decides whether file.txt is written before the open;
// Status, Information and SizeAfter are what the open must lead to. The last two are compared only
// when Status is a success, because the test returns early on a failure, so the failing rows just
// carry zeros there.
struct DispositionCase {
    const char* Name;
    bool Exists;
    ULONG Disposition;
    NTSTATUS Status;
    ULONG_PTR Information;
    size_t SizeAfter;  // of the 3-byte file that existed, or of the missing one
};

// Joins the machine fixture to a row parameter, so each row runs as its own test with its own
// fixture object.
class DispositionTest : public NtfsMachineTest, public ::testing::WithParamInterface<DispositionCase> {};

}  // namespace

// Opens file.txt with one disposition, then reads through the same handle to learn what the open
// left of the content. OpenExisting must read back the 3 bytes, while OverwriteExisting must find
// the file emptied.
TEST_P(DispositionTest, CreateFile_Disposition_StatusInformationAndContent) {
    const DispositionCase& c = GetParam();
    BootNtfs();
    if (c.Exists) WriteNewFile(PathOn(u"file.txt"), {1, 2, 3});
    HANDLE handle = nullptr;
    // 99 is none of the FILE_OPENED, FILE_CREATED and similar results, so a successful open that
    // never stores its result fails the comparison below.
    ULONG_PTR information = 99;
    EXPECT_EQ(Create(PathOn(u"file.txt"), GENERIC_READ | GENERIC_WRITE, 0, c.Disposition, &handle, &information),
              c.Status);
    if (!NT_SUCCESS(c.Status)) {
        // The handle started out null, so this shows that a refused open hands nothing back and
        // there is nothing to close.
        EXPECT_EQ(handle, nullptr);
        return;
    }
    EXPECT_EQ(information, c.Information);
    std::vector<UCHAR> content;
    // Asking for 16 bytes, more than the 3 that were written, makes the returned count the size of
    // the file and not the limit of the request.
    NTSTATUS read = Read(handle, &content, 16, 0);
    EXPECT_EQ(content.size(), c.SizeAfter);
    // A read that starts at the end of the file fails with a status of its own instead of
    // succeeding with zero bytes, so an empty file has to give STATUS_END_OF_FILE even at offset
    // 0.
    EXPECT_EQ(read, c.SizeAfter ? STATUS_SUCCESS : STATUS_END_OF_FILE);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// FILE_SUPERSEDED has the value 0 but is written by name in its row, since there it is a real
// result; the literal zeros in the failing rows are never compared. The lambda turns Name into the
// test's suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispositionTest,
    ::testing::Values(DispositionCase{"OpenExisting", true, FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, 3},
                      DispositionCase{"OpenMissing", false, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
                      DispositionCase{"CreateExisting", true, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, 0},
                      DispositionCase{"CreateMissing", false, FILE_CREATE, STATUS_SUCCESS, FILE_CREATED, 0},
                      DispositionCase{"OpenIfExisting", true, FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, 3},
                      DispositionCase{"OpenIfMissing", false, FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED, 0},
                      DispositionCase{"OverwriteExisting", true, FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
                      DispositionCase{"OverwriteMissing", false, FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
                      DispositionCase{"OverwriteIfExisting", true, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
                      DispositionCase{"OverwriteIfMissing", false, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_CREATED, 0},
                      DispositionCase{"SupersedeExisting", true, FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, 0}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return std::string(info.param.Name); });

namespace {

// Selects the interface an open goes through: the Zw calls for Kernel, the machine's user-mode
// Files() for User.
enum class Side { Kernel, User };

// Two opens of the same file, in the order they are made. Status is the result of the second one;
// the first must succeed in every row.
struct SharingCase {
    const char* Name;
    Side FirstSide;
    ACCESS_MASK FirstAccess;
    ULONG FirstShare;
    Side SecondSide;
    ACCESS_MASK SecondAccess;
    ULONG SecondShare;
    NTSTATUS Status;
};

// Hides that the two sides use different handle types and close functions: OpenFrom returns a
// closure that knows how to release its own open, so the test body is the same for every mix of
// sides.
class SharingTest : public NtfsMachineTest, public ::testing::WithParamInterface<SharingCase> {
protected:
    // Opens the file from either side; the returned closer releases the open.
    NTSTATUS OpenFrom(Side side, ACCESS_MASK access, ULONG share, std::function<void()>* closer) {
        if (side == Side::Kernel) {
            HANDLE handle;
            NTSTATUS status = Create(PathOn(u"shared.bin"), access, share, FILE_OPEN, &handle);
            // Set only on success, so an empty closer tells the caller that there is nothing to
            // release. The handle is captured by value because the local is gone by the time the
            // closer runs.
            if (NT_SUCCESS(status)) *closer = [handle] { EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS); };
            return status;
        }
        UserFileHandle handle;
        UserFileOpen how;
        how.Access = access;
        how.ShareAccess = share;
        NTSTATUS status = machine_->Files().Open(PathOn(u"shared.bin"), how, &handle);
        // This closer also captures the fixture pointer to reach machine_, so it has to run before
        // the test ends.
        if (NT_SUCCESS(status)) *closer = [this, handle] { EXPECT_EQ(machine_->Files().Close(handle), STATUS_SUCCESS); };
        return status;
    }
};

// Used where an open must not object to the other one. In ExclusiveKernelBlocksKernelRead the
// second open shares everything, so the refusal can only come from the first open's share mode of
// 0.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Makes both opens, releases them, then repeats the second one alone. The repeat proves that a
// violation came from the first open and not from the file, the path or the access asked for.
TEST_P(SharingTest, SecondOpen_ShareModes_AllowedOrViolation) {
    const SharingCase& c = GetParam();
    BootNtfs();
    WriteNewFile(PathOn(u"shared.bin"), Pattern(5000, 1));
    std::function<void()> closeFirst, closeSecond;
    // Fatal on failure, because closeFirst would stay empty and calling an empty std::function
    // throws.
    ASSERT_EQ(OpenFrom(c.FirstSide, c.FirstAccess, c.FirstShare, &closeFirst), STATUS_SUCCESS);
    EXPECT_EQ(OpenFrom(c.SecondSide, c.SecondAccess, c.SecondShare, &closeSecond), c.Status);
    // Empty when the second open was refused. When it was allowed, it must be released before the
    // repeat below: in AttributesOnlyOpenTakesNoPart the second open shares nothing and would
    // block its own repetition.
    if (closeSecond) closeSecond();
    closeFirst();
    // Once the first open is gone, the second always gets in.
    std::function<void()> closeAgain;
    EXPECT_EQ(OpenFrom(c.SecondSide, c.SecondAccess, c.SecondShare, &closeAgain), STATUS_SUCCESS);
    closeAgain();
}

// Sharing is checked in both directions: the new access against the shares already granted, and
// the new share mode against the access already held. SecondMustShareFirstsWrite covers the
// latter: the first open shares everything, but it holds write access and the second shares only
// reading. An open for FILE_READ_ATTRIBUTES alone is left out of the check, so its share mode of 0
// blocks nobody.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharingTest,
    ::testing::Values(
        SharingCase{"ExclusiveKernelBlocksKernelRead", Side::Kernel, GENERIC_ALL, 0, Side::Kernel, GENERIC_READ, kShareAll,
                    STATUS_SHARING_VIOLATION},
        SharingCase{"ExclusiveKernelBlocksUserRead", Side::Kernel, GENERIC_ALL, 0, Side::User, GENERIC_READ, kShareAll,
                    STATUS_SHARING_VIOLATION},
        SharingCase{"UserReaderBlocksExclusiveKernel", Side::User, GENERIC_READ, kShareAll, Side::Kernel, GENERIC_ALL, 0,
                    STATUS_SHARING_VIOLATION},
        SharingCase{"UserReaderWithoutWriteShareBlocksKernelWriter", Side::User, GENERIC_READ, FILE_SHARE_READ,
                    Side::Kernel, GENERIC_WRITE, kShareAll, STATUS_SHARING_VIOLATION},
        SharingCase{"ReadersSharingReadBothOpen", Side::Kernel, GENERIC_READ, FILE_SHARE_READ, Side::User, GENERIC_READ,
                    FILE_SHARE_READ, STATUS_SUCCESS},
        SharingCase{"SecondMustShareFirstsWrite", Side::Kernel, GENERIC_WRITE, kShareAll, Side::Kernel, GENERIC_READ,
                    FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        SharingCase{"AttributesOnlyOpenTakesNoPart", Side::User, FILE_READ_ATTRIBUTES, 0, Side::Kernel, GENERIC_ALL, 0,
                    STATUS_SUCCESS},
        SharingCase{"DeleteNeedsDeleteShare", Side::Kernel, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, Side::User,
                    DELETE, kShareAll, STATUS_SHARING_VIOLATION}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.Name); });

TEST_F(NtfsMachineTest, CreateFile_Names_StatusesAsWindowsGivesThem) {
    BootNtfs();
    WriteNewFile(PathOn(u"Report.txt"), {1});
    HANDLE handle = nullptr;
    struct {
        std::u16string Path;
        ULONG ObjectFlags;
        NTSTATUS Status;
    } cases[] = {
        {PathOn(u"REPORT.TXT"), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, STATUS_SUCCESS},
        {PathOn(u"REPORT.TXT"), OBJ_KERNEL_HANDLE, STATUS_OBJECT_NAME_NOT_FOUND},
        {PathOn(u"missing.txt"), OBJ_CASE_INSENSITIVE, STATUS_OBJECT_NAME_NOT_FOUND},
        {PathOn(u"nofolder\\file.txt"), OBJ_CASE_INSENSITIVE, STATUS_OBJECT_PATH_NOT_FOUND},
        {PathOn(u"Report.txt\\below"), OBJ_CASE_INSENSITIVE, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\HarddiskVolume9\\file.txt", OBJ_CASE_INSENSITIVE, STATUS_OBJECT_PATH_NOT_FOUND},
        {PathOn(u"bad|name"), OBJ_CASE_INSENSITIVE, STATUS_OBJECT_NAME_INVALID},
        {PathOn(u"two\\\\slashes"), OBJ_CASE_INSENSITIVE, STATUS_OBJECT_NAME_INVALID},
        {u"\\device\\harddiskvolume1\\report.txt", OBJ_CASE_INSENSITIVE, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        // Every row fails at the same source line, so the trace names the path that was being
        // opened.
        SCOPED_TRACE(HostNarrow(c.Path));
        EXPECT_EQ(Create(c.Path, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &handle, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SYNCHRONOUS_IO_NONALERT, c.ObjectFlags),
                  c.Status);
        // The handle variable is shared by all rows, so the status decides whether this row has an
        // open to release.
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
    }
}

TEST_F(NtfsMachineTest, Folders_CreatedListedAndDeletedWhenEmpty) {
    BootNtfs();
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"dir"), GENERIC_READ, 0, FILE_CREATE, &handle, nullptr, FILE_ATTRIBUTE_NORMAL,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    // The folder was opened with a share mode of 0, so this handle has to go before dir is opened
    // and deleted again below.
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    WriteNewFile(PathOn(u"dir\\inner.bin"), Pattern(10, 0));
    // FILE_NON_DIRECTORY_FILE insists on a file, so naming an existing folder is an error. The
    // refused open leaves no handle to close.
    EXPECT_EQ(Create(PathOn(u"dir"), GENERIC_READ, 0, FILE_OPEN, &handle, nullptr, FILE_ATTRIBUTE_NORMAL,
                     FILE_NON_DIRECTORY_FILE),
              STATUS_FILE_IS_A_DIRECTORY);
    std::vector<NtfsDirectoryEntry> entries;
    ASSERT_EQ(machine_->Files().List(PathOn(u"dir"), &entries), STATUS_SUCCESS);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, u"inner.bin");
    EXPECT_EQ(entries[0].Size, 10u);
    EXPECT_EQ(Delete(PathOn(u"dir")), STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(Delete(PathOn(u"dir\\inner.bin")), STATUS_SUCCESS);
    EXPECT_EQ(Delete(PathOn(u"dir")), STATUS_SUCCESS);
}

TEST_F(NtfsMachineTest, Attributes_HiddenAndSystem_StoredAndListed) {
    BootNtfs();
    WriteNewFile(PathOn(u"hidden.sys"), Pattern(100, 0), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    WriteNewFile(PathOn(u"plain.txt"), Pattern(100, 0));
    // Shutting down and booting again makes the listing below show what was stored on the volume,
    // not what the first boot still remembered.
    machine_->Shutdown();
    BootAgain();
    std::vector<NtfsDirectoryEntry> entries;
    ASSERT_EQ(machine_->Files().List(PathOn(u""), &entries), STATUS_SUCCESS);
    std::map<std::u16string, ULONG> attributes;
    // Keyed by name, so the checks depend neither on the order of the listing nor on what else the
    // root folder holds.
    for (const auto& entry : entries) attributes[entry.Name] = entry.Attributes;
    // Checked before the lookup, since operator[] would quietly insert a missing name with
    // attributes 0. The masks then ignore other bits that the file system may set on a file.
    ASSERT_EQ(attributes.count(u"hidden.sys"), 1u);
    EXPECT_EQ(attributes[u"hidden.sys"] & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              (ULONG)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(attributes[u"plain.txt"] & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
}

// Follows one file through several handles: 6000 bytes after the two writes, 6005 after the
// append. The later opens check what the granted access and the create options allow.
TEST_F(NtfsMachineTest, Transfers_PositionOffsetsEndAndAccess) {
    BootNtfs();
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"t.bin"), GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &handle), STATUS_SUCCESS);
    // Writes at the current position follow each other; an explicit offset moves the position.
    ASSERT_EQ(Write(handle, Pattern(3000, 1)), STATUS_SUCCESS);
    // No offset is given, so this lands at 3000, right behind the first write, and the file
    // becomes 6000 bytes long.
    ASSERT_EQ(Write(handle, Pattern(3000, 2)), STATUS_SUCCESS);
    std::vector<UCHAR> back;
    // Bytes 2990 to 3089 straddle the seam between the writes: the last 10 of the first pattern
    // and the first 90 of the second.
    ASSERT_EQ(Read(handle, &back, 100, 2990), STATUS_SUCCESS);
    std::vector<UCHAR> first = Pattern(3000, 1), second = Pattern(3000, 2);
    std::vector<UCHAR> expected(first.end() - 10, first.end());
    expected.insert(expected.end(), second.begin(), second.begin() + 90);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(Read(handle, &back, 100), STATUS_SUCCESS);  // from 3090 on
    EXPECT_EQ(back, std::vector<UCHAR>(second.begin() + 90, second.begin() + 190));
    // The last byte is at 5999, so a read at 6000 finds nothing and fails, while the next one at
    // 5950 succeeds with only the 50 bytes that remain.
    EXPECT_EQ(Read(handle, &back, 100, 6000), STATUS_END_OF_FILE);
    ASSERT_EQ(Read(handle, &back, 100, 5950), STATUS_SUCCESS);
    EXPECT_EQ(back.size(), 50u);
    // Appending at the end of the file.
    IO_STATUS_BLOCK io;
    // A low part of FILE_WRITE_TO_END_OF_FILE with a high part of -1 is not a position but a
    // request to append, wherever the handle's current position is.
    LARGE_INTEGER toEnd;
    toEnd.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
    toEnd.u.HighPart = -1;
    UCHAR tail[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, tail, 5, &toEnd, nullptr), STATUS_SUCCESS);
    // The 5 appended bytes must sit at the old end, 6000. Ten are asked for and five come back, so
    // nothing was written after them.
    ASSERT_EQ(Read(handle, &back, 10, 6000), STATUS_SUCCESS);
    EXPECT_EQ(back, std::vector<UCHAR>(tail, tail + 5));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    // A read-only handle cannot write, a write-only one cannot read.
    ASSERT_EQ(Create(PathOn(u"t.bin"), GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Write(handle, {1}, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"t.bin"), GENERIC_WRITE, 0, FILE_OPEN, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Read(handle, &back, 1, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    // Unbuffered opens move whole sectors only; asynchronous opens have no position.
    ASSERT_EQ(Create(PathOn(u"t.bin"), GENERIC_READ, 0, FILE_OPEN, &handle, nullptr, 0,
                     FILE_NO_INTERMEDIATE_BUFFERING | FILE_WRITE_THROUGH | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    // Each of the two refusals breaks one rule: 100 is not a whole number of 512-byte sectors, and
    // then the length is right but offset 1 is not on a sector boundary. The third read satisfies
    // both and passes.
    EXPECT_EQ(Read(handle, &back, 100, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(handle, &back, 512, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(handle, &back, 512, 512), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"t.bin"), GENERIC_READ, 0, FILE_OPEN, &handle, nullptr, 0, 0), STATUS_SUCCESS);
    // Opened with no options, the handle is asynchronous and keeps no position, so a read without
    // an offset has nowhere to start. The same read with offset 0 works.
    EXPECT_EQ(Read(handle, &back, 10), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(handle, &back, 10, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// Runs through the reasons a delete is refused, with one delete that succeeds in between to show
// that a refusal leaves the file deletable once its cause is gone.
TEST_F(NtfsMachineTest, Delete_MissingOpenProtectedAndDone) {
    BootNtfs();
    WriteNewFile(PathOn(u"gone.bin"), Pattern(9000, 0));
    EXPECT_EQ(Delete(PathOn(u"missing.bin")), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Delete(PathOn(u"nofolder\\gone.bin")), STATUS_OBJECT_PATH_NOT_FOUND);
    UserFileHandle user;
    ASSERT_EQ(machine_->Files().Open(PathOn(u"gone.bin"), UserFileOpen{}, &user), STATUS_SUCCESS);
    // The user-mode open made with the default UserFileOpen settings stands in the way; after it
    // is closed, the delete below goes through.
    EXPECT_EQ(Delete(PathOn(u"gone.bin")), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(machine_->Files().Close(user), STATUS_SUCCESS);
    // Spelled in capitals on purpose: the delete finds the file whatever the case, and the open
    // that follows confirms that the original name is gone.
    EXPECT_EQ(Delete(PathOn(u"GONE.BIN")), STATUS_SUCCESS);
    HANDLE handle;
    EXPECT_EQ(Create(PathOn(u"gone.bin"), GENERIC_READ, 0, FILE_OPEN, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    WriteNewFile(PathOn(u"readonly.bin"), {1}, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(Delete(PathOn(u"readonly.bin")), STATUS_CANNOT_DELETE);
    // The empty name does not stand for a file; elsewhere in these tests it opens the volume or
    // lists its root folder.
    EXPECT_EQ(Delete(PathOn(u"")), STATUS_ACCESS_DENIED);
}

TEST_F(NtfsMachineTest, RetrievalPointerBase_VolumeHandleOnly_Zero) {
    BootNtfs();
    WriteNewFile(PathOn(u"f.bin"), Pattern(8192, 0));
    HANDLE volume, file;
    ASSERT_EQ(Create(PathOn(u""), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &volume), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"f.bin"), GENERIC_READ, 0, FILE_OPEN, &file), STATUS_SUCCESS);
    RETRIEVAL_POINTER_BASE base;
    // Filled with a value other than 0, so the 0 expected below proves that the control wrote the
    // answer.
    base.FileAreaOffset.QuadPart = 77;
    IO_STATUS_BLOCK io = {};
    EXPECT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTER_BASE, nullptr, 0,
                              &base, sizeof(base)),
              STATUS_SUCCESS);
    EXPECT_EQ(base.FileAreaOffset.QuadPart, 0);
    EXPECT_EQ(io.Information, sizeof(base));
    // Four bytes hold only half of the 8-byte result. The next call has a buffer of the right size
    // but a file's handle, which this control refuses because it answers for volumes only.
    EXPECT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTER_BASE, nullptr, 0,
                              &base, 4),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTER_BASE, nullptr, 0, &base,
                              sizeof(base)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, 0x90000, nullptr, 0, nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(volume), STATUS_SUCCESS);
}

TEST_F(NtfsMachineTest, SetCompression_OnEmptyFileAndOff) {
    BootNtfs();
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"c.bin"), GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &handle), STATUS_SUCCESS);
    IO_STATUS_BLOCK io;
    // Captures handle by reference, so after the file is reopened below the same lambda acts on
    // the new handle. The length can be overridden to send an input that is too short.
    auto setCompression = [&](USHORT format, ULONG length = sizeof(USHORT)) {
        return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_SET_COMPRESSION, &format, length, nullptr, 0);
    };
    // Looks the attribute up in the folder listing instead of asking the handle, which shows that
    // the change is visible to others while the file is still open.
    auto listedAttributes = [&]() -> ULONG {
        std::vector<NtfsDirectoryEntry> entries;
        EXPECT_EQ(machine_->Files().List(PathOn(u""), &entries), STATUS_SUCCESS);
        for (const auto& entry : entries) {
            if (entry.Name == u"c.bin") return entry.Attributes;
        }
        return (ULONG)0;
    };
    EXPECT_EQ(setCompression(COMPRESSION_FORMAT_NONE), STATUS_SUCCESS);
    EXPECT_EQ(listedAttributes() & FILE_ATTRIBUTE_COMPRESSED, 0u);
    EXPECT_EQ(setCompression(COMPRESSION_FORMAT_LZNT1), STATUS_SUCCESS);
    EXPECT_NE(listedAttributes() & FILE_ATTRIBUTE_COMPRESSED, 0u);
    EXPECT_EQ(setCompression(COMPRESSION_FORMAT_NONE), STATUS_SUCCESS);
    EXPECT_EQ(listedAttributes() & FILE_ATTRIBUTE_COMPRESSED, 0u);
    EXPECT_EQ(setCompression(7), STATUS_INVALID_PARAMETER);
    // The format itself is valid here; one byte is simply not a whole USHORT.
    EXPECT_EQ(setCompression(COMPRESSION_FORMAT_NONE, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The control needs read and write access.
    ASSERT_EQ(Create(PathOn(u"c.bin"), GENERIC_READ, 0, FILE_OPEN, &handle), STATUS_SUCCESS);
    EXPECT_EQ(setCompression(COMPRESSION_FORMAT_NONE), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// Marks kept.bin through its file handle, with a volume handle in the input, then checks that the
// file system neither moves nor deletes it until the handles are closed. other.bin stays unmarked
// as the control sample.
TEST_F(NtfsMachineTest, MarkHandle_ProtectsClustersWhileOpen) {
    BootNtfs();
    WriteNewFile(PathOn(u"kept.bin"), Pattern(64 * 1024, 5));
    WriteNewFile(PathOn(u"other.bin"), Pattern(64 * 1024, 6));
    HANDLE volume, file, other;
    ASSERT_EQ(Create(PathOn(u""), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &volume), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"kept.bin"), GENERIC_ALL, 0, FILE_OPEN, &file), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"other.bin"), GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &other), STATUS_SUCCESS);
    IO_STATUS_BLOCK io;
    MARK_HANDLE_INFO info = {};
    info.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
    // Each row has a single thing wrong while the rest of the request stays valid, so the status
    // can be traced to that one mistake.
    struct {
        HANDLE VolumeHandle;
        ULONG Length;
        NTSTATUS Status;
    } refusals[] = {
        {other, sizeof(info), STATUS_INVALID_PARAMETER},                          // not a volume
        {reinterpret_cast<HANDLE>(0x1234), sizeof(info), STATUS_INVALID_HANDLE},  // not open
        {volume, sizeof(info) - 1, STATUS_INVALID_PARAMETER},                     // short input
    };
    for (const auto& refusal : refusals) {
        info.VolumeHandle = refusal.VolumeHandle;
        EXPECT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_MARK_HANDLE, &info, refusal.Length,
                                  nullptr, 0),
                  refusal.Status);
    }
    // Unmarked, the machine may move the file.
    std::shared_ptr<NtfsVolume> ntfs = machine_->FileSystemAt(0);
    // Taken before the mark and compared twice: the extents must be the same after the refused
    // move and different after the allowed one.
    std::vector<FileExtent> before = Extents(file);
    info.VolumeHandle = volume;
    ASSERT_EQ(ZwFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_MARK_HANDLE, &info, sizeof(info), nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(ntfs->Relocate(u"\\kept.bin"), STATUS_ACCESS_DENIED);
    // The two refusals carry different statuses: a move gives STATUS_ACCESS_DENIED, a delete
    // STATUS_CANNOT_DELETE.
    EXPECT_EQ(ntfs->Delete(u"\\kept.bin", true), STATUS_CANNOT_DELETE);
    EXPECT_EQ(Extents(file), before);
    EXPECT_EQ(ntfs->Relocate(u"\\other.bin"), STATUS_SUCCESS);  // only the marked file is held
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(volume), STATUS_SUCCESS);
    // Closed, the protection ends: the file moves, and its content with it.
    EXPECT_EQ(ntfs->Relocate(u"\\kept.bin"), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"kept.bin"), GENERIC_READ, 0, FILE_OPEN, &file), STATUS_SUCCESS);
    // A success status alone would not show that anything moved. Different extents prove the move,
    // and the read below proves that the data followed.
    EXPECT_NE(Extents(file), before);
    std::vector<UCHAR> back;
    EXPECT_EQ(Read(file, &back, 64 * 1024, 0), STATUS_SUCCESS);
    EXPECT_EQ(back, Pattern(64 * 1024, 5));
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(NtfsMachineTest, VolumeSize_GeometryOfTheImageAndFreeClusters) {
    // Clusters of 2048 bytes are not the usual NTFS default of 4096, so a size query that assumed
    // the default would be caught.
    BootNtfs({NtfsVolumeConfig(1, 32ull << 20, 2048)});
    HANDLE volume;
    ASSERT_EQ(Create(PathOn(u""), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &volume), STATUS_SUCCESS);
    FILE_FS_SIZE_INFORMATION size = {};
    IO_STATUS_BLOCK io;
    ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &io, &size, sizeof(size), FileFsSizeInformation), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, sizeof(size));
    // The structure takes 24 bytes, two 64-bit counts and two ULONGs, so 23 is short by one. The
    // next call has a buffer of the right size and is refused for its information class alone.
    EXPECT_EQ(ZwQueryVolumeInformationFile(volume, &io, &size, 23, FileFsSizeInformation), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(ZwQueryVolumeInformationFile(volume, &io, &size, sizeof(size), FileFsVolumeInformation),
              STATUS_INVALID_INFO_CLASS);
    // The boot sector of the image: bytes per sector, sectors per cluster, sectors of the volume.
    UCHAR boot[512];
    // Read straight from the image, so the reported geometry is compared with the stored bytes and
    // not with another answer of the same file system code.
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(0, boot, sizeof(boot)));
    USHORT bytesPerSector;
    ULONGLONG totalSectors;
    // Copied with memcpy because the field starts at the odd offset 0x0B and a byte array promises
    // no alignment.
    memcpy(&bytesPerSector, boot + 0x0B, 2);
    memcpy(&totalSectors, boot + 0x28, 8);
    EXPECT_EQ(size.BytesPerSector, bytesPerSector);
    EXPECT_EQ(size.SectorsPerAllocationUnit, boot[0x0D]);
    EXPECT_EQ(size.SectorsPerAllocationUnit * size.BytesPerSector, 2048u);
    // Integer division drops trailing sectors that do not fill a whole cluster; these are not part
    // of the reported total.
    EXPECT_EQ((ULONGLONG)size.TotalAllocationUnits.QuadPart, totalSectors / boot[0x0D]);
    // The free clusters are those the image's cluster bitmap leaves clear, before and after a file
    // of 1 MiB (512 clusters) took its share.
    const std::string& image = machine_->VolumeAt(0).ImagePath();
    // Kept in a variable because the second query overwrites the structure.
    LONGLONG freeBefore = size.AvailableAllocationUnits.QuadPart;
    EXPECT_EQ(freeBefore, FreeClustersOfImage(image, size.TotalAllocationUnits.QuadPart));
    WriteNewFile(PathOn(u"mib.bin"), Pattern(1 << 20, 0));
    ASSERT_EQ(ZwQueryVolumeInformationFile(volume, &io, &size, sizeof(size), FileFsSizeInformation), STATUS_SUCCESS);
    EXPECT_EQ(size.AvailableAllocationUnits.QuadPart, FreeClustersOfImage(image, size.TotalAllocationUnits.QuadPart));
    // At least 512 and not exactly: 1 MiB / 2048 gives 512 clusters for the data, and the file
    // system may take more for its own records.
    EXPECT_GE(freeBefore - size.AvailableAllocationUnits.QuadPart, 512);
    EXPECT_EQ(ZwClose(volume), STATUS_SUCCESS);
}

// Makes each call at DISPATCH_LEVEL and expects exactly one violation that names the rule and the
// call. The missing volume and the bogus handle give the calls nothing real to work on, and the
// count of one shows that these bad arguments add no report of their own.
TEST_F(NtfsMachineTest, Operations_AbovePassiveLevel_RefusedByTheVerifier) {
    BootNtfs();
    std::u16string path = u"\\Device\\NoSuchVolume\\f";
    // UNICODE_STRING lengths are in bytes, two per character. The structure only points at path,
    // and attributes points at name, so all three must live until the last call has run.
    UNICODE_STRING name = {(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle;
    IO_STATUS_BLOCK io;
    UCHAR buffer[8];
    HANDLE bogus = reinterpret_cast<HANDLE>(0x4444);
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"ZwCreateFile", [&] { ZwCreateFile(&handle, GENERIC_READ, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0); }},
        {"ZwReadFile", [&] { ZwReadFile(bogus, nullptr, nullptr, nullptr, &io, buffer, 8, nullptr, nullptr); }},
        {"ZwWriteFile", [&] { ZwWriteFile(bogus, nullptr, nullptr, nullptr, &io, buffer, 8, nullptr, nullptr); }},
        {"ZwQueryVolumeInformationFile",
         [&] { ZwQueryVolumeInformationFile(bogus, &io, buffer, 8, FileFsSizeInformation); }},
        {"ZwFsControlFile",
         [&] { ZwFsControlFile(bogus, nullptr, nullptr, nullptr, &io, FSCTL_MARK_HANDLE, nullptr, 0, nullptr, 0); }},
        {"ZwDeleteFile", [&] { ZwDeleteFile(&attributes); }},
    };
    for (const auto& [call, run] : calls) {
        // A new capture for each call keeps the counts separate; otherwise the second call would
        // see two violations.
        VerifierCapture capture;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        run();
        // Lowered before the checks, so that the test framework's own work does not run at the
        // raised level.
        KeLowerIrql(old);
        auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), 1u) << call;
        EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_IRQL_NOT_PASSIVE) << call;
        EXPECT_EQ(violations[0].Call, call);
    }
}

// Arms each operation's fault site in turn and expects the injected status back. The arguments are
// otherwise valid, except that the last entry deletes g.bin, which does not exist because its
// create was made to fail; getting the injected status there shows that the fault comes before the
// name lookup.
TEST_F(NtfsMachineTest, FaultSites_EachOperationFailsWithTheInjectedStatus) {
    BootNtfs();
    WriteNewFile(PathOn(u"f.bin"), Pattern(100, 0));
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"f.bin"), GENERIC_ALL, 0, FILE_OPEN, &handle), STATUS_SUCCESS);
    IO_STATUS_BLOCK io;
    // Exactly the size of FILE_FS_SIZE_INFORMATION, so the volume query has no length error of its
    // own to report.
    UCHAR buffer[24];
    USHORT none = COMPRESSION_FORMAT_NONE;
    std::vector<std::pair<const char*, std::function<NTSTATUS()>>> calls = {
        {"ZwCreateFile", [&] { HANDLE h; return Create(PathOn(u"g.bin"), GENERIC_WRITE, 0, FILE_CREATE, &h); }},
        {"ZwReadFile", [&] { return ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 8, nullptr, nullptr); }},
        {"ZwWriteFile", [&] { return ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, buffer, 8, nullptr, nullptr); }},
        {"ZwQueryVolumeInformationFile",
         [&] { return ZwQueryVolumeInformationFile(handle, &io, buffer, 24, FileFsSizeInformation); }},
        {"ZwFsControlFile",
         [&] { return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_SET_COMPRESSION, &none, 2, nullptr, 0); }},
        {"ZwDeleteFile", [&] { return Delete(PathOn(u"g.bin")); }},
    };
    for (const auto& [site, call] : calls) {
        // Armed right before the call, so the first pass through this site is the one that fails.
        FaultSiteFailNth(site, 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(call(), STATUS_INSUFFICIENT_RESOURCES) << site;
    }
    // Nothing was created by the failed create.
    EXPECT_EQ(Delete(PathOn(u"g.bin")), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

// Unmounts the volume under an open handle. Transfers must then fail, the handle must stay valid
// until it is closed, and none of this may reach the volume.
TEST_F(NtfsMachineTest, HandleHeldAcrossUnmount_FailsDismountedAndClosesQuietly) {
    BootNtfs();
    WriteNewFile(PathOn(u"held.bin"), Pattern(4096, 0));
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"held.bin"), GENERIC_ALL, 0, FILE_OPEN, &handle), STATUS_SUCCESS);
    EXPECT_EQ(VerifierOpenHandleCount(), 1u);
    ASSERT_EQ(machine_->FileSystemAt(0)->Unmount(), STATUS_SUCCESS);
    // Counted after the unmount, which may itself read and write. From here on both counters must
    // stand still.
    uint64_t writesAfter = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write);
    uint64_t readsAfter = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Read);
    std::vector<UCHAR> back;
    EXPECT_EQ(Read(handle, &back, 10, 0), STATUS_VOLUME_DISMOUNTED);
    EXPECT_EQ(Write(handle, {1}, 0), STATUS_VOLUME_DISMOUNTED);
    EXPECT_EQ(VerifierOpenHandleCount(), 1u);  // still counted by the leak checks
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // Compared after the close, so this also covers a close that would try to write something back
    // to the dismounted volume.
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), writesAfter);
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Read), readsAfter);
}
