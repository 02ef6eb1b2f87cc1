// Batch scheduling of the agent's copies: the caller and the threads it starts, and back after.
#include "agent/batch_scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <optional>
#include <thread>

namespace {

// Compares the scheduling policy before, during and after a BatchScheduling object's life, on the
// calling thread and on a thread started meanwhile. A new Linux thread inherits its creator's
// policy, so this helper shows what the agent's own threads would get.
int PolicyOfNewThread() {
    int policy = -1;
    std::thread([&] { policy = sched_getscheduler(0); }).join();
    return policy;
}

TEST(BatchScheduling, CoversTheCallerAndItsThreadsThenRestores) {
    if (sched_getscheduler(0) != SCHED_OTHER) GTEST_SKIP() << "the tests run under another policy";
    const int nice = getpriority(PRIO_PROCESS, 0);
    {
        const agent::BatchScheduling batch;
        EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
        EXPECT_EQ(PolicyOfNewThread(), SCHED_BATCH);
        {
            const agent::BatchScheduling nested;  // already batch: left for the outer one to restore
        }
        EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
    }
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(PolicyOfNewThread(), SCHED_OTHER);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
}

TEST(BatchScheduling, LeavesAnotherPolicyAsItIs) {
    std::optional<int> during, after;
    // Policy belongs to a thread on Linux, so SCHED_IDLE is set on a short-lived one and the
    // test's own thread keeps its policy.
    std::thread([&] {
        const sched_param none{};
        if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) return;
        {
            const agent::BatchScheduling batch;
            during = sched_getscheduler(0);
        }
        after = sched_getscheduler(0);
    }).join();
    // An early return above leaves the optional empty, which tells a refused policy from a wrong
    // one.
    if (!during) GTEST_SKIP() << "this host refuses SCHED_IDLE";
    EXPECT_EQ(*during, SCHED_IDLE);
    EXPECT_EQ(*after, SCHED_IDLE);
}

}  // namespace
