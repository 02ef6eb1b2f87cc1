// One run of a fault-sweep scenario: the machine in its own state directory, the fault it carries,
// the agent on the control device, and the rule every step is judged by: a step may fail only
// once the fault has hit, and a write that meets the fault returns the injected status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/driver_machine.h"
#include "tests/support/fault_sweep.h"

namespace fault_sweep {

class SweepRun {
public:
    // The registry is saved lazily, with its lazy writer held off: between clean shutdowns only
    // what the driver flushed reaches the hive file, whatever the timing of the run.
    SweepRun(const std::string& stateDir, const MachineConfig& config, const Fault& fault)
        : fault_(fault), machine_(Machine::Create(stateDir, config)) {
        if (machine_) {
            machine_->Hive().SetFlushPolicy(RegistryFlushPolicy::Lazy);
            machine_->Hive().SetLazyWriteDelay(RegistryHive::kLazyWriterOff);
        }
    }
    virtual ~SweepRun() {
        agent_.reset();
        transport_.reset();
    }

    bool FaultHit() { return fault_.Fired(*machine_); }
    // What the run has done so far.
    CleanRunCounts Counts() const { return CountsSoFar(*machine_); }

protected:
    bool Fired() { return fault_.Fired(*machine_); }

    // A step that must succeed while the fault has not hit.
    void Step(const char* what, bool ok) {
        if (!ok && !Fired()) ADD_FAILURE() << what << " failed with no fault injected yet";
    }

    // Boots with the driver and opens the agent's handle; false when the machine did not boot.
    bool Boot() {
        NTSTATUS status = machine_->Boot({DruvelDriverImage()});
        Step("boot", status == STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) return false;
        // The control device is missing when the fault kept the driver from loading.
        NTSTATUS opened = agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::LocalSystem,
                                                                &transport_);
        Step("open the control device", opened == STATUS_SUCCESS);
        if (NT_SUCCESS(opened)) agent_ = std::make_unique<agent::TrackClient>(*transport_);
        return true;
    }

    void Shutdown() {
        agent_.reset();
        transport_.reset();
        machine_->Shutdown();
    }

    // NULL when the control device could not be opened in this boot.
    agent::TrackClient* Agent() { return agent_.get(); }
    std::u16string VolumeName(size_t volume) { return VolumeGuidName(machine_->VolumeAt(volume).Config()); }

    // Writes from above the filter; true when the write succeeded.
    bool WriteChecked(DeviceStack& stack, ULONG64 offset, const std::vector<UCHAR>& data) {
        const bool firedBefore = Fired();
        NTSTATUS status = stack.Write(offset, data.data(), (ULONG)data.size());
        if (status == STATUS_SUCCESS) return true;
        if (!Fired()) {
            ADD_FAILURE() << "write at " << offset << " failed with " << std::hex << status << " and no fault";
        } else if (!firedBefore && fault_.Kind == FaultKind::LowerFailNth) {
            EXPECT_EQ(status, fault_.Status) << "the write that met the fault returned another status";
        }
        return false;
    }

    Fault fault_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<agent::MachineControlTransport> transport_;
    std::unique_ptr<agent::TrackClient> agent_;
};

// What the runs of a sweep came to.
struct SweepTally {
    uint64_t Hit = 0;             // runs whose fault hit
    uint64_t BitmapsChecked = 0;  // bitmaps the agent received and the runs checked
};

// Runs the scenario once per fault, each on a fresh machine in a temporary state directory with
// the verifier reset, until a fatal failure. Scenario(stateDir, fault) offers Run(), FaultHit() and
// BitmapsChecked(); a fault offers Describe().
template <typename Scenario, typename ScenarioFault>
SweepTally RunSweep(const std::vector<ScenarioFault>& faults) {
    SweepTally tally;
    for (const ScenarioFault& fault : faults) {
        SCOPED_TRACE(fault.Describe());
        VerifierReset();
        const std::string dir = HostMakeTempDirectory("druvel-sweep");
        {
            Scenario run(dir, fault);
            run.Run();
            tally.Hit += run.FaultHit();
            tally.BitmapsChecked += run.BitmapsChecked();
        }
        HostRemoveTree(dir);
        if (::testing::Test::HasFatalFailure()) break;
    }
    return tally;
}

}  // namespace fault_sweep
