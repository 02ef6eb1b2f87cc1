// Shared between the platform units that feed the verifier: the per-thread record of held spin
// locks, the pool's bookkeeping and the reset hooks of each unit.
#pragma once

#include <cstddef>
#include <string>

#include "platform/nt_types.h"

namespace verifier_internal {

// Called by the spin-lock unit around every acquire and release.
// NoteAcquire returns false when the acquisition is recursive (reported); the caller must then
// leave the lock word alone.
bool NoteAcquire(const void* lock, bool exclusive, const char* call);
enum class HeldAs { NotHeld, Shared, Exclusive, Phantom };
// Reports a release of a lock not held or held in the other mode; returns how it was held.
HeldAs NoteRelease(const void* lock, bool exclusive, const char* call);

// Pool: true when this allocation must fail (fault injection); counts the attempt.
bool PoolAllocationShouldFail(size_t size, ULONG tag);

// Reset hooks, each owned by its unit.
void PoolReset();
void LockGraphReset();
void SinksReset();

}  // namespace verifier_internal
