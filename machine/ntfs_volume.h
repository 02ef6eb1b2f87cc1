// NTFS on a volume of the machine, through libntfs-3g. Formatting runs mkntfs on the image when the
// volume is created. Mounting drives libntfs-3g over device operations of ours that send every
// read and write to the top of the volume's device stack (at PASSIVE_LEVEL, on the calling
// thread, waiting for completion), so filters see the file system's own I/O. A mounted volume
// serves the kernel's file operations (as their provider) and the machine's own: user-mode files,
// listing, relocation and fragmentation of free space. One lock per mounted volume serialises its
// libntfs-3g calls; volumes never wait on each other.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/device_stack.h"
#include "machine/ntfs_library.h"
#include "platform/file_system_provider.h"

// Formats the image at imagePath (which must exist with the volume's size) with mkntfs: a quick
// format with the volume's sector size and the configured cluster size. False with the reason in
// *error.
bool NtfsFormat(const std::string& imagePath, const VolumeConfig& config, std::string* error);

struct NtfsDirectoryEntry {
    std::u16string Name;
    bool Directory = false;
    ULONGLONG Size = 0;
    ULONG Attributes = 0;  // FILE_ATTRIBUTE_*
};

class NtfsVolume final : public FileSystemProvider,
                         private ntfs::Device,
                         public std::enable_shared_from_this<NtfsVolume> {
public:
    // Mounts the file system on the stack's volume. A volume left dirty by a crash is recovered
    // (its journal reset) on the way. On failure *error says why.
    static NTSTATUS Mount(DeviceStack& stack, std::shared_ptr<NtfsVolume>* volume, std::string* error);
    ~NtfsVolume() override;
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    // Writes everything out and unmounts. Opens still held afterwards fail their operations with
    // STATUS_VOLUME_DISMOUNTED and close without touching the volume.
    NTSTATUS Unmount();
    // The machine crashed: the file system's memory is released and nothing more is written.
    void Abandon();

    // FileSystemProvider: the kernel's opens and deletes.
    NTSTATUS Open(const FileOpenParameters& parameters, std::unique_ptr<FileSystemOpen>* open,
                  ULONG_PTR* information) override;
    NTSTATUS Delete(std::u16string_view path, bool caseInsensitive) override;

    // The entries of a folder ("\" for the root), the file system's own files left out.
    NTSTATUS List(std::u16string_view directory, std::vector<NtfsDirectoryEntry>* entries);
    // Moves a file's data to other clusters, as a defragmenter would; refused with
    // STATUS_ACCESS_DENIED while a handle protecting its clusters is open.
    NTSTATUS Relocate(std::u16string_view path);
    // Fills the volume so that its free space is `extents` separate runs that together hold
    // exactly a file of fileBytes (a little more when there are many extents, for the records
    // such a file needs): the next file of that size gets that many extents (or, with many, a
    // few fewer). The fillers live in the folder "\Fragmentation".
    NTSTATUS FragmentFreeSpace(ULONGLONG fileBytes, ULONG extents);

private:
    friend class NtfsOpen;
    struct OpenRecord {
        ULONGLONG File;  // MFT record number, or kVolumeFile
        ACCESS_MASK Access;
        ULONG Share;
        bool ProtectsClusters = false;
    };
    static constexpr ULONGLONG kVolumeFile = ~0ull;

    explicit NtfsVolume(DeviceStack& stack);

    // ntfs::Device: libntfs-3g's I/O (under mutex_), sent to the top of the stack.
    long long Read(void* buffer, long long count, long long offset) override;
    long long Write(const void* buffer, long long count, long long offset) override;
    unsigned long long SizeBytes() const override { return sizeBytes_; }
    unsigned SectorSize() const override { return sectorSize_; }
    NTSTATUS Transfer(bool write, ULONGLONG offset, void* buffer, ULONG length);

    // Helpers that run under mutex_ on a mounted volume.
    NTSTATUS OpenLocked(const FileOpenParameters& parameters, ULONGLONG* file, ULONG_PTR* information);
    NTSTATUS DeleteLocked(std::u16string_view path, bool caseInsensitive);
    // Creates a folder; STATUS_OBJECT_NAME_COLLISION when the name exists.
    NTSTATUS CreateFolderLocked(std::u16string_view path);
    NTSTATUS WriteFileLocked(std::u16string_view path, ULONGLONG bytes, bool create);
    NTSTATUS CheckShare(ULONGLONG file, ACCESS_MASK access, ULONG share) const;
    bool ProtectedLocked(ULONGLONG file) const;
    // The status of a failed libntfs-3g call: the volume's own failure when one was seen during
    // the call, else errno translated.
    NTSTATUS FailureStatus(int error) const;
    // The status of an operation that returned status: a failure of the device during it wins.
    NTSTATUS Completed(NTSTATUS status) const;

    DeviceStack& stack_;
    const std::u16string deviceName_;
    const ULONG sectorSize_;
    const ULONGLONG sizeBytes_;
    ULONG clusterSize_ = 0;

    mutable std::mutex mutex_;  // one libntfs-3g call at a time on this volume
    ntfs::Volume* volume_ = nullptr;                // guarded by mutex_; null once unmounted
    bool halted_ = false;                           // guarded by mutex_: the device refuses all I/O
    NTSTATUS deviceFailure_ = STATUS_SUCCESS;       // guarded by mutex_: last failure of the device
    std::map<uint64_t, OpenRecord> opens_;          // guarded by mutex_, by open id
    uint64_t nextOpenId_ = 1;                       // guarded by mutex_
};
