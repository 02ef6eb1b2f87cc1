// Driver entry and the cleanup of the framework driver object.
#include "filter/driver_entry.h"

#include "base/pool.h"
#include "base/trace.h"
#include "control/control_device.h"
#include "driver/contexts.h"
#include "driver/settings.h"
#include "filter/attach.h"

namespace {

// Frees the driver context and its registry path copy, and clears g_DriverContext.
VOID FreeDriverContext() {
    if (g_DriverContext == NULL) {
        return;
    }
    if (g_DriverContext->RegistryPath.Buffer != NULL) {
        DruvelFreePool(g_DriverContext->RegistryPath.Buffer, DRUVEL_POOL_TAG);
    }
    DruvelFreePool(g_DriverContext, DRUVEL_POOL_TAG);
    g_DriverContext = NULL;
}

// A load that tracks nothing still counts in the load counter: writes of this boot go unrecorded,
// so the image the boot before wrote must not pass for the previous boot's at the next one.
VOID CountInactiveLoad(PUNICODE_STRING RegistryPath) {
    ULONG64 incarnation;
    (void)IncrementLoadCounter(RegistryPath, &incarnation);
}

// The steps of driver entry after tracing started; every path leaves the driver loaded.
VOID DruvelDriverContextInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry");
    NTSTATUS status;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_DRIVER_CONFIG config;

    g_DriverContext = (PDRIVER_CONTEXT)DruvelAllocatePool(NonPagedPool, sizeof(DRIVER_CONTEXT), DRUVEL_POOL_TAG);
    if (g_DriverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no memory for the driver context");
        CountInactiveLoad(RegistryPath);
        WPP_CLEANUP(DriverObject);
        return;
    }
    g_DriverContext->SnapshotInProgress = FALSE;
    {
        const USHORT size = (USHORT)(RegistryPath->Length + sizeof(WCHAR));
        g_DriverContext->RegistryPath.Buffer = (PWSTR)DruvelAllocatePool(NonPagedPool, size, DRUVEL_POOL_TAG);
        if (g_DriverContext->RegistryPath.Buffer == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "no memory for the registry path");
            CountInactiveLoad(RegistryPath);
            goto GiveUpBeforeFramework;
        }
        g_DriverContext->RegistryPath.Length = size;
        g_DriverContext->RegistryPath.MaximumLength = size;
        RtlCopyUnicodeString(&g_DriverContext->RegistryPath, RegistryPath);
    }
    // A load the registry did not record (the count unread, unwritten or unsaved) runs as
    // incarnation 0: the next load takes the same number again, so nothing of this one may serve
    // it (the restore and the metadata write treat 0 so).
    if (!NT_SUCCESS(UpdateDriverIncarnationId(&g_DriverContext->DriverIncarnationId))) {
        g_DriverContext->DriverIncarnationId = 0;
    }
    ReadPersistenceSettings(&g_DriverContext->PersistAcrossReboot, &g_DriverContext->PersistAcrossMultipleReboots);
    if (IsBootFailureLimitReached()) {
        goto GiveUpBeforeFramework;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = DruvelDriverEvtContextCleanup;
    WDF_DRIVER_CONFIG_INIT(&config, DruvelDriverEvtHandleAddedDevice);
    status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &g_DriverContext->Driver);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "WdfDriverCreate failed %08x", status);
        goto GiveUpBeforeFramework;
    }
    status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &g_DriverContext->VolumeCollection);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "WdfCollectionCreate failed %08x", status);
        goto GiveUp;
    }
    status = DruvelDriverCreateControlDevice(g_DriverContext->Driver);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "control device failed %08x", status);
        WdfObjectDelete(g_DriverContext->VolumeCollection);
        goto GiveUp;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit");
    return;

GiveUpBeforeFramework:
    WPP_CLEANUP(DriverObject);
GiveUp:
    // With the framework driver object in place the device-add callback finds no driver context
    // and attaches to nothing; its cleanup callback stops tracing.
    FreeDriverContext();
}

}  // namespace

extern "C" _Use_decl_annotations_ NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    DruvelDriverContextInitialize(DriverObject, RegistryPath);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ VOID DruvelDriverEvtContextCleanup(WDFOBJECT Driver) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry");
    WPP_CLEANUP(WdfDriverWdmGetDriverObject((WDFDRIVER)Driver));
    // The driver is unloading: no callback runs after this one.
    FreeDriverContext();
}
