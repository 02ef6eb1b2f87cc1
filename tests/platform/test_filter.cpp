// The test-only filter driver (see test_filter.h): driver entry, device add, the volume queue's
// write and device-control handlers with their completion routine, the shutdown preprocess, the
// release-hardware callback and the control device.
#include "tests/platform/test_filter.h"

#include <chrono>

#include "platform/verifier.h"

// Runs a small volume filter whose behaviour tests choose through the knobs and watch through the
// observations. The entry routine creates the driver, the volume collection and, on request, a
// control device; device add then queries each volume, may give it a queue and puts it in the
// collection, and release hardware takes it out again. Writes and device controls pass from the
// volume queue to the target below, unless a knob holds the writes back. Control requests exercise
// the framework, and one of them reads through the first collected volume. VolumesLock guards the
// collection, while a mutex in the observations guards the event list and the held writes.
TestFilterKnobs g_TestFilterKnobs;
// Kept on the heap because it contains a mutex and so cannot be assigned over like the knobs;
// TestFilterReset replaces the whole object.
TestFilterObservations* g_TestFilterSeen = new TestFilterObservations;

namespace {

// State of one driver load. TestFilterDriverEntry clears it first, so handles from an earlier load
// do not carry over.
struct TestFilterGlobals {
    WDFDRIVER Driver;
    WDFCOLLECTION Volumes;
    // Guards Volumes. Zero is the free state, which the value initialization in the entry routine
    // provides.
    EX_SPIN_LOCK VolumesLock;
    WDFDEVICE ControlDevice;
};
TestFilterGlobals g_Filter;

constexpr ULONG kLeakTag = POOL_TAG('T', 'F', 'L', 'K');

// Declaring the callbacks through the framework's function types ties their signatures to it: a
// definition with other parameters would be a separate overload and leave the declared one
// undefined.
EVT_WDF_DRIVER_DEVICE_ADD TestFilterEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestFilterEvtDriverCleanup;
EVT_WDF_DEVICE_PREPARE_HARDWARE TestFilterEvtPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE TestFilterEvtReleaseHardware;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS TestFilterEvtShutdownPreprocess;
EVT_WDF_IO_QUEUE_IO_WRITE TestFilterEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TestFilterEvtIoVolumeDeviceControl;
EVT_WDF_REQUEST_COMPLETION_ROUTINE TestFilterEvtWriteCompletion;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TestFilterEvtIoControlDeviceControl;
EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION TestFilterEvtShutdownNotification;

// Meant for event labels in plain ASCII: the cast drops the upper byte, so U+0141 would turn into
// "A". A null pointer gives an empty string.
std::string Narrow(PCWSTR text) {
    std::string narrow;
    for (; text && *text; ++text) narrow += (char)*text;
    return narrow;
}

// Learns the device's name, GPT attributes and unique id from the stack, as a volume filter does.
VOID QueryVolume(WDFDEVICE Device, PTEST_FILTER_CONTEXT Context) {
    PDEVICE_OBJECT physical = WdfDeviceWdmGetPhysicalDevice(Device);
    ULONG needed = 0;
    // The first call passes no buffer and only asks for the size, so a length mismatch is the
    // expected answer here.
    if (ObQueryNameString(physical, NULL, 0, &needed) == STATUS_INFO_LENGTH_MISMATCH) {
        auto* info = (POBJECT_NAME_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, needed, kLeakTag);
        if (info && NT_SUCCESS(ObQueryNameString(physical, info, needed, &needed))) {
            // Name.Length is in bytes and the copy counts characters, hence the division. The text
            // lies in the queried block, so the copy must come before the free.
            RtlStringCchCopyNW(Context->Name, ARRAYSIZE(Context->Name), info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
        }
        if (info) ExFreePoolWithTag(info, kLeakTag);
    }
    VOLUME_GET_GPT_ATTRIBUTES_INFORMATION gpt = {};
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &gpt, sizeof(gpt));
    Context->GptStatus = WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(Device), NULL, IOCTL_VOLUME_GET_GPT_ATTRIBUTES,
                                                           NULL, &output, NULL, NULL);
    Context->GptAttributes = gpt.GptAttributes;
    // The reply starts with a two-byte length, followed by the id. Zeroing the buffer makes the
    // recorded length 0 when the query writes nothing.
    UCHAR buffer[2 + sizeof(Context->UniqueId)] = {};
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, buffer, sizeof(buffer));
    Context->UniqueIdStatus = WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(Device), NULL,
                                                                IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, NULL, &output, NULL, NULL);
    auto* id = (PMOUNTDEV_UNIQUE_ID)buffer;
    Context->UniqueIdLength = id->UniqueIdLength;
    if (NT_SUCCESS(Context->UniqueIdStatus)) RtlCopyMemory(Context->UniqueId, id->UniqueId, id->UniqueIdLength);
}

NTSTATUS CreateVolumeQueue(WDFDEVICE Device) {
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch lets the write handler run for several requests at once, so what it
    // records must tolerate concurrent calls.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // The framework completes empty writes itself, so they do not reach the handler or its
    // counter.
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoWrite = TestFilterEvtIoWrite;
    if (g_TestFilterKnobs.HandleDeviceControl) config.EvtIoDeviceControl = TestFilterEvtIoVolumeDeviceControl;
    return WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

NTSTATUS TestFilterEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    PAGED_CODE();
    TestFilterNote("add");
    // This and the other settings on DeviceInit must come before WdfDeviceCreate, which consumes
    // the structure.
    WdfFdoInitSetFilter(DeviceInit);
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = TestFilterEvtPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = TestFilterEvtReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    // Shutdown requests reach the callback as raw IRPs, ahead of the framework's own handling. No
    // minor codes are listed, so it applies to all of them.
    WdfDeviceInitAssignWdmIrpPreprocessCallback(DeviceInit, TestFilterEvtShutdownPreprocess, IRP_MJ_SHUTDOWN, NULL, 0);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_FILTER_CONTEXT);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;

    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.DontDisplayInUI = WdfTrue;
    WdfDeviceSetDeviceState(device, &state);

    PTEST_FILTER_CONTEXT context = TestFilterGetContext(device);
    TEST_FILTER_CONTEXT zero = {};
    // Must run before the fields below are filled in, or the comparison would see this function's
    // own writes.
    context->WasZeroAtCreation = RtlEqualMemory(context, &zero, sizeof(zero));
    context->DeviceType = WdfDeviceWdmGetDeviceObject(device)->DeviceType;
    QueryVolume(device, context);
    // With the knob set, the device carries one reference more than the callbacks here give back.
    if (g_TestFilterKnobs.KeepDeviceReference) WdfObjectReference(device);

    status = WdfDeviceCreateDeviceInterface(device, &kTestFilterInterface, NULL);
    if (NT_SUCCESS(status) && g_TestFilterKnobs.CreateQueue) status = CreateVolumeQueue(device);
    if (!NT_SUCCESS(status)) return status;

    // The last step, so a device whose interface or queue could not be created never becomes
    // visible in the collection.
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&g_Filter.VolumesLock);
    status = WdfCollectionAdd(g_Filter.Volumes, device);
    ExReleaseSpinLockExclusive(&g_Filter.VolumesLock, oldIrql);
    return status;
}

NTSTATUS TestFilterEvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    TestFilterNote("prepare");
    return STATUS_SUCCESS;
}

NTSTATUS TestFilterEvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PAGED_CODE();
    TestFilterNote("release:" + Narrow(TestFilterGetContext(Device)->Name));
    // Lookups by index stop finding the volume from here on. ReadFirstSector takes its own
    // reference under the same lock, so a read it has already begun keeps a valid handle.
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&g_Filter.VolumesLock);
    WdfCollectionRemove(g_Filter.Volumes, Device);
    ExReleaseSpinLockExclusive(&g_Filter.VolumesLock, oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS TestFilterEvtShutdownPreprocess(WDFDEVICE Device, PIRP Irp) {
    PAGED_CODE();
    TestFilterNote("shutdown-irp:" + Narrow(TestFilterGetContext(Device)->Name));
    if (g_TestFilterKnobs.ShutdownPassesDown) {
        // The framework needs the stack location skipped before it gets the IRP back, so that the
        // next handler sees the same parameters.
        IoSkipCurrentIrpStackLocation(Irp);
        return WdfDeviceWdmDispatchPreprocessedIrp(Device, Irp);
    }
    // This path ends the request here and the drivers below do not see it. The status goes in
    // first because the IRP must not be touched once completed.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A write takes one of three ways: it is held, sent with a completion routine, or sent and
// forgotten. The counter and the dispatch details are recorded before that choice, so held writes
// are included.
VOID TestFilterEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
    UNREFERENCED_PARAMETER(Length);
    // Checks the IRQL only on request, so a test can choose whether a write arriving at
    // DISPATCH_LEVEL is reported.
    if (g_TestFilterKnobs.PageableWrite) PAGED_CODE();
    g_TestFilterSeen->WritesSeen++;
    g_TestFilterSeen->LastDispatchThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_TestFilterSeen->LastDispatchIrql.store(KeGetCurrentIrql(), std::memory_order_relaxed);
    if (g_TestFilterKnobs.HoldWrites) {
        // Returning without sending or completing leaves the request owned by the driver. Whoever
        // takes it from HeldWrites has to finish it.
        std::lock_guard<std::mutex> guard(g_TestFilterSeen->Mutex);
        g_TestFilterSeen->HeldWrites.push_back(Request);
        return;
    }
    WDFIOTARGET target = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue));
    WDF_REQUEST_SEND_OPTIONS forget;
    WDF_REQUEST_SEND_OPTIONS_INIT(&forget, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    PWDF_REQUEST_SEND_OPTIONS options = WDF_NO_SEND_OPTIONS;
    if (g_TestFilterKnobs.WatchWrites) {
        // Copies the current parameters to the next stack location, so the write goes down
        // unchanged and the completion routine can be attached.
        WdfRequestFormatRequestUsingCurrentType(Request);
        WdfRequestSetCompletionRoutine(Request, TestFilterEvtWriteCompletion, WDF_NO_CONTEXT);
    } else {
        options = &forget;
        // Recorded before the send, because a forgotten request may be gone as soon as the send
        // returns.
        g_TestFilterSeen->LastForgotten.store(Request, std::memory_order_relaxed);
    }
    // A local lock is never contended; taking it serves to raise the IRQL to DISPATCH_LEVEL during
    // the send.
    EX_SPIN_LOCK lock = 0;
    KIRQL oldIrql = PASSIVE_LEVEL;
    if (g_TestFilterKnobs.SendWhileHoldingLock) oldIrql = ExAcquireSpinLockShared(&lock);
    BOOLEAN sent = WdfRequestSend(Request, target, options);
    if (g_TestFilterKnobs.SendWhileHoldingLock) ExReleaseSpinLockShared(&lock, oldIrql);
    // A failed send leaves ownership here, so the request must be completed with the reason. After
    // a successful send it must not be touched again.
    if (!sent) WdfRequestComplete(Request, WdfRequestGetStatus(Request));
}

VOID TestFilterEvtWriteCompletion(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                  WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    UNREFERENCED_PARAMETER(Context);
    // This is the filter's own stack location, which still holds the offset and length of the
    // write. It has to be read before the request is completed.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(WdfRequestWdmGetIrp(Request));
    TestFilterObservations& seen = *g_TestFilterSeen;
    seen.LastCompletionThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    seen.LastCompletionIrql.store(KeGetCurrentIrql(), std::memory_order_relaxed);
    seen.LastCompletionOffset.store(stack->Parameters.Write.ByteOffset.QuadPart, std::memory_order_relaxed);
    seen.LastCompletionLength.store(stack->Parameters.Write.Length, std::memory_order_relaxed);
    seen.LastCompletionStatus.store(Params->IoStatus.Status, std::memory_order_relaxed);
    // Counted after the details are stored and before the request completes, so a sender that sees
    // its write finish finds the count already raised.
    seen.Completions++;
    WdfRequestComplete(Request, Params->IoStatus.Status);
}

VOID TestFilterEvtIoVolumeDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                        size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    UNREFERENCED_PARAMETER(IoControlCode);
    g_TestFilterSeen->DeviceControlsSeen++;
    WDF_REQUEST_SEND_OPTIONS forget;
    WDF_REQUEST_SEND_OPTIONS_INIT(&forget, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue)), &forget)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
    }
}

// Reads the first sector of the first filtered volume through its I/O target, synchronously.
VOID ReadFirstSector(WDFREQUEST Request) {
    PVOID output;
    size_t outputLength;
    // An output buffer under 512 bytes fails here, before any volume is looked up.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 512, &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // The reference is taken under the lock so the volume cannot disappear between lookup and use.
    // The lock must be released before the read, which waits and therefore cannot run at
    // DISPATCH_LEVEL.
    KIRQL oldIrql = ExAcquireSpinLockShared(&g_Filter.VolumesLock);
    WDFDEVICE volume = (WDFDEVICE)WdfCollectionGetItem(g_Filter.Volumes, 0);
    if (volume) WdfObjectReference(volume);
    ExReleaseSpinLockShared(&g_Filter.VolumesLock, oldIrql);
    if (!volume) {
        WdfRequestComplete(Request, STATUS_NO_SUCH_DEVICE);
        return;
    }
    WDF_MEMORY_DESCRIPTOR descriptor;
    // Describes exactly 512 bytes even if the caller offers more, so one sector is read.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, output, 512);
    LONGLONG offset = 0;
    ULONG_PTR read = 0;
    status = WdfIoTargetSendReadSynchronously(WdfDeviceGetIoTarget(volume), NULL, &descriptor, &offset, NULL, &read);
    WdfObjectDereference(volume);
    WdfRequestCompleteWithInformation(Request, status, read);
}

VOID TestFilterEvtIoControlDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                         size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(Queue);
    PAGED_CODE();
    g_TestFilterSeen->LastControlIrql = KeGetCurrentIrql();
    switch (IoControlCode) {
        case TEST_IOCTL_ECHO: {
            // Output byte i is input byte i inverted; the system buffer's bytes past the input must
            // arrive poisoned (never zeros), else the request fails.
            PVOID input;
            PVOID output;
            // At least one input byte is required, so an empty echo fails. The next call demands
            // room for the whole input in the output.
            NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &input, NULL);
            if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(Request, InputBufferLength, &output, NULL);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(Request, status);
                return;
            }
            auto* bytes = (PUCHAR)input;
            // Input and output share one buffer, so this check must precede the inversion. With 3
            // bytes in and 8 out it looks at bytes 3 to 7.
            for (size_t i = InputBufferLength; i < OutputBufferLength; ++i) {
                if (bytes[i] != VERIFIER_POISON_BYTE) status = STATUS_IO_DEVICE_ERROR;
            }
            // Works in place because each byte is read before its own position is written: 0x0F
            // becomes 0xF0.
            for (size_t i = 0; i < InputBufferLength; ++i) ((PUCHAR)output)[i] = (UCHAR)~bytes[i];
            WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? InputBufferLength : 0);
            return;
        }
        case TEST_IOCTL_SLOW: {
            int inside = ++g_TestFilterSeen->ControlInside;
            int seen = g_TestFilterSeen->ControlMaxInside.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so with 2 inside
            // the loop ends once 2 is stored or another thread has stored 2 or more.
            while (inside > seen && !g_TestFilterSeen->ControlMaxInside.compare_exchange_weak(seen, inside)) {
            }
            // Stretches the time inside the handler, so overlapping calls would show up in the
            // maximum.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Must come before completion, which lets the sequential queue deliver the next
            // request; decrementing later could record an overlap that never happened.
            --g_TestFilterSeen->ControlInside;
            WdfRequestComplete(Request, STATUS_SUCCESS);
            return;
        }
        case TEST_IOCTL_READ_ONLY:
        case TEST_IOCTL_WRITE_ONLY:
            WdfRequestComplete(Request, STATUS_SUCCESS);
            return;
        case TEST_IOCTL_COMPLETE_TWICE:
            WdfRequestComplete(Request, STATUS_SUCCESS);
            WdfRequestComplete(Request, STATUS_SUCCESS);
            return;
        case TEST_IOCTL_READ_FIRST_SECTOR:
            ReadFirstSector(Request);
            return;
        default:
            WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
            return;
    }
}

VOID TestFilterEvtShutdownNotification(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    PAGED_CODE();
    // Differs from the volumes' "shutdown-irp" event, so a test can tell the two notification
    // paths apart and check their order.
    TestFilterNote("shutdown-notify");
}

VOID TestFilterEvtDriverCleanup(WDFOBJECT Driver) {
    UNREFERENCED_PARAMETER(Driver);
    TestFilterNote("driver-cleanup");
}

// The control device: named, protected, exclusive, with a symbolic link and a sequential queue.
NTSTATUS CreateControlDevice(WDFDRIVER Driver) {
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, TEST_CONTROL_SDDL);
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(Driver, &sddl);
    if (!init) return STATUS_INSUFFICIENT_RESOURCES;
    WdfDeviceInitSetExclusive(init, TRUE);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TEST_CONTROL_DEVICE_NAME);
    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    WDFDEVICE device = NULL;
    if (NT_SUCCESS(status)) {
        WdfControlDeviceInitSetShutdownNotification(init, TestFilterEvtShutdownNotification, WdfDeviceShutdown);
        // On success the framework takes over init and sets it to null; the cleanup below relies
        // on that.
        status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, TEST_CONTROL_LINK_NAME);
        status = WdfDeviceCreateSymbolicLink(device, &link);
    }
    if (NT_SUCCESS(status)) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
        config.EvtIoDeviceControl = TestFilterEvtIoControlDeviceControl;
        status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    }
    // Just one of the two is left to release: init if the device was never created, otherwise the
    // device, whose deletion also removes its queue.
    if (!NT_SUCCESS(status)) {
        if (init) WdfDeviceInitFree(init);
        if (device) WdfObjectDelete(device);
        return status;
    }
    // The framework rejects I/O to a control device until this call, so the link and the queue
    // must already exist.
    WdfControlFinishInitializing(device);
    g_Filter.ControlDevice = device;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TestFilterDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    g_Filter = TestFilterGlobals{};
    // The pointer is dropped, so with the knob set 24 bytes stay allocated under kLeakTag after
    // the driver is gone.
    if (g_TestFilterKnobs.LeakPoolBlock) ExAllocatePoolWithTag(NonPagedPool, 24, kLeakTag);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TestFilterEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = TestFilterEvtDriverCleanup;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &g_Filter.Driver);
    // Must exist before the entry routine returns, since device add puts volumes into it.
    if (NT_SUCCESS(status)) status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &g_Filter.Volumes);
    if (NT_SUCCESS(status) && g_TestFilterKnobs.CreateControlDevice) status = CreateControlDevice(g_Filter.Driver);
    TestFilterNote(NT_SUCCESS(status) ? "entry" : "entry-failed");
    return status;
}

// Returns null when the index is past the end. Unlike ReadFirstSector it takes no reference, so
// the caller must make sure the volume stays present while using the handle.
WDFDEVICE TestFilterVolume(ULONG index) {
    KIRQL oldIrql = ExAcquireSpinLockShared(&g_Filter.VolumesLock);
    auto device = (WDFDEVICE)WdfCollectionGetItem(g_Filter.Volumes, index);
    ExReleaseSpinLockShared(&g_Filter.VolumesLock, oldIrql);
    return device;
}

// Call only while no callback can run: they use the observations pointer without a lock. Requests
// still listed in HeldWrites are forgotten and not completed.
void TestFilterReset() {
    g_TestFilterKnobs = TestFilterKnobs{};
    delete g_TestFilterSeen;
    g_TestFilterSeen = new TestFilterObservations;
}

// Returns a copy made under the mutex, so the caller can examine it while callbacks keep adding
// events.
std::vector<std::string> TestFilterEvents() {
    std::lock_guard<std::mutex> guard(g_TestFilterSeen->Mutex);
    return g_TestFilterSeen->Events;
}

// Takes the observations' mutex, which is not recursive, so it must not be called by code that
// already holds it.
void TestFilterNote(const std::string& event) {
    std::lock_guard<std::mutex> guard(g_TestFilterSeen->Mutex);
    g_TestFilterSeen->Events.push_back(event);
}
