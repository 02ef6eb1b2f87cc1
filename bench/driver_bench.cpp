// What users pay for tracking: a 4 KiB write through the driver's filter on a tracked volume,
// against the same write on an idle volume (also through the filter) and against the write sent
// straight to the volume below the filter. The two writes of a pair alternate in one loop on one
// machine, so a busy host slows both alike; the ratios compare the medians of the two. On 1 and 2
// writer threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "agent/inprocess/machine_transport.h"
#include "agent/track_client.h"
#include "bench/support/ratio.h"
#include "driver/driver_entry.h"
#include "machine/machine.h"
#include "platform/host.h"

namespace {

constexpr ULONG kBlockSize = 4096;
constexpr ULONGLONG kBlocksPerThread = 4096;

std::string g_stateDir;
std::unique_ptr<Machine> g_machine;

// Volume 1 tracked (a snapshot cycle begun by the agent), volume 2 idle.
void BootTrackedMachine(const benchmark::State&) {
    g_stateDir = HostMakeTempDirectory("druvel-bench");
    g_machine = Machine::Create(g_stateDir, MachineConfig{{DefaultVolumeConfig(1), DefaultVolumeConfig(2)}});
    g_machine->Boot({DriverImage{u"Druvel", DriverEntry}});
    std::unique_ptr<agent::MachineControlTransport> transport;
    agent::MachineControlTransport::Open(g_machine->UserMode(), CallerIdentity::LocalSystem, &transport);
    agent::TrackClient agent(*transport);
    std::vector<agent::VolumeInfo> volumes;
    agent.ListAll(TRACK_LIST_ALL, volumes);
    agent.SnapshotBegin(volumes.at(0).VolumeName, g_machine->VolumeAt(0).Config().SizeBytes, kBlockSize,
                        u"{0b0b0b0b-1111-2222-3333-444444444444}");
}

void ShutDownMachine(const benchmark::State&) {
    g_machine->Shutdown();
    g_machine.reset();
    HostRemoveTree(g_stateDir);
}

double TimedWrite(DeviceStack& stack, ULONGLONG block, const std::vector<UCHAR>& data, DeviceStack::Entry entry,
                  benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    if (stack.Write(block * kBlockSize, data.data(), kBlockSize, nullptr, entry) != STATUS_SUCCESS) {
        state.SkipWithError("write failed");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum class Baseline { IdleVolume, LowerDevice };

double Median(std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// One iteration is a pair: the tracked write, then the baseline's. The medians of both, per
// writer thread, go into the counters the ratios compare.
void BM_DriverWrite4k(benchmark::State& state, Baseline baseline) {
    DeviceStack& tracked = g_machine->StackAt(0);
    DeviceStack& idle = g_machine->StackAt(1);
    std::vector<UCHAR> data(kBlockSize, 0xA5);
    const ULONGLONG first = (ULONGLONG)state.thread_index() * kBlocksPerThread;
    ULONGLONG block = 0;
    std::vector<double> trackedTimes, baselineTimes;
    for (auto _ : state) {
        ULONGLONG at = first + block++ % kBlocksPerThread;
        trackedTimes.push_back(TimedWrite(tracked, at, data, DeviceStack::Entry::Top, state));
        baselineTimes.push_back(baseline == Baseline::IdleVolume
                                    ? TimedWrite(idle, at, data, DeviceStack::Entry::Top, state)
                                    : TimedWrite(tracked, at, data, DeviceStack::Entry::Volume, state));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 2 * kBlockSize);
    if (trackedTimes.empty()) return;
    state.counters["tracked_ns"] = benchmark::Counter(Median(trackedTimes) * 1e9, benchmark::Counter::kAvgThreads);
    state.counters["baseline_ns"] = benchmark::Counter(Median(baselineTimes) * 1e9, benchmark::Counter::kAvgThreads);
}

#define DRIVER_WRITE_BENCH(name, baseline) \
    BENCHMARK_CAPTURE(BM_DriverWrite4k, name, baseline)->Setup(BootTrackedMachine)->Teardown(ShutDownMachine)->UseRealTime()->Threads(1)->Threads(2)

DRIVER_WRITE_BENCH(vs_idle, Baseline::IdleVolume);
DRIVER_WRITE_BENCH(vs_lower, Baseline::LowerDevice);

BENCH_COUNTER_RATIO("tracked_vs_idle_4k_1t", "BM_DriverWrite4k/vs_idle/real_time/threads:1", "tracked_ns", "baseline_ns",
                    "median 4 KiB write through the filter on a tracked volume / on an idle volume, 1 writer");
BENCH_COUNTER_RATIO("tracked_vs_idle_4k_2t", "BM_DriverWrite4k/vs_idle/real_time/threads:2", "tracked_ns", "baseline_ns",
                    "median 4 KiB write through the filter on a tracked volume / on an idle volume, 2 writers");
BENCH_COUNTER_RATIO("tracked_vs_lower_4k_1t", "BM_DriverWrite4k/vs_lower/real_time/threads:1", "tracked_ns",
                    "baseline_ns",
                    "median 4 KiB write through the filter on a tracked volume / straight to the volume below, 1 writer");
BENCH_COUNTER_RATIO("tracked_vs_lower_4k_2t", "BM_DriverWrite4k/vs_lower/real_time/threads:2", "tracked_ns",
                    "baseline_ns",
                    "median 4 KiB write through the filter on a tracked volume / straight to the volume below, 2 writers");

}  // namespace
