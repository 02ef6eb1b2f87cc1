// Volume attachment and detachment.
#include "filter/attach.h"

#include "base/pool.h"
#include "base/trace.h"
#include "filter/write_path.h"
#include "persist/persisted_image.h"

// Puts a filter device on each volume stack the framework offers and decides whether its writes
// are tracked. Device add leads to DruvelDriverCreateDevice, which classifies the device, fills
// its VOLUME_CONTEXT, restores saved state, creates the queue and adds the device to the driver's
// VolumeCollection as the last step. A device turned down on the way keeps a zeroed context, so
// the release and shutdown callbacks tell it apart by Signature. Context->Lock covers the live
// bitmap group, and the driver context's CollectionLock covers the collection and
// SnapshotInProgress.
const GUID GUID_DEVINTERFACE_TRACKED_VOLUME = {0x8FAAD72A, 0x0AE9, 0x4088, {0xB9, 0x6C, 0x94, 0x06, 0xA8, 0x9D, 0x90, 0x5B}};

namespace {

// Size of the first unique-id query's buffer; the retry uses UniqueIdLength + 5 bytes.
constexpr SIZE_T kUniqueIdBufferSize = 128;

// Releases the persistence resources of a volume context: unique id, open bitmap file, extents.
// The live group is taken out under the lock, as the reset request does, so the two never close
// the same handle.
VOID ReleasePersistenceResources(PVOLUME_CONTEXT Context) {
    KIRQL irql = ExAcquireSpinLockExclusive(&Context->Lock);
    HANDLE file = Context->BitmapFileHandle;
    PRETRIEVAL_POINTERS_BUFFER extents = Context->FileExtents;
    Context->BitmapFileHandle = NULL;
    Context->FileExtents = NULL;
    ExReleaseSpinLockExclusive(&Context->Lock, irql);
    // Closed and freed only after the lock is released: holding a spin lock raises the IRQL to
    // DISPATCH_LEVEL, while ZwClose requires PASSIVE_LEVEL.
    if (file != NULL) {
        ZwClose(file);
    }
    if (extents != NULL) {
        DruvelFreePool(extents, DRUVEL_POOL_TAG);
    }
    // The id and the persisted extents are handled outside the lock. Each pointer is cleared after
    // its free, so a second call finds nothing left to release.
    if (Context->UniqueId != NULL) {
        DruvelFreePool(Context->UniqueId, DRUVEL_POOL_TAG);
        Context->UniqueId = NULL;
    }
    if (Context->PersistedFileInfo.FileExtents != NULL) {
        DruvelFreePool(Context->PersistedFileInfo.FileExtents, DRUVEL_POOL_TAG);
        Context->PersistedFileInfo.FileExtents = NULL;
    }
}

// Undoes an admission that could not be completed: the framework deletes the device without a
// release-hardware callback, so everything the context owns is released here.
VOID AbandonAdmittedContext(PVOLUME_CONTEXT Context) {
    ReleasePersistenceResources(Context);
    CleanupVolumeContext(&Context);
}

// The lock is dropped before the return, so the answer can be out of date by the time the caller
// acts on it.
BOOLEAN IsSnapshotInProgress() {
    KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
    BOOLEAN inProgress = g_DriverContext->SnapshotInProgress;
    ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
    return inProgress;
}

// Does nothing for an ordinary volume or a context without tracking, so callers need not check the
// device type first.
VOID MarkSnapshotLogLost(PVOLUME_CONTEXT Context) {
    if (Context->DeviceType == FILE_DEVICE_VIRTUAL_DISK && Context->Tracking != NULL) {
        Context->Tracking->SnapshotWriteLogStatus = SNAPSHOT_LOG_LOST;
    }
}

}  // namespace

// Without a driver context this returns STATUS_SUCCESS and creates no device, so the volume stack
// comes up without the filter instead of failing.
_Use_decl_annotations_ NTSTATUS DruvelDriverEvtHandleAddedDevice(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Driver);
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry");
    NTSTATUS status = STATUS_SUCCESS;
    // A driver whose entry gave up after creating its framework object stays inert: it attaches
    // to nothing.
    if (g_DriverContext != NULL) {
        status = DruvelDriverCreateDevice(DeviceInit);
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit %08x", status);
    return status;
}

// Everything set through DeviceInit has to come before WdfDeviceCreate, which consumes it.
// Failures up to InitializeVolumeContext return directly; later ones that count go through Exit,
// because the context then owns resources.
_Use_decl_annotations_ NTSTATUS DruvelDriverCreateDevice(PWDFDEVICE_INIT DeviceInit) {
    PAGED_CODE();
    WdfFdoInitSetFilter(DeviceInit);

    WDF_PNPPOWER_EVENT_CALLBACKS pnpCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpCallbacks);
    pnpCallbacks.EvtDeviceReleaseHardware = DruvelDriverEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpCallbacks);

    (void)WdfDeviceInitAssignWdmIrpPreprocessCallback(DeviceInit, DruvelDriverEvtShutdownIrpPreprocess,
                                                      IRP_MJ_SHUTDOWN, NULL, 0);

    KIRQL irql;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, VOLUME_CONTEXT);
    WDFDEVICE device = NULL;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "WdfDeviceCreate failed %08x", status);
        return status;
    }

    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.DontDisplayInUI = WdfTrue;
    WdfDeviceSetDeviceState(device, &state);

    PVOLUME_CONTEXT context = DruvelGetVolumeContext(device);
    // Clears Signature too, which marks the device as not admitted until InitializeVolumeContext
    // has run.
    RtlZeroMemory(context, sizeof(*context));
    context->DeviceType = WdfDeviceWdmGetDeviceObject(device)->DeviceType;
    // A shadow copy can report FILE_DEVICE_DISK like an ordinary volume, so the GPT attribute
    // decides. From here on FILE_DEVICE_VIRTUAL_DISK selects the snapshot handling, including the
    // queue without a device-control handler.
    if (context->DeviceType == FILE_DEVICE_DISK && IsShadowCopyVolume(device)) {
        context->DeviceType = FILE_DEVICE_VIRTUAL_DISK;
    }
    // A shadow copy that appears while no snapshot is in progress is not tracked. The device stays
    // in the stack without a queue, and the framework passes its requests down.
    if (context->DeviceType == FILE_DEVICE_VIRTUAL_DISK && !IsSnapshotInProgress()) {
        return STATUS_SUCCESS;
    }
    if (context->DeviceType != FILE_DEVICE_DISK && context->DeviceType != FILE_DEVICE_VIRTUAL_DISK) {
        return STATUS_SUCCESS;
    }

    // Must precede QueryVolumeUniqueId, which sends its request through Context->IoTarget.
    InitializeVolumeContext(context, device);
    context->DeviceName[0] = 0;
    if (QueryDeviceObjectName(context->DeviceName, device) != STATUS_SUCCESS) {
        // Writes on an unnamed shadow copy cannot be tied to it by the agent: its log is lost.
        MarkSnapshotLogLost(context);
    }
    context->UniqueId = NULL;
    // Restoring needs the unique id, so a failed query skips it. Neither failure stops the
    // admission: the volume is then attached without restored state.
    if (g_DriverContext->PersistAcrossReboot && QueryVolumeUniqueId(context) == STATUS_SUCCESS) {
        (void)DruvelRestorePersistedState(context);
    }

    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_TRACKED_VOLUME, NULL);
    if (NT_SUCCESS(status)) {
        status = DruvelDriverSetCallbackFunctions(device, context->DeviceType);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "queue creation failed %08x", status);
            goto Exit;
        }
    } else {
        // Without a queue no write reaches this device: a shadow copy's log could not be trusted.
        TraceEvents(TRACE_LEVEL_ERROR, "device interface failed %08x: no queue", status);
        // This failure is not fatal: status is overwritten by the result of WdfCollectionAdd
        // below, so the device can still be admitted without a queue.
        MarkSnapshotLogLost(context);
    }

    // Published last, so code that walks the collection under this lock finds a context whose
    // setup is finished.
    irql = ExAcquireSpinLockExclusive(&g_DriverContext->CollectionLock);
    status = WdfCollectionAdd(g_DriverContext->VolumeCollection, device);
    ExReleaseSpinLockExclusive(&g_DriverContext->CollectionLock, irql);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "WdfCollectionAdd failed %08x", status);
    }
Exit:
    // On both ways to a failure here the device is not in the collection, so the context can be
    // released without removing it first.
    if (!NT_SUCCESS(status)) {
        AbandonAdmittedContext(context);
    }
    return status;
}

// Takes the target from the device, not from the context, because it runs before the context is
// initialized. The request is synchronous and has no timeout. A failed query leaves the device
// classified as an ordinary volume.
_Use_decl_annotations_ BOOLEAN IsShadowCopyVolume(WDFDEVICE Device) {
    PAGED_CODE();
    VOLUME_GET_GPT_ATTRIBUTES_INFORMATION attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &attributes, sizeof(attributes));
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(Device), NULL,
                                                        IOCTL_VOLUME_GET_GPT_ATTRIBUTES, NULL, &output, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    return (attributes.GptAttributes & GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY) != 0;
}

_Use_decl_annotations_ NTSTATUS QueryDeviceObjectName(PWCHAR Destination, WDFDEVICE Device) {
    PAGED_CODE();
    PDEVICE_OBJECT physical = WdfDeviceWdmGetPhysicalDevice(Device);
    ULONG needed = 0;
    // The first call passes no buffer and only learns the size; STATUS_INFO_LENGTH_MISMATCH is
    // therefore the expected answer.
    NTSTATUS status = ObQueryNameString(physical, NULL, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH || needed == 0) {
        return status;
    }
    const ULONG blockSize = needed * 2;
    POBJECT_NAME_INFORMATION name =
        (POBJECT_NAME_INFORMATION)DruvelAllocatePool(NonPagedPool, blockSize, DRUVEL_POOL_TAG);
    if (name == NULL) {
        // No separate memory status is reported; the caller only distinguishes STATUS_SUCCESS from
        // the rest.
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    status = ObQueryNameString(physical, name, blockSize, &needed);
    // Name.Length counts bytes and the copy takes characters: 46 bytes give 23. The copy's own
    // result is dropped, so a name that had to be cut still counts as success.
    if (NT_SUCCESS(status)) {
        (void)RtlStringCchCopyNW(Destination, DEVICE_NAME_CHARS, name->Name.Buffer,
                                 name->Name.Length / sizeof(WCHAR));
    }
    DruvelFreePool(name, DRUVEL_POOL_TAG);
    return status;
}

_Use_decl_annotations_ NTSTATUS QueryVolumeUniqueId(PVOLUME_CONTEXT Context) {
    PAGED_CODE();
    SIZE_T bufferSize = kUniqueIdBufferSize;
    BOOLEAN retried = FALSE;
    // Runs at most twice: once with 128 bytes and once with the size the first answer asked for.
    for (;;) {
        PMOUNTDEV_UNIQUE_ID id = (PMOUNTDEV_UNIQUE_ID)DruvelAllocatePool(NonPagedPool, bufferSize, DRUVEL_POOL_TAG);
        if (id == NULL) {
            return TRACK_STATUS_NO_MEMORY;
        }
        WDF_MEMORY_DESCRIPTOR output;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, id, (ULONG)bufferSize);
        NTSTATUS status = WdfIoTargetSendIoctlSynchronously(Context->IoTarget, NULL, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID,
                                                            NULL, &output, NULL, NULL);
        if (NT_SUCCESS(status)) {
            // The buffer now belongs to the context; ReleasePersistenceResources frees it.
            Context->UniqueId = id;
            return STATUS_SUCCESS;
        }
        // Read before the buffer is freed, and used only after STATUS_BUFFER_OVERFLOW, when the
        // length needed has been filled in.
        const USHORT idLength = id->UniqueIdLength;
        DruvelFreePool(id, DRUVEL_POOL_TAG);
        if (status != STATUS_BUFFER_OVERFLOW) {
            return status;
        }
        if (retried) {
            return STATUS_BUFFER_OVERFLOW;
        }
        // The id follows a two-byte length field, so a 200-byte id needs 202 bytes and gets 205.
        // Widening to SIZE_T first keeps the sum from wrapping at 16 bits.
        bufferSize = (SIZE_T)idLength + 5;
        retried = TRUE;
    }
}

_Use_decl_annotations_ NTSTATUS DruvelDriverSetCallbackFunctions(WDFDEVICE Device, ULONG DeviceType) {
    PAGED_CODE();
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfUseDefault;
    // The framework completes zero-length writes itself, so the write handler does not see them.
    config.AllowZeroLengthRequests = FALSE;
    // Sets no limit on the requests presented at once; the handlers can run concurrently and rely
    // on the context's locks.
    config.Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
    config.EvtIoWrite = DruvelDriverEvtIoWrite;
    // Copy-data and link-created requests are intercepted on ordinary volumes only. On a shadow
    // copy the framework forwards device controls, since a filter's unhandled request types go to
    // the next lower driver.
    if (DeviceType == FILE_DEVICE_DISK) {
        config.EvtIoDeviceControl = DruvelDriverEvtIoVolumeDeviceControl;
    }
    NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "WdfIoQueueCreate failed %08x", status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS DruvelDriverEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry");
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(Device);
    // A device that was attached but not admitted owns nothing of ours.
    if (context != NULL && context->Signature == VOLUME_CONTEXT_SIGNATURE) {
        if (g_DriverContext->PersistAcrossReboot) {
            ReleasePersistenceResources(context);
        }
        // Removal comes before CleanupVolumeContext, so a walk of the collection under the lock
        // cannot reach a context that is being torn down.
        KIRQL irql = ExAcquireSpinLockExclusive(&g_DriverContext->CollectionLock);
        WdfCollectionRemove(g_DriverContext->VolumeCollection, Device);
        ExReleaseSpinLockExclusive(&g_DriverContext->CollectionLock, irql);
        CleanupVolumeContext(&context);
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit");
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelDriverEvtShutdownIrpPreprocess(WDFDEVICE Device, PIRP Irp) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry: device %p", (PVOID)Device);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    PVOLUME_CONTEXT context = DruvelGetVolumeContext(Device);
    // Signature is tested before the other fields because a device that was not admitted has no
    // usable context. Shadow copies and volumes that have not learned a link name are not
    // persisted.
    if (context != NULL && context->Signature == VOLUME_CONTEXT_SIGNATURE && context->DeviceType == FILE_DEVICE_DISK &&
        FirstVolumeName(context) != NULL) {
        (void)DruvelPersistBitmapOnShutdown(context);
    }
    // Completed only after the bitmap call has returned, whose result does not change the IRP's
    // status. The IRP must not be touched after this line.
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit");
    return STATUS_SUCCESS;
}
