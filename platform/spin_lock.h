// IRQL kept per thread, and reader/writer spin locks (EX_SPIN_LOCK) that really spin on atomics.
// Holding a lock raises the thread to DISPATCH_LEVEL; every acquire and release is checked by the
// verifier (not held, wrong mode, recursion, lock order), whose reports name each lock and where it
// was taken.
#pragma once

#include "platform/nt_types.h"

typedef volatile LONG EX_SPIN_LOCK;
typedef EX_SPIN_LOCK* PEX_SPIN_LOCK;

KIRQL KeGetCurrentIrql();
// Raises the thread's IRQL to NewIrql (which must not be lower) and stores the old one.
VOID KeRaiseIrql(_In_ KIRQL NewIrql, _Out_ PKIRQL OldIrql);
VOID KeLowerIrql(_In_ KIRQL NewIrql);

// Where a lock is taken or released, for the verifier's reports: the lock as the call site names it
// (the field, e.g. "Tracking->Lock") and the file and line of the call.
struct SPIN_LOCK_SITE {
    const char* Lock;
    const char* File;
    int Line;
};

// ExAcquireSpinLockShared / ExAcquireSpinLockExclusive (lock) return the previous IRQL, handed back
// to ExReleaseSpinLockShared / ExReleaseSpinLockExclusive (lock, old IRQL). They are macros over the
// calls below, so that every call passes its own site: a constant record made at compile time,
// which costs one address.
_IRQL_raises_(DISPATCH_LEVEL) KIRQL ExAcquireSpinLockSharedAt(_Inout_ PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site);
_IRQL_raises_(DISPATCH_LEVEL) KIRQL ExAcquireSpinLockExclusiveAt(_Inout_ PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site);
VOID ExReleaseSpinLockSharedAt(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql, const SPIN_LOCK_SITE* Site);
VOID ExReleaseSpinLockExclusiveAt(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql, const SPIN_LOCK_SITE* Site);

#define SPIN_LOCK_SITE_HERE(SpinLock)                                                 \
    ([]() -> const SPIN_LOCK_SITE* {                                                  \
        static constexpr SPIN_LOCK_SITE site{#SpinLock, __FILE__, __LINE__};          \
        return &site;                                                                 \
    }())
#define ExAcquireSpinLockShared(SpinLock) ExAcquireSpinLockSharedAt((SpinLock), SPIN_LOCK_SITE_HERE(SpinLock))
#define ExAcquireSpinLockExclusive(SpinLock) ExAcquireSpinLockExclusiveAt((SpinLock), SPIN_LOCK_SITE_HERE(SpinLock))
#define ExReleaseSpinLockShared(SpinLock, OldIrql) \
    ExReleaseSpinLockSharedAt((SpinLock), (OldIrql), SPIN_LOCK_SITE_HERE(SpinLock))
#define ExReleaseSpinLockExclusive(SpinLock, OldIrql) \
    ExReleaseSpinLockExclusiveAt((SpinLock), (OldIrql), SPIN_LOCK_SITE_HERE(SpinLock))

// A probe for benchmarks: from SpinLockWatchExclusiveHold(lock) on, every exclusive hold of that one
// lock is timed, and SpinLockLongestExclusiveHoldNs gives the longest since the watch began. With
// no lock watched an exclusive acquire or release pays one relaxed load. NULL stops watching.
VOID SpinLockWatchExclusiveHold(_In_opt_ PEX_SPIN_LOCK SpinLock);
ULONG64 SpinLockLongestExclusiveHoldNs();

// Checked at the start of every pageable routine: the caller must run at PASSIVE_LEVEL.
VOID DruvelPlatformPagedCodeCheck(const char* Function);
#define PAGED_CODE() DruvelPlatformPagedCodeCheck(__func__)
