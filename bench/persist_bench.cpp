// Persistence costs against the least work each needs, in the same run: the shutdown flush of a
// volume whose bitmap has set bits in all of its 191 chunks, through a bitmap file of several
// extents (against one memcpy of the 191 chunks' bytes plus one write of the image's bytes to the
// volume below the filter), and the retrieval-time merge of that image into the agent's bitmap
// (against one read of the image's bytes from the volume plus one memcpy of the agent's bitmap).
// The volume serves requests on the sending thread, so all the work is on the benchmark's thread,
// pinned to one CPU; each iteration runs the two sides in A-B-B-A order and takes thread CPU time.
#include <cstdlib>
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "agent/inprocess/machine_transport.h"
#include "agent/track_client.h"
#include "bench/support/ratio.h"
#include "driver/contexts.h"
#include "driver/driver_entry.h"
#include "driver/pool.h"
#include "driver/registry.h"
#include "machine/machine.h"
#include "persist/bitmap_file.h"
#include "persist/persisted_image.h"
#include "platform/host.h"

namespace {

// Freed pool pages stay with the process (as non-paged pool stays resident).
const bool g_poolPagesStayResident = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 && mallopt(M_MMAP_THRESHOLD, 64 << 20) == 1;

constexpr ULONG kBlockSize = 4096;
constexpr ULONG kChunks = 191;
constexpr ULONG64 kTrackedSize = (ULONG64)kChunks << (19 + 12);  // 191 chunks of 4 KiB blocks
constexpr ULONG kImageBytes = 1565696;                           // 191 chunks at 512-byte sectors
constexpr ULONG64 kChunkBytes = 0x10000;
const WCHAR kGuid[] = u"{0b0b0b0b-1111-2222-3333-444444444444}";
const WCHAR kNextGuid[] = u"{0b0b0b0b-1111-2222-3333-555555555555}";

std::string g_stateDir;
std::unique_ptr<Machine> g_machine;
PVOLUME_CONTEXT g_volume = nullptr;

PVOLUME_CONTEXT FirstVolumeContext() {
    KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
    PVOLUME_CONTEXT context =
        DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, 0));
    ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
    return context;
}

// A bitmap file of four extents of 96 clusters (4 KiB) spread over the 64 MiB volume.
void DescribeBitmapFile(PVOLUME_CONTEXT volume) {
    auto extents = (PRETRIEVAL_POINTERS_BUFFER)DruvelAllocatePool(NonPagedPool, FILE_EXTENTS_BUFFER_SIZE, DRUVEL_POOL_TAG);
    extents->ExtentCount = 4;
    extents->StartingVcn.QuadPart = 0;
    const LONGLONG lcns[4] = {1000, 4000, 7000, 12000};
    for (int i = 0; i < 4; ++i) {
        extents->Extents[i].NextVcn.QuadPart = 96 * (i + 1);
        extents->Extents[i].Lcn.QuadPart = lcns[i];
    }
    HANDLE handle = NULL;  // any kernel handle stands for the open file; release closes it
    if (OpenRegistryKey(&g_DriverContext->RegistryPath, &handle) != STATUS_SUCCESS) abort();
    KIRQL irql = ExAcquireSpinLockExclusive(&volume->Lock);
    volume->BitmapFileHandle = handle;
    volume->FileExtents = extents;
    volume->FileExtentsSize = FILE_EXTENTS_BUFFER_SIZE;
    volume->FileAreaOffset = 0;
    volume->VolumeSizeInfo.TotalAllocationUnits.QuadPart = 16384;
    volume->VolumeSizeInfo.SectorsPerAllocationUnit = 8;
    volume->VolumeSizeInfo.BytesPerSector = 512;
    ExReleaseSpinLockExclusive(&volume->Lock, irql);
}

// Volume 1 tracked at 4 KiB blocks over 191 chunks, with runs of set bits in every chunk.
void BootTrackedMachine(const benchmark::State&) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
    g_stateDir = HostMakeTempDirectory("druvel-bench");
    VolumeConfig config = DefaultVolumeConfig(1);
    config.WorkerThreads = 0;
    g_machine = Machine::Create(g_stateDir, MachineConfig{{config}});
    g_machine->Boot({DriverImage{u"Druvel", DriverEntry}});
    g_volume = FirstVolumeContext();
    ULONG actions = 0;
    DruvelSnapshotBegin(g_volume->Tracking, kTrackedSize, kBlockSize, kGuid, &actions);
    DruvelSnapshotComplete(g_volume->Tracking, kGuid, &actions);
    for (ULONG64 offset = 0; offset < kTrackedSize; offset += 97ull << 20) {
        DruvelHandleWriteOnVolume(g_volume->Tracking, offset, (3ull << 20) + 8192);
    }
    DescribeBitmapFile(g_volume);
}

void ShutDownMachine(const benchmark::State&) {
    g_machine->Shutdown();
    g_machine.reset();
    HostRemoveTree(g_stateDir);
}

double ThreadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

double Median(std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// Runs A and B in A-B-B-A order per iteration and reports the medians of each side's thread CPU
// time (two samples per iteration) as counters.
template <typename A, typename B>
void Interleave(benchmark::State& state, A&& a, B&& b) {
    std::vector<double> aTimes, bTimes;
    auto timed = [](auto&& work, std::vector<double>& times) {
        double start = ThreadCpuSeconds();
        work();
        times.push_back(ThreadCpuSeconds() - start);
    };
    for (auto _ : state) {
        timed(a, aTimes);
        timed(b, bTimes);
        timed(b, bTimes);
        timed(a, aTimes);
    }
    state.counters["work_ns"] = Median(aTimes) * 1e9;
    state.counters["least_ns"] = Median(bTimes) * 1e9;
    std::sort(aTimes.begin(), aTimes.end());
    std::sort(bTimes.begin(), bTimes.end());
    state.counters["work_p10_ns"] = aTimes[aTimes.size() / 10] * 1e9;
    state.counters["work_p90_ns"] = aTimes[aTimes.size() * 9 / 10] * 1e9;
    state.counters["least_p10_ns"] = bTimes[bTimes.size() / 10] * 1e9;
    state.counters["least_p90_ns"] = bTimes[bTimes.size() * 9 / 10] * 1e9;
}

void BM_Flush191Chunks(benchmark::State& state) {
    std::vector<UCHAR> chunks(kChunks * kChunkBytes, 0x11);
    std::vector<UCHAR> chunksCopy(kChunks * kChunkBytes);
    std::vector<UCHAR> image(kImageBytes, 0x5A);
    DeviceStack& stack = g_machine->StackAt(0);
    Interleave(
        state,
        [&] {
            if (DruvelPersistBitmapOnShutdown(g_volume) != STATUS_SUCCESS) state.SkipWithError("flush failed");
        },
        [&] {
            memcpy(chunksCopy.data(), chunks.data(), chunks.size());
            benchmark::ClobberMemory();
            if (stack.Write(4000ull * kBlockSize, image.data(), kImageBytes, nullptr, DeviceStack::Entry::Volume) !=
                STATUS_SUCCESS) {
                state.SkipWithError("write failed");
            }
        });
}

void BM_Merge191Chunks(benchmark::State& state) {
    // The image of this boot stands for that of the boot before; the volume is as after a
    // restoring boot with its next snapshot begun.
    DruvelPersistBitmapOnShutdown(g_volume);
    g_DriverContext->DriverIncarnationId++;
    ULONG actions = 0;
    DruvelSnapshotBegin(g_volume->Tracking, kTrackedSize, kBlockSize, kNextGuid, &actions);
    g_volume->Tracking->RestoredFromPersistedState = TRUE;

    const size_t bitmapBytes = 12 + kChunks * kChunkBytes;
    std::vector<UCHAR> output(sizeof(TRACK_BITMAP_OUTPUT) + bitmapBytes);
    auto out = (PTRACK_BITMAP_OUTPUT)output.data();
    LONG64 size = (LONG64)bitmapBytes;
    DruvelGetBitmapForSnapshot(g_volume->Tracking, &size, out->Bitmap, kNextGuid, TRUE);
    std::vector<UCHAR> copy(bitmapBytes);
    std::vector<UCHAR> image(kImageBytes);
    DeviceStack& stack = g_machine->StackAt(0);
    Interleave(
        state,
        [&] {
            if (DruvelMergePersistedBitmap(g_volume, out) != STATUS_SUCCESS || out->PersistedBitmapMerged != 1) {
                state.SkipWithError("merge failed");
            }
        },
        [&] {
            if (stack.Read(4000ull * kBlockSize, image.data(), kImageBytes, nullptr, DeviceStack::Entry::Volume) !=
                STATUS_SUCCESS) {
                state.SkipWithError("read failed");
            }
            memcpy(copy.data(), out->Bitmap, bitmapBytes);
            benchmark::ClobberMemory();
        });
}

BENCHMARK(BM_Flush191Chunks)->Setup(BootTrackedMachine)->Teardown(ShutDownMachine)->Iterations(40);
BENCHMARK(BM_Merge191Chunks)->Setup(BootTrackedMachine)->Teardown(ShutDownMachine)->Iterations(40);

BENCH_COUNTER_RATIO("flush_191_chunks", "BM_Flush191Chunks/iterations:40", "work_ns", "least_ns",
                    "median thread CPU time of the shutdown flush of 191 chunks through 4 extents / one memcpy of the "
                    "chunks' bytes plus one write of the image below the filter");
BENCH_COUNTER_RATIO("merge_191_chunks", "BM_Merge191Chunks/iterations:40", "work_ns", "least_ns",
                    "median thread CPU time of the merge of a 191-chunk image into the agent's bitmap / one read of "
                    "the image below the filter plus one memcpy of the agent's bitmap");

}  // namespace
