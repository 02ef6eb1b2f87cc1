// Deterministic fault injection: pool allocations by ordinal, size or tag, and named operations of
// other units by ordinal. Counters start at the last reset.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/nt_status.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace {

constexpr uint64_t kNever = UINT64_MAX;

struct PoolFaults {
    uint64_t FailAt = kNever;    // ordinal of the one allocation to refuse
    uint64_t FailFrom = kNever;  // first ordinal of the allocations to refuse
    std::set<SIZE_T> Sizes;
    std::set<ULONG> Tags;
    uint64_t Failures = 0;
};

struct SiteFaults {
    uint64_t Calls = 0;
    uint64_t FailAt = kNever;
    uint64_t FailFrom = kNever;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
};

std::mutex g_faultMutex;
std::atomic<uint64_t> g_poolAllocations{0};
std::atomic<bool> g_poolArmed{false};
PoolFaults g_pool;
std::unordered_map<std::string, SiteFaults> g_sites;
uint64_t g_siteFailures = 0;

void RearmPool() {
    g_poolArmed = g_pool.FailAt != kNever || g_pool.FailFrom != kNever || !g_pool.Sizes.empty() ||
                  !g_pool.Tags.empty();
}

}  // namespace

namespace verifier_internal {

bool PoolAllocationShouldFail(size_t size, ULONG tag) {
    uint64_t ordinal = g_poolAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!g_poolArmed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(g_faultMutex);
    bool fail = ordinal == g_pool.FailAt || ordinal >= g_pool.FailFrom || g_pool.Sizes.count(size) != 0 ||
                g_pool.Tags.count(tag) != 0;
    if (fail) ++g_pool.Failures;
    return fail;
}

}  // namespace verifier_internal

void FaultPoolFailNth(uint64_t n) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_pool.FailAt = g_poolAllocations.load() + n;
    RearmPool();
}

void FaultPoolFailFromNth(uint64_t n) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_pool.FailFrom = g_poolAllocations.load() + n;
    RearmPool();
}

void FaultPoolFailSize(SIZE_T size) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_pool.Sizes.insert(size);
    RearmPool();
}

void FaultPoolFailTag(ULONG tag) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_pool.Tags.insert(tag);
    RearmPool();
}

uint64_t FaultPoolAllocationCount() { return g_poolAllocations.load(); }

uint64_t FaultPoolFailureCount() {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    return g_pool.Failures;
}

void FaultSiteFailNth(const char* site, uint64_t n, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    SiteFaults& faults = g_sites[site];
    faults.FailAt = faults.Calls + n;
    faults.Status = status;
}

void FaultSiteFailFromNth(const char* site, uint64_t n, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    SiteFaults& faults = g_sites[site];
    faults.FailFrom = faults.Calls + n;
    faults.Status = status;
}

NTSTATUS FaultSiteCheck(const char* site) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    SiteFaults& faults = g_sites[site];
    uint64_t ordinal = ++faults.Calls;
    if (ordinal == faults.FailAt || ordinal >= faults.FailFrom) {
        ++g_siteFailures;
        return faults.Status;
    }
    return STATUS_SUCCESS;
}

uint64_t FaultSiteCallCount(const char* site) {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    auto it = g_sites.find(site);
    return it == g_sites.end() ? 0 : it->second.Calls;
}

std::vector<std::pair<std::string, uint64_t>> FaultSiteCalls() {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    std::vector<std::pair<std::string, uint64_t>> calls;
    for (const auto& [site, faults] : g_sites) {
        if (faults.Calls != 0) calls.emplace_back(site, faults.Calls);
    }
    std::sort(calls.begin(), calls.end());
    return calls;
}

uint64_t FaultSiteFailureCount() {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    return g_siteFailures;
}

void FaultInjectReset() {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_pool = PoolFaults{};
    g_sites.clear();
    g_siteFailures = 0;
    g_poolAllocations = 0;
    RearmPool();
}
