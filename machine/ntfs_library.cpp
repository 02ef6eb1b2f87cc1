// libntfs-3g behind the machine's plain types: the device operations that call back into a
// Device, mounting, inodes, folders and the data stream.
#include "machine/ntfs_library.h"

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g's helper macros would hide the standard library's.
#undef min
#undef max

namespace ntfs {
namespace {

// The attributes a program can set (read-only, hidden, system, archive, temporary, not indexed).
constexpr uint32_t kSettableAttributes = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x2000;
// Left out of the settable attributes because it must agree with the data stream's own flag;
// SetCompressed changes the two together.
constexpr uint32_t kCompressedAttribute = 0x800;

// The public types are opaque names for the library's own objects. These casts create nothing, so
// a pointer is valid only if it came from Mount, OpenInode or Create and has not been closed.
ntfs_volume* Native(Volume* volume) { return reinterpret_cast<ntfs_volume*>(volume); }
ntfs_inode* Native(Inode* inode) { return reinterpret_cast<ntfs_inode*>(inode); }
Inode* Wrap(ntfs_inode* inode) { return reinterpret_cast<Inode*>(inode); }
// Both character types are 16 bits wide. The view need not be terminated, so its length has to be
// passed beside the pointer.
const ntfschar* Chars(std::u16string_view name) { return reinterpret_cast<const ntfschar*>(name.data()); }

// The device's callbacks, with the position libntfs-3g's seek/read/write use.
struct DeviceState {
    // Borrowed: closing deletes the state but not the Device, which must outlive the mounted
    // volume.
    Device* Target;
    s64 Position = 0;
};

DeviceState* StateOf(struct ntfs_device* device) { return static_cast<DeviceState*>(device->d_private); }

// Mount has already attached the state, so opening only sets the library's flag.
int DeviceOpen(struct ntfs_device* device, int) {
    NDevSetOpen(device);
    return 0;
}

// Frees the state and clears the pointer to it. Mount's failure path tests that pointer to see
// whether this has already run.
int DeviceClose(struct ntfs_device* device) {
    NDevClearOpen(device);
    delete StateOf(device);
    device->d_private = nullptr;
    return 0;
}

// Any whence other than SEEK_SET and SEEK_CUR counts from the end: on a device of 1000 bytes, -100
// gives 900. A result below zero fails and leaves the position alone; one past the end is
// accepted.
s64 DeviceSeek(struct ntfs_device* device, s64 offset, int whence) {
    DeviceState* state = StateOf(device);
    s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? state->Position : (s64)state->Target->SizeBytes();
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return state->Position = base + offset;
}

s64 DeviceRead(struct ntfs_device* device, void* buffer, s64 count) {
    DeviceState* state = StateOf(device);
    s64 done = state->Target->Read(buffer, count, state->Position);
    // Advances by what was really transferred, so a short read is resumed at the right place and a
    // failed one moves nothing.
    if (done > 0) state->Position += done;
    return done;
}

s64 DeviceWrite(struct ntfs_device* device, const void* buffer, s64 count) {
    DeviceState* state = StateOf(device);
    s64 done = state->Target->Write(buffer, count, state->Position);
    if (done > 0) state->Position += done;
    return done;
}

// Works at the given offset and leaves Position alone, so it can be mixed with sequential reads.
s64 DevicePRead(struct ntfs_device* device, void* buffer, s64 count, s64 offset) {
    return StateOf(device)->Target->Read(buffer, count, offset);
}

s64 DevicePWrite(struct ntfs_device* device, const void* buffer, s64 count, s64 offset) {
    return StateOf(device)->Target->Write(buffer, count, offset);
}

// Nothing is held back here: the write callbacks pass their data to the Device before they return.
int DeviceSync(struct ntfs_device*) { return 0; }

// Presents the Device as a block device, with the rest of the structure zeroed.
int DeviceStat(struct ntfs_device* device, struct stat* buffer) {
    memset(buffer, 0, sizeof(*buffer));
    buffer->st_mode = S_IFBLK;
    buffer->st_size = (off_t)StateOf(device)->Target->SizeBytes();
    return 0;
}

int DeviceIoctl(struct ntfs_device* device, unsigned long request, void* argument) {
    Device* target = StateOf(device)->Target;
    switch (request) {
        case BLKGETSIZE64:
            *static_cast<u64*>(argument) = target->SizeBytes();
            return 0;
        case BLKSSZGET:
            *static_cast<int*>(argument) = (int)target->SectorSize();
            return 0;
        // Accepted without effect, as there is no block size to set; an unknown request gets
        // ENOTTY, the usual answer for one a device does not support.
        case BLKBSZSET:
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

// Filled by position, so the order must be that of the library's structure.
struct ntfs_device_operations g_operations = {
    DeviceOpen,   DeviceClose,   DeviceSeek, DeviceRead, DeviceWrite,
    DevicePRead,  DevicePWrite,  DeviceSync, DeviceStat, DeviceIoctl,
};

struct CaseInsensitiveSearch {
    ntfs_volume* Volume;
    std::u16string_view Name;
    u64 Found = kMissing;
    std::u16string StoredName;
};

// Called by ntfs_readdir for each entry. A nonzero return ends the walk, so the first match wins;
// with none, Found stays kMissing.
int MatchCaseInsensitively(void* context, const ntfschar* name, const int nameLength, const int, const s64,
                           const MFT_REF reference, const unsigned) {
    auto* search = static_cast<CaseInsensitiveSearch*>(context);
    // Compares through the volume's own upcase table, so the case rules are those of the volume
    // and not of the host's locale.
    if (ntfs_names_are_equal(name, nameLength, Chars(search->Name), search->Name.size(), IGNORE_CASE,
                             search->Volume->upcase, search->Volume->upcase_len)) {
        search->Found = reference;
        search->StoredName.assign(reinterpret_cast<const char16_t*>(name), (size_t)nameLength);
        return 1;
    }
    return 0;
}

int CollectEntry(void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF reference, const unsigned) {
    // Short (8.3) names duplicate the long ones.
    if (nameType == FILE_NAME_DOS || MREF(reference) < kFirstUserRecord) return 0;
    std::u16string text(reinterpret_cast<const char16_t*>(name), (size_t)nameLength);
    if (text == u"." || text == u"..") return 0;
    static_cast<std::vector<DirectoryEntry>*>(context)->push_back(DirectoryEntry{std::move(text), reference});
    return 0;
}

// The unnamed data stream, closed when the scope ends.
class Data {
public:
    // The open can fail and leaves a null pointer then, so callers test the object before using
    // it.
    explicit Data(Inode* inode) : attribute_(ntfs_attr_open(Native(inode), AT_DATA, AT_UNNAMED, 0)) {}
    ~Data() {
        if (attribute_) ntfs_attr_close(attribute_);
    }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ntfs_attr* operator->() const { return attribute_; }
    ntfs_attr* get() const { return attribute_; }
    explicit operator bool() const { return attribute_ != nullptr; }

private:
    ntfs_attr* attribute_;
};

void StoreAttributes(ntfs_inode* inode, uint32_t attributes) {
    // The flags are kept little-endian as on disk, so they are converted here and again wherever
    // they are read.
    inode->flags = static_cast<FILE_ATTR_FLAGS>(cpu_to_le32(attributes));
    ntfs_inode_mark_dirty(inode);
    // The folder entry carries a copy of the attributes, written when the inode closes.
    NInoFileNameSetDirty(inode);
}

}  // namespace

Volume* Mount(const std::string& name, Device* device, bool readOnly) {
    // libntfs-3g's messages would only repeat what the calls' results report.
    ntfs_log_set_handler(getenv("DRUVEL_NTFS_LOG") ? ntfs_log_handler_stderr : ntfs_log_handler_null);
    auto* state = new DeviceState{device};
    struct ntfs_device* native = ntfs_device_alloc(name.c_str(), 0, &g_operations, state);
    if (!native) {
        // Without a device nothing else owns the state, so it is freed here; later it is reached
        // through the device.
        delete state;
        return nullptr;
    }
    // A writable mount asks for recovery, so a volume left with an unclean journal by a crash can
    // still be mounted.
    ntfs_volume* volume = ntfs_device_mount(native, readOnly ? NTFS_MNT_RDONLY : NTFS_MNT_RECOVER);
    if (!volume) {
        // The cleanup calls below may change errno, and the caller needs the mount's own reason.
        int error = errno;
        // The failed mount may have closed the device or not. DeviceClose deletes the state and
        // nulls d_private, so the next test frees it only if no close has run, and it is not freed
        // twice.
        if (NDevOpen(native)) DeviceClose(native);
        if (native->d_private) delete StateOf(native);
        ntfs_device_free(native);
        errno = error;
        return nullptr;
    }
    return reinterpret_cast<Volume*>(volume);
}

// ntfs_umount also closes the device, which runs DeviceClose and so frees the state made in Mount.
int Unmount(Volume* volume, bool force) { return ntfs_umount(Native(volume), force ? TRUE : FALSE); }

Geometry GetGeometry(Volume* volume) {
    ntfs_volume* native = Native(volume);
    return Geometry{native->cluster_size, native->sector_size, native->nr_clusters};
}

int FreeClusters(Volume* volume, int64_t* freeClusters) {
    // The library counts the free clusters first; the field read below is current only after that.
    if (ntfs_volume_get_free_space(Native(volume)) != 0) return -1;
    *freeClusters = Native(volume)->free_clusters;
    return 0;
}

Inode* OpenInode(Volume* volume, uint64_t reference) { return Wrap(ntfs_inode_open(Native(volume), reference)); }

namespace {

// A record that cannot be written out stays open in libntfs-3g; once the write failed, its
// changes are dropped so that the close frees it (the failure is reported all the same).
int CloseDiscardingOnFailure(ntfs_inode* inode, int closed) {
    if (closed == 0) return 0;
    int error = errno;
    NInoClearDirty(inode);
    NInoFileNameClearDirty(inode);
    NInoAttrListClearDirty(inode);
    // Extent records carry dirty flags of their own; one left set could make the second close fail
    // like the first.
    for (s32 i = 0; i < inode->nr_extents; ++i) NInoClearDirty(inode->extent_nis[i]);
    ntfs_inode_close(inode);
    errno = error;
    return -1;
}

}  // namespace

// The inode is gone after this call even when it returns -1, so the pointer must not be used
// again. The helper touches it only if the first close failed and left it open.
int CloseInode(Inode* inode) { return CloseDiscardingOnFailure(Native(inode), ntfs_inode_close(Native(inode))); }

// For when the parent is already open: the folder entry is updated through that inode rather than
// a second one for the same folder.
int CloseInodeInDirectory(Inode* inode, Inode* directory) {
    return CloseDiscardingOnFailure(Native(inode), ntfs_inode_close_in_dir(Native(inode), Native(directory)));
}

// The bare record number, without the sequence number that the references from LookUp and
// ReadDirectory carry.
uint64_t RecordNumber(Inode* inode) { return Native(inode)->mft_no; }

bool IsDirectory(Inode* inode) { return (Native(inode)->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

uint32_t Attributes(Inode* inode) { return le32_to_cpu(Native(inode)->flags); }

void SetAttributes(Inode* inode, uint32_t attributes) {
    // Bits a program cannot set are carried over: flags 0x820 set to 0x1 become 0x801, which drops
    // archive and keeps compressed.
    uint32_t kept = le32_to_cpu(Native(inode)->flags) & ~kSettableAttributes;
    StoreAttributes(Native(inode), kept | (attributes & kSettableAttributes));
}

// The library's indexed lookup goes first and the slower walk through the folder only if it finds
// nothing. After the walk, storedName has the spelling on disk, or is empty if nothing matched.
uint64_t LookUp(Inode* directory, std::u16string_view name, bool caseInsensitive, std::u16string* storedName) {
    u64 reference = ntfs_inode_lookup_by_name(Native(directory), Chars(name), (int)name.size());
    if (reference != kMissing || !caseInsensitive) {
        storedName->assign(name);
        return reference;
    }
    CaseInsensitiveSearch search{Native(directory)->vol, name, kMissing, {}};
    s64 position = 0;
    ntfs_readdir(Native(directory), &position, &search, MatchCaseInsensitively);
    *storedName = std::move(search.StoredName);
    return search.Found;
}

// The length is passed in one byte, so the name must not exceed 255 characters, the NTFS limit.
// Delete has the same bound.
Inode* Create(Inode* directory, std::u16string_view name, bool isDirectory) {
    return Wrap(ntfs_create(Native(directory), 0, Chars(name), (u8)name.size(), isDirectory ? S_IFDIR : S_IFREG));
}

int Delete(Volume* volume, Inode* inode, Inode* directory, std::u16string_view name) {
    // No path: the machine keeps no lookup cache entries to invalidate.
    return ntfs_delete(Native(volume), nullptr, Native(inode), Native(directory), Chars(name), (u8)name.size());
}

int CheckEmptyDirectory(Inode* directory) { return ntfs_check_empty_dir(Native(directory)); }

int ReadDirectory(Inode* directory, std::vector<DirectoryEntry>* entries) {
    // Cleared first, so a failed walk leaves only entries from this call, possibly not all of
    // them.
    entries->clear();
    s64 position = 0;
    return ntfs_readdir(Native(directory), &position, entries, CollectEntry);
}

int DataSize(Inode* inode, int64_t* size) {
    Data data(inode);
    if (!data) return -1;
    *size = data->data_size;
    return 0;
}

// The stream is opened and closed within the call, so no state is kept between reads. The count
// returned can be less than asked for, as at the end of the data.
long long ReadData(Inode* inode, int64_t offset, int64_t count, void* buffer) {
    Data data(inode);
    return data ? ntfs_attr_pread(data.get(), offset, count, buffer) : -1;
}

long long WriteData(Inode* inode, int64_t offset, int64_t count, const void* buffer) {
    Data data(inode);
    return data ? ntfs_attr_pwrite(data.get(), offset, count, buffer) : -1;
}

int TruncateData(Inode* inode, int64_t size) {
    Data data(inode);
    return data ? ntfs_attr_truncate(data.get(), size) : -1;
}

int DataRuns(Inode* inode, std::vector<Run>* runs, bool* resident) {
    runs->clear();
    Data data(inode);
    if (!data) return -1;
    *resident = !NAttrNonResident(data.get());
    // Small data lives inside the file's own record and has no clusters: success with an empty
    // list.
    if (*resident) return 0;
    // The library loads the runlist piece by piece, so it has to be mapped whole before the walk
    // below.
    if (ntfs_attr_map_whole_runlist(data.get()) != 0) return -1;
    // The list ends at an element of length 0. Holes of a sparse or compressed file are passed on
    // as well, with the library's negative cluster number.
    for (runlist_element* run = data->rl; run && run->length != 0; ++run) {
        runs->push_back(Run{run->vcn, run->lcn, run->length});
    }
    return 0;
}

int SetCompressed(Inode* inode, bool compressed) {
    ATTR_FLAGS flags = compressed ? ATTR_IS_COMPRESSED : static_cast<ATTR_FLAGS>(0);
    // The stream's flag is changed first, so if the library refuses, the inode's attribute still
    // agrees with it.
    if (ntfs_attr_set_flags(Native(inode), AT_DATA, AT_UNNAMED, 0, flags, ATTR_COMPRESSION_MASK) != 0) return -1;
    uint32_t attributes = le32_to_cpu(Native(inode)->flags);
    StoreAttributes(Native(inode), compressed ? attributes | kCompressedAttribute : attributes & ~kCompressedAttribute);
    return 0;
}

}  // namespace ntfs
