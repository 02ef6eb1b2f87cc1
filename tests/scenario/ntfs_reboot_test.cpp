// Real reboots of a machine with NTFS. Backups across a reboot: the agent backs the volume up
// (the bitmap file exists from the first backup on), the machine shuts down cleanly (the driver
// writes its image into the bitmap file below the filter), boots again in a new process and the
// agent backs up once more. Every block whose content differs between the shadow copies of the
// backups before and after the reboot must be in the later backup (the bitmap file's clusters
// included), and the restore of the later backup equals its shadow copy byte for byte. A bitmap
// file fragmented by the file system into several extents is flushed and merged through them;
// one of more than 385 extents cannot be described, so the volume's history is not carried over.
#include <cstring>
#include <fstream>
#include <set>

#include "agent/backup.h"
#include "agent/restore.h"
#include "driver/contexts.h"
#include "persist/bitmap_file.h"
#include "persist/cityhash.h"
#include "persist/persisted_image.h"
#include "tests/scenario/process_boot.h"
#include "tests/support/repository_files.h"
#include "tests/support/shadow_saving_host.h"
#include "tests/support/ntfs_machine.h"

namespace {

constexpr uint32_t kBlock = 4096;
const std::u16string kGuid1 = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
const std::u16string kGuid2 = u"{0c5e0a1d-7f31-4b8e-9a52-3e8d1f6c2b70}";

// The blocks of the bitmap file's clusters, as the driver holds the file open in this boot
// (empty when it is not open).
std::set<uint64_t> BitmapFileBlocks() {
    PVOLUME_CONTEXT volume = FirstVolumeContext();
    std::set<uint64_t> blocks;
    PRETRIEVAL_POINTERS_BUFFER extents = volume->FileExtents;
    if (extents == nullptr) return blocks;
    const ULONG64 sector = volume->VolumeSizeInfo.BytesPerSector;
    const ULONG64 cluster = volume->VolumeSizeInfo.SectorsPerAllocationUnit * sector;
    LONGLONG previous = extents->StartingVcn.QuadPart;
    for (ULONG i = 0; i < extents->ExtentCount; ++i) {
        const ULONG64 first = extents->Extents[i].Lcn.QuadPart * cluster + volume->FileAreaOffset * sector;
        const ULONG64 end = first + (extents->Extents[i].NextVcn.QuadPart - previous) * cluster;
        for (ULONG64 b = first / kBlock; b < (end + kBlock - 1) / kBlock; ++b) blocks.insert(b);
        previous = extents->Extents[i].NextVcn.QuadPart;
    }
    return blocks;
}

// FIRST, then SECOND when FIRST went as expected.
BootBody Then(BootBody first, BootBody second) {
    return [first, second](Machine& machine, agent::TrackClient& client, const std::u16string& volume) {
        const int code = first(machine, client, volume);
        return code != 0 ? code : second(machine, client, volume);
    };
}

// Files written through the file system: new ones, and one overwritten in place.
int WriteFiles(int boot) {
    for (int i = 0; i < 4; ++i) {
        std::u16string name = u"boot" + HostWiden(std::to_string(boot)) + u"-" + HostWiden(std::to_string(i));
        WriteNewFile(PathOn(name), Pattern(5000 + i * 30000, (UCHAR)(boot * 16 + i)));
    }
    WriteNewFile(PathOn(u"kept"), Pattern(40000, (UCHAR)boot));
    return ::testing::Test::HasFailure() ? 11 : 0;
}

class NtfsRebootBackupTest : public ProcessBootTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ProcessBootTest::SetUp();
        repoDir_ = stateDir_ + "-repo";
        CreateMachineState(NtfsVolumeConfig(1, 32ull << 20), GetParam());
    }
    void TearDown() override {
        HostRemoveTree(repoDir_);
        ProcessBootTest::TearDown();
    }
    std::string ShadowPath(int boot) const { return stateDir_ + "/shadow" + std::to_string(boot) + ".img"; }

    // Backs the volume up into the repository, keeping its shadow copy's content; the exit code
    // says whether the backup was full or incremental as expected.
    BootBody Backup(int boot, bool full) {
        return [this, boot, full](Machine& machine, agent::TrackClient& client, const std::u16string& volume) {
            ShadowSavingHost host(machine, [&](size_t) { return ShadowPath(boot); });
            agent::Repository repository(repoDir_);
            agent::BackupOptions options;
            options.BlockSize = kBlock;
            agent::Manifest manifest = agent::RunBackup(client, host, repository, volume, options);
            if (manifest.Full != full) {
                fprintf(stderr, "backup %d: full %d (%s)\n", boot, manifest.Full, manifest.FullReason.c_str());
                return 20;
            }
            return 0;
        };
    }
    // Keeps the blocks of the bitmap file's clusters in the state directory.
    BootBody KeepFileBlocks() {
        return [this](Machine&, agent::TrackClient&, const std::u16string&) {
            std::string text;
            for (uint64_t block : BitmapFileBlocks()) text += std::to_string(block) + "\n";
            return HostWriteFileAtomically(stateDir_ + "/file_blocks.txt", text) ? 0 : 31;
        };
    }
    static BootBody Files(int boot) {
        return [boot](Machine&, agent::TrackClient&, const std::u16string&) { return WriteFiles(boot); };
    }

    std::string repoDir_;
};

std::string ReadAll(const std::string& path) {
    std::string content;
    EXPECT_TRUE(HostReadFile(path, &content)) << path;
    return content;
}

TEST_P(NtfsRebootBackupTest, BackupCleanRebootBackup_EveryChangedBlockCopiedAndRestoreEqualsShadowCopy) {
    // The first backup creates the bitmap file; the second is taken with it in place.
    ASSERT_EQ(Boot(Then(Then(Backup(1, true), Files(1)), Then(Backup(2, false), Files(2))), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(Then(Files(3), Then(Backup(3, false), KeepFileBlocks())), BootEnd::Shutdown), 0);

    agent::Repository repository(repoDir_);
    const agent::Manifest last = repository.Load(3);
    const std::set<uint64_t> copied = RecordedBlocks(repository, last.Number);
    const std::string before = ReadAll(ShadowPath(2));
    const std::string after = ReadAll(ShadowPath(3));
    ASSERT_EQ(before.size(), after.size());
    std::set<uint64_t> fileBlocks;
    {
        std::ifstream in(stateDir_ + "/file_blocks.txt");
        for (uint64_t block; in >> block;) fileBlocks.insert(block);
    }
    ASSERT_FALSE(fileBlocks.empty());
    size_t changed = 0, changedInFile = 0;
    for (uint64_t block = 0; block < after.size() / kBlock; ++block) {
        if (memcmp(before.data() + block * kBlock, after.data() + block * kBlock, kBlock) == 0) continue;
        ++changed;
        changedInFile += fileBlocks.count(block);
        EXPECT_TRUE(copied.count(block)) << "block " << block << (fileBlocks.count(block) ? " of the bitmap file" : "")
                                         << " changed but was not copied";
    }
    EXPECT_GT(changed, 0u);
    EXPECT_GT(changedInFile, 0u) << "the image written at shutdown changed the bitmap file's clusters";

    const std::string restored = stateDir_ + "/restored.img";
    agent::RestoreBackup(repository, 3, restored);
    EXPECT_TRUE(ReadAll(restored) == after) << "the restore differs from its shadow copy";
}

INSTANTIATE_TEST_SUITE_P(Modes, NtfsRebootBackupTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MultipleReboots" : "SingleReboot");
                         });

// ---- A fragmented bitmap file -------------------------------------------------------------------

struct FragmentCase {
    const char* Name;
    ULONG Extents;  // of the free space the bitmap file is created in
    int Reboots;    // boots before the next cycle's
    int Verdict;    // of the next cycle: 0 (covered) or kBootFullBackup
};
void PrintTo(const FragmentCase& c, std::ostream* os) { *os << c.Name; }

// Multiple-reboot mode, 512-byte clusters so that the file can have many extents.
class FragmentedBitmapFileTest : public ProcessBootTest, public ::testing::WithParamInterface<FragmentCase> {
protected:
    void SetUp() override {
        ProcessBootTest::SetUp();
        CreateMachineState(NtfsVolumeConfig(1, 16ull << 20, 512), true);
    }
};

TEST_P(FragmentedBitmapFileTest, FirstCycleRebootsNextCycle_CoversOracleAndFileOrFullBackup) {
    const FragmentCase& c = GetParam();
    // A data file made before the free space is cut up, overwritten in place later.
    auto overwriteData = [](UCHAR seed) {
        HANDLE file;
        if (Create(PathOn(u"data.bin"), GENERIC_WRITE, 0, FILE_OPEN, &file) != STATUS_SUCCESS) return 12;
        const NTSTATUS status = Write(file, Pattern(64 * 1024, seed), 0);
        ZwClose(file);
        return status == STATUS_SUCCESS ? 0 : 13;
    };
    ASSERT_EQ(Boot(
                  [&](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                      WriteNewFile(PathOn(u"data.bin"), Pattern(64 * 1024, 1));
                      if (machine.FileSystemAt(0)->FragmentFreeSpace(BITMAP_FILE_SIZE, c.Extents) != STATUS_SUCCESS) {
                          return 10;
                      }
                      const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
                      if (!agent.SnapshotBegin(volume, size, kBlock, kGuid1).Ok()) return 20;
                      machine.VolumeAt(0).MarkChanges();
                      if (!agent.SnapshotComplete(volume, kGuid1).Ok()) return 21;
                      // A file of more than 385 extents cannot be described: it is not held open.
                      PRETRIEVAL_POINTERS_BUFFER extents = FirstVolumeContext()->FileExtents;
                      if ((extents == nullptr) != (c.Extents > 385)) return 22;
                      // (Many extents: the file system's records may take a few.)
                      if (extents != nullptr && (extents->ExtentCount > c.Extents || extents->ExtentCount + 5 < c.Extents)) {
                          return 23;
                      }
                      return overwriteData(2);
                  },
                  BootEnd::Shutdown),
              0);
    if (c.Extents <= 385) {
        // The image written through the extents is the file's content as the file system reads it.
        const std::string file = RunTool({"ntfscat", stateDir_ + "/volume-1.img", "Tavrix_Bitmap.tvx"});
        ASSERT_EQ(file.size(), BITMAP_FILE_SIZE);
        PERSISTED_IMAGE_HEADER header;
        memcpy(&header, file.data(), sizeof(header));
        EXPECT_EQ(+header.Magic, PERSISTED_IMAGE_MAGIC);
        ASSERT_GT(+header.TotalLength, sizeof(header));
        ASSERT_LE(+header.TotalLength, BITMAP_FILE_SIZE);
        EXPECT_EQ((ULONG64)header.Hash, CityHash64(file.data() + sizeof(header), header.TotalLength - sizeof(header)));
    }
    for (int boot = 1; boot < c.Reboots; ++boot) {
        ASSERT_EQ(Boot([&](Machine&, agent::TrackClient&, const std::u16string&) { return overwriteData((UCHAR)(2 + boot)); },
                       BootEnd::Shutdown),
                  0);
    }
    EXPECT_EQ(Boot(NextCycle(kGuid2, kBlock, BitmapFileBlocks), BootEnd::Shutdown), c.Verdict);
}

INSTANTIATE_TEST_SUITE_P(Cases, FragmentedBitmapFileTest,
                         ::testing::Values(FragmentCase{"FiveExtents", 5, 1, 0},
                                           // The extents carried in the registry from boot to boot.
                                           FragmentCase{"ThreeHundredExtentsThreeReboots", 300, 3, 0},
                                           FragmentCase{"MoreThan385Extents", 400, 1, kBootFullBackup}),
                         [](const ::testing::TestParamInfo<FragmentCase>& info) { return std::string(info.param.Name); });

}  // namespace
