// The file system's writes pass the filter: with the driver tracking an NTFS volume, the bitmap
// fetched by the agent covers every sector that changed on the image while files were created,
// grown, overwritten and deleted.
#include "tests/support/driver_machine.h"
#include "tests/support/ntfs_machine.h"

namespace {

constexpr ULONG kBlockSize = 4096;
const std::u16string kSnapshots[] = {u"{00000001-5555-6666-7777-888888888888}",
                                     u"{00000002-5555-6666-7777-888888888888}"};

std::string ImageOf(Volume& volume) {
    std::string image;
    EXPECT_TRUE(HostReadFile(volume.ImagePath(), &image));
    image.resize(volume.Config().SizeBytes, '\0');  // a sparse tail reads as zeros
    return image;
}

}  // namespace

TEST_F(DriverMachineTest, FileSystemWrites_TrackedByTheDriver_BitmapCoversEveryChangedSector) {
    BootWith({NtfsVolumeConfig(1, 32ull << 20, 4096)});
    const ULONG64 size = machine_->VolumeAt(0).Config().SizeBytes;
    ASSERT_TRUE(Agent().SnapshotBegin(VolumeName(0), size, kBlockSize, kSnapshots[0]).Ok());
    ASSERT_TRUE(Agent().SnapshotComplete(VolumeName(0), kSnapshots[0]).Ok());
    std::string before = ImageOf(machine_->VolumeAt(0));

    // Files created, grown, overwritten and deleted, in a folder and the root: data and the file
    // system's own records change.
    HANDLE folder;
    ASSERT_EQ(Create(PathOn(u"docs"), GENERIC_READ, 0, FILE_CREATE, &folder, nullptr, 0,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(folder), STATUS_SUCCESS);
    for (int i = 0; i < 8; ++i) {
        std::u16string name = u"docs\\file-" + HostWiden(std::to_string(i));
        WriteNewFile(PathOn(name), Pattern(3000 + i * 40000, (UCHAR)i));
    }
    WriteNewFile(PathOn(u"docs\\file-3"), Pattern(700, 3));
    EXPECT_EQ(Delete(PathOn(u"docs\\file-5")), STATUS_SUCCESS);
    WriteNewFile(PathOn(u"hidden.tvx"), Pattern(0x180000, 1), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

    ASSERT_TRUE(Agent().SnapshotBegin(VolumeName(0), size, kBlockSize, kSnapshots[1]).Ok());
    agent::ChangeBitmap bitmap;
    ASSERT_TRUE(Agent().GetBitmap(VolumeName(0), kSnapshots[1], agent::GetBitmapOptions{}, bitmap).Ok());
    std::string after = ImageOf(machine_->VolumeAt(0));
    size_t changedSectors = 0, missed = 0;
    for (size_t offset = 0; offset < after.size(); offset += 512) {
        if (memcmp(before.data() + offset, after.data() + offset, 512) == 0) continue;
        ++changedSectors;
        if (!bitmap.IsSet(offset / kBlockSize)) ++missed;
    }
    EXPECT_GT(changedSectors, 0x180000u / 512);
    EXPECT_EQ(missed, 0u) << "of " << changedSectors << " changed sectors";
    ASSERT_TRUE(Agent().SnapshotComplete(VolumeName(0), kSnapshots[1]).Ok());
}

