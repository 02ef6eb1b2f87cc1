// The driver-wide context and the per-device volume context, with the records they hold.
//
// Lock order, on every path of the driver:
//   DRIVER_CONTEXT.CollectionLock -> a volume's VOLUME_CONTEXT.Lock -> a shadow-copy device's
//   VOLUME_CONTEXT.Lock -> the volume's TRACKING_CONTEXT lock -> the shadow-copy device's
//   TRACKING_CONTEXT lock -> a CHANGE_BITMAP lock.
// CollectionLock is never acquired while a volume Lock is held. No spin lock is held across a
// registry, file or synchronous I/O call, nor while a request is sent or completed.
#pragma once

#include "platform/file_system.h"
#include "platform/framework.h"
#include "platform/kernel.h"
#include "tracking/tracking_context.h"

#define VOLUME_CONTEXT_SIGNATURE 0x45678
#define VOLUME_NAME_CHARS 64
#define DEVICE_NAME_CHARS 256

// One volume GUID name of a volume ("\\?\Volume{GUID}", possibly with a trailing backslash).
typedef struct _VOLUME_NAME_ENTRY {
    WCHAR Name[VOLUME_NAME_CHARS];  // null-terminated, zero-filled beyond
    SINGLE_LIST_ENTRY Next;         // link to the Next field of the following entry
} VOLUME_NAME_ENTRY, *PVOLUME_NAME_ENTRY;

// The description of a volume's bitmap file.
typedef struct _BITMAP_FILE_INFO {
    HANDLE FileHandle;                        // NULL when none is open
    PRETRIEVAL_POINTERS_BUFFER FileExtents;   // pool block with the file's extents
    ULONG64 FileExtentsSize;                  // bytes of FileExtents
    ULONG64 FileAreaOffset;                   // the volume's file-area offset, in sectors
    FILE_FS_SIZE_INFORMATION SizeInfo;        // geometry of the volume that holds the file
} BITMAP_FILE_INFO, *PBITMAP_FILE_INFO;

typedef struct _DRIVER_CONTEXT {
    WDFDRIVER Driver;                 // written once in driver entry
    WDFDEVICE ControlDevice;          // NULL until completely created; written once
    WDFCOLLECTION VolumeCollection;   // admitted filter devices; guarded by CollectionLock
    UNICODE_STRING RegistryPath;      // service key path, pool copy of Length + 2 bytes; written once
    EX_SPIN_LOCK CollectionLock;      // guards VolumeCollection membership and SnapshotInProgress
    BOOLEAN SnapshotInProgress;       // written with CollectionLock exclusive, read with it shared
    ULONG64 DriverIncarnationId;      // written once
    BOOLEAN PersistAcrossReboot;      // written once
    BOOLEAN PersistAcrossMultipleReboots;  // written once; TRUE only with PersistAcrossReboot
} DRIVER_CONTEXT, *PDRIVER_CONTEXT;

// The framework context of every filter device, registered as "VOLUME_CONTEXT".
typedef struct _VOLUME_CONTEXT {
    ULONG Signature;                      // VOLUME_CONTEXT_SIGNATURE once admitted; immutable then
    ULONG DeviceType;                     // 7 volume, 36 shadow copy; immutable after admission
    SINGLE_LIST_ENTRY VolumeNameList;     // Lock (exclusive to change, shared to walk); first entry never changes
    PMOUNTDEV_UNIQUE_ID UniqueId;         // pool block or NULL; immutable after admission
    PTRACKING_CONTEXT Tracking;           // Lock (read shared; freed exclusive)
    WDFDEVICE Device;                     // immutable
    WDFIOTARGET IoTarget;                 // the device below; immutable
    EX_SPIN_LOCK Lock;                    // reader/writer lock of this context
    WCHAR DeviceName[DEVICE_NAME_CHARS];  // immutable after admission; read without a lock
    // The live group: laid out exactly as a BITMAP_FILE_INFO. Guarded by Lock.
    HANDLE BitmapFileHandle;
    PRETRIEVAL_POINTERS_BUFFER FileExtents;
    ULONG64 FileExtentsSize;
    ULONG64 FileAreaOffset;
    FILE_FS_SIZE_INFORMATION VolumeSizeInfo;
    BITMAP_FILE_INFO PersistedFileInfo;   // recorded at an earlier boot; immutable after admission
} VOLUME_CONTEXT, *PVOLUME_CONTEXT;

static_assert(offsetof(VOLUME_CONTEXT, FileExtents) - offsetof(VOLUME_CONTEXT, BitmapFileHandle) ==
                      offsetof(BITMAP_FILE_INFO, FileExtents) &&
                  offsetof(VOLUME_CONTEXT, FileExtentsSize) - offsetof(VOLUME_CONTEXT, BitmapFileHandle) ==
                      offsetof(BITMAP_FILE_INFO, FileExtentsSize) &&
                  offsetof(VOLUME_CONTEXT, FileAreaOffset) - offsetof(VOLUME_CONTEXT, BitmapFileHandle) ==
                      offsetof(BITMAP_FILE_INFO, FileAreaOffset) &&
                  offsetof(VOLUME_CONTEXT, VolumeSizeInfo) - offsetof(VOLUME_CONTEXT, BitmapFileHandle) ==
                      offsetof(BITMAP_FILE_INFO, SizeInfo),
              "the live group of VOLUME_CONTEXT has the layout of a BITMAP_FILE_INFO");

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(VOLUME_CONTEXT, DruvelGetVolumeContext);

// The one driver context of this load; NULL while the driver is inactive.
extern PDRIVER_CONTEXT g_DriverContext;

// The live group of a volume context read as one BITMAP_FILE_INFO.
FORCEINLINE PBITMAP_FILE_INFO VolumeLiveFileInfo(_In_ PVOLUME_CONTEXT Context) {
    return (PBITMAP_FILE_INFO)&Context->BitmapFileHandle;
}

// The volume's name: the first entry of its name list, or NULL when it has none. The first entry
// never changes once set, so this reads it without the lock.
FORCEINLINE PVOLUME_NAME_ENTRY FirstVolumeName(_In_ PVOLUME_CONTEXT Context) {
    PSINGLE_LIST_ENTRY first = (PSINGLE_LIST_ENTRY)ReadPointerAcquire((PVOID const volatile*)&Context->VolumeNameList.Next);
    return first == NULL ? NULL : CONTAINING_RECORD(first, VOLUME_NAME_ENTRY, Next);
}

// Marks the context admitted and creates its tracking context (left NULL when that fails).
VOID InitializeVolumeContext(_Inout_ PVOLUME_CONTEXT Context, _In_ WDFDEVICE Device);

// Frees the name list and the tracking context under the context's lock. NULL does nothing.
VOID CleanupVolumeContext(_Inout_ PVOLUME_CONTEXT* Context);
