// IRQL per thread and the reader/writer spin lock. The lock word: bit 31 an exclusive holder,
// bit 30 an exclusive waiter (holds new shared holders back so a writer is not starved), bits
// 0..29 the number of shared holders.
#include "platform/spin_lock.h"

#include <atomic>
#include <string>

#include "platform/host.h"

#include "platform/verifier.h"
#include "platform/verifier_internal.h"

thread_local constinit KIRQL verifier_internal::t_currentIrql = PASSIVE_LEVEL;

namespace {

using verifier_internal::t_currentIrql;

constexpr LONG kExclusive = (LONG)0x80000000u;
constexpr LONG kWaiting = 0x40000000;
constexpr LONG kSharedMask = 0x3fffffff;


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

KIRQL RaiseToDispatch() {
    KIRQL old = t_currentIrql;
    if (old < DISPATCH_LEVEL) t_currentIrql = DISPATCH_LEVEL;
    return old;
}

[[gnu::noinline, gnu::cold]] void ReportIrqlRestoredAbove(KIRQL oldIrql, const char* call) {
    VerifierReport(VERIFIER_RULE_SPINLOCK_IRQL, call,
                   "release restores IRQL " + std::to_string(oldIrql) + " above the current " +
                       std::to_string(t_currentIrql));
}

// Inline on every release; the report stays out of line.
inline void RestoreIrql(KIRQL oldIrql, const char* call) {
    if (oldIrql > t_currentIrql) {
        ReportIrqlRestoredAbove(oldIrql, call);
        return;
    }
    t_currentIrql = oldIrql;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return t_currentIrql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < t_currentIrql) {
        VerifierReport(VERIFIER_RULE_IRQL_TOO_HIGH, "KeRaiseIrql",
                       "raising to " + std::to_string(NewIrql) + " from higher IRQL " + std::to_string(t_currentIrql));
    }
    *OldIrql = t_currentIrql;
    t_currentIrql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > t_currentIrql) {
        VerifierReport(VERIFIER_RULE_IRQL_TOO_HIGH, "KeLowerIrql",
                       "lowering to " + std::to_string(NewIrql) + " from lower IRQL " + std::to_string(t_currentIrql));
    }
    t_currentIrql = NewIrql;
}

namespace {

// Spins until the lock admits one more shared holder.
[[gnu::noinline]] void SpinShared(PEX_SPIN_LOCK SpinLock) {
    for (;;) {
        LONG value = Load(SpinLock);
        if ((value & (kExclusive | kWaiting)) == 0) {
            if (Cas(SpinLock, value, value + 1)) return;
            continue;
        }
        CpuPause();
    }
}

}  // namespace

KIRQL ExAcquireSpinLockSharedAt(PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    KIRQL old = RaiseToDispatch();
    if (!verifier_internal::NoteAcquire((const void*)SpinLock, false, "ExAcquireSpinLockShared", Site)) return old;
    // The free lock takes one attempt; anything else spins out of line.
    LONG value = Load(SpinLock);
    if ((value & (kExclusive | kWaiting)) != 0 || !Cas(SpinLock, value, value + 1)) SpinShared(SpinLock);
    return old;
}

KIRQL ExAcquireSpinLockExclusiveAt(PEX_SPIN_LOCK SpinLock, const SPIN_LOCK_SITE* Site) {
    KIRQL old = RaiseToDispatch();
    if (!verifier_internal::NoteAcquire((const void*)SpinLock, true, "ExAcquireSpinLockExclusive", Site)) return old;
    for (;;) {
        LONG value = Load(SpinLock);
        if ((value & (kExclusive | kSharedMask)) == 0) {
            if (Cas(SpinLock, value, kExclusive)) {
                NoteExclusiveAcquired(SpinLock);
                return old;
            }
            continue;
        }
        if ((value & kWaiting) == 0) __atomic_fetch_or(SpinLock, kWaiting, __ATOMIC_RELAXED);
        CpuPause();
    }
}

VOID ExReleaseSpinLockSharedAt(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql, const SPIN_LOCK_SITE* Site) {
    using verifier_internal::HeldAs;
    HeldAs as = verifier_internal::NoteRelease((const void*)SpinLock, false, "ExReleaseSpinLockShared", Site);
    if (as == HeldAs::Shared) {
        __atomic_fetch_sub(SpinLock, 1, __ATOMIC_RELEASE);
    } else if (as == HeldAs::Exclusive) {
        __atomic_fetch_and(SpinLock, ~kExclusive, __ATOMIC_RELEASE);
    }
    if (as != HeldAs::NotHeld) RestoreIrql(OldIrql, "ExReleaseSpinLockShared");
}

VOID ExReleaseSpinLockExclusiveAt(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql, const SPIN_LOCK_SITE* Site) {
    using verifier_internal::HeldAs;
    HeldAs as = verifier_internal::NoteRelease((const void*)SpinLock, true, "ExReleaseSpinLockExclusive", Site);
    if (as == HeldAs::Exclusive) {
        NoteExclusiveReleasing(SpinLock);
        __atomic_fetch_and(SpinLock, ~kExclusive, __ATOMIC_RELEASE);
    } else if (as == HeldAs::Shared) {
        __atomic_fetch_sub(SpinLock, 1, __ATOMIC_RELEASE);
    }
    if (as != HeldAs::NotHeld) RestoreIrql(OldIrql, "ExReleaseSpinLockExclusive");
}

VOID SpinLockWatchExclusiveHold(PEX_SPIN_LOCK SpinLock) {
    g_longestHoldNs.store(0);
    g_watchedLock.store(SpinLock);
}

ULONG64 SpinLockLongestExclusiveHoldNs() { return g_longestHoldNs.load(); }

VOID DruvelPlatformPagedCodeCheck(const char* Function) { VerifierRequirePassive(Function); }
