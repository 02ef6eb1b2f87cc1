// The verifier's rules: each one provoked under a capture and seen with its rule, call and
// details; lock-order cycles across threads; leak reports; the handlers that fail a test or abort.
#include <gtest/gtest-spi.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/druvel_test.h"

namespace {

// The characters of a tag appear as text in pool reports, for example "tag Aaaa", and the expected
// messages below rely on that.
constexpr ULONG kTagA = POOL_TAG('A', 'a', 'a', 'a');
constexpr ULONG kTagB = POOL_TAG('B', 'b', 'b', 'b');

// Formats an address with %p, the form in which it is looked for in verifier messages. The cast
// drops volatile, which the address of a spin lock carries.
std::string PointerText(const volatile void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", const_cast<const void*>(p));
    return text;
}

// The report names the function that contains PAGED_CODE, so the rule table expects this routine's
// name as the call.
VOID PageableRoutineForTest() { PAGED_CODE(); }

// Two free spin locks for a case to misuse.
struct LOCK_PAIR {
    // Zero means free. The tests start both locks at zero and check that they return to it;
    // because the locks lie in one struct, one call can make the verifier forget both.
    EX_SPIN_LOCK First;
    EX_SPIN_LOCK Second;
};

// One misuse and the report it must cause. Provoke has to cause exactly one violation and leave
// both locks free, with no block allocated. Rule and Call are compared whole, Detail only as a
// substring.
struct RuleCase {
    const char* Name;
    void (*Provoke)(LOCK_PAIR* locks);
    const char* Rule;
    const char* Call;
    const char* Detail;  // a part of the message
};

// The IRQL numbers in the expected messages are 0 for PASSIVE_LEVEL, 1 for APC_LEVEL and 2 for
// DISPATCH_LEVEL, the level at which a thread runs while it holds a spin lock.
const RuleCase kRuleCases[] = {
    {"registry call under a spin lock",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         VerifierRequirePassive("ZwSetValueKey");
         ExReleaseSpinLockShared(&locks->First, old);
     },
     VERIFIER_RULE_IRQL_NOT_PASSIVE, "ZwSetValueKey", "called at IRQL 2, allowed at most 0"},
    {"pageable routine under a spin lock",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockExclusive(&locks->First);
         PageableRoutineForTest();
         ExReleaseSpinLockExclusive(&locks->First, old);
     },
     VERIFIER_RULE_IRQL_NOT_PASSIVE, "PageableRoutineForTest", "IRQL 2"},
    {"call above its maximum IRQL",
     [](LOCK_PAIR* locks) {
         // The limit here is APC_LEVEL, so 2 exceeds 1 and the rule is IRQL_TOO_HIGH; a call whose
         // limit is 0 is reported as IRQL_NOT_PASSIVE instead.
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         VerifierRequireMaxIrql("KeWaitForSingleObject", APC_LEVEL);
         ExReleaseSpinLockShared(&locks->First, old);
     },
     VERIFIER_RULE_IRQL_TOO_HIGH, "KeWaitForSingleObject", "allowed at most 1"},
    {"request sent with a spin lock held",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         VerifierRequireNoSpinLockHeld("WdfRequestSend");
         ExReleaseSpinLockShared(&locks->First, old);
     },
     VERIFIER_RULE_LOCK_HELD_AT_CALL, "WdfRequestSend", "holds 1 spin lock"},
    {"shared release of a free lock",
     [](LOCK_PAIR* locks) { ExReleaseSpinLockShared(&locks->First, PASSIVE_LEVEL); },
     VERIFIER_RULE_SPINLOCK_NOT_HELD, "ExReleaseSpinLockShared", "not held"},
    {"exclusive release of a free lock",
     [](LOCK_PAIR* locks) { ExReleaseSpinLockExclusive(&locks->First, PASSIVE_LEVEL); },
     VERIFIER_RULE_SPINLOCK_NOT_HELD, "ExReleaseSpinLockExclusive", "not held"},
    {"shared hold released exclusive",
     [](LOCK_PAIR* locks) {
         // The expected detail is the text of the argument at the call site followed by the
         // address in brackets, so renaming the lambda's parameter or the field breaks this case.
         // Despite the wrong mode, the lock must end up free.
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         ExReleaseSpinLockExclusive(&locks->First, old);
     },
     VERIFIER_RULE_SPINLOCK_WRONG_MODE, "ExReleaseSpinLockExclusive", "locks->First ["},
    {"exclusive hold released shared",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockExclusive(&locks->First);
         ExReleaseSpinLockShared(&locks->First, old);
     },
     VERIFIER_RULE_SPINLOCK_WRONG_MODE, "ExReleaseSpinLockShared", "held exclusive (taken at platform/verifier_test.cpp:"},
    {"exclusive acquired twice",
     [](LOCK_PAIR* locks) {
         // The second acquisition is reported and returns instead of waiting for the thread's own
         // hold, so the case does not hang. Both acquisitions are then paired with releases,
         // innermost first, and these must add no further violation.
         KIRQL outer = ExAcquireSpinLockExclusive(&locks->First);
         KIRQL inner = ExAcquireSpinLockExclusive(&locks->First);
         ExReleaseSpinLockExclusive(&locks->First, inner);
         ExReleaseSpinLockExclusive(&locks->First, outer);
     },
     VERIFIER_RULE_SPINLOCK_RECURSIVE, "ExAcquireSpinLockExclusive", "already held"},
    {"shared holder asks for exclusive",
     [](LOCK_PAIR* locks) {
         // An upgrade from shared to exclusive would wait for the thread's own shared hold, so it
         // counts as recursion too.
         KIRQL outer = ExAcquireSpinLockShared(&locks->First);
         KIRQL inner = ExAcquireSpinLockExclusive(&locks->First);
         ExReleaseSpinLockExclusive(&locks->First, inner);
         ExReleaseSpinLockShared(&locks->First, outer);
     },
     VERIFIER_RULE_SPINLOCK_RECURSIVE, "ExAcquireSpinLockExclusive", "already held"},
    {"locks released out of order",
     [](LOCK_PAIR* locks) {
         // Here first is 0 and second is 2, the levels before each acquisition. Releasing First
         // lowers the thread to 0 while Second is still held; releasing Second would then raise it
         // back to 2, and that is the violation. The thread must still end at PASSIVE_LEVEL.
         KIRQL first = ExAcquireSpinLockShared(&locks->First);
         KIRQL second = ExAcquireSpinLockShared(&locks->Second);
         ExReleaseSpinLockShared(&locks->First, first);
         ExReleaseSpinLockShared(&locks->Second, second);
     },
     VERIFIER_RULE_SPINLOCK_IRQL, "ExReleaseSpinLockShared", "restores IRQL 2 above the current 0"},
    {"block freed twice",
     [](LOCK_PAIR*) {
         PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, kTagA);
         ExFreePoolWithTag(block, kTagA);
         // The tag is the right one, so only the second free itself is at fault.
         ExFreePoolWithTag(block, kTagA);
     },
     VERIFIER_RULE_POOL_DOUBLE_FREE, "ExFreePoolWithTag", "(tag Aaaa) is not allocated"},
    {"paged pool allocated at DISPATCH_LEVEL",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         PVOID block = ExAllocatePoolWithTag(PagedPool, 24, kTagA);
         ExReleaseSpinLockShared(&locks->First, old);
         // The free waits until the lock is released and the IRQL is back at PASSIVE_LEVEL; under
         // the lock it would add a second violation.
         ExFreePoolWithTag(block, kTagA);
     },
     VERIFIER_RULE_PAGED_POOL_IRQL, "ExAllocatePoolWithTag", "paged pool (24 bytes, tag Aaaa) at IRQL 2"},
    {"paged pool freed at DISPATCH_LEVEL",
     [](LOCK_PAIR* locks) {
         // Allocated before the lock is taken, so that only the free happens at DISPATCH_LEVEL.
         PVOID block = ExAllocatePoolWithTag(PagedPool, 24, kTagA);
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         ExFreePoolWithTag(block, kTagA);
         ExReleaseSpinLockShared(&locks->First, old);
     },
     VERIFIER_RULE_PAGED_POOL_IRQL, "ExFreePoolWithTag", "allowed only at PASSIVE_LEVEL or APC_LEVEL"},
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer reports the write itself
    {"block written past its end",
     [](LOCK_PAIR*) {
         auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 24, kTagA));
         // The block has bytes 0 to 23, so byte 25 is the second one past the end, hence "2
         // byte(s)". The damage is reported when the block is freed, not at the write.
         block[25] = 0;
         ExFreePoolWithTag(block, kTagA);
     },
     VERIFIER_RULE_POOL_OVERRUN, "ExFreePoolWithTag", "(tag Aaaa, 24 bytes) was written 2 byte(s) past its end"},
#endif
    {"lock asserted exclusive while held shared",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockShared(&locks->First);
         ASSERT_SPIN_LOCK_HELD(&locks->First);  // shared satisfies "held"
         // Only this assertion may report; if the one before it did too, the count would be two.
         ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&locks->First);
         ExReleaseSpinLockShared(&locks->First, old);
     },
     VERIFIER_RULE_SPINLOCK_WRONG_MODE, "VerifierAssertSpinLockHeld", "must be held exclusive"},
    {"lock asserted held while another is",
     [](LOCK_PAIR* locks) {
         KIRQL old = ExAcquireSpinLockExclusive(&locks->Second);
         // Passes, because the lock named is the one held. The next assertion fails although a
         // spin lock is held: the check is for the given lock, not for any lock.
         ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&locks->Second);
         ASSERT_SPIN_LOCK_HELD(&locks->First);
         ExReleaseSpinLockExclusive(&locks->Second, old);
     },
     VERIFIER_RULE_SPINLOCK_NOT_HELD, "VerifierAssertSpinLockHeld", "is not held by this thread"},
    {"block freed with another tag",
     [](LOCK_PAIR*) { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 24, kTagA), kTagB); },
     VERIFIER_RULE_POOL_WRONG_TAG, "ExFreePoolWithTag", "allocated with tag Aaaa freed with tag Bbbb"},
};

class VerifierTest : public DruvelTest {};

// Every rule fires once with its call named, and the misuse leaves the locks free, the thread at
// PASSIVE_LEVEL and no pool block behind (the fixture checks the last two).
TEST_F(VerifierTest, Rule_Provoked_ReportedOnceWithCallAndDetail) {
    for (const RuleCase& c : kRuleCases) {
        SCOPED_TRACE(c.Name);
        // Each case gets fresh, free locks, so nothing carries over in the lock words.
        LOCK_PAIR locks{};
        // The capture lives for one case, so its count starts at zero each time. It also keeps the
        // expected violation from the fixture's handler, which would fail the test.
        VerifierCapture capture;
        c.Provoke(&locks);
        auto violations = capture.Violations();
        // Stops the whole test, not just this case, since the checks below need the one element.
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].Rule, c.Rule);
        EXPECT_EQ(violations[0].Call, c.Call);
        EXPECT_NE(violations[0].Message.find(c.Detail), std::string::npos) << violations[0].Message;
        EXPECT_EQ(locks.First, 0);
        EXPECT_EQ(locks.Second, 0);
        EXPECT_EQ(VerifierSpinLocksHeld(), 0u);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

// Correct use of everything the rules watch reports nothing.
TEST_F(VerifierTest, CleanRun_ReportsNothing) {
    VerifierCapture capture;
    PageableRoutineForTest();
    VerifierRequirePassive("ZwCreateFile");
    VerifierRequireNoSpinLockHeld("WdfRequestSend");
    LOCK_PAIR locks{};
    for (int round = 0; round < 3; ++round) {
        KIRQL outer = ExAcquireSpinLockExclusive(&locks.First);
        KIRQL inner = ExAcquireSpinLockShared(&locks.Second);
        // The limit is inclusive: the thread is at IRQL 2 here and 2 is allowed.
        VerifierRequireMaxIrql("KeSetEvent", DISPATCH_LEVEL);
        // Nonpaged pool may be allocated and freed at DISPATCH_LEVEL, unlike the paged pool in the
        // rule cases.
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 64, kTagA);
        ExFreePoolWithTag(block, kTagA);
        ExReleaseSpinLockShared(&locks.Second, inner);
        ExReleaseSpinLockExclusive(&locks.First, outer);
    }
    EXPECT_EQ(VerifierCheckpointLeaks("clean run"), 0u);
    EXPECT_EQ(capture.Count(), 0u);
}

// A new block holds poison, not zeros, so a driver that forgets to initialise one reads garbage.
TEST_F(VerifierTest, PoolBlock_New_FilledWithPoison) {
    for (POOL_TYPE type : {NonPagedPool, PagedPool}) {
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(type, 100, kTagA));
        ASSERT_NE(block, nullptr);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], VERIFIER_POISON_BYTE) << i;
        ExFreePoolWithTag(block, kTagA);
    }
}

TEST_F(VerifierTest, LeakCheckpoint_BlocksLeft_ReportedPerTagWithSizesAndForgotten) {
    // The pointers are dropped on purpose. The two sizes are reported as "16 32" although 32 was
    // allocated first, and they add up to the 48 bytes expected for the tag.
    ExAllocatePoolWithTag(NonPagedPool, 32, kTagA);
    ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    ExAllocatePoolWithTag(NonPagedPool, 100, kTagB);
    // A block freed in time must not count: tag Bbbb is later reported with one block of 100
    // bytes, not two blocks.
    PVOID freed = ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
    ExFreePoolWithTag(freed, kTagB);
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 3u);

    VerifierCapture capture;
    // The return value counts blocks, while all tags share a single violation.
    EXPECT_EQ(VerifierCheckpointLeaks("driver unload"), 3u);
    auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_POOL_LEAK);
    EXPECT_EQ(violations[0].Call, "driver unload");
    const std::string& message = violations[0].Message;
    EXPECT_NE(message.find("3 pool block(s) still allocated at driver unload"), std::string::npos) << message;
    EXPECT_NE(message.find("tag Aaaa: 2 block(s), 48 bytes (sizes 16 32)"), std::string::npos) << message;
    EXPECT_NE(message.find("tag Bbbb: 1 block(s), 100 bytes (sizes 100)"), std::string::npos) << message;

    // The checkpoint forgets the blocks it reported, so a second one finds nothing and adds no
    // violation, and the fixture's own leak check at the end passes as well.
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
    EXPECT_EQ(VerifierCheckpointLeaks("again"), 0u);
    EXPECT_EQ(capture.Count(), 1u);
}

// --- Lock order ---------------------------------------------------------------------------------

constexpr int kOuterLine = __LINE__ + 3;
constexpr int kInnerLine = __LINE__ + 3;
void AcquireNested(EX_SPIN_LOCK* outer, EX_SPIN_LOCK* inner) {
    KIRQL outerIrql = ExAcquireSpinLockExclusive(outer);
    KIRQL innerIrql = ExAcquireSpinLockShared(inner);
    // Nothing may be inserted between the two line constants above and the acquisitions, not even
    // a comment: each constant counts exactly three lines down to its acquisition. The parameter
    // names matter as well, since the reports name the locks "outer" and "inner".
    ExReleaseSpinLockShared(inner, innerIrql);
    ExReleaseSpinLockExclusive(outer, outerIrql);
}

// The join comes before the return, so two such calls never hold locks at the same time and cannot
// deadlock. What they leave behind is the learnt order, which the verifier shares between threads.
void AcquireNestedOnNewThread(EX_SPIN_LOCK* outer, EX_SPIN_LOCK* inner) {
    std::thread thread(AcquireNested, outer, inner);
    thread.join();
}

TEST_F(VerifierTest, LockOrder_ReversedOnAnotherThread_ReportedAtSecondWithoutDeadlock) {
    EX_SPIN_LOCK a = 0;
    EX_SPIN_LOCK b = 0;
    VerifierCapture capture;
    AcquireNested(&a, &b);
    AcquireNested(&a, &b);  // the same order again: known, still fine
    EXPECT_EQ(capture.Count(), 0u);

    // The graph holds a -> b, and this thread takes a while holding b. No thread holds a by then,
    // so the acquisition itself would succeed; the report comes from the order alone.
    AcquireNestedOnNewThread(&b, &a);
    auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_LOCK_ORDER);
    EXPECT_EQ(violations[0].Call, "ExAcquireSpinLockShared");
    // Each lock by the name its call site gives it, with its address and where it was taken, now
    // and when the order was learnt.
    const std::string& message = violations[0].Message;
    // In this call inner is a and outer is b.
    EXPECT_NE(message.find("acquiring inner [" + PointerText(&a) + "] at platform/verifier_test.cpp:" +
                           std::to_string(kInnerLine) + " while holding outer [" + PointerText(&b) +
                           "] (taken at platform/verifier_test.cpp:" + std::to_string(kOuterLine) + ")"),
              std::string::npos)
        << message;
    // The learnt order came through the same function with the roles swapped: inner was b and
    // outer was a. That is why the line of the inner acquisition is the same in both parts.
    EXPECT_NE(message.find("the order learnt before: inner [" + PointerText(&b) + "] taken at platform/verifier_test.cpp:" +
                           std::to_string(kInnerLine) + " while holding outer [" + PointerText(&a) + "]"),
              std::string::npos)
        << message;

    // The reversed edge was not learnt: the original order stays clean, the reversal stays wrong.
    AcquireNested(&a, &b);
    EXPECT_EQ(capture.Count(), 1u);
    // A known reversal is reported at every occurrence, not once per pair of locks.
    AcquireNested(&b, &a);
    EXPECT_EQ(capture.Count(), 2u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

TEST_F(VerifierTest, LockOrder_ThreeLockCycle_ReportedWithWholeCycle) {
    EX_SPIN_LOCK a = 0;
    EX_SPIN_LOCK b = 0;
    EX_SPIN_LOCK c = 0;
    VerifierCapture capture;
    // Each thread takes only two of the locks, and no pair is ever reversed directly. The cycle
    // appears only when the last call, holding c, asks for a, which already leads to c through b.
    AcquireNestedOnNewThread(&a, &b);
    AcquireNestedOnNewThread(&b, &c);
    EXPECT_EQ(capture.Count(), 0u);
    AcquireNestedOnNewThread(&c, &a);

    auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].Rule, VERIFIER_RULE_LOCK_ORDER);
    // The cycle is printed from the lock being acquired, along the learnt order to the lock being
    // held, and back to the start.
    std::string cycle =
        PointerText(&a) + " -> " + PointerText(&b) + " -> " + PointerText(&c) + " -> " + PointerText(&a);
    EXPECT_NE(violations[0].Message.find(cycle), std::string::npos) << violations[0].Message;
}

// Locks that lived in freed memory leave the graph, so a new lock at the same address starts with
// no order of its own.
TEST_F(VerifierTest, LockOrder_MemoryForgotten_OldEdgesGone) {
    LOCK_PAIR region{};
    AcquireNested(&region.First, &region.Second);
    VerifierForgetLocksIn(&region, sizeof(region));
    VerifierCapture capture;
    // With the old edge gone this reversed order is the first one known, so it is learnt without a
    // report.
    AcquireNested(&region.Second, &region.First);
    EXPECT_EQ(capture.Count(), 0u);

    // Forgetting other memory keeps the order that was learnt.
    EX_SPIN_LOCK unrelated = 0;
    VerifierForgetLocksIn((const void*)&unrelated, sizeof(unrelated));
    // This is the original order again, but now it contradicts the Second -> First learnt after
    // the region was forgotten, so it must be reported.
    AcquireNested(&region.First, &region.Second);
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_LOCK_ORDER));
}

// What was checked for a lock at one depth is taken as known again only under the same held locks
// and while the graph forgot nothing: under another outer lock, after memory with locks was
// forgotten, or after a recursive acquisition, the acquisition is checked (and reported) again.
TEST_F(VerifierTest, LockOrder_SameLockAgainAtOneDepth_CheckedAgainUnlessHeldLocksAndGraphSame) {
    LOCK_PAIR outer{};
    EX_SPIN_LOCK inner = 0;
    VerifierCapture capture;
    // The second round repeats the same acquisition under the same held lock, where the earlier
    // result may be reused.
    for (int round = 0; round < 2; ++round) AcquireNested(&outer.First, &inner);
    AcquireNested(&outer.Second, &inner);  // inner under the second outer lock is learnt here
    // Shows that the line before was really checked: if its result had been taken from the rounds
    // under outer.First, the order outer.Second -> inner would be missing and this reversal would
    // go unreported.
    AcquireNestedOnNewThread(&inner, &outer.Second);
    EXPECT_EQ(capture.Count(), 1u);
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_LOCK_ORDER));

    LOCK_PAIR region{};
    AcquireNested(&region.First, &region.Second);
    VerifierForgetLocksIn(&region, sizeof(region));
    AcquireNestedOnNewThread(&region.Second, &region.First);  // the new order, learnt elsewhere
    // The old First -> Second was forgotten, so learning the reverse adds no violation.
    EXPECT_EQ(capture.Count(), 1u);
    // This thread made the same nested acquisition before the region was forgotten. Reusing that
    // result would miss the order learnt since then on the other thread, and the count would stay
    // at 1.
    AcquireNested(&region.First, &region.Second);
    EXPECT_EQ(capture.Count(), 2u);

    // Taking a lock twice is a violation even when both holds are shared. It must be reported in
    // each round, so the count goes from 2 to 3 and then to 4.
    for (int round = 1; round <= 2; ++round) {
        KIRQL first = ExAcquireSpinLockShared(&inner);
        KIRQL again = ExAcquireSpinLockShared(&inner);
        ExReleaseSpinLockShared(&inner, again);
        ExReleaseSpinLockShared(&inner, first);
        EXPECT_EQ(capture.Count(), 2u + round);
    }
    EXPECT_TRUE(capture.Saw(VERIFIER_RULE_SPINLOCK_RECURSIVE));
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(VerifierSpinLocksHeld(), 0u);
}

// Order learnt through a lock in a pool block (outer -> block lock -> inner) goes with the block:
// taking outer while holding inner afterwards closes no cycle.
TEST_F(VerifierTest, LockOrder_PoolBlockFreed_PathsThroughItsLocksGone) {
    EX_SPIN_LOCK outer = 0;
    EX_SPIN_LOCK inner = 0;
    auto* blockLock = static_cast<EX_SPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EX_SPIN_LOCK), kTagA));
    ASSERT_NE(blockLock, nullptr);
    *blockLock = 0;
    // Learns outer -> block lock; the next call adds block lock -> inner, so a path from outer to
    // inner exists only through the block.
    AcquireNested(&outer, blockLock);
    AcquireNested(blockLock, &inner);
    ExFreePoolWithTag((PVOID)blockLock, kTagA);

    // Opened only after the setup, so a violation in the steps above fails the test instead of
    // being captured.
    VerifierCapture capture;
    AcquireNested(&inner, &outer);
    EXPECT_EQ(capture.Count(), 0u);
}

// Threads nesting locks in one order while allocating and freeing pool: the verifier's shared
// bookkeeping stays consistent and finds nothing wrong.
TEST_F(VerifierTest, LockOrder_ConsistentOrderConcurrency_NothingReported) {
    LOCK_PAIR locks{};
    VerifierCapture capture;
    auto work = [&locks] {
        for (int i = 0; i < 2000; ++i) {
            KIRQL outer = ExAcquireSpinLockShared(&locks.First);
            KIRQL inner = ExAcquireSpinLockShared(&locks.Second);
            ExReleaseSpinLockShared(&locks.Second, inner);
            ExReleaseSpinLockShared(&locks.First, outer);
            // Runs with both locks released, so pool bookkeeping in one thread overlaps with lock
            // bookkeeping in the other. The block is freed in the same expression, which leaves
            // nothing for the leak check.
            ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA), kTagA);
        }
    };
    std::thread one(work);
    std::thread two(work);
    one.join();
    two.join();
    EXPECT_EQ(capture.Count(), 0u);
}

// --- Capture and handlers -------------------------------------------------------------------------

TEST_F(VerifierTest, Capture_NestedAndOtherThread_InnermostCollects) {
    VerifierCapture outer;
    {
        VerifierCapture inner;
        // The report is made on a thread that opened no capture, and the innermost one still
        // receives it: captures are not bound to the thread that opened them.
        std::thread([] { VerifierReport("TEST_RULE", "OtherThread", "from another thread"); }).join();
        ASSERT_EQ(inner.Count(), 1u);
        EXPECT_EQ(inner.Violations()[0].Call, "OtherThread");
        EXPECT_TRUE(inner.Saw("TEST_RULE"));
        EXPECT_FALSE(inner.Saw(VERIFIER_RULE_LOCK_ORDER));
    }
    // The inner capture keeps what it collected; nothing is passed on to the outer one when it
    // ends.
    EXPECT_EQ(outer.Count(), 0u);
    VerifierReport("TEST_RULE", "AfterInner", "");
    EXPECT_EQ(outer.Count(), 1u);
}

TEST_F(VerifierTest, Handler_TestRunner_FailsTheTestNamingRuleAndCall) {
    // No capture is open, so the report reaches the fixture's handler. The macro takes the
    // resulting failure for itself and checks that its text contains the given message.
    EXPECT_NONFATAL_FAILURE(VerifierReport(VERIFIER_RULE_POOL_WRONG_TAG, "ExFreePoolWithTag", "details"),
                            "verifier: POOL_WRONG_TAG in ExFreePoolWithTag: details");
}

TEST_F(VerifierTest, Handler_Default_AbortsWithRuleAndCall) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a bare fork, which matters in a program that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default handler is installed inside the statement, so it takes effect only in the child
    // process; the parent keeps the handler that fails tests. Releasing the free lock then
    // provokes the abort.
    EXPECT_DEATH(
        {
            VerifierSetHandler(VerifierDefaultHandler());
            EX_SPIN_LOCK lock = 0;
            ExReleaseSpinLockShared(&lock, PASSIVE_LEVEL);
        },
        "VERIFIER VIOLATION SPINLOCK_NOT_HELD in ExReleaseSpinLockShared");
}

}  // namespace
