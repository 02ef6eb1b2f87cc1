// User-mode access to files, as programs on the machine (the backup agent's side) have it: open,
// read, write, list and delete files on the volumes' file systems by their full object names
// ("\Device\HarddiskVolume1\dir\name"). Opens take part in the same share-access rules as the
// kernel's, so a program can hold a file open against the driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/ntfs_volume.h"
#include "platform/file_system_provider.h"
#include "platform/zw_file.h"

using UserFileHandle = uint64_t;

struct UserFileOpen {
    ACCESS_MASK Access = GENERIC_READ;  // generic or file rights
    ULONG ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    ULONG Disposition = FILE_OPEN;
    ULONG Attributes = 0;     // FILE_ATTRIBUTE_* of a created file
    ULONG CreateOptions = 0;  // FILE_DIRECTORY_FILE to open or create a folder
};

class UserModeFiles {
public:
    UserModeFiles() = default;
    UserModeFiles(const UserModeFiles&) = delete;
    UserModeFiles& operator=(const UserModeFiles&) = delete;

    // Opens as ZwCreateFile would (names compared case-insensitively); *information receives
    // FILE_CREATED, FILE_OPENED, ... STATUS_OBJECT_PATH_NOT_FOUND for a volume without a file system.
    NTSTATUS Open(const std::u16string& path, const UserFileOpen& how, UserFileHandle* handle,
                  ULONG_PTR* information = nullptr);
    NTSTATUS Read(UserFileHandle handle, ULONGLONG offset, void* buffer, ULONG length, ULONG* transferred);
    NTSTATUS Write(UserFileHandle handle, ULONGLONG offset, const void* buffer, ULONG length);
    NTSTATUS Close(UserFileHandle handle);
    // The entries of a folder given by its full name ("\Device\HarddiskVolume1\").
    NTSTATUS List(const std::u16string& path, std::vector<NtfsDirectoryEntry>* entries);
    NTSTATUS Delete(const std::u16string& path);
    // Every program ends (shutdown): all files are closed.
    void CloseAll();

private:
    mutable std::mutex mutex_;
    std::map<UserFileHandle, std::shared_ptr<FileSystemOpen>> files_;  // guarded by mutex_
    UserFileHandle nextHandle_ = 4;                                    // guarded by mutex_
};
