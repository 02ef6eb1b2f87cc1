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

void VerifierReport(const char* rule, const char* call, const std::string& message) {
    VerifierViolation violation{rule, call ? call : "", message};
    {
        std::lock_guard<std::mutex> guard(g_captureMutex);
        if (!g_captures.empty()) {
            g_captures.back()->Add(violation);
            return;
        }
    }
    g_handler.load()(violation);
}

// --- Held locks and IRQL checks ----------------------------------------------------------------

namespace {

struct HeldLock {
    const void* Lock;
    verifier_internal::HeldAs As;
};

constexpr int kMaxHeld = 32;
thread_local HeldLock t_held[kMaxHeld];
thread_local int t_heldCount = 0;

std::string Hex(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// Lock-order graph: an edge A -> B means some thread acquired B while holding A. Nodes are lock
// addresses; memory that is freed drops its nodes (VerifierForgetLocksIn).
std::mutex g_graphMutex;
std::unordered_map<const void*, std::unordered_set<const void*>> g_edges;
std::set<const void*> g_nodes;
std::atomic<uint64_t> g_graphGeneration{1};
std::atomic<size_t> g_nodeCount{0};

// Per-thread cache of edges already in the graph, so nested acquisitions seen before cost a scan
// of a small array and no global lock.
constexpr int kEdgeCache = 64;
struct EdgeCache {
    uint64_t Generation = 0;
    int Count = 0;
    const void* From[kEdgeCache];
    const void* To[kEdgeCache];
};
thread_local EdgeCache t_edgeCache;

bool EdgeCached(const void* from, const void* to) {
    EdgeCache& cache = t_edgeCache;
    if (cache.Generation != g_graphGeneration.load(std::memory_order_acquire)) {
        cache.Generation = g_graphGeneration.load(std::memory_order_acquire);
        cache.Count = 0;
        return false;
    }
    for (int i = 0; i < cache.Count; ++i) {
        if (cache.From[i] == from && cache.To[i] == to) return true;
    }
    return false;
}

void CacheEdge(const void* from, const void* to) {
    EdgeCache& cache = t_edgeCache;
    if (cache.Count == kEdgeCache) cache.Count = 0;
    cache.From[cache.Count] = from;
    cache.To[cache.Count] = to;
    ++cache.Count;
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
        for (const void* next : it->second) {
            auto nextTrail = trail;
            nextTrail.push_back(next);
            stack.emplace_back(next, std::move(nextTrail));
        }
    }
    return false;
}

void NoteOrder(const void* held, const void* lock, const char* call) {
    if (EdgeCached(held, lock)) return;
    std::string cycle;
    {
        std::lock_guard<std::mutex> guard(g_graphMutex);
        auto& out = g_edges[held];
        if (out.count(lock) == 0) {
            std::vector<const void*> path;
            if (FindPath(lock, held, path)) {
                std::ostringstream text;
                text << "acquiring " << Hex(lock) << " while holding " << Hex(held)
                     << " closes a cycle in the lock order: ";
                for (const void* node : path) text << Hex(node) << " -> ";
                text << Hex(lock);
                cycle = text.str();
            } else {
                out.insert(lock);
                if (g_nodes.insert(held).second) ++g_nodeCount;
                if (g_nodes.insert(lock).second) ++g_nodeCount;
            }
        }
    }
    if (!cycle.empty()) {
        VerifierReport(VERIFIER_RULE_LOCK_ORDER, call, cycle);
        return;
    }
    CacheEdge(held, lock);
}

}  // namespace

namespace verifier_internal {

bool NoteAcquire(const void* lock, bool exclusive, const char* call) {
    for (int i = 0; i < t_heldCount; ++i) {
        if (t_held[i].Lock == lock) {
            VerifierReport(VERIFIER_RULE_SPINLOCK_RECURSIVE, call,
                           "lock " + Hex(lock) + " is already held by this thread");
            if (t_heldCount < kMaxHeld) t_held[t_heldCount++] = {lock, HeldAs::Phantom};
            return false;
        }
    }
    for (int i = 0; i < t_heldCount; ++i) {
        if (t_held[i].As != HeldAs::Phantom) NoteOrder(t_held[i].Lock, lock, call);
    }
    if (t_heldCount < kMaxHeld) {
        t_held[t_heldCount++] = {lock, exclusive ? HeldAs::Exclusive : HeldAs::Shared};
    }
    return true;
}

HeldAs NoteRelease(const void* lock, bool exclusive, const char* call) {
    for (int i = t_heldCount - 1; i >= 0; --i) {
        if (t_held[i].Lock != lock) continue;
        HeldAs as = t_held[i].As;
        for (int j = i; j + 1 < t_heldCount; ++j) t_held[j] = t_held[j + 1];
        --t_heldCount;
        if (as != HeldAs::Phantom && (as == HeldAs::Exclusive) != exclusive) {
            VerifierReport(VERIFIER_RULE_SPINLOCK_WRONG_MODE, call,
                           "lock " + Hex(lock) + " is held " + (as == HeldAs::Exclusive ? "exclusive" : "shared") +
                               " but released " + (exclusive ? "exclusive" : "shared"));
        }
        return as;
    }
    VerifierReport(VERIFIER_RULE_SPINLOCK_NOT_HELD, call, "lock " + Hex(lock) + " is not held by this thread");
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

size_t VerifierSpinLocksHeld() {
    size_t count = 0;
    for (int i = 0; i < t_heldCount; ++i) {
        if (t_held[i].As != verifier_internal::HeldAs::Phantom) ++count;
    }
    return count;
}

void VerifierRequirePassive(const char* call) { VerifierRequireMaxIrql(call, PASSIVE_LEVEL); }

void VerifierRequireMaxIrql(const char* call, KIRQL maxIrql) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > maxIrql) {
        VerifierReport(maxIrql == PASSIVE_LEVEL ? VERIFIER_RULE_IRQL_NOT_PASSIVE : VERIFIER_RULE_IRQL_TOO_HIGH, call,
                       "called at IRQL " + std::to_string(irql) + ", allowed at most " + std::to_string(maxIrql));
    }
}

void VerifierRequireNoSpinLockHeld(const char* call) {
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
