// Costs of the platform's hot primitives against the bare atomics they are built on: a shared
// acquire/release pair of EX_SPIN_LOCK (with the verifier's bookkeeping) against an atomic
// increment and decrement, and InterlockedOr against std::atomic fetch_or.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "bench/support/ratio.h"
#include "platform/kernel.h"

namespace {

void BM_SpinLockSharedPair(benchmark::State& state) {
    EX_SPIN_LOCK lock = 0;
    for (auto _ : state) {
        KIRQL irql = ExAcquireSpinLockShared(&lock);
        ExReleaseSpinLockShared(&lock, irql);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SpinLockSharedPair);

void BM_AtomicIncrementDecrement(benchmark::State& state) {
    std::atomic<int32_t> word{0};
    for (auto _ : state) {
        word.fetch_add(1, std::memory_order_acquire);
        word.fetch_sub(1, std::memory_order_release);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(word.load());
}
BENCHMARK(BM_AtomicIncrementDecrement);

void BM_InterlockedOr(benchmark::State& state) {
    volatile LONG word = 0;
    LONG bit = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(InterlockedOr(&word, bit));
        bit = (LONG)((ULONG)bit << 1 | (ULONG)bit >> 31);
    }
}
BENCHMARK(BM_InterlockedOr);

void BM_AtomicFetchOr(benchmark::State& state) {
    std::atomic<uint32_t> word{0};
    uint32_t bit = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(word.fetch_or(bit));
        bit = bit << 1 | bit >> 31;
    }
}
BENCHMARK(BM_AtomicFetchOr);

BENCH_RATIO("spin_shared_pair", "BM_SpinLockSharedPair", "BM_AtomicIncrementDecrement",
            "ExAcquireSpinLockShared + ExReleaseSpinLockShared / std::atomic fetch_add + fetch_sub");
BENCH_RATIO("interlocked_or", "BM_InterlockedOr", "BM_AtomicFetchOr",
            "InterlockedOr / std::atomic<uint32_t>::fetch_or");

}  // namespace
