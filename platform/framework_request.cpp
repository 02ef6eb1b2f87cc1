// Requests: the framework's wrapper of an IRP presented by a queue. Sending (with a completion
// routine, synchronously, or send-and-forget), completing, and the buffer, queue and IRP accessors,
// with the verifier's checks: no spin lock held across a send or completion, a request completed
// once, never touched after completion or after it was forgotten.
#include <cstring>

#include "platform/framework_internal.h"
#include "platform/io_internal.h"
#include "platform/verifier.h"

namespace framework_internal {
namespace {

FwRequest* ResolveRequest(WDFREQUEST handle, const char* call) {
    return ResolveAs<FwRequest>(handle, ObjectType::Request, call);
}

// The order matters. The reference is taken before RetireRequest because the queue is still needed
// afterwards, and OnRequestDone comes last so that the place is given back only once the IRP is
// completed. With a limit of 1, the next request is therefore not presented while this one is
// still completing. OnRequestDone may run the next request's callback on this thread before
// returning.
[[gnu::noinline]] void EndLimitedRequest(FwRequest* request, RetireReason reason, PIRP irpToComplete) {
    FwQueue* queue = request->Queue;
    AddReference(queue);
    RetireRequest(request, reason);
    if (irpToComplete) io_internal::CompleteRequest(irpToComplete);
    OnRequestDone(queue);
    ReleaseReference(queue);
}

// Ends a request that leaves the driver: see RetireRequest; its IRP completed when one is given, and
// a limited queue told so it can present the next one (the queue is kept until then: the request's
// reference may be gone).
void EndRequest(FwRequest* request, RetireReason reason, PIRP irpToComplete) {
    // Delivered is set just before the callback runs. A request that PurgeQueue completes while it
    // is still waiting was never counted in Presented, so it must not lower that count. An
    // unlimited queue keeps no count at all.
    if (request->Delivered && request->Queue->Limit != kUnlimitedRequests) {
        return EndLimitedRequest(request, reason, irpToComplete);
    }
    RetireRequest(request, reason);
    if (irpToComplete) io_internal::CompleteRequest(irpToComplete);
}

// Runs while the driver's own stack location is current, so the major function and control code
// are those the driver was sent, while IoStatus holds the target's result. A read that moved 512
// bytes gives Read.Length 512.
void FillCompletionParams(FwRequest* request) {
    PIRP irp = request->Irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = stack->MajorFunction;
    const ULONG_PTR information = irp->IoStatus.Information;
    WDF_REQUEST_COMPLETION_PARAMS& params = request->CompletionParams;
    params.Size = sizeof(params);
    params.Type = (WDF_REQUEST_TYPE)major;
    params.IoStatus = irp->IoStatus;
    // Clears what an earlier send of the same request may have left, since the switch fills only
    // the fields of one type and none for other major functions.
    memset(&params.Parameters, 0, sizeof(params.Parameters));
    switch (major) {
        case IRP_MJ_READ:
            params.Parameters.Read.Length = information;
            break;
        case IRP_MJ_WRITE:
            params.Parameters.Write.Length = information;
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            params.Parameters.Ioctl.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
            params.Parameters.Ioctl.Output.Length = information;
            break;
        default:
            break;
    }
}

// The IRP came back from the target: the request is the driver's again.
NTSTATUS SendCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<FwRequest*>(context);
    // Kept in a local because SentTo is cleared below and the request may be gone by the time the
    // target is released.
    FwTarget* target = request->SentTo;
    // Another device's target was kept for the send (see WdfRequestSend); read before the request
    // may be gone below.
    const bool keptTarget = target->Device != request->Device;
    request->SentTo = nullptr;
    request->Formatted = false;
    FillCompletionParams(request);
    // Must come before the waiter or the routine is told: WdfRequestSend and the completion calls
    // turn away a request that is not in the Presented state.
    request->State.store(RequestState::Presented, std::memory_order_release);
    // A synchronous send takes precedence over a completion routine, which is then not called.
    // SendWaiter is cleared before Set because the woken thread may go on to complete the request
    // at once, and the event lives on that thread's stack.
    if (KernelEvent* waiter = request->SendWaiter) {
        request->SendWaiter = nullptr;
        waiter->Set();
    } else if (request->CompletionRoutine) {
        // The routine may complete the request or send it again, so nothing below reads the
        // request.
        request->CompletionRoutine(reinterpret_cast<WDFREQUEST>(request->Handle), reinterpret_cast<WDFIOTARGET>(target->Handle),
                                   &request->CompletionParams, request->CompletionContext);
    } else {
        // With neither a waiter nor a routine, nobody would take the request back, so it is
        // completed here with the target's status.
        CompleteRequest(request, irp->IoStatus.Status);
    }
    if (keptTarget) ReleaseReference(target);
    // Stops the completion now in progress from going further up the stack. The IRP belongs to the
    // driver again, or has already been completed anew through CompleteRequest, and must not be
    // processed twice.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fails a send: the request stays with the driver, which completes it with WdfRequestGetStatus.
BOOLEAN RefuseSend(FwRequest* request, NTSTATUS status) {
    request->Irp->IoStatus.Status = status;
    request->Irp->IoStatus.Information = 0;
    return FALSE;
}

// Shared by the input and output calls, with output choosing the direction. The results are
// cleared first, so a failure leaves a null buffer and a zero length. Buffer is required, Length
// is optional.
NTSTATUS RetrieveBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length, bool output,
                        const char* call) {
    VerifierRequireMaxIrql(call, DISPATCH_LEVEL);
    if (Buffer) *Buffer = nullptr;
    if (Length) *Length = 0;
    FwRequest* request = ResolveRequest(Request, call);
    if (!request || !Buffer) return STATUS_INVALID_PARAMETER;
    PIRP irp = request->Irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = nullptr;
    size_t length = 0;
    switch (stack->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            // Only buffered control codes are served. Their input and output share the one system
            // buffer, so a driver that writes output overwrites the input it has not read yet.
            if (METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode) != METHOD_BUFFERED) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            buffer = irp->AssociatedIrp.SystemBuffer;
            length = output ? stack->Parameters.DeviceIoControl.OutputBufferLength
                            : stack->Parameters.DeviceIoControl.InputBufferLength;
            break;
        case IRP_MJ_READ:
            // A read has only an output buffer and a write only an input buffer; asking for the
            // other one fails.
            if (!output) return STATUS_INVALID_DEVICE_REQUEST;
            buffer = irp->UserBuffer;
            length = stack->Parameters.Read.Length;
            break;
        case IRP_MJ_WRITE:
            if (output) return STATUS_INVALID_DEVICE_REQUEST;
            buffer = irp->UserBuffer;
            length = stack->Parameters.Write.Length;
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer fails even when the minimum is 0. With a length of 16, a minimum of 16
    // succeeds and 24 fails.
    if (!buffer || length == 0 || length < MinimumRequiredLength) return STATUS_BUFFER_TOO_SMALL;
    *Buffer = buffer;
    // Reports the whole buffer's length, not the minimum asked for.
    if (Length) *Length = length;
    return STATUS_SUCCESS;
}

}  // namespace

// Also the path for purged requests and for sends that come back with no one to take them. It does
// not check State, which the public calls do first, and it leaves Information as it stands.
void CompleteRequest(FwRequest* request, NTSTATUS status) {
    PIRP irp = request->Irp;
    irp->IoStatus.Status = status;
    EndRequest(request, RetireReason::Completed, irp);
}

}  // namespace framework_internal

using namespace framework_internal;

VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request) {
    VerifierRequireMaxIrql("WdfRequestFormatRequestUsingCurrentType", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestFormatRequestUsingCurrentType");
    if (!request) return;
    // Copies the driver's parameters to the target's stack location. SendCompletion clears
    // Formatted, so a request that is sent again has to be formatted again.
    IoCopyCurrentIrpStackLocationToNext(request->Irp);
    request->Formatted = true;
}

// The routine stays set after a send comes back, so it also serves later sends of the same request
// until it is replaced.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext) {
    VerifierRequireMaxIrql("WdfRequestSetCompletionRoutine", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestSetCompletionRoutine");
    if (!request) return;
    request->CompletionRoutine = CompletionRoutine;
    request->CompletionContext = CompletionContext;
}

namespace {

// A usage fault of WdfRequestSend; out of line, like the sends below, so that the usual send (with
// a completion routine, asynchronous) needs no stack frame of its own.
[[gnu::noinline, gnu::cold]] void ReportSendUsage(const char* message) {
    VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfRequestSend", message);
}

// The request leaves the driver before the IRP moves on: it may complete at once.
[[gnu::noinline]] BOOLEAN SendAndForget(FwRequest* request, FwTarget* target) {
    // Only reported: the send still goes ahead, without the routine.
    if (request->Formatted || request->CompletionRoutine) {
        ReportSendUsage("a send-and-forget request must be neither formatted nor given a completion routine");
    }
    PIRP irp = request->Irp;
    // The null IRP means that the request is retired and its place in a limited queue given back
    // without completing the IRP, which the target will do. The IRP pointer is read beforehand
    // because the request may be gone afterwards.
    EndRequest(request, RetireReason::Forgotten, nullptr);
    // The target reuses the driver's own stack location, so SendCompletion is not involved and the
    // result goes straight to the sender.
    IoSkipCurrentIrpStackLocation(irp);
    io_internal::CallDriver(target->TargetDevice, irp);
    return TRUE;
}

[[gnu::noinline]] BOOLEAN SendAndWait(FwRequest* request, FwTarget* target) {
    KernelEvent done;
    // Set before the call because the target may complete the IRP inside CallDriver, and
    // SendCompletion must already find the event there.
    request->SendWaiter = &done;
    PIRP irp = request->Irp;
    io_internal::CallDriver(target->TargetDevice, irp);
    if (!done.Wait()) irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    // TRUE says that the request was sent, not that it succeeded; the outcome is read with
    // WdfRequestGetStatus.
    return TRUE;
}

[[gnu::noinline, gnu::cold]] void ReportStillWithTarget(const char* call) {
    VerifierReport(VERIFIER_RULE_WDF_USAGE, call, "the request is still with its target");
}

}  // namespace

// FALSE means that this call did not send the request. After TRUE on an asynchronous or forgotten
// send, the request may already have been completed, so the caller must not count on still having
// it.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    VerifierRequireMaxIrqlNoSpinLock("WdfRequestSend", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestSend");
    if (!request) return FALSE;
    auto* target = ResolveAs<FwTarget>(Target, ObjectType::IoTarget, "WdfRequestSend");
    if (!target) return RefuseSend(request, STATUS_INVALID_PARAMETER);
    // Returns without RefuseSend, since the IRP is with a target and its status block must not be
    // overwritten.
    if (request->State.load() != RequestState::Presented) {
        ReportSendUsage("the request is already with a target");
        return FALSE;
    }
    if (Options && Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        ReportSendUsage("options not set up with WDF_REQUEST_SEND_OPTIONS_INIT");
        return RefuseSend(request, STATUS_INVALID_PARAMETER);
    }
    ULONG flags = Options ? Options->Flags : 0;
    static FaultSite sendSite("WdfRequestSend");
    NTSTATUS refusal = sendSite.Check();
    // A closed target is looked at only when the fault site let the send pass, so the fault site's
    // status wins.
    if (NT_SUCCESS(refusal) && !target->Open.load()) refusal = STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(refusal)) return RefuseSend(request, refusal);

    // Branches off before any completion routine is set or state changed, because a forgotten
    // request never comes back to SendCompletion.
    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) return SendAndForget(request, target);
    PIRP irp = request->Irp;
    // Reported, then repaired, so that the target still finds valid parameters in its stack
    // location.
    if (!request->Formatted) {
        ReportSendUsage("request sent without being formatted for the target");
        IoCopyCurrentIrpStackLocationToNext(irp);
    }
    // Has to follow the copy to the next stack location, which clears the completion routine
    // there. The three TRUE values call SendCompletion on success, error and cancellation alike,
    // so the request is taken back in each case.
    IoSetCompletionRoutine(irp, SendCompletion, request, TRUE, TRUE, TRUE);
    // The request keeps its device and with it the device's own target; another device's target
    // is kept while the request is with it.
    if (target->Device != request->Device) AddReference(target);
    request->SentTo = target;
    // SentTo and State are written before CallDriver because SendCompletion may run inside that
    // call. Storing Sent afterwards would overwrite its Presented and leave the request impossible
    // to complete.
    request->State.store(RequestState::Sent, std::memory_order_release);
    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) return SendAndWait(request, target);
    io_internal::CallDriver(target->TargetDevice, irp);
    return TRUE;
}

// Gives the refusal's status after a failed send and the target's status after one that came back.
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
    VerifierRequireMaxIrql("WdfRequestGetStatus", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestGetStatus");
    return request ? request->Irp->IoStatus.Status : STATUS_INVALID_PARAMETER;
}

// No spin lock may be held, as completing a request of a limited queue can run the next request's
// callback on this thread before the call returns.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    VerifierRequireMaxIrqlNoSpinLock("WdfRequestComplete", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestComplete");
    if (!request) return;
    if (request->State.load() != RequestState::Presented) {
        return ReportStillWithTarget("WdfRequestComplete");
    }
    // Information goes to the sender as it stands, whether set by WdfRequestSetInformation or left
    // by a target.
    CompleteRequest(request, Status);
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    VerifierRequireMaxIrqlNoSpinLock("WdfRequestCompleteWithInformation", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestCompleteWithInformation");
    if (!request) return;
    if (request->State.load() != RequestState::Presented) {
        return ReportStillWithTarget("WdfRequestCompleteWithInformation");
    }
    // Set before completion, after which the IRP is no longer the driver's to write.
    request->Irp->IoStatus.Information = Information;
    CompleteRequest(request, Status);
}

// The value lasts until the request is completed, unless a send intervenes: a refused one resets
// it to 0, and a target's result replaces it.
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    VerifierRequireMaxIrql("WdfRequestSetInformation", DISPATCH_LEVEL);
    if (FwRequest* request = ResolveRequest(Request, "WdfRequestSetInformation")) request->Irp->IoStatus.Information = Information;
}

// A result of 0 can mean either a handle that did not resolve or a request with no bytes recorded.
ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
    VerifierRequireMaxIrql("WdfRequestGetInformation", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestGetInformation");
    return request ? request->Irp->IoStatus.Information : 0;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length) {
    return RetrieveBuffer(Request, MinimumRequiredLength, Buffer, Length, false, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length) {
    return RetrieveBuffer(Request, MinimumRequiredLength, Buffer, Length, true, "WdfRequestRetrieveOutputBuffer");
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
    VerifierRequireMaxIrql("WdfRequestGetIoQueue", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestGetIoQueue");
    return request ? reinterpret_cast<WDFQUEUE>(request->Queue->Handle) : nullptr;
}

// The request must still be ended through the framework's calls: completing this IRP directly
// would bypass EndRequest, and a limited queue would not get its place back.
PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) {
    VerifierRequireMaxIrql("WdfRequestWdmGetIrp", DISPATCH_LEVEL);
    FwRequest* request = ResolveRequest(Request, "WdfRequestWdmGetIrp");
    return request ? request->Irp : nullptr;
}
