// Per-volume tracking metadata in the registry: below the service key, "bitmaps\<volume key>"
// named by the volume's unique id in upper-case hex holds what the next boot needs to resume
// tracking (base snapshot GUID, block size, volume size, in multiple-reboot mode the bitmap file's
// extents as the checksummed bitmap_file_info blob) and, written last, the driver incarnation that
// wrote them. Also the two debugger prints of the persistence subsystem.
// Registry work runs at PASSIVE_LEVEL with no spin lock held; the encoding and the prints may run
// at any IRQL (the prints print only at PASSIVE_LEVEL).
#pragma once

#include "base/portable.h"
#include "driver/contexts.h"
#include "platform/kernel.h"

// Names below the service key, as stored.
#define BITMAPS_KEY_NAME WIDE("bitmaps")
#define SNAPSHOT_GUID_VALUE WIDE("snapshot_guid")
#define BITMAP_BLOCK_SIZE_VALUE WIDE("bitmap_block_size")
#define VOLUME_SIZE_BYTES_VALUE WIDE("volume_size_bytes")
#define BITMAP_FILE_INFO_VALUE WIDE("bitmap_file_info")
// The volume key's commit marker has the name of the service key's load counter,
// DRIVER_INCARNATION_ID_VALUE (driver/settings.h).

// The bitmap_file_info blob: 40 bytes of fixed fields, the extents block, then the u64 hash.
#define BITMAP_FILE_INFO_EXTENTS_OFFSET 40
#define BITMAP_FILE_INFO_OVERHEAD 48
#pragma pack(push, 1)
typedef struct _BITMAP_FILE_INFO_BLOB_HEADER {
    ULONG64 FileAreaOffset;
    FILE_FS_SIZE_INFORMATION SizeInfo;
    ULONG64 FileExtentsSize;
} BITMAP_FILE_INFO_BLOB_HEADER, *PBITMAP_FILE_INFO_BLOB_HEADER;
#pragma pack(pop)
static_assert(sizeof(BITMAP_FILE_INFO_BLOB_HEADER) == BITMAP_FILE_INFO_EXTENTS_OFFSET, "blob fields before the extents");
static_assert(FIELD_OFFSET(BITMAP_FILE_INFO_BLOB_HEADER, SizeInfo) == 8 &&
                  FIELD_OFFSET(BITMAP_FILE_INFO_BLOB_HEADER, FileExtentsSize) == 32,
              "blob field offsets");

// Capacity of a full volume key path, in characters with the terminator.
#define VOLUME_KEY_PATH_CHARS 255
// Bytes of the buffer a printed detail text is formatted into.
#define PERSIST_DETAIL_BYTES 256

// The metadata write found no bitmap file open in this boot.
#define STATUS_PERSIST_FILE_NOT_OPEN ((NTSTATUS)0xC000042AL)
// The bitmap_file_info blob's checksum does not match its content.
#define STATUS_PERSIST_INFO_CHECKSUM ((NTSTATUS)0xC0000470L)

// Writes the Length bytes of the unique id as 2 * Length upper-case hex digits into a new
// zero-terminated pool string (*Name, freed by the caller); *NameLength = 2 * Length + 1.
// STATUS_INVALID_PARAMETER for NULL pointers or a length of 0, STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelEncodeVolumeUniqueId(_In_reads_bytes_(Length) const UCHAR* Bytes, _In_ ULONG Length,
                                    _Out_ PWSTR* Name, _Out_ PULONG NameLength);

// Formats "RegistryPath\bitmaps\VolumeKeyName" into Path (VOLUME_KEY_PATH_CHARS). A path that does
// not fit is refused with the formatter's STATUS_BUFFER_OVERFLOW: a cut path would name another key.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS FormatVolumeKeyPath(_In_ PCWSTR VolumeKeyName, _Out_writes_(VOLUME_KEY_PATH_CHARS) PWSTR Path);

// Replaces the volume key's values from the volume's tracking state and live bitmap file group;
// the commit marker driver_incarnation_id is deleted first and written last.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelWritePersistedMetadata(_In_opt_ PVOLUME_CONTEXT Volume);

// Builds the bitmap_file_info blob of Info (the live group): a new pool block of
// FileExtentsSize + 48 bytes in *Blob, freed by the caller.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelBuildBitmapFileInfo(_In_ PBITMAP_FILE_INFO Info, _Out_ PUCHAR* Blob, _Out_ PULONG64 BlobSize);

// Fills Volume->PersistedFileInfo from the bitmap_file_info value of the open volume key (multiple-
// reboot mode only). A blob that is short, fails its checksum or describes an extents block it
// does not hold leaves no extents behind.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelLoadBitmapFileInfo(_In_ PVOLUME_CONTEXT Volume, _In_ HANDLE VolumeKey);

// One debugger line for a failure to persist / to use the persisted state of a device (NULL or
// empty name: "<unknown device>"). Print nothing above PASSIVE_LEVEL.
VOID DruvelPrintPersistFailure(_In_opt_ PCWSTR DeviceName, _In_ PCWSTR Detail);
VOID DruvelPrintRestoreFailure(_In_opt_ PCWSTR DeviceName, _In_ PCWSTR Detail);
// The same prints with the detail formatted into a PERSIST_DETAIL_BYTES buffer (cut when longer).
VOID PrintPersistFailureDetail(_In_opt_ PCWSTR DeviceName, _In_z_ _Printf_format_string_ PCWSTR Format, ...);
VOID PrintRestoreFailureDetail(_In_opt_ PCWSTR DeviceName, _In_z_ _Printf_format_string_ PCWSTR Format, ...);
