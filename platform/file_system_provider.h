// The file systems behind the Zw file operations (platform/zw_file.h). The machine mounts a file
// system on a volume and registers it under the volume's device name ("\Device\HarddiskVolume1");
// the Zw operations resolve an object name to the registered volume and the path inside it, check
// their arguments, handles and access, and leave the files themselves to the provider. Share
// access, the protection of marked handles and everything that touches the volume are the
// provider's, since user-mode opens of the same files go to it directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

// What an open asks for. Access holds file rights (generic rights already mapped).
struct FileOpenParameters {
    std::u16string_view Path;  // inside the volume, from its root ("\dir\name"); empty: the volume itself
    ACCESS_MASK Access = 0;
    ULONG ShareAccess = 0;     // FILE_SHARE_*
    ULONG Disposition = 0;     // FILE_OPEN ... FILE_OVERWRITE_IF
    ULONG CreateOptions = 0;   // FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, ... (others ignored)
    ULONG FileAttributes = 0;  // FILE_ATTRIBUTE_*, applied when the file is created or overwritten
    bool CaseInsensitive = false;
};

// One extent of a file: the virtual clusters up to NextVcn lie at Lcn (-1: not allocated).
struct FileExtent {
    LONGLONG NextVcn;
    LONGLONG Lcn;

    bool operator==(const FileExtent&) const = default;
};

// One open of a file or of the volume. Destroying it closes it (its share access is released);
// that also works, touching nothing, after the file system was unmounted.
class FileSystemOpen {
public:
    virtual ~FileSystemOpen() = default;
    virtual bool IsVolume() const = 0;
    // Path and volume, for leak reports.
    virtual std::string Describe() const = 0;

    // Transfers at a byte offset of the file; *transferred gets the bytes moved. Reads stop at the
    // end of the file (STATUS_END_OF_FILE when nothing is left); writes extend the file.
    virtual NTSTATUS Read(ULONGLONG offset, void* buffer, ULONG length, ULONG* transferred) = 0;
    virtual NTSTATUS Write(ULONGLONG offset, const void* buffer, ULONG length, ULONG* transferred) = 0;
    virtual NTSTATUS QueryEndOfFile(ULONGLONG* endOfFile) = 0;
    // Bytes per sector of the volume (the unit of unbuffered transfers).
    virtual ULONG SectorSize() const = 0;
    // The volume's geometry and free clusters.
    virtual NTSTATUS QuerySizeInformation(FILE_FS_SIZE_INFORMATION* information) = 0;
    // Compression on (COMPRESSION_FORMAT_DEFAULT, _LZNT1) or off (COMPRESSION_FORMAT_NONE).
    virtual NTSTATUS SetCompression(USHORT format) = 0;
    // The extents of the file's data, in file order, from VCN 0.
    virtual NTSTATUS QueryExtents(std::vector<FileExtent>* extents) = 0;
    // Marks this open as protecting the file's clusters; volume is an open of the same volume
    // (else STATUS_INVALID_PARAMETER).
    virtual NTSTATUS ProtectClusters(FileSystemOpen& volume) = 0;
};

class FileSystemProvider {
public:
    virtual ~FileSystemProvider() = default;
    // Opens as the parameters ask; *information receives FILE_CREATED, FILE_OPENED, ...
    virtual NTSTATUS Open(const FileOpenParameters& parameters, std::unique_ptr<FileSystemOpen>* open,
                          ULONG_PTR* information) = 0;
    // Deletes a file or an empty folder by its path inside the volume.
    virtual NTSTATUS Delete(std::u16string_view path, bool caseInsensitive) = 0;
};

// Registers the file system of the volume with this device name (replacing any before); a null
// provider removes the registration. Opens made earlier keep working or failing on their own.
void FileSystemRegister(const std::u16string& deviceName, std::shared_ptr<FileSystemProvider> provider);

// The provider whose device name the object name starts with (followed by a backslash or its
// end), with the rest of the name in *path; null when none matches.
std::shared_ptr<FileSystemProvider> FileSystemResolve(std::u16string_view objectName, bool caseInsensitive,
                                                      std::u16string_view* path);
