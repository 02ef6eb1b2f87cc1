// Fault sweeps over a whole scenario: load, attach, link names, every control request, writes and
// copy-data requests, shadow copies with writes of their own, shutdown, reboot and more cycles.
// Each run injects one fault (tests/support/fault_sweep.h) and afterwards must show: every step
// before the fault hit succeeded; a write returned success or the injected status; every bitmap
// the agent received holds every block written (on the volume, and on the shadow copy it asked to
// fold in) since its base snapshot began, or the bitmap was reported unusable; no pool block,
// handle or request left at shutdown (the machine's leak checkpoints and the verifier).
#include <memory>
#include <set>

#include "tests/support/sweep_run.h"

namespace {

using fault_sweep::CleanRunCounts;
using fault_sweep::Fault;
using fault_sweep::FaultKind;
using fault_sweep::SweepRun;

constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kVolumeSize = 8ull << 20;

std::u16string Guid(int cycle, size_t volume) {
    char text[40];
    snprintf(text, sizeof(text), "{%08x-1111-2222-3333-%012zx}", cycle, volume);
    return HostWiden(text);
}

MachineConfig SweepMachine() {
    MachineConfig config;
    config.Volumes = {DefaultVolumeConfig(1, kVolumeSize), DefaultVolumeConfig(2, kVolumeSize)};
    config.Volumes[1].WorkerThreads = 0;
    return config;
}

// One run of the scenario on a fresh machine, with the agent's view of what must be in each bitmap.
class SweepScenario : public SweepRun {
public:
    SweepScenario(const std::string& stateDir, const Fault& fault) : SweepRun(stateDir, SweepMachine(), fault) {}

    void Run() {
        ASSERT_NE(machine_, nullptr);
        fault_.Arm(*machine_);
        if (!Boot()) return;
        for (int cycle = 1; cycle <= 3; ++cycle) {
            for (size_t volume = 0; volume < 2; ++volume) Cycle(cycle, volume);
        }
        Queries();
        Step("reset", Agent() ? agent_->Reset(VolumeName(1)).Ok() : false);
        Shutdown();
        if (!Boot()) return;
        for (int cycle = 4; cycle <= 5; ++cycle) Cycle(cycle, 0);
        Shutdown();
    }

    uint64_t BitmapsChecked() const { return bitmapsChecked_; }

private:
    // Blocks that must be in a volume's bitmap: written since the base snapshot began, and since
    // the pending one began.
    struct VolumeModel {
        std::set<ULONG64> SinceBase;
        std::set<ULONG64> SincePending;
        bool HasBase = false;  // a snapshot was completed since boot: begins reach the next-snapshot state
    };

    bool Boot() {
        models_[0] = models_[1] = VolumeModel{};
        return SweepRun::Boot();
    }

    // Writes `count` blocks on a stack; a write that succeeded is in the model.
    void Write(DeviceStack& stack, ULONG64 firstBlock, int count, std::set<ULONG64>* since1, std::set<ULONG64>* since2) {
        std::vector<UCHAR> data(kBlockSize, (UCHAR)firstBlock);
        for (int i = 0; i < count; ++i) {
            const ULONG64 block = (firstBlock + 37ull * i) % (kVolumeSize / kBlockSize);
            if (WriteChecked(stack, block * kBlockSize, data)) {
                if (since1) since1->insert(block);
                if (since2) since2->insert(block);
            }
        }
    }

    void CopyData(size_t volume, ULONG64 sourceBlock, ULONG64 destinationBlock, ULONG64 blocks) {
        DISK_COPY_DATA_PARAMETERS parameters{};
        parameters.SourceOffset.QuadPart = (LONGLONG)(sourceBlock * kBlockSize);
        parameters.DestinationOffset.QuadPart = (LONGLONG)(destinationBlock * kBlockSize);
        parameters.CopyLength.QuadPart = (LONGLONG)(blocks * kBlockSize);
        NTSTATUS status =
            machine_->StackAt(volume).DeviceControl(IOCTL_DISK_COPY_DATA, &parameters, sizeof(parameters), nullptr, 0);
        Step("copy data", status == STATUS_SUCCESS);
        if (status == STATUS_SUCCESS) {
            for (ULONG64 block = destinationBlock; block < destinationBlock + blocks; ++block) {
                models_[volume].SinceBase.insert(block);
                models_[volume].SincePending.insert(block);
            }
        }
    }

    // Begin, writes, (a shadow copy of volume 0 with writes of its own), the bitmap checked against
    // the model, complete.
    void Cycle(int cycle, size_t volume) {
        VolumeModel& model = models_[volume];
        Write(machine_->StackAt(volume), 11 * cycle + volume, 4, &model.SinceBase, nullptr);
        if (!Agent()) return;
        const std::u16string guid = Guid(cycle, volume);
        const bool begun = agent_->SnapshotBegin(VolumeName(volume), kVolumeSize, kBlockSize, guid).Ok();
        Step("begin", begun);
        if (begun) model.SincePending.clear();
        Write(machine_->StackAt(volume), 5 * cycle + 3, 3, &model.SinceBase, &model.SincePending);
        if (volume == 0 && cycle == 2) CopyData(0, 0, 100, 3);

        std::u16string shadow;
        std::set<ULONG64> shadowWrites;
        if (volume == 0 && begun) {
            NTSTATUS status = machine_->CreateShadowCopy(0, ShadowCopyOptions{cycle % 2 == 0}, &shadow);
            Step("shadow copy", status == STATUS_SUCCESS);
            if (status == STATUS_SUCCESS) {
                DeviceStack* stack = machine_->StackOf(shadow);
                if (stack) Write(*stack, 200 + cycle, 2, &shadowWrites, nullptr);
            }
        }
        // Writes after the shadow copy are in both bitmaps as well.
        Write(machine_->StackAt(volume), 300 + cycle, 2, &model.SinceBase, &model.SincePending);

        agent::GetBitmapOptions options;
        if (!shadow.empty()) options.SnapshotDeviceName = shadow;
        agent::ChangeBitmap bitmap;
        const bool fetched = agent_->GetBitmap(VolumeName(volume), guid, options, bitmap).Ok();
        // A bitmap exists from the second cycle of a boot on.
        if (begun && model.HasBase) Step("get bitmap", fetched);
        if (fetched) {
            ++bitmapsChecked_;
            for (const std::set<ULONG64>* blocks : {&model.SinceBase, &shadowWrites}) {
                for (ULONG64 block : *blocks) {
                    EXPECT_TRUE(bitmap.IsSet(block)) << "block " << block << " of volume " << volume << " written in cycle "
                                                     << cycle << " is missing from the bitmap";
                }
            }
        }
        if (begun) {
            const bool completed = agent_->SnapshotComplete(VolumeName(volume), guid,
                                                            shadow.empty() ? std::nullopt
                                                                           : std::optional<std::u16string>(shadow))
                                       .Ok();
            Step("complete", completed);
            if (completed) {
                model.SinceBase = model.SincePending;
                model.HasBase = true;
            }
        }
        if (!shadow.empty()) Step("delete the shadow copy", machine_->DeleteShadowCopy(shadow) == STATUS_SUCCESS);
    }

    void Queries() {
        if (!Agent()) return;
        agent::Counts counts;
        Step("counts", agent_->GetCounts(counts).Ok());
        std::vector<agent::VolumeInfo> volumes;
        Step("list", agent_->ListAll(TRACK_LIST_ALL, volumes).Ok());
        agent::VolumeInfo info;
        Step("query", agent_->QueryVolume(VolumeName(0), info).Ok());
    }

private:
    VolumeModel models_[2];
    uint64_t bitmapsChecked_ = 0;
};

class FaultSweepTest : public DruvelTest {};

TEST_F(FaultSweepTest, WholeScenario_EveryFault_SuccessOrReportedAndNoMissedBlock) {
    CleanRunCounts counts;
    {
        const std::string dir = HostMakeTempDirectory("druvel-sweep");
        SweepScenario clean(dir, Fault{});
        clean.Run();
        counts = clean.Counts();
        EXPECT_GT(clean.BitmapsChecked(), 0u);
        HostRemoveTree(dir);
    }
    ASSERT_GT(counts.PoolAllocations, 0u);
    std::vector<Fault> faults = fault_sweep::SweepFaults(counts);
    const fault_sweep::SweepTally tally = fault_sweep::RunSweep<SweepScenario>(faults);
    std::string sites;
    for (const auto& [site, calls] : counts.SiteCalls) sites += " " + site + "(" + std::to_string(calls) + ")";
    printf("fault sweep (%s): %zu runs, %llu of them hit by their fault, %llu bitmaps checked; the clean run made "
           "%llu pool allocations and called the named sites%s\n",
           fault_sweep::FullSweep() ? "full" : "sampled", faults.size(), (unsigned long long)tally.Hit,
           (unsigned long long)tally.BitmapsChecked, (unsigned long long)counts.PoolAllocations, sites.c_str());
}

}  // namespace
