// The verifier: violation reporting and capture, IRQL and held-lock checks, and the lock-order
// graph that finds a cycle among nested spin-lock acquisitions before it can deadlock.
#include "platform/verifier.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/spin_lock.h"
#include "platform/verifier_internal.h"

// --- Reporting --------------------------------------------------------------------------------

namespace {

void AbortingHandler(const VerifierViolation& v) {
    fprintf(stderr, "VERIFIER VIOLATION %s in %s: %s\n", v.Rule.c_str(), v.Call.c_str(), v.Message.c_str());
    fflush(stderr);
    abort();
}

std::atomic<VerifierHandler> g_handler{AbortingHandler};
std::mutex g_captureMutex;
std::vector<VerifierCapture*> g_captures;  // innermost last

}  // namespace

struct VerifierCapture::State {
    mutable std::mutex Mutex;
    std::vector<VerifierViolation> Violations;
};

VerifierCapture::VerifierCapture() : state_(new State) {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    g_captures.push_back(this);
}

VerifierCapture::~VerifierCapture() {
    {
        std::lock_guard<std::mutex> guard(g_captureMutex);
        g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
    }
    delete state_;
}

std::vector<VerifierViolation> VerifierCapture::Violations() const {
    std::lock_guard<std::mutex> guard(state_->Mutex);
    return state_->Violations;
}

bool VerifierCapture::Saw(const char* rule) const {
    std::lock_guard<std::mutex> guard(state_->Mutex);
    for (const auto& v : state_->Violations) {
        if (v.Rule == rule) return true;
    }
    return false;
}

size_t VerifierCapture::Count() const {
    std::lock_guard<std::mutex> guard(state_->Mutex);
    return state_->Violations.size();
}

void VerifierCapture::Add(const VerifierViolation& violation) {
    std::lock_guard<std::mutex> guard(state_->Mutex);
    state_->Violations.push_back(violation);
}

void VerifierSetHandler(VerifierHandler handler) { g_handler.store(handler ? handler : AbortingHandler); }

VerifierHandler VerifierDefaultHandler() { return AbortingHandler; }

bool verifier_internal::Report(const char* rule, const char* call, const std::string& message) {
    VerifierViolation violation{rule, call ? call : "", message};
    {
        std::lock_guard<std::mutex> guard(g_captureMutex);
        if (!g_captures.empty()) {
            g_captures.back()->Add(violation);
            return true;
        }
    }
    g_handler.load()(violation);
    return false;
}

void VerifierReport(const char* rule, const char* call, const std::string& message) {
    verifier_internal::Report(rule, call, message);
}

std::atomic<bool> verifier_internal::g_forceIrql{false};

void VerifierSetForceIrql(bool on) { verifier_internal::g_forceIrql.store(on); }

bool VerifierForceIrql() { return verifier_internal::g_forceIrql.load(); }

// --- Held locks and IRQL checks ----------------------------------------------------------------

namespace {

using verifier_internal::AsOf;
using verifier_internal::HeldAs;
using verifier_internal::HeldAt;
using verifier_internal::HeldFingerprint;
using verifier_internal::HeldLock;
using verifier_internal::kMaxHeld;
using verifier_internal::LockOf;
using verifier_internal::MixHeld;
using verifier_internal::t_locks;
using verifier_internal::ThreadLocks;

std::string Hex(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// The file of a site without the directories above its layer ("filter/write_path.cpp").
std::string SiteFile(const char* file) {
    std::string path = file ? file : "?";
    size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return path;
    size_t layer = path.rfind('/', last - 1);
    return layer == std::string::npos ? path : path.substr(layer + 1);
}

// "Tracking->Lock [0x...]": the lock as its call site names it, and its address.
std::string LockText(const void* lock, const SPIN_LOCK_SITE* site) {
    std::string name = site && site->Lock ? site->Lock : "lock";
    size_t start = name.find_first_not_of("& (");
    name = start == std::string::npos ? name : name.substr(start);
    while (!name.empty() && (name.back() == ')' || name.back() == ' ')) name.pop_back();
    return name + " [" + Hex(lock) + "]";
}

std::string WhereText(const SPIN_LOCK_SITE* site) {
    return site ? SiteFile(site->File) + ":" + std::to_string(site->Line) : "an unknown site";
}

// Lock-order graph: an edge A -> B means some thread acquired B while holding A; it keeps where A
// and B were taken the first time, for reports. Nodes are lock addresses; memory that is freed
// drops its nodes (VerifierForgetLocksIn).
struct EdgeSites {
    const SPIN_LOCK_SITE* Held;
    const SPIN_LOCK_SITE* Taken;
};
std::mutex g_graphMutex;
std::unordered_map<const void*, std::unordered_map<const void*, EdgeSites>> g_edges;
std::set<const void*> g_nodes;
using verifier_internal::g_graphGeneration;
std::atomic<size_t> g_nodeCount{0};

// Per-thread cache of edges already in the graph, so that a nested acquisition seen before costs
// one probe of a direct-mapped table and no global lock: constant time however many locks the
// thread has nested. An entry is good only for the graph generation it was made in (freed memory
// drops nodes and moves the generation on).
constexpr size_t kEdgeCacheSlots = 256;
struct CachedEdge {
    const void* From = nullptr;
    const void* To = nullptr;
    uint64_t Generation = 0;
};
thread_local CachedEdge t_edgeCache[kEdgeCacheSlots];

CachedEdge& EdgeSlot(const void* from, const void* to) {
    uint64_t key = (uint64_t)(uintptr_t)from * 0x9E3779B97F4A7C15ull ^ (uint64_t)(uintptr_t)to * 0xC2B2AE3D27D4EB4Full;
    return t_edgeCache[(key >> 32) % kEdgeCacheSlots];
}

bool EdgeCached(const void* from, const void* to) {
    const CachedEdge& slot = EdgeSlot(from, to);
    return slot.From == from && slot.To == to &&
           slot.Generation == g_graphGeneration.load(std::memory_order_acquire);
}

// Remembers an edge found in the graph, as of the generation read before the graph was consulted.
void CacheEdge(const void* from, const void* to, uint64_t generation) {
    CachedEdge& slot = EdgeSlot(from, to);
    slot.From = from;
    slot.To = to;
    slot.Generation = generation;
}

// Path from `from` to `to` in the graph (caller holds g_graphMutex); fills `path` when found.
bool FindPath(const void* from, const void* to, std::vector<const void*>& path) {
    std::unordered_set<const void*> seen;
    std::vector<std::pair<const void*, std::vector<const void*>>> stack{{from, {from}}};
    while (!stack.empty()) {
        auto [node, trail] = std::move(stack.back());
        stack.pop_back();
        if (node == to) {
            path = trail;
            return true;
        }
        if (!seen.insert(node).second) continue;
        auto it = g_edges.find(node);
        if (it == g_edges.end()) continue;
        for (const auto& [next, sites] : it->second) {
            auto nextTrail = trail;
            nextTrail.push_back(next);
            stack.emplace_back(next, std::move(nextTrail));
        }
    }
    return false;
}

// The cycle LOCK -> ... -> HELD -> LOCK, each step with where its two locks were taken (caller
// holds g_graphMutex).
std::string CycleText(const std::vector<const void*>& path, const HeldLock& held, const void* lock,
                      const SPIN_LOCK_SITE* site) {
    std::ostringstream text;
    text << "acquiring " << LockText(lock, site) << " at " << WhereText(site) << " while holding "
         << LockText(LockOf(held.LockAs), held.Site) << " (taken at " << WhereText(held.Site)
         << ") closes a cycle in the lock order: ";
    for (const void* node : path) text << Hex(node) << " -> ";
    text << Hex(lock) << "; the order learnt before:";
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const EdgeSites& sites = g_edges[path[i]][path[i + 1]];
        text << " " << LockText(path[i + 1], sites.Taken) << " taken at " << WhereText(sites.Taken) << " while holding "
             << LockText(path[i], sites.Held) << " (taken at " << WhereText(sites.Held) << ");";
    }
    return text.str();
}

// False when the acquisition closes a cycle (reported).
bool NoteOrder(const HeldLock& heldLock, const void* lock, const SPIN_LOCK_SITE* site, const char* call) {
    const void* held = LockOf(heldLock.LockAs);
    if (EdgeCached(held, lock)) return true;
    std::string cycle;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(g_graphMutex);
        generation = g_graphGeneration.load(std::memory_order_acquire);
        auto& out = g_edges[held];
        if (out.count(lock) == 0) {
            std::vector<const void*> path;
            if (FindPath(lock, held, path)) {
                cycle = CycleText(path, heldLock, lock, site);
            } else {
                out.emplace(lock, EdgeSites{heldLock.Site, site});
                if (g_nodes.insert(held).second) ++g_nodeCount;
                if (g_nodes.insert(lock).second) ++g_nodeCount;
            }
        }
    }
    if (!cycle.empty()) {
        VerifierReport(VERIFIER_RULE_LOCK_ORDER, call, cycle);
        return false;
    }
    CacheEdge(held, lock, generation);
    return true;
}

// Pushes a record; Checked is the graph generation in which the acquisition was found clean (0
// when it was not).
void PushHeld(const void* lock, HeldAs as, const SPIN_LOCK_SITE* site, uint64_t checked) {
    ThreadLocks& locks = t_locks;
    const int count = locks.HeldCount;
    if (count == kMaxHeld) return;
    const uint64_t parent = HeldFingerprint(locks, count);
    verifier_internal::PushRecord(
        locks, count, {verifier_internal::LockAs(lock, as), site, parent, MixHeld(parent, lock, as == HeldAs::Phantom), checked});
}

}  // namespace

namespace verifier_internal {

std::atomic<uint64_t> g_graphGeneration{1};

bool NoteAcquireFirstTime(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site) {
    ThreadLocks& locks = t_locks;
    const int count = locks.HeldCount;
    for (int i = 0; i < count; ++i) {
        if (LockOf(HeldAt(locks, i).LockAs) == lock) {
            VerifierReport(VERIFIER_RULE_SPINLOCK_RECURSIVE, call,
                           "lock " + LockText(lock, site) + " taken at " + WhereText(site) +
                               " is already held by this thread (taken at " + WhereText(HeldAt(locks, i).Site) + ")");
            PushHeld(lock, HeldAs::Phantom, site, 0);
            return false;
        }
    }
    const uint64_t generation = g_graphGeneration.load(std::memory_order_acquire);
    bool clean = true;
    if (count != 0) {
        for (int i = 0; i < count; ++i) {
            if (AsOf(HeldAt(locks, i).LockAs) != HeldAs::Phantom) {
                clean = NoteOrder(HeldAt(locks, i), lock, site, call) && clean;
            }
        }
        // The held locks (the fingerprint) and this one are remembered only when nothing was
        // wrong: the next such acquisition is then known to be neither recursive nor out of order.
        const uint64_t key = MixHeld(HeldFingerprint(locks, count), lock, false);
        if (clean) locks.Cache[verifier_internal::CacheIndex(key)] = {key, lock, generation};
    }
    PushHeld(lock, exclusive ? HeldAs::Exclusive : HeldAs::Shared, site, clean ? generation : 0);
    return true;
}

HeldAs NoteReleaseSlow(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site) {
    ThreadLocks& locks = t_locks;
    const int count = locks.HeldCount;
    for (int i = count - 1; i >= 0; --i) {
        if (LockOf(HeldAt(locks, i).LockAs) != lock) continue;
        const HeldLock released = HeldAt(locks, i);
        const HeldAs as = AsOf(released.LockAs);
        // The locks above it move down one place; their fingerprints no longer include it, and
        // their acquisitions were never checked under the locks now below them.
        for (int j = i; j + 1 < count; ++j) {
            HeldLock& moved = HeldAt(locks, j);
            moved = HeldAt(locks, j + 1);
            moved.Parent = HeldFingerprint(locks, j);
            moved.Fingerprint = MixHeld(moved.Parent, LockOf(moved.LockAs), AsOf(moved.LockAs) == HeldAs::Phantom);
            moved.Checked = 0;
        }
        locks.HeldCount = count - 1;
        if (as != HeldAs::Phantom && (as == HeldAs::Exclusive) != exclusive) {
            VerifierReport(VERIFIER_RULE_SPINLOCK_WRONG_MODE, call,
                           "lock " + LockText(lock, site) + " is held " +
                               (as == HeldAs::Exclusive ? "exclusive" : "shared") + " (taken at " +
                               WhereText(released.Site) + ") but released " + (exclusive ? "exclusive" : "shared") +
                               " at " + WhereText(site));
        }
        return as;
    }
    VerifierReport(VERIFIER_RULE_SPINLOCK_NOT_HELD, call,
                   "lock " + LockText(lock, site) + " released at " + WhereText(site) + " is not held by this thread");
    return HeldAs::NotHeld;
}

void LockGraphReset() {
    std::lock_guard<std::mutex> guard(g_graphMutex);
    g_edges.clear();
    g_nodes.clear();
    g_nodeCount = 0;
    g_graphGeneration.fetch_add(1);
}

}  // namespace verifier_internal

void VerifierForgetLocksIn(const void* base, size_t size) {
    if (g_nodeCount.load(std::memory_order_relaxed) == 0 || size == 0) return;
    const char* begin = static_cast<const char*>(base);
    const char* end = begin + size;
    std::lock_guard<std::mutex> guard(g_graphMutex);
    auto first = g_nodes.lower_bound(base);
    if (first == g_nodes.end() || static_cast<const char*>(*first) >= end) return;
    std::vector<const void*> gone;
    for (auto it = first; it != g_nodes.end() && static_cast<const char*>(*it) < end; ++it) gone.push_back(*it);
    for (const void* node : gone) {
        g_nodes.erase(node);
        g_edges.erase(node);
    }
    for (auto& [from, out] : g_edges) {
        for (const void* node : gone) out.erase(node);
    }
    g_nodeCount = g_nodes.size();
    g_graphGeneration.fetch_add(1, std::memory_order_release);
}

VOID VerifierAssertSpinLockHeld(PEX_SPIN_LOCK SpinLock, BOOLEAN Exclusive, const SPIN_LOCK_SITE* Site) {
    const void* lock = (const void*)SpinLock;
    for (int i = 0; i < t_locks.HeldCount; ++i) {
        const HeldLock& held = HeldAt(t_locks, i);
        if (LockOf(held.LockAs) != lock || AsOf(held.LockAs) == HeldAs::Phantom) continue;
        if (!Exclusive || AsOf(held.LockAs) == HeldAs::Exclusive) return;
        VerifierReport(VERIFIER_RULE_SPINLOCK_WRONG_MODE, "VerifierAssertSpinLockHeld",
                       "lock " + LockText(lock, Site) + " must be held exclusive at " + WhereText(Site) +
                           " but is held shared (taken at " + WhereText(held.Site) + ")");
        return;
    }
    VerifierReport(VERIFIER_RULE_SPINLOCK_NOT_HELD, "VerifierAssertSpinLockHeld",
                   "lock " + LockText(lock, Site) + " must be held" + (Exclusive ? " exclusive" : "") + " at " +
                       WhereText(Site) + " but is not held by this thread");
}

size_t VerifierSpinLocksHeld() {
    size_t count = 0;
    for (int i = 0; i < t_locks.HeldCount; ++i) {
        if (AsOf(HeldAt(t_locks, i).LockAs) != HeldAs::Phantom) ++count;
    }
    return count;
}

void VerifierRequirePassive(const char* call) { VerifierRequireMaxIrql(call, PASSIVE_LEVEL); }

void verifier_internal::ReportIrqlAbove(const char* call, KIRQL maxIrql) {
    VerifierReport(maxIrql == PASSIVE_LEVEL ? VERIFIER_RULE_IRQL_NOT_PASSIVE : VERIFIER_RULE_IRQL_TOO_HIGH, call,
                   "called at IRQL " + std::to_string(KeGetCurrentIrql()) + ", allowed at most " +
                       std::to_string(maxIrql));
}

void verifier_internal::ReportSpinLocksHeldAt(const char* call) {
    size_t held = VerifierSpinLocksHeld();
    if (held != 0) {
        VerifierReport(VERIFIER_RULE_LOCK_HELD_AT_CALL, call,
                       "called while the thread holds " + std::to_string(held) + " spin lock(s)");
    }
}

void VerifierReset() {
    verifier_internal::PoolReset();
    VerifierDiscardHandles();
    verifier_internal::LockGraphReset();
    verifier_internal::SinksReset();
    FaultInjectReset();
}
