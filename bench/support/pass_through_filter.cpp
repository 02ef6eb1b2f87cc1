/*
 * Driver entry registers a device-add callback, which gives each filter device a default queue;
 * writes from that queue go down asynchronously and are finished in the completion routine, with
 * no state shared between requests.
 */
#include "bench/support/pass_through_filter.h"

namespace {

EVT_WDF_DRIVER_DEVICE_ADD PassThroughEvtDeviceAdd;
EVT_WDF_IO_QUEUE_IO_WRITE PassThroughEvtIoWrite;
EVT_WDF_REQUEST_COMPLETION_ROUTINE PassThroughEvtWriteCompletion;

VOID PassThroughEvtWriteCompletion(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                   WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Context);
    WdfRequestComplete(Request, Params->IoStatus.Status);
}

VOID PassThroughEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Length);
    WDFIOTARGET target = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue));
    WdfRequestFormatRequestUsingCurrentType(Request);
    WdfRequestSetCompletionRoutine(Request, PassThroughEvtWriteCompletion, WDF_NO_CONTEXT);
    // When the send fails, the completion routine does not run, so the request is completed here
    // with the send's status; each request is thus completed on exactly one path.
    if (!WdfRequestSend(Request, target, WDF_NO_SEND_OPTIONS)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
    }
}

NTSTATUS PassThroughEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    // Must come before WdfDeviceCreate, which consumes DeviceInit.
    WdfFdoInitSetFilter(DeviceInit);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch lets further writes arrive while earlier ones are still below. Request
    // types without a handler here are forwarded down by the framework, because the device is
    // marked as a filter.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoWrite = PassThroughEvtIoWrite;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

}  // namespace

NTSTATUS PassThroughFilterDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, PassThroughEvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
