// Backups across real reboots of a machine with NTFS: the agent backs the volume up (the bitmap
// file exists from the first backup on), the machine shuts down cleanly (the driver writes its
// image into the bitmap file below the filter), boots again in a new process and the agent backs
// up once more. Every block whose content differs between the shadow copies of the backups before
// and after the reboot must be in the later backup (the bitmap file's clusters included), and the
// restore of the later backup equals its shadow copy byte for byte.
#include <cstring>
#include <fstream>
#include <set>

#include "agent/backup.h"
#include "agent/restore.h"
#include "driver/contexts.h"
#include "tests/scenario/process_boot.h"
#include "tests/support/ntfs_machine.h"

namespace {

constexpr uint32_t kBlock = 4096;

// The machine's volume host that keeps each shadow copy's content in a file before the copy goes.
class SavingHost : public agent::VolumeHost {
public:
    SavingHost(Machine& machine, std::string path) : machine_(machine), inner_(machine), path_(std::move(path)) {}
    uint64_t VolumeSize(const std::u16string& volumeName) override { return inner_.VolumeSize(volumeName); }
    agent::ShadowCopy CreateShadowCopy(const std::u16string& volumeName) override {
        return inner_.CreateShadowCopy(volumeName);
    }
    void DeleteShadowCopy(const std::u16string& deviceName) override {
        agent::MachineDeviceReader reader(machine_, deviceName, machine_.VolumeAt(0).Config().SizeBytes);
        std::string image(reader.Size(), '\0');
        reader.Read(0, image.data(), image.size());
        if (!HostWriteFileAtomically(path_, image)) throw agent::AgentError("cannot keep the shadow copy in " + path_);
        inner_.DeleteShadowCopy(deviceName);
    }

private:
    Machine& machine_;
    agent::MachineVolumeHost inner_;
    std::string path_;
};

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
            SavingHost host(machine, ShadowPath(boot));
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
    // The blocks of the bitmap file's clusters, as the driver holds them open in this boot.
    BootBody KeepFileBlocks() {
        return [this](Machine&, agent::TrackClient&, const std::u16string&) {
            KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
            PVOLUME_CONTEXT volume =
                DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, 0));
            ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
            PRETRIEVAL_POINTERS_BUFFER extents = volume->FileExtents;
            if (extents == nullptr) return 30;
            const ULONG64 cluster =
                (ULONG64)volume->VolumeSizeInfo.SectorsPerAllocationUnit * volume->VolumeSizeInfo.BytesPerSector;
            std::string blocks;
            LONGLONG previous = extents->StartingVcn.QuadPart;
            for (ULONG i = 0; i < extents->ExtentCount; ++i) {
                const ULONG64 first = extents->Extents[i].Lcn.QuadPart * cluster / kBlock;
                const ULONG64 count = (extents->Extents[i].NextVcn.QuadPart - previous) * cluster / kBlock;
                for (ULONG64 b = first; b < first + count; ++b) blocks += std::to_string(b) + "\n";
                previous = extents->Extents[i].NextVcn.QuadPart;
            }
            return HostWriteFileAtomically(stateDir_ + "/file_blocks.txt", blocks) ? 0 : 31;
        };
    }
    static BootBody Then(BootBody first, BootBody second) {
        return [first, second](Machine& machine, agent::TrackClient& client, const std::u16string& volume) {
            const int code = first(machine, client, volume);
            return code != 0 ? code : second(machine, client, volume);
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
    std::set<uint64_t> copied;
    for (const agent::StoredBlock& block : last.Blocks) copied.insert(block.Index);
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

}  // namespace
