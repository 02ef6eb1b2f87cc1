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

enum class HeldAs { NotHeld, Shared, Exclusive, Phantom };

// The spin locks this thread holds, innermost last. t_heldFingerprint[k] stands for the first k
// (in order, phantoms marked), so that an acquisition under the same held locks as before is
// recognised with one probe of t_acquisitionCache.
struct HeldLock {
    const void* Lock;
    HeldAs As;
    const SPIN_LOCK_SITE* Site;  // where it was taken
};
constexpr int kMaxHeld = 32;
extern thread_local constinit HeldLock t_held[kMaxHeld];
extern thread_local constinit int t_heldCount;
extern thread_local constinit uint64_t t_heldFingerprint[kMaxHeld + 1];

// Acquisitions already checked against the lock-order graph: the fingerprint of the locks held
// then with the lock taken, good for the graph generation they were checked in (memory freed
// with locks in it drops their nodes and moves the generation on).
struct CachedAcquisition {
    uint64_t Key;
    const void* Lock;
    uint64_t Generation;
};
constexpr size_t kAcquisitionCacheSlots = 256;
extern thread_local constinit CachedAcquisition t_acquisitionCache[kAcquisitionCacheSlots];
extern std::atomic<uint64_t> g_graphGeneration;

inline uint64_t MixHeld(uint64_t fingerprint, const void* lock, bool phantom) {
    uint64_t value = (uint64_t)(uintptr_t)lock ^ (phantom ? 1 : 0);
    value = (value ^ fingerprint) * 0x9E3779B97F4A7C15ull;
    return value ^ (value >> 29);
}

// The slow paths: an acquisition not seen before under the same held locks (or seen in a graph
// that lost nodes since): recursion check (reported, false), order check against the graph
// (a cycle is reported), then the push; and a release out of order, in the other mode or of a
// lock not held (reported).
bool NoteAcquireFirstTime(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site);
HeldAs NoteReleaseSlow(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site);

// Called by the spin-lock unit around every acquire and release, inline: one probe of the
// acquisition cache and a push, or a pop. An acquisition found there was made before under the
// very same held locks, so it is neither recursive nor new to the lock-order graph.
// NoteAcquire returns false when the acquisition is recursive (reported); the caller must then
// leave the lock word alone.
inline bool NoteAcquire(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site) {
    const int count = t_heldCount;
    // The fingerprint of the held locks with this one on top: the key of this acquisition.
    const uint64_t key = MixHeld(t_heldFingerprint[count], lock, false);
    if (count != 0) {
        const CachedAcquisition& seen = t_acquisitionCache[(key >> 40) % kAcquisitionCacheSlots];
        if (seen.Key != key || seen.Lock != lock || seen.Generation != g_graphGeneration.load(std::memory_order_acquire)) {
            return NoteAcquireFirstTime(lock, exclusive, call, site);
        }
    }
    if (count < kMaxHeld) {
        t_held[count] = {lock, exclusive ? HeldAs::Exclusive : HeldAs::Shared, site};
        t_heldFingerprint[count + 1] = key;
        t_heldCount = count + 1;
    }
    return true;
}

// Returns how the lock was held (NotHeld when it was not: reported).
inline HeldAs NoteRelease(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site) {
    // Locks are nearly always released innermost first, in the mode they were taken in.
    const int top = t_heldCount - 1;
    if (top >= 0 && t_held[top].Lock == lock && t_held[top].As == (exclusive ? HeldAs::Exclusive : HeldAs::Shared)) {
        t_heldCount = top;
        return t_held[top].As;
    }
    return NoteReleaseSlow(lock, exclusive, call, site);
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
