// Reader/writer spin locks: IRQL while held, shared and exclusive exclusion between threads, data
// kept consistent under contention, and a waiting writer going ahead of newly arriving readers.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/druvel_test.h"

namespace {

class SpinLockTest : public DruvelTest {};

// Waits (yielding) until the condition holds; a lock that never lets it hold hangs the test, which
// the test runner's time limit turns into a failure.
template <typename Condition>
void WaitUntil(Condition condition) {
    while (!condition()) std::this_thread::yield();
}

// Gives another thread the chance to do something it must not be able to do.
void GiveOtherThreadsTime() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST_F(SpinLockTest, Irql_HeldInEitherMode_DispatchLevelThenRestored) {
    struct Mode {
        KIRQL (*Acquire)(PEX_SPIN_LOCK);
        VOID (*Release)(PEX_SPIN_LOCK, KIRQL);
    };
    const Mode modes[] = {{[](PEX_SPIN_LOCK lock) { return ExAcquireSpinLockShared(lock); },
                           [](PEX_SPIN_LOCK lock, KIRQL irql) { ExReleaseSpinLockShared(lock, irql); }},
                          {[](PEX_SPIN_LOCK lock) { return ExAcquireSpinLockExclusive(lock); },
                           [](PEX_SPIN_LOCK lock, KIRQL irql) { ExReleaseSpinLockExclusive(lock, irql); }}};
    for (const Mode& mode : modes) {
        EX_SPIN_LOCK outer = 0;
        EX_SPIN_LOCK inner = 0;
        KIRQL outerIrql = mode.Acquire(&outer);
        EXPECT_EQ(outerIrql, PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_NE(outer, 0);
        KIRQL innerIrql = mode.Acquire(&inner);
        EXPECT_EQ(innerIrql, DISPATCH_LEVEL);
        EXPECT_EQ(VerifierSpinLocksHeld(), 2u);
        mode.Release(&inner, innerIrql);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        mode.Release(&outer, outerIrql);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(outer, 0);
        EXPECT_EQ(inner, 0);
    }
}

TEST_F(SpinLockTest, Irql_RaiseAndLower_PerThread) {
    KIRQL old = 0xff;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL seenElsewhere = 0xff;
    std::thread([&seenElsewhere] { seenElsewhere = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(seenElsewhere, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Any number of shared holders at once; an exclusive acquirer waits for all of them.
TEST_F(SpinLockTest, SharedHolders_Concurrency_ShareAndHoldWriterBack) {
    EX_SPIN_LOCK lock = 0;
    KIRQL old = ExAcquireSpinLockShared(&lock);

    std::thread([&lock] {
        KIRQL irql = ExAcquireSpinLockShared(&lock);
        ExReleaseSpinLockShared(&lock, irql);
    }).join();

    std::atomic<bool> writerIn{false};
    std::thread writer([&lock, &writerIn] {
        KIRQL irql = ExAcquireSpinLockExclusive(&lock);
        writerIn = true;
        ExReleaseSpinLockExclusive(&lock, irql);
    });
    GiveOtherThreadsTime();
    EXPECT_FALSE(writerIn.load()) << "exclusive acquired while a shared holder remained";
    ExReleaseSpinLockShared(&lock, old);
    writer.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_EQ(lock, 0);
}

// A reader arriving while a writer holds the lock waits, and its attempt leaves nothing behind in
// the lock word: once the writer is gone the reader gets in and the lock ends free.
TEST_F(SpinLockTest, ExclusiveHeld_ReaderArrivesConcurrency_WaitsAndLeavesNoCount) {
    EX_SPIN_LOCK lock = 0;
    KIRQL old = ExAcquireSpinLockExclusive(&lock);
    const LONG heldExclusive = __atomic_load_n(&lock, __ATOMIC_ACQUIRE);
    std::atomic<bool> readerTrying{false};
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        readerTrying = true;
        KIRQL irql = ExAcquireSpinLockShared(&lock);
        readerIn = true;
        ExReleaseSpinLockShared(&lock, irql);
    });
    WaitUntil([&] { return readerTrying.load(); });
    GiveOtherThreadsTime();
    EXPECT_FALSE(readerIn.load()) << "shared acquired while the lock was held exclusive";
    EXPECT_EQ(__atomic_load_n(&lock, __ATOMIC_ACQUIRE), heldExclusive);
    ExReleaseSpinLockExclusive(&lock, old);
    reader.join();
    EXPECT_TRUE(readerIn.load());
    EXPECT_EQ(lock, 0);
}

// Two threads mix shared and exclusive acquisitions. Writers bump two plain counters one after
// the other; readers must always see them equal, and no increment may be lost.
TEST_F(SpinLockTest, Hammer_SharedAndExclusiveConcurrency_CounterConsistent) {
    constexpr int kIterations = 20000;
    constexpr int kExclusiveEvery = 3;
    EX_SPIN_LOCK lock = 0;
    uint64_t first = 0;   // guarded by lock
    uint64_t second = 0;  // guarded by lock
    std::atomic<int> tornReads{0};

    auto hammer = [&] {
        for (int i = 0; i < kIterations; ++i) {
            if (i % kExclusiveEvery == 0) {
                KIRQL irql = ExAcquireSpinLockExclusive(&lock);
                ++first;
                __atomic_signal_fence(__ATOMIC_SEQ_CST);  // keep the two increments apart
                ++second;
                ExReleaseSpinLockExclusive(&lock, irql);
            } else {
                KIRQL irql = ExAcquireSpinLockShared(&lock);
                if (first != second) ++tornReads;
                ExReleaseSpinLockShared(&lock, irql);
            }
        }
    };
    std::thread one(hammer);
    std::thread two(hammer);
    one.join();
    two.join();

    const uint64_t writes = 2 * ((kIterations + kExclusiveEvery - 1) / kExclusiveEvery);
    EXPECT_EQ(first, writes);
    EXPECT_EQ(second, writes);
    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_EQ(lock, 0);
}

// While a writer waits for the current readers, a reader arriving later must wait behind it;
// otherwise overlapping readers could keep the writer out forever.
TEST_F(SpinLockTest, ExclusiveWaiter_ReadersKeepArrivingConcurrency_WriterGoesFirst) {
    EX_SPIN_LOCK lock = 0;
    std::atomic<int> order{0};
    std::atomic<int> writerTurn{0};
    std::atomic<int> readerTurn{0};
    std::atomic<bool> readerTrying{false};

    KIRQL old = ExAcquireSpinLockShared(&lock);
    const LONG heldOnceShared = __atomic_load_n(&lock, __ATOMIC_ACQUIRE);
    std::thread writer([&] {
        KIRQL irql = ExAcquireSpinLockExclusive(&lock);
        writerTurn = ++order;
        ExReleaseSpinLockExclusive(&lock, irql);
    });
    // A spinning writer marks itself in the lock word.
    WaitUntil([&] { return __atomic_load_n(&lock, __ATOMIC_ACQUIRE) != heldOnceShared; });

    std::thread reader([&] {
        readerTrying = true;
        KIRQL irql = ExAcquireSpinLockShared(&lock);
        readerTurn = ++order;
        ExReleaseSpinLockShared(&lock, irql);
    });
    WaitUntil([&] { return readerTrying.load(); });
    GiveOtherThreadsTime();
    EXPECT_EQ(readerTurn.load(), 0) << "a new reader overtook the waiting writer";

    ExReleaseSpinLockShared(&lock, old);
    writer.join();
    reader.join();
    EXPECT_EQ(writerTurn.load(), 1);
    EXPECT_EQ(readerTurn.load(), 2);
    EXPECT_EQ(lock, 0);
}

}  // namespace
