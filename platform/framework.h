// The kernel-mode driver framework (version 1.11 interface): object handles with typed contexts,
// the driver object, Plug and Play filter and control devices, I/O queues, requests, I/O targets
// and collections. Every call checks its handles by type and its IRQL, as the framework's own
// verifier does; violations go to the platform verifier.
#pragma once

#include "platform/nt_status.h"
#include "platform/nt_types.h"
#include "platform/wdm.h"

// --- Handles -----------------------------------------------------------------------------------

typedef PVOID WDFOBJECT, *PWDFOBJECT;  // any framework handle converts to it
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFQUEUE__* WDFQUEUE;
typedef struct WDFREQUEST__* WDFREQUEST;
typedef struct WDFIOTARGET__* WDFIOTARGET;
typedef struct WDFCOLLECTION__* WDFCOLLECTION;
typedef struct WDFMEMORY__* WDFMEMORY;
typedef struct WDFCMRESLIST__* WDFCMRESLIST;
typedef PVOID WDFCONTEXT;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

#define WDF_NO_HANDLE NULL
#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_CONTEXT NULL
#define WDF_NO_SEND_OPTIONS NULL

typedef enum _WDF_TRI_STATE {
    WdfFalse = FALSE,
    WdfTrue = TRUE,
    WdfUseDefault = 2,
} WDF_TRI_STATE, *PWDF_TRI_STATE;

// --- Callback roles ----------------------------------------------------------------------------

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(_In_ WDFDRIVER Driver, _Inout_ PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(_In_ WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesRaw,
                                                 _In_ WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;

typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE, *PWDF_POWER_DEVICE_STATE;
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;

typedef VOID EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION* PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION;

// Sees an IRP of a registered major function before the framework does. It either completes the
// IRP itself or hands it back with WdfDeviceWdmDispatchPreprocessedIrp; it returns that status.
typedef NTSTATUS EVT_WDFDEVICE_WDM_IRP_PREPROCESS(_In_ WDFDEVICE Device, _Inout_ PIRP Irp);
typedef EVT_WDFDEVICE_WDM_IRP_PREPROCESS* PFN_WDFDEVICE_WDM_IRP_PREPROCESS;

typedef VOID EVT_WDF_IO_QUEUE_IO_DEFAULT(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef VOID EVT_WDF_IO_QUEUE_IO_READ(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef VOID EVT_WDF_IO_QUEUE_IO_WRITE(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                                                _In_ size_t OutputBufferLength, _In_ size_t InputBufferLength,
                                                _In_ ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef VOID EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                                                         _In_ size_t OutputBufferLength, _In_ size_t InputBufferLength,
                                                         _In_ ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;

typedef struct _WDF_REQUEST_COMPLETION_PARAMS WDF_REQUEST_COMPLETION_PARAMS, *PWDF_REQUEST_COMPLETION_PARAMS;
// Runs when the target has completed a request the driver sent; the driver then completes it.
typedef VOID EVT_WDF_REQUEST_COMPLETION_ROUTINE(_In_ WDFREQUEST Request, _In_ WDFIOTARGET Target,
                                                _In_ PWDF_REQUEST_COMPLETION_PARAMS Params, _In_ WDFCONTEXT Context);
typedef EVT_WDF_REQUEST_COMPLETION_ROUTINE* PFN_WDF_REQUEST_COMPLETION_ROUTINE;

// --- Objects: attributes and typed contexts -------------------------------------------------------

typedef enum _WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO WDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef PCWDF_OBJECT_CONTEXT_TYPE_INFO (*PFN_GET_UNIQUE_CONTEXT_TYPE)();

// One context type: its name, its size, and the unique record objects are matched by.
struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;
    PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
};

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;  // at deletion, children's before the parent's
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;  // when the last reference is gone
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;  // a zero-filled context of this type is allocated
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

FORCEINLINE VOID WDF_OBJECT_ATTRIBUTES_INIT(_Out_ PWDF_OBJECT_ATTRIBUTES Attributes) {
    __builtin_memset(Attributes, 0, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) _WDF_##_contexttype##_TYPE_INFO
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype))

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype) \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                               \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

// The object's context of the given type, or NULL when the object has none of that type.
_IRQL_requires_max_(DISPATCH_LEVEL) PVOID WdfObjectGetTypedContextWorker(_In_ WDFOBJECT Handle,
                                                                        _In_ PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Declares a context type registered under its own name and an accessor for it:
// WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(VOLUME_CONTEXT, GetVolumeContext).
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                              \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) = {               \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype),                      \
        &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype), NULL};                                                \
    FORCEINLINE _contexttype* _castingfunction(_In_ WDFOBJECT Handle) {                                 \
        return (_contexttype*)WdfObjectGetTypedContextWorker(Handle,                                    \
                                                             WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType); \
    }
#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)
#define WdfObjectGetTypedContext(_handle, _contexttype) \
    ((_contexttype*)WdfObjectGetTypedContextWorker((WDFOBJECT)(_handle), WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType))

// Deletes the object and its children (cleanup callbacks, children first); the memory goes when
// the last reference is released. The driver may delete control devices and collections, not
// Plug and Play devices, queues, requests or the driver object.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfObjectDelete(_In_ WDFOBJECT Object);

// References keep an object's memory (and context) alive past its deletion. Tag, line and file
// identify the reference in leak reports.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfObjectReferenceActual(_In_ WDFOBJECT Handle, _In_opt_ PVOID Tag,
                                                                 _In_ LONG Line, _In_z_ PCSTR File);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfObjectDereferenceActual(_In_ WDFOBJECT Handle, _In_opt_ PVOID Tag,
                                                                   _In_ LONG Line, _In_z_ PCSTR File);
#define WdfObjectReference(Handle) WdfObjectReferenceActual((Handle), NULL, __LINE__, __FILE__)
#define WdfObjectReferenceWithTag(Handle, Tag) WdfObjectReferenceActual((Handle), (Tag), __LINE__, __FILE__)
#define WdfObjectDereference(Handle) WdfObjectDereferenceActual((Handle), NULL, __LINE__, __FILE__)
#define WdfObjectDereferenceWithTag(Handle, Tag) WdfObjectDereferenceActual((Handle), (Tag), __LINE__, __FILE__)

// --- Driver -------------------------------------------------------------------------------------

#define WdfDriverInitNonPnpDriver 0x00000001
#define WdfDriverInitNoDispatchOverride 0x00000002

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

FORCEINLINE VOID WDF_DRIVER_CONFIG_INIT(_Out_ PWDF_DRIVER_CONFIG Config, _In_opt_ PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    __builtin_memset(Config, 0, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// Creates the framework driver object for DriverObject (one per driver object) and takes over its
// dispatch table, add-device and unload routines. Attributes may carry EvtCleanupCallback, run
// when the driver unloads.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfDriverCreate(_In_ PDRIVER_OBJECT DriverObject, _In_ PCUNICODE_STRING RegistryPath,
                                                           _In_opt_ PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                                           _In_ PWDF_DRIVER_CONFIG DriverConfig, _Out_opt_ WDFDRIVER* Driver);
_IRQL_requires_max_(DISPATCH_LEVEL) PDRIVER_OBJECT WdfDriverWdmGetDriverObject(_In_ WDFDRIVER Driver);

// --- Device initialisation -------------------------------------------------------------------------

typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

FORCEINLINE VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(_Out_ PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    __builtin_memset(Callbacks, 0, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// Flags of WdfControlDeviceInitSetShutdownNotification.
typedef enum _WDF_DEVICE_SHUTDOWN_FLAGS {
    WdfDeviceShutdown = 0x01,
    WdfDeviceLastChanceShutdown = 0x02,
} WDF_DEVICE_SHUTDOWN_FLAGS;

// A device added with this call sits on the device below as a filter: request types it has no
// handler for pass down unchanged.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfFdoInitSetFilter(_In_ PWDFDEVICE_INIT DeviceInit);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfDeviceInitSetPnpPowerEventCallbacks(
    _In_ PWDFDEVICE_INIT DeviceInit, _In_ PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
// Registers a preprocess callback for MajorFunction (all its minor functions when NumMinorFunctions is 0).
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(
    _In_ PWDFDEVICE_INIT DeviceInit, _In_ PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
    _In_ UCHAR MajorFunction, _In_opt_ PUCHAR MinorFunctions, _In_ ULONG NumMinorFunctions);

// An initialisation object for a control device (not Plug and Play) protected by the security
// descriptor in SDDL form; NULL when it cannot be allocated. Freed by WdfDeviceCreate on success,
// else by the caller with WdfDeviceInitFree.
_IRQL_requires_max_(PASSIVE_LEVEL) PWDFDEVICE_INIT WdfControlDeviceInitAllocate(_In_ WDFDRIVER Driver,
                                                                               _In_ const UNICODE_STRING* SDDLString);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfDeviceInitSetExclusive(_In_ PWDFDEVICE_INIT DeviceInit, _In_ BOOLEAN IsExclusive);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfDeviceInitAssignName(_In_ PWDFDEVICE_INIT DeviceInit,
                                                                   _In_opt_ PCUNICODE_STRING DeviceName);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfControlDeviceInitSetShutdownNotification(
    _In_ PWDFDEVICE_INIT DeviceInit, _In_ PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION Notification, _In_ UCHAR Flags);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfDeviceInitFree(_In_ PWDFDEVICE_INIT DeviceInit);

// --- Devices ------------------------------------------------------------------------------------

// Creates the device from *DeviceInit (NULL afterwards on success). A filter device is attached to
// the stack it was added for; a control device gets its name, security and exclusivity.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfDeviceCreate(_Inout_ PWDFDEVICE_INIT* DeviceInit,
                                                           _In_opt_ PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                                           _Out_ WDFDEVICE* Device);
// A control device receives no request until this call.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfControlFinishInitializing(_In_ WDFDEVICE Device);

typedef struct _WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
} WDF_DEVICE_STATE, *PWDF_DEVICE_STATE;

FORCEINLINE VOID WDF_DEVICE_STATE_INIT(_Out_ PWDF_DEVICE_STATE State) {
    __builtin_memset(State, 0, sizeof(WDF_DEVICE_STATE));
    State->Size = sizeof(WDF_DEVICE_STATE);
    State->Disabled = WdfUseDefault;
    State->DontDisplayInUI = WdfUseDefault;
    State->Failed = WdfUseDefault;
    State->NotDisableable = WdfUseDefault;
    State->Removed = WdfUseDefault;
    State->ResourcesChanged = WdfUseDefault;
}

// Records the Plug and Play state the device reports (WdfUseDefault members keep theirs).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfDeviceSetDeviceState(_In_ WDFDEVICE Device, _In_ PWDF_DEVICE_STATE DeviceState);
_IRQL_requires_max_(DISPATCH_LEVEL) PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(_In_ WDFDEVICE Device);
// The physical device object at the bottom of the device's stack (NULL for a control device).
_IRQL_requires_max_(DISPATCH_LEVEL) PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(_In_ WDFDEVICE Device);
// The device this one is attached to (NULL for a control device).
_IRQL_requires_max_(DISPATCH_LEVEL) PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(_In_ WDFDEVICE Device);
// The default I/O target: the device below.
_IRQL_requires_max_(DISPATCH_LEVEL) WDFIOTARGET WdfDeviceGetIoTarget(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfDeviceCreateDeviceInterface(_In_ WDFDEVICE Device,
                                                                          _In_ const GUID* InterfaceClassGUID,
                                                                          _In_opt_ PCUNICODE_STRING ReferenceString);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfDeviceCreateSymbolicLink(_In_ WDFDEVICE Device,
                                                                       _In_ PCUNICODE_STRING SymbolicLinkName);
// From a preprocess callback, after IoSkipCurrentIrpStackLocation: lets the framework handle the
// IRP as if no callback had seen it.
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(_In_ WDFDEVICE Device, _Inout_ PIRP Irp);

// --- Queues -------------------------------------------------------------------------------------

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,  // one request at a time
    WdfIoQueueDispatchParallel,    // as many as arrive, on the threads they arrive on
    WdfIoQueueDispatchManual,      // not supported here
    WdfIoQueueDispatchMax,
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;  // FALSE: zero-length reads and writes complete with success undelivered
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;  // every request type without its own handler
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    union {
        struct {
            ULONG NumberOfPresentedRequests;  // (ULONG)-1: unlimited
        } Parallel;
    } Settings;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

FORCEINLINE VOID WDF_IO_QUEUE_CONFIG_INIT(_Out_ PWDF_IO_QUEUE_CONFIG Config, _In_ WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    __builtin_memset(Config, 0, sizeof(WDF_IO_QUEUE_CONFIG));
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->PowerManaged = WdfUseDefault;
    Config->DispatchType = DispatchType;
    if (DispatchType == WdfIoQueueDispatchParallel) Config->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}

FORCEINLINE VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(_Out_ PWDF_IO_QUEUE_CONFIG Config,
                                                       _In_ WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    WDF_IO_QUEUE_CONFIG_INIT(Config, DispatchType);
    Config->DefaultQueue = TRUE;
}

// Creates a queue of the device; a default queue receives every request type it has a handler for
// (one default queue per device).
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfIoQueueCreate(_In_ WDFDEVICE Device, _In_ PWDF_IO_QUEUE_CONFIG Config,
                                                             _In_opt_ PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                                                             _Out_opt_ WDFQUEUE* Queue);
_IRQL_requires_max_(DISPATCH_LEVEL) WDFDEVICE WdfIoQueueGetDevice(_In_ WDFQUEUE Queue);

// --- Requests -----------------------------------------------------------------------------------

typedef enum _WDF_REQUEST_TYPE {
    WdfRequestTypeCreate = IRP_MJ_CREATE,
    WdfRequestTypeClose = IRP_MJ_CLOSE,
    WdfRequestTypeRead = IRP_MJ_READ,
    WdfRequestTypeWrite = IRP_MJ_WRITE,
    WdfRequestTypeFlushBuffers = IRP_MJ_FLUSH_BUFFERS,
    WdfRequestTypeDeviceControl = IRP_MJ_DEVICE_CONTROL,
    WdfRequestTypeDeviceControlInternal = IRP_MJ_INTERNAL_DEVICE_CONTROL,
    WdfRequestTypeShutdown = IRP_MJ_SHUTDOWN,
    WdfRequestTypeCleanup = IRP_MJ_CLEANUP,
    WdfRequestTypePnp = IRP_MJ_PNP,
    WdfRequestTypeOther = 0x1C,
    WdfRequestTypeNoFormat = 0xFF,
} WDF_REQUEST_TYPE;

// What the completion routine learns about a sent request.
struct _WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;  // as the target completed it
    union {
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Write;
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Read;
        struct {
            ULONG IoControlCode;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
            } Input;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
                size_t Length;
            } Output;
        } Ioctl;
        struct {
            union {
                PVOID Ptr;
                ULONG_PTR Value;
            } Argument1, Argument2, Argument3, Argument4;
        } Others;
    } Parameters;
};

// WDF_REQUEST_SEND_OPTIONS.Flags
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008

typedef struct _WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout;  // 100 ns units; requests to the machine's devices always complete, so never expires
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;
static_assert(sizeof(WDF_REQUEST_SEND_OPTIONS) == 16, "WDF_REQUEST_SEND_OPTIONS is 16 bytes");

FORCEINLINE VOID WDF_REQUEST_SEND_OPTIONS_INIT(_Out_ PWDF_REQUEST_SEND_OPTIONS Options, _In_ ULONG Flags) {
    __builtin_memset(Options, 0, sizeof(WDF_REQUEST_SEND_OPTIONS));
    Options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    Options->Flags = Flags;
}

// Prepares the next stack location as a copy of the current one (before a send with completion).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfRequestFormatRequestUsingCurrentType(_In_ WDFREQUEST Request);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfRequestSetCompletionRoutine(_In_ WDFREQUEST Request,
                                                                       _In_opt_ PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                                                       _In_opt_ WDFCONTEXT CompletionContext);
// Sends the request to the target. FALSE: not sent (the target refuses); the caller completes it
// with WdfRequestGetStatus. With WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET the request leaves the
// driver for good; otherwise the completion routine runs when the target completes it (or the
// framework completes it there when no routine is set). No spin lock may be held.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN WdfRequestSend(_In_ WDFREQUEST Request, _In_ WDFIOTARGET Target,
                                                          _In_opt_ PWDF_REQUEST_SEND_OPTIONS Options);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfRequestGetStatus(_In_ WDFREQUEST Request);
// Completes the request (once; no spin lock may be held). The handle is dead afterwards.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfRequestComplete(_In_ WDFREQUEST Request, _In_ NTSTATUS Status);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfRequestCompleteWithInformation(_In_ WDFREQUEST Request, _In_ NTSTATUS Status,
                                                                          _In_ ULONG_PTR Information);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfRequestSetInformation(_In_ WDFREQUEST Request, _In_ ULONG_PTR Information);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG_PTR WdfRequestGetInformation(_In_ WDFREQUEST Request);
// Buffered requests: the system buffer, when it holds at least MinimumRequiredLength bytes of
// input (output); else STATUS_BUFFER_TOO_SMALL. Length is optional.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfRequestRetrieveInputBuffer(_In_ WDFREQUEST Request,
                                                                          _In_ size_t MinimumRequiredLength,
                                                                          _Outptr_ PVOID* Buffer, _Out_opt_ size_t* Length);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfRequestRetrieveOutputBuffer(_In_ WDFREQUEST Request,
                                                                           _In_ size_t MinimumRequiredLength,
                                                                           _Outptr_ PVOID* Buffer, _Out_opt_ size_t* Length);
_IRQL_requires_max_(DISPATCH_LEVEL) WDFQUEUE WdfRequestGetIoQueue(_In_ WDFREQUEST Request);
_IRQL_requires_max_(DISPATCH_LEVEL) PIRP WdfRequestWdmGetIrp(_In_ WDFREQUEST Request);

// --- I/O targets --------------------------------------------------------------------------------

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,     // not supported here
    WdfMemoryDescriptorTypeHandle,  // not supported here
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
    } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

FORCEINLINE VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(_Out_ PWDF_MEMORY_DESCRIPTOR Descriptor, _In_ PVOID Buffer,
                                                   _In_ ULONG BufferLength) {
    __builtin_memset(Descriptor, 0, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = BufferLength;
}

// Synchronous I/O to the target without a request object (Request must be NULL): the calling
// thread waits for the completion. Device controls are buffered: the output receives the bytes
// the target reported (also with a warning status such as STATUS_BUFFER_OVERFLOW). The byte
// counts are the target's Information.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfIoTargetSendIoctlSynchronously(
    _In_ WDFIOTARGET IoTarget, _In_opt_ WDFREQUEST Request, _In_ ULONG IoctlCode,
    _In_opt_ PWDF_MEMORY_DESCRIPTOR InputBuffer, _In_opt_ PWDF_MEMORY_DESCRIPTOR OutputBuffer,
    _In_opt_ PWDF_REQUEST_SEND_OPTIONS RequestOptions, _Out_opt_ PULONG_PTR BytesReturned);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfIoTargetSendReadSynchronously(
    _In_ WDFIOTARGET IoTarget, _In_opt_ WDFREQUEST Request, _In_opt_ PWDF_MEMORY_DESCRIPTOR OutputBuffer,
    _In_opt_ PLONGLONG DeviceOffset, _In_opt_ PWDF_REQUEST_SEND_OPTIONS RequestOptions, _Out_opt_ PULONG_PTR BytesRead);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WdfIoTargetSendWriteSynchronously(
    _In_ WDFIOTARGET IoTarget, _In_opt_ WDFREQUEST Request, _In_opt_ PWDF_MEMORY_DESCRIPTOR InputBuffer,
    _In_opt_ PLONGLONG DeviceOffset, _In_opt_ PWDF_REQUEST_SEND_OPTIONS RequestOptions, _Out_opt_ PULONG_PTR BytesWritten);

// --- Collections --------------------------------------------------------------------------------

// A list of object handles (parent: the driver unless the attributes name another).
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfCollectionCreate(_In_opt_ PWDF_OBJECT_ATTRIBUTES CollectionAttributes,
                                                                _Out_ WDFCOLLECTION* Collection);
// Appends the object (referenced while in the collection); may fail with STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS WdfCollectionAdd(_In_ WDFCOLLECTION Collection, _In_ WDFOBJECT Object);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfCollectionRemove(_In_ WDFCOLLECTION Collection, _In_ WDFOBJECT Item);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfCollectionRemoveItem(_In_ WDFCOLLECTION Collection, _In_ ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG WdfCollectionGetCount(_In_ WDFCOLLECTION Collection);
// The item at Index, or NULL when there is none.
_IRQL_requires_max_(DISPATCH_LEVEL) WDFOBJECT WdfCollectionGetItem(_In_ WDFCOLLECTION Collection, _In_ ULONG Index);
