// The framework's own cost on the write path: a 4 KiB write issued at the top of a volume stack
// with the test filter on it (watched with a completion routine, or sent send-and-forget) against
// the same write sent straight to the volume below the filter.
//
// On a volume that serves writes on the sending thread, all the work is on the measuring thread:
// stack_write_4k_inline compares CPU time in blocks interleaved A-B-B-A (bench/support/paired.h).
// Its filter is a bare pass-through (bench/support/pass_through_filter.h) and its volume keeps no
// change oracle, so the difference is the framework's layer alone: the test filter's observations
// and the oracle's note of every write from above are the test machine's, not the framework's.
// threaded_vs_inline_4k compares the wall time of the same write on a volume with worker threads
// (two thread hand-offs per write) and on one that serves inline.
//
// The threaded figures of stack_write_4k and stack_write_4k_forget are mostly two thread wake-ups:
// one benchmark makes both writes, alternating (each pair led by the other write in turn), and
// keeps per batch the median time of each: it reports the filtered writes' medians and hands the
// volume writes' medians, measured in the same window, to its companion benchmark, which reports
// them. The host's pwrite of 4 KiB shows what the volume's image costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "bench/support/paired.h"
#include "bench/support/pass_through_filter.h"
#include "bench/support/ratio.h"
#include "machine/machine.h"
#include "platform/host.h"
// The test filter is built into this benchmark: the filter whose stack is measured.
#include "tests/platform/test_filter.cpp"

namespace {

constexpr int kPairs = 9;  // writes of each kind per batch (one iteration)
constexpr ULONGLONG kWrittenBlocks = 4096;  // the 4 KiB blocks the writes cycle through

struct Variant {
    const char* Name;
    bool Watched;    // the filter sends with a completion routine, else send-and-forget
    ULONG Workers;   // the volume's worker threads (0: it serves on the sending thread, which
                     // leaves the framework's own work as the only difference within a pair)
    int Iterations;  // fixed: an iteration makes 2 * kPairs writes but reports one time
};

const Variant kWatched = {"watched", true, 2, 2000};
const Variant kForgotten = {"forgotten", false, 2, 2000};

// Per variant, the batch medians of the volume writes measured beside the filtered ones.
std::map<std::string, std::vector<double>>& VolumeMedians() {
    static std::map<std::string, std::vector<double>> medians;
    return medians;
}

double TimedWrite(DeviceStack& stack, ULONGLONG block, const std::vector<UCHAR>& data, DeviceStack::Entry entry,
                  benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    if (stack.Write((block % kWrittenBlocks) * 4096, data.data(), 4096, nullptr, entry) != STATUS_SUCCESS) {
        state.SkipWithError("write failed");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

void BM_StackWrite4k(benchmark::State& state, Variant variant) {
    TestFilterReset();
    g_TestFilterKnobs.CreateControlDevice = false;
    g_TestFilterKnobs.WatchWrites = variant.Watched;
    std::string stateDir = HostMakeTempDirectory("druvel-bench");
    VolumeConfig volume = DefaultVolumeConfig(1);
    volume.WorkerThreads = variant.Workers;
    auto machine = Machine::Create(stateDir, MachineConfig{{volume}});
    if (machine->Boot({DriverImage{u"DruvelTestFilter", TestFilterDriverEntry}}) != STATUS_SUCCESS) {
        state.SkipWithError("boot failed");
    }
    DeviceStack& stack = machine->StackAt(0);
    std::vector<UCHAR> data(4096, 0xA5);
    std::vector<double>& volumeMedians = VolumeMedians()[variant.Name];
    volumeMedians.clear();
    std::vector<double> filtered(kPairs), direct(kPairs);
    ULONGLONG block = 0;
    bool filteredFirst = true;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair, filteredFirst = !filteredFirst) {
            if (filteredFirst) filtered[pair] = TimedWrite(stack, block++, data, DeviceStack::Entry::Top, state);
            direct[pair] = TimedWrite(stack, block++, data, DeviceStack::Entry::Volume, state);
            if (!filteredFirst) filtered[pair] = TimedWrite(stack, block++, data, DeviceStack::Entry::Top, state);
        }
        state.SetIterationTime(Median(filtered));
        volumeMedians.push_back(Median(direct));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
    machine->Shutdown();
    machine.reset();
    HostRemoveTree(stateDir);
}

// Reports the volume writes measured by BM_StackWrite4k of the same variant.
void BM_VolumeWrite4k(benchmark::State& state, Variant variant) {
    const std::vector<double>& medians = VolumeMedians()[variant.Name];
    if (medians.size() != (size_t)variant.Iterations) {
        state.SkipWithError("BM_StackWrite4k of this variant did not run");
        return;
    }
    size_t next = 0;
    for (auto _ : state) state.SetIterationTime(medians[next++]);
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}

BENCHMARK_CAPTURE(BM_StackWrite4k, watched, kWatched)->UseManualTime()->Iterations(kWatched.Iterations);
BENCHMARK_CAPTURE(BM_VolumeWrite4k, watched, kWatched)->UseManualTime()->Iterations(kWatched.Iterations);
BENCHMARK_CAPTURE(BM_StackWrite4k, forgotten, kForgotten)->UseManualTime()->Iterations(kForgotten.Iterations);
BENCHMARK_CAPTURE(BM_VolumeWrite4k, forgotten, kForgotten)->UseManualTime()->Iterations(kForgotten.Iterations);

void BM_HostPwrite4k(benchmark::State& state) {
    std::string stateDir = HostMakeTempDirectory("druvel-bench");
    HostFile file;
    file.Open(stateDir + "/image", true);
    file.Resize(64ull << 20);
    std::vector<UCHAR> data(4096, 0xA5);
    ULONGLONG block = 0;
    for (auto _ : state) file.WriteAt((block++ % 4096) * 4096, data.data(), 4096);
    file.Close();
    HostRemoveTree(stateDir);
}
BENCHMARK(BM_HostPwrite4k);

BENCH_RATIO("stack_write_4k", "BM_StackWrite4k/watched/iterations:2000/manual_time",
            "BM_VolumeWrite4k/watched/iterations:2000/manual_time",
            "4 KiB write through the test filter with a completion routine / straight to the volume");
BENCH_RATIO("stack_write_4k_forget", "BM_StackWrite4k/forgotten/iterations:2000/manual_time",
            "BM_VolumeWrite4k/forgotten/iterations:2000/manual_time",
            "4 KiB write through the test filter send-and-forget / straight to the volume");

// ---- Inline volumes: the framework's work alone, and what the thread hand-offs add ----------------

constexpr int kWritesPerBlock = 32;
constexpr int kWarmUpPairs = WarmUpPairsCovering(kWrittenBlocks, kWritesPerBlock);  // every block written once

// The test filter (watching writes, as FilteredMachine sets it) and the bare pass-through filter.
const DriverImage kWatchingTestFilter{u"DruvelTestFilter", TestFilterDriverEntry};
const DriverImage kPassThroughFilter{u"DruvelPassThrough", PassThroughFilterDriverEntry};

// A machine with one filter driver over the given volumes.
struct FilteredMachine {
    std::string StateDir;
    std::unique_ptr<Machine> Box;

    FilteredMachine(std::vector<VolumeConfig> volumes, const DriverImage& filter) {
        TestFilterReset();
        g_TestFilterKnobs.CreateControlDevice = false;
        g_TestFilterKnobs.WatchWrites = true;
        StateDir = HostMakeTempDirectory("druvel-bench");
        Box = Machine::Create(StateDir, MachineConfig{std::move(volumes)});
        booted = Box->Boot({filter}) == STATUS_SUCCESS;
    }
    ~FilteredMachine() {
        Box->Shutdown();
        Box.reset();
        HostRemoveTree(StateDir);
    }
    bool booted = false;
};

VolumeConfig VolumeWithWorkers(ULONG number, ULONG workers) {
    VolumeConfig volume = DefaultVolumeConfig(number);
    volume.WorkerThreads = workers;
    return volume;
}

// A timed block of writes at the top of the stack or straight to the volume.
PairSide WriteBlock(DeviceStack& stack, DeviceStack::Entry entry, benchmark::State& state) {
    auto data = std::make_shared<std::vector<UCHAR>>(4096, 0xA5);
    auto block = std::make_shared<ULONGLONG>(0);
    return TimedBlock(
        [&stack, entry, &state, data, block] {
            if (stack.Write((*block)++ % kWrittenBlocks * 4096, data->data(), 4096, nullptr, entry) != STATUS_SUCCESS) {
                state.SkipWithError("write failed");
            }
        },
        kWritesPerBlock);
}

void BM_InlineStackWrite4k(benchmark::State& state) {
    VolumeConfig volume = VolumeWithWorkers(1, 0);
    volume.KeepChangeOracle = false;
    FilteredMachine machine({volume}, kPassThroughFilter);
    if (!machine.booted) state.SkipWithError("boot failed");
    DeviceStack& stack = machine.Box->StackAt(0);
    PairedOptions options;
    options.Pairs = 1001;
    options.WarmUpPairs = kWarmUpPairs;
    options.OperationsPerBlock = kWritesPerBlock;
    for (auto _ : state) {
        ReportPairedRatio("stack_write_4k_inline",
                          MeasurePaired(WriteBlock(stack, DeviceStack::Entry::Top, state),
                                        WriteBlock(stack, DeviceStack::Entry::Volume, state), options),
                          "CPU of a 4 KiB write through a pass-through filter with a completion routine / straight "
                          "to the volume, served inline, no change oracle");
    }
}
BENCHMARK(BM_InlineStackWrite4k)->Iterations(1);
BENCH_PAIRED_RATIO("stack_write_4k_inline", "through a pass-through filter / straight to the volume, CPU, inline");

void BM_ThreadedVsInline4k(benchmark::State& state) {
    FilteredMachine machine({VolumeWithWorkers(1, 2), VolumeWithWorkers(2, 0)}, kWatchingTestFilter);
    if (!machine.booted) state.SkipWithError("boot failed");
    PairedOptions options;
    options.Clock = PairClock::Wall;
    options.Pairs = 51;
    options.WarmUpPairs = kWarmUpPairs;
    options.OperationsPerBlock = kWritesPerBlock;
    for (auto _ : state) {
        ReportPairedRatio("threaded_vs_inline_4k",
                          MeasurePaired(WriteBlock(machine.Box->StackAt(0), DeviceStack::Entry::Top, state),
                                        WriteBlock(machine.Box->StackAt(1), DeviceStack::Entry::Top, state), options),
                          "wall time of a 4 KiB write through the watching filter on a volume with worker threads / "
                          "on one that serves inline");
    }
}
BENCHMARK(BM_ThreadedVsInline4k)->Iterations(1);
BENCH_PAIRED_RATIO("threaded_vs_inline_4k", "wall: worker-thread volume / inline volume, through the filter");

}  // namespace
