// Change tracking costs, each against the least work it must do, measured in the same run:
// recording writes on a tracked volume (4 KiB on one and two threads, 1 MiB, 1 GiB, random 4 KiB
// writes over 2 TiB), the full-resolution copy-out and the coarsened serialization of a 64-chunk
// bitmap, creating the bitmap of a 2 TiB volume, growing it chunk by chunk to 16 TiB, and how long
// a write far past its end holds the bitmap lock exclusive. Baselines run on the same platform
// (spin locks with the verifier's bookkeeping, pool with its tracking) and touch the same memory.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "base/pool.h"
#include "bench/support/paired.h"
#include "bench/support/ratio.h"
#include "tracking/tracking_context.h"

namespace {

// The kernel's non-paged pool keeps its pages resident. The host allocator behind the user-mode
// pool would hand freed memory back to the system and fault it in again on the next allocation,
// so every iteration here would measure the host's page faults rather than allocation and zeroing.
const bool g_poolPagesStayResident = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 && mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;

constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kChunkBits = CHANGE_BITMAP_CHUNK_BITS;
constexpr ULONG kBitmapChunks = 64;                                      // 256 GiB at 4 KiB blocks
constexpr ULONG64 kVolumeSize = kBitmapChunks * kChunkBits * kBlockSize;
constexpr ULONG64 kWriteOffset = 5 * kChunkBits * kBlockSize + 12345 * kBlockSize;  // chunk 5
constexpr ULONG64 kMiB = 1ull << 20;
constexpr ULONG64 kGiB = 1ull << 30;

// A tracking context in TRACKING_STATE_TRACKING (a first cycle begun and completed) for a volume
// of VolumeSize bytes at 4 KiB blocks.
PTRACKING_CONTEXT CreateTrackingContext(ULONG64 VolumeSize) {
    PTRACKING_CONTEXT tracking = nullptr;
    ULONG actions = 0;
    const WCHAR guid[] = u"{0BE0C0DE-0000-0000-0000-000000000001}";
    if (!DruvelCreateTrackingContext(&tracking) ||
        DruvelSnapshotBegin(tracking, VolumeSize, kBlockSize, guid, &actions) != STATUS_SUCCESS ||
        DruvelSnapshotComplete(tracking, guid, &actions) != STATUS_SUCCESS) {
        abort();
    }
    return tracking;
}

// A volume in TRACKING_STATE_TRACKING with a 64-chunk bitmap and some blocks written.
struct TrackedVolume {
    PTRACKING_CONTEXT Tracking = CreateTrackingContext(kVolumeSize);

    TrackedVolume() {
        for (ULONG64 offset = 0; offset < kVolumeSize; offset += 97 * kMiB) {
            DruvelHandleWriteOnVolume(Tracking, offset, 3 * kMiB + 8192);
        }
    }
    ~TrackedVolume() { DruvelFreeTrackingContext(&Tracking); }

    PCHANGE_BITMAP Bitmap() const { return Tracking->CurrentBitmap; }
    // The 32-bit word of the bitmap that holds the block of a byte offset.
    volatile LONG* Word(ULONG64 offset) const {
        ULONG64 bit = offset / kBlockSize;
        return &Bitmap()->Chunks[bit / kChunkBits][(bit % kChunkBits) / 32];
    }
};

TrackedVolume& Volume() {
    static TrackedVolume volume;
    return volume;
}

// Each comparison's two operations, used by the Google Benchmark runs below (their tables) and by
// the paired measurements that make the single-thread ratio lines.

// ---- Recording one 4 KiB write --------------------------------------------------------------------

void RecordOne4K() { benchmark::DoNotOptimize(DruvelHandleWriteOnVolume(Volume().Tracking, kWriteOffset, 4096)); }

// The least the design must do: the tracking context's lock and the bitmap's lock, both shared and
// nested, around one interlocked OR on the same word. The locks lie in cache lines of their own,
// as they do in their own allocations.
struct alignas(64) CacheLineLock {
    EX_SPIN_LOCK Lock = 0;
};
CacheLineLock g_trackingLock;
CacheLineLock g_bitmapLock;

void NestedSharedLocksOr() {
    volatile LONG* word = Volume().Word(kWriteOffset);
    const LONG mask = 1 << ((kWriteOffset / kBlockSize) % 32);
    KIRQL outer = ExAcquireSpinLockShared(&g_trackingLock.Lock);
    KIRQL inner = ExAcquireSpinLockShared(&g_bitmapLock.Lock);
    InterlockedOr(word, mask);
    ExReleaseSpinLockShared(&g_bitmapLock.Lock, inner);
    ExReleaseSpinLockShared(&g_trackingLock.Lock, outer);
}

void BM_RecordWrite4K(benchmark::State& state) {
    for (auto _ : state) RecordOne4K();
}
BENCHMARK(BM_RecordWrite4K)->Threads(2)->UseRealTime();

void BM_NestedSharedLocksOr(benchmark::State& state) {
    for (auto _ : state) NestedSharedLocksOr();
}
BENCHMARK(BM_NestedSharedLocksOr)->Threads(2)->UseRealTime();

BENCH_RATIO("record_4k_2t", "BM_RecordWrite4K/real_time/threads:2", "BM_NestedSharedLocksOr/real_time/threads:2",
            "secondary, wall time: DruvelHandleWriteOnVolume of 4 KiB / two nested shared spin-lock pairs around one "
            "InterlockedOr, on 2 threads at once");

// ---- Recording large writes -----------------------------------------------------------------------

void RecordLarge(ULONG64 length) {
    benchmark::DoNotOptimize(DruvelHandleWriteOnVolume(Volume().Tracking, 7 * kChunkBits * kBlockSize, length));
}

// A plain loop of interlocked ORs over the same words of the bitmap, without locks.
void OrWordsLoop(ULONG64 length) {
    volatile LONG* words = Volume().Word(7 * kChunkBits * kBlockSize);
    const ULONG64 count = length / kBlockSize / 32;
    for (ULONG64 word = 0; word < count; ++word) {
        InterlockedOr(&words[word], (LONG)0xFFFFFFFF);
    }
}

// ---- Copy-out and serialization of a 64-chunk bitmap ------------------------------------------

std::vector<UCHAR>& CopyDestination() {
    static std::vector<UCHAR> destination(SERIALIZED_BITMAP_HEADER_BYTES +
                                          (size_t)kBitmapChunks * CHANGE_BITMAP_CHUNK_BYTES);
    return destination;
}

void CopyOut64Chunks() {
    LONG64 size = (LONG64)CopyDestination().size();
    benchmark::DoNotOptimize(ChangeBitmapCopyOut(Volume().Bitmap(), &size, CopyDestination().data()));
    benchmark::ClobberMemory();
}

// memcpy of the same chunk bytes into the same destination.
void MemcpyChunks() {
    PCHANGE_BITMAP bitmap = Volume().Bitmap();
    PUCHAR target = CopyDestination().data() + SERIALIZED_BITMAP_HEADER_BYTES;
    for (ULONG chunk = 0; chunk < kBitmapChunks; ++chunk) {
        memcpy(target, (const void*)bitmap->Chunks[chunk], CHANGE_BITMAP_CHUNK_BYTES);
        target += CHANGE_BITMAP_CHUNK_BYTES;
    }
    benchmark::ClobberMemory();
}

void Serialize64Chunks() {
    PUCHAR buffer = nullptr;
    ULONG bufferBytes = 0;
    if (ChangeBitmapSerialize(Volume().Bitmap(), 512, 4096, &buffer, &bufferBytes) != STATUS_SUCCESS) abort();
    benchmark::DoNotOptimize(buffer);
    DruvelFreePool(buffer, DRUVEL_POOL_TAG);
}

// ---- Creating the bitmap of a 2 TiB volume ----------------------------------------------------

constexpr ULONG64 k2TiB = 2ull << 40;
constexpr ULONG k2TiBChunks = 1024;

PCHANGE_BITMAP Create2TiB() {
    PCHANGE_BITMAP bitmap = nullptr;
    if (ChangeBitmapCreate(&bitmap, kBlockSize, k2TiB) != STATUS_SUCCESS) abort();
    return bitmap;
}

void CreateAndFree2TiB() {
    PCHANGE_BITMAP bitmap = Create2TiB();
    benchmark::DoNotOptimize(bitmap);
    ChangeBitmapFree(&bitmap);
}

// The same blocks (header, chunk array, 1024 chunks) allocated zero-filled and freed.
void AllocateAndFreeZeroedBlocks() {
    static std::vector<PVOID> chunks(k2TiBChunks);
    PVOID header = DruvelAllocatePool(NonPagedPool, sizeof(CHANGE_BITMAP), DRUVEL_POOL_TAG);
    PVOID array = DruvelAllocatePool(NonPagedPool, k2TiBChunks * sizeof(PVOID), DRUVEL_POOL_TAG);
    for (PVOID& chunk : chunks) chunk = DruvelAllocatePool(NonPagedPool, CHANGE_BITMAP_CHUNK_BYTES, DRUVEL_POOL_TAG);
    benchmark::ClobberMemory();
    for (PVOID chunk : chunks) DruvelFreePool(chunk, DRUVEL_POOL_TAG);
    DruvelFreePool(array, DRUVEL_POOL_TAG);
    DruvelFreePool(header, DRUVEL_POOL_TAG);
}

// ---- The single-thread ratios: CPU time, interleaved in pairs ----------------------------------

struct PairedCase {
    const char* Name;
    std::function<void()> A, B;
    int OperationsPerBlock;
    int Pairs;
    const char* What;
};

void BM_TrackingPairs(benchmark::State& state) {
    const PairedCase cases[] = {
        {"record_4k_1t", RecordOne4K, NestedSharedLocksOr, 256, 101,
         "CPU of DruvelHandleWriteOnVolume of 4 KiB / two nested shared spin-lock pairs around one InterlockedOr"},
        {"record_1m", [] { RecordLarge(kMiB); }, [] { OrWordsLoop(kMiB); }, 64, 51,
         "DruvelHandleWriteOnVolume of 1 MiB / InterlockedOr loop over its 8 words"},
        {"record_1g", [] { RecordLarge(kGiB); }, [] { OrWordsLoop(kGiB); }, 4, 51,
         "DruvelHandleWriteOnVolume of 1 GiB / InterlockedOr loop over its 8192 words"},
        {"copy_out", CopyOut64Chunks, MemcpyChunks, 1, 51, "ChangeBitmapCopyOut of 64 chunks / memcpy of the same 4 MiB"},
        {"serialize", Serialize64Chunks, MemcpyChunks, 1, 51,
         "ChangeBitmapSerialize (coarsened, P 512, A 4096, buffer allocated and freed) of 64 chunks / memcpy of the "
         "4 MiB input"},
        // Warm-up makes the 64 MiB resident first, so host page faults are not what is measured.
        {"create_2tib", CreateAndFree2TiB, AllocateAndFreeZeroedBlocks, 1, 21,
         "ChangeBitmapCreate of 2 TiB at 4 KiB blocks (1024 chunks) with its free / the same blocks allocated "
         "zero-filled and freed"},
    };
    for (auto _ : state) {
        for (const PairedCase& c : cases) {
            PairedOptions options;
            options.Pairs = c.Pairs;
            options.OperationsPerBlock = c.OperationsPerBlock;
            ReportPairedRatio(c.Name, MeasurePaired(TimedBlock(c.A, c.OperationsPerBlock), TimedBlock(c.B, c.OperationsPerBlock), options),
                              c.What);
        }
    }
}
BENCHMARK(BM_TrackingPairs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_PAIRED_RATIO("record_4k_1t", "recording 4 KiB / nested shared locks around an OR");
BENCH_PAIRED_RATIO("record_1m", "recording 1 MiB / OR loop");
BENCH_PAIRED_RATIO("record_1g", "recording 1 GiB / OR loop");
BENCH_PAIRED_RATIO("copy_out", "copy-out of 64 chunks / memcpy");
BENCH_PAIRED_RATIO("serialize", "serialization of 64 chunks / memcpy");
BENCH_PAIRED_RATIO("create_2tib", "creating a 2 TiB bitmap / allocating its blocks");

// ---- Growing a 2 TiB bitmap chunk by chunk to 16 TiB -------------------------------------------

constexpr ULONG k16TiBChunks = 8 * k2TiBChunks;

// Grows a fresh 2 TiB bitmap one chunk at a time (a bit in each next chunk) to 16 TiB; only the
// growth is timed.
BlockTime GrowChunkByChunk() {
    PCHANGE_BITMAP bitmap = Create2TiB();
    Stopwatch watch;
    for (ULONG64 chunk = k2TiBChunks; chunk < k16TiBChunks; ++chunk) {
        if (!ChangeBitmapSetBit(bitmap, chunk * kChunkBits)) abort();
    }
    BlockTime time = watch.Elapsed();
    ChangeBitmapFree(&bitmap);
    return time;
}

// The same chunks allocated zero-filled from the pool, one by one; only the allocation is timed.
BlockTime AllocateGrownChunks() {
    std::vector<PVOID> chunks(k16TiBChunks - k2TiBChunks);
    Stopwatch watch;
    for (PVOID& chunk : chunks) {
        chunk = DruvelAllocatePool(NonPagedPool, CHANGE_BITMAP_CHUNK_BYTES, DRUVEL_POOL_TAG);
        if (chunk == NULL) abort();
    }
    BlockTime time = watch.Elapsed();
    for (PVOID chunk : chunks) DruvelFreePool(chunk, DRUVEL_POOL_TAG);
    return time;
}

void BM_Grow2TiBTo16TiB(benchmark::State& state) {
    PairedOptions options;
    options.Pairs = 5;
    options.WarmUpPairs = 1;
    for (auto _ : state) {
        ReportPairedRatio("grow_2t_to_16t", MeasurePaired(GrowChunkByChunk, AllocateGrownChunks, options),
                          "CPU of growing a 2 TiB bitmap chunk by chunk to 16 TiB / allocating the same chunks");
    }
}
BENCHMARK(BM_Grow2TiBTo16TiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_PAIRED_RATIO("grow_2t_to_16t", "growing 2 -> 16 TiB chunk by chunk / allocating the chunks");

// ---- A write far past the end: how long the bitmap lock is held exclusive ----------------------

// The longest exclusive hold of the bitmap lock while a 4 KiB write at 16 TiB is recorded on a
// fresh 2 TiB bitmap (7168 chunks to add), against the allocation of one zero-filled chunk: both
// medians of several runs, so that one preemption does not decide the figure.
void BM_WriteFarPastEndLockHold(benchmark::State& state) {
    constexpr int kRuns = 7;
    constexpr int kChunkAllocations = 256;
    std::vector<double> holds, allocations;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            PCHANGE_BITMAP bitmap = Create2TiB();
            SpinLockWatchExclusiveHold(&bitmap->Lock);
            if (!ChangeBitmapSetRange(bitmap, 16 * (1ull << 40), 4096)) abort();
            holds.push_back((double)SpinLockLongestExclusiveHoldNs());
            SpinLockWatchExclusiveHold(NULL);
            ChangeBitmapFree(&bitmap);
            for (int i = 0; i < kChunkAllocations; ++i) {
                Stopwatch watch;
                PVOID chunk = DruvelAllocatePool(NonPagedPool, CHANGE_BITMAP_CHUNK_BYTES, DRUVEL_POOL_TAG);
                allocations.push_back(watch.Elapsed().WallNs);
                DruvelFreePool(chunk, DRUVEL_POOL_TAG);
            }
        }
    }
    std::sort(holds.begin(), holds.end());
    std::sort(allocations.begin(), allocations.end());
    state.counters["hold_ns"] = holds[holds.size() / 2];
    state.counters["chunk_allocation_ns"] = allocations[allocations.size() / 2];
}
BENCHMARK(BM_WriteFarPastEndLockHold)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_COUNTER_RATIO("write_far_past_end_lock_hold", "BM_WriteFarPastEndLockHold/iterations:1", "hold_ns",
                    "chunk_allocation_ns",
                    "longest exclusive hold of the bitmap lock while a write at 16 TiB grows a 2 TiB bitmap / "
                    "allocating one zero-filled chunk (medians of 7 runs)");

// ---- Random 4 KiB writes over 2 TiB --------------------------------------------------------------

constexpr int kRandomWrites = 1 << 16;
constexpr int kRandomWritesPerBlock = 1024;

// The same random block numbers for both sides.
const std::vector<ULONG64>& RandomBlocks() {
    static const std::vector<ULONG64> blocks = [] {
        std::mt19937_64 random(13);
        std::vector<ULONG64> result(kRandomWrites);
        for (ULONG64& block : result) block = random() % ((ULONG64)k2TiBChunks * kChunkBits);
        return result;
    }();
    return blocks;
}

void BM_RecordRandom4k2TiB(benchmark::State& state) {
    PTRACKING_CONTEXT tracking = CreateTrackingContext(k2TiB);
    // The flat buffer: one allocation of the same 64 MiB, zero-filled, of the same host pages.
    std::vector<LONG> flat((size_t)k2TiBChunks * CHANGE_BITMAP_CHUNK_WORDS);
    const std::vector<ULONG64>& blocks = RandomBlocks();
    size_t recordNext = 0, orNext = 0;
    PairSide record = [&] {
        Stopwatch watch;
        for (int i = 0; i < kRandomWritesPerBlock; ++i) {
            ULONG64 block = blocks[recordNext++ % blocks.size()];
            benchmark::DoNotOptimize(DruvelHandleWriteOnVolume(tracking, block * kBlockSize, 4096));
        }
        return watch.Elapsed();
    };
    PairSide orFlat = [&] {
        Stopwatch watch;
        for (int i = 0; i < kRandomWritesPerBlock; ++i) {
            ULONG64 block = blocks[orNext++ % blocks.size()];
            InterlockedOr((volatile LONG*)&flat[block / 32], (LONG)(1u << (block % 32)));
        }
        return watch.Elapsed();
    };
    // The floor the lock design sets: the same ORs into the flat buffer, each inside the two nested
    // shared lock pairs that recording a write takes.
    size_t lockedNext = 0;
    PairSide lockedOrFlat = [&] {
        Stopwatch watch;
        for (int i = 0; i < kRandomWritesPerBlock; ++i) {
            ULONG64 block = blocks[lockedNext++ % blocks.size()];
            KIRQL outer = ExAcquireSpinLockShared(&g_trackingLock.Lock);
            KIRQL inner = ExAcquireSpinLockShared(&g_bitmapLock.Lock);
            InterlockedOr((volatile LONG*)&flat[block / 32], (LONG)(1u << (block % 32)));
            ExReleaseSpinLockShared(&g_bitmapLock.Lock, inner);
            ExReleaseSpinLockShared(&g_trackingLock.Lock, outer);
        }
        return watch.Elapsed();
    };
    PairedOptions options;
    options.Pairs = 101;
    options.WarmUpPairs = WarmUpPairsCovering(kRandomWrites, kRandomWritesPerBlock);  // every page touched once
    options.OperationsPerBlock = kRandomWritesPerBlock;
    for (auto _ : state) {
        ReportPairedRatio("record_random_4k_2tib", MeasurePaired(record, orFlat, options),
                          "CPU of DruvelHandleWriteOnVolume of random 4 KiB writes over a 2 TiB bitmap / "
                          "InterlockedOr of the same bits into a flat 64 MiB buffer");
        ReportPairedRatio("record_random_4k_2tib_vs_locked_or", MeasurePaired(record, lockedOrFlat, options),
                          "secondary, the floor the lock design sets: the same recordings / the same ORs into the "
                          "flat buffer, each inside two nested shared spin-lock pairs");
    }
    DruvelFreeTrackingContext(&tracking);
}
BENCHMARK(BM_RecordRandom4k2TiB)->Iterations(1);
BENCH_PAIRED_RATIO("record_random_4k_2tib", "random 4 KiB recordings over 2 TiB / random ORs into a flat buffer");
BENCH_PAIRED_RATIO("record_random_4k_2tib_vs_locked_or",
                   "random 4 KiB recordings over 2 TiB / the same ORs into a flat buffer under two shared lock pairs");

}  // namespace
