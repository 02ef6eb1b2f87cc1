// Shared between the platform units that feed the verifier: the slow paths of the spin locks'
// bookkeeping (the per-thread record of held locks is in platform/spin_lock.h), the pool's
// bookkeeping and the reset hooks of each unit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/nt_types.h"
#include "platform/spin_lock.h"

namespace verifier_internal {

// The slow paths: an acquisition not seen before under the same held locks (or seen in a graph
// that lost nodes since): recursion check (reported, false), order check against the graph
// (a cycle is reported), then the push; and a release out of order, in the other mode or of a
// lock not held (reported).
bool NoteAcquireFirstTime(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site);
HeldAs NoteReleaseSlow(const void* lock, bool exclusive, const char* call, const SPIN_LOCK_SITE* site);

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
