// The volume's bitmap file, a preallocated hidden file in the volume's root whose sectors receive
// the persisted bitmap image: the persistence actions the snapshot requests ask for, and the raw
// transfers through the file's extents straight to the volume's lower device (no file system, no
// cache in between). Runs at PASSIVE_LEVEL with no spin lock held.
#pragma once

#include "base/portable.h"
#include "driver/contexts.h"
#include "platform/kernel.h"
#include "tracking/change_bitmap.h"

#define BITMAP_FILE_SIZE 0x180000
#define FILE_EXTENTS_BUFFER_SIZE 6176
#define BITMAP_FILE_NAME WIDE("Tavrix_Bitmap.tvx")
// Capacity of the file's full path ("DeviceName\Tavrix_Bitmap.tvx"), in characters with the
// terminator.
#define BITMAP_FILE_PATH_CHARS 256

// Runs the persistence actions (PERSIST_* flags) for the volume; nothing when Actions is 0 or
// persistence across reboots is off. Callers do not act on the result.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelRunPersistActions(_In_ PVOLUME_CONTEXT Volume, _In_ ULONG Actions);

// Formats the bitmap file's path into Path (BITMAP_FILE_PATH_CHARS). A path that does not fit is
// refused with the formatter's STATUS_BUFFER_OVERFLOW: a cut path would name another file.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS FormatBitmapFilePath(_In_ PVOLUME_CONTEXT Volume, _Out_writes_(BITMAP_FILE_PATH_CHARS) PWSTR Path);

// Creates the bitmap file (zeros, hidden and system) unless the volume holds it open.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelCreateBitmapFile(_In_opt_ PVOLUME_CONTEXT Volume);

// Creates or overwrites the file at Path with Length bytes of Data, compression switched off
// unless Attributes ask for it.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DruvelWriteNewFile(_In_opt_ PCWSTR Path, _In_reads_bytes_(Length) const VOID* Data, _In_ ULONG Length,
                            _In_ ULONG Attributes);

// Opens the bitmap file exclusively with its clusters protected (creating it when missing) and
// publishes the live group: handle, extents, file-area offset, volume geometry.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelOpenBitmapFile(_In_opt_ PVOLUME_CONTEXT Volume);

// Deletes the bitmap file and then the volume's registry key (kept when the file deletion fails).
// The caller has closed the file and freed the live extents.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelDeletePersistedState(_In_opt_ PVOLUME_CONTEXT Volume);

// Writes Length bytes (at most BITMAP_FILE_SIZE) of Buffer to the file's sectors in file order,
// through the live extents, else (multiple-reboot mode) those recorded at an earlier boot.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DruvelWriteBitmapFileExtents(_In_ PVOLUME_CONTEXT Volume, _In_reads_bytes_(Length) const VOID* Buffer,
                                      _In_ ULONG Length);

// Reads Length bytes of the file's sectors through the live extents.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DruvelReadBitmapFileExtents(_In_opt_ PVOLUME_CONTEXT Volume, _Out_writes_bytes_(Length) PVOID Buffer,
                                     _In_ ULONG Length);

// Reads Length bytes of the file's sectors through the extents of Info (recorded at an earlier boot).
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DruvelReadPersistedFileExtents(_In_opt_ PVOLUME_CONTEXT Volume, _In_opt_ PBITMAP_FILE_INFO Info,
                                        _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length);

// The extents the write would use: the live group when its extents are set, else in multiple-
// reboot mode PersistedFileInfo when its extents are set, else NULL.
_Requires_lock_held_(Volume->Lock)  // shared
PBITMAP_FILE_INFO ExtentsInUse(_In_ PVOLUME_CONTEXT Volume);

// The length in bytes of the volume below the filter, asked of Target (IOCTL_DISK_GET_LENGTH_INFO).
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS QueryVolumeLength(_In_ WDFIOTARGET Target, _Out_ PULONG64 Length);
// STATUS_SUCCESS when Info's extents are well formed and every cluster they name lies within
// Info's geometry and within the first VolumeBytes bytes of the volume, else
// STATUS_INVALID_PARAMETER.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS CheckExtentsWithinVolume(_In_ PBITMAP_FILE_INFO Info, _In_ ULONG64 VolumeBytes);
// Sets in Bitmap the blocks of every cluster Info's extents cover, so the changes the driver makes
// below the filter are named like any other. STATUS_INVALID_PARAMETER when the extents do not lie
// within the volume, TRACK_STATUS_NO_MEMORY when a bit cannot be set.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS MarkBitmapFileClusters(_In_ PBITMAP_FILE_INFO Info, _In_ PCHANGE_BITMAP Bitmap);
