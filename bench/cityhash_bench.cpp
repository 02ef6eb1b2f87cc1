// CityHash64 throughput over a buffer of a persisted bitmap image's size (1.5 MiB), the hash the
// driver computes for every tracked volume at shutdown.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/support/ratio.h"
#include "persist/cityhash.h"

namespace {

constexpr size_t kImageSize = 0x180000;

void BM_CityHash64Image(benchmark::State& state) {
    std::vector<UCHAR> image(kImageSize);
    uint64_t seed = 0x243f6a8885a308d3ULL;
    for (UCHAR& byte : image) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = (UCHAR)(seed >> 56);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(image.data());
        benchmark::DoNotOptimize(CityHash64(image.data(), image.size()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)image.size());
}
BENCHMARK(BM_CityHash64Image);

BENCH_THROUGHPUT("cityhash64_1.5MiB", "BM_CityHash64Image");

}  // namespace
