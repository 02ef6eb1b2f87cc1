// Persistence costs against the least work each needs, in the same run: the shutdown flush of a
// volume whose bitmap has set bits in all of its 191 chunks, through a bitmap file of four
// extents (against one memcpy of the 191 chunks' bytes plus one write of the image's bytes to the
// volume below the filter), and the retrieval-time merge of that image into the agent's bitmap
// (against one read of the image's bytes from the volume plus one memcpy of the agent's bitmap).
// The volume serves requests on the sending thread, so all the work is on the benchmark's thread,
// pinned to one CPU: the sides are paired A-B-B-A on its CPU time after warm-up rounds, pairs a
// busy host preempted are dropped, and the line gives the median of the per-pair ratios with their
// interquartile range. Before measuring, each side's I/O is checked to move the image's bytes.
//
// The flush reads the 191 chunks once and writes an image an eighth of their size, while the
// memcpy of the baseline writes all their bytes again: on a host where writing memory costs
// about as much as reading it, the flush may come out below its baseline.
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
#include "base/pool.h"
#include "base/registry.h"
#include "bench/support/paired.h"
#include "driver/contexts.h"
#include "filter/driver_entry.h"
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

// Volume 1 tracked at 4 KiB blocks over 191 chunks, with runs of set bits in every chunk; the
// calling thread pinned to CPU 0. False when the thread cannot be pinned or the machine not booted.
bool BootTrackedMachine() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    if (pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus) != 0) return false;
    g_stateDir = HostMakeTempDirectory("druvel-bench");
    VolumeConfig config = DefaultVolumeConfig(1);
    config.WorkerThreads = 0;
    g_machine = Machine::Create(g_stateDir, MachineConfig{{config}});
    if (!g_machine || g_machine->Boot({DriverImage{u"Druvel", DriverEntry}}) != STATUS_SUCCESS) return false;
    g_volume = FirstVolumeContext();
    ULONG actions = 0;
    DruvelSnapshotBegin(g_volume->Tracking, kTrackedSize, kBlockSize, kGuid, &actions);
    DruvelSnapshotComplete(g_volume->Tracking, kGuid, &actions);
    for (ULONG64 offset = 0; offset < kTrackedSize; offset += 97ull << 20) {
        DruvelHandleWriteOnVolume(g_volume->Tracking, offset, (3ull << 20) + 8192);
    }
    DescribeBitmapFile(g_volume);
    return true;
}

void ShutDownMachine() {
    g_machine->Shutdown();
    g_machine.reset();
    HostRemoveTree(g_stateDir);
}

// The lower volume's requests of a kind that `work` sends.
template <typename Work>
uint64_t LowerRequests(VolumeRequestKind kind, Work&& work) {
    const uint64_t before = g_machine->VolumeAt(0).RequestCount(kind);
    work();
    return g_machine->VolumeAt(0).RequestCount(kind) - before;
}

PairedOptions Options() {
    PairedOptions options;
    options.Pairs = 61;
    options.WarmUpPairs = 3;
    return options;
}

// The flush against one memcpy of the chunks' bytes plus one write of the image below the filter.
bool MeasureFlush() {
    std::vector<UCHAR> chunks(kChunks * kChunkBytes, 0x11);
    std::vector<UCHAR> chunksCopy(kChunks * kChunkBytes);
    std::vector<UCHAR> image(kImageBytes, 0x5A);
    DeviceStack& stack = g_machine->StackAt(0);
    bool failed = false;
    auto flush = [&] { failed |= DruvelPersistBitmapOnShutdown(g_volume) != STATUS_SUCCESS; };
    auto least = [&] {
        memcpy(chunksCopy.data(), chunks.data(), chunks.size());
        benchmark::ClobberMemory();
        ULONG_PTR written = 0;
        failed |= stack.Write(4000ull * kBlockSize, image.data(), kImageBytes, &written, DeviceStack::Entry::Volume) !=
                      STATUS_SUCCESS ||
                  written != kImageBytes;
    };
    // The flush writes the image's bytes through the four extents; the baseline in one request.
    if (LowerRequests(VolumeRequestKind::Write, flush) != 4 || LowerRequests(VolumeRequestKind::Write, least) != 1 ||
        failed) {
        return false;
    }
    ReportPairedRatio("flush_191_chunks", MeasurePaired(TimedBlock(flush, 1), TimedBlock(least, 1), Options()),
                      "thread CPU time of the shutdown flush of 191 chunks through 4 extents / one memcpy of the "
                      "chunks' bytes plus one write of the image below the filter");
    return !failed;
}

// The merge of that image, as after a restoring boot with the next snapshot begun, against one
// read of the image below the filter plus one memcpy of the agent's bitmap.
bool MeasureMerge() {
    // The image of this boot stands for that of the boot before.
    if (DruvelPersistBitmapOnShutdown(g_volume) != STATUS_SUCCESS) return false;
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
    bool failed = false;
    auto merge = [&] {
        failed |= DruvelMergePersistedBitmap(g_volume, out) != STATUS_SUCCESS || out->PersistedBitmapMerged != 1;
    };
    auto least = [&] {
        ULONG_PTR read = 0;
        failed |= stack.Read(4000ull * kBlockSize, image.data(), kImageBytes, &read, DeviceStack::Entry::Volume) !=
                      STATUS_SUCCESS ||
                  read != kImageBytes;
        memcpy(copy.data(), out->Bitmap, bitmapBytes);
        benchmark::ClobberMemory();
    };
    // The merge reads the file through the four extents; the baseline the image in one request.
    if (LowerRequests(VolumeRequestKind::Read, merge) != 4 || LowerRequests(VolumeRequestKind::Read, least) != 1 ||
        failed) {
        return false;
    }
    ReportPairedRatio("merge_191_chunks", MeasurePaired(TimedBlock(merge, 1), TimedBlock(least, 1), Options()),
                      "thread CPU time of the merge of a 191-chunk image into the agent's bitmap / one read of the "
                      "image below the filter plus one memcpy of the agent's bitmap");
    return !failed;
}

void BM_PersistPairs(benchmark::State& state) {
    for (auto _ : state) {
        if (!BootTrackedMachine()) {
            state.SkipWithError("machine not booted or thread not pinned");
            break;
        }
        if (!MeasureFlush()) state.SkipWithError("flush or its baseline failed or moved other bytes");
        if (!MeasureMerge()) state.SkipWithError("merge or its baseline failed or moved other bytes");
        ShutDownMachine();
    }
}

BENCHMARK(BM_PersistPairs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_PAIRED_RATIO("flush_191_chunks", "flush of 191 chunks / memcpy of the chunks plus one write of the image");
BENCH_PAIRED_RATIO("merge_191_chunks", "merge of a 191-chunk image / one read of the image plus memcpy of the bitmap");

}  // namespace
