// The I/O manager as drivers see it: driver and device objects, IRPs with their stack locations,
// IoCallDriver / IoCompleteRequest, device creation, attachment and names, symbolic links,
// shutdown notification, and the storage and mount-manager structures and control codes that pass
// down a volume stack. Values and layouts follow the Windows x64 kernel.
#pragma once

#include <cstring>

#include "platform/nt_status.h"
#include "platform/nt_types.h"

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _FILE_OBJECT* PFILE_OBJECT;  // completed by the file-system units
typedef struct _MDL* PMDL;                  // not used: transfers carry a UserBuffer
typedef struct _DEVOBJ_EXTENSION DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;  // the I/O manager's own record

// --- IRP function codes --------------------------------------------------------------------------

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_SURPRISE_REMOVAL 0x17

// PNP_DEVICE_STATE bits reported by IRP_MN_QUERY_PNP_DEVICE_STATE.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

#define IO_NO_INCREMENT 0

// --- Callback types ------------------------------------------------------------------------------

typedef NTSTATUS DRIVER_INITIALIZE(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_DISPATCH(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(_In_ PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// Runs as an IRP completes past the stack location that registered it. Returning
// STATUS_MORE_PROCESSING_REQUIRED stops the completion; the IRP then belongs to the routine's owner.
typedef NTSTATUS IO_COMPLETION_ROUTINE(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

// --- Objects ------------------------------------------------------------------------------------

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;  // called by Plug and Play for every stack the driver filters
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;  // first of the driver's devices, linked through NextDevice
    ULONG Flags;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\NAME"
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// DEVICE_OBJECT.Flags
#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_HAS_NAME 0x00000040
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000

// DEVICE_OBJECT.Characteristics
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_DEVICE_SECURE_OPEN 0x00000100

struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;      // next device of the same driver
    PDEVICE_OBJECT AttachedDevice;  // the device attached on top of this one, NULL at the top
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;  // DeviceExtensionSize bytes owned by the driver, zero-filled
    DEVICE_TYPE DeviceType;
    CHAR StackSize;  // stack locations an IRP needs to pass this device and all below it
    ULONG AlignmentRequirement;
    USHORT SectorSize;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
};

// --- IRPs ---------------------------------------------------------------------------------------

// IO_STACK_LOCATION.Control
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;  // the device this location belongs to, set by IoCallDriver
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;  // METHOD_BUFFERED device controls: one buffer for input and output
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    CHAR RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;  // 1..StackCount while a device owns the IRP, StackCount + 1 before the first call
    BOOLEAN Cancel;
    PVOID UserBuffer;  // reads and writes: the data
    union {
        struct {
            PVOID DriverContext[4];
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
};

// Where a request comes from (IRP.RequestorMode).
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// Allocates an IRP with StackSize stack locations, no location current yet (host memory, not pool).
_IRQL_requires_max_(DISPATCH_LEVEL) PIRP IoAllocateIrp(_In_ CHAR StackSize, _In_ BOOLEAN ChargeQuota);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID IoFreeIrp(_In_ PIRP Irp);

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(_In_ PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(_In_ PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(_Inout_ PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
FORCEINLINE VOID IoSetNextIrpStackLocation(_Inout_ PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// Copies the current location's parameters to the next one, without its completion routine.
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(_Inout_ PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
FORCEINLINE VOID IoMarkIrpPending(_Inout_ PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// Registers a completion routine in the next stack location (the one the called device uses).
FORCEINLINE VOID IoSetCompletionRoutine(_In_ PIRP Irp, _In_opt_ PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        _In_opt_ PVOID Context, _In_ BOOLEAN InvokeOnSuccess,
                                        _In_ BOOLEAN InvokeOnError, _In_ BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = (UCHAR)((InvokeOnSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (InvokeOnError ? SL_INVOKE_ON_ERROR : 0) |
                            (InvokeOnCancel ? SL_INVOKE_ON_CANCEL : 0));
}

// Passes the IRP to DeviceObject: the next stack location becomes current and the device's
// driver dispatch routine for its major function runs.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS IofCallDriver(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))

// Completes the IRP: runs the completion routines of the stack locations above the current one,
// upwards, until one returns STATUS_MORE_PROCESSING_REQUIRED or the top is passed. The caller has
// set IoStatus. No spin lock may be held.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID IofCompleteRequest(_In_ PIRP Irp, _In_ CHAR PriorityBoost);
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))

// --- Devices, names, links ----------------------------------------------------------------------

// Creates a device object for DriverObject with a zero-filled extension of DeviceExtensionSize
// bytes, optionally named ("\Device\NAME"; a name in use gives STATUS_OBJECT_NAME_COLLISION). The
// device starts with DO_DEVICE_INITIALIZING set.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS IoCreateDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ ULONG DeviceExtensionSize,
                                                          _In_opt_ PUNICODE_STRING DeviceName, _In_ DEVICE_TYPE DeviceType,
                                                          _In_ ULONG DeviceCharacteristics, _In_ BOOLEAN Exclusive,
                                                          _Out_ PDEVICE_OBJECT* DeviceObject);
// Removes the device's name and frees it once the last reference is gone.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID IoDeleteDevice(_In_ PDEVICE_OBJECT DeviceObject);
// Attaches SourceDevice on top of the stack that TargetDevice belongs to; returns the device it
// now sits on (NULL when the target is being deleted).
_IRQL_requires_max_(PASSIVE_LEVEL) PDEVICE_OBJECT IoAttachDeviceToDeviceStack(_In_ PDEVICE_OBJECT SourceDevice,
                                                                             _In_ PDEVICE_OBJECT TargetDevice);
// Detaches whatever is attached on top of TargetDevice.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID IoDetachDevice(_Inout_ PDEVICE_OBJECT TargetDevice);
// The top of the stack DeviceObject belongs to, referenced (ObDereferenceObject when done).
_IRQL_requires_max_(DISPATCH_LEVEL) PDEVICE_OBJECT IoGetAttachedDeviceReference(_In_ PDEVICE_OBJECT DeviceObject);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ObReferenceObject(_In_ PVOID Object);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ObDereferenceObject(_In_ PVOID Object);

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS IoCreateSymbolicLink(_In_ PUNICODE_STRING SymbolicLinkName,
                                                                _In_ PUNICODE_STRING DeviceName);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS IoDeleteSymbolicLink(_In_ PUNICODE_STRING SymbolicLinkName);

// Devices registered here receive IRP_MJ_SHUTDOWN when the system shuts down (latest first).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS IoRegisterShutdownNotification(_In_ PDEVICE_OBJECT DeviceObject);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID IoUnregisterShutdownNotification(_In_ PDEVICE_OBJECT DeviceObject);

typedef struct _OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;  // Buffer points just behind this structure, null-terminated
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

// The object's name. A buffer too short for the name (a zero-length probe included) gives
// STATUS_INFO_LENGTH_MISMATCH with the needed byte count in *ReturnLength; an unnamed object
// gives an empty name.
_IRQL_requires_max_(APC_LEVEL) NTSTATUS ObQueryNameString(_In_ PVOID Object,
                                                         _Out_writes_bytes_opt_(Length) POBJECT_NAME_INFORMATION ObjectNameInfo,
                                                         _In_ ULONG Length, _Out_ PULONG ReturnLength);

// --- Storage and mount-manager interfaces --------------------------------------------------------

#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_VOLUME_BASE 0x00000056  // 'V'
#define MOUNTDEVCONTROLTYPE 0x0000004D  // 'M'

#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_COPY_DATA CTL_CODE(IOCTL_DISK_BASE, 0x0019, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_VOLUME_GET_GPT_ATTRIBUTES CTL_CODE(IOCTL_VOLUME_BASE, 14, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_UNIQUE_ID CTL_CODE(MOUNTDEVCONTROLTYPE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_DEVICE_NAME CTL_CODE(MOUNTDEVCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_LINK_CREATED CTL_CODE(MOUNTDEVCONTROLTYPE, 4, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTDEV_LINK_DELETED CTL_CODE(MOUNTDEVCONTROLTYPE, 5, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
static_assert(IOCTL_DISK_COPY_DATA == 0x7C064, "IOCTL_DISK_COPY_DATA");
static_assert(IOCTL_MOUNTDEV_LINK_CREATED == 0x4DC010, "IOCTL_MOUNTDEV_LINK_CREATED");
static_assert(IOCTL_VOLUME_GET_GPT_ATTRIBUTES == 0x560038, "IOCTL_VOLUME_GET_GPT_ATTRIBUTES");
static_assert(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID == 0x4D0000, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID");

typedef struct _MOUNTDEV_NAME {
    USHORT NameLength;  // bytes
    WCHAR Name[1];
} MOUNTDEV_NAME, *PMOUNTDEV_NAME;

typedef struct _MOUNTDEV_UNIQUE_ID {
    USHORT UniqueIdLength;  // bytes
    UCHAR UniqueId[1];
} MOUNTDEV_UNIQUE_ID, *PMOUNTDEV_UNIQUE_ID;

typedef struct _VOLUME_GET_GPT_ATTRIBUTES_INFORMATION {
    ULONGLONG GptAttributes;
} VOLUME_GET_GPT_ATTRIBUTES_INFORMATION, *PVOLUME_GET_GPT_ATTRIBUTES_INFORMATION;
static_assert(sizeof(VOLUME_GET_GPT_ATTRIBUTES_INFORMATION) == 8, "GPT attributes are 8 bytes");

#define GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY 0x1000000000000000ULL
#define GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY 0x2000000000000000ULL  // bit 61
#define GPT_BASIC_DATA_ATTRIBUTE_HIDDEN 0x4000000000000000ULL
#define GPT_BASIC_DATA_ATTRIBUTE_NO_DRIVE_LETTER 0x8000000000000000ULL

// Input of IOCTL_DISK_COPY_DATA: the device copies CopyLength bytes from SourceOffset to
// DestinationOffset of the same volume.
typedef struct _DISK_COPY_DATA_PARAMETERS {
    LARGE_INTEGER SourceOffset;
    LARGE_INTEGER DestinationOffset;
    LARGE_INTEGER CopyLength;
    ULONGLONG Reserved;
} DISK_COPY_DATA_PARAMETERS, *PDISK_COPY_DATA_PARAMETERS;
static_assert(sizeof(DISK_COPY_DATA_PARAMETERS) == 32, "DISK_COPY_DATA_PARAMETERS is 32 bytes");

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;
