// Fault sweeps over tracking across reboots (multiple-reboot mode): the shutdown flush through the
// open bitmap file, the boot restore, the flush of a boot that never reopened the file (through
// the extents recorded in the registry, merging the previous image), the retrieval-time merge
// with the metadata writes of the snapshot requests around it, and a cycle abandoned before a
// reboot. Each fault is armed when its part of the scenario begins (its ordinal counted from
// there) and stays armed to the end of the run. Afterwards: every step before the fault hit
// succeeded; every bitmap the agent received holds every block written since its base snapshot
// began (the machine's changed-block oracle), or the request reported it unusable; no pool block,
// handle or request left at any shutdown (the machine's leak checkpoints and the verifier).
#include <set>

#include "driver/contexts.h"
#include "tests/persist/fake_file_system.h"
#include "tests/support/sweep_run.h"

namespace {

using fault_sweep::CleanRunCounts;
using fault_sweep::Fault;
using fault_sweep::SweepRun;

constexpr ULONG kBlock = 4096;

// The parts of the scenario a fault is aimed at, in the order they run.
enum class Phase { FirstFlush, Restore, RecordedFlush, SecondRestore, Merge, AbandonedCycle, End };
constexpr int kPhases = (int)Phase::End;
const char* const kPhaseNames[kPhases] = {"shutdown flush", "boot restore", "flush through recorded extents",
                                          "second boot restore", "merge and metadata writes", "abandoned cycle"};

struct PhaseFault {
    Phase Part = Phase::End;  // End: no fault
    Fault Injected;
    std::string Describe() const {
        return Part == Phase::End ? "no fault" : Injected.Describe() + " from the " + kPhaseNames[(int)Part] + " on";
    }
};

MachineConfig PersistenceMachine() {
    MachineConfig config;
    config.Volumes = {DefaultVolumeConfig(1)};
    return config;
}

class PersistenceScenario : public SweepRun {
public:
    PersistenceScenario(const std::string& stateDir, const PhaseFault& fault)
        : SweepRun(stateDir, PersistenceMachine(), fault.Injected), part_(fault.Part) {}
    ~PersistenceScenario() override {
        FileSystemRegister(DefaultVolumeConfig(1).DeviceName(), nullptr);
    }

    void Run() {
        ASSERT_NE(machine_, nullptr);
        // The bitmap file lies in known clusters of the raw volume.
        FileSystemRegister(DefaultVolumeConfig(1).DeviceName(),
                           std::make_shared<persist_test::FakeFileSystem>(*machine_, 0, persist_test::FileLayout()));
        if (!Boot()) return;
        Cycle(1, true, false);
        Writes(1);
        Enter(Phase::FirstFlush);
        Shutdown();
        Enter(Phase::Restore);
        if (!Boot()) return;
        Writes(2);
        Enter(Phase::RecordedFlush);
        Shutdown();
        Enter(Phase::SecondRestore);
        if (!Boot()) return;
        Writes(3);
        Enter(Phase::Merge);
        Cycle(2, true, true);
        Writes(4);
        Enter(Phase::AbandonedCycle);
        Cycle(3, false, false);
        Shutdown();
        if (!Boot()) return;
        Cycle(4, true, true);
        Shutdown();
        Enter(Phase::End);
    }

    uint64_t BitmapsChecked() const { return bitmapsChecked_; }
    // What each part of a run that reached its end did.
    std::vector<CleanRunCounts> PhaseCounts() const {
        std::vector<CleanRunCounts> counts;
        for (int phase = 0; phase < kPhases; ++phase) {
            counts.push_back(fault_sweep::CountsBetween(phaseStarts_[phase], phaseStarts_[phase + 1]));
        }
        return counts;
    }

private:
    void Enter(Phase phase) {
        phaseStarts_[(int)phase] = Counts();
        if (phase == part_) fault_.Arm(*machine_);
    }

    void Writes(int round) {
        std::vector<UCHAR> data(kBlock, (UCHAR)round);
        for (ULONG64 i = 0; i < 4; ++i) (void)WriteChecked(machine_->StackAt(0), (round * 97 + i * 13) * kBlock, data);
    }

    // Begin, writes, (the bitmap, merged with the persisted one, checked against the oracle),
    // (complete). The oracle's marker moves to each begin; blocks before it that the base snapshot
    // still needs are carried.
    void Cycle(int cycle, bool complete, bool fetch) {
        if (!Agent()) return;
        Volume& volume = machine_->VolumeAt(0);
        char guid[40];
        snprintf(guid, sizeof(guid), "{%08x-4444-5555-6666-777788889999}", cycle);
        const std::u16string snapshot = HostWiden(guid);
        const bool begun = agent_->SnapshotBegin(VolumeName(0), volume.Config().SizeBytes, kBlock, snapshot).Ok();
        Step("begin", begun);
        if (begun) {
            for (ULONG64 block : volume.ChangedBlocks(kBlock)) carried_.insert(block);
            volume.MarkChanges();
        }
        Writes(10 + cycle);
        if (fetch) {
            agent::GetBitmapOptions options;
            options.MergePersisted = true;
            agent::ChangeBitmap bitmap;
            const bool fetched = agent_->GetBitmap(VolumeName(0), snapshot, options, bitmap).Ok();
            Step("get bitmap", fetched);
            if (fetched) {
                ++bitmapsChecked_;
                std::set<ULONG64> required = carried_;
                for (ULONG64 block : volume.ChangedBlocks(kBlock)) required.insert(block);
                for (ULONG64 block : required) {
                    EXPECT_TRUE(bitmap.IsSet(block)) << "block " << block << " is missing from the bitmap of cycle " << cycle;
                }
            }
        }
        if (begun && complete) {
            const bool completed = agent_->SnapshotComplete(VolumeName(0), snapshot).Ok();
            Step("complete", completed);
            if (completed) carried_.clear();
        }
    }

    const Phase part_;
    CleanRunCounts phaseStarts_[kPhases + 1];
    std::set<ULONG64> carried_;  // blocks written between the base snapshot's begin and the oracle's marker
    uint64_t bitmapsChecked_ = 0;
};

class FaultSweepPersistenceTest : public DruvelTest {};

TEST_F(FaultSweepPersistenceTest, RebootsWithFlushRestoreAndMerge_EveryFault_CoveredOrReported) {
    std::vector<CleanRunCounts> counts;
    {
        const std::string dir = HostMakeTempDirectory("druvel-sweep");
        PersistenceScenario clean(dir, PhaseFault{});
        clean.Run();
        counts = clean.PhaseCounts();
        EXPECT_EQ(clean.BitmapsChecked(), 2u);
        HostRemoveTree(dir);
    }
    ASSERT_FALSE(HasFailure());
    fault_sweep::SweepSamples samples;
    samples.PoolNth = 3;
    samples.PoolFromNth = 1;
    samples.LowerNth = 1;
    std::vector<PhaseFault> faults;
    for (int phase = 0; phase < kPhases; ++phase) {
        for (const Fault& fault : fault_sweep::SweepFaults(counts[phase], samples)) {
            // The sample leaves the framework's and the I/O manager's sites to the whole-scenario
            // sweep; registry and file operations are what persistence adds.
            const bool frameworkSite = fault.Kind == fault_sweep::FaultKind::SiteNth && fault.Site.rfind("Zw", 0) != 0;
            if (frameworkSite && !fault_sweep::FullSweep()) continue;
            faults.push_back({(Phase)phase, fault});
        }
    }
    const fault_sweep::SweepTally tally = fault_sweep::RunSweep<PersistenceScenario>(faults);
    std::string parts;
    for (int phase = 0; phase < kPhases; ++phase) {
        parts += std::string(" ") + kPhaseNames[phase] + " (" + std::to_string(counts[phase].PoolAllocations) +
                 " allocations, " + std::to_string(counts[phase].SiteCalls.size()) + " sites)";
    }
    printf("persistence fault sweep (%s): %zu runs, %llu of them hit by their fault, %llu bitmaps checked; "
           "parts:%s\n",
           fault_sweep::FullSweep() ? "full" : "sampled", faults.size(), (unsigned long long)tally.Hit,
           (unsigned long long)tally.BitmapsChecked, parts.c_str());
}

}  // namespace
