// Deterministic fault injection: pool allocations by ordinal, size or tag, and named operations of
// other units by ordinal. Counters start at the last reset. A named operation's check takes no
// lock: its site is found in a fixed table (entered once, under the mutex), its call counted with
// a relaxed increment, and only when some site was armed since the reset is more looked at.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

// One named operation. Name is set once and kept for the life of the process; the rest is reset.
struct SiteFaults {
    std::atomic<const char*> Name{nullptr};
    std::atomic<uint64_t> Calls{0};
    std::atomic<uint64_t> FailAt{kNever};
    std::atomic<uint64_t> FailFrom{kNever};
    std::atomic<NTSTATUS> Status{STATUS_UNSUCCESSFUL};
};

constexpr size_t kSiteSlots = 1024;  // a power of two, far more than the platform has sites

std::mutex g_faultMutex;  // pool faults, entering sites, arming
std::atomic<uint64_t> g_poolAllocations{0};
std::atomic<bool> g_poolArmed{false};
std::atomic<bool> g_sitesArmed{false};  // some site was armed since the last reset
PoolFaults g_pool;
SiteFaults g_sites[kSiteSlots];
std::atomic<uint64_t> g_siteFailures{0};  // failures injected at named sites since the reset

// The site's slot; entered when `enter` (under g_faultMutex), else NULL for a site never seen.
SiteFaults* FindSite(const char* site, bool enter) {
    uint64_t hash = 1469598103934665603ull;
    for (const char* c = site; *c; ++c) hash = (hash ^ (unsigned char)*c) * 1099511628211ull;
    for (size_t probe = 0; probe < kSiteSlots; ++probe) {
        SiteFaults& slot = g_sites[(hash + probe) & (kSiteSlots - 1)];
        const char* name = slot.Name.load(std::memory_order_acquire);
        if (name == nullptr) {
            if (!enter) return nullptr;
            std::lock_guard<std::mutex> guard(g_faultMutex);
            name = slot.Name.load(std::memory_order_acquire);
            if (name == nullptr) {
                slot.Name.store(strdup(site), std::memory_order_release);
                return &slot;
            }
        }
        if (strcmp(name, site) == 0) return &slot;
    }
    fprintf(stderr, "fault injection: more than %zu named sites\n", kSiteSlots);
    abort();
}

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
    SiteFaults* faults = FindSite(site, true);
    std::lock_guard<std::mutex> guard(g_faultMutex);
    faults->Status.store(status);
    faults->FailAt.store(faults->Calls.load() + n);
    g_sitesArmed.store(true);
}

void FaultSiteFailFromNth(const char* site, uint64_t n, NTSTATUS status) {
    SiteFaults* faults = FindSite(site, true);
    std::lock_guard<std::mutex> guard(g_faultMutex);
    faults->Status.store(status);
    faults->FailFrom.store(faults->Calls.load() + n);
    g_sitesArmed.store(true);
}

namespace {

// The sites last found by the address of the name passed, packed as address << 16 | slot index:
// a site's check finds its slot with one load and a comparison of the names instead of hashing.
constexpr size_t kSiteCacheSlots = 256;
std::atomic<uint64_t> g_siteByAddress[kSiteCacheSlots];

SiteFaults* SiteOf(const char* site) {
    uint64_t address = (uint64_t)(uintptr_t)site;
    std::atomic<uint64_t>& cached = g_siteByAddress[(address >> 3 ^ address >> 11) % kSiteCacheSlots];
    uint64_t entry = cached.load(std::memory_order_relaxed);
    if (entry >> 16 == address) {
        SiteFaults* faults = &g_sites[entry & 0xFFFF];
        if (strcmp(faults->Name.load(std::memory_order_acquire), site) == 0) return faults;
    }
    SiteFaults* faults = FindSite(site, true);
    if (address >> 48 == 0) cached.store(address << 16 | (uint64_t)(faults - g_sites), std::memory_order_relaxed);
    return faults;
}

NTSTATUS CheckSite(SiteFaults* faults) {
    uint64_t ordinal = faults->Calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!g_sitesArmed.load(std::memory_order_relaxed)) return STATUS_SUCCESS;
    if (ordinal == faults->FailAt.load() || ordinal >= faults->FailFrom.load()) {
        g_siteFailures.fetch_add(1, std::memory_order_relaxed);
        return faults->Status.load();
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FaultSiteCheck(const char* site) { return CheckSite(SiteOf(site)); }

NTSTATUS FaultSite::Check() {
    // A site's slot is kept for the life of the process, so the pointer stays good across resets.
    auto* faults = static_cast<SiteFaults*>(faults_.load(std::memory_order_relaxed));
    if (!faults) {
        faults = FindSite(name_, true);
        faults_.store(faults, std::memory_order_relaxed);
    }
    return CheckSite(faults);
}

uint64_t FaultSiteCallCount(const char* site) {
    SiteFaults* faults = FindSite(site, false);
    return faults == nullptr ? 0 : faults->Calls.load();
}

std::vector<std::pair<std::string, uint64_t>> FaultSiteCalls() {
    std::vector<std::pair<std::string, uint64_t>> calls;
    for (const SiteFaults& faults : g_sites) {
        const char* name = faults.Name.load(std::memory_order_acquire);
        uint64_t count = faults.Calls.load();
        if (name != nullptr && count != 0) calls.emplace_back(name, count);
    }
    std::sort(calls.begin(), calls.end());
    return calls;
}

uint64_t FaultSiteFailureCount() { return g_siteFailures.load(); }

void FaultInjectReset() {
    std::lock_guard<std::mutex> guard(g_faultMutex);
    g_pool = PoolFaults{};
    g_sitesArmed.store(false);
    for (SiteFaults& faults : g_sites) {
        faults.Calls.store(0);
        faults.FailAt.store(kNever);
        faults.FailFrom.store(kNever);
        faults.Status.store(STATUS_UNSUCCESSFUL);
    }
    g_siteFailures.store(0);
    g_poolAllocations = 0;
    RearmPool();
}
