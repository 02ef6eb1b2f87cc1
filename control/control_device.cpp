// Control device creation and the dispatcher of the agent's requests.
#include "control/control_device.h"

#include "base/trace.h"
#include "control/query_requests.h"
#include "control/snapshot_requests.h"
#include "control/track_requests.h"
#include "driver/contexts.h"
#include "driver/settings.h"

// Brings up the device object that control requests arrive on, tears it down, and routes each
// request by its control code. Creation goes from an init structure to a device, a symbolic link
// and a queue, and records the device in g_DriverContext only once all of them exist; a failed
// step jumps to one exit that undoes the work so far. The dispatcher passes the request on to the
// chosen handler, or completes it itself when the code is unknown.
_Use_decl_annotations_ NTSTATUS DruvelDriverCreateControlDevice(WDFDRIVER Driver) {
    PAGED_CODE();
    if (g_DriverContext->ControlDevice != NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    WDFDEVICE device = NULL;
    UNICODE_STRING sddl;
    UNICODE_STRING name;
    UNICODE_STRING link;
    RtlInitUnicodeString(&sddl, DRUVEL_CONTROL_DEVICE_SDDL);
    RtlInitUnicodeString(&name, DRUVEL_CONTROL_DEVICE_NAME);
    RtlInitUnicodeString(&link, DRUVEL_CONTROL_DEVICE_LINK);

    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(Driver, &sddl);
    if (init == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Failed;
    }
    WdfDeviceInitSetExclusive(init, TRUE);
    status = WdfDeviceInitAssignName(init, &name);
    if (!NT_SUCCESS(status)) {
        goto Failed;
    }
    WdfControlDeviceInitSetShutdownNotification(init, DruvelDriverEvtDeviceShutdownNotification, WdfDeviceShutdown);
    status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        goto Failed;
    }
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (!NT_SUCCESS(status)) {
        goto Failed;
    }
    {
        // As the default queue it receives the device's control requests; being a child object it
        // is deleted with the device, so no handle is kept.
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
        config.PowerManaged = WdfUseDefault;
        config.EvtIoDeviceControl = DruvelDriverEvtIoControlDeviceControl;
        status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
        if (!NT_SUCCESS(status)) {
            goto Failed;
        }
    }
    // The framework delivers no I/O to a control device before this call, so the queue is in place
    // when the first request arrives.
    WdfControlFinishInitializing(device);
    g_DriverContext->ControlDevice = device;
    return STATUS_SUCCESS;

Failed:
    TraceEvents(TRACE_LEVEL_ERROR, "control device creation failed %08x", status);
    // WdfDeviceCreate clears init once it owns it.
    if (init != NULL) {
        WdfDeviceInitFree(init);
    }
    // A link or queue failure arrives with init already NULL and device set, an earlier one with
    // device still NULL, so at most one of the two is released.
    if (device != NULL) {
        WdfObjectDelete(device);
    }
    return status;
}

VOID DruvelDriverDeleteControlDevice() {
    PAGED_CODE();
    // Clearing the record lets a later create call build a new device instead of returning at its
    // first check.
    if (g_DriverContext->ControlDevice != NULL) {
        WdfObjectDelete(g_DriverContext->ControlDevice);
        g_DriverContext->ControlDevice = NULL;
    }
}

_Use_decl_annotations_ VOID DruvelDriverEvtIoControlDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                                   size_t OutputBufferLength, size_t InputBufferLength,
                                                                   ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(Queue);
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: code %08x, input %zu, output %zu", IoControlCode, InputBufferLength,
                OutputBufferLength);
    switch (IoControlCode) {
        case IOCTL_TRACK_RESET:
            HandleTrackReset(Request);
            break;
        case IOCTL_TRACK_SNAPSHOT_BEGIN:
            HandleSnapshotBegin(Request);
            break;
        case IOCTL_TRACK_SNAPSHOT_COMPLETE:
            HandleSnapshotComplete(Request);
            break;
        case IOCTL_TRACK_GET_BITMAP:
            HandleGetBitmap(Request, OutputBufferLength);
            break;
        case IOCTL_TRACK_LIST_VOLUMES:
            HandleListVolumes(Request, OutputBufferLength);
            break;
        case IOCTL_TRACK_QUERY_VOLUME:
            HandleQueryVolume(Request);
            break;
        case IOCTL_TRACK_GET_COUNTS:
            HandleGetCounts(Request);
            break;
        default:
            // The sequential queue holds back the next request until this one is completed, so an
            // unknown code must be completed too.
            WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
            break;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit: code %08x", IoControlCode);
}
