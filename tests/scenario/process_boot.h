// Real reboots of a simulated machine: every boot runs in a new process on the same state
// directory (the hive, the volume images and the changed-block oracle are all that carries over;
// the hive as its lazy writer, the driver's flushes and clean shutdowns saved it),
// with the agent's client on the machine's control device. A boot's body returns an exit code:
// 0 when the boot went as expected; the checks that need several boots run in the test process on
// what the boots left in the state directory.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "driver/contexts.h"
#include "tests/support/driver_machine.h"

// What a boot does once the machine is up.
using BootBody = std::function<int(Machine&, agent::TrackClient&, const std::u16string& volume)>;
enum class BootEnd { Shutdown, Crash };

// Exit codes of a boot that leave the test's verdict to the caller.
constexpr int kBootFullBackup = 30;  // the agent was told to take a full backup

// The driver's context of the machine's first volume (in a boot's process).
inline PVOLUME_CONTEXT FirstVolumeContext() {
    KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
    PVOLUME_CONTEXT context =
        DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, 0));
    ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
    return context;
}

// The cycle after a reboot, on the tracking block size blockSize: the agent's bitmap, with the
// persisted one merged, must cover every block of the oracle and of fileBlocks() (the bitmap
// file's, written below the filter) and the cycle completes (0); or the agent is told to take a
// full backup (kBootFullBackup): an idle volume, or TRACK_STATUS_BITMAP_INVALID.
inline BootBody NextCycle(std::u16string guid, ULONG blockSize, std::function<std::set<ULONG64>()> fileBlocks) {
    return [=](Machine& machine, agent::TrackClient& agent, const std::u16string& volume) {
        agent::VolumeInfo info;
        if (!agent.QueryVolume(volume, info).Ok()) return 40;
        if (info.TrackingState == TRACKING_STATE_IDLE) return kBootFullBackup;
        const ULONG64 size = machine.VolumeAt(0).Config().SizeBytes;
        if (!agent.SnapshotBegin(volume, size, blockSize, guid).Ok()) return 41;
        agent::ChangeBitmap bitmap;
        agent::GetBitmapOptions options;
        options.MergePersisted = true;
        agent::Outcome outcome = agent.GetBitmap(volume, guid, options, bitmap);
        if (outcome.Status == (ULONG)TRACK_STATUS_BITMAP_INVALID) return kBootFullBackup;
        if (!outcome.Ok() || !bitmap.PersistedBitmapMerged) return 42;
        for (ULONG64 block : machine.VolumeAt(0).ChangedBlocks(blockSize)) {
            if (!bitmap.IsSet(block)) return 43;
        }
        for (ULONG64 block : fileBlocks()) {
            if (!bitmap.IsSet(block)) return 44;
        }
        return agent.SnapshotComplete(volume, guid).Ok() ? 0 : 45;
    };
}

class ProcessBootTest : public DriverMachineTest {
protected:
    // A new machine with this volume in an empty state directory, persistence on, in multiple- or
    // single-reboot mode.
    void CreateMachineState(const VolumeConfig& volume, bool multipleReboots) {
        HostRemoveTree(stateDir_);
        MachineConfig config;
        config.Volumes = {volume};
        machine_ = Machine::Create(stateDir_, config);
        ASSERT_NE(machine_, nullptr);
        ASSERT_EQ(machine_->Hive().Load(stateDir_), STATUS_SUCCESS);
        const UCHAR disabled = multipleReboots ? 0 : 1;
        SetServiceValue(u"disable_incremental_backup_across_multiple_reboots", REG_DWORD, {disabled, 0, 0, 0});
        machine_.reset();
    }

    // Called in the boot's process before the machine boots.
    virtual void BeforeBoot(Machine&) {}

    // Runs one boot in a child process; waits at most 120 seconds for it. Returns the body's exit
    // code; 90-99 when the boot itself failed, a rule was broken or the time ran out.
    int Boot(const BootBody& body, BootEnd end) {
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // A rule violation in the child ends it with a signal, which the parent sees.
            VerifierSetHandler(VerifierDefaultHandler());
            VerifierReset();
            std::unique_ptr<Machine> machine = Machine::Open(stateDir_);
            if (!machine) _exit(92);
            // The registry is saved as Windows saves it, and a boot ends before its lazy writer
            // would run: only what the driver flushed and what a clean shutdown saves survives.
            machine->Hive().SetFlushPolicy(RegistryFlushPolicy::Lazy);
            machine->Hive().SetLazyWriteDelay(RegistryHive::kLazyWriterOff);
            BeforeBoot(*machine);
            if (machine->Boot({DruvelDriverImage()}) != STATUS_SUCCESS) _exit(90);
            int code;
            {
                std::unique_ptr<agent::MachineControlTransport> transport;
                if (agent::MachineControlTransport::Open(machine->UserMode(), CallerIdentity::LocalSystem, &transport) !=
                    STATUS_SUCCESS) {
                    _exit(91);
                }
                agent::TrackClient agent(*transport);
                try {
                    code = body(*machine, agent, VolumeGuidName(machine->VolumeAt(0).Config()));
                } catch (const std::exception& error) {
                    fprintf(stderr, "boot failed: %s\n", error.what());
                    code = 93;
                }
            }
            if (end == BootEnd::Shutdown) machine->Shutdown();
            else machine->Crash();
            fflush(nullptr);
            _exit(code);
        }
        int status = 0;
        for (int waited = 0; waited < 1200; ++waited) {
            if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 98;
    }
};
