// Shadow copies are copy-on-write: what making one costs for volumes of different sizes, and what
// the first write to a block after one costs (the copy of its old contents into the diff area)
// against the same rewrite on a volume without one. Machines are booted without drivers, so the
// figures are the machine's own.
#include <benchmark/benchmark.h>

#include "bench/support/paired.h"
#include "bench/support/ratio.h"
#include "machine/machine.h"
#include "platform/host.h"

namespace {

constexpr ULONG kBlockSize = 4096;
constexpr ULONGLONG kWrittenBytes = 16ull << 20;  // data on each volume before the measurements

struct ShadowMachine {
    std::string StateDir;
    std::unique_ptr<Machine> Box;

    explicit ShadowMachine(const std::vector<ULONGLONG>& sizes, ULONG workerThreads = 2) {
        StateDir = HostMakeTempDirectory("druvel-bench-shadow");
        MachineConfig config;
        for (size_t i = 0; i < sizes.size(); ++i) {
            VolumeConfig volume = DefaultVolumeConfig((ULONG)i + 1, sizes[i]);
            volume.WorkerThreads = workerThreads;
            volume.KeepChangeOracle = false;
            config.Volumes.push_back(volume);
        }
        Box = Machine::Create(StateDir, config);
        Box->Boot();
        std::vector<UCHAR> data(1 << 20, 0x3C);
        for (size_t i = 0; i < sizes.size(); ++i) {
            for (ULONGLONG at = 0; at < kWrittenBytes; at += data.size()) {
                Box->StackAt(i).Write(at, data.data(), (ULONG)data.size());
            }
        }
    }
    ~ShadowMachine() {
        Box->Shutdown();
        Box.reset();
        HostRemoveTree(StateDir);
    }
};

// ---- Creation: constant time whatever the volume's size --------------------------------------------

// One side: the wall time of making a shadow copy of the volume (stack built and started); the
// deletion after it is not timed.
PairSide CreateOnce(Machine& machine, size_t volume, benchmark::State& state) {
    return [&machine, volume, &state] {
        std::u16string shadow;
        Stopwatch watch;
        if (machine.CreateShadowCopy(volume, ShadowCopyOptions{}, &shadow) != STATUS_SUCCESS) {
            state.SkipWithError("shadow copy failed");
        }
        BlockTime time = watch.Elapsed();
        machine.DeleteShadowCopy(shadow);
        return time;
    };
}

void BM_ShadowCreate(benchmark::State& state) {
    ShadowMachine machine({1ull << 30, 64ull << 20, 64ull << 30});
    PairedOptions options;
    options.Clock = PairClock::Wall;
    options.Pairs = 31;
    for (auto _ : state) {
        const PairSide small = CreateOnce(*machine.Box, 1, state);
        PairedResult gib = MeasurePaired(CreateOnce(*machine.Box, 0, state), small, options);
        ReportPairedRatio("shadow_create_1g_vs_64m", gib, "wall time to make a shadow copy of a 1 GiB / a 64 MiB volume");
        PairedResult huge = MeasurePaired(CreateOnce(*machine.Box, 2, state), small, options);
        ReportPairedRatio("shadow_create_64g_vs_64m", huge,
                          "wall time to make a shadow copy of a 64 GiB sparse / a 64 MiB volume");
        state.counters["create_64g_ms"] = huge.MedianANs / 1e6;
    }
}
BENCHMARK(BM_ShadowCreate)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_PAIRED_RATIO("shadow_create_1g_vs_64m", "wall time to make a shadow copy of a 1 GiB / a 64 MiB volume");
BENCH_PAIRED_RATIO("shadow_create_64g_vs_64m", "wall time to make a shadow copy of a 64 GiB sparse / a 64 MiB volume");

// ---- The first write after a shadow copy -----------------------------------------------------------

// Writes of a block are rewrites on both sides (the volume's first 16 MiB were written), so the
// difference is the copy into the diff area; more writes than the diff area's write-behind buffer
// holds, so that its writes to the host file count too.
constexpr int kWritesPerBlock = 1024;
constexpr ULONGLONG kBlocks = kWrittenBytes / kBlockSize;

void BM_FirstWriteAfterShadow4k(benchmark::State& state) {
    // Served on the writing thread: the whole write is on the measuring thread's CPU clock.
    ShadowMachine machine({64ull << 20}, 0);
    DeviceStack& volume = machine.Box->StackAt(0);
    std::vector<UCHAR> data(kBlockSize, 0xA5);
    ULONGLONG block = 0;
    auto writes = [&] {
        for (int i = 0; i < kWritesPerBlock; ++i) {
            if (volume.Write(block++ % kBlocks * kBlockSize, data.data(), kBlockSize) != STATUS_SUCCESS) {
                state.SkipWithError("write failed");
            }
        }
    };
    // Each block of writes just after a shadow copy is made (untimed), which is deleted after it.
    PairSide afterShadow = [&] {
        std::u16string shadow;
        if (machine.Box->CreateShadowCopy(0, ShadowCopyOptions{}, &shadow) != STATUS_SUCCESS) {
            state.SkipWithError("shadow copy failed");
        }
        Stopwatch watch;
        writes();
        BlockTime time = watch.Elapsed();
        machine.Box->DeleteShadowCopy(shadow);
        return time;
    };
    PairSide plain = [&] {
        Stopwatch watch;
        writes();
        return watch.Elapsed();
    };
    PairedOptions options;
    options.Pairs = 31;
    options.OperationsPerBlock = kWritesPerBlock;
    for (auto _ : state) {
        ReportPairedRatio("first_write_after_shadow_4k", MeasurePaired(afterShadow, plain, options),
                          "CPU of a 4 KiB rewrite just after a shadow copy / without one, inline");
    }
}
BENCHMARK(BM_FirstWriteAfterShadow4k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_PAIRED_RATIO("first_write_after_shadow_4k", "CPU of a 4 KiB rewrite just after a shadow copy / without one");

}  // namespace
