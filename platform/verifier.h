// Test-facing control of the platform: the verifier (rule violations, leak checkpoints), fault
// injection, and the debugger-log and trace sinks. The kernel services work without any of these
// calls; tests and tools use them to reset, inspect and provoke.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt_types.h"
#include "platform/verifier_internal.h"

// --- Verifier -------------------------------------------------------------------------------

// Rule names, as they appear in violation reports.
#define VERIFIER_RULE_IRQL_NOT_PASSIVE "IRQL_NOT_PASSIVE"         // PASSIVE_LEVEL-only call above it
#define VERIFIER_RULE_IRQL_TOO_HIGH "IRQL_TOO_HIGH"               // call above its maximum IRQL
#define VERIFIER_RULE_SPINLOCK_NOT_HELD "SPINLOCK_NOT_HELD"       // release of a lock not held
#define VERIFIER_RULE_SPINLOCK_WRONG_MODE "SPINLOCK_WRONG_MODE"   // shared/exclusive mismatch
#define VERIFIER_RULE_SPINLOCK_RECURSIVE "SPINLOCK_RECURSIVE"     // acquire of a lock already held
#define VERIFIER_RULE_SPINLOCK_IRQL "SPINLOCK_IRQL"               // release restores a wrong IRQL
#define VERIFIER_RULE_LOCK_ORDER "LOCK_ORDER"                     // nested acquisition closes a cycle
#define VERIFIER_RULE_POOL_DOUBLE_FREE "POOL_DOUBLE_FREE"         // free of a block not allocated
#define VERIFIER_RULE_POOL_WRONG_TAG "POOL_WRONG_TAG"             // free with another tag
#define VERIFIER_RULE_POOL_LEAK "POOL_LEAK"                       // blocks left at a checkpoint
#define VERIFIER_RULE_POOL_OVERRUN "POOL_OVERRUN"                 // block written past its end
#define VERIFIER_RULE_PAGED_POOL_IRQL "PAGED_POOL_IRQL"           // paged pool above APC_LEVEL
#define VERIFIER_RULE_LOCK_HELD_AT_CALL "LOCK_HELD_AT_CALL"       // call made with a spin lock held
#define VERIFIER_RULE_HANDLE_LEAK "HANDLE_LEAK"                   // kernel handles open at a checkpoint
// I/O manager and framework rules.
#define VERIFIER_RULE_IO_USAGE "IO_USAGE"                         // IRP or device object misused
#define VERIFIER_RULE_WDF_HANDLE "WDF_HANDLE"                     // NULL, unknown, stale or wrong-type handle
#define VERIFIER_RULE_WDF_USAGE "WDF_USAGE"                       // framework call not allowed here
#define VERIFIER_RULE_REQUEST_COMPLETED_TWICE "REQUEST_COMPLETED_TWICE"
#define VERIFIER_RULE_REQUEST_NOT_COMPLETED "REQUEST_NOT_COMPLETED"  // still with the driver when its device goes
#define VERIFIER_RULE_REQUEST_TIMEOUT "REQUEST_TIMEOUT"           // outstanding longer than the watchdog allows
#define VERIFIER_RULE_SYSTEM_BUFFER_OVERRUN "SYSTEM_BUFFER_OVERRUN"  // access past a buffered request's system buffer
#define VERIFIER_RULE_REQUEST_USED_AFTER_COMPLETION "REQUEST_USED_AFTER_COMPLETION"  // or after send-and-forget
#define VERIFIER_RULE_OBJECT_LEAK "OBJECT_LEAK"                   // device or framework object, or a reference, left at unload

// The byte that fills new pool blocks and the unused parts of system buffers: memory a driver
// never wrote reads as this, not as zeros.
#define VERIFIER_POISON_BYTE 0xD5

struct VerifierViolation {
    std::string Rule;     // one of the VERIFIER_RULE_* names
    std::string Call;     // the platform call that detected it
    std::string Message;  // details: addresses, tags, sizes, the cycle
};

// Receives every violation not captured by a VerifierCapture. The default handler prints the
// violation to standard error and aborts; the test runner installs one that fails the test.
using VerifierHandler = void (*)(const VerifierViolation&);
void VerifierSetHandler(VerifierHandler handler);
VerifierHandler VerifierDefaultHandler();

// Reports a violation (used by platform units; tests may call it to check their handler).
void VerifierReport(const char* rule, const char* call, const std::string& message);

namespace verifier_internal {
bool Report(const char* rule, const char* call, const std::string& message);
}  // namespace verifier_internal

// While alive, violations (from any thread) are collected here instead of reaching the handler.
class VerifierCapture {
public:
    VerifierCapture();
    ~VerifierCapture();
    VerifierCapture(const VerifierCapture&) = delete;
    VerifierCapture& operator=(const VerifierCapture&) = delete;

    std::vector<VerifierViolation> Violations() const;
    bool Saw(const char* rule) const;
    size_t Count() const;

private:
    friend bool verifier_internal::Report(const char*, const char*, const std::string&);
    void Add(const VerifierViolation& violation);
    struct State;
    State* state_;
};

// Reports every pool block still allocated as one POOL_LEAK violation listing tags and sizes,
// then forgets them. Returns the number of leaked blocks. Called by tests and at driver unload.
size_t VerifierCheckpointLeaks(const char* where);

// Pool blocks currently allocated (all tags).
size_t VerifierOutstandingPoolBlocks();

// Reports every kernel handle still open (registry keys, files) as one HANDLE_LEAK violation
// naming each object, then closes them. Returns the number of leaked handles.
size_t VerifierCheckpointHandles(const char* where);

// Kernel handles currently open.
size_t VerifierOpenHandleCount();

// Forgets every open handle without reporting: a crashed kernel's handle table is gone.
void VerifierDiscardHandles();

// Verifier options. They stay as set across VerifierReset (a test configuration sets them once).
//
// Force IRQL checking: the framework presents each request to a queue callback at the IRQL of its
// sender, so a filter's callbacks normally run at PASSIVE_LEVEL in tests; with this option on they
// run at DISPATCH_LEVEL wherever the framework may call them there (every queue except a control
// device's, whose requests come from the I/O manager in the caller's thread at PASSIVE_LEVEL), so
// a call that needs PASSIVE_LEVEL in such a callback is caught.
void VerifierSetForceIrql(bool on);
bool VerifierForceIrql();
// Request watchdog: a request presented to a driver's queue and still with the driver (neither
// completed nor sent with send-and-forget) after this many milliseconds is reported as
// REQUEST_TIMEOUT with what it asks, its device and the driver's last trace records; unless a
// VerifierCapture takes the report, the process then ends at once (the test would hang). 0 turns
// it off (the default). Returns the previous setting.
uint64_t VerifierSetRequestWatchdog(uint64_t milliseconds);
// System buffer at the guard page: a buffered device control's system buffer ends exactly where
// its guard page begins, whatever its length (normally it is aligned to 16 bytes, and an access
// into the slack before the guard page shows only when it writes), so that reading one byte past
// the buffer faults and is reported. Off by default; returns the previous setting.
bool VerifierSetSystemBufferAtGuardPage(bool on);

// Forgets all verifier state without reporting: outstanding pool blocks, open handles, the
// lock-order graph.
// Also resets fault injection and clears both sinks. Test fixtures call it first.
void VerifierReset();

// Checks used by platform units: the caller runs at PASSIVE_LEVEL / at or below maxIrql / holds
// no spin lock.
void VerifierRequirePassive(const char* call);
namespace verifier_internal {
void ReportIrqlAbove(const char* call, KIRQL maxIrql);
void ReportSpinLocksHeldAt(const char* call);
}  // namespace verifier_internal
// The calling thread's IRQL, kept by the spin-lock unit, is read in place: every framework call
// makes this check on entry.
inline void VerifierRequireMaxIrql(const char* call, KIRQL maxIrql) {
    if (verifier_internal::t_locks.Irql > maxIrql) verifier_internal::ReportIrqlAbove(call, maxIrql);
}
// The same for held spin locks (a held-but-phantom entry is no lock: the report checks).
inline void VerifierRequireNoSpinLockHeld(const char* call) {
    if (verifier_internal::t_locks.HeldCount != 0) verifier_internal::ReportSpinLocksHeldAt(call);
}
// Both, for a call made at or below maxIrql with no spin lock held: the thread's record found once.
inline void VerifierRequireMaxIrqlNoSpinLock(const char* call, KIRQL maxIrql) {
    const auto& locks = verifier_internal::t_locks;
    const bool irqlAbove = locks.Irql > maxIrql;
    const bool holding = locks.HeldCount != 0;
    if (irqlAbove) verifier_internal::ReportIrqlAbove(call, maxIrql);
    if (holding) verifier_internal::ReportSpinLocksHeldAt(call);
}
// Number of spin locks the calling thread holds.
size_t VerifierSpinLocksHeld();

// Drops lock-order knowledge of locks that lived in [base, base + size) (memory being freed).
void VerifierForgetLocksIn(const void* base, size_t size);

// --- Fault injection --------------------------------------------------------------------------

// Pool allocations. Counting starts at the last reset; "from now" counts from this call.
void FaultPoolFailNth(uint64_t n);        // the n-th allocation from now fails (1 = the next)
void FaultPoolFailFromNth(uint64_t n);    // every allocation from the n-th from now on fails
void FaultPoolFailSize(SIZE_T size);      // every allocation of exactly this size fails
void FaultPoolFailTag(ULONG tag);         // every allocation with this tag fails
uint64_t FaultPoolAllocationCount();      // allocations attempted since the last reset
uint64_t FaultPoolFailureCount();         // allocations refused by injection since the reset

// Named operations of other units ("WdfDeviceCreate", "ZwSetValueKey", "lower.write", ...).
// The n-th call from now of the site fails with status (1 = the next call).
void FaultSiteFailNth(const char* site, uint64_t n, NTSTATUS status);
// Every call of the site from the n-th from now on fails with status.
void FaultSiteFailFromNth(const char* site, uint64_t n, NTSTATUS status);
// Counts a call of the site; returns STATUS_SUCCESS or the injected failure status.
NTSTATUS FaultSiteCheck(const char* site);
// The same for a site on a hot path, held in a function-local static: its slot is found once.
class FaultSite {
public:
    explicit constexpr FaultSite(const char* name) : name_(name) {}
    NTSTATUS Check();

private:
    const char* const name_;
    std::atomic<void*> faults_{nullptr};
};
uint64_t FaultSiteCallCount(const char* site);
// Every site called since the last reset, with its number of calls (for sweeps over them all).
std::vector<std::pair<std::string, uint64_t>> FaultSiteCalls();
// Calls refused by injection, over all sites, since the last reset.
uint64_t FaultSiteFailureCount();
// Disarms every injection and zeroes every counter.
void FaultInjectReset();

// --- Sinks ------------------------------------------------------------------------------------

// Lines printed with DbgPrint (the debugger log), oldest first, without line ends.
std::vector<std::string> DebugLogLines();
void DebugLogClear();

struct TraceRecord {
    ULONG Level;           // TRACE_LEVEL_ERROR (2) or TRACE_LEVEL_VERBOSE (5)
    std::string Function;  // the function that traced
    std::string Text;      // the formatted message
};
std::vector<TraceRecord> TraceLogRecords();
// The most detailed level the trace sink records: TRACE_LEVEL_ERROR after a reset; tests that
// look at verbose records raise it to TRACE_LEVEL_VERBOSE.
void TraceSetSessionLevel(ULONG level);
void TraceLogClear();

// When set, every new debugger-log line and trace record is also written to this stream
// (stdout or stderr), for tools that show what the driver said.
void SinksEchoTo(FILE* stream);
