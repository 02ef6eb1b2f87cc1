// The persisted bitmap image: written into the bitmap file's sectors at shutdown (the current
// bitmap coarsened eight times behind a 512-byte header, checksummed), restored at boot (tracking
// resumes from the registry metadata with an empty bitmap marked as restored), and merged into the
// bitmap the agent fetches after a restoring boot. In multiple-reboot mode a flush merges the
// previous image into the new one, so changes accumulate over several clean reboots.
// Runs at PASSIVE_LEVEL.
#pragma once

#include "control/track_requests.h"
#include "driver/contexts.h"
#include "platform/kernel.h"

#define PERSISTED_IMAGE_VERSION 1
#define PERSISTED_IMAGE_MAGIC 0xC03E5189u
#define PERSISTED_IMAGE_HEADER_BYTES 512u

// The first 512 bytes of the image; the serialized coarsened bitmap follows at byte 512.
#pragma pack(push, 1)
typedef struct _PERSISTED_IMAGE_HEADER {
    ULONG Version;
    ULONG Magic;
    ULONG64 IncarnationId;    // the driver incarnation of the boot that wrote the image
    ULONG BlockSize;          // of the tracked bitmap, not coarsened
    ULONG ChunkCount;
    ULONG BytesPerSector;     // the image length is a multiple of it
    ULONG64 VolumeSizeBytes;
    ULONG TotalLength;        // bytes of the whole image, header included
    WCHAR SnapshotGuid[SNAPSHOT_GUID_CHARS];
    ULONG64 Hash;             // CityHash64 of bytes 512 to TotalLength - 1
    UCHAR Reserved[336];
} PERSISTED_IMAGE_HEADER, *PPERSISTED_IMAGE_HEADER;
#pragma pack(pop)
static_assert(sizeof(PERSISTED_IMAGE_HEADER) == PERSISTED_IMAGE_HEADER_BYTES, "image header is 512 bytes");
static_assert(FIELD_OFFSET(PERSISTED_IMAGE_HEADER, IncarnationId) == 8 && FIELD_OFFSET(PERSISTED_IMAGE_HEADER, BlockSize) == 16 &&
                  FIELD_OFFSET(PERSISTED_IMAGE_HEADER, VolumeSizeBytes) == 28 &&
                  FIELD_OFFSET(PERSISTED_IMAGE_HEADER, TotalLength) == 36 &&
                  FIELD_OFFSET(PERSISTED_IMAGE_HEADER, SnapshotGuid) == 40 && FIELD_OFFSET(PERSISTED_IMAGE_HEADER, Hash) == 168,
              "image header offsets");

// Shutdown flush of the volume's bitmap into its bitmap file. The caller ignores the result.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelPersistBitmapOnShutdown(_In_opt_ PVOLUME_CONTEXT Volume);

// Reads the image the previous boot wrote into Buffer (BITMAP_FILE_SIZE bytes), through the live
// extents when the file is open, else through PersistedFileInfo, and validates it:
// STATUS_SUCCESS or TRACK_STATUS_BITMAP_INVALID.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelReadPreviousImage(_In_ PVOLUME_CONTEXT Volume, _Out_ PUCHAR Buffer);

// Boot restore of the volume's tracking from its persisted metadata: STATUS_INVALID_PARAMETER for
// a NULL volume, otherwise STATUS_SUCCESS (failures are printed, never returned).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelRestorePersistedState(_In_opt_ PVOLUME_CONTEXT Volume);

// Merges the bitmap persisted at the last shutdown into Output->Bitmap when the volume qualifies;
// 0 when there is nothing to merge.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelMergePersistedBitmap(_In_opt_ PVOLUME_CONTEXT Volume,
                                                                     _Inout_ PTRACK_BITMAP_OUTPUT Output);
