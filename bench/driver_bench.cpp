// What users pay for tracking: a 4 KiB write through the driver's filter on a tracked volume,
// against the same write on an idle volume (also through the filter) and against the write sent
// straight to the volume below the filter.
//
// The headline figures (filter_cost_4k, in the tracking and in the next-snapshot state) use
// volumes that serve writes on the sending thread, so that all the work of a write is on the
// measuring thread: they compare its CPU time, in blocks of writes interleaved A-B-B-A (see
// bench/support/paired.h). The figures on volumes with worker threads (two thread hand-offs per
// write) follow as secondary lines, on 1 and 2 writer threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "agent/inprocess/machine_transport.h"
#include "agent/track_client.h"
#include "bench/support/paired.h"
#include "bench/support/ratio.h"
#include "filter/driver_entry.h"
#include "machine/machine.h"
#include "platform/host.h"

namespace {

constexpr ULONG kBlockSize = 4096;
constexpr ULONGLONG kBlocksPerThread = 4096;
const std::u16string kFirstGuid = u"{0b0b0b0b-1111-2222-3333-444444444444}";
const std::u16string kNextGuid = u"{0b0b0b0b-1111-2222-3333-555555555555}";

enum class TrackedState { FirstSnapshot, Tracking, NextSnapshot };

// A booted machine with the driver: volume 1 tracked (the agent has run the cycle up to the given
// state), volume 2 idle.
struct TrackedMachine {
    std::string StateDir;
    std::unique_ptr<Machine> Box;

    TrackedMachine(ULONG workerThreads, TrackedState tracked) {
        StateDir = HostMakeTempDirectory("druvel-bench");
        VolumeConfig first = DefaultVolumeConfig(1);
        VolumeConfig second = DefaultVolumeConfig(2);
        first.WorkerThreads = second.WorkerThreads = workerThreads;
        // The test machine's note of every write from above is no part of what users pay.
        first.KeepChangeOracle = second.KeepChangeOracle = false;
        Box = Machine::Create(StateDir, MachineConfig{{first, second}});
        Box->Boot({DriverImage{u"Druvel", DriverEntry}});
        std::unique_ptr<agent::MachineControlTransport> transport;
        agent::MachineControlTransport::Open(Box->UserMode(), CallerIdentity::LocalSystem, &transport);
        agent::TrackClient agent(*transport);
        std::vector<agent::VolumeInfo> volumes;
        agent.ListAll(TRACK_LIST_ALL, volumes);
        const std::u16string& name = volumes.at(0).VolumeName;
        ULONG64 size = Box->VolumeAt(0).Config().SizeBytes;
        agent.SnapshotBegin(name, size, kBlockSize, kFirstGuid);
        if (tracked == TrackedState::FirstSnapshot) return;
        agent.SnapshotComplete(name, kFirstGuid);
        if (tracked == TrackedState::Tracking) return;
        agent.SnapshotBegin(name, size, kBlockSize, kNextGuid);
    }
    ~TrackedMachine() {
        Box->Shutdown();
        Box.reset();
        HostRemoveTree(StateDir);
    }
};

// ---- The filter's cost, CPU time on volumes that serve inline -------------------------------------

constexpr int kWritesPerBlock = 32;
constexpr int kWarmUpPairs = WarmUpPairsCovering(kBlocksPerThread, kWritesPerBlock);  // every block written once

void BM_FilterCost4k(benchmark::State& state, TrackedState tracked, const char* ratioName) {
    TrackedMachine machine(0, tracked);
    DeviceStack& trackedStack = machine.Box->StackAt(0);
    DeviceStack& idleStack = machine.Box->StackAt(1);
    std::vector<UCHAR> data(kBlockSize, 0xA5);
    ULONGLONG trackedBlock = 0, idleBlock = 0;
    auto write = [&](DeviceStack& stack, ULONGLONG& block) {
        if (stack.Write(block++ % kBlocksPerThread * kBlockSize, data.data(), kBlockSize) != STATUS_SUCCESS) {
            state.SkipWithError("write failed");
        }
    };
    PairedOptions options;
    options.Pairs = 1001;
    options.WarmUpPairs = kWarmUpPairs;
    options.OperationsPerBlock = kWritesPerBlock;
    for (auto _ : state) {
        PairedResult result = MeasurePaired(TimedBlock([&] { write(trackedStack, trackedBlock); }, kWritesPerBlock),
                                            TimedBlock([&] { write(idleStack, idleBlock); }, kWritesPerBlock), options);
        ReportPairedRatio(ratioName, result,
                          tracked == TrackedState::Tracking
                              ? "CPU of a 4 KiB write through the filter on a tracked volume / on an idle volume, inline"
                              : "the same with the volume in the next-snapshot state (two bitmaps)");
    }
}
BENCHMARK_CAPTURE(BM_FilterCost4k, tracking, TrackedState::Tracking, "filter_cost_4k")->Iterations(1);
BENCHMARK_CAPTURE(BM_FilterCost4k, next_snapshot, TrackedState::NextSnapshot, "filter_cost_4k_next_snapshot")
    ->Iterations(1);
BENCH_PAIRED_RATIO("filter_cost_4k", "tracked / idle CPU per 4 KiB write, inline");
BENCH_PAIRED_RATIO("filter_cost_4k_next_snapshot", "tracked / idle CPU per 4 KiB write, inline, next snapshot");

// ---- Secondary: volumes with worker threads, wall time --------------------------------------------

std::unique_ptr<TrackedMachine> g_threaded;

void BootThreadedMachine(const benchmark::State&) {
    g_threaded = std::make_unique<TrackedMachine>(2, TrackedState::FirstSnapshot);
}
void ShutDownThreadedMachine(const benchmark::State&) { g_threaded.reset(); }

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

// One iteration is a pair, led in turn by the tracked write and by the baseline's. The medians of
// both, per writer thread, go into the counters the ratios compare.
void BM_DriverWrite4k(benchmark::State& state, Baseline baseline) {
    DeviceStack& tracked = g_threaded->Box->StackAt(0);
    DeviceStack& idle = g_threaded->Box->StackAt(1);
    std::vector<UCHAR> data(kBlockSize, 0xA5);
    const ULONGLONG first = (ULONGLONG)state.thread_index() * kBlocksPerThread;
    ULONGLONG block = 0;
    bool trackedFirst = true;
    std::vector<double> trackedTimes, baselineTimes;
    auto baselineWrite = [&](ULONGLONG at) {
        return baseline == Baseline::IdleVolume ? TimedWrite(idle, at, data, DeviceStack::Entry::Top, state)
                                                : TimedWrite(tracked, at, data, DeviceStack::Entry::Volume, state);
    };
    for (auto _ : state) {
        ULONGLONG at = first + block++ % kBlocksPerThread;
        if (trackedFirst) trackedTimes.push_back(TimedWrite(tracked, at, data, DeviceStack::Entry::Top, state));
        baselineTimes.push_back(baselineWrite(at));
        if (!trackedFirst) trackedTimes.push_back(TimedWrite(tracked, at, data, DeviceStack::Entry::Top, state));
        trackedFirst = !trackedFirst;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 2 * kBlockSize);
    if (trackedTimes.empty()) return;
    state.counters["tracked_ns"] = benchmark::Counter(Median(trackedTimes) * 1e9, benchmark::Counter::kAvgThreads);
    state.counters["baseline_ns"] = benchmark::Counter(Median(baselineTimes) * 1e9, benchmark::Counter::kAvgThreads);
}

#define DRIVER_WRITE_BENCH(name, baseline)                                                                 \
    BENCHMARK_CAPTURE(BM_DriverWrite4k, name, baseline)                                                    \
        ->Setup(BootThreadedMachine)                                                                       \
        ->Teardown(ShutDownThreadedMachine)                                                                \
        ->UseRealTime()                                                                                    \
        ->Threads(1)                                                                                       \
        ->Threads(2)

DRIVER_WRITE_BENCH(vs_idle, Baseline::IdleVolume);
DRIVER_WRITE_BENCH(vs_lower, Baseline::LowerDevice);

BENCH_COUNTER_RATIO("tracked_vs_idle_4k_1t", "BM_DriverWrite4k/vs_idle/real_time/threads:1", "tracked_ns", "baseline_ns",
                    "secondary, worker threads: median wall of a 4 KiB write on a tracked / an idle volume, 1 writer");
BENCH_COUNTER_RATIO("tracked_vs_idle_4k_2t", "BM_DriverWrite4k/vs_idle/real_time/threads:2", "tracked_ns", "baseline_ns",
                    "secondary, worker threads: the same, 2 writers");
BENCH_COUNTER_RATIO("tracked_vs_lower_4k_1t", "BM_DriverWrite4k/vs_lower/real_time/threads:1", "tracked_ns",
                    "baseline_ns",
                    "secondary, worker threads: a tracked volume's write through the filter / straight to the volume, 1 writer");
BENCH_COUNTER_RATIO("tracked_vs_lower_4k_2t", "BM_DriverWrite4k/vs_lower/real_time/threads:2", "tracked_ns",
                    "baseline_ns", "secondary, worker threads: the same, 2 writers");

}  // namespace
