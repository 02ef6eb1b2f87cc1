// The part of libntfs-3g the machine uses, behind plain C++ types. libntfs-3g's headers declare
// names the platform's Windows headers declare too (GUID, ACCESS_MASK, FILE_READ_DATA, ...), so
// they are included by ntfs_library.cpp alone. Failures return -1 (or null) with errno set, as
// libntfs-3g reports them. None of these calls is thread-safe for one volume: callers serialise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ntfs {

struct Volume;  // a mounted libntfs-3g volume
struct Inode;   // an open MFT record

// The block device under a volume: whole transfers at byte offsets (any alignment), returning
// the bytes moved or -1 with errno set.
struct Device {
    virtual ~Device() = default;
    virtual long long Read(void* buffer, long long count, long long offset) = 0;
    virtual long long Write(const void* buffer, long long count, long long offset) = 0;
    virtual unsigned long long SizeBytes() const = 0;
    virtual unsigned SectorSize() const = 0;
};

constexpr uint64_t kMissing = ~0ull;   // LookUp: no such name
constexpr uint64_t kRootRecord = 5;    // the root folder's MFT record
constexpr uint64_t kFirstUserRecord = 16;

// Mounts the volume on device (which must outlive it), resetting a journal left unclean; or,
// read-only, changing nothing on it.
Volume* Mount(const std::string& name, Device* device, bool readOnly = false);
// Writes everything out (unless forced) and frees the volume.
int Unmount(Volume* volume, bool force);

struct Geometry {
    uint32_t ClusterSize;
    uint32_t SectorSize;
    int64_t Clusters;
};
Geometry GetGeometry(Volume* volume);
// Counts the free clusters in the volume's bitmap.
int FreeClusters(Volume* volume, int64_t* freeClusters);

Inode* OpenInode(Volume* volume, uint64_t reference);
// Writes the record out if it changed, and closes it.
int CloseInode(Inode* inode);
// The same for an inode whose folder is open too (its folder entry is updated through it).
int CloseInodeInDirectory(Inode* inode, Inode* directory);
uint64_t RecordNumber(Inode* inode);
bool IsDirectory(Inode* inode);
// Windows file attributes (FILE_ATTRIBUTE_* values) of the standard information.
uint32_t Attributes(Inode* inode);
void SetAttributes(Inode* inode, uint32_t attributes);

// The entry of a folder with this name (case-insensitively if asked), or kMissing; *storedName
// receives the name as the folder holds it.
uint64_t LookUp(Inode* directory, std::u16string_view name, bool caseInsensitive, std::u16string* storedName);
// Creates a file or folder in directory; the new inode is open.
Inode* Create(Inode* directory, std::u16string_view name, bool isDirectory);
// Deletes the name from directory; inode and directory are closed whatever happens.
int Delete(Volume* volume, Inode* inode, Inode* directory, std::u16string_view name);
// 0 for an empty folder, -1 (errno ENOTEMPTY) otherwise.
int CheckEmptyDirectory(Inode* directory);

struct DirectoryEntry {
    std::u16string Name;
    uint64_t Reference;
};
// The long names of a folder, "." and ".." and the file system's own files left out.
int ReadDirectory(Inode* directory, std::vector<DirectoryEntry>* entries);

// The unnamed data stream of a file.
int DataSize(Inode* inode, int64_t* size);
long long ReadData(Inode* inode, int64_t offset, int64_t count, void* buffer);
long long WriteData(Inode* inode, int64_t offset, int64_t count, const void* buffer);
int TruncateData(Inode* inode, int64_t size);
struct Run {
    int64_t Vcn;
    int64_t Lcn;  // negative: a hole
    int64_t Length;
};
// The data's runlist in file order; *resident when the data lives in the record (no runs).
int DataRuns(Inode* inode, std::vector<Run>* runs, bool* resident);
// Switches compression of an empty data stream on or off.
int SetCompressed(Inode* inode, bool compressed);

}  // namespace ntfs
