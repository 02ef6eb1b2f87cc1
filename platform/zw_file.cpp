// Kernel file operations over the registered file systems: argument and handle checks, the access
// a file handle was opened with, the file position of synchronous opens, the layouts of the
// file-system controls, the PASSIVE_LEVEL rule and one fault-injection site per operation.
#include "platform/zw_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/file_system_provider.h"
#include "platform/host.h"
#include "platform/object_manager_internal.h"
#include "platform/verifier.h"

namespace {

// An open file or volume: the provider's open, the access granted, the options of the open and,
// for synchronous opens, the current position.
class FileObject final : public KernelObject {
public:
    // Takes over the provider's open. The access stored is what ZwCreateFile passed to the
    // provider, with generic rights and MAXIMUM_ALLOWED already resolved, so later checks can test
    // specific bits such as FILE_READ_DATA directly.
    FileObject(std::unique_ptr<FileSystemOpen> open, ACCESS_MASK access, ULONG options, std::u16string name)
        : Open(std::move(open)), GrantedAccess(access), Options(options), name_(std::move(name)) {}

    const char* TypeName() const override { return "File"; }
    std::string Describe() const override { return HostNarrow(name_); }

    // Either option makes the open synchronous; ZwCreateFile refuses the two together. Only such
    // opens have a usable position.
    bool Synchronous() const { return (Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0; }

    // The pointer never changes, and the open is released with the last reference to this object.
    // An operation holds its own shared_ptr, so the open outlives a handle closed while the
    // operation runs.
    const std::unique_ptr<FileSystemOpen> Open;
    const ACCESS_MASK GrantedAccess;
    const ULONG Options;
    std::mutex PositionMutex;  // one transfer at a time moves the position
    // Starts at 0 and moves only after a successful transfer on a synchronous open.
    ULONGLONG Position = 0;    // guarded by PositionMutex

private:
    const std::u16string name_;
};

// The checks every operation on an open file starts with: PASSIVE_LEVEL, the fault site, the
// status block, and the handle resolved to a file.
NTSTATUS EnterFileOperation(const char* call, HANDLE handle, PIO_STATUS_BLOCK ioStatus, std::shared_ptr<FileObject>* file) {
    // A failure in this function comes back without the status block being written, so callers
    // return it directly instead of going through Finish.
    NTSTATUS status = object_manager_internal::EnterPassiveOperation(call);
    if (status != STATUS_SUCCESS) return status;
    // Finish writes through this pointer without testing it, so the check has to come before any
    // call to it.
    if (ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
    return object_manager_internal::ReferenceHandleAs(handle, file);
}

// Fills both fields and hands the status back, so an operation can end in a single return
// statement. ioStatus must not be null.
NTSTATUS Finish(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information) {
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

// The object name and the provider of its volume. An unknown volume is a missing path.
NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, std::shared_ptr<FileSystemProvider>* provider,
                     std::u16string_view* name, std::u16string_view* path) {
    // The length must match exactly, not merely be large enough, and one unknown attribute bit is
    // enough to refuse the call. The outputs are views that own no characters; ZwCreateFile
    // therefore copies the name for the file object it keeps.
    if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        (attributes->Attributes & ~OBJ_VALID_ATTRIBUTES) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Opens relative to another handle are not offered: every caller names files in full.
    if (attributes->RootDirectory != nullptr) return STATUS_INVALID_PARAMETER;
    // The empty name is refused here because the next check reads the first character.
    if (!object_manager_internal::CountedStringView(attributes->ObjectName, name) || name->empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // "Device\X" stops here as bad syntax, while a well-formed name whose volume is not registered
    // gets as far as the null provider below and becomes STATUS_OBJECT_PATH_NOT_FOUND.
    if ((*name)[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    *provider = FileSystemResolve(*name, (attributes->Attributes & OBJ_CASE_INSENSITIVE) != 0, path);
    return *provider ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

// The byte offset a transfer starts at: explicit, or the position of a synchronous open (the
// end of the file for appending writes).
NTSTATUS TransferOffset(FileObject& file, PLARGE_INTEGER byteOffset, bool write, ULONGLONG* offset) {
    // The caller holds PositionMutex, since Position is read below. With HighPart -1, the two
    // special LowPart values are the 64-bit numbers -2 (current position) and -1 (end of file), so
    // both must be recognised before negative offsets are refused.
    bool usePosition = byteOffset == nullptr ||
                       (byteOffset->u.HighPart == -1 && byteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
    bool toEnd = write && byteOffset != nullptr && byteOffset->u.HighPart == -1 &&
                 byteOffset->u.LowPart == FILE_WRITE_TO_END_OF_FILE;
    // Appending does not depend on the position, so it also works on an open that is not
    // synchronous.
    if (toEnd) return file.Open->QueryEndOfFile(offset);
    if (usePosition) {
        // Without synchronous I/O no position is maintained, so the caller must give an explicit
        // offset.
        if (!file.Synchronous()) return STATUS_INVALID_PARAMETER;
        *offset = file.Position;
        return STATUS_SUCCESS;
    }
    // Catches the remaining negative values, including -1 on a read, because the end-of-file
    // marker counts only for writes.
    if (byteOffset->QuadPart < 0) return STATUS_INVALID_PARAMETER;
    *offset = static_cast<ULONGLONG>(byteOffset->QuadPart);
    return STATUS_SUCCESS;
}

// The common path of ZwReadFile and ZwWriteFile.
NTSTATUS Transfer(const char* call, HANDLE handle, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                  PLARGE_INTEGER byteOffset, bool write) {
    std::shared_ptr<FileObject> file;
    NTSTATUS status = EnterFileOperation(call, handle, ioStatus, &file);
    if (status != STATUS_SUCCESS) return status;
    // A volume handle can be queried and sent controls, but data transfers are refused before
    // access or buffer are looked at.
    if (file->Open->IsVolume()) return Finish(ioStatus, STATUS_INVALID_DEVICE_REQUEST, 0);
    ACCESS_MASK needed = write ? FILE_WRITE_DATA | FILE_APPEND_DATA : FILE_READ_DATA;
    // One of the needed bits is enough: a write passes with either FILE_WRITE_DATA or
    // FILE_APPEND_DATA.
    if ((file->GrantedAccess & needed) == 0) return Finish(ioStatus, STATUS_ACCESS_DENIED, 0);
    // A null buffer is accepted for a zero-length transfer, which still goes through to the
    // provider.
    if (length != 0 && buffer == nullptr) return Finish(ioStatus, STATUS_INVALID_USER_BUFFER, 0);

    // Held from choosing the offset until the position is updated. If it were released in between,
    // two reads on one handle could start at the same position and return the same bytes.
    std::lock_guard<std::mutex> guard(file->PositionMutex);
    ULONGLONG offset = 0;
    status = TransferOffset(*file, byteOffset, write, &offset);
    if (status != STATUS_SUCCESS) return Finish(ioStatus, status, 0);
    ULONG sector = file->Open->SectorSize();
    // Tested after the offset is resolved, so a current position or end of file that is not on a
    // sector boundary fails too. With 512-byte sectors, offset 1024 and length 1000 are refused
    // because 1000 % 512 is 488.
    if ((file->Options & FILE_NO_INTERMEDIATE_BUFFERING) != 0 && (offset % sector != 0 || length % sector != 0)) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    ULONG transferred = 0;
    status = write ? file->Open->Write(offset, buffer, length, &transferred)
                   : file->Open->Read(offset, buffer, length, &transferred);
    // Moves by the bytes actually transferred, not those requested, and an explicit offset moves
    // the position as well: 512 bytes read at 4096 leave it at 4608. A failed transfer leaves it
    // alone.
    if (NT_SUCCESS(status) && file->Synchronous()) file->Position = offset + transferred;
    return Finish(ioStatus, status, NT_SUCCESS(status) ? transferred : 0);
}

NTSTATUS GetRetrievalPointers(FileObject& file, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                              ULONG_PTR* information) {
    // Works on files only. The extents are fetched from the provider as a whole, then the part
    // from the starting VCN onwards is copied as far as the output has room.
    if (file.Open->IsVolume() || input == nullptr || inputLength < sizeof(STARTING_VCN_INPUT_BUFFER)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Demanding the full structure, which includes one extent entry, keeps the subtraction of the
    // header below from wrapping and guarantees room for at least one extent.
    if (output == nullptr || outputLength < sizeof(RETRIEVAL_POINTERS_BUFFER)) return STATUS_BUFFER_TOO_SMALL;
    LONGLONG startingVcn = static_cast<PSTARTING_VCN_INPUT_BUFFER>(input)->StartingVcn.QuadPart;
    if (startingVcn < 0) return STATUS_INVALID_PARAMETER;
    std::vector<FileExtent> extents;
    NTSTATUS status = file.Open->QueryExtents(&extents);
    if (status != STATUS_SUCCESS) return status;
    // The answer starts with the extent holding the starting VCN, from that extent's start.
    LONGLONG extentStart = 0;
    // Skips extents that end at or before the starting VCN, which relies on NextVcn rising through
    // the list. With NextVcn values 10, 25 and 40 and a start of 12, the first is skipped, so
    // first is 1 and extentStart is 10.
    size_t first = 0;
    while (first < extents.size() && extents[first].NextVcn <= startingVcn) extentStart = extents[first++].NextVcn;
    // Reached when the start is at or past the last NextVcn (40 in that example), and also for a
    // file with no extents.
    if (first == extents.size()) return STATUS_END_OF_FILE;

    auto* pointers = static_cast<PRETRIEVAL_POINTERS_BUFFER>(output);
    const ULONG header = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
    const ULONG entry = sizeof(pointers->Extents[0]);
    // Whole entries only. With a 16-byte header and 16-byte entries, 50 bytes of output give (50 -
    // 16) / 16 = 2 entries; if three extents remain, two are returned, 48 bytes are reported and
    // the result is STATUS_BUFFER_OVERFLOW.
    size_t room = (outputLength - header) / entry;
    size_t count = std::min(room, extents.size() - first);
    pointers->ExtentCount = static_cast<ULONG>(count);
    pointers->StartingVcn.QuadPart = extentStart;
    // Lengths are not stored: an extent runs from the previous NextVcn, or from StartingVcn for
    // the first entry, up to its own NextVcn.
    for (size_t i = 0; i < count; ++i) {
        pointers->Extents[i].NextVcn.QuadPart = extents[first + i].NextVcn;
        pointers->Extents[i].Lcn.QuadPart = extents[first + i].Lcn;
    }
    *information = header + count * entry;
    // The overflow status still comes with valid entries and a byte count. A caller continues by
    // asking again with the last NextVcn it received as the starting VCN.
    return count < extents.size() - first ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS MarkHandle(FileObject& file, PVOID input, ULONG inputLength) {
    if (file.Open->IsVolume() || input == nullptr || inputLength < sizeof(MARK_HANDLE_INFO)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copied so that the input needs no particular alignment and the checks below all see the same
    // values.
    MARK_HANDLE_INFO info;
    memcpy(&info, input, sizeof(info));
    std::shared_ptr<FileObject> volume;
    // This reference keeps the volume's open alive until ProtectClusters has returned, even if its
    // handle is closed meanwhile.
    NTSTATUS status = object_manager_internal::ReferenceHandleAs(info.VolumeHandle, &volume);
    if (status != STATUS_SUCCESS) return status;
    // The volume handle is checked before the flags, so it must be valid even when no protection
    // is requested.
    if (!volume->Open->IsVolume()) return STATUS_INVALID_PARAMETER;
    if ((info.HandleInfo & ~(MARK_HANDLE_PROTECT_CLUSTERS | MARK_HANDLE_TXF_SYSTEM_LOG | MARK_HANDLE_NOT_TXF_SYSTEM_LOG)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The two TXF flags are accepted but have no effect of their own.
    if ((info.HandleInfo & MARK_HANDLE_PROTECT_CLUSTERS) == 0) return STATUS_SUCCESS;
    return file.Open->ProtectClusters(*volume->Open);
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
    UNREFERENCED_PARAMETER(AllocationSize);
    UNREFERENCED_PARAMETER(EaBuffer);
    UNREFERENCED_PARAMETER(EaLength);
    // The entry checks are separate steps here, unlike in the other operations, so that an
    // injected failure finds the handle already cleared and a status block to fill.
    VerifierRequirePassive("ZwCreateFile");
    if (FileHandle == nullptr || IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    // The handle is cleared before anything can fail, so callers can tell whether they must close.
    *FileHandle = nullptr;
    NTSTATUS status = FaultSiteCheck("ZwCreateFile");
    if (status != STATUS_SUCCESS) return Finish(IoStatusBlock, status, 0);
    // Unknown bits and contradictory pairs are refused before the name is resolved, so the
    // provider never sees them. Dispositions are consecutive from 0 to 5, which makes one upper
    // bound sufficient.
    if ((FileAttributes & ~FILE_ATTRIBUTE_VALID_FLAGS) != 0 || (ShareAccess & ~FILE_SHARE_VALID_FLAGS) != 0 ||
        CreateDisposition > FILE_MAXIMUM_DISPOSITION || (CreateOptions & ~FILE_VALID_OPTION_FLAGS) != 0 ||
        ((CreateOptions & FILE_SYNCHRONOUS_IO_ALERT) && (CreateOptions & FILE_SYNCHRONOUS_IO_NONALERT)) ||
        ((CreateOptions & FILE_DIRECTORY_FILE) && (CreateOptions & FILE_NON_DIRECTORY_FILE))) {
        return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    }
    std::shared_ptr<FileSystemProvider> provider;
    std::u16string_view name, path;
    status = ResolveName(ObjectAttributes, &provider, &name, &path);
    if (status != STATUS_SUCCESS) return Finish(IoStatusBlock, status, 0);

    FileOpenParameters parameters;
    parameters.Path = path;
    parameters.Access = SecurityMapGenericFileAccess(DesiredAccess);
    // MAXIMUM_ALLOWED is a request, not a right, so it is replaced by full file access. This
    // happens before the open, so the provider works with the same access the handle will later be
    // checked against.
    if (parameters.Access & MAXIMUM_ALLOWED) parameters.Access = (parameters.Access & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
    parameters.ShareAccess = ShareAccess;
    parameters.Disposition = CreateDisposition;
    parameters.CreateOptions = CreateOptions;
    parameters.FileAttributes = FileAttributes;
    parameters.CaseInsensitive = (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
    std::unique_ptr<FileSystemOpen> open;
    ULONG_PTR information = 0;
    status = provider->Open(parameters, &open, &information);
    // The handle is still null on this path. Success codes other than STATUS_SUCCESS carry on and
    // are returned to the caller along with the new handle.
    if (!NT_SUCCESS(status)) return Finish(IoStatusBlock, status, 0);
    *FileHandle = object_manager_internal::InsertHandle(
        std::make_shared<FileObject>(std::move(open), parameters.Access, CreateOptions, std::u16string(name)));
    return Finish(IoStatusBlock, status, information);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    // No event is set and no APC is queued, so a caller must take completion from the return
    // itself and not wait for either.
    UNREFERENCED_PARAMETER(Event);
    UNREFERENCED_PARAMETER(ApcRoutine);
    UNREFERENCED_PARAMETER(ApcContext);
    UNREFERENCED_PARAMETER(Key);
    return Transfer("ZwReadFile", FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, false);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    UNREFERENCED_PARAMETER(Event);
    UNREFERENCED_PARAMETER(ApcRoutine);
    UNREFERENCED_PARAMETER(ApcContext);
    UNREFERENCED_PARAMETER(Key);
    // The last argument selects the write access mask, the provider's Write and the end-of-file
    // offset.
    return Transfer("ZwWriteFile", FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, true);
}

NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    std::shared_ptr<FileObject> file;
    NTSTATUS status = EnterFileOperation("ZwQueryVolumeInformationFile", FileHandle, IoStatusBlock, &file);
    if (status != STATUS_SUCCESS) return status;
    // The class is judged before the length and the buffer, so an unsupported class is reported as
    // such whatever buffer comes with it. File and volume handles are both accepted.
    if (FsInformationClass != FileFsSizeInformation) return Finish(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
    if (Length < sizeof(FILE_FS_SIZE_INFORMATION)) return Finish(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
    if (FsInformation == nullptr) return Finish(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    // Filled locally first, so a failed query leaves the caller's buffer untouched.
    FILE_FS_SIZE_INFORMATION information;
    status = file->Open->QuerySizeInformation(&information);
    if (status != STATUS_SUCCESS) return Finish(IoStatusBlock, status, 0);
    memcpy(FsInformation, &information, sizeof(information));
    return Finish(IoStatusBlock, STATUS_SUCCESS, sizeof(information));
}

NTSTATUS ZwFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                         PVOID OutputBuffer, ULONG OutputBufferLength) {
    UNREFERENCED_PARAMETER(Event);
    UNREFERENCED_PARAMETER(ApcRoutine);
    UNREFERENCED_PARAMETER(ApcContext);
    std::shared_ptr<FileObject> file;
    NTSTATUS status = EnterFileOperation("ZwFsControlFile", FileHandle, IoStatusBlock, &file);
    if (status != STATUS_SUCCESS) return status;
    // The access bits of the control code must have been granted to the handle.
    ULONG access = ACCESS_FROM_CTL_CODE(FsControlCode);
    // FSCTL_SET_COMPRESSION carries both access bits and so needs read and write data access; the
    // other three codes handled below are FILE_ANY_ACCESS and pass with any handle.
    if (((access & FILE_READ_ACCESS) && !(file->GrantedAccess & FILE_READ_DATA)) ||
        ((access & FILE_WRITE_ACCESS) && !(file->GrantedAccess & FILE_WRITE_DATA))) {
        return Finish(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    }
    // Stays 0 unless a control writes output, so failures and input-only controls report no bytes.
    ULONG_PTR information = 0;
    switch (FsControlCode) {
        case FSCTL_SET_COMPRESSION:
            if (file->Open->IsVolume() || InputBuffer == nullptr || InputBufferLength < sizeof(USHORT)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            USHORT format;
            memcpy(&format, InputBuffer, sizeof(format));
            // Formats 0 to 2 reach the provider; anything higher is refused here.
            status = format <= COMPRESSION_FORMAT_LZNT1 ? file->Open->SetCompression(format) : STATUS_INVALID_PARAMETER;
            break;
        case FSCTL_GET_RETRIEVAL_POINTERS:
            status = GetRetrievalPointers(*file, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength,
                                          &information);
            break;
        case FSCTL_GET_RETRIEVAL_POINTER_BASE:
            // The reverse of the other controls: this one needs a volume handle and refuses a
            // file.
            if (!file->Open->IsVolume()) {
                status = STATUS_INVALID_PARAMETER;
            } else if (OutputBuffer == nullptr || OutputBufferLength < sizeof(RETRIEVAL_POINTER_BASE)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                // Cluster 0 is the volume's first sector.
                static_cast<PRETRIEVAL_POINTER_BASE>(OutputBuffer)->FileAreaOffset.QuadPart = 0;
                information = sizeof(RETRIEVAL_POINTER_BASE);
                status = STATUS_SUCCESS;
            }
            break;
        case FSCTL_MARK_HANDLE:
            status = MarkHandle(*file, InputBuffer, InputBufferLength);
            break;
        default:
            // The access check above comes first, so an unknown code whose access bits the handle
            // lacks gives STATUS_ACCESS_DENIED instead.
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    return Finish(IoStatusBlock, status, information);
}

NTSTATUS ZwDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes) {
    // There is no status block, so every outcome is reported through the return value alone. No
    // handle or file object is created; the provider deletes by path.
    NTSTATUS status = object_manager_internal::EnterPassiveOperation("ZwDeleteFile");
    if (status != STATUS_SUCCESS) return status;
    std::shared_ptr<FileSystemProvider> provider;
    std::u16string_view name, path;
    status = ResolveName(ObjectAttributes, &provider, &name, &path);
    if (status != STATUS_SUCCESS) return status;
    // An empty path is what remains when the name stops at the volume, so it is refused before the
    // provider is asked to delete anything.
    if (path.empty()) return STATUS_ACCESS_DENIED;  // the volume itself
    return provider->Delete(path, (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0);
}
