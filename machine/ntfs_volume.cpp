// NTFS volumes: formatting with mkntfs, the block device under libntfs-3g (the volume's stack),
// path resolution, opens with share access, file I/O, extents, and the machine's own operations.
#include "machine/ntfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host.h"
#include "platform/zw_file.h"

namespace {

// One minute, in milliseconds, handed to HostRunProcess as the limit for a mkntfs run.
constexpr int kFormatTimeoutMilliseconds = 60000;
// Largest single request the device sends down.
constexpr ULONG kMaxTransfer = 16u << 20;
// Access bits grouped by the sharing they need: executing counts as reading and appending as
// writing, so an open for FILE_EXECUTE alone still needs the other opens to grant FILE_SHARE_READ.
constexpr ACCESS_MASK kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
// FragmentFreeSpace gives each call a numbered folder below this one, so a candidate hole has a
// path like \Fragmentation\1\hole-0.
const std::u16string kFragmentationFolder = u"\\Fragmentation";

// A name is 1 to 255 UTF-16 units, the NTFS limit, without control characters, wildcards or
// reserved characters. Refusing ':' also keeps stream names out of paths. The backslash needs no
// test because SplitPath has already cut the path there.
bool ValidComponent(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
            c == u'|') {
            return false;
        }
    }
    return true;
}

// "\a\b\c" as its components; false for a malformed path. "\" is the root (no components).
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* components) {
    components->clear();
    if (path.empty() || path[0] != u'\\') return false;
    if (path.size() == 1) return true;
    size_t start = 1;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view name = path.substr(start, end == path.npos ? path.npos : end - start);
        // Empty components are malformed, so "\a\\b" and "\a\" both fail. For "\a\" the second
        // round starts at 3, the length of the path, where substr still succeeds and gives an
        // empty name.
        if (!ValidComponent(name)) return false;
        // The components are views into path, so they hold only as long as the caller's string
        // does.
        components->push_back(name);
        if (end == path.npos) return true;
        start = end + 1;
    }
}

// An open inode, closed when the scope ends. An inode opened in a folder that is open too is
// closed through that folder, whose entry for it may have to change.
class InodeRef {
public:
    explicit InodeRef(ntfs::Inode* inode = nullptr, ntfs::Inode* directory = nullptr)
        : inode_(inode), directory_(directory) {}
    // The result of this close is lost. Code that changed an inode therefore calls Close itself
    // and checks it, and leaves the destructor to the early returns.
    ~InodeRef() { Close(); }
    InodeRef(const InodeRef&) = delete;
    InodeRef& operator=(const InodeRef&) = delete;
    ntfs::Inode* get() const { return inode_; }
    explicit operator bool() const { return inode_ != nullptr; }
    // Hands the inode over without closing it; whoever receives it must close it.
    ntfs::Inode* release() { return std::exchange(inode_, nullptr); }
    void Reset(ntfs::Inode* inode, ntfs::Inode* directory = nullptr) {
        Close();
        inode_ = inode;
        directory_ = directory;
    }
    // Writes the inode out and closes it: 0, or -1 with errno set.
    int Close() {
        // The pointer is cleared before the close, so a second Close or the destructor does
        // nothing, even when this close fails.
        ntfs::Inode* inode = std::exchange(inode_, nullptr);
        if (!inode) return 0;
        return directory_ ? ntfs::CloseInodeInDirectory(inode, directory_) : ntfs::CloseInode(inode);
    }

private:
    ntfs::Inode* inode_;
    ntfs::Inode* directory_;
};

// A path resolved to the folder of its last component, and that component's record.
struct ResolvedPath {
    // Owns the open folder. Inodes closed through it must go first, so the callers declare their
    // InodeRef after the ResolvedPath: locals are destroyed in reverse order.
    InodeRef Parent;
    std::u16string_view Name;             // empty for the root
    uint64_t Reference = ntfs::kMissing;  // of the last component
    std::u16string StoredName;            // of the last component as its folder holds it
};

// Walks down from the root holding the current folder open, and leaves the last one in Parent. For
// "\a\b\c" it opens a and b, then looks c up in b. A missing last component is still
// STATUS_SUCCESS, with Reference set to kMissing, because a create needs the folder; callers must
// test for it. Name points into path.
NTSTATUS Resolve(ntfs::Volume* volume, std::u16string_view path, bool caseInsensitive, ResolvedPath* resolved) {
    std::vector<std::u16string_view> components;
    if (!SplitPath(path, &components)) return STATUS_OBJECT_NAME_INVALID;
    InodeRef directory(ntfs::OpenInode(volume, ntfs::kRootRecord));
    if (!directory) return STATUS_FILE_CORRUPT_ERROR;
    // The root has no folder above it: Parent stays null and Name empty, which is how DeleteLocked
    // recognises it.
    if (components.empty()) {
        resolved->Reference = ntfs::kRootRecord;
        return STATUS_SUCCESS;
    }
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        std::u16string stored;
        uint64_t reference = ntfs::LookUp(directory.get(), components[i], caseInsensitive, &stored);
        if (reference == ntfs::kMissing) return STATUS_OBJECT_PATH_NOT_FOUND;
        InodeRef next(ntfs::OpenInode(volume, reference));
        // A file in the middle of a path ends the walk the same way as a missing folder, since
        // nothing can lie below it.
        if (!next || !ntfs::IsDirectory(next.get())) return STATUS_OBJECT_PATH_NOT_FOUND;
        // The child is already open when Reset closes its parent. Releasing it from next keeps it
        // from being closed at the end of the round.
        directory.Reset(next.release());
    }
    resolved->Name = components.back();
    resolved->Reference = ntfs::LookUp(directory.get(), resolved->Name, caseInsensitive, &resolved->StoredName);
    // The folder passes to the caller still open, so that the last component can be created,
    // opened or deleted through it.
    resolved->Parent.Reset(directory.release());
    return STATUS_SUCCESS;
}

// The record number inside an MFT reference (the top 16 bits are its sequence number).
ULONGLONG RecordOf(uint64_t reference) { return reference & 0x0000FFFFFFFFFFFFull; }

}  // namespace

// --- Formatting -----------------------------------------------------------------------------------

bool NtfsFormat(const std::string& imagePath, const VolumeConfig& config, std::string* error) {
    ULONG cluster = config.ClusterSize;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is refused.
    if (cluster < 512 || cluster > 65536 || (cluster & (cluster - 1)) != 0 || cluster < config.SectorSize) {
        *error = "cluster size " + std::to_string(cluster) + " is not a power of two from the sector size to 64 KiB";
        return false;
    }
    // mkntfs is an administrator's tool: often outside an ordinary user's PATH.
    std::string program = "mkntfs";
    // With neither file present the bare name stays, and finding it is left to the process launch.
    for (const char* candidate : {"/usr/sbin/mkntfs", "/sbin/mkntfs"}) {
        if (HostFileExists(candidate)) {
            program = candidate;
            break;
        }
    }
    // --force is needed because mkntfs otherwise refuses a target that is not a block device, and
    // an image is a plain file. The start, heads and sectors are given as zeros since an image has
    // no disk geometry to ask for. --fast skips zeroing the volume.
    std::vector<std::string> command = {program, "--fast", "--quiet", "--force",
                                        "--sector-size", std::to_string(config.SectorSize),
                                        "--cluster-size", std::to_string(cluster),
                                        "--partition-start", "0", "--heads", "0", "--sectors-per-track", "0",
                                        "--label", "Volume" + std::to_string(config.Number), imagePath};
    std::string output;
    // Starts at -1 so that the message does not report exit 0 for a process that never set it.
    int exitCode = -1;
    if (!HostRunProcess(command, kFormatTimeoutMilliseconds, &output, &exitCode) || exitCode != 0) {
        *error = "mkntfs failed (exit " + std::to_string(exitCode) + "): " + output;
        return false;
    }
    return true;
}

// --- The device under the file system ------------------------------------------------------------

NTSTATUS NtfsVolume::Transfer(bool write, ULONGLONG offset, void* buffer, ULONG length) {
    // Once Abandon has set halted_, nothing reaches the stack any more, not even what a forced
    // unmount tries to write.
    if (halted_) return STATUS_DEVICE_REMOVED;
    for (ULONG done = 0; done < length;) {
        // A transfer of 40 MiB goes down as requests of 16, 16 and 8 MiB. The limit is a multiple
        // of the sector size, so the pieces stay aligned when the offset is.
        ULONG chunk = std::min(length - done, kMaxTransfer);
        ULONG_PTR transferred = 0;
        UCHAR* at = static_cast<UCHAR*>(buffer) + done;
        NTSTATUS status = write ? stack_.Write(offset + done, at, chunk, &transferred)
                                : stack_.Read(offset + done, at, chunk, &transferred);
        // A short transfer counts as a failure, so callers get either the whole range or an error.
        if (NT_SUCCESS(status) && transferred != chunk) status = STATUS_UNEXPECTED_IO_ERROR;
        if (!NT_SUCCESS(status)) {
            // libntfs-3g only sees errno EIO from Read and Write. The real status is kept here for
            // Completed and FailureStatus to report; a later failure in the same operation
            // replaces it.
            deviceFailure_ = status;
            return status;
        }
        done += chunk;
    }
    return STATUS_SUCCESS;
}

// Called by libntfs-3g from inside an operation that already holds mutex_, so neither this nor
// Write may lock it: std::mutex cannot be taken twice by one thread.
long long NtfsVolume::Read(void* buffer, long long count, long long offset) {
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // Reading at or past the end gives 0 bytes, and a range that crosses the end is cut there, as
    // with a file.
    if ((ULONGLONG)offset >= sizeBytes_) return 0;
    count = std::min<long long>(count, (long long)(sizeBytes_ - offset));
    // Whole sectors go straight into the caller's buffer, anything else through a bounce buffer.
    ULONGLONG start = (ULONGLONG)offset / sectorSize_ * sectorSize_;
    // Rounds the end up to a sector as start is rounded down. With 512-byte sectors, 1000 bytes at
    // offset 700 become the range 512 to 2048: a bounce buffer of 1536 bytes, from which the copy
    // starts at index 188.
    ULONGLONG end = ((ULONGLONG)(offset + count) + sectorSize_ - 1) / sectorSize_ * sectorSize_;
    NTSTATUS status;
    if (start == (ULONGLONG)offset && end == (ULONGLONG)(offset + count)) {
        status = Transfer(false, start, buffer, (ULONG)count);
    } else {
        std::vector<UCHAR> bounce(end - start);
        status = Transfer(false, start, bounce.data(), (ULONG)bounce.size());
        if (NT_SUCCESS(status)) memcpy(buffer, bounce.data() + (offset - start), (size_t)count);
    }
    if (!NT_SUCCESS(status)) {
        errno = EIO;
        return -1;
    }
    return count;
}

long long NtfsVolume::Write(const void* buffer, long long count, long long offset) {
    // Unlike a read, a write that crosses the end is refused whole, with ENOSPC, before anything
    // is transferred.
    if (count < 0 || offset < 0 || (ULONGLONG)(offset + count) > sizeBytes_) {
        errno = count < 0 || offset < 0 ? EINVAL : ENOSPC;
        return -1;
    }
    ULONGLONG start = (ULONGLONG)offset / sectorSize_ * sectorSize_;
    ULONGLONG end = ((ULONGLONG)(offset + count) + sectorSize_ - 1) / sectorSize_ * sectorSize_;
    NTSTATUS status;
    if (start == (ULONGLONG)offset && end == (ULONGLONG)(offset + count)) {
        // The cast only serves Transfer's shared signature; with write set, the buffer is passed
        // on to stack_.Write.
        status = Transfer(true, start, const_cast<void*>(buffer), (ULONG)count);
    } else {
        // Read-modify-write of the sectors the range covers in part.
        std::vector<UCHAR> bounce(end - start);
        // The sectors must be read first: the bounce buffer starts as zeros, which would otherwise
        // overwrite the neighbouring bytes in the first and last sector.
        status = Transfer(false, start, bounce.data(), (ULONG)bounce.size());
        if (NT_SUCCESS(status)) {
            memcpy(bounce.data() + (offset - start), buffer, (size_t)count);
            status = Transfer(true, start, bounce.data(), (ULONG)bounce.size());
        }
    }
    if (!NT_SUCCESS(status)) {
        errno = EIO;
        return -1;
    }
    return count;
}

// A failure the operation reports itself is kept. This works only if deviceFailure_ was cleared
// when the operation began, which each public operation does under the lock.
NTSTATUS NtfsVolume::Completed(NTSTATUS status) const {
    // libntfs-3g lets some failed writes pass (folder entries written as a side effect): a
    // failure of the device during the operation fails the operation all the same.
    return NT_SUCCESS(status) && !NT_SUCCESS(deviceFailure_) ? deviceFailure_ : status;
}

NTSTATUS NtfsVolume::FailureStatus(int error) const {
    // The device's own status wins over errno, which would only say EIO. Callers pass errno
    // straight after the failing call, before another call can change it.
    if (!NT_SUCCESS(deviceFailure_)) return deviceFailure_;
    switch (error) {
        case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
        case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
        case ENOSPC: return STATUS_DISK_FULL;
        case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
        case EACCES:
        case EPERM: return STATUS_ACCESS_DENIED;
        case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
        case EINVAL: return STATUS_INVALID_PARAMETER;
        case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
        case EOPNOTSUPP: return STATUS_NOT_SUPPORTED;
        default: return STATUS_IO_DEVICE_ERROR;
    }
}

// --- Mounting -------------------------------------------------------------------------------------

NtfsVolume::NtfsVolume(DeviceStack& stack)
    : stack_(stack),
      deviceName_(stack.GetVolume().Config().DeviceName()),
      sectorSize_(stack.GetVolume().Config().SectorSize),
      sizeBytes_(stack.GetVolume().Config().SizeBytes) {}

// Drops whatever was not written out. An orderly end calls Unmount first, after which Abandon
// finds no volume to free.
NtfsVolume::~NtfsVolume() { Abandon(); }

// The object is held by shared_ptr from the start because Open hands out references through
// shared_from_this. The guard is declared after mounted, so on failure the mutex is unlocked
// before the destructor locks it again in Abandon.
NTSTATUS NtfsVolume::Mount(DeviceStack& stack, std::shared_ptr<NtfsVolume>* volume, std::string* error) {
    std::shared_ptr<NtfsVolume> mounted(new NtfsVolume(stack));
    std::lock_guard<std::mutex> guard(mounted->mutex_);
    // The object passes itself as the device. Its destructor unmounts before any member goes away,
    // so the device outlives the mounted volume as ntfs::Mount requires.
    mounted->volume_ = ntfs::Mount(HostNarrow(mounted->deviceName_), mounted.get());
    if (!mounted->volume_) {
        *error = std::string("cannot mount NTFS: ") + strerror(errno);
        // A failure of the device is told apart from readable content that does not mount as NTFS.
        return NT_SUCCESS(mounted->deviceFailure_) ? STATUS_UNRECOGNIZED_VOLUME : mounted->deviceFailure_;
    }
    mounted->clusterSize_ = ntfs::GetGeometry(mounted->volume_).ClusterSize;
    *volume = std::move(mounted);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsVolume::Unmount() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Unmounting twice is harmless: the second call finds null and succeeds.
    if (!volume_) return STATUS_SUCCESS;
    deviceFailure_ = STATUS_SUCCESS;
    // volume_ becomes null even if writing out fails, so there is no second try. Remaining
    // NtfsOpen objects stay valid, but their operations now return STATUS_VOLUME_DISMOUNTED.
    return ntfs::Unmount(std::exchange(volume_, nullptr), false) == 0 ? STATUS_SUCCESS : FailureStatus(errno);
}

void NtfsVolume::Abandon() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Must come before the unmount, so that writes made while freeing the volume fail in Transfer
    // instead of reaching the disk.
    halted_ = true;
    if (volume_) ntfs::Unmount(std::exchange(volume_, nullptr), true);
}

// --- Opens ----------------------------------------------------------------------------------------

NTSTATUS NtfsVolume::CheckShare(ULONGLONG file, ACCESS_MASK access, ULONG share) const {
    // Opens that neither read, write nor delete take no part in sharing.
    const ACCESS_MASK shared = kReadAccess | kWriteAccess | DELETE;
    if ((access & shared) == 0) return STATUS_SUCCESS;
    for (const auto& [id, other] : opens_) {
        if (other.File != file || (other.Access & shared) == 0) continue;
        // Sharing is checked both ways: what this open wants against what the other allows, then
        // the reverse. If a file is open for reading with only FILE_SHARE_READ, a new open for
        // writing fails on the second test, however much it shares itself.
        bool conflict = ((access & kReadAccess) && !(other.Share & FILE_SHARE_READ)) ||
                        ((access & kWriteAccess) && !(other.Share & FILE_SHARE_WRITE)) ||
                        ((access & DELETE) && !(other.Share & FILE_SHARE_DELETE)) ||
                        ((other.Access & kReadAccess) && !(share & FILE_SHARE_READ)) ||
                        ((other.Access & kWriteAccess) && !(share & FILE_SHARE_WRITE)) ||
                        ((other.Access & DELETE) && !(share & FILE_SHARE_DELETE));
        if (conflict) return STATUS_SHARING_VIOLATION;
    }
    return STATUS_SUCCESS;
}

// The caller holds mutex_, as for the other methods whose names end in Locked.
bool NtfsVolume::ProtectedLocked(ULONGLONG file) const {
    for (const auto& [id, open] : opens_) {
        if (open.File == file && open.ProtectsClusters) return true;
    }
    return false;
}

// One open of a file or of the volume. Every operation takes the volume's lock and fails once
// the volume is unmounted; closing only gives up the open's record.
class NtfsOpen final : public FileSystemOpen {
public:
    // The shared_ptr keeps the NtfsVolume, and with it the mutex and the table of opens, alive
    // until the last open is gone.
    NtfsOpen(std::shared_ptr<NtfsVolume> volume, uint64_t id, ULONGLONG file, std::u16string path)
        : volume_(std::move(volume)), id_(id), file_(file), path_(std::move(path)) {}
    // Takes the volume's mutex, so an open must not be destroyed by a thread already holding it.
    // The guard lets go before volume_ is released, so the mutex still exists when it is unlocked.
    ~NtfsOpen() override {
        std::lock_guard<std::mutex> guard(volume_->mutex_);
        volume_->opens_.erase(id_);
    }

    bool IsVolume() const override { return file_ == NtfsVolume::kVolumeFile; }
    std::string Describe() const override { return HostNarrow(volume_->deviceName_ + path_); }
    ULONG SectorSize() const override { return volume_->sectorSize_; }

    NTSTATUS Read(ULONGLONG offset, void* buffer, ULONG length, ULONG* transferred) override {
        return WithFile([&](ntfs::Inode* inode) {
            int64_t size = 0;
            if (ntfs::DataSize(inode, &size) != 0) return volume_->FailureStatus(errno);
            // An empty file gives STATUS_END_OF_FILE at offset 0 too.
            if ((int64_t)offset >= size) return STATUS_END_OF_FILE;
            // Cuts the read at the end of the data: 512 bytes asked at offset 600 of a 1000-byte
            // file give 400.
            int64_t count = std::min<int64_t>(length, size - (int64_t)offset);
            if (ntfs::ReadData(inode, (int64_t)offset, count, buffer) != count) return volume_->FailureStatus(errno);
            *transferred = (ULONG)count;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS Write(ULONGLONG offset, const void* buffer, ULONG length, ULONG* transferred) override {
        return WithFile([&](ntfs::Inode* inode) {
            // libntfs-3g's allocator takes few free runs per request: a write that finds the free
            // space only in many small runs is retried in smaller pieces, down to a cluster.
            const UCHAR* data = static_cast<const UCHAR*>(buffer);
            // The piece is halved on each ENOSPC and never grows again within the call. With 4 KiB
            // clusters a 64 KiB write tries 64, 32, 16, 8 and 4 KiB; only a failure at 4 KiB is
            // reported as a full disk.
            ULONG piece = length;
            for (ULONG done = 0; done < length;) {
                ULONG size = std::min(piece, length - done);
                long long written = ntfs::WriteData(inode, (int64_t)(offset + done), size, data + done);
                // A partial write counts as progress, and the loop goes on from where it stopped.
                if (written > 0) {
                    done += (ULONG)written;
                    continue;
                }
                // Zero bytes written sets no errno, so it is treated as lack of space; otherwise
                // the loop would never end.
                int error = written < 0 ? errno : ENOSPC;
                if (error != ENOSPC || piece <= volume_->clusterSize_) return volume_->FailureStatus(error);
                piece = std::max(piece / 2, volume_->clusterSize_);
            }
            *transferred = length;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS QueryEndOfFile(ULONGLONG* endOfFile) override {
        return WithFile([&](ntfs::Inode* inode) {
            int64_t size = 0;
            if (ntfs::DataSize(inode, &size) != 0) return volume_->FailureStatus(errno);
            *endOfFile = (ULONGLONG)size;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS QuerySizeInformation(FILE_FS_SIZE_INFORMATION* information) override {
        return WithVolume([&](ntfs::Volume* volume) {
            int64_t freeClusters = 0;
            if (ntfs::FreeClusters(volume, &freeClusters) != 0) return volume_->FailureStatus(errno);
            // Works for file opens as well as volume opens, since the figures belong to the
            // volume. A 4096-byte cluster with 512-byte sectors gives 8 sectors per unit.
            ntfs::Geometry geometry = ntfs::GetGeometry(volume);
            information->TotalAllocationUnits.QuadPart = geometry.Clusters;
            information->AvailableAllocationUnits.QuadPart = freeClusters;
            information->SectorsPerAllocationUnit = geometry.ClusterSize / geometry.SectorSize;
            information->BytesPerSector = geometry.SectorSize;
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS SetCompression(USHORT format) override {
        return WithFile([&](ntfs::Inode* inode) {
            bool compress = format != COMPRESSION_FORMAT_NONE;
            bool compressed = (ntfs::Attributes(inode) & FILE_ATTRIBUTE_COMPRESSED) != 0;
            // Tested before the limits below, so asking for the state a file already has succeeds
            // whatever its size or the cluster size.
            if (compress == compressed) return STATUS_SUCCESS;
            // libntfs-3g compresses only with clusters up to 4 KiB, and switches only empty files.
            if (compress && volume_->clusterSize_ > 4096) return STATUS_INVALID_DEVICE_REQUEST;
            int64_t size = 0;
            if (ntfs::DataSize(inode, &size) != 0) return volume_->FailureStatus(errno);
            if (size != 0) return STATUS_NOT_SUPPORTED;
            return ntfs::SetCompressed(inode, compress) == 0 ? STATUS_SUCCESS : volume_->FailureStatus(errno);
        });
    }

    NTSTATUS QueryExtents(std::vector<FileExtent>* extents) override {
        return WithFile([&](ntfs::Inode* inode) {
            std::vector<ntfs::Run> runs;
            bool resident = false;
            if (ntfs::DataRuns(inode, &runs, &resident) != 0) return volume_->FailureStatus(errno);
            extents->clear();
            // Each extent carries the cluster number at which it ends rather than its length. Runs
            // of 10 clusters at 100 and then a hole of 6 become {10, 100} and {16, -1}. Data
            // resident in the record gives an empty list.
            for (const ntfs::Run& run : runs) extents->push_back(FileExtent{run.Vcn + run.Length, run.Lcn < 0 ? -1 : run.Lcn});
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS ProtectClusters(FileSystemOpen& volume) override {
        auto* volumeOpen = dynamic_cast<NtfsOpen*>(&volume);
        // The argument must be an open of the volume itself, on this same mounted NtfsVolume.
        if (!volumeOpen || volumeOpen->volume_ != volume_ || !volumeOpen->IsVolume()) return STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(volume_->mutex_);
        if (!volume_->volume_) return STATUS_VOLUME_DISMOUNTED;
        // The mark lives in this open's record and ends when the open is closed. Until then
        // DeleteLocked and Relocate refuse the file. The record exists as long as this object, so
        // at() finds it.
        volume_->opens_.at(id_).ProtectsClusters = true;
        return STATUS_SUCCESS;
    }

private:
    template <class Work>
    NTSTATUS WithVolume(Work work) {
        // The mutex is held throughout the work, so work must not call a method that locks it
        // again.
        std::lock_guard<std::mutex> guard(volume_->mutex_);
        if (!volume_->volume_) return STATUS_VOLUME_DISMOUNTED;
        // A failure left over from an earlier operation would otherwise fail this one.
        volume_->deviceFailure_ = STATUS_SUCCESS;
        // The work runs while the argument is evaluated, so Completed sees a device failure that
        // happens during it.
        return volume_->Completed(work(volume_->volume_));
    }
    // Work on the file's inode; a folder has no data to work on.
    template <class Work>
    NTSTATUS WithFile(Work work) {
        if (IsVolume()) return STATUS_INVALID_PARAMETER;
        return WithVolume([&](ntfs::Volume* volume) {
            // No inode stays open between calls; the record number is enough to find the file
            // again. It keeps meaning the same file because DeleteLocked refuses a file that has
            // an open.
            InodeRef inode(ntfs::OpenInode(volume, file_));
            if (!inode) return volume_->FailureStatus(errno);
            if (ntfs::IsDirectory(inode.get())) return STATUS_FILE_IS_A_DIRECTORY;
            NTSTATUS status = work(inode.get());
            // Closing writes the record out: the operation is on the volume when it returns.
            if (inode.Close() != 0 && NT_SUCCESS(status)) status = volume_->FailureStatus(errno);
            return status;
        });
    }

    const std::shared_ptr<NtfsVolume> volume_;
    const uint64_t id_;
    const ULONGLONG file_;
    const std::u16string path_;
};

NTSTATUS NtfsVolume::Open(const FileOpenParameters& parameters, std::unique_ptr<FileSystemOpen>* open,
                          ULONG_PTR* information) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!volume_) return STATUS_VOLUME_DISMOUNTED;
    deviceFailure_ = STATUS_SUCCESS;
    ULONGLONG file = kVolumeFile;
    NTSTATUS status;
    // An empty path opens the volume itself, while "\" opens the root folder.
    if (parameters.Path.empty()) {
        status = CheckShare(file, parameters.Access, parameters.ShareAccess);
        *information = FILE_OPENED;
    } else {
        status = Completed(OpenLocked(parameters, &file, information));
    }
    if (!NT_SUCCESS(status)) return status;
    uint64_t id = nextOpenId_++;
    // Entered under the same lock as the share check, so two conflicting opens cannot both pass. A
    // refused open leaves no record.
    opens_[id] = OpenRecord{file, parameters.Access, parameters.ShareAccess, false};
    *open = std::make_unique<NtfsOpen>(shared_from_this(), id, file, std::u16string(parameters.Path));
    return STATUS_SUCCESS;
}

NTSTATUS NtfsVolume::OpenLocked(const FileOpenParameters& parameters, ULONGLONG* file, ULONG_PTR* information) {
    ResolvedPath resolved;
    NTSTATUS status = Resolve(volume_, parameters.Path, parameters.CaseInsensitive, &resolved);
    if (status != STATUS_SUCCESS) return status;
    bool wantDirectory = (parameters.CreateOptions & FILE_DIRECTORY_FILE) != 0;
    ULONG disposition = parameters.Disposition;

    if (resolved.Reference == ntfs::kMissing) {
        // These two need an existing file. The other dispositions, FILE_CREATE, FILE_OPEN_IF,
        // FILE_OVERWRITE_IF and FILE_SUPERSEDE, go on to create one.
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) return STATUS_OBJECT_NAME_NOT_FOUND;
        // No share check is needed here: a file that did not exist has no other opens to conflict
        // with.
        InodeRef created(ntfs::Create(resolved.Parent.get(), resolved.Name, wantDirectory), resolved.Parent.get());
        if (!created) return FailureStatus(errno);
        ntfs::SetAttributes(created.get(), parameters.FileAttributes | FILE_ATTRIBUTE_ARCHIVE);
        *file = ntfs::RecordNumber(created.get());
        // Closing writes the record and updates the folder entry, so success is reported only
        // after it. The record number had to be taken before, while the inode was open.
        if (created.Close() != 0) return FailureStatus(errno);
        *information = FILE_CREATED;
        return STATUS_SUCCESS;
    }

    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    // For the root, Parent holds null, and InodeRef then closes the inode without a folder.
    InodeRef inode(ntfs::OpenInode(volume_, resolved.Reference), resolved.Parent.get());
    if (!inode) return FailureStatus(errno);
    bool isDirectory = ntfs::IsDirectory(inode.get());
    if (isDirectory && (parameters.CreateOptions & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
    if (!isDirectory && wantDirectory) return STATUS_NOT_A_DIRECTORY;
    bool overwrite = disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF || disposition == FILE_SUPERSEDE;
    if (overwrite && isDirectory) return STATUS_FILE_IS_A_DIRECTORY;
    // A read-only file refuses writing and deleting access, and also an overwrite asked for with
    // read access alone, since that would still change the data.
    if ((ntfs::Attributes(inode.get()) & FILE_ATTRIBUTE_READONLY) &&
        ((parameters.Access & (kWriteAccess | DELETE)) || overwrite)) {
        return STATUS_ACCESS_DENIED;
    }
    *file = ntfs::RecordNumber(inode.get());
    // Comes before the truncation below, so an overwrite refused for sharing leaves the content
    // untouched.
    status = CheckShare(*file, parameters.Access, parameters.ShareAccess);
    if (status != STATUS_SUCCESS) return status;
    if (overwrite) {
        if (ntfs::TruncateData(inode.get(), 0) != 0) return FailureStatus(errno);
        ntfs::SetAttributes(inode.get(), parameters.FileAttributes | FILE_ATTRIBUTE_ARCHIVE);
    }
    if (inode.Close() != 0) return FailureStatus(errno);
    *information = !overwrite ? FILE_OPENED : disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    return STATUS_SUCCESS;
}

// --- Deletion, listing, relocation ----------------------------------------------------------------

NTSTATUS NtfsVolume::Delete(std::u16string_view path, bool caseInsensitive) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!volume_) return STATUS_VOLUME_DISMOUNTED;
    deviceFailure_ = STATUS_SUCCESS;
    return Completed(DeleteLocked(path, caseInsensitive));
}

NTSTATUS NtfsVolume::DeleteLocked(std::u16string_view path, bool caseInsensitive) {
    ResolvedPath resolved;
    NTSTATUS status = Resolve(volume_, path, caseInsensitive, &resolved);
    if (status != STATUS_SUCCESS) return status;
    if (resolved.Name.empty()) return STATUS_CANNOT_DELETE;  // the root
    if (resolved.Reference == ntfs::kMissing) return STATUS_OBJECT_NAME_NOT_FOUND;
    // opens_ is keyed by bare record numbers, so the sequence number has to be stripped before
    // comparing.
    ULONGLONG file = RecordOf(resolved.Reference);
    // The records below 16 belong to NTFS itself, such as the MFT and the bitmap, and are not
    // deleted by name.
    if (file < ntfs::kFirstUserRecord) return STATUS_ACCESS_DENIED;
    // Tested before the general loop so that a protected file gives STATUS_CANNOT_DELETE instead
    // of a sharing violation.
    if (ProtectedLocked(file)) return STATUS_CANNOT_DELETE;
    // A file is not deleted under its opens: any open of it refuses the deletion.
    for (const auto& [id, open] : opens_) {
        if (open.File == file) return STATUS_SHARING_VIOLATION;
    }
    InodeRef inode(ntfs::OpenInode(volume_, resolved.Reference));
    if (!inode) return FailureStatus(errno);
    if (ntfs::Attributes(inode.get()) & FILE_ATTRIBUTE_READONLY) return STATUS_CANNOT_DELETE;
    if (ntfs::IsDirectory(inode.get()) && ntfs::CheckEmptyDirectory(inode.get()) != 0) return STATUS_DIRECTORY_NOT_EMPTY;
    // The deletion closes the inode and its folder whatever happens.
    if (ntfs::Delete(volume_, inode.release(), resolved.Parent.release(), resolved.StoredName) != 0) {
        return FailureStatus(errno);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtfsVolume::List(std::u16string_view directory, std::vector<NtfsDirectoryEntry>* entries) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!volume_) return STATUS_VOLUME_DISMOUNTED;
    deviceFailure_ = STATUS_SUCCESS;
    ResolvedPath resolved;
    NTSTATUS status = Resolve(volume_, directory, true, &resolved);
    if (status != STATUS_SUCCESS) return status;
    if (resolved.Reference == ntfs::kMissing) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::vector<ntfs::DirectoryEntry> names;
    {
        InodeRef folder(ntfs::OpenInode(volume_, resolved.Reference));
        if (!folder) return FailureStatus(errno);
        if (!ntfs::IsDirectory(folder.get())) return STATUS_NOT_A_DIRECTORY;
        if (ntfs::ReadDirectory(folder.get(), &names) != 0) return FailureStatus(errno);
    }
    // The caller's list is left alone until the folder has been read. A failure on an entry after
    // this point leaves the entries gathered so far.
    entries->clear();
    for (const ntfs::DirectoryEntry& listed : names) {
        InodeRef inode(ntfs::OpenInode(volume_, listed.Reference));
        if (!inode) return FailureStatus(errno);
        NtfsDirectoryEntry entry;
        entry.Name = listed.Name;
        entry.Directory = ntfs::IsDirectory(inode.get());
        entry.Attributes = ntfs::Attributes(inode.get()) & FILE_ATTRIBUTE_VALID_FLAGS;
        if (entry.Directory) {
            // The folder flag is added by hand from IsDirectory, so it does not depend on the
            // stored attributes holding it.
            entry.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
        } else {
            int64_t size = 0;
            // An entry whose size cannot be read is still listed, with Size left as it was
            // initialised.
            if (ntfs::DataSize(inode.get(), &size) == 0) entry.Size = (ULONGLONG)size;
        }
        entries->push_back(std::move(entry));
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtfsVolume::Relocate(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!volume_) return STATUS_VOLUME_DISMOUNTED;
    deviceFailure_ = STATUS_SUCCESS;
    ResolvedPath resolved;
    NTSTATUS status = Resolve(volume_, path, true, &resolved);
    if (status != STATUS_SUCCESS) return status;
    if (resolved.Reference == ntfs::kMissing) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Only opens marked by ProtectClusters stop the move; ordinary opens do not, as they hold no
    // inode or cluster positions.
    if (ProtectedLocked(RecordOf(resolved.Reference))) return STATUS_ACCESS_DENIED;
    InodeRef inode(ntfs::OpenInode(volume_, resolved.Reference), resolved.Parent.get());
    if (!inode) return FailureStatus(errno);
    if (ntfs::IsDirectory(inode.get())) return STATUS_FILE_IS_A_DIRECTORY;
    int64_t size = 0;
    if (ntfs::DataSize(inode.get(), &size) != 0) return FailureStatus(errno);
    // The content is written anew after its clusters were given up; the allocator goes on from
    // where it last allocated, so the data lands elsewhere.
    std::vector<UCHAR> content((size_t)size);
    // The order matters: truncating gives up the clusters, so the whole file is read into memory
    // first, and a failed or short read stops the chain before anything is changed.
    if (ntfs::ReadData(inode.get(), 0, size, content.data()) != size || ntfs::TruncateData(inode.get(), 0) != 0 ||
        ntfs::WriteData(inode.get(), 0, size, content.data()) != size) {
        return FailureStatus(errno);
    }
    return inode.Close() == 0 ? STATUS_SUCCESS : FailureStatus(errno);
}

// --- Fragmentation --------------------------------------------------------------------------------

NTSTATUS NtfsVolume::CreateFolderLocked(std::u16string_view path) {
    ResolvedPath resolved;
    NTSTATUS status = Resolve(volume_, path, false, &resolved);
    if (status != STATUS_SUCCESS) return status;
    // FragmentFreeSpace relies on this status to accept an existing top folder and to step past
    // used numbers.
    if (resolved.Reference != ntfs::kMissing) return STATUS_OBJECT_NAME_COLLISION;
    InodeRef created(ntfs::Create(resolved.Parent.get(), resolved.Name, true), resolved.Parent.get());
    if (!created) return FailureStatus(errno);
    return created.Close() == 0 ? STATUS_SUCCESS : FailureStatus(errno);
}

// Appends bytes to a file, creating it first if create is set. With bytes 0 it only makes sure the
// file exists.
NTSTATUS NtfsVolume::WriteFileLocked(std::u16string_view path, ULONGLONG bytes, bool create) {
    ResolvedPath resolved;
    NTSTATUS status = Resolve(volume_, path, false, &resolved);
    if (status != STATUS_SUCCESS) return status;
    InodeRef inode;
    if (resolved.Reference == ntfs::kMissing) {
        if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
        inode.Reset(ntfs::Create(resolved.Parent.get(), resolved.Name, false), resolved.Parent.get());
    } else {
        inode.Reset(ntfs::OpenInode(volume_, resolved.Reference), resolved.Parent.get());
    }
    if (!inode) return FailureStatus(errno);
    int64_t size = 0;
    // The current size is where appending starts, so repeated calls make the file grow.
    if (ntfs::DataSize(inode.get(), &size) != 0) return FailureStatus(errno);
    // Non-zero content, so that nothing is left sparse.
    std::vector<UCHAR> content((size_t)std::min<ULONGLONG>(bytes, 1u << 20), 0xF5);
    for (ULONGLONG done = 0; done < bytes;) {
        int64_t chunk = (int64_t)std::min<ULONGLONG>(bytes - done, content.size());
        long long written = ntfs::WriteData(inode.get(), size, chunk, content.data());
        // A short write is taken as a full disk without looking at errno, which is only meaningful
        // after a negative result. Whatever was written stays in the file.
        if (written != chunk) return written >= 0 || errno == ENOSPC ? STATUS_DISK_FULL : FailureStatus(errno);
        size += chunk;
        done += (ULONGLONG)chunk;
    }
    return inode.Close() == 0 ? STATUS_SUCCESS : FailureStatus(errno);
}

NTSTATUS NtfsVolume::FragmentFreeSpace(ULONGLONG fileBytes, ULONG extents) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!volume_) return STATUS_VOLUME_DISMOUNTED;
    deviceFailure_ = STATUS_SUCCESS;
    const ULONGLONG cluster = clusterSize_;
    // Rounded up to whole clusters. 1,000,000 bytes with 4 KiB clusters need 245; over 10 extents
    // that makes small 24 and leaves 5, so 9 holes of 24 and one of 29 give 245 again.
    const ULONGLONG clusters = (fileBytes + cluster - 1) / cluster;
    const ULONGLONG small = extents ? clusters / extents : 0;
    // Each hole is a file whose data does not fit in its record.
    if (extents == 0 || small * cluster < 2048) return STATUS_INVALID_PARAMETER;

    // Each call fills a new numbered folder below the fragmentation folder.
    NTSTATUS status = CreateFolderLocked(kFragmentationFolder);
    if (status != STATUS_SUCCESS && status != STATUS_OBJECT_NAME_COLLISION) return status;
    std::u16string prefix;
    int series = 0;
    // Tries 1, 2, 3 and so on until a number is unused, so files from earlier calls stay in place
    // and keep their clusters taken.
    do {
        prefix = kFragmentationFolder + u"\\" + HostWiden(std::to_string(++series));
        status = CreateFolderLocked(prefix);
    } while (status == STATUS_OBJECT_NAME_COLLISION);
    if (status != STATUS_SUCCESS) return status;
    prefix += u"\\";

    // Candidate holes: twice as many as needed of one size, and when the clusters do not divide
    // evenly, a few larger ones that take the rest; then a filler takes every cluster left. The
    // allocator places files where it likes, so candidates can touch: the holes are chosen among
    // them so that none touches another.
    struct Candidate {
        std::u16string Path;
        ULONGLONG Clusters;
        ntfs::Run Extent{};
    };
    // A file of many extents needs more records (an attribute list, extension records): the
    // large hole gets some clusters more for them.
    const ULONGLONG slack = extents > 64 ? extents / 32 + 8 : 0;
    // The remainder and the slack both go into one larger hole. For 100 extents the slack is 100 /
    // 32 + 8 = 11 clusters, added to clusters % 100. If both are zero, no large hole is made.
    const ULONGLONG rest = clusters % extents + slack;
    std::vector<Candidate> candidates;
    // Three large candidates are made although only one is needed, leaving a choice if one is
    // split or touches a hole already chosen.
    for (ULONG i = 0; i < 2 * extents + (rest ? 3 : 0); ++i) {
        ULONGLONG size = i < 2 * extents ? small : small + rest;
        candidates.push_back(Candidate{prefix + u"hole-" + HostWiden(std::to_string(i)), size});
        status = WriteFileLocked(candidates.back().Path, size * cluster, true);
        if (status != STATUS_SUCCESS) return status;
    }
    std::u16string filler = prefix + u"filler";
    // Created empty here, so that the growing calls below can insist on an existing file.
    status = WriteFileLocked(filler, 0, true);
    // The filler grows until the volume is full: by megabytes, then by clusters.
    for (ULONGLONG step : {(ULONGLONG)1 << 20, cluster}) {
        while (status == STATUS_SUCCESS) status = WriteFileLocked(filler, step, false);
        // STATUS_DISK_FULL is the expected end of each round; anything else is a real failure.
        // Megabyte steps fill most of the space quickly, and cluster steps then take the
        // remainder.
        if (status != STATUS_DISK_FULL) return status;
        status = STATUS_SUCCESS;
    }
    for (Candidate& candidate : candidates) {
        ResolvedPath resolved;
        status = Resolve(volume_, candidate.Path, false, &resolved);
        if (status != STATUS_SUCCESS) return status;
        InodeRef inode(ntfs::OpenInode(volume_, resolved.Reference), resolved.Parent.get());
        std::vector<ntfs::Run> runs;
        bool resident = false;
        if (!inode || ntfs::DataRuns(inode.get(), &runs, &resident) != 0) return FailureStatus(errno);
        if (runs.size() == 1) candidate.Extent = runs[0];  // split candidates are left in place
    }
    // The large hole is one of the extents asked for, so it takes the place of a small one.
    ULONGLONG needLarge = rest ? 1 : 0, needSmall = extents - needLarge;
    std::vector<const Candidate*> holes;
    auto touches = [](const ntfs::Run& a, const ntfs::Run& b) {
        // The comparisons include equality, so neighbours count as touching: 8 clusters at 100 and
        // 8 at 108 touch, while a start at 109 does not. Adjacent holes would merge into one free
        // run and spoil the count.
        return a.Lcn <= b.Lcn + b.Length && b.Lcn <= a.Lcn + a.Length;
    };
    // The large hole first: there are only a few of them.
    std::rotate(candidates.begin(), candidates.begin() + 2 * extents, candidates.end());
    for (const Candidate& candidate : candidates) {
        // A length of 0 marks a candidate that was not in a single run; deleting it would free
        // several pieces.
        if (candidate.Extent.Length == 0) continue;
        // The reference picks the counter for this size, so the decrement below lowers the right
        // one.
        ULONGLONG& need = candidate.Clusters > small ? needLarge : needSmall;
        if (need == 0) continue;
        bool clear = std::none_of(holes.begin(), holes.end(),
                                  [&](const Candidate* hole) { return touches(hole->Extent, candidate.Extent); });
        if (!clear) continue;
        holes.push_back(&candidate);
        --need;
    }
    // Nothing is deleted until a full set of holes has been found.
    if (needLarge + needSmall != 0) return STATUS_UNSUCCESSFUL;
    for (const Candidate* hole : holes) {
        // The filler and the unused candidates stay and hold the rest of the space, so the
        // clusters freed here become the separate free runs.
        status = DeleteLocked(hole->Path, false);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}
