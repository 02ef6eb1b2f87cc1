// libntfs-3g over a backup read as a device: read-only device operations, path lookup, listing,
// and the copy of files and folders to the host below one folder.
#include "agent/ntfs_backup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "agent/file_names.h"

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g's helper macros would hide the standard library's.
#undef min
#undef max

namespace agent {

namespace {

// Also the grain at which CopyData finds holes: a chunk with a single byte that is not zero is
// written whole, and only a chunk of nothing but zeros is left out.
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kHostNameMax = 255;  // bytes of a name on the host's file systems
// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kNtfsEpochOffset = 116444736000000000LL;

// Takes the error code as an argument instead of reading errno, so that a caller can keep a code
// across clean-up calls, as the constructor does after a failed mount.
[[noreturn]] void Fail(const std::string& what, int error) {
    throw AgentError(what + ": " + std::strerror(error));
}

// --- The device: reads from the backup, no writes. ---

struct ImageDevice {
    // Borrowed, not owned: the reader has to outlive the mounted volume, since reads of the file
    // system end up here.
    BlockReader* Image;
    // Moved by ImageSeek and ImageRead only. ReadImage takes its offset as an argument and leaves
    // this alone.
    s64 Position = 0;
};

ImageDevice* DeviceOf(struct ntfs_device* device) { return static_cast<ImageDevice*>(device->d_private); }

// Serves both as the table's positioned read and as the base of ImageRead. A read that crosses the
// end is cut short: on an image of 1000 bytes, 512 bytes asked at 900 give 100. The callers are C
// code that knows errno and -1, so an AgentError is turned into EIO here.
s64 ReadImage(struct ntfs_device* device, void* buffer, s64 count, s64 offset) {
    BlockReader& image = *DeviceOf(device)->Image;
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    // Has to come before the subtraction below, which is unsigned and would wrap for an offset
    // past the end.
    if ((uint64_t)offset >= image.Size()) return 0;
    const size_t length = (size_t)std::min<uint64_t>((uint64_t)count, image.Size() - (uint64_t)offset);
    try {
        image.Read((uint64_t)offset, buffer, length);
    } catch (const AgentError&) {
        errno = EIO;
        return -1;
    }
    return (s64)length;
}

// Refuses every access mode but reading. The open flag set here is what the constructor tests
// after a failed mount to decide whether the device still needs closing.
int ImageOpen(struct ntfs_device* device, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    NDevSetOpen(device);
    NDevSetReadOnly(device);
    return 0;
}

int ImageClose(struct ntfs_device* device) {
    NDevClearOpen(device);
    return 0;
}

// A whence other than SEEK_END and SEEK_CUR counts from the start. A position past the end is
// accepted, and reads there return 0 bytes; one before the start is EINVAL and leaves the position
// as it was.
s64 ImageSeek(struct ntfs_device* device, s64 offset, int whence) {
    ImageDevice* state = DeviceOf(device);
    const s64 base = whence == SEEK_END ? (s64)state->Image->Size() : whence == SEEK_CUR ? state->Position : 0;
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    state->Position = base + offset;
    return state->Position;
}

s64 ImageRead(struct ntfs_device* device, void* buffer, s64 count) {
    const s64 done = ReadImage(device, buffer, count, DeviceOf(device)->Position);
    if (done > 0) DeviceOf(device)->Position += done;
    return done;
}

s64 ImageWrite(struct ntfs_device*, const void*, s64) {
    errno = EROFS;
    return -1;
}

s64 ImagePWrite(struct ntfs_device*, const void*, s64, s64) {
    errno = EROFS;
    return -1;
}

int ImageSync(struct ntfs_device*) { return 0; }

// Presents the backup as a block device, so its size is also given through BLKGETSIZE64 in
// ImageIoctl.
int ImageStat(struct ntfs_device* device, struct stat* buffer) {
    *buffer = {};
    buffer->st_mode = S_IFBLK;
    buffer->st_size = (off_t)DeviceOf(device)->Image->Size();
    return 0;
}

// Answers the size in bytes and a sector size of 512. BLKBSZSET is accepted without effect,
// because it matches no branch and falls through to success; other requests get ENOTTY, the usual
// answer for an ioctl a device does not know.
int ImageIoctl(struct ntfs_device* device, unsigned long request, void* argument) {
    if (request == BLKGETSIZE64) {
        *static_cast<u64*>(argument) = DeviceOf(device)->Image->Size();
    } else if (request == BLKSSZGET) {
        *static_cast<int*>(argument) = 512;
    } else if (request != BLKBSZSET) {
        errno = ENOTTY;
        return -1;
    }
    return 0;
}

// The initialisers are positional and must keep the order of the library's struct: open, close,
// seek, read, write, pread, pwrite, sync, stat, ioctl. ReadImage stands in the pread slot.
struct ntfs_device_operations g_imageOperations = {
    ImageOpen, ImageClose, ImageSeek, ImageRead, ImageWrite, ReadImage, ImagePWrite, ImageSync, ImageStat, ImageIoctl,
};

// --- Names. ---

// A name as NTFS stores it (little-endian UTF-16 units).
std::u16string NameOf(const ntfschar* name, size_t length) {
    // The length counts UTF-16 units, not bytes, and the stored name has no terminator. The loop
    // changes the units only on a big-endian host.
    std::u16string text(reinterpret_cast<const char16_t*>(name), length);
    for (char16_t& unit : text) unit = le16_to_cpu(unit);
    return text;
}

// Why a name cannot be a host file's name, or empty when it can.
std::string HostNameProblem(const std::u16string& name, std::string* hostName) {
    // The output name is assigned only when no problem is found, so callers must look at the
    // returned text first.
    std::optional<std::string> text = NameToUtf8(name);
    if (!text) return "the name is not valid UTF-16 (an unpaired surrogate)";
    if (text->empty() || *text == "." || *text == "..") return "the name is empty, \".\" or \"..\"";
    // With a slash in it, a single name would be taken by the host as a path through other
    // folders, and a NUL would cut it short.
    if (text->find('/') != std::string::npos || text->find('\0') != std::string::npos) {
        return "the name holds \"/\" or a NUL character";
    }
    // NTFS limits a name to 255 UTF-16 units, the host to 255 bytes. A name of 100 units that take
    // three bytes each in UTF-8 needs 300 bytes and is refused, although it is valid on the
    // volume.
    if (text->size() > kHostNameMax) {
        return "the name takes " + std::to_string(text->size()) + " bytes in UTF-8, more than the host's " +
               std::to_string(kHostNameMax);
    }
    *hostName = *text;
    return "";
}

// Shifts the epoch, then scales 100 ns ticks to nanoseconds: a stored time of 116444736000000001
// is one tick after 1970 and gives 100. Earlier times come out negative.
int64_t UnixNanoseconds(ntfs_time time) {
    const int64_t ticks = sle64_to_cpu(time) - kNtfsEpochOffset;
    return ticks * 100;
}

// Rounds the seconds down, not towards zero, because tv_nsec must lie in 0 to 999999999 also
// before 1970. For -1 ns the seconds are (-1 - 999999999) / 1000000000 = -1, and the rest is -1 +
// 1000000000 = 999999999.
timespec Timespec(int64_t nanoseconds) {
    timespec value{};
    value.tv_sec = (time_t)(nanoseconds >= 0 ? nanoseconds / 1000000000 : (nanoseconds - 999999999) / 1000000000);
    value.tv_nsec = (long)(nanoseconds - (int64_t)value.tv_sec * 1000000000);
    return value;
}

// --- Inodes and their attributes. ---

struct InodeCloser {
    void operator()(ntfs_inode* inode) const { ntfs_inode_close(inode); }
};
using InodePtr = std::unique_ptr<ntfs_inode, InodeCloser>;

struct AttributeCloser {
    void operator()(ntfs_attr* attribute) const { ntfs_attr_close(attribute); }
};
using AttributePtr = std::unique_ptr<ntfs_attr, AttributeCloser>;

bool IsFolder(ntfs_inode* inode) { return (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

struct Child {
    std::u16string Name;
    u64 Record;
};

// Called by ntfs_readdir for each name in the folder; a result other than 0 would stop the
// listing. A file with a separate DOS short name has two entries, so the DOS one is skipped lest
// the file appear twice. Records below FILE_first_user are the file system's own files. MREF drops
// the sequence number from the reference and leaves the record number.
int CollectChild(void* context, const ntfschar* name, const int length, const int nameType, const s64,
                 const MFT_REF reference, const unsigned) {
    if (nameType == FILE_NAME_DOS || MREF(reference) < FILE_first_user) return 0;
    std::u16string text = NameOf(name, (size_t)length);
    if (text != u"." && text != u"..") static_cast<std::vector<Child>*>(context)->push_back({text, MREF(reference)});
    return 0;
}

std::vector<Child> Children(ntfs_inode* folder, const std::string& path) {
    std::vector<Child> children;
    s64 position = 0;
    if (ntfs_readdir(folder, &position, &children, CollectChild) != 0) Fail("cannot list " + path, errno);
    // Orders by UTF-16 unit value, so listings and copies run in the same order whatever the order
    // of the folder's index.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.Name < b.Name; });
    return children;
}

NtfsEntry Describe(ntfs_inode* inode, const std::string& name, const std::string& path) {
    NtfsEntry entry;
    entry.Name = name;
    entry.Directory = IsFolder(inode);
    entry.Attributes = le32_to_cpu(inode->flags);
    entry.Times = {UnixNanoseconds(inode->creation_time), UnixNanoseconds(inode->last_data_change_time),
                   UnixNanoseconds(inode->last_access_time)};
    if (!entry.Directory) {
        AttributePtr data(ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0));
        if (data) {
            // A file without an unnamed data attribute is not an error: the open fails with ENOENT
            // and Size keeps its initial value.
            entry.Size = (uint64_t)data->data_size;
        } else if (errno != ENOENT) {
            Fail("cannot open the data of " + path, errno);
        }
    }
    ntfs_attr_search_ctx* search = ntfs_attr_get_search_ctx(inode, nullptr);
    if (!search) Fail("cannot read the attributes of " + path, errno);
    // The search context remembers its place, so each call goes on from the attribute found
    // before. The null name matches data attributes of whatever name; the unnamed one, the file's
    // ordinary contents, is passed over below.
    while (ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, search) == 0) {
        const ATTR_RECORD* attribute = search->attr;
        if (attribute->type != AT_DATA || attribute->name_length == 0) continue;
        const auto* streamName = reinterpret_cast<const ntfschar*>(reinterpret_cast<const u8*>(attribute) +
                                                                   le16_to_cpu(attribute->name_offset));
        entry.Streams.push_back(PrintableName(NameOf(streamName, attribute->name_length)));
    }
    ntfs_attr_put_search_ctx(search);
    return entry;
}

// --- Host files, never through a link. ---

class HostFd {
public:
    explicit HostFd(int fd = -1) : fd_(fd) {}
    ~HostFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Leaves -1 behind, so that one descriptor is closed once. Extract needs the move to keep its
    // descriptors in a vector.
    HostFd(HostFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HostFd(const HostFd&) = delete;
    HostFd& operator=(const HostFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The host folder `name` in parent, made when missing; refused when it is a link or no folder.
HostFd EnterHostFolder(int parent, const std::string& name, const std::string& shown) {
    // An existing folder is taken as it is. The type is checked by the open and not by a separate
    // stat, and what is made below goes through the returned descriptor, so renaming the folder
    // meanwhile cannot lead the copy elsewhere.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot create " + shown, errno);
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) throw AgentError(shown + " exists and is not a folder (or is a link): refused");
        Fail("cannot open " + shown, errno);
    }
    return HostFd(fd);
}

}  // namespace

std::vector<std::string> VolumePathNames(const std::string& path) {
    std::vector<std::string> names;
    size_t start = 0;
    // Both slashes separate, and empty parts are dropped: "/a//b\c/" gives a, b, c, while "" and
    // "/" give no names, which stands for the root. Start may equal the size after a trailing
    // separator; substr then returns an empty name.
    while (start <= path.size()) {
        const size_t end = path.find_first_of("/\\", start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "." || name == "..") throw AgentError("the path " + path + " holds \"" + name + "\": refused");
        if (!name.empty()) names.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

struct NtfsBackupVolume::State {
    // Native keeps a pointer to this member, so the state must stay at one address; the volume
    // holds it through a unique_ptr.
    ImageDevice Device;
    struct ntfs_device* Native = nullptr;
    ntfs_volume* Volume = nullptr;

    // The inode at the path's names, or throws naming the first that is missing.
    InodePtr Open(const std::vector<std::string>& names) {
        // With no names the loop does not run and the root itself is returned.
        InodePtr inode(ntfs_inode_open(Volume, FILE_root));
        if (!inode) Fail("cannot open the root folder", errno);
        std::string path;
        for (const std::string& name : names) {
            if (!IsFolder(inode.get())) throw AgentError((path.empty() ? "/" : path) + " is not a folder");
            path += "/" + name;
            std::u16string wide = NameToUtf16(name);
            for (char16_t& unit : wide) unit = cpu_to_le16(unit);
            const u64 reference =
                ntfs_inode_lookup_by_name(inode.get(), reinterpret_cast<const ntfschar*>(wide.data()), (int)wide.size());
            if (reference == (u64)-1) throw AgentError("no " + path + " in the backup");
            // The child is opened before reset closes its parent, so only the inode last reached
            // stays open.
            inode.reset(ntfs_inode_open(Volume, MREF(reference)));
            if (!inode) Fail("cannot open " + path, errno);
        }
        return inode;
    }

    void CopyData(ntfs_inode* inode, int fd, const std::string& path, uint64_t* bytes) {
        AttributePtr data(ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0));
        if (!data && errno == ENOENT) return;
        if (!data) Fail("cannot open the data of " + path, errno);
        const s64 size = data->data_size;
        std::vector<uint8_t> chunk(kCopyChunk);
        for (s64 offset = 0; offset < size;) {
            const s64 want = std::min<s64>((s64)chunk.size(), size - offset);
            const s64 got = ntfs_attr_pread(data.get(), offset, want, chunk.data());
            // No bytes before the known size is reached is a failure too. It sets no errno, so EIO
            // is reported, and the loop cannot spin on it.
            if (got <= 0) Fail("cannot read " + path, got < 0 ? errno : EIO);
            // Zeros stay holes: the file is sized at the end.
            const bool zero = std::all_of(chunk.begin(), chunk.begin() + got, [](uint8_t byte) { return byte == 0; });
            for (s64 done = 0; !zero && done < got;) {
                const ssize_t put = ::pwrite(fd, chunk.data() + done, (size_t)(got - done), (off_t)(offset + done));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) Fail("cannot write the copy of " + path, errno);
                done += put;
            }
            offset += got;
        }
        // Needed when the file ends in zeros: of 2.5 MiB whose last half is zero, writing stops at
        // 2 MiB and this extends the file to its full size. Skipped ranges read as zeros because
        // Copy has just created the file.
        if (::ftruncate(fd, (off_t)size) != 0) Fail("cannot size the copy of " + path, errno);
        *bytes += (uint64_t)size;
    }

    void SetTimes(int fd, ntfs_inode* inode, const std::string& path) {
        // The order is fixed by futimens: access time first, then modification time.
        const timespec times[2] = {Timespec(UnixNanoseconds(inode->last_access_time)),
                                   Timespec(UnixNanoseconds(inode->last_data_change_time))};
        if (::futimens(fd, times) != 0) Fail("cannot set the times of the copy of " + path, errno);
    }

    // Copies the inode named `name` (its volume path `path`) into the host folder `parent`.
    void Copy(InodePtr inode, int parent, const std::u16string& name, const std::string& path, std::set<u64>* ancestors,
              ExtractReport* report) {
        // Whatever concerns one entry alone is noted in the report and the copy goes on; failures
        // to read the volume or write to the host throw and end the whole extraction.
        std::string hostName;
        const std::string problem = HostNameProblem(name, &hostName);
        if (!problem.empty()) {
            report->NotCopied.push_back({path, problem});
            return;
        }
        const uint32_t attributes = le32_to_cpu(inode->flags);
        // Tested before the folder case, since a junction is a folder as well and would otherwise
        // be entered.
        if (attributes & le32_to_cpu(FILE_ATTR_REPARSE_POINT)) {
            report->NotCopied.push_back({path, "a reparse point (a link, junction or placeholder)"});
            return;
        }
        if (IsFolder(inode.get())) {
            // Holds the records of the folders being copied at this moment, from the outermost
            // down to this one, not all those seen. Meeting one again means a cycle, which would
            // recurse without end.
            if (!ancestors->insert(inode->mft_no).second) {
                report->NotCopied.push_back({path, "the folder contains itself (a damaged file system)"});
                return;
            }
            HostFd folder = EnterHostFolder(parent, hostName, path);
            ++report->Folders;
            CopyChildren(inode.get(), folder.get(), path, ancestors, report);
            // Only after the children: creating entries in the folder changes its modification
            // time.
            SetTimes(folder.get(), inode.get(), path);
            ancestors->erase(inode->mft_no);
            return;
        }
        if (attributes & le32_to_cpu(FILE_ATTR_ENCRYPTED)) {
            report->NotCopied.push_back({path, "encrypted"});
            return;
        }
        // Read before the host file is created, so a failure here leaves nothing behind.
        const NtfsEntry entry = Describe(inode.get(), hostName, path);
        // O_EXCL guarantees that the file is new, which both the holes in CopyData and the unlink
        // below rely on: a failed copy removes only what this call made.
        HostFd file(::openat(parent, hostName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0) {
            if (errno == EEXIST) {
                report->NotCopied.push_back({path, "a file of that name exists on the host: left as it is"});
                return;
            }
            Fail("cannot create the copy of " + path, errno);
        }
        try {
            CopyData(inode.get(), file.get(), path, &report->Bytes);
            SetTimes(file.get(), inode.get(), path);
        } catch (...) {
            ::unlinkat(parent, hostName.c_str(), 0);
            throw;
        }
        ++report->Files;
        for (const std::string& stream : entry.Streams) {
            report->StreamsNotCopied.push_back({path + ":" + stream, "alternate data stream"});
        }
    }

    void CopyChildren(ntfs_inode* folder, int hostFolder, const std::string& path, std::set<u64>* ancestors,
                      ExtractReport* report) {
        for (const Child& child : Children(folder, path.empty() ? "/" : path)) {
            // The printable form serves reports and messages only. Copy gets the name as stored
            // and judges that for the host.
            const std::string childPath = path + "/" + PrintableName(child.Name);
            InodePtr inode(ntfs_inode_open(Volume, child.Record));
            if (!inode) Fail("cannot open " + childPath, errno);
            Copy(std::move(inode), hostFolder, child.Name, childPath, ancestors, report);
        }
    }
};

NtfsBackupVolume::NtfsBackupVolume(BlockReader& device, const std::string& name) : state_(std::make_unique<State>()) {
    // libntfs-3g's messages would only repeat what the calls' results report.
    ntfs_log_set_handler(getenv("DRUVEL_NTFS_LOG") ? ntfs_log_handler_stderr : ntfs_log_handler_null);
    // Must be set before the mount, which already reads through the device operations.
    state_->Device.Image = &device;
    state_->Native = ntfs_device_alloc(name.c_str(), 0, &g_imageOperations, &state_->Device);
    if (!state_->Native) Fail("cannot read " + name, errno);
    state_->Volume = ntfs_device_mount(state_->Native, NTFS_MNT_RDONLY);
    if (!state_->Volume) {
        // Saved first, because the clean-up calls may change errno. The clean-up is done here
        // since the destructor does not run when a constructor throws, and ntfs_device_free
        // refuses a device still marked open.
        const int error = errno;
        if (NDevOpen(state_->Native)) ImageClose(state_->Native);
        ntfs_device_free(state_->Native);
        Fail(name + " holds no NTFS that can be read", error);
    }
}

NtfsBackupVolume::~NtfsBackupVolume() {
    // Unmounting also closes and frees the device, so Native is not freed separately.
    if (state_->Volume) ntfs_umount(state_->Volume, TRUE);
}

NtfsEntry NtfsBackupVolume::Stat(const std::string& path) {
    const std::vector<std::string> names = VolumePathNames(path);
    InodePtr inode = state_->Open(names);
    return Describe(inode.get(), names.empty() ? "" : names.back(), path);
}

std::vector<NtfsEntry> NtfsBackupVolume::List(const std::string& path) {
    const std::vector<std::string> names = VolumePathNames(path);
    InodePtr inode = state_->Open(names);
    // A path without names is the root, which is a folder, so names.back() is reached only with at
    // least one name.
    if (!IsFolder(inode.get())) return {Describe(inode.get(), names.back(), path)};
    std::vector<NtfsEntry> entries;
    for (const Child& child : Children(inode.get(), path)) {
        const std::string name = PrintableName(child.Name);
        InodePtr opened(ntfs_inode_open(state_->Volume, child.Record));
        if (!opened) Fail("cannot open " + path + "/" + name, errno);
        entries.push_back(Describe(opened.get(), name, path + "/" + name));
    }
    return entries;
}

void NtfsBackupVolume::Extract(const std::string& path, const std::string& to, ExtractReport* report) {
    const std::vector<std::string> names = VolumePathNames(path);
    // Looked up before anything is made on the host, so a path missing from the backup creates no
    // folders.
    InodePtr inode = state_->Open(names);
    // The target itself may be a link, as O_NOFOLLOW is not given here; the folders below it may
    // not.
    HostFd folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) Fail("cannot open the folder " + to, errno);
    std::set<u64> ancestors;
    if (names.empty()) {
        state_->CopyChildren(inode.get(), folder.get(), "", &ancestors, report);
        return;
    }
    // The host folders of the path's parents, then the file or folder itself.
    std::vector<HostFd> parents;
    std::string shown;
    // For /a/b/c.txt this makes a in the target and b inside a; Copy then puts c.txt into b. These
    // parents are not counted in the report and do not get the volume's times. The vector keeps
    // their descriptors open until the copy is done.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        shown += "/" + names[i];
        parents.push_back(EnterHostFolder(parents.empty() ? folder.get() : parents.back().get(), names[i], to + shown));
    }
    const std::u16string name = NameToUtf16(names.back());
    std::string volumePath;
    for (const std::string& part : names) volumePath += "/" + part;
    state_->Copy(std::move(inode), parents.empty() ? folder.get() : parents.back().get(), name, volumePath, &ancestors,
                 report);
}

}  // namespace agent
