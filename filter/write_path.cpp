// Write interception: decide, send, and record completed writes and copy-data requests.
#include "filter/write_path.h"

#include "base/pool.h"
#include "base/portable.h"
#include "base/trace.h"
#include "driver/contexts.h"
#include "tracking/tracking_context.h"

namespace {

// Sends the request to Target; a request the framework refuses is completed with its status.
VOID SendOrComplete(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    if (!WdfRequestSend(Request, Target, Options)) {
        NTSTATUS status = WdfRequestGetStatus(Request);
        TraceEvents(TRACE_LEVEL_ERROR, "WdfRequestSend refused the request %08x", status);
        WdfRequestComplete(Request, status);
    }
}

// Passes a request down without watching it.
VOID SendAndForget(WDFREQUEST Request, WDFIOTARGET Target) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    SendOrComplete(Request, Target, &options);
}

// TRUE when the tracking state asks for writes to be watched. Caller holds the volume context's
// Lock shared; the tracking lock is taken shared just for this read.
BOOLEAN IsTrackingActive(PTRACKING_CONTEXT Tracking) {
    KIRQL irql = ExAcquireSpinLockShared(&Tracking->Lock);
    BOOLEAN active = Tracking->State != TRACKING_STATE_IDLE;
    ExReleaseSpinLockShared(&Tracking->Lock, irql);
    return active;
}

// Watches the request: its completion routine records the range once the lower driver is done.
// The device's context, known here, rides along as the completion context, so the completion
// path needs no queue, device and context lookups: the device outlives its requests.
VOID SendWatched(WDFREQUEST Request, WDFIOTARGET Target, PFN_WDF_REQUEST_COMPLETION_ROUTINE Completion,
                 PVOLUME_CONTEXT Context) {
    WdfRequestFormatRequestUsingCurrentType(Request);
    WdfRequestSetCompletionRoutine(Request, Completion, Context);
    SendOrComplete(Request, Target, WDF_NO_SEND_OPTIONS);
}

// Checks a link name of Length characters: "\??\Volume{...}" or "\\?\Volume{...}", optionally
// with a trailing backslash. The hexadecimal digits are not examined.
BOOLEAN IsVolumeLinkName(PCWSTR Name, SIZE_T Length) {
    if (Length != VOLUME_LINK_NAME_CHARS && !(Length == VOLUME_LINK_NAME_CHARS + 1 && Name[48] == WIDE('\\'))) {
        return FALSE;
    }
    static const WCHAR kVolume[] = WIDE("Volume{");
    if (Name[0] != WIDE('\\') || (Name[1] != WIDE('?') && Name[1] != WIDE('\\')) || Name[2] != WIDE('?') || Name[3] != WIDE('\\')) {
        return FALSE;
    }
    for (SIZE_T i = 0; i < 7; ++i) {
        if (Name[4 + i] != kVolume[i]) {
            return FALSE;
        }
    }
    return Name[19] == WIDE('-') && Name[24] == WIDE('-') && Name[29] == WIDE('-') && Name[34] == WIDE('-') && Name[47] == WIDE('}');
}

// Links Entry into the device's name list: the first name learned stays first, later ones go
// directly behind it. A name the list already holds (compared as the lookups compare) is not
// linked again, so the list stays bounded by the names the volume really has: FALSE, and the
// caller frees Entry.
BOOLEAN LinkVolumeName(PVOLUME_CONTEXT Context, PVOLUME_NAME_ENTRY Entry) {
    BOOLEAN linked = TRUE;
    KIRQL irql = ExAcquireSpinLockExclusive(&Context->Lock);
    PSINGLE_LIST_ENTRY first = Context->VolumeNameList.Next;
    if (first == NULL) {
        WritePointerRelease((PVOID volatile*)&Context->VolumeNameList.Next, &Entry->Next);
    } else {
        for (PSINGLE_LIST_ENTRY link = first; link != NULL && linked; link = link->Next) {
            linked = _wcsicmp(CONTAINING_RECORD(link, VOLUME_NAME_ENTRY, Next)->Name, Entry->Name) != 0;
        }
        if (linked) {
            Entry->Next.Next = first->Next;
            first->Next = &Entry->Next;
        }
    }
    ExReleaseSpinLockExclusive(&Context->Lock, irql);
    return linked;
}

// The device's name for diagnostics: a volume's first learned name, a snapshot device's
// DeviceName, otherwise empty. Read in place: the first volume name and DeviceName never change
// while the device lives, and both are terminated within their fields.
PCWSTR DisplayNameOf(PVOLUME_CONTEXT Context) {
    if (Context->DeviceType == FILE_DEVICE_DISK) {
        PVOLUME_NAME_ENTRY first = FirstVolumeName(Context);
        return first != NULL ? first->Name : WIDE("");
    }
    return Context->DeviceType == FILE_DEVICE_VIRTUAL_DISK ? Context->DeviceName : WIDE("");
}

// Records [Offset, Offset + Length) of a completed request on its device. A recording failure
// drops the device's tracking so the next backup starts over with a full one. Inline: it is most
// of a watched write's completion.
FORCEINLINE VOID RecordCompletedRange(PVOLUME_CONTEXT Context, ULONG64 Offset, ULONG64 Length) {
    // Fixed while the device lives: read once, not again after each lock operation.
    const ULONG deviceType = Context->DeviceType;
    // Recording on a volume does not use the name; only its failure trace looks it up.
    PCWSTR displayName = deviceType == FILE_DEVICE_DISK ? WIDE("") : DisplayNameOf(Context);
    // The volume lock is held shared across recording and reset, so a reset request or teardown
    // (exclusive) never interleaves with them.
    KIRQL irql = ExAcquireSpinLockShared(&Context->Lock);
    PTRACKING_CONTEXT tracking = Context->Tracking;
    if (tracking != NULL) {
        ULONG result = DruvelHandleWrite(tracking, Offset, Length, deviceType, displayName);
        if (result != 0) {
            TraceEvents(TRACE_LEVEL_ERROR, "recording %llu bytes at %llu on %S failed %08x: tracking reset", Length,
                        Offset, DisplayNameOf(Context), result);
            DruvelResetTracking(&Context->Tracking);
        }
    }
    ExReleaseSpinLockShared(&Context->Lock, irql);
}

// Drops the tracking of a device when a completed request's range cannot be known.
VOID ResetTrackingOfDevice(PVOLUME_CONTEXT Context) {
    KIRQL irql = ExAcquireSpinLockShared(&Context->Lock);
    DruvelResetTracking(&Context->Tracking);
    ExReleaseSpinLockShared(&Context->Lock, irql);
}

}  // namespace

_Use_decl_annotations_ VOID DruvelDriverEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: request %p, %zu bytes", (PVOID)Request, Length);
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(WdfIoQueueGetDevice(Queue));
    KIRQL irql = ExAcquireSpinLockShared(&context->Lock);
    BOOLEAN watched = context->Signature == VOLUME_CONTEXT_SIGNATURE && context->Tracking != NULL &&
                      (context->DeviceType == FILE_DEVICE_VIRTUAL_DISK || IsTrackingActive(context->Tracking));
    WDFIOTARGET target = context->IoTarget;
    ExReleaseSpinLockShared(&context->Lock, irql);
    if (watched) {
        SendWatched(Request, target, DruvelDriverEvtWriteCompletion, context);
    } else {
        SendAndForget(Request, target);
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit: %s", watched ? "watched" : "sent on");
}

_Use_decl_annotations_ VOID DruvelDriverEvtIoVolumeDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                                  size_t OutputBufferLength, size_t InputBufferLength,
                                                                  ULONG IoControlCode) {
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: queue %p request %p output %zu input %zu code %08x", (PVOID)Queue,
                (PVOID)Request, OutputBufferLength, InputBufferLength, IoControlCode);
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    switch (IoControlCode) {
        case IOCTL_DISK_COPY_DATA:
            DruvelHandleDiskCopyData(device, Request);
            break;
        case IOCTL_MOUNTDEV_LINK_CREATED:
            DruvelHandleLinkCreated(device, Request);
            break;
        default:
            SendAndForget(Request, WdfDeviceGetIoTarget(device));
            break;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit: code %08x", IoControlCode);
}

_Use_decl_annotations_ VOID DruvelHandleDiskCopyData(WDFDEVICE Device, WDFREQUEST Request) {
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(Device);
    KIRQL irql = ExAcquireSpinLockShared(&context->Lock);
    WDFIOTARGET target = context->IoTarget;
    BOOLEAN watched = context->Tracking != NULL && IsTrackingActive(context->Tracking);
    ExReleaseSpinLockShared(&context->Lock, irql);
    if (watched) {
        SendWatched(Request, target, DruvelDriverEvtCopyDataCompletion, context);
    } else {
        SendAndForget(Request, target);
    }
}

_Use_decl_annotations_ VOID DruvelHandleLinkCreated(WDFDEVICE Device, WDFREQUEST Request) {
    PMOUNTDEV_NAME link = NULL;
    size_t bufferLength = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(MOUNTDEV_NAME), (PVOID*)&link, &bufferLength);
    if (NT_SUCCESS(status)) {
        // The name ends at NameLength bytes, at its first null, or at the end of the buffer.
        SIZE_T limit = link->NameLength / sizeof(WCHAR);
        SIZE_T available = (bufferLength - FIELD_OFFSET(MOUNTDEV_NAME, Name)) / sizeof(WCHAR);
        if (limit > available) {
            limit = available;
        }
        SIZE_T length = 0;
        while (length < limit && link->Name[length] != 0) {
            ++length;
        }
        if (IsVolumeLinkName(link->Name, length)) {
            PVOLUME_NAME_ENTRY entry =
                (PVOLUME_NAME_ENTRY)DruvelAllocatePool(NonPagedPool, sizeof(VOLUME_NAME_ENTRY), DRUVEL_POOL_TAG);
            if (entry != NULL) {
                RtlCopyMemory(entry->Name, link->Name, length * sizeof(WCHAR));
                entry->Name[1] = WIDE('\\');
                if (!LinkVolumeName(DruvelGetVolumeContext(Device), entry)) {
                    DruvelFreePool(entry, DRUVEL_POOL_TAG);
                }
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, "no memory for a volume name entry");
            }
        }
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, "link notification without a name %08x", status);
    }
    SendAndForget(Request, WdfDeviceGetIoTarget(Device));
}

_Use_decl_annotations_ VOID DruvelDriverEvtWriteCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                           PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    NTSTATUS status = Params->IoStatus.Status;
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: request %p, status %08x", (PVOID)Request, status);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(WdfRequestWdmGetIrp(Request));
        RecordCompletedRange((PVOLUME_CONTEXT)Context, (ULONG64)stack->Parameters.Write.ByteOffset.QuadPart,
                             (ULONG64)stack->Parameters.Write.Length);
    }
    WdfRequestComplete(Request, status);
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit");
}

_Use_decl_annotations_ VOID DruvelDriverEvtCopyDataCompletion(WDFREQUEST Request, WDFIOTARGET Target,
                                                              PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    NTSTATUS status = Params->IoStatus.Status;
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: request %p, status %08x", (PVOID)Request, status);
    if (NT_SUCCESS(status)) {
        PIRP irp = WdfRequestWdmGetIrp(Request);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(DISK_COPY_DATA_PARAMETERS)) {
            PDISK_COPY_DATA_PARAMETERS copy = (PDISK_COPY_DATA_PARAMETERS)irp->AssociatedIrp.SystemBuffer;
            RecordCompletedRange((PVOLUME_CONTEXT)Context, (ULONG64)copy->DestinationOffset.QuadPart,
                                 (ULONG64)copy->CopyLength.QuadPart);
        } else {
            // A copy whose parameters cannot be read cannot be recorded: changed blocks would be
            // missed, so the volume's tracking starts over.
            TraceEvents(TRACE_LEVEL_ERROR, "copy-data request with a short parameter block succeeded");
            ResetTrackingOfDevice((PVOLUME_CONTEXT)Context);
        }
    }
    WdfRequestComplete(Request, status);
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit");
}
