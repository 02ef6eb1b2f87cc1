// Backup cycles end to end: the agent drives begin, shadow copy, get bitmap (with the shadow
// copy's writes folded in) and complete while two threads keep writing to the volume; every
// block written since the base snapshot began must be in the bitmap of the cycle.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/driver_machine.h"

namespace {

constexpr ULONG kBlockSize = 4096;

std::u16string Guid(int cycle) {
    char text[40];
    snprintf(text, sizeof(text), "{%08x-1111-2222-3333-444444444444}", cycle);
    return HostWiden(text);
}

// A write by one of the writer threads: its block, when it was issued and when it returned, on
// one clock of events shared with the agent's steps.
struct WriteRecord {
    ULONG64 Block;
    uint64_t Issued;
    uint64_t Returned;
};

class BackupCycleTest : public DriverMachineTest {
protected:
    std::atomic<uint64_t> clock_{0};
    std::atomic<bool> stop_{false};
    std::mutex recordsMutex_;
    std::vector<WriteRecord> records_;

    // Writes blocks first, first + stride, ... (wrapping inside the volume) until stopped.
    void Writer(ULONG64 first, ULONG64 stride) {
        const ULONG64 blocks = machine_->VolumeAt(0).Config().SizeBytes / kBlockSize;
        std::vector<UCHAR> data(kBlockSize, (UCHAR)first);
        for (ULONG64 block = first; !stop_.load(); block = (block + stride) % blocks) {
            WriteRecord record{block, clock_.fetch_add(1), 0};
            ASSERT_EQ(Stack(0).Write(block * kBlockSize, data.data(), kBlockSize), STATUS_SUCCESS);
            record.Returned = clock_.fetch_add(1);
            std::lock_guard<std::mutex> guard(recordsMutex_);
            records_.push_back(record);
        }
    }

    // Sleeps Milliseconds, then until the writers have returned a few more writes, so that a
    // loaded host that starves them cannot leave a window of the cycle without one (bounded).
    void WaitForWrites(int milliseconds) {
        size_t before;
        {
            std::lock_guard<std::mutex> guard(recordsMutex_);
            before = records_.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        for (int waited = 0; waited < 20000; ++waited) {
            {
                std::lock_guard<std::mutex> guard(recordsMutex_);
                if (records_.size() >= before + 6) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    agent::ChangeBitmap FetchBitmap(int cycle, const std::u16string& shadow) {
        agent::ChangeBitmap bitmap;
        agent::GetBitmapOptions options;
        options.SnapshotDeviceName = shadow;
        agent::Outcome outcome = Agent().GetBitmap(VolumeName(0), Guid(cycle), options, bitmap);
        EXPECT_TRUE(outcome.Ok()) << outcome.Describe();
        return bitmap;
    }
};

TEST_F(BackupCycleTest, Concurrency_TwoWritersDuringCycles_EveryBlockWrittenSinceBaseInBitmap) {
    BootWith();
    const ULONG64 size = machine_->VolumeAt(0).Config().SizeBytes;
    // Cycle 1 makes the base snapshot.
    ASSERT_TRUE(Agent().SnapshotBegin(VolumeName(0), size, kBlockSize, Guid(1)).Ok());
    std::u16string shadow;
    ASSERT_EQ(machine_->CreateShadowCopy(0, ShadowCopyOptions{}, &shadow), STATUS_SUCCESS);
    ASSERT_TRUE(Agent().SnapshotComplete(VolumeName(0), Guid(1), shadow).Ok());
    ASSERT_EQ(machine_->DeleteShadowCopy(shadow), STATUS_SUCCESS);

    std::thread even([this] { Writer(0, 2); });
    std::thread odd([this] { Writer(1, 2); });
    std::vector<UCHAR> data(kBlockSize, 0xEE);
    std::vector<ULONG64> shadowBlocks;
    uint64_t beginReturned[4] = {};
    uint64_t bitmapIssued[4] = {};
    std::vector<agent::ChangeBitmap> bitmaps(4);
    for (int cycle = 2; cycle <= 3; ++cycle) {
        WaitForWrites(20);
        ASSERT_TRUE(Agent().SnapshotBegin(VolumeName(0), size, kBlockSize, Guid(cycle)).Ok());
        beginReturned[cycle] = clock_.fetch_add(1);
        ASSERT_EQ(machine_->CreateShadowCopy(0, ShadowCopyOptions{cycle == 3}, &shadow), STATUS_SUCCESS);
        // The snapshot provider writes on the shadow copy: folded into this cycle and the next.
        ULONG64 shadowBlock = 5000 + cycle;
        ASSERT_EQ(machine_->StackOf(shadow)->Write(shadowBlock * kBlockSize, data.data(), kBlockSize), STATUS_SUCCESS);
        shadowBlocks.push_back(shadowBlock);
        WaitForWrites(10);
        bitmapIssued[cycle] = clock_.fetch_add(1);
        bitmaps[cycle] = FetchBitmap(cycle, shadow);
        ASSERT_TRUE(Agent().SnapshotComplete(VolumeName(0), Guid(cycle), shadow).Ok());
        ASSERT_EQ(machine_->DeleteShadowCopy(shadow), STATUS_SUCCESS);
    }
    stop_ = true;
    even.join();
    odd.join();

    // Cycle 2 counts from the base snapshot (cycle 1's begin): every write that returned before the
    // bitmap request was issued. Cycle 3 counts from cycle 2's begin: every write issued after that
    // begin returned, and returned before cycle 3's bitmap request.
    size_t checked[4] = {};
    for (const WriteRecord& record : records_) {
        if (record.Returned < bitmapIssued[2]) {
            EXPECT_TRUE(bitmaps[2].IsSet(record.Block)) << "cycle 2 misses block " << record.Block;
            ++checked[2];
        }
        if (record.Issued > beginReturned[2] && record.Returned < bitmapIssued[3]) {
            EXPECT_TRUE(bitmaps[3].IsSet(record.Block)) << "cycle 3 misses block " << record.Block;
            ++checked[3];
        }
    }
    EXPECT_TRUE(bitmaps[2].IsSet(shadowBlocks[0]));
    EXPECT_TRUE(bitmaps[3].IsSet(shadowBlocks[0])) << "a folded shadow write rolls into the next cycle";
    EXPECT_TRUE(bitmaps[3].IsSet(shadowBlocks[1]));
    EXPECT_GT(checked[2], 0u);
    EXPECT_GT(checked[3], 0u);
    EXPECT_EQ(bitmaps[3].BaseSnapshotGuid, Guid(2));
}

// The full backup of the first snapshot holds what was written on its shadow copy, not what the
// volume holds: the next incremental must copy those blocks again, and so must the one after a
// later snapshot for shadow writes made after its bitmap was fetched.
TEST_F(BackupCycleTest, ShadowCopyWrites_BeforeComplete_InNextIncrementalBitmap) {
    BootWith();
    const ULONG64 size = machine_->VolumeAt(0).Config().SizeBytes;
    std::vector<UCHAR> data(kBlockSize, 0x5A);
    std::u16string shadow;
    agent::ChangeBitmap bitmap;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(Agent().SnapshotBegin(VolumeName(0), size, kBlockSize, Guid(cycle)).Ok());
        ASSERT_EQ(machine_->CreateShadowCopy(0, ShadowCopyOptions{}, &shadow), STATUS_SUCCESS);
        if (cycle > 1) {
            bitmap = FetchBitmap(cycle, shadow);
            EXPECT_TRUE(bitmap.IsSet(700 + cycle - 1)) << "the previous shadow copy's write";
            EXPECT_FALSE(bitmap.IsSet(700 + cycle));
        }
        // Written after the bitmap was fetched, before the complete.
        ASSERT_EQ(machine_->StackOf(shadow)->Write((700 + cycle) * kBlockSize, data.data(), kBlockSize), STATUS_SUCCESS);
        ASSERT_TRUE(Agent().SnapshotComplete(VolumeName(0), Guid(cycle), shadow).Ok());
        ASSERT_EQ(machine_->DeleteShadowCopy(shadow), STATUS_SUCCESS);
    }
}

TEST_F(BackupCycleTest, ShadowCopy_FrozenViewAndOwnWrites) {
    BootWith();
    std::vector<UCHAR> before(kBlockSize, 0x11), after(kBlockSize, 0x22), own(kBlockSize, 0x33), read(kBlockSize);
    ASSERT_EQ(Stack(0).Write(0, before.data(), kBlockSize), STATUS_SUCCESS);
    std::u16string shadow;
    ASSERT_EQ(machine_->CreateShadowCopy(0, ShadowCopyOptions{}, &shadow), STATUS_SUCCESS);
    ASSERT_EQ(Stack(0).Write(0, after.data(), kBlockSize), STATUS_SUCCESS);
    DeviceStack& view = *machine_->StackOf(shadow);
    ASSERT_EQ(view.Read(0, read.data(), kBlockSize), STATUS_SUCCESS);
    EXPECT_EQ(read, before) << "the shadow copy keeps the contents of the moment it was taken";
    ASSERT_EQ(view.Write(kBlockSize, own.data(), kBlockSize), STATUS_SUCCESS);
    ASSERT_EQ(Stack(0).Read(kBlockSize, read.data(), kBlockSize), STATUS_SUCCESS);
    EXPECT_NE(read, own) << "writes to the shadow copy change only its view";
    ASSERT_EQ(machine_->DeleteShadowCopy(shadow), STATUS_SUCCESS);
    EXPECT_EQ(machine_->StackOf(shadow), nullptr);
}

}  // namespace
