// User-mode files: handles of the programs over the file systems' opens.
#include "machine/user_files.h"

#include "platform/security.h"
#include "platform/zw_file.h"

namespace {

// The mounted NTFS volume a full name is on, with the path inside it.
std::shared_ptr<NtfsVolume> VolumeOf(const std::u16string& name, std::u16string_view* path) {
    // The cast gives null both when no file system is mounted for the name and when the mounted
    // one is not NTFS, so List() and Delete() answer STATUS_OBJECT_PATH_NOT_FOUND in either case.
    return std::dynamic_pointer_cast<NtfsVolume>(FileSystemResolve(name, true, path));
}

}  // namespace

NTSTATUS UserModeFiles::Open(const std::u16string& path, const UserFileOpen& how, UserFileHandle* handle,
                             ULONG_PTR* information) {
    std::u16string_view inside;
    std::shared_ptr<FileSystemProvider> provider = FileSystemResolve(path, true, &inside);
    if (!provider) return STATUS_OBJECT_PATH_NOT_FOUND;
    FileOpenParameters parameters;
    parameters.Path = inside;
    parameters.Access = SecurityMapGenericFileAccess(how.Access);
    parameters.ShareAccess = how.ShareAccess;
    parameters.Disposition = how.Disposition;
    parameters.FileAttributes = how.Attributes;
    parameters.CreateOptions = how.CreateOptions;
    parameters.CaseInsensitive = true;
    std::unique_ptr<FileSystemOpen> open;
    ULONG_PTR done = 0;
    NTSTATUS status = provider->Open(parameters, &open, &done);
    if (!NT_SUCCESS(status)) return status;
    if (information) *information = done;
    // Taken only after the file system has finished the open, so a slow open holds up no other
    // handle. Values start at 4 and step by 4 and are not reused after a close.
    std::lock_guard<std::mutex> guard(mutex_);
    *handle = nextHandle_;
    nextHandle_ += 4;
    files_.emplace(*handle, std::move(open));
    return status;
}

NTSTATUS UserModeFiles::Read(UserFileHandle handle, ULONGLONG offset, void* buffer, ULONG length, ULONG* transferred) {
    std::shared_ptr<FileSystemOpen> open;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = files_.find(handle);
        if (it == files_.end()) return STATUS_INVALID_HANDLE;
        // The copied reference keeps the open alive once the lock is dropped: a Close() during the
        // read only removes the table entry, and the file closes when the read lets go.
        open = it->second;
    }
    *transferred = 0;
    return open->Read(offset, buffer, length, transferred);
}

NTSTATUS UserModeFiles::Write(UserFileHandle handle, ULONGLONG offset, const void* buffer, ULONG length) {
    std::shared_ptr<FileSystemOpen> open;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = files_.find(handle);
        if (it == files_.end()) return STATUS_INVALID_HANDLE;
        open = it->second;
    }
    ULONG transferred = 0;
    return open->Write(offset, buffer, length, &transferred);
}

NTSTATUS UserModeFiles::Close(UserFileHandle handle) {
    // Declared before the guard, hence destroyed after it: the file system's close work runs
    // without mutex_ held.
    std::shared_ptr<FileSystemOpen> open;  // closed once the lock is dropped
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = files_.find(handle);
    if (it == files_.end()) return STATUS_INVALID_HANDLE;
    open = std::move(it->second);
    files_.erase(it);
    return STATUS_SUCCESS;
}

NTSTATUS UserModeFiles::List(const std::u16string& path, std::vector<NtfsDirectoryEntry>* entries) {
    std::u16string_view inside;
    std::shared_ptr<NtfsVolume> volume = VolumeOf(path, &inside);
    if (!volume) return STATUS_OBJECT_PATH_NOT_FOUND;
    // A volume named without a trailing backslash leaves an empty inner path, which stands for the
    // root folder.
    return volume->List(inside.empty() ? u"\\" : inside, entries);
}

NTSTATUS UserModeFiles::Delete(const std::u16string& path) {
    std::u16string_view inside;
    std::shared_ptr<NtfsVolume> volume = VolumeOf(path, &inside);
    if (!volume) return STATUS_OBJECT_PATH_NOT_FOUND;
    return volume->Delete(inside, true);
}

void UserModeFiles::CloseAll() {
    // Swapping the table out makes every handle invalid at once under the lock; the files
    // themselves close when this map is destroyed at the end, unless a running Read() or Write()
    // still holds one.
    std::map<UserFileHandle, std::shared_ptr<FileSystemOpen>> closing;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closing.swap(files_);
    }
}
