// IRQL per thread and the reader/writer spin lock (the lock word and the shared fast paths are in
// the header).
#include "platform/spin_lock.h"

#include <atomic>
#include <string>

#include "platform/host.h"

#include "platform/verifier.h"
#include "platform/verifier_internal.h"

thread_local constinit verifier_internal::ThreadLocks verifier_internal::t_locks = {};

namespace {

using verifier_internal::HeldAs;
using verifier_internal::t_locks;
using verifier_internal::ThreadLocks;
using verifier_internal::ThisThreadLocks;
using spin_lock_word::kExclusive;
using spin_lock_word::kSharedMask;
using spin_lock_word::kWaiting;
using spin_lock_word::TryAcquireShared;

// The exclusive-hold probe: the watched lock, the longest hold seen, and when this thread took the
// watched lock exclusive.
std::atomic<PEX_SPIN_LOCK> g_watchedLock{nullptr};
std::atomic<ULONG64> g_longestHoldNs{0};
thread_local ULONG64 t_exclusiveSinceNs = 0;

void NoteExclusiveAcquired(PEX_SPIN_LOCK lock) {
    if (g_watchedLock.load(std::memory_order_relaxed) == lock) t_exclusiveSinceNs = HostNowNanoseconds();
}

void NoteExclusiveReleasing(PEX_SPIN_LOCK lock) {
    if (g_watchedLock.load(std::memory_order_relaxed) != lock) return;
    ULONG64 held = HostNowNanoseconds() - t_exclusiveSinceNs;
    ULONG64 longest = g_longestHoldNs.load(std::memory_order_relaxed);
    while (held > longest && !g_longestHoldNs.compare_exchange_weak(longest, held, std::memory_order_relaxed)) {
    }
}

inline void CpuPause() { __builtin_ia32_pause(); }

inline LONG Load(PEX_SPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED); }

inline bool Cas(PEX_SPIN_LOCK lock, LONG expected, LONG desired) {
    return __atomic_compare_exchange_n(lock, &expected, desired, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

inline void RaiseToDispatch(ThreadLocks& locks, KIRQL old) {
    if (old < DISPATCH_LEVEL) locks.Irql = DISPATCH_LEVEL;
}

// Takes a free lock; anything else is left to the spin.
inline bool TryAcquireExclusive(PEX_SPIN_LOCK SpinLock) { return Cas(SpinLock, 0, kExclusive); }

// Spins until the lock admits one more shared holder, only reading the word meanwhile, so a
// waiting writer sees the count drain.
void SpinShared(PEX_SPIN_LOCK SpinLock) {
    for (;;) {
        LONG value = Load(SpinLock);
        if ((value & (kExclusive | kWaiting)) == 0) {
            if (Cas(SpinLock, value, value + 1)) return;
            continue;
        }
        CpuPause();
    }
}

// Spins until the lock is free, holding new shared holders back meanwhile.
void SpinExclusive(PEX_SPIN_LOCK SpinLock) {
    for (;;) {
        LONG value = Load(SpinLock);
        if ((value & (kExclusive | kSharedMask)) == 0) {
            if (Cas(SpinLock, value, kExclusive)) return;
            continue;
        }
        if ((value & kWaiting) == 0) __atomic_fetch_or(SpinLock, kWaiting, __ATOMIC_RELAXED);
        CpuPause();
    }
}

// Changes the lock word for an acquisition the verifier has let through: one attempt, then the
// spin when a holder (or a waiting writer) is in the way.
template <bool Exclusive>
inline void TakeWord(PEX_SPIN_LOCK SpinLock) {
    if constexpr (Exclusive) {
        if (!TryAcquireExclusive(SpinLock)) SpinExclusive(SpinLock);
        NoteExclusiveAcquired(SpinLock);
    } else {
        if (!TryAcquireShared(SpinLock)) SpinShared(SpinLock);
    }
}

// An acquisition the verifier has not seen under the same held locks: checked in full and
// recorded (a recursive one is reported and leaves the lock word alone), then taken.
template <bool Exclusive>
[[gnu::noinline]] KIRQL AcquireFirstTime(PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    ThreadLocks& locks = t_locks;
    const KIRQL old = locks.Irql;
    RaiseToDispatch(locks, old);
    const char* call = Exclusive ? "ExAcquireSpinLockExclusive" : "ExAcquireSpinLockShared";
    if (!verifier_internal::NoteAcquireFirstTime((const void*)SpinLock, Exclusive, call, Site)) return old;
    TakeWord<Exclusive>(SpinLock);
    return old;
}

// The acquires past the inline fast path (the exclusive one has none): the depth's slot holds
// this acquisition (the record is reused), or the acquisition cache knows it under the same held
// locks (a new record; the outermost has nothing to check), or it is checked in full. The lock
// word is changed after the checks and before the record.
template <bool Exclusive>
KIRQL Acquire(PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    constexpr HeldAs as = Exclusive ? HeldAs::Exclusive : HeldAs::Shared;
    ThreadLocks& locks = ThisThreadLocks();
    const int count = locks.HeldCount;
    const uintptr_t lockAs = verifier_internal::LockAs((const void*)SpinLock, as);
    if (verifier_internal::SlotSeen(locks, count, lockAs)) {
        TakeWord<Exclusive>(SpinLock);
        return verifier_internal::NoteTakenAgain(locks, count, Site);
    }
    if (count < verifier_internal::kMaxHeld) {
        const uint64_t parent = verifier_internal::HeldFingerprint(locks, count);
        const uint64_t key = verifier_internal::MixHeld(parent, (const void*)SpinLock, false);
        const uint64_t generation = verifier_internal::g_graphGeneration.load(std::memory_order_relaxed);
        const verifier_internal::CachedAcquisition& seen = locks.Cache[verifier_internal::CacheIndex(key)];
        if (count == 0 || (seen.Key == key && seen.Lock == (const void*)SpinLock && seen.Generation == generation)) {
            TakeWord<Exclusive>(SpinLock);
            verifier_internal::PushRecord(locks, count, {lockAs, Site, parent, key, generation});
            return verifier_internal::RaiseForLock(locks);
        }
    }
    return AcquireFirstTime<Exclusive>(SpinLock, Site);
}

[[gnu::noinline, gnu::cold]] void ReportIrqlRestoredAbove(KIRQL oldIrql, const char* call) {
    VerifierReport(VERIFIER_RULE_SPINLOCK_IRQL, call,
                   "release restores IRQL " + std::to_string(oldIrql) + " above the current " +
                       std::to_string(t_locks.Irql));
}

// A release that is not of the innermost lock in its mode, or restores an IRQL above the current
// one: reported, and the lock word is released in the mode in which the lock was held.
[[gnu::noinline]] void ReleaseSlow(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql, bool Exclusive, const SPIN_LOCK_SITE* Site) {
    const char* call = Exclusive ? "ExReleaseSpinLockExclusive" : "ExReleaseSpinLockShared";
    HeldAs as = verifier_internal::NoteReleaseSlow((const void*)SpinLock, Exclusive, call, Site);
    if (as == HeldAs::Exclusive) {
        NoteExclusiveReleasing(SpinLock);
        __atomic_fetch_and(SpinLock, ~kExclusive, __ATOMIC_RELEASE);
    } else if (as == HeldAs::Shared) {
        __atomic_fetch_sub(SpinLock, 1, __ATOMIC_RELEASE);
    }
    if (as == HeldAs::NotHeld) return;
    if (OldIrql > t_locks.Irql) {
        ReportIrqlRestoredAbove(OldIrql, call);
        return;
    }
    t_locks.Irql = OldIrql;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return t_locks.Irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    ThreadLocks& locks = t_locks;
    if (NewIrql < locks.Irql) {
        VerifierReport(VERIFIER_RULE_IRQL_TOO_HIGH, "KeRaiseIrql",
                       "raising to " + std::to_string(NewIrql) + " from higher IRQL " + std::to_string(locks.Irql));
    }
    *OldIrql = locks.Irql;
    locks.Irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    ThreadLocks& locks = t_locks;
    if (NewIrql > locks.Irql) {
        VerifierReport(VERIFIER_RULE_IRQL_TOO_HIGH, "KeLowerIrql",
                       "lowering to " + std::to_string(NewIrql) + " from lower IRQL " + std::to_string(locks.Irql));
    }
    locks.Irql = NewIrql;
}

// The shared acquire comes here when its inline path in the header gave up (the attempt is
// repeated: the lock may admit a holder by now).
KIRQL ExAcquireSpinLockSharedSlow(PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    return Acquire<false>(SpinLock, Site);
}

KIRQL ExAcquireSpinLockExclusiveAt(PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    return Acquire<true>(SpinLock, Site);
}

VOID ExReleaseSpinLockSharedSlow(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql, const SPIN_LOCK_SITE* Site) {
    ReleaseSlow(SpinLock, OldIrql, false, Site);
}

VOID ExReleaseSpinLockExclusiveAt(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql, const SPIN_LOCK_SITE* Site) {
    ThreadLocks& locks = t_locks;
    const int count = locks.HeldCount;
    if (!verifier_internal::IsInnermost(locks, count, verifier_internal::LockAs((const void*)SpinLock, HeldAs::Exclusive),
                                        OldIrql)) {
        return ReleaseSlow(SpinLock, OldIrql, true, Site);
    }
    NoteExclusiveReleasing(SpinLock);
    __atomic_fetch_and(SpinLock, ~kExclusive, __ATOMIC_RELEASE);
    locks.HeldCount = count - 1;
    locks.Irql = OldIrql;
}

VOID SpinLockWatchExclusiveHold(PEX_SPIN_LOCK SpinLock) {
    g_longestHoldNs.store(0);
    g_watchedLock.store(SpinLock);
}

ULONG64 SpinLockLongestExclusiveHoldNs() { return g_longestHoldNs.load(); }

VOID DruvelPlatformPagedCodeCheck(const char* Function) { VerifierRequirePassive(Function); }
