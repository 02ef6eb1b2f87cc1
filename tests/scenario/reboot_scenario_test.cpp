// Backup cycles across real reboots: every boot of the machine runs in a new process on the same
// state directory, and the agent's bitmap is compared with the machine's changed-block oracle
// (the blocks written from above the filter since the base snapshot began). In every scenario the
// agent receives either a bitmap that covers the oracle and the bitmap file's own clusters, or a
// status that makes it take a full backup; never a bitmap that misses a block.
#include <string>
#include <vector>

#include "driver/contexts.h"
#include "persist/persisted_image.h"
#include "tests/persist/fake_file_system.h"
#include "tests/scenario/process_boot.h"

namespace {

using persist_test::ExtentRanges;
using persist_test::FakeFileSystem;
using persist_test::FileLayout;

constexpr ULONG kBlock = 4096;
const std::u16string kGuid1 = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
const std::u16string kGuid2 = u"{0c5e0a1d-7f31-4b8e-9a52-3e8d1f6c2b70}";
const std::u16string kGuid3 = u"{3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a}";

const std::u16string kFile = u"\\Tavrix_Bitmap.tvx";

// The machine's files served by a fake file system whose bitmap file lies in FileLayout()'s
// clusters; in both modes (parameter: multiple-reboot mode).
class RebootScenarioTest : public ProcessBootTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ProcessBootTest::SetUp();
        CreateMachineState();
    }
    void CreateMachineState() {
        fileExists_ = false;
        ProcessBootTest::CreateMachineState(DefaultVolumeConfig(1), GetParam());
    }
    void BeforeBoot(Machine& machine) override {
        auto fs = std::make_shared<FakeFileSystem>(machine, 0, FileLayout());
        if (fileExists_) fs->AddFile(kFile, BITMAP_FILE_SIZE);
        FileSystemRegister(machine.VolumeAt(0).Config().DeviceName(), fs);
        // The load's first registry write is its count.
        if (failLoadCount_) FaultSiteFailNth("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES);
    }
    int Boot(const BootBody& body, BootEnd end) {
        const int code = ProcessBootTest::Boot(body, end);
        fileExists_ = true;
        return code;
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
    // The next cycle, judged against the oracle and the fake bitmap file's clusters.
    static BootBody NextCycle(const std::u16string& guid = kGuid2) {
        return ::NextCycle(guid, kBlock, [] {
            std::set<ULONG64> blocks;
            for (auto [offset, length] : ExtentRanges(FileLayout())) {
                for (ULONG64 block = offset / kBlock; block < (offset + length) / kBlock; ++block) blocks.insert(block);
            }
            return blocks;
        });
    }

    // Sets a value of the volume's key while the machine is down, as an editor of the hive would.
    void SetVolumeKeyValueOffline(const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
        machine_ = Machine::Open(stateDir_);
        ASSERT_NE(machine_, nullptr);
        ASSERT_EQ(machine_->Hive().Load(stateDir_), STATUS_SUCCESS);
        std::u16string hex;
        for (UCHAR byte : machine_->VolumeAt(0).Config().UniqueId) {
            hex += u"0123456789ABCDEF"[byte >> 4];
            hex += u"0123456789ABCDEF"[byte & 15];
        }
        RegistryKeyRef key;
        ASSERT_EQ(machine_->Hive().Store()->OpenKey(nullptr, kDruvelServiceKey + u"\\bitmaps\\" + hex, &key),
                  STATUS_SUCCESS);
        ASSERT_EQ(machine_->Hive().Store()->SetValue(key, name, type, data.data(), data.size()), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Hive().Flush(), STATUS_SUCCESS);
        machine_.reset();
    }

    bool fileExists_ = false;
    bool failLoadCount_ = false;  // the next boots' load counts fail to be written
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
        EXPECT_EQ(verdict, GetParam() || reboots == 1 ? 0 : kBootFullBackup);
    }
}

TEST_P(RebootScenarioTest, CrashMidChain_AgentTakesFullBackup) {
    ASSERT_EQ(Boot(FirstCycle({11}), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(WriteBlocks({12}), BootEnd::Crash), 0);
    EXPECT_EQ(Boot(NextCycle(), BootEnd::Shutdown), kBootFullBackup);
}

// The crash lost the registry's unsaved changes; a clean reboot after it must not make the lost
// boot's writes look covered.
TEST_P(RebootScenarioTest, CrashThenCleanReboot_AgentTakesFullBackup) {
    ASSERT_EQ(Boot(FirstCycle({11, 4100}), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(WriteBlocks({12, 4200}), BootEnd::Crash), 0);
    ASSERT_EQ(Boot(WriteBlocks({13}), BootEnd::Shutdown), 0);
    EXPECT_EQ(Boot(NextCycle(), BootEnd::Shutdown), kBootFullBackup);
}

// A reset after a restoring boot owes nothing of the history before it: the new first cycle's
// bitmap is written at shutdown alone, and the backup after the reboot is incremental.
TEST_P(RebootScenarioTest, ResetAfterRestore_NewFirstCycleCarriedAcrossReboot) {
    ASSERT_EQ(Boot(FirstCycle({21}), BootEnd::Shutdown), 0);
    ASSERT_EQ(Boot(
                  [](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                      if (!agent.Reset(volume).Ok()) return 20;
                      const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
                      if (!agent.SnapshotBegin(volume, size, kBlock, kGuid2).Ok()) return 21;
                      machine.VolumeAt(0).MarkChanges();
                      if (!agent.SnapshotComplete(volume, kGuid2).Ok()) return 22;
                      return WriteBlocks({22, 4300})(machine, agent, volume);
                  },
                  BootEnd::Shutdown),
              0);
    EXPECT_EQ(Boot(NextCycle(kGuid3), BootEnd::Shutdown), 0);
}

// A stored volume size below what the image covers (a 300 MiB volume at 512-byte blocks has two
// chunks; the value says 1 MiB): the restore must not resume on the shorter bitmap, whose merges
// would drop the writes of the second chunk.
TEST_P(RebootScenarioTest, StoredVolumeSizeSmallerThanTheImage_AgentTakesFullBackup) {
    constexpr ULONG kSmallBlock = 512;
    ProcessBootTest::CreateMachineState(DefaultVolumeConfig(1, 300ull << 20), GetParam());
    fileExists_ = false;
    ASSERT_EQ(Boot(
                  [](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                      const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
                      if (!agent.SnapshotBegin(volume, size, kSmallBlock, kGuid1).Ok()) return 20;
                      machine.VolumeAt(0).MarkChanges();
                      if (!agent.SnapshotComplete(volume, kGuid1).Ok()) return 21;
                      std::vector<UCHAR> data(64 << 10, 0x3C);
                      return machine.StackAt(0).Write(280ull << 20, data.data(), (ULONG)data.size()) == STATUS_SUCCESS
                                 ? 0
                                 : 10;
                  },
                  BootEnd::Shutdown),
              0);
    const ULONG64 stored = 1 << 20;
    std::vector<UCHAR> qword(8);
    memcpy(qword.data(), &stored, sizeof(stored));
    SetVolumeKeyValueOffline(u"volume_size_bytes", REG_QWORD, qword);
    auto fileBlocks = [] {
        std::set<ULONG64> blocks;
        for (auto [offset, length] : ExtentRanges(FileLayout())) {
            for (ULONG64 block = offset / kSmallBlock; block < (offset + length) / kSmallBlock; ++block) {
                blocks.insert(block);
            }
        }
        return blocks;
    };
    EXPECT_EQ(Boot(::NextCycle(kGuid2, kSmallBlock, fileBlocks), BootEnd::Shutdown), kBootFullBackup);
}

// A boot whose load could not be counted takes the number of the boot before it again, as the
// next boot will: when its agent completed a cycle and its shutdown flush failed, the file still
// holds the image of the boot before, which must not pass for the previous boot's at the next one.
TEST_P(RebootScenarioTest, UncountedLoadAndFailedFlush_AgentTakesFullBackup) {
    ASSERT_EQ(Boot(FirstCycle({41}), BootEnd::Shutdown), 0);
    failLoadCount_ = true;
    ASSERT_EQ(Boot(
                  [](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                      const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
                      if (!agent.SnapshotBegin(volume, size, kBlock, kGuid2).Ok()) return 20;
                      agent::ChangeBitmap bitmap;
                      agent::GetBitmapOptions options;
                      options.MergePersisted = true;
                      (void)agent.GetBitmap(volume, kGuid2, options, bitmap);
                      machine.VolumeAt(0).MarkChanges();
                      if (!agent.SnapshotComplete(volume, kGuid2).Ok()) return 22;
                      if (WriteBlocks({600, 4400})(machine, agent, volume) != 0) return 10;
                      machine.VolumeAt(0).FailFromNth(VolumeRequestKind::Write, 1, STATUS_DEVICE_NOT_READY);
                      return 0;
                  },
                  BootEnd::Shutdown),
              0);
    failLoadCount_ = false;
    EXPECT_EQ(Boot(NextCycle(kGuid3), BootEnd::Shutdown), kBootFullBackup);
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

// Crash matrix: the machine loses power at each point of a cycle, before the registry's lazy writer
// ran (each registry step of the load, the restore, begin, complete, reset and the shutdown flush
// has only what the driver flushed on disk); the boot after it gets a bitmap that covers every
// block written since its base snapshot began, or is told to take a full backup.
TEST_P(RebootScenarioTest, CrashAtEachPointOfTheCycle_CoveredOrFullBackup) {
    // Begins the snapshot kGuid2 of the restoring boot; with `merge` fetches its merged bitmap,
    // with `complete` completes it too (the oracle then counts from its begin).
    auto cycle = [](bool merge, bool complete) {
        return [merge, complete](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
            const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
            if (!agent.SnapshotBegin(volume, size, kBlock, kGuid2).Ok()) return 20;
            if (complete) machine.VolumeAt(0).MarkChanges();
            agent::ChangeBitmap bitmap;
            agent::GetBitmapOptions options;
            options.MergePersisted = true;
            if (merge && !agent.GetBitmap(volume, kGuid2, options, bitmap).Ok()) return 21;
            if (complete && !agent.SnapshotComplete(volume, kGuid2).Ok()) return 22;
            return 0;
        };
    };
    // The shutdown flush alone, its lower writes failing from the n-th on (0: none fail).
    auto flush = [](uint64_t failFrom) {
        return [failFrom](Machine& machine, agent::TrackClient&, const std::u16string&) {
            if (failFrom != 0) machine.VolumeAt(0).FailFromNth(VolumeRequestKind::Write, failFrom, STATUS_DEVICE_NOT_READY);
            (void)DruvelPersistBitmapOnShutdown(FirstVolumeContext());
            machine.VolumeAt(0).ClearFaults();
            return 0;
        };
    };
    // A reset, with `firstCycle` then a new first cycle of kGuid2 (the oracle counts from it).
    auto reset = [](bool firstCycle) {
        return [firstCycle](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
            if (!agent.Reset(volume).Ok()) return 23;
            if (!firstCycle) return 0;
            const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
            if (!agent.SnapshotBegin(volume, size, kBlock, kGuid2).Ok()) return 24;
            machine.VolumeAt(0).MarkChanges();
            return agent.SnapshotComplete(volume, kGuid2).Ok() ? 0 : 25;
        };
    };
    // A complete of kGuid2, then the shutdown flush: the image is written under the new metadata.
    auto completeThenFlush = [cycle, flush](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
        const int code = cycle(true, true)(machine, agent, volume);
        return code != 0 ? code : flush(0)(machine, agent, volume);
    };
    enum Carried { Never, InMultipleRebootMode, InBothModes };  // the next cycle gets a bitmap (else a full backup)
    struct Case {
        const char* Name;
        BootBody BeforeCrash;  // in the restoring boot, after its writes
        std::u16string NextGuid;
        Carried Carries;
        bool EndsWithFlush = false;  // BeforeCrash ends in the shutdown flush
    };
    const Case cases[] = {
        {"before begin", WriteBlocks({}), kGuid2, Never},
        {"after begin", cycle(false, false), kGuid3, Never},
        {"after the merged bitmap", cycle(true, false), kGuid3, Never},
        {"after complete", cycle(true, true), kGuid3, Never},
        {"after reset", reset(false), kGuid3, Never},
        {"after reset and a new first cycle", reset(true), kGuid3, Never},
        {"flush whose write fails", flush(1), kGuid2, Never, true},
        {"after the flush", flush(0), kGuid2, InMultipleRebootMode, true},
        {"after complete and the flush", completeThenFlush, kGuid3, InBothModes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CreateMachineState();
        ASSERT_EQ(Boot(FirstCycle({31, 4000}), BootEnd::Shutdown), 0);
        ASSERT_EQ(Boot(
                      [&c](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
                          if (WriteBlocks({52, 4001})(machine, agent, volume) != 0) return 10;
                          const int code = c.BeforeCrash(machine, agent, volume);
                          // The shutdown flush is the last a shutdown does to a volume: a crash that
                          // follows it meets no write after it.
                          if (code != 0 || c.EndsWithFlush) return code;
                          return WriteBlocks({53, 4002})(machine, agent, volume);
                      },
                      BootEnd::Crash),
                  0);
        // A crash ends the history in single-reboot mode (the restore took the marker away), unless
        // a complete wrote a new set and the flush its image before the crash.
        const bool carried = c.Carries == InBothModes || (GetParam() && c.Carries == InMultipleRebootMode);
        EXPECT_EQ(Boot(NextCycle(c.NextGuid), BootEnd::Shutdown), carried ? 0 : kBootFullBackup);
    }
    // A crash in the very first cycle, after its complete: nothing was flushed.
    CreateMachineState();
    ASSERT_EQ(Boot(FirstCycle({33}), BootEnd::Crash), 0);
    EXPECT_EQ(Boot(NextCycle(), BootEnd::Shutdown), kBootFullBackup);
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
