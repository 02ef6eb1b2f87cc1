// Driver-wide settings and the boot-failure guard, read once per load from the service key.
#include "driver/settings.h"

#include "base/pool.h"
#include "base/portable.h"
#include "base/registry.h"
#include "base/trace.h"
#include "driver/contexts.h"

namespace {

// Reads a REG_DWORD switch; TRUE (persistence on) when it is missing, unreadable or 0.
BOOLEAN ReadPersistenceSwitch(HANDLE Key, PCWSTR Name) {
    ULONG disabled = 0;
    REGISTRY_VALUE_DESCRIPTOR value = {Name, REG_DWORD, &disabled, sizeof(disabled)};
    // A failed read takes the default, so only a stored nonzero number, such as 1, turns
    // persistence off.
    if (!NT_SUCCESS(QueryRegistryValue(Key, &value))) {
        return TRUE;
    }
    return disabled == 0;
}

// "0" with its terminating null.
const WCHAR kCounterReset[] = WIDE("0");

}  // namespace

// Works on the path copy in the driver context, so that copy must be filled in first.
_Use_decl_annotations_ NTSTATUS UpdateDriverIncarnationId(PULONG64 IncarnationId) {
    PAGED_CODE();
    return IncrementLoadCounter(&g_DriverContext->RegistryPath, IncarnationId);
}

_Use_decl_annotations_ NTSTATUS IncrementLoadCounter(PUNICODE_STRING ServiceKeyPath, PULONG64 IncarnationId) {
    PAGED_CODE();
    *IncarnationId = 0;
    HANDLE key = NULL;
    NTSTATUS status = OpenRegistryKey(ServiceKeyPath, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot open the service key %08x", status);
        return status;
    }
    ULONG64 previous = 0;
    REGISTRY_VALUE_DESCRIPTOR value = {DRIVER_INCARNATION_ID_VALUE, REG_QWORD, &previous, sizeof(previous)};
    status = QueryRegistryValue(key, &value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        previous = 0;
    } else if (!NT_SUCCESS(status)) {
        ZwClose(key);
        return status;
    }
    ULONG64 next = previous + 1;
    *IncarnationId = next;
    value.Data = &next;
    status = SetRegistryValue(key, &value);
    // The count is on disk before any volume resumes tracking: after a crash that lost it, the next
    // load would take this load's number again and the image of the load before this one would
    // pass for the previous boot's.
    if (NT_SUCCESS(status)) {
        status = FlushRegistryKey(key);
    }
    ZwClose(key);
    return status;
}

// The second switch is read only while the first leaves persistence on; a first switch of 1 makes
// both outputs FALSE.
_Use_decl_annotations_ VOID ReadPersistenceSettings(PBOOLEAN AcrossReboot, PBOOLEAN AcrossMultipleReboots) {
    PAGED_CODE();
    HANDLE key = NULL;
    if (!NT_SUCCESS(OpenRegistryKey(&g_DriverContext->RegistryPath, &key))) {
        *AcrossReboot = TRUE;
        *AcrossMultipleReboots = TRUE;
        return;
    }
    *AcrossReboot = ReadPersistenceSwitch(key, DISABLE_ACROSS_REBOOT_VALUE);
    *AcrossMultipleReboots = *AcrossReboot ? ReadPersistenceSwitch(key, DISABLE_ACROSS_MULTIPLE_REBOOTS_VALUE) : FALSE;
    ZwClose(key);
}

BOOLEAN IsBootFailureLimitReached() {
    PAGED_CODE();
    BOOLEAN limitReached = TRUE;
    HANDLE key = NULL;
    UNICODE_STRING count = {0, 0, NULL};
    UNICODE_STRING name;
    ULONG needed = 0;
    ULONG value = 0;
    NTSTATUS status = OpenRegistryKey(&g_DriverContext->RegistryPath, &key);
    if (!NT_SUCCESS(status)) {
        key = NULL;
        goto Exit;
    }
    RtlInitUnicodeString(&name, BOOT_FAILURE_COUNTER_VALUE);
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, NULL, 0, &needed);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        status = ZwSetValueKey(key, &name, 0, REG_SZ, (PVOID)kCounterReset, sizeof(kCounterReset));
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    } else if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_SUCCESS) {
        goto Exit;
    }
    if (!NT_SUCCESS(QueryRegistryString(key, BOOT_FAILURE_COUNTER_VALUE, &count))) {
        goto Exit;
    }
    if (!NT_SUCCESS(RtlUnicodeStringToInteger(&count, 10, &value)) || value == BOOT_FAILURE_LIMIT) {
        goto Exit;
    }
    // The successor goes into the buffer that held the stored text; a count that no longer fits
    // there keeps the filter off for this boot.
    RtlZeroMemory(count.Buffer, count.MaximumLength);
    count.Length = 0;
    if (!NT_SUCCESS(RtlIntegerToUnicodeString(value + 1, 10, &count))) {
        goto Exit;
    }
    // The count is saved at once: a crash that lost it would let the guard count too few loads.
    if (NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_SZ, count.Buffer, count.Length)) &&
        NT_SUCCESS(FlushRegistryKey(key))) {
        limitReached = FALSE;
    }
Exit:
    if (count.Buffer != NULL) {
        DruvelFreePool(count.Buffer, DRUVEL_POOL_TAG);
    }
    if (key != NULL) {
        ZwClose(key);
    }
    return limitReached;
}

_Use_decl_annotations_ NTSTATUS ResetBootFailureCounter(PUNICODE_STRING Path) {
    PAGED_CODE();
    HANDLE key = NULL;
    NTSTATUS status = OpenRegistryKey(Path, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot open the service key %08x", status);
        return status;
    }
    REGISTRY_VALUE_DESCRIPTOR value = {BOOT_FAILURE_COUNTER_VALUE, REG_SZ, (PVOID)kCounterReset, sizeof(kCounterReset)};
    (void)SetRegistryValue(key, &value);
    return ZwClose(key);
}

// Reaching the shutdown notification marks the boot as good, which clears the failures counted so
// far.
_Use_decl_annotations_ VOID DruvelDriverEvtDeviceShutdownNotification(WDFDEVICE Device) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry");
    (void)ResetBootFailureCounter(&g_DriverContext->RegistryPath);
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit");
}
