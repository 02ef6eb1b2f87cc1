// IRQL kept per thread, and reader/writer spin locks (EX_SPIN_LOCK) that really spin on atomics.
// Holding a lock raises the thread to DISPATCH_LEVEL; every acquire and release is checked by the
// verifier (not held, wrong mode, recursion, lock order), whose reports name each lock and where it
// was taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// The lock word: bit 31 an exclusive holder, bit 30 an exclusive waiter (holds new shared holders
// back so a writer is not starved), bits 0..29 the number of shared holders.
namespace spin_lock_word {
constexpr LONG kExclusive = (LONG)0x80000000u;
constexpr LONG kWaiting = 0x40000000;
constexpr LONG kSharedMask = 0x3fffffff;

// One atomic operation, without reading the word first (a read followed by a compare-exchange of
// the same word costs as much again): the attempt counts itself in and withdraws at once when a
// writer holds the lock or waits for it.
inline bool TryAcquireShared(PEX_SPIN_LOCK SpinLock) {
    if ((__atomic_fetch_add(SpinLock, 1, __ATOMIC_ACQUIRE) & (kExclusive | kWaiting)) == 0) return true;
    __atomic_fetch_sub(SpinLock, 1, __ATOMIC_RELAXED);
    return false;
}
}  // namespace spin_lock_word

// What the verifier keeps per thread: the held locks and the acquisitions it has checked.
namespace verifier_internal {

enum class HeldAs : uint32_t { NotHeld, Shared, Exclusive, Phantom };

// A lock word is 4-byte aligned, so a lock's address and the mode it is held in share one word.
static_assert(alignof(EX_SPIN_LOCK) >= 4, "the two low bits of a lock's address carry its mode");
inline uintptr_t LockAs(const void* lock, HeldAs as) { return (uintptr_t)lock | (uintptr_t)as; }
inline const void* LockOf(uintptr_t lockAs) { return (const void*)(lockAs & ~(uintptr_t)3); }
inline HeldAs AsOf(uintptr_t lockAs) { return (HeldAs)(lockAs & 3); }

// A spin lock this thread holds, in the slot of its depth. Fingerprint stands for this lock and
// every one held below it, in order (phantoms marked); Parent is the fingerprint of those below.
// Checked is the lock-order graph generation in which this acquisition under Parent was found
// neither recursive nor out of order (0: not known to be). A released record stays in its slot, so
// that the next acquisition of the same lock in the same mode at that depth, under the same locks
// (Parent), in the same generation, reuses it: no hash, no cache probe, and only its site stored.
struct HeldLock {
    uintptr_t LockAs;            // LockAs(lock, mode); 0 in the sentinels
    const SPIN_LOCK_SITE* Site;  // where it was taken
    uint64_t Parent;
    uint64_t Fingerprint;
    uint64_t Checked;
};
constexpr int kMaxHeld = 32;

// Acquisitions already checked against the lock-order graph: the fingerprint of the locks held
// then with the lock taken, good for the graph generation they were checked in (memory freed
// with locks in it drops their nodes and moves the generation on). Consulted when the slot of the
// depth holds another acquisition.
struct CachedAcquisition {
    uint64_t Key;
    const void* Lock;
    uint64_t Generation;
};
constexpr int kAcquisitionCacheSlotBits = 8;
constexpr size_t kAcquisitionCacheSlots = size_t{1} << kAcquisitionCacheSlotBits;

// Everything the spin-lock unit keeps per thread, in one block that an acquire or release finds
// with one address computation: the IRQL, the held locks and the acquisition cache. Slots[0]
// stands below the first held lock (fingerprint 0) and Slots[kMaxHeld + 1] above the last; both
// stay zero, so they never match a lock and no depth needs a bounds test on the fast paths. The
// lock held at depth i (0 the outermost) is in Slots[i + 1].
struct ThreadLocks {
    KIRQL Irql;
    int HeldCount;
    HeldLock Slots[kMaxHeld + 2];
    CachedAcquisition Cache[kAcquisitionCacheSlots];
};
extern thread_local constinit ThreadLocks t_locks;
extern std::atomic<uint64_t> g_graphGeneration;

inline HeldLock& HeldAt(ThreadLocks& locks, int depth) { return locks.Slots[depth + 1]; }
inline const HeldLock& HeldAt(const ThreadLocks& locks, int depth) { return locks.Slots[depth + 1]; }

// The fingerprint of the held locks below and this one on top. The multiplication carries every
// bit of the inputs into the top bits, which pick the cache slot.
inline uint64_t MixHeld(uint64_t fingerprint, const void* lock, bool phantom) {
    return ((uint64_t)(uintptr_t)lock ^ (phantom ? 1 : 0) ^ fingerprint) * 0x9E3779B97F4A7C15ull;
}

// The fingerprint of the first `count` held locks (0 for none).
inline uint64_t HeldFingerprint(const ThreadLocks& locks, int count) { return locks.Slots[count].Fingerprint; }

inline size_t CacheIndex(uint64_t key) { return (size_t)(key >> (64 - kAcquisitionCacheSlotBits)); }

// The checks of the fast paths. An acquire checks first, changes the lock word, and only then
// writes the record: a locked instruction waits for the stores before it, so records written
// first would delay it.
//
// True when the slot of the next depth holds this very acquisition (lock and mode, locks below,
// graph generation): it is then neither recursive nor new to the lock-order graph, and the record
// is reused (NoteTakenAgain). A full stack never matches: its slot is the upper sentinel.
inline bool RecordFits(const HeldLock& record, const HeldLock& below, uintptr_t lockAs) {
    return record.LockAs == lockAs && record.Parent == below.Fingerprint &&
           record.Checked == g_graphGeneration.load(std::memory_order_relaxed);
}

// The record at COUNT and the one below it are addressed from one base (the compiler would work out
// two addresses on the inline paths otherwise).
inline bool SlotSeen(const ThreadLocks& locks, int count, uintptr_t lockAs) {
    const HeldLock* below = &locks.Slots[count];
    return RecordFits(below[1], below[0], lockAs);
}

// Pushes RECORD, a lock just taken on top of COUNT held ones (below the limit).
inline void PushRecord(ThreadLocks& locks, int count, const HeldLock& record) {
    HeldAt(locks, count) = record;
    locks.HeldCount = count + 1;
}

// Raises the IRQL to DISPATCH_LEVEL for a lock just taken; returns the IRQL before.
inline KIRQL RaiseForLock(ThreadLocks& locks) {
    const KIRQL old = locks.Irql;
    if (old < DISPATCH_LEVEL) locks.Irql = DISPATCH_LEVEL;
    return old;
}

// Records a lock just taken as SlotSeen found it: the slot's record stands, with this site.
inline KIRQL NoteTakenAgain(ThreadLocks& locks, int count, const SPIN_LOCK_SITE* site) {
    (&locks.Slots[count])[1].Site = site;  // HeldAt(locks, count), from SlotSeen's base
    locks.HeldCount = count + 1;
    return RaiseForLock(locks);
}

// True when the lock is the innermost held, in the mode it is released in, and the IRQL to restore
// is not above the current one: the caller then pops it. False sends the caller to the slow path,
// which reports what is wrong. With nothing held the lower sentinel does not match.
inline bool IsInnermost(const ThreadLocks& locks, int count, uintptr_t lockAs, KIRQL oldIrql) {
    return locks.Slots[count].LockAs == lockAs && oldIrql <= locks.Irql;
}

// The thread's record, its address kept in a register for the rest of the routine: the compiler
// would rather work it out again, which is a TLS descriptor call.
inline ThreadLocks& ThisThreadLocks() {
    ThreadLocks* locks = &t_locks;
    asm("" : "+r"(locks));
    return *locks;
}

}  // namespace verifier_internal

// ExAcquireSpinLockShared / ExAcquireSpinLockExclusive (lock) return the previous IRQL, handed back
// to ExReleaseSpinLockShared / ExReleaseSpinLockExclusive (lock, old IRQL). They are macros over the
// calls below, so that every call passes its own site: a constant record made at compile time,
// which costs one address.
_IRQL_raises_(DISPATCH_LEVEL) KIRQL ExAcquireSpinLockExclusiveAt(_Inout_ PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site);
VOID ExReleaseSpinLockExclusiveAt(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql, const SPIN_LOCK_SITE* Site);

// Everything a shared acquire or release does beyond its inline fast path below: the cache probe
// of an acquisition whose depth's slot holds another, the full checks of one not seen before, the
// spin behind a writer, a release out of order.
_IRQL_raises_(DISPATCH_LEVEL) KIRQL ExAcquireSpinLockSharedSlow(_Inout_ PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site);
VOID ExReleaseSpinLockSharedSlow(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql, const SPIN_LOCK_SITE* Site);

// The shared pair, taken on every recorded write, inline in its callers: an acquisition made
// last time at its depth under the same held locks (its slot's record) of a lock no writer holds
// or waits for is one atomic operation and the site; the innermost release is one atomic
// operation and the pop.
_IRQL_raises_(DISPATCH_LEVEL)
FORCEINLINE KIRQL ExAcquireSpinLockSharedAt(_Inout_ PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    verifier_internal::ThreadLocks& locks = verifier_internal::ThisThreadLocks();
    const int count = locks.HeldCount;
    if (!verifier_internal::SlotSeen(locks, count, verifier_internal::LockAs((const void*)SpinLock,
                                                                             verifier_internal::HeldAs::Shared)) ||
        !spin_lock_word::TryAcquireShared(SpinLock)) {
        return ExAcquireSpinLockSharedSlow(SpinLock, Site);
    }
    return verifier_internal::NoteTakenAgain(locks, count, Site);
}

FORCEINLINE VOID ExReleaseSpinLockSharedAt(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql, const SPIN_LOCK_SITE* Site) {
    verifier_internal::ThreadLocks& locks = verifier_internal::ThisThreadLocks();
    const int count = locks.HeldCount;
    if (!verifier_internal::IsInnermost(
            locks, count, verifier_internal::LockAs((const void*)SpinLock, verifier_internal::HeldAs::Shared), OldIrql)) {
        return ExReleaseSpinLockSharedSlow(SpinLock, OldIrql, Site);
    }
    __atomic_fetch_sub(SpinLock, 1, __ATOMIC_RELEASE);
    locks.HeldCount = count - 1;
    locks.Irql = OldIrql;
}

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

// The verifier's assertion of a routine's lock contract ("caller holds Lock exclusive", "... shared
// or exclusive"): a thread that does not hold the lock is reported under
// VERIFIER_RULE_SPINLOCK_NOT_HELD, one that holds it shared where exclusive is due under
// VERIFIER_RULE_SPINLOCK_WRONG_MODE. On Windows these compile to nothing, as NT_ASSERT does outside a
// checked build.
VOID VerifierAssertSpinLockHeld(_In_ PEX_SPIN_LOCK SpinLock, BOOLEAN Exclusive, const SPIN_LOCK_SITE* Site);
#define ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(SpinLock) \
    VerifierAssertSpinLockHeld((SpinLock), TRUE, SPIN_LOCK_SITE_HERE(SpinLock))
#define ASSERT_SPIN_LOCK_HELD(SpinLock) VerifierAssertSpinLockHeld((SpinLock), FALSE, SPIN_LOCK_SITE_HERE(SpinLock))

// A probe for benchmarks: from SpinLockWatchExclusiveHold(lock) on, every exclusive hold of that one
// lock is timed, and SpinLockLongestExclusiveHoldNs gives the longest since the watch began. With
// no lock watched an exclusive acquire or release pays one relaxed load. NULL stops watching.
VOID SpinLockWatchExclusiveHold(_In_opt_ PEX_SPIN_LOCK SpinLock);
ULONG64 SpinLockLongestExclusiveHoldNs();

// Checked at the start of every pageable routine: the caller must run at PASSIVE_LEVEL.
VOID DruvelPlatformPagedCodeCheck(const char* Function);
#define PAGED_CODE() DruvelPlatformPagedCodeCheck(__func__)
