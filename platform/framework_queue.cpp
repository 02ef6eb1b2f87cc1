// I/O queues: creation of a device's default queue and the presentation of requests to its
// callbacks, at the IRQL of the thread that sends them (or DISPATCH_LEVEL with force IRQL
// checking). A parallel queue without a limit presents each request on the thread it arrives on,
// with no bookkeeping. A limited queue (sequential: one at a time) keeps the rest waiting in
// arrival order; the thread that presents a request goes on presenting the next ones after the
// callback returns, and a completion on any other thread presents the next one itself.
#include <algorithm>
#include <vector>

#include "platform/framework_internal.h"
#include "platform/io_internal.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace framework_internal {
namespace {

// Queues whose presentation loop runs on this thread (callbacks nest rarely, so a short list).
thread_local std::vector<FwQueue*> t_presenting;

bool IsPresenting(FwQueue* queue) {
    return std::find(t_presenting.begin(), t_presenting.end(), queue) != t_presenting.end();
}

[[gnu::always_inline]] inline void InvokeCallback(FwQueue* queue, FwRequest* request) {
    request->Delivered = true;
    const WDF_IO_QUEUE_CONFIG& config = queue->Config;
    auto queueHandle = reinterpret_cast<WDFQUEUE>(queue->Handle);
    auto requestHandle = reinterpret_cast<WDFREQUEST>(request->Handle);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->Irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
            if (config.EvtIoRead) return config.EvtIoRead(queueHandle, requestHandle, stack->Parameters.Read.Length);
            break;
        case IRP_MJ_WRITE:
            if (config.EvtIoWrite) return config.EvtIoWrite(queueHandle, requestHandle, stack->Parameters.Write.Length);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (config.EvtIoDeviceControl) {
                return config.EvtIoDeviceControl(queueHandle, requestHandle, stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                 stack->Parameters.DeviceIoControl.InputBufferLength,
                                                 stack->Parameters.DeviceIoControl.IoControlCode);
            }
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (config.EvtIoInternalDeviceControl) {
                return config.EvtIoInternalDeviceControl(queueHandle, requestHandle,
                                                         stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                         stack->Parameters.DeviceIoControl.InputBufferLength,
                                                         stack->Parameters.DeviceIoControl.IoControlCode);
            }
            break;
        default:
            break;
    }
    config.EvtIoDefault(queueHandle, requestHandle);
}

[[gnu::noinline]] void InvokeAtDispatch(FwQueue* queue, FwRequest* request) {
    KIRQL oldIrql = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    InvokeCallback(queue, request);
    KeLowerIrql(oldIrql);
}

// Presents the request at its sender's IRQL (the thread's), or with force IRQL checking on at
// DISPATCH_LEVEL on every queue but a control device's.
[[gnu::always_inline]] inline void Invoke(FwQueue* queue, FwRequest* request) {
    if (verifier_internal::g_forceIrql.load(std::memory_order_relaxed) && !queue->Device->IsControl &&
        KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return InvokeAtDispatch(queue, request);
    }
    InvokeCallback(queue, request);
}

// Takes the next waiting request when the queue may present one more (caller holds the mutex).
FwRequest* TakeNextLocked(FwQueue* queue) {
    if (queue->Waiting.empty() || queue->Presented >= queue->Limit || queue->Purged || KernelHalted()) return nullptr;
    FwRequest* next = queue->Waiting.front();
    queue->Waiting.pop_front();
    ++queue->Presented;
    return next;
}

void PresentFrom(FwQueue* queue, FwRequest* first) {
    t_presenting.push_back(queue);
    for (FwRequest* request = first; request;) {
        Invoke(queue, request);
        std::lock_guard<std::mutex> guard(queue->Mutex);
        request = TakeNextLocked(queue);
    }
    t_presenting.pop_back();
}

// On a limited queue: presented now when the queue may present one more and none is waiting,
// else it waits its turn.
[[gnu::noinline]] void PresentLimited(FwQueue* queue, FwRequest* request) {
    {
        std::lock_guard<std::mutex> guard(queue->Mutex);
        if (!queue->Waiting.empty() || queue->Presented >= queue->Limit) {
            queue->Waiting.push_back(request);
            return;
        }
        ++queue->Presented;
    }
    PresentFrom(queue, request);
}

bool IsZeroLengthTransfer(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return (stack->MajorFunction == IRP_MJ_READ && stack->Parameters.Read.Length == 0) ||
           (stack->MajorFunction == IRP_MJ_WRITE && stack->Parameters.Write.Length == 0);
}

// An IRP the queue does not present (a zero-length transfer it does not take, or one that comes
// after the queue was purged) is completed with STATUS at once; it was marked pending.
[[gnu::noinline]] NTSTATUS CompleteUnpresented(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    io_internal::CompleteRequest(irp);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS PresentToQueue(FwQueue* queue, PIRP irp) {
    IoMarkIrpPending(irp);
    if (!queue->Config.AllowZeroLengthRequests && IsZeroLengthTransfer(irp)) return CompleteUnpresented(irp, STATUS_SUCCESS);
    if (queue->Purged) return CompleteUnpresented(irp, STATUS_DELETE_PENDING);
    FwRequest* request = CreateRequest(queue, irp);
    if (!request) return CompleteUnpresented(irp, STATUS_INSUFFICIENT_RESOURCES);  // no handle left
    WatchdogNotePresented(request);
    if (queue->Limit == kUnlimitedRequests) {
        Invoke(queue, request);
    } else {
        PresentLimited(queue, request);
    }
    return STATUS_PENDING;
}

void OnRequestDone(FwQueue* queue) {
    FwRequest* next;
    {
        std::lock_guard<std::mutex> guard(queue->Mutex);
        --queue->Presented;
        // The presenting thread picks the next request up itself once its callback returns.
        next = IsPresenting(queue) ? nullptr : TakeNextLocked(queue);
    }
    if (next) PresentFrom(queue, next);
}

void PurgeQueue(FwQueue* queue) {
    std::deque<FwRequest*> waiting;
    {
        std::lock_guard<std::mutex> guard(queue->Mutex);
        queue->Purged = true;
        waiting.swap(queue->Waiting);
    }
    for (FwRequest* request : waiting) CompleteRequest(request, STATUS_CANCELLED);
}

}  // namespace framework_internal

using namespace framework_internal;

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    VerifierRequireMaxIrql("WdfIoQueueCreate", DISPATCH_LEVEL);
    if (Queue) *Queue = nullptr;
    auto* device = ResolveAs<FwDevice>(Device, ObjectType::Device, "WdfIoQueueCreate");
    if (!device || !Config || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        if (device) VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfIoQueueCreate", "config not set up with WDF_IO_QUEUE_CONFIG_INIT");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ValidateAttributes(QueueAttributes, "WdfIoQueueCreate");
    if (!NT_SUCCESS(status)) return status;
    if (Config->DispatchType != WdfIoQueueDispatchSequential && Config->DispatchType != WdfIoQueueDispatchParallel) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfIoQueueCreate", "only sequential and parallel queues are supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (!Config->DefaultQueue) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfIoQueueCreate", "only default queues are supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (device->DefaultQueue.load()) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfIoQueueCreate", "the device already has a default queue");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!Config->EvtIoDefault && !Config->EvtIoRead && !Config->EvtIoWrite && !Config->EvtIoDeviceControl &&
        !Config->EvtIoInternalDeviceControl) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfIoQueueCreate", "a default queue needs at least one callback");
        return STATUS_INVALID_PARAMETER;
    }
    status = FaultSiteCheck("WdfIoQueueCreate");
    if (!NT_SUCCESS(status)) return status;
    const uint32_t slot = ReserveSlot();
    if (slot == kNoSlot) return STATUS_INSUFFICIENT_RESOURCES;
    auto* queue = new FwQueue;
    queue->Device = device;
    queue->Config = *Config;
    ULONG parallelLimit = Config->Settings.Parallel.NumberOfPresentedRequests;
    queue->Limit = Config->DispatchType == WdfIoQueueDispatchSequential ? 1 : (parallelLimit == 0 ? kUnlimitedRequests : parallelLimit);
    queue->Presents[IRP_MJ_READ] = Config->EvtIoDefault || Config->EvtIoRead;
    queue->Presents[IRP_MJ_WRITE] = Config->EvtIoDefault || Config->EvtIoWrite;
    queue->Presents[IRP_MJ_DEVICE_CONTROL] = Config->EvtIoDefault || Config->EvtIoDeviceControl;
    queue->Presents[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Config->EvtIoDefault || Config->EvtIoInternalDeviceControl;
    Register(queue, slot, device, device->Owner, QueueAttributes);
    device->DefaultQueue.store(queue, std::memory_order_release);
    if (Queue) *Queue = reinterpret_cast<WDFQUEUE>(queue->Handle);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    VerifierRequireMaxIrql("WdfIoQueueGetDevice", DISPATCH_LEVEL);
    auto* queue = ResolveAs<FwQueue>(Queue, ObjectType::Queue, "WdfIoQueueGetDevice");
    return queue ? reinterpret_cast<WDFDEVICE>(queue->Device->Handle) : nullptr;
}
