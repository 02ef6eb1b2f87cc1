// Control requests running concurrently with the rest of the machine: a device released while a
// request that looked it up is still using it, and writes landing while the agent runs its cycles.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/control/control_fixture.h"

namespace control_test {
namespace {

constexpr ULONG kBlock = 4096;

// An EX_SPIN_LOCK word: 0 when free, the number of shared holders while only they hold it, other
// bits set while it is held exclusive or an exclusive acquirer spins on it.
LONG LockWord(const EX_SPIN_LOCK& lock) { return __atomic_load_n(&lock, __ATOMIC_ACQUIRE); }

// Waits until Condition has held for 20 consecutive polls a millisecond apart; FALSE after 10 s.
template <typename Condition>
bool WaitUntilSteady(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int steady = 0; steady < 20;) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        steady = condition() ? steady + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ControlTest, Concurrency_DeviceReleasedDuringBitmapRequest_RequestFinishesOnLiveContext) {
    ASSERT_EQ(Begin(1, kGuid1), 0u);
    ASSERT_EQ(Complete(1, kGuid1), 0u);
    ASSERT_EQ(Write(1, 5 * kBlock, kBlock), STATUS_SUCCESS);
    ASSERT_EQ(Begin(1, kGuid2), 0u);
    PVOLUME_CONTEXT volume = ContextOf(1);
    ASSERT_NE(volume, nullptr);
    Agent();

    // Holding the tracking lock stops the bitmap request after its lookup, with the volume's lock
    // held shared; the release then waits for that lock, and goes on once the request has let go
    // of it, while the request still has to finish with the context.
    KIRQL irql = ExAcquireSpinLockExclusive(&volume->Tracking->Lock);
    Reply reply;
    std::thread request([&] { reply = GetBitmap(1, kGuid2, SerializedSize(1)); });
    bool requestWaits = WaitUntilSteady(
        [&] { return LockWord(volume->Lock) == 1 && LockWord(g_DriverContext->CollectionLock) == 0; });
    std::thread release;
    bool releaseWaits = false;
    if (requestWaits) {
        release = std::thread([&] { Stack(1).Release(); });
        releaseWaits = WaitUntilSteady([&] { return LockWord(volume->Lock) != 1; });
    }
    ExReleaseSpinLockExclusive(&volume->Tracking->Lock, irql);
    request.join();
    if (release.joinable()) release.join();
    ASSERT_TRUE(requestWaits) << "the request never reached the tracking lock";
    EXPECT_TRUE(releaseWaits) << "the release never waited for the volume's lock";

    EXPECT_EQ(reply.IoStatus, STATUS_SUCCESS);
    EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), 0u);
    EXPECT_EQ(SetBits(reply), (std::vector<ULONG64>{5}));
    // The device is gone: no longer found, and no reference on it is left (checked at unload).
    EXPECT_EQ(ContextOf(1), nullptr);
    EXPECT_EQ(ResetVolume(1), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);
    EXPECT_EQ(Counts().TrackedCount, 1u);
}

TEST_F(ControlTest, Concurrency_TwoWritersAcrossTwoCycles_EveryCompletedWriteInItsBitmap) {
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    const ULONG64 blocks = machine_->VolumeAt(0).Config().SizeBytes / kBlock;

    // Phases, advanced by this thread: 1 once the second begin returned, 2 before the first
    // bitmap request is sent, 3 before the second one is sent.
    std::atomic<int> phase{0};
    std::atomic<bool> stop{false};
    struct WriteRecord {
        ULONG64 Block;
        int StartPhase;
        int EndPhase;
    };
    std::vector<WriteRecord> written[2];
    std::atomic<int> failedWrites{0};
    std::atomic<uint64_t> completed[2] = {0, 0};
    auto writer = [&](int id) {
        std::vector<UCHAR> data(kBlock, (UCHAR)id);
        for (ULONG64 i = 0; !stop.load(); ++i) {
            const ULONG64 block = (2 * i + id) % blocks;
            const int start = phase.load();
            NTSTATUS status = Stack(0).Write(block * kBlock, data.data(), kBlock);
            const int end = phase.load();
            if (status != STATUS_SUCCESS) ++failedWrites;
            written[id].push_back({block, start, end});
            ++completed[id];
        }
    };
    // A phase lasts until each writer has completed a few writes in it (one of them begun and ended
    // inside it), however slowly a loaded host schedules them; a fixed sleep alone may see none.
    auto pause = [&] {
        const uint64_t before[2] = {completed[0].load(), completed[1].load()};
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int waited = 0; waited < 20000 && (completed[0] < before[0] + 3 || completed[1] < before[1] + 3);
             ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread even(writer, 0);
    std::thread odd(writer, 1);

    pause();
    ULONG begin2 = Begin(0, kGuid2);
    phase = 1;
    pause();
    phase = 2;
    Reply first = GetBitmap(0, kGuid2, SerializedSize(1));
    ULONG complete2 = Complete(0, kGuid2);
    ULONG begin3 = Begin(0, kGuid3);
    pause();
    phase = 3;
    Reply second = GetBitmap(0, kGuid3, SerializedSize(1));
    stop = true;
    even.join();
    odd.join();

    ASSERT_EQ(begin2, 0u);
    ASSERT_EQ(complete2, 0u);
    ASSERT_EQ(begin3, 0u);
    ASSERT_EQ(failedWrites.load(), 0);
    ASSERT_EQ(first.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), 0u);
    ASSERT_EQ(second.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), 0u);
    const std::vector<ULONG64> firstBits = SetBits(first);
    const std::vector<ULONG64> secondBits = SetBits(second);
    const std::set<ULONG64> inFirst(firstBits.begin(), firstBits.end());
    const std::set<ULONG64> inSecond(secondBits.begin(), secondBits.end());
    std::set<ULONG64> everWritten;
    size_t checkedFirst = 0;
    size_t checkedSecond = 0;
    for (const auto& records : written) {
        for (const WriteRecord& w : records) {
            everWritten.insert(w.Block);
            // Completed before the first request: in the bitmap since the first snapshot began.
            if (w.EndPhase < 2) {
                ++checkedFirst;
                EXPECT_TRUE(inFirst.count(w.Block)) << "block " << w.Block << " missing from the first bitmap";
            }
            // Started after the second begin, completed before the second request.
            if (w.StartPhase >= 1 && w.EndPhase < 3) {
                ++checkedSecond;
                EXPECT_TRUE(inSecond.count(w.Block)) << "block " << w.Block << " missing from the second bitmap";
            }
        }
    }
    EXPECT_GT(checkedFirst, 0u);
    EXPECT_GT(checkedSecond, 0u);
    for (ULONG64 bit : firstBits) EXPECT_TRUE(everWritten.count(bit)) << "bit " << bit << " never written";
    for (ULONG64 bit : secondBits) EXPECT_TRUE(everWritten.count(bit)) << "bit " << bit << " never written";
}

}  // namespace
}  // namespace control_test
