// IRPs: allocation with their stack locations, passing down a stack (IofCallDriver) and completing
// back up through the completion routines (IofCompleteRequest), with the verifier's checks. After
// the kernel halts (a crash), completion does nothing: no callback runs any more.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/io_internal.h"
#include "platform/io_manager.h"
#include "platform/kernel_control.h"
#include "platform/verifier.h"

namespace {

// Stamped into Type at allocation, and tested by IsIrp and CallDriver before they use any other
// field of an IRP.
constexpr SHORT kIrpType = 6;  // IO_TYPE_IRP
constexpr SHORT kFreedIrpType = -6;

std::atomic<size_t> g_outstandingIrps{0};

// Returns false so that IsIrp can chain it after its test with ||: a valid IRP never reaches the
// call, and an invalid one is reported and rejected in one expression.
[[gnu::noinline, gnu::cold]] bool ReportNotIrp(PIRP irp, const char* call) {
    VerifierReport(VERIFIER_RULE_IO_USAGE, call,
                   irp && irp->Type == kFreedIrpType ? "the IRP was already freed" : "not an IRP");
    return false;
}

inline bool IsIrp(PIRP irp, const char* call) { return (irp && irp->Type == kIrpType) || ReportNotIrp(irp, call); }

// Cancellation is tested first: a cancelled IRP that still ended in success runs a routine
// registered only with SL_INVOKE_ON_CANCEL. Otherwise the sign of the status decides, so
// informational codes count as success.
bool InvokesRoutine(UCHAR control, NTSTATUS status, BOOLEAN cancelled) {
    if (cancelled && (control & SL_INVOKE_ON_CANCEL)) return true;
    return NT_SUCCESS(status) ? (control & SL_INVOKE_ON_SUCCESS) != 0 : (control & SL_INVOKE_ON_ERROR) != 0;
}

// The event must be set last, because the waiter may free the IRP as soon as it wakes. The
// returned status makes CompleteRequest leave at once without touching the IRP again.
NTSTATUS SignalWaiter(PDEVICE_OBJECT, PIRP, PVOID context) {
    static_cast<KernelEvent*>(context)->Set();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    VerifierRequireMaxIrql("IoAllocateIrp", DISPATCH_LEVEL);
    if (StackSize < 1) {
        VerifierReport(VERIFIER_RULE_IO_USAGE, "IoAllocateIrp", "an IRP needs at least one stack location");
        return nullptr;
    }
    // One block holds the IRP and, directly behind it, its stack locations, so a single delete
    // frees both.
    size_t bytes = sizeof(IRP) + (size_t)StackSize * sizeof(IO_STACK_LOCATION);
    void* block = ::operator new(bytes, std::nothrow);
    if (!block) return nullptr;
    memset(block, 0, bytes);
    PIRP irp = static_cast<PIRP>(block);
    auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Type = kIrpType;
    // Size is 16 bits wide, so a larger block is recorded as 0xFFFF rather than wrapped.
    irp->Size = (USHORT)(bytes > 0xFFFF ? 0xFFFF : bytes);
    irp->StackCount = StackSize;
    // The IRP starts one above its top location. With StackSize 2, CurrentLocation is 3 and the
    // pointer is locations + 2, past the array; the first call down moves to 2 and locations[1].
    irp->CurrentLocation = (CHAR)(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = locations + StackSize;
    g_outstandingIrps.fetch_add(1, std::memory_order_relaxed);
    return irp;
}

VOID IoFreeIrp(PIRP Irp) {
    if (!IsIrp(Irp, "IoFreeIrp")) return;
    Irp->Type = kFreedIrpType;
    g_outstandingIrps.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(Irp);
}

size_t IoOutstandingIrps() { return g_outstandingIrps.load(); }

namespace {

// The refusals of IofCallDriver, out of line so that a valid call passes straight on to the driver
// with no stack frame of its own. An unknown major function is refused from the location the
// device would have used.
[[gnu::noinline, gnu::cold]] NTSTATUS RefuseCall(PDEVICE_OBJECT device, PIRP irp) {
    if (!IsIrp(irp, "IofCallDriver")) return STATUS_INVALID_PARAMETER;
    // Locations count down to 1. An IRP with one location starts at 2, so the first call takes it
    // to 1 and a second is refused here.
    if (irp->CurrentLocation <= 1) {
        VerifierReport(VERIFIER_RULE_IO_USAGE, "IofCallDriver", "no stack location left for the next device");
        return STATUS_INVALID_DEVICE_STATE;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = device;
    VerifierReport(VERIFIER_RULE_IO_USAGE, "IofCallDriver", "major function " + std::to_string(stack->MajorFunction));
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

NTSTATUS io_internal::CallDriver(PDEVICE_OBJECT device, PIRP irp) {
    // The order matters: the next location is read only once the IRP is known to be valid and to
    // have one left. The last test keeps the index into the dispatch table in range.
    if (!irp || irp->Type != kIrpType || irp->CurrentLocation <= 1 ||
        IoGetNextIrpStackLocation(irp)->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        return RefuseCall(device, irp);
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // CompleteRequest later hands this device to the completion routine that its driver set for
    // the device below.
    stack->DeviceObject = device;
    // The driver may complete the IRP, and its owner free it, before this returns, so nothing may
    // touch the IRP afterwards.
    return device->DriverObject->MajorFunction[stack->MajorFunction](device, irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    VerifierRequireMaxIrql("IofCallDriver", DISPATCH_LEVEL);
    return io_internal::CallDriver(DeviceObject, Irp);
}

namespace {

[[gnu::noinline, gnu::cold]] void ReportCompletion(const char* message) {
    VerifierReport(VERIFIER_RULE_IO_USAGE, "IofCompleteRequest", message);
}

}  // namespace

void io_internal::CompleteRequest(PIRP irp) {
    if (!IsIrp(irp, "IofCompleteRequest")) return;
    if (KernelHalted()) return;
    // This also catches an IRP that was allocated but never sent, since it starts above its top
    // location.
    if (irp->CurrentLocation > irp->StackCount) return ReportCompletion("the IRP is already completed past its top");
    if (irp->IoStatus.Status == STATUS_PENDING) ReportCompletion("completion with STATUS_PENDING");
    // Each pass leaves one location. A routine sits in the location below the driver that set it:
    // with two locations, leaving 1 runs the upper driver's routine with the upper device, and
    // leaving 2 runs the sender's with a null device.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION leaving = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (leaving->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = leaving->CompletionRoutine;
        PVOID context = leaving->Context;
        UCHAR control = leaving->Control;
        // The location is emptied before the routine runs, because that routine may free the IRP
        // or send it down again.
        leaving->CompletionRoutine = nullptr;
        leaving->Context = nullptr;
        leaving->Control = 0;
        IoSkipCurrentIrpStackLocation(irp);
        bool pastTop = irp->CurrentLocation > irp->StackCount;
        if (routine && InvokesRoutine(control, irp->IoStatus.Status, irp->Cancel)) {
            PDEVICE_OBJECT caller = pastTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // The routine has taken the IRP back and may have freed it. If it kept it, a later
            // IofCompleteRequest resumes from the location now current.
            if (routine(caller, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && !pastTop) {
            IoMarkIrpPending(irp);
        }
    }
    // Past the top without an owner taking it back: the I/O manager finishes the IRP.
    ReportCompletion("the IRP completed with no owner to take it back");
    IoFreeIrp(irp);
}

VOID IofCompleteRequest(PIRP Irp, CHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    VerifierRequireMaxIrqlNoSpinLock("IofCompleteRequest", DISPATCH_LEVEL);
    io_internal::CompleteRequest(Irp);
}

NTSTATUS IoSendIrpAndWait(PDEVICE_OBJECT device, PIRP irp) {
    if (!IsIrp(irp, "IoSendIrpAndWait")) return STATUS_INVALID_PARAMETER;
    // CallDriver would refuse such an IRP without completing it, and the wait below would have
    // nothing to end it.
    if (irp->CurrentLocation <= 1) {
        VerifierReport(VERIFIER_RULE_IO_USAGE, "IoSendIrpAndWait", "no stack location left for the device");
        return STATUS_INVALID_DEVICE_STATE;
    }
    KernelEvent done;
    // All three conditions are requested so that success, error and cancellation each wake the
    // waiter. The event lives in this stack frame.
    IoSetCompletionRoutine(irp, SignalWaiter, &done, TRUE, TRUE, TRUE);
    // The returned status is ignored because it may be only STATUS_PENDING; the final one is read
    // from the IRP after the wait.
    io_internal::CallDriver(device, irp);
    if (!done.Wait()) return STATUS_DEVICE_REMOVED;
    return irp->IoStatus.Status;
}
