// IRQL kept per thread, and reader/writer spin locks (EX_SPIN_LOCK) that really spin on atomics.
// Holding a lock raises the thread to DISPATCH_LEVEL; every acquire and release is checked by the
// verifier (not held, wrong mode, recursion, lock order).
#pragma once

#include "platform/nt_types.h"

typedef volatile LONG EX_SPIN_LOCK;
typedef EX_SPIN_LOCK* PEX_SPIN_LOCK;

KIRQL KeGetCurrentIrql();
// Raises the thread's IRQL to NewIrql (which must not be lower) and stores the old one.
VOID KeRaiseIrql(_In_ KIRQL NewIrql, _Out_ PKIRQL OldIrql);
VOID KeLowerIrql(_In_ KIRQL NewIrql);

_IRQL_raises_(DISPATCH_LEVEL) KIRQL ExAcquireSpinLockShared(_Inout_ PEX_SPIN_LOCK SpinLock);
_IRQL_raises_(DISPATCH_LEVEL) KIRQL ExAcquireSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock);
VOID ExReleaseSpinLockShared(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql);
VOID ExReleaseSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql);

// A probe for benchmarks: from SpinLockWatchExclusiveHold(lock) on, every exclusive hold of that one
// lock is timed, and SpinLockLongestExclusiveHoldNs gives the longest since the watch began. With
// no lock watched an exclusive acquire or release pays one relaxed load. NULL stops watching.
VOID SpinLockWatchExclusiveHold(_In_opt_ PEX_SPIN_LOCK SpinLock);
ULONG64 SpinLockLongestExclusiveHoldNs();

// Checked at the start of every pageable routine: the caller must run at PASSIVE_LEVEL.
VOID DruvelPlatformPagedCodeCheck(const char* Function);
#define PAGED_CODE() DruvelPlatformPagedCodeCheck(__func__)
