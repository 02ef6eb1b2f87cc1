// Write recording concurrent with snapshot cycles: two writer threads record ranges (some beyond
// the volume's end, so bitmaps grow under them) while a third runs begin, get bitmap, serialize and
// complete. Every range recorded after a bitmap's begin and before its copy is in that copy, no
// range is in no copy, every bit of a copy is in the serialization that followed it, and no copy
// holds a bit that no write set.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/pool.h"
#include "tests/tracking/tracking_test_support.h"
#include "tracking/tracking_context.h"

namespace {

using tracking_test::StreamBit;

constexpr ULONG kBlockSize = 4096;
constexpr ULONG64 kVolumeBlocks = 2 * CHANGE_BITMAP_CHUNK_BITS;
constexpr ULONG64 kWrittenBlocks = 3 * CHANGE_BITMAP_CHUNK_BITS;  // the last chunk lies beyond the volume
constexpr int kCycles = 12;
constexpr size_t kMaxWritesPerWriter = 100000;

struct FinishedWrite {
    ULONG64 FirstBlock;
    ULONG64 Blocks;
    uint64_t StartedAt;   // tick of the shared clock before the recording was called
    uint64_t FinishedAt;  // tick after it returned
};

struct CycleCopy {
    uint64_t BitmapBegunAt;  // tick after the begin that created the copied bitmap returned
    uint64_t CopyStartedAt;  // tick before the copy started
    std::vector<UCHAR> Stream;
    std::vector<UCHAR> Coarsened;  // the same bitmap serialized right after the copy (bits only)
};

class TrackingConcurrencyTest : public DruvelTest {
protected:
    void TearDown() override {
        DruvelFreeTrackingContext(&ctx_);
        DruvelTest::TearDown();
    }
    PTRACKING_CONTEXT ctx_ = nullptr;
};

std::u16string SnapshotGuid(int cycle) {
    char16_t text[] = u"{00000000-0000-0000-0000-000000000000}";
    text[8] = (char16_t)(u'A' + cycle % 26);
    text[7] = (char16_t)(u'A' + cycle / 26);
    return text;
}

TEST_F(TrackingConcurrencyTest, SnapshotCycles_TwoWritersRecording_CopiesHoldEveryFinishedRange) {
    ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_));
    std::atomic<uint64_t> clock{0};
    std::atomic<bool> tracking{false};
    std::atomic<bool> stop{false};
    std::vector<FinishedWrite> writes[2];
    std::vector<CycleCopy> copies;

    auto writer = [&](int index) {
        std::mt19937_64 random(index + 1);
        while (!tracking.load()) std::this_thread::yield();
        while (!stop.load() && writes[index].size() < kMaxWritesPerWriter) {
            ULONG64 first = random() % kWrittenBlocks;
            ULONG64 blocks = 1 + random() % 48;
            if (first + blocks > kWrittenBlocks) blocks = kWrittenBlocks - first;
            uint64_t startedAt = clock.fetch_add(1);
            NTSTATUS status = DruvelHandleWriteOnVolume(ctx_, first * kBlockSize, blocks * kBlockSize);
            uint64_t finishedAt = clock.fetch_add(1);
            if (status != STATUS_SUCCESS) {
                ADD_FAILURE() << "recording failed: " << std::hex << status;
                return;
            }
            writes[index].push_back({first, blocks, startedAt, finishedAt});
        }
    };

    auto controller = [&] {
        ULONG actions = 0;
        std::u16string base = SnapshotGuid(0);
        ASSERT_EQ(DruvelSnapshotBegin(ctx_, kVolumeBlocks * kBlockSize, kBlockSize, base.c_str(), &actions), 0);
        uint64_t baseBegunAt = clock.fetch_add(1);
        ASSERT_EQ(DruvelSnapshotComplete(ctx_, base.c_str(), &actions), 0);
        tracking.store(true);
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            std::u16string pending = SnapshotGuid(cycle);
            ASSERT_EQ(DruvelSnapshotBegin(ctx_, kVolumeBlocks * kBlockSize, kBlockSize, pending.c_str(), &actions), 0);
            uint64_t pendingBegunAt = clock.fetch_add(1);
            std::this_thread::yield();
            CycleCopy copy{baseBegunAt, clock.fetch_add(1), {}, {}};
            NTSTATUS status = TRACK_STATUS_NO_MEMORY;
            while (status == TRACK_STATUS_NO_MEMORY) {  // the bitmap may grow between size and copy
                LONG64 size = (LONG64)copy.Stream.size();
                status = DruvelGetBitmapForSnapshot(ctx_, &size, copy.Stream.data(), pending.c_str(), FALSE);
                copy.Stream.resize((size_t)size);
            }
            ASSERT_EQ(status, 0);
            // Serialized as the shutdown flush does, under the tracking lock, while writers go on.
            PUCHAR buffer = nullptr;
            ULONG bufferBytes = 0;
            KIRQL oldIrql = ExAcquireSpinLockShared(&ctx_->Lock);
            status = ChangeBitmapSerialize(ctx_->CurrentBitmap, 0, 1, &buffer, &bufferBytes);
            ExReleaseSpinLockShared(&ctx_->Lock, oldIrql);
            ASSERT_EQ(status, 0);
            copy.Coarsened.assign(buffer + SERIALIZED_BITMAP_HEADER_BYTES, buffer + bufferBytes);
            DruvelFreePool(buffer, DRUVEL_POOL_TAG);
            copies.push_back(std::move(copy));
            ASSERT_EQ(DruvelSnapshotComplete(ctx_, pending.c_str(), &actions), 0);
            baseBegunAt = pendingBegunAt;
        }
        stop.store(true);
    };

    std::thread writer0(writer, 0);
    std::thread writer1(writer, 1);
    std::thread control(controller);
    control.join();
    tracking.store(true);
    stop.store(true);
    writer0.join();
    writer1.join();
    ASSERT_EQ(copies.size(), (size_t)kCycles);

    std::vector<bool> everWritten(kWrittenBlocks);
    for (const auto& list : writes) {
        for (const FinishedWrite& write : list) {
            for (ULONG64 block = write.FirstBlock; block < write.FirstBlock + write.Blocks; ++block) {
                everWritten[block] = true;
            }
        }
    }
    // A recording holds the tracking lock for its whole range, so it lands in the bitmaps current at
    // one moment between its ticks. One made wholly after a bitmap's begin and before its copy is
    // in that copy; every write that finished before the last copy is in the copy of a bitmap that
    // lived during its recording (a writer preempted mid-call may straddle several cycles).
    size_t checked = 0;
    for (const auto& list : writes) {
        for (const FinishedWrite& write : list) {
            if (write.FinishedAt >= copies.back().CopyStartedAt) continue;
            bool inSomeCopy = false;
            for (const CycleCopy& copy : copies) {
                bool copied = true;
                for (ULONG64 block = write.FirstBlock; block < write.FirstBlock + write.Blocks && copied; ++block) {
                    copied = SERIALIZED_BITMAP_HEADER_BYTES + block / 8 < copy.Stream.size() && StreamBit(copy.Stream, block);
                }
                if (write.StartedAt > copy.BitmapBegunAt && write.FinishedAt < copy.CopyStartedAt) {
                    ++checked;
                    ASSERT_TRUE(copied) << "blocks " << write.FirstBlock << "+" << write.Blocks << " recorded between ticks "
                                        << write.StartedAt << " and " << write.FinishedAt
                                        << " are missing from the copy of the bitmap begun at " << copy.BitmapBegunAt
                                        << " made at " << copy.CopyStartedAt;
                }
                inSomeCopy |= copied && copy.BitmapBegunAt < write.FinishedAt && copy.CopyStartedAt > write.StartedAt;
            }
            ASSERT_TRUE(inSomeCopy) << "blocks " << write.FirstBlock << "+" << write.Blocks << " recorded between ticks "
                                    << write.StartedAt << " and " << write.FinishedAt << " are in no copy";
        }
    }
    for (const CycleCopy& copy : copies) {
        for (ULONG64 block = 0; block < (copy.Stream.size() - SERIALIZED_BITMAP_HEADER_BYTES) * 8; ++block) {
            if (StreamBit(copy.Stream, block)) {
                ASSERT_TRUE(block < kWrittenBlocks && everWritten[block]) << "block " << block << " was never written";
                // Set before the serialization began, so its byte is marked in the coarsened form.
                ASSERT_TRUE((copy.Coarsened[block / 64] >> (block / 8 % 8)) & 1) << "block " << block;
            }
        }
    }
    EXPECT_GT(checked, 0u) << "no write finished inside a cycle: the test proved nothing";
}

// A begin builds its bitmap before it takes the tracking lock exclusive: with the lock held
// shared (as a writer recording holds it), the begin's allocations all happen, and only the
// publication waits for the lock.
TEST_F(TrackingConcurrencyTest, Begin_BuildsBitmapWithoutTheLock_PublishesUnderIt) {
    constexpr ULONG64 kVolumeSize = 64ull * CHANGE_BITMAP_CHUNK_BITS * kBlockSize;
    ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_));
    ULONG actions = 0;
    ASSERT_EQ(DruvelSnapshotBegin(ctx_, kVolumeSize, kBlockSize, u"{A0000000-0000-0000-0000-000000000000}", &actions), 0);
    ASSERT_EQ(DruvelSnapshotComplete(ctx_, u"{A0000000-0000-0000-0000-000000000000}", &actions), 0);
    // The allocations one bitmap of this size takes.
    uint64_t before = FaultPoolAllocationCount();
    PCHANGE_BITMAP probe = nullptr;
    ASSERT_EQ(ChangeBitmapCreate(&probe, kBlockSize, kVolumeSize), STATUS_SUCCESS);
    const uint64_t bitmapAllocations = FaultPoolAllocationCount() - before;
    ChangeBitmapFree(&probe);

    before = FaultPoolAllocationCount();
    std::atomic<bool> returned{false};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KIRQL irql = ExAcquireSpinLockShared(&ctx_->Lock);
    std::thread begin([&] {
        ULONG beginActions = 0;
        status = DruvelSnapshotBegin(ctx_, kVolumeSize, kBlockSize, u"{B0000000-0000-0000-0000-000000000000}",
                                     &beginActions);
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FaultPoolAllocationCount() - before < bitmapAllocations && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t builtUnderSharedLock = FaultPoolAllocationCount() - before;
    const bool returnedWhileHeld = returned;
    const ULONG stateWhileHeld = ctx_->State;
    ExReleaseSpinLockShared(&ctx_->Lock, irql);
    begin.join();
    EXPECT_EQ(builtUnderSharedLock, bitmapAllocations) << "the bitmap was not built before the exclusive lock";
    EXPECT_FALSE(returnedWhileHeld);
    EXPECT_EQ(stateWhileHeld, (ULONG)TRACKING_STATE_TRACKING) << "published without the lock";
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_NEXT_SNAPSHOT);
    ASSERT_NE(ctx_->NextBitmap, nullptr);
    EXPECT_EQ(ctx_->NextBitmap->ChunkCount, 64u);
}

}  // namespace

namespace {

// Writers racing to grow one bitmap, each to chunks of its own far past the end: whichever
// publishes first wins, the others free what it made unneeded, and no bit, chunk or block is lost.
class ChangeBitmapConcurrencyTest : public DruvelTest {};

TEST_F(ChangeBitmapConcurrencyTest, RacingGrowers_EveryBitKeptNothingLeaked) {
    constexpr int kWriters = 2;
    constexpr ULONG64 kStepsPerWriter = 60;
    for (int round = 0; round < 4; ++round) {
        PCHANGE_BITMAP bitmap = nullptr;
        ASSERT_EQ(ChangeBitmapCreate(&bitmap, kBlockSize, (ULONG64)kBlockSize * CHANGE_BITMAP_CHUNK_BITS), STATUS_SUCCESS);
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                // Writer w sets a bit in chunk 1 + w + kWriters * step, growing by a few chunks each time.
                for (ULONG64 step = 0; step < kStepsPerWriter; ++step) {
                    ULONG64 chunk = 1 + (ULONG64)w + kWriters * step;
                    if (!ChangeBitmapSetBit(bitmap, chunk * CHANGE_BITMAP_CHUNK_BITS + (ULONG64)w)) ++failures;
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
        EXPECT_EQ(failures.load(), 0);
        const ULONG64 chunks = 1 + kWriters * kStepsPerWriter;
        ASSERT_EQ(bitmap->ChunkCount, chunks);
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), 2 + chunks);  // header, array, chunks
        std::vector<UCHAR> copy = tracking_test::CopyOut(bitmap);
        std::vector<uint64_t> expected;
        for (ULONG64 chunk = 1; chunk < chunks; ++chunk) expected.push_back(chunk * CHANGE_BITMAP_CHUNK_BITS + (chunk - 1) % kWriters);
        EXPECT_EQ(tracking_test::SetBits(copy), expected);
        ChangeBitmapFree(&bitmap);
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
    }
}

// Writers setting bits in a chunk that exists, each under the bitmap lock held shared, while another
// writer grows the bitmap chunk by chunk and so replaces (and frees) its pointer array again and
// again under the lock held exclusive: no writer reads a freed array, and no bit is lost.
TEST_F(ChangeBitmapConcurrencyTest, SettersInAChunkThatExists_WhileTheArrayIsReplaced_EveryBitKept) {
    constexpr int kSetters = 2;
    constexpr ULONG kBitsPerSetter = 20000;
    constexpr ULONG64 kChunks = 256;
    PCHANGE_BITMAP bitmap = nullptr;
    ASSERT_EQ(ChangeBitmapCreate(&bitmap, kBlockSize, (ULONG64)kBlockSize * CHANGE_BITMAP_CHUNK_BITS), STATUS_SUCCESS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (ULONG64 chunk = 1; chunk < kChunks; ++chunk) {
            if (!ChangeBitmapSetBit(bitmap, chunk * CHANGE_BITMAP_CHUNK_BITS)) ++failures;
        }
    });
    for (int w = 0; w < kSetters; ++w) {
        threads.emplace_back([&, w] {
            for (ULONG bit = (ULONG)w; bit < kSetters * kBitsPerSetter; bit += kSetters) {
                if (!ChangeBitmapSetRange(bitmap, (ULONG64)bit * kBlockSize, kBlockSize)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(bitmap->ChunkCount, kChunks);
    std::vector<uint64_t> expected;
    for (uint64_t bit = 0; bit < kSetters * kBitsPerSetter; ++bit) expected.push_back(bit);
    for (ULONG64 chunk = 1; chunk < kChunks; ++chunk) expected.push_back(chunk * CHANGE_BITMAP_CHUNK_BITS);
    EXPECT_EQ(tracking_test::SetBits(tracking_test::CopyOut(bitmap)), expected);
    ChangeBitmapFree(&bitmap);
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
}

}  // namespace
