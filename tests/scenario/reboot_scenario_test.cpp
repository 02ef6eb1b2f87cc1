// Backup cycles across real reboots: every boot of the machine runs in a new process on the same
// state directory, and the agent's bitmap is compared with the machine's changed-block oracle
// (the blocks written from above the filter since the base snapshot began). In every scenario the
// agent receives either a bitmap that covers the oracle and the bitmap file's own clusters, or a
// status that makes it take a full backup; never a bitmap that misses a block.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/contexts.h"
#include "tests/persist/fake_file_system.h"
#include "tests/support/driver_machine.h"

namespace {

using persist_test::ExtentRanges;
using persist_test::FakeFileSystem;
using persist_test::FileLayout;

constexpr ULONG kBlock = 4096;
const std::u16string kGuid1 = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
const std::u16string kGuid2 = u"{0c5e0a1d-7f31-4b8e-9a52-3e8d1f6c2b70}";
const std::u16string kFile = u"\\Tavrix_Bitmap.tvx";

// What a boot does once the machine is up; returns the exit code of the boot (0: as expected).
using BootBody = std::function<int(Machine&, agent::TrackClient&, const std::u16string& volume)>;
enum class BootEnd { Shutdown, Crash };

// The outcome the last cycle is judged by.
enum class Verdict { Covers, FullBackup };

class RebootScenarioTest : public DriverMachineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        CreateMachineState();
    }

    // A new machine in an empty state directory, with the mode of the test's parameter.
    void CreateMachineState() {
        HostRemoveTree(stateDir_);
        fileExists_ = false;
        MachineConfig config;
        config.Volumes = {DefaultVolumeConfig(1)};
        machine_ = Machine::Create(stateDir_, config);
        ASSERT_NE(machine_, nullptr);
        ASSERT_EQ(machine_->Hive().Load(stateDir_), STATUS_SUCCESS);
        const ULONG disabled = GetParam() ? 0 : 1;
        SetServiceValue(u"disable_incremental_backup_across_multiple_reboots", REG_DWORD,
                        {(UCHAR)disabled, 0, 0, 0});
        machine_.reset();
    }

    // Runs one boot in a child process; waits at most 60 seconds for it.
    int Boot(const BootBody& body, BootEnd end) {
        pid_t child = fork();
        if (child == 0) {
            // A rule violation in the child ends it with a signal, which the parent sees.
            VerifierSetHandler(VerifierDefaultHandler());
            VerifierReset();
            std::unique_ptr<Machine> machine = Machine::Open(stateDir_);
            auto fs = std::make_shared<FakeFileSystem>(*machine, 0, FileLayout());
            if (fileExists_) fs->AddFile(kFile, BITMAP_FILE_SIZE);
            FileSystemRegister(machine->VolumeAt(0).Config().DeviceName(), fs);
            if (machine->Boot({DruvelDriverImage()}) != STATUS_SUCCESS) _exit(90);
            int code;
            {
                std::unique_ptr<agent::MachineControlTransport> transport;
                if (agent::MachineControlTransport::Open(machine->UserMode(), CallerIdentity::LocalSystem, &transport) !=
                    STATUS_SUCCESS) {
                    _exit(91);
                }
                agent::TrackClient agent(*transport);
                code = body(*machine, agent, VolumeGuidName(machine->VolumeAt(0).Config()));
            }
            if (end == BootEnd::Shutdown) machine->Shutdown();
            else machine->Crash();
            _exit(code);
        }
        fileExists_ = true;
        int status = 0;
        for (int waited = 0; waited < 600; ++waited) {
            if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 98;
    }

    // Writes blocks from above the filter.
    static BootBody WriteBlocks(std::vector<ULONG64> blocks) {
        return [blocks](Machine& machine, agent::TrackClient&, const std::u16string&) {
            std::vector<UCHAR> data(kBlock, 0x3C);
            for (ULONG64 block : blocks) {
                if (machine.StackAt(0).Write(block * kBlock, data.data(), kBlock) != STATUS_SUCCESS) return 10;
            }
            return 0;
        };
    }
    // The first cycle: begin (the oracle's marker), complete, then writes.
    static BootBody FirstCycle(std::vector<ULONG64> blocks) {
        return [blocks](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
            const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
            if (!agent.SnapshotBegin(volume, size, kBlock, kGuid1).Ok()) return 20;
            machine.VolumeAt(0).MarkChanges();
            if (!agent.SnapshotComplete(volume, kGuid1).Ok()) return 21;
            return WriteBlocks(blocks)(machine, agent, volume);
        };
    }
    // The next cycle: the bitmap must cover the oracle and the file's clusters (0), or tell the
    // agent to take a full backup (30): an idle volume, or TRACK_STATUS_BITMAP_INVALID.
    static BootBody NextCycle() {
        return [](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
            const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
            agent::VolumeInfo info;
            if (!agent.QueryVolume(volume, info).Ok()) return 40;
            if (info.TrackingState == TRACKING_STATE_IDLE) return 30;
            if (!agent.SnapshotBegin(volume, size, kBlock, kGuid2).Ok()) return 41;
            agent::ChangeBitmap bitmap;
            agent::GetBitmapOptions options;
            options.MergePersisted = true;
            agent::Outcome outcome = agent.GetBitmap(volume, kGuid2, options, bitmap);
            if (outcome.Status == (ULONG)TRACK_STATUS_BITMAP_INVALID) return 30;
            if (!outcome.Ok()) return 42;
            for (ULONG64 block : machine.VolumeAt(0).ChangedBlocks(kBlock)) {
                if (!bitmap.IsSet(block)) return 43;
            }
            for (auto [offset, length] : ExtentRanges(FileLayout())) {
                for (ULONG64 block = offset / kBlock; block < (offset + length) / kBlock; ++block) {
                    if (!bitmap.IsSet(block)) return 44;
                }
            }
            return agent.SnapshotComplete(volume, kGuid2).Ok() ? 0 : 45;
        };
    }

    bool fileExists_ = false;
};

TEST_P(RebootScenarioTest, OneCleanReboot_NextCycleCoversEveryChange) {
    ASSERT_EQ(Boot(FirstCycle({3, 500, 9000}), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(
                  [](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                      if (WriteBlocks({4, 501})(machine, agent, volume) != 0) return 10;
                      return NextCycle()(machine, agent, volume);
                  },
                  BootEnd::Shutdown),
              0);
}

TEST_P(RebootScenarioTest, ChainOfCleanReboots_CoveredOrFullBackup) {
    for (int reboots = 1; reboots <= 5; ++reboots) {
        SCOPED_TRACE(std::to_string(reboots) + " reboots");
        CreateMachineState();
        ASSERT_EQ(Boot(FirstCycle({7}), BootEnd::Shutdown), 0);
        for (int boot = 1; boot < reboots; ++boot) {
            ASSERT_EQ(Boot(WriteBlocks({(ULONG64)(100 * boot + reboots)}), BootEnd::Shutdown), 0);
        }
        const int verdict = Boot(NextCycle(), BootEnd::Shutdown);
        // Multiple-reboot mode carries the chain; single-reboot mode serves one reboot only.
        EXPECT_EQ(verdict, GetParam() || reboots == 1 ? 0 : 30);
    }
}

TEST_P(RebootScenarioTest, CrashMidChain_AgentTakesFullBackup) {
    ASSERT_EQ(Boot(FirstCycle({11}), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(WriteBlocks({12}), BootEnd::Crash), 0);
    EXPECT_EQ(Boot(NextCycle(), BootEnd::Shutdown), 30);
}

TEST_P(RebootScenarioTest, AbandonedCycleAfterRestore_NextCycleCoversEverything) {
    ASSERT_EQ(Boot(FirstCycle({13}), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(
                  [](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                      const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
                      if (!agent.SnapshotBegin(volume, size, kBlock, kGuid2).Ok()) return 20;
                      return WriteBlocks({600})(machine, agent, volume);
                  },
                  BootEnd::Shutdown),
              0);
    EXPECT_EQ(Boot(NextCycle(), BootEnd::Shutdown), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RebootScenarioTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "MultipleReboots" : "SingleReboot");
});

}  // namespace

namespace {

// The same cycle on the machine's own NTFS: the bitmap file is created, opened and described by
// the file system, its image is written below the filter at shutdown and merged after the reboot.
class NtfsRebootTest : public DriverMachineTest {};

TEST_F(NtfsRebootTest, OneCleanReboot_NextCycleCoversEveryChangeAndTheFile) {
    BootWith({NtfsVolumeConfig(1)});
    const std::u16string volume = VolumeName(0);
    const ULONG64 size = machine_->VolumeAt(0).Config().SizeBytes;
    ASSERT_TRUE(Agent().SnapshotBegin(volume, size, kBlock, kGuid1).Ok());
    machine_->VolumeAt(0).MarkChanges();
    ASSERT_TRUE(Agent().SnapshotComplete(volume, kGuid1).Ok());
    std::vector<UCHAR> data(kBlock, 0x6E);
    for (ULONG64 block : {2000, 3000, 15000}) {
        ASSERT_EQ(Stack(0).Write(block * kBlock, data.data(), kBlock), STATUS_SUCCESS);
    }
    DisconnectAgent();
    machine_->Shutdown();
    Reboot();
    ASSERT_TRUE(Agent().SnapshotBegin(volume, size, kBlock, kGuid2).Ok());
    agent::ChangeBitmap bitmap;
    agent::GetBitmapOptions options;
    options.MergePersisted = true;
    agent::Outcome outcome = Agent().GetBitmap(volume, kGuid2, options, bitmap);
    ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    EXPECT_TRUE(bitmap.PersistedBitmapMerged);
    for (ULONG64 block : machine_->VolumeAt(0).ChangedBlocks(kBlock)) {
        EXPECT_TRUE(bitmap.IsSet(block)) << "block " << block;
    }
    // The clusters the flush wrote below the filter are named too.
    PRETRIEVAL_POINTERS_BUFFER extents = nullptr;
    KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
    PVOLUME_CONTEXT context =
        DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, 0));
    ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
    extents = context->FileExtents;
    ASSERT_NE(extents, nullptr);
    const ULONG64 cluster = (ULONG64)context->VolumeSizeInfo.SectorsPerAllocationUnit * context->VolumeSizeInfo.BytesPerSector;
    LONGLONG previous = extents->StartingVcn.QuadPart;
    for (ULONG i = 0; i < extents->ExtentCount; ++i) {
        const ULONG64 first = extents->Extents[i].Lcn.QuadPart * cluster / kBlock;
        const ULONG64 blocks = (extents->Extents[i].NextVcn.QuadPart - previous) * cluster / kBlock;
        for (ULONG64 b = first; b < first + blocks; ++b) EXPECT_TRUE(bitmap.IsSet(b)) << "file block " << b;
        previous = extents->Extents[i].NextVcn.QuadPart;
    }
}

}  // namespace
