// The framework's client stub: the image's entry point binds the driver to the kernel-mode driver
// framework through WDFLDR.SYS before DriverEntry runs, and unbinds after the driver's unload.
//
// Binding: WdfVersionBind takes the bind information (its size, the framework component's name,
// the version the client was built for, the number of functions it expects and where the
// framework puts their addresses) and returns the driver globals. A client of version 1.13 or
// older passes an array of that many function pointers, which the framework fills; newer ones
// pass the address of the WdfFunctions pointer instead. The driver binds as 1.11, with 432
// functions, so it loads on any framework from 1.11 on (the headers are 1.15's; a function the
// driver calls past 1.11's table fails the fidelity check).
#include "kit.h"

#define DRUVEL_KMDF_MAJOR 1
#define DRUVEL_KMDF_MINOR 11
#define DRUVEL_KMDF_FUNCTION_COUNT 432

extern "C" {

typedef ULONG WDF_MAJOR_VERSION;
typedef ULONG WDF_MINOR_VERSION;
typedef ULONG WDF_BUILD_NUMBER;

typedef struct _WDF_VERSION {
    WDF_MAJOR_VERSION Major;
    WDF_MINOR_VERSION Minor;
    WDF_BUILD_NUMBER Build;
} WDF_VERSION;

typedef struct _WDF_BIND_INFO {
    ULONG Size;
    PWCHAR Component;
    WDF_VERSION Version;
    ULONG FuncCount;
    WDFFUNC* FuncTable;
    PVOID Module;  // the loader's own
} WDF_BIND_INFO, *PWDF_BIND_INFO;

typedef PVOID PWDF_COMPONENT_GLOBALS;

NTSTATUS WdfVersionBind(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath,
                        _Inout_ PWDF_BIND_INFO BindInfo, _Out_ PWDF_COMPONENT_GLOBALS* ComponentGlobals);
NTSTATUS WdfVersionUnbind(_In_ PUNICODE_STRING RegistryPath, _In_ PWDF_BIND_INFO BindInfo,
                          _In_ PWDF_COMPONENT_GLOBALS ComponentGlobals);

DRIVER_INITIALIZE DriverEntry;
DRIVER_INITIALIZE FxDriverEntry;

// What the framework's inline functions reach the framework through.
PWDF_DRIVER_GLOBALS WdfDriverGlobals = NULL;
const WDFFUNC* WdfFunctions = NULL;  // WdfFunctions_01015 (wdf.h renames it)

}  // extern "C"

static_assert(DRUVEL_KMDF_FUNCTION_COUNT <= WdfFunctionTableNumEntries, "1.11's table is a prefix of 1.15's");

namespace {

WDFFUNC g_FunctionTable[DRUVEL_KMDF_FUNCTION_COUNT];

WCHAR g_ComponentName[] = L"KmdfLibrary";

WDF_BIND_INFO g_BindInfo = {
    sizeof(WDF_BIND_INFO),
    g_ComponentName,
    {DRUVEL_KMDF_MAJOR, DRUVEL_KMDF_MINOR, 0},
    DRUVEL_KMDF_FUNCTION_COUNT,
    g_FunctionTable,
    NULL,
};

// The service key's path, kept for the unbind at unload (the one DriverEntry gets does not last).
UNICODE_STRING g_RegistryPath;
PDRIVER_UNLOAD g_DriverUnload = NULL;

constexpr ULONG kStubPoolTag = (ULONG)'T' | ((ULONG)'V' << 8) | ((ULONG)'R' << 16) | ((ULONG)'S' << 24);

VOID Unbind() {
    WdfVersionUnbind(&g_RegistryPath, &g_BindInfo, (PWDF_COMPONENT_GLOBALS)WdfDriverGlobals);
    ExFreePoolWithTag(g_RegistryPath.Buffer, kStubPoolTag);
    g_RegistryPath.Buffer = NULL;
}

VOID StubDriverUnload(_In_ PDRIVER_OBJECT DriverObject) {
    if (g_DriverUnload != NULL) {
        g_DriverUnload(DriverObject);
    }
    Unbind();
}

}  // namespace

extern "C" NTSTATUS FxDriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath) {
    g_RegistryPath.Length = RegistryPath->Length;
    g_RegistryPath.MaximumLength = (USHORT)(RegistryPath->Length + sizeof(WCHAR));
    g_RegistryPath.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, g_RegistryPath.MaximumLength, kStubPoolTag);
    if (g_RegistryPath.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(g_RegistryPath.Buffer, RegistryPath->Buffer, RegistryPath->Length);
    g_RegistryPath.Buffer[RegistryPath->Length / sizeof(WCHAR)] = 0;

    WdfFunctions = g_FunctionTable;
    NTSTATUS status = WdfVersionBind(DriverObject, &g_RegistryPath, &g_BindInfo,
                                     (PWDF_COMPONENT_GLOBALS*)&WdfDriverGlobals);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(g_RegistryPath.Buffer, kStubPoolTag);
        g_RegistryPath.Buffer = NULL;
        return status;
    }
    status = DriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        Unbind();
        return status;
    }
    // The framework asks to come first in the unload chain; otherwise the driver's unload stays.
    if (WdfDriverGlobals->DisplaceDriverUnload) {
        g_DriverUnload = DriverObject->DriverUnload;
        DriverObject->DriverUnload = StubDriverUnload;
    }
    return status;
}
