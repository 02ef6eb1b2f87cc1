// Shared between the platform units that feed the verifier: the per-thread record of held spin
// locks, the pool's bookkeeping and the reset hooks of each unit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/nt_types.h"
#include "platform/spin_lock.h"

namespace verifier_internal {

enum class HeldAs : uint32_t { NotHeld, Shared, Exclusive, Phantom };

// A spin lock this thread holds. Fingerprint stands for this lock and every one held below it, in
// order (phantoms marked), so that an acquisition under the same held locks as before is
// recognised with one probe of the acquisition cache.
struct HeldLock {
    const void* Lock;
    HeldAs As;
    const SPIN_LOCK_SITE* Site;  // where it was taken
    uint64_t Fingerprint;
};
constexpr int kMaxHeld = 32;

// Acquisitions already checked against the lock-order graph: the fingerprint of the locks held
// then with the lock taken, good for the graph generation they were checked in (memory freed
// with locks in it drops their nodes and moves the generation on).
struct CachedAcquisition {
    uint64_t Key;
    const void* Lock;
    uint64_t Generation;
};
constexpr int kAcquisitionCacheSlotBits = 8;
constexpr size_t kAcquisitionCacheSlots = size_t{1} << kAcquisitionCacheSlotBits;

// Everything the spin-lock unit keeps per thread, in one block that an acquire or release finds
// with one address computation: the IRQL, the held locks (innermost last) and the acquisition
// cache.
struct ThreadLocks {
    KIRQL Irql;
    int HeldCount;
    HeldLock Held[kMaxHeld];
    CachedAcquisition Cache[kAcquisitionCacheSlots];
};
extern thread_local constinit ThreadLocks t_locks;
extern std::atomic<uint64_t> g_graphGeneration;

// The fingerprint of the held locks below and this one on top. The multiplication carries every
// bit of the inputs into the top bits, which pick the cache slot.
inline uint64_t MixHeld(uint64_t fingerprint, const void* lock, bool phantom) {
    return ((uint64_t)(uintptr_t)lock ^ (phantom ? 1 : 0) ^ fingerprint) * 0x9E3779B97F4A7C15ull;
}

// The fingerprint of the first `count` held locks (0 for none).
inline uint64_t HeldFingerprint(const ThreadLocks& locks, int count) {
    return count == 0 ? 0 : locks.Held[count - 1].Fingerprint;
}

inline size_t CacheIndex(uint64_t key) { return (size_t)(key >> (64 - kAcquisitionCacheSlotBits)); }

// The slow paths: an acquisition not seen before under the same held locks (or seen in a graph
// that lost nodes since): recursion check (reported, false), order check against the graph
// (a cycle is reported), then the push; and a release out of order, in the other mode or of a
// lock not held (reported).
bool NoteAcquireFirstTime(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site);
HeldAs NoteReleaseSlow(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site);

// The fast paths of every acquire and release, inline. The spin-lock unit checks first, changes
// the lock word, and only then writes the record: a locked instruction waits for the stores before
// it, so records written first would delay it.
//
// True when the acquisition was made before under the very same held locks, so that it is neither
// recursive nor new to the lock-order graph (the outermost has nothing to check); Key is then the
// fingerprint to push. False sends the caller to NoteAcquireFirstTime.
inline bool AcquisitionSeen(const ThreadLocks& locks, const void* lock, uint64_t& key) {
    const int count = locks.HeldCount;
    if (count >= kMaxHeld) return false;
    key = MixHeld(HeldFingerprint(locks, count), lock, false);
    if (count == 0) return true;
    const CachedAcquisition& seen = locks.Cache[CacheIndex(key)];
    return seen.Key == key && seen.Lock == lock && seen.Generation == g_graphGeneration.load(std::memory_order_relaxed);
}

inline void PushSeen(ThreadLocks& locks, const void* lock, HeldAs as, const SPIN_LOCK_SITE* site, uint64_t key) {
    const int count = locks.HeldCount;
    locks.Held[count] = {lock, as, site, key};
    locks.HeldCount = count + 1;
}

// True when the lock is the innermost held, in the mode it is released in, and the IRQL to restore
// is not above the current one: the caller then pops it. False sends the caller to the slow path,
// which reports what is wrong.
inline bool IsInnermost(const ThreadLocks& locks, const void* lock, HeldAs as, KIRQL oldIrql) {
    const int top = locks.HeldCount - 1;
    if (top < 0) return false;
    const HeldLock& held = locks.Held[top];
    return held.Lock == lock && held.As == as && oldIrql <= locks.Irql;
}

// VerifierReport that tells whether a VerifierCapture took the violation (true) or the handler got it.
bool Report(const char* rule, const char* call, const std::string& message);

// The verifier option that raises request callbacks to DISPATCH_LEVEL (VerifierSetForceIrql).
extern std::atomic<bool> g_forceIrql;

// Pool: true when this allocation must fail (fault injection); counts the attempt.
bool PoolAllocationShouldFail(size_t size, ULONG tag);

// Reset hooks, each owned by its unit.
void PoolReset();
void LockGraphReset();
void SinksReset();

}  // namespace verifier_internal
