// druvel_ntfs_extents: lists the files of a stopped machine's NTFS volumes with their extents,
// each as its clusters (VCN range, LCN, count) and where it lies on the volume (byte offset and
// length), as FSCTL_GET_RETRIEVAL_POINTERS gives them and raw extent I/O uses them. Reads the
// images only (mounted read-only).
//
//   druvel_ntfs_extents STATE_DIR [VOLUME]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "machine/machine.h"
#include "machine/ntfs_library.h"
#include "platform/host.h"
#include "tools/command_line.h"

namespace {

// Exit status once an image cannot be opened or its NTFS volume cannot be mounted. The loop in
// main goes on to the remaining volumes all the same.
constexpr int kExitUnreadable = 1;

// A volume image as the block device under the file system; it takes no writes.
class ImageDevice final : public ntfs::Device {
public:
    // Takes over the open file and keeps its own copy of the configuration, so the device does not
    // depend on the caller's objects after construction.
    ImageDevice(HostFile file, const VolumeConfig& config) : file_(std::move(file)), config_(config) {}
    // Follows the pread convention: the number of bytes read, 0 at or past the end, or -1 with
    // errno set. A request that crosses the end is shortened: on a 16777216-byte volume, 4096
    // bytes at offset 16775168 give 2048.
    long long Read(void* buffer, long long count, long long offset) override {
        if (count < 0 || offset < 0) {
            errno = EINVAL;
            return -1;
        }
        // Negative offsets are already refused, so the cast to unsigned keeps the value. This
        // check must also come before the subtraction below, which would wrap for an offset past
        // the end.
        if ((unsigned long long)offset >= config_.SizeBytes) return 0;
        count = std::min<long long>(count, (long long)(config_.SizeBytes - offset));
        if (!file_.ReadAt((uint64_t)offset, buffer, (size_t)count)) {
            errno = EIO;
            return -1;
        }
        return count;
    }
    long long Write(const void*, long long, long long) override {
        errno = EROFS;
        return -1;
    }
    unsigned long long SizeBytes() const override { return config_.SizeBytes; }
    unsigned SectorSize() const override { return config_.SectorSize; }

private:
    HostFile file_;
    const VolumeConfig config_;
};

// Walks the tree depth first and prints each entry before what lies below it. The caller keeps
// ownership of the folder's inode; the inodes opened here are closed here, on the directory path
// and on the file path alike.
void ListFolder(ntfs::Volume* volume, ntfs::Inode* folder, const std::u16string& path, uint32_t clusterSize) {
    std::vector<ntfs::DirectoryEntry> entries;
    if (ntfs::ReadDirectory(folder, &entries) != 0) {
        printf("  %s: cannot read the folder: %s\n", HostNarrow(path).c_str(), strerror(errno));
        return;
    }
    for (const ntfs::DirectoryEntry& entry : entries) {
        // The root is passed as an empty path, so its entry "Windows" becomes "\Windows" and a
        // child of that "\Windows\System32".
        std::u16string name = path + u"\\" + entry.Name;
        ntfs::Inode* inode = ntfs::OpenInode(volume, entry.Reference);
        if (!inode) {
            printf("  %s: cannot open: %s\n", HostNarrow(name).c_str(), strerror(errno));
            continue;
        }
        if (ntfs::IsDirectory(inode)) {
            printf("  %s\\\n", HostNarrow(name).c_str());
            // The directory's inode stays open during the recursion, so the number of open inodes
            // grows with the depth of the tree, not with the number of files.
            ListFolder(volume, inode, name, clusterSize);
            ntfs::CloseInode(inode);
            continue;
        }
        int64_t size = 0;
        std::vector<ntfs::Run> runs;
        bool resident = false;
        ntfs::DataSize(inode, &size);
        ntfs::DataRuns(inode, &runs, &resident);
        // The temporary string behind c_str() lives until the end of the whole printf call, so the
        // pointer stays valid while it is printed.
        printf("  %s  %lld bytes, attributes 0x%x, %s\n", HostNarrow(name).c_str(), (long long)size,
               ntfs::Attributes(inode), resident ? "resident (no clusters)" : (std::to_string(runs.size()) + " extent(s)").c_str());
        for (const ntfs::Run& run : runs) {
            // A negative LCN means that the run has no place on the volume. It is handled before
            // the byte arithmetic, where the cast to unsigned would turn it into a huge offset.
            if (run.Lcn < 0) {
                printf("    VCN %lld..%lld  not allocated\n", (long long)run.Vcn, (long long)(run.Vcn + run.Length - 1));
                continue;
            }
            // Both ranges include their last element, hence the -1. With 4096-byte clusters, a run
            // of 4 clusters at VCN 16 and LCN 100 prints VCN 16..19 and bytes 409600..425983. The
            // casts come before the multiplication so that it is done in 64 bits.
            printf("    VCN %lld..%lld  LCN %lld  %lld cluster(s)  volume bytes %llu..%llu\n", (long long)run.Vcn,
                   (long long)(run.Vcn + run.Length - 1), (long long)run.Lcn, (long long)run.Length,
                   (unsigned long long)run.Lcn * clusterSize,
                   (unsigned long long)(run.Lcn + run.Length) * clusterSize - 1);
        }
        ntfs::CloseInode(inode);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lists the files of a stopped machine's NTFS volumes with their extents: clusters and volume byte "
                 "offsets.",
                 "druvel_ntfs_extents"};
    std::string stateDir;
    // Zero stands for no choice and lists every volume.
    ULONG only = 0;
    app.add_option("STATE_DIR", stateDir, "state directory of a stopped machine")->required();
    app.add_option("VOLUME", only, "number N of \\Device\\HarddiskVolumeN to list (default: every volume)");
    app.footer("Exit codes: 0 listed; 1 a volume could not be read; 2 wrong arguments, or STATE_DIR holds no machine.");
    // A negative result means that the arguments were accepted and the program goes on; zero or
    // more is the exit code to return at once.
    if (int code = ParseCommandLine(app, argc, argv); code >= 0) return code;

    std::unique_ptr<Machine> machine = Machine::Open(stateDir);
    if (!machine) return UsageError(app, "no machine in " + stateDir);
    // Once set to kExitUnreadable this is not reset, so one bad volume decides the exit code even
    // when later ones are listed.
    int status = 0;
    for (size_t i = 0; i < machine->VolumeCount(); ++i) {
        const Volume& volume = machine->VolumeAt(i);
        const VolumeConfig& config = volume.Config();
        if (only != 0 && config.Number != only) continue;
        std::string device = HostNarrow(config.DeviceName());
        // A volume without NTFS is reported but does not count as a failure.
        if (config.FileSystem != VolumeFileSystem::Ntfs) {
            printf("%s (%s): no file system\n", device.c_str(), volume.ImagePath().c_str());
            continue;
        }
        HostFile file;
        if (!file.Open(volume.ImagePath(), false)) {
            printf("%s: cannot open %s\n", device.c_str(), volume.ImagePath().c_str());
            status = kExitUnreadable;
            continue;
        }
        // The mount receives a pointer to this object, so it must outlive the mounted volume. It
        // does, because Unmount runs before the end of the loop body destroys it.
        ImageDevice image(std::move(file), config);
        ntfs::Volume* ntfs = ntfs::Mount(device, &image, true);
        if (!ntfs) {
            printf("%s (%s): cannot mount NTFS: %s\n", device.c_str(), volume.ImagePath().c_str(), strerror(errno));
            status = kExitUnreadable;
            continue;
        }
        ntfs::Geometry geometry = ntfs::GetGeometry(ntfs);
        printf("%s (%s): NTFS, %u-byte clusters, %lld clusters, %u-byte sectors\n", device.c_str(),
               volume.ImagePath().c_str(), geometry.ClusterSize, (long long)geometry.Clusters, geometry.SectorSize);
        if (ntfs::Inode* root = ntfs::OpenInode(ntfs, ntfs::kRootRecord)) {
            ListFolder(ntfs, root, u"", geometry.ClusterSize);
            ntfs::CloseInode(root);
        }
        // Every inode opened on this volume has been closed by now: ListFolder closes its own and
        // the root was closed just above.
        ntfs::Unmount(ntfs, false);
    }
    return status;
}
