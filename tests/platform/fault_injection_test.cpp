// Pool blocks and deterministic fault injection: pool allocations refused by ordinal, from an
// ordinal on, by size or by tag; named operations of other units; counters and reset.
#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/druvel_test.h"

namespace {

constexpr ULONG kTagA = POOL_TAG('A', 'a', 'a', 'a');
constexpr ULONG kTagB = POOL_TAG('B', 'b', 'b', 'b');

class FaultInjectionTest : public DruvelTest {
protected:
    struct Request {
        SIZE_T Size;
        ULONG Tag;
    };
    // Allocates each request and frees what it got; returns one character per request: '.' for a
    // block, 'x' for a refusal.
    static std::string AllocatePattern(const std::vector<Request>& requests) {
        std::string pattern;
        for (const Request& request : requests) {
            PVOID block = ExAllocatePoolWithTag(NonPagedPool, request.Size, request.Tag);
            pattern += block ? '.' : 'x';
            if (block) ExFreePoolWithTag(block, request.Tag);
        }
        return pattern;
    }
};

TEST_F(FaultInjectionTest, Pool_BlocksOfAnySize_DistinctAndTracked) {
    PVOID empty1 = ExAllocatePoolWithTag(NonPagedPool, 0, kTagA);
    PVOID empty2 = ExAllocatePoolWithTag(NonPagedPool, 0, kTagA);
    PVOID large = ExAllocatePoolWithTag(PagedPool, 1 << 20, kTagB);
    ASSERT_NE(empty1, nullptr);
    ASSERT_NE(empty2, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_NE(empty1, empty2);
    memset(large, 0x5a, 1 << 20);
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 3u);
    ExFreePoolWithTag(empty1, kTagA);
    ExFreePoolWithTag(empty2, kTagA);
    ExFreePoolWithTag(large, kTagB);
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
}

TEST_F(FaultInjectionTest, PoolFaults_Armed_RefuseExactlyTheChosenAllocations) {
    const std::vector<Request> requests = {{16, kTagA}, {64, kTagA}, {16, kTagB},
                                           {64, kTagA}, {32, kTagB}, {16, kTagA}};
    struct Case {
        const char* Name;
        void (*Arm)();
        const char* Pattern;
    };
    const Case cases[] = {
        {"nothing armed", [] {}, "......"},
        {"third", [] { FaultPoolFailNth(3); }, "..x..."},
        {"first", [] { FaultPoolFailNth(1); }, "x....."},
        {"from the fourth on", [] { FaultPoolFailFromNth(4); }, "...xxx"},
        {"size 64", [] { FaultPoolFailSize(64); }, ".x.x.."},
        {"tag B", [] { FaultPoolFailTag(kTagB); }, "..x.x."},
        {"size 32 and the first",
         [] {
             FaultPoolFailSize(32);
             FaultPoolFailNth(1);
         },
         "x...x."},
        {"two sizes",
         [] {
             FaultPoolFailSize(16);
             FaultPoolFailSize(32);
         },
         "x.x.xx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FaultInjectReset();
        c.Arm();
        std::string pattern = AllocatePattern(requests);
        EXPECT_EQ(pattern, c.Pattern);
        EXPECT_EQ(FaultPoolAllocationCount(), requests.size());
        EXPECT_EQ(FaultPoolFailureCount(), (uint64_t)std::count(pattern.begin(), pattern.end(), 'x'));
    }
}

// Ordinals count from the arming call, not from the reset; a reset disarms and zeroes the counters.
TEST_F(FaultInjectionTest, PoolFaults_ArmedLaterThenReset_CountFromNowAndDisarm) {
    EXPECT_EQ(AllocatePattern({{8, kTagA}, {8, kTagA}}), "..");
    FaultPoolFailNth(2);
    EXPECT_EQ(AllocatePattern({{8, kTagA}, {8, kTagA}, {8, kTagA}}), ".x.");
    FaultPoolFailFromNth(1);
    FaultPoolFailTag(kTagA);
    EXPECT_EQ(FaultPoolAllocationCount(), 5u);
    EXPECT_EQ(FaultPoolFailureCount(), 1u);

    FaultInjectReset();
    EXPECT_EQ(FaultPoolAllocationCount(), 0u);
    EXPECT_EQ(FaultPoolFailureCount(), 0u);
    EXPECT_EQ(AllocatePattern({{8, kTagA}, {8, kTagB}}), "..");
}

// The sweep later tests run over a scenario: fail allocation k for k = 1, 2, ... until the
// scenario makes fewer than k allocations and runs clean.
TEST_F(FaultInjectionTest, PoolFaults_SweepOverScenario_EachAllocationFailsOnce) {
    // A scenario that builds three blocks and undoes its work on the first failure.
    auto scenario = [] {
        PVOID blocks[3] = {};
        NTSTATUS status = STATUS_SUCCESS;
        for (PVOID& block : blocks) {
            block = ExAllocatePoolWithTag(NonPagedPool, 48, kTagA);
            if (!block) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
        }
        for (PVOID block : blocks) {
            if (block) ExFreePoolWithTag(block, kTagA);
        }
        return status;
    };
    uint64_t k = 1;
    for (;; ++k) {
        FaultInjectReset();
        FaultPoolFailNth(k);
        NTSTATUS status = scenario();
        if (FaultPoolFailureCount() == 0) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "k = " << k;
        EXPECT_EQ(FaultPoolAllocationCount(), k);
        EXPECT_EQ(VerifierOutstandingPoolBlocks(), 0u);
    }
    EXPECT_EQ(k, 4u);
}

TEST_F(FaultInjectionTest, Sites_FailNthAndFromNth_OnlyThatSiteWithItsStatus) {
    EXPECT_EQ(FaultSiteCheck("ZwSetValueKey"), STATUS_SUCCESS);
    FaultSiteFailNth("ZwSetValueKey", 2, STATUS_DISK_FULL);
    FaultSiteFailFromNth("lower.write", 2, STATUS_IO_DEVICE_ERROR);

    EXPECT_EQ(FaultSiteCheck("ZwSetValueKey"), STATUS_SUCCESS);
    EXPECT_EQ(FaultSiteCheck("ZwSetValueKey"), STATUS_DISK_FULL);
    EXPECT_EQ(FaultSiteCheck("ZwSetValueKey"), STATUS_SUCCESS);
    EXPECT_EQ(FaultSiteCallCount("ZwSetValueKey"), 4u);

    EXPECT_EQ(FaultSiteCheck("lower.write"), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FaultSiteCheck("lower.write"), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(FaultSiteCallCount("lower.write"), 4u);

    EXPECT_EQ(FaultSiteCheck("ZwCreateFile"), STATUS_SUCCESS);
    EXPECT_EQ(FaultSiteCallCount("never.called"), 0u);
    EXPECT_EQ(FaultPoolAllocationCount(), 0u);

    FaultInjectReset();
    EXPECT_EQ(FaultSiteCallCount("lower.write"), 0u);
    EXPECT_EQ(FaultSiteCheck("lower.write"), STATUS_SUCCESS);
}

// A site is its name, wherever the text lives: the same buffer reused for another name is another
// site, and a copy of a name is the same site.
TEST_F(FaultInjectionTest, Sites_NamedByTextNotByBuffer) {
    char name[32] = "site.one";
    FaultSiteFailNth("site.two", 1, STATUS_DISK_FULL);
    EXPECT_EQ(FaultSiteCheck(name), STATUS_SUCCESS);
    strcpy(name, "site.two");
    EXPECT_EQ(FaultSiteCheck(name), STATUS_DISK_FULL);
    std::string copy = "site.one";
    EXPECT_EQ(FaultSiteCheck(copy.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(FaultSiteCallCount("site.one"), 2u);
    EXPECT_EQ(FaultSiteCallCount("site.two"), 1u);
}

// Each thread counts its own calls: counts summed over running and ended threads stay exact across a
// reset, and arming continues from them.
TEST_F(FaultInjectionTest, Sites_CalledOnSeveralThreads_CountedExactlyAcrossResetAndArming) {
    const char* site = "threads.site";
    auto call = [site](int times) {
        for (int i = 0; i < times; ++i) EXPECT_EQ(FaultSiteCheck(site), STATUS_SUCCESS);
    };
    std::thread(call, 3).join();
    std::promise<void> counted, resume;
    std::promise<NTSTATUS> lastCall;
    std::thread running([&] {
        call(4);
        counted.set_value();
        resume.get_future().wait();
        lastCall.set_value(FaultSiteCheck(site));
    });
    call(2);
    counted.get_future().wait();
    EXPECT_EQ(FaultSiteCallCount(site), 9u);

    FaultInjectReset();
    EXPECT_EQ(FaultSiteCallCount(site), 0u);
    std::thread(call, 1).join();
    FaultSiteFailNth(site, 2, STATUS_DISK_FULL);
    EXPECT_EQ(FaultSiteCheck(site), STATUS_SUCCESS);
    resume.set_value();
    EXPECT_EQ(lastCall.get_future().get(), STATUS_DISK_FULL);
    running.join();
    EXPECT_EQ(FaultSiteCallCount(site), 3u);
    EXPECT_EQ(FaultSiteFailureCount(), 1u);
}

}  // namespace
