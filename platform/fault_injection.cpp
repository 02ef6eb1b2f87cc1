// Deterministic fault injection: pool allocations by ordinal, size or tag, and named operations of
// other units by ordinal. Counters start at the last reset. A named operation's check takes no
// lock and no shared write: its site is found in a fixed table (entered once, under the mutex) and,
// while no site is armed, its call is counted in the calling thread's own counters, summed when a
// count is read. Only when some site was armed since the reset are calls counted in the site itself
// and compared with the armed ordinals.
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
// Its calls since the reset: Calls + Ended + the running threads' own counts - Baseline.
struct SiteFaults {
    std::atomic<const char*> Name{nullptr};
    std::atomic<uint64_t> Calls{0};  // calls while armed, and those of threads whose counters are gone
    std::atomic<uint64_t> FailAt{kNever};
    std::atomic<uint64_t> FailFrom{kNever};
    std::atomic<NTSTATUS> Status{STATUS_UNSUCCESSFUL};
    // While armed: the calls counted elsewhere than Calls (Ended + threads' counts - Baseline), so
    // that an armed check finds its ordinal from Calls alone. Set when a site is armed.
    std::atomic<uint64_t> ArmedOffset{0};
    uint64_t Ended = 0;     // guarded by g_faultMutex: counted by threads that have ended
    uint64_t Baseline = 0;  // guarded by g_faultMutex: what the threads' counts held at the reset
};

constexpr size_t kSiteSlots = 1024;  // a power of two, far more than the platform has sites

// A thread's calls of each site while nothing is armed: written by the thread alone (a load and a
// store, no read-modify-write), read by whoever sums a count.
struct ThreadSiteCalls {
    std::atomic<uint64_t> Calls[kSiteSlots];
    ThreadSiteCalls* Next;  // guarded by g_faultMutex
};

std::mutex g_faultMutex;  // pool faults, entering sites, arming
std::atomic<uint64_t> g_poolAllocations{0};
std::atomic<bool> g_poolArmed{false};
std::atomic<bool> g_sitesArmed{false};  // some site was armed since the last reset
PoolFaults g_pool;
SiteFaults g_sites[kSiteSlots];
std::atomic<uint64_t> g_siteFailures{0};  // failures injected at named sites since the reset
ThreadSiteCalls* g_threadSiteCalls = nullptr;  // guarded by g_faultMutex: of the running threads

// The calling thread's counters: set up at its first check; once they are gone (the thread is
// ending), its calls are counted in the sites themselves.
enum class CountingState : uint8_t { Unused, Active, Gone };
thread_local constinit ThreadSiteCalls* t_siteCalls = nullptr;
thread_local constinit CountingState t_countingState = CountingState::Unused;

// Hands an ending thread's counts to the sites (under the mutex, so a sum never misses them).
struct ThreadSiteCallsOwner {
    ThreadSiteCalls* Calls = nullptr;
    ~ThreadSiteCallsOwner() {
        if (!Calls) return;
        std::lock_guard<std::mutex> guard(g_faultMutex);
        for (size_t i = 0; i < kSiteSlots; ++i) g_sites[i].Ended += Calls->Calls[i].load(std::memory_order_relaxed);
        ThreadSiteCalls** link = &g_threadSiteCalls;
        while (*link != Calls) link = &(*link)->Next;
        *link = Calls->Next;
        delete Calls;
        t_siteCalls = nullptr;
        t_countingState = CountingState::Gone;
    }
};
thread_local ThreadSiteCallsOwner t_siteCallsOwner;

// What the running threads have counted of a site (caller holds g_faultMutex).
uint64_t ThreadCountsLocked(size_t index) {
    uint64_t calls = 0;
    for (ThreadSiteCalls* thread = g_threadSiteCalls; thread; thread = thread->Next) {
        calls += thread->Calls[index].load(std::memory_order_relaxed);
    }
    return calls;
}

// The calls of a site counted elsewhere than its Calls, less the reset's baseline (caller holds g_faultMutex).
uint64_t CountedAsideLocked(size_t index) {
    return g_sites[index].Ended + ThreadCountsLocked(index) - g_sites[index].Baseline;
}

// A site's calls since the reset (caller holds g_faultMutex).
uint64_t CallsLocked(const SiteFaults* faults) {
    return faults->Calls.load() + CountedAsideLocked((size_t)(faults - g_sites));
}

// Arms checking at every site (caller holds g_faultMutex): from now on calls are counted in the
// sites, each continuing from what the threads have counted.
void ArmSitesLocked() {
    for (size_t i = 0; i < kSiteSlots; ++i) g_sites[i].ArmedOffset.store(CountedAsideLocked(i), std::memory_order_relaxed);
    g_sitesArmed.store(true, std::memory_order_release);
}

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

namespace {

// Arms a site: ORDINAL (FailAt or FailFrom) becomes its n-th call from now, failing with STATUS.
void ArmSite(const char* site, std::atomic<uint64_t> SiteFaults::*ordinal, uint64_t n, NTSTATUS status) {
    SiteFaults* faults = FindSite(site, true);
    std::lock_guard<std::mutex> guard(g_faultMutex);
    if (!g_sitesArmed.load()) ArmSitesLocked();
    faults->Status.store(status);
    (faults->*ordinal).store(CallsLocked(faults) + n);
}

}  // namespace

void FaultSiteFailNth(const char* site, uint64_t n, NTSTATUS status) { ArmSite(site, &SiteFaults::FailAt, n, status); }

void FaultSiteFailFromNth(const char* site, uint64_t n, NTSTATUS status) {
    ArmSite(site, &SiteFaults::FailFrom, n, status);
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

[[gnu::noinline]] NTSTATUS CheckArmedSite(SiteFaults* faults) {
    uint64_t calls = faults->Calls.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!g_sitesArmed.load(std::memory_order_acquire)) return STATUS_SUCCESS;  // counted by a thread that ended
    uint64_t ordinal = calls + faults->ArmedOffset.load(std::memory_order_relaxed);
    if (ordinal == faults->FailAt.load() || ordinal >= faults->FailFrom.load()) {
        g_siteFailures.fetch_add(1, std::memory_order_relaxed);
        return faults->Status.load();
    }
    return STATUS_SUCCESS;
}

// Sets up the calling thread's counters; NULL once they are gone.
ThreadSiteCalls* StartCounting() {
    if (t_countingState == CountingState::Gone) return nullptr;
    auto* calls = new ThreadSiteCalls{};
    std::lock_guard<std::mutex> guard(g_faultMutex);
    calls->Next = g_threadSiteCalls;
    g_threadSiteCalls = calls;
    t_siteCallsOwner.Calls = calls;
    t_siteCalls = calls;
    t_countingState = CountingState::Active;
    return calls;
}

void CountInThread(ThreadSiteCalls* calls, const SiteFaults* faults) {
    std::atomic<uint64_t>& count = calls->Calls[faults - g_sites];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A check while armed, or on a thread without its counters yet (or any more).
[[gnu::noinline]] NTSTATUS CheckSiteSlowly(SiteFaults* faults) {
    if (!g_sitesArmed.load(std::memory_order_relaxed)) {
        if (ThreadSiteCalls* calls = StartCounting()) {
            CountInThread(calls, faults);
            return STATUS_SUCCESS;
        }
    }
    return CheckArmedSite(faults);
}

inline NTSTATUS CheckSite(SiteFaults* faults) {
    ThreadSiteCalls* calls = t_siteCalls;
    if (g_sitesArmed.load(std::memory_order_relaxed) || !calls) return CheckSiteSlowly(faults);
    CountInThread(calls, faults);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FaultSiteCheck(const char* site) { return CheckSite(SiteOf(site)); }

namespace {

// A site's first check: its slot is found and kept for the life of the process (so the pointer
// stays good across resets).
[[gnu::noinline]] NTSTATUS FirstCheck(const char* name, std::atomic<void*>& found) {
    SiteFaults* faults = FindSite(name, true);
    found.store(faults, std::memory_order_relaxed);
    return CheckSite(faults);
}

}  // namespace

NTSTATUS FaultSite::Check() {
    auto* faults = static_cast<SiteFaults*>(faults_.load(std::memory_order_relaxed));
    return faults ? CheckSite(faults) : FirstCheck(name_, faults_);
}

uint64_t FaultSiteCallCount(const char* site) {
    SiteFaults* faults = FindSite(site, false);
    if (faults == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_faultMutex);
    return CallsLocked(faults);
}

std::vector<std::pair<std::string, uint64_t>> FaultSiteCalls() {
    std::vector<std::pair<std::string, uint64_t>> calls;
    std::lock_guard<std::mutex> guard(g_faultMutex);
    for (const SiteFaults& faults : g_sites) {
        const char* name = faults.Name.load(std::memory_order_acquire);
        uint64_t count = CallsLocked(&faults);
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
        faults.Ended = 0;
        faults.Baseline = ThreadCountsLocked((size_t)(&faults - g_sites));
        faults.ArmedOffset.store(0);
        faults.FailAt.store(kNever);
        faults.FailFrom.store(kNever);
        faults.Status.store(STATUS_UNSUCCESSFUL);
    }
    g_siteFailures.store(0);
    g_poolAllocations = 0;
    RearmPool();
}
