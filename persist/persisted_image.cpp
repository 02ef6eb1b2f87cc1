// The persisted bitmap image: shutdown flush, boot restore, retrieval-time merge.
#include "persist/persisted_image.h"

#include "base/pool.h"
#include "base/portable.h"
#include "base/registry.h"
#include "base/trace.h"
#include "driver/settings.h"
#include "persist/bitmap_file.h"
#include "persist/cityhash.h"
#include "persist/persisted_metadata.h"
#include "tracking/change_bitmap.h"

namespace {

// Outcome of validating an image read back from the bitmap file.
typedef enum _IMAGE_CHECK {
    ImageValid,
    ImageHeaderMismatch,  // version, magic or incarnation
    ImageLengthInvalid,   // TotalLength out of bounds, or the serialized bitmap does not fit it
    ImageHashMismatch,
} IMAGE_CHECK;

// Validates the image at Image (BITMAP_FILE_SIZE bytes) as written by the boot before this one.
// *Header receives its header, *ComputedHash the checksum when it was computed. The checksum and
// every later read stay within TotalLength, which stays within the buffer.
IMAGE_CHECK CheckImage(const UCHAR* Image, PPERSISTED_IMAGE_HEADER Header, PULONG64 ComputedHash) {
    RtlCopyMemory(Header, Image, sizeof(*Header));
    *ComputedHash = 0;
    if (Header->Version != PERSISTED_IMAGE_VERSION || Header->Magic != PERSISTED_IMAGE_MAGIC ||
        Header->IncarnationId != g_DriverContext->DriverIncarnationId - 1) {
        return ImageHeaderMismatch;
    }
    if (Header->TotalLength < PERSISTED_IMAGE_HEADER_BYTES + SERIALIZED_BITMAP_HEADER_BYTES ||
        Header->TotalLength > BITMAP_FILE_SIZE) {
        return ImageLengthInvalid;
    }
    SERIALIZED_BITMAP bitmap;
    RtlCopyMemory(&bitmap, Image + PERSISTED_IMAGE_HEADER_BYTES, sizeof(bitmap));
    const ULONG bitsRoom = Header->TotalLength - PERSISTED_IMAGE_HEADER_BYTES - SERIALIZED_BITMAP_HEADER_BYTES;
    if (bitmap.BlockSize == 0 || (bitmap.BlockSize & (bitmap.BlockSize - 1)) != 0 || bitmap.BitCount / 8 > bitsRoom) {
        return ImageLengthInvalid;
    }
    *ComputedHash = CityHash64(Image + PERSISTED_IMAGE_HEADER_BYTES, Header->TotalLength - PERSISTED_IMAGE_HEADER_BYTES);
    return *ComputedHash == Header->Hash ? ImageValid : ImageHashMismatch;
}

// The volume's Lock and, when it has one, its tracking context's lock, both shared: the tracking
// lock keeps a snapshot complete or reset from exchanging or freeing CurrentBitmap meanwhile.
typedef struct _FLUSH_LOCKS {
    PVOLUME_CONTEXT Volume;
    PTRACKING_CONTEXT Tracking;
    KIRQL VolumeIrql;
    KIRQL TrackingIrql;
    BOOLEAN Held;
} FLUSH_LOCKS, *PFLUSH_LOCKS;

VOID AcquireFlushLocks(PVOLUME_CONTEXT Volume, PFLUSH_LOCKS Locks) {
    Locks->Volume = Volume;
    Locks->VolumeIrql = ExAcquireSpinLockShared(&Volume->Lock);
    Locks->Tracking = Volume->Tracking;
    if (Locks->Tracking != NULL) {
        Locks->TrackingIrql = ExAcquireSpinLockShared(&Locks->Tracking->Lock);
    }
    Locks->Held = TRUE;
}

VOID ReleaseFlushLocks(PFLUSH_LOCKS Locks) {
    if (!Locks->Held) {
        return;
    }
    if (Locks->Tracking != NULL) {
        ExReleaseSpinLockShared(&Locks->Tracking->Lock, Locks->TrackingIrql);
    }
    ExReleaseSpinLockShared(&Locks->Volume->Lock, Locks->VolumeIrql);
    Locks->Held = FALSE;
}

// Under the flush locks: the volume holds a bitmap worth flushing.
BOOLEAN IsFlushable(PFLUSH_LOCKS Locks) {
    return Locks->Tracking != NULL && (Locks->Tracking->State == TRACKING_STATE_TRACKING ||
                                       Locks->Tracking->State == TRACKING_STATE_NEXT_SNAPSHOT);
}

BOOLEAN IsLiveGroupComplete(PVOLUME_CONTEXT Volume) {
    return Volume->BitmapFileHandle != NULL && Volume->FileExtents != NULL;
}

// Fills the header of the serialized image from the tracking context (flush locks held) and the
// load's incarnation.
VOID FillImageHeader(PUCHAR Image, ULONG TotalLength, ULONG BytesPerSector, PTRACKING_CONTEXT Tracking) {
    PERSISTED_IMAGE_HEADER header;
    RtlZeroMemory(&header, sizeof(header));
    header.Version = PERSISTED_IMAGE_VERSION;
    header.Magic = PERSISTED_IMAGE_MAGIC;
    header.IncarnationId = g_DriverContext->DriverIncarnationId;
    header.BlockSize = Tracking->CurrentBitmap->BlockSize;
    // The chunks the serialized bitmap behind the header holds: a recording may grow the bitmap
    // after its serialization (the bitmap lock is not held here).
    PCSERIALIZED_BITMAP bits = (PCSERIALIZED_BITMAP)(Image + PERSISTED_IMAGE_HEADER_BYTES);
    header.ChunkCount = (ULONG)(bits->BitCount / (CHANGE_BITMAP_CHUNK_BITS / 8));
    header.BytesPerSector = BytesPerSector;
    header.VolumeSizeBytes = Tracking->VolumeSizeBytes;
    header.TotalLength = TotalLength;
    (void)RtlStringCchCopyNW(header.SnapshotGuid, SNAPSHOT_GUID_CHARS, Tracking->CurrentSnapshotGuid,
                             SNAPSHOT_GUID_CHARS - 1);
    RtlCopyMemory(Image, &header, sizeof(header));
}

// Reads a REG_* value of the volume key into Data; prints the restore failure on error.
NTSTATUS QueryRestoreValue(PVOLUME_CONTEXT Volume, HANDLE Key, PCWSTR Name, ULONG Type, PVOID Data, ULONG Size) {
    REGISTRY_VALUE_DESCRIPTOR value = {Name, Type, Data, Size};
    NTSTATUS status = QueryRegistryValue(Key, &value);
    if (!NT_SUCCESS(status)) {
        PrintRestoreFailureDetail(Volume->DeviceName, WIDE("Failed to read registry value \"%ws\". Error 0x%x\n"), Name,
                                  status);
    }
    return status;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS DruvelReadPreviousImage(PVOLUME_CONTEXT Volume, PUCHAR Buffer) {
    PAGED_CODE();
    KIRQL irql = ExAcquireSpinLockExclusive(&Volume->Lock);
    const BOOLEAN live = IsLiveGroupComplete(Volume);
    if (!live) {
        // The new image is aligned to the sector size the previous one was written with.
        Volume->VolumeSizeInfo.BytesPerSector = Volume->PersistedFileInfo.SizeInfo.BytesPerSector;
    }
    ExReleaseSpinLockExclusive(&Volume->Lock, irql);
    NTSTATUS status = live ? DruvelReadBitmapFileExtents(Volume, Buffer, BITMAP_FILE_SIZE)
                           : DruvelReadPersistedFileExtents(Volume, &Volume->PersistedFileInfo, Buffer, BITMAP_FILE_SIZE);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "previous image unreadable: %08x", status);
        return TRACK_STATUS_BITMAP_INVALID;
    }
    PERSISTED_IMAGE_HEADER header;
    ULONG64 hash;
    return CheckImage(Buffer, &header, &hash) == ImageValid ? STATUS_SUCCESS : TRACK_STATUS_BITMAP_INVALID;
}

_Use_decl_annotations_ NTSTATUS DruvelPersistBitmapOnShutdown(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    if (!g_DriverContext->PersistAcrossReboot) {
        return STATUS_SUCCESS;
    }
    if (Volume == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PCWSTR failure = NULL;         // a fixed detail, printed once the locks are released
    BOOLEAN mergeFailed = FALSE;
    PUCHAR previous = NULL;
    PUCHAR image = NULL;
    ULONG imageLength = 0;
    FLUSH_LOCKS locks;
    AcquireFlushLocks(Volume, &locks);
    if (!IsFlushable(&locks)) {
        failure = WIDE("bitmap is not in a usable state");
        goto Release;
    }
    if (Volume->UniqueId == NULL || FirstVolumeName(Volume) == NULL) {
        goto Release;
    }
    // After a restoring boot the changes before it lie only in the previous image: it is merged
    // whenever that is still so, also when a snapshot begin reopened the file (a cycle abandoned
    // before its complete would otherwise lose them).
    if (locks.Tracking->RestoredFromPersistedState) {
        if (!IsLiveGroupComplete(Volume) &&
            !(g_DriverContext->PersistAcrossMultipleReboots && Volume->PersistedFileInfo.FileExtents != NULL)) {
            failure = WIDE("extent details are not available");
            goto Release;
        }
        previous = (PUCHAR)DruvelAllocatePool(NonPagedPool, BITMAP_FILE_SIZE, DRUVEL_POOL_TAG);
        if (previous == NULL) {
            failure = WIDE("Failed to allocate memory for reading bitmap file");
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Release;
        }
        ReleaseFlushLocks(&locks);
        status = DruvelReadPreviousImage(Volume, previous);
        if (status != STATUS_SUCCESS) {
            PrintPersistFailureDetail(Volume->DeviceName,
                                      WIDE("Failed to read and validate the previous persisted bitmap. Error 0x%x\n"), status);
            goto Exit;
        }
        AcquireFlushLocks(Volume, &locks);
        if (!IsFlushable(&locks)) {
            failure = WIDE("bitmap is not in a usable state");
            goto Release;
        }
    } else if (!IsLiveGroupComplete(Volume)) {
        failure = WIDE("extent details are not available");
        goto Release;
    }
    {
        PBITMAP_FILE_INFO extents = ExtentsInUse(Volume);
        if (extents == NULL) {
            failure = WIDE("extent details are not available");
            goto Release;
        }
        // The image is written below the filter, where no write is recorded: its clusters are
        // named in the bitmap it carries, so the next incremental backup includes them.
        status = MarkBitmapFileClusters(extents, locks.Tracking->CurrentBitmap);
        if (status != STATUS_SUCCESS) {
            goto Release;
        }
        const ULONG bytesPerSector = Volume->VolumeSizeInfo.BytesPerSector;
        status = ChangeBitmapSerialize(locks.Tracking->CurrentBitmap, PERSISTED_IMAGE_HEADER_BYTES, bytesPerSector,
                                       &image, &imageLength);
        if (status != STATUS_SUCCESS) {
            goto Release;
        }
        if (previous != NULL) {
            status = SerializedBitmapMerge((PCSERIALIZED_BITMAP)(previous + PERSISTED_IMAGE_HEADER_BYTES),
                                           (PSERIALIZED_BITMAP)(image + PERSISTED_IMAGE_HEADER_BYTES));
            if (status != STATUS_SUCCESS) {
                mergeFailed = TRUE;
                goto Release;
            }
        }
        FillImageHeader(image, imageLength, bytesPerSector, locks.Tracking);
    }
Release:
    ReleaseFlushLocks(&locks);
    if (failure != NULL) {
        DruvelPrintPersistFailure(Volume->DeviceName, failure);
    }
    if (mergeFailed) {
        PrintPersistFailureDetail(Volume->DeviceName,
                                  WIDE("Failed to merge persisted and in-memory bitmap across multiple  reboots. Error : 0x%x"),
                                  status);
    }
    if (status == STATUS_SUCCESS && image != NULL) {
        const ULONG64 hash =
            CityHash64(image + PERSISTED_IMAGE_HEADER_BYTES, imageLength - PERSISTED_IMAGE_HEADER_BYTES);
        RtlCopyMemory(image + FIELD_OFFSET(PERSISTED_IMAGE_HEADER, Hash), &hash, sizeof(hash));
        status = DruvelWriteBitmapFileExtents(Volume, image, imageLength);
        if (NT_SUCCESS(status)) {
            status = STATUS_SUCCESS;
        }
    }
Exit:
    if (image != NULL) {
        DruvelFreePool(image, DRUVEL_POOL_TAG);
    }
    if (previous != NULL) {
        DruvelFreePool(previous, DRUVEL_POOL_TAG);
    }
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "flush failed %08x", status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS DruvelRestorePersistedState(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    if (Volume == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!g_DriverContext->PersistAcrossReboot || Volume->UniqueId == NULL || Volume->Tracking == NULL) {
        return STATUS_SUCCESS;
    }
    PCWSTR deviceName = Volume->DeviceName;
    PWSTR keyName = NULL;
    ULONG keyNameLength = 0;
    HANDLE key = NULL;
    NTSTATUS status =
        DruvelEncodeVolumeUniqueId(Volume->UniqueId->UniqueId, Volume->UniqueId->UniqueIdLength, &keyName, &keyNameLength);
    if (status != STATUS_SUCCESS) {
        PrintRestoreFailureDetail(deviceName, WIDE("DruvelEncodeVolumeUniqueId() failed. Error 0x%x\n"), status);
        return STATUS_SUCCESS;
    }
    {
        WCHAR path[VOLUME_KEY_PATH_CHARS];
        status = FormatVolumeKeyPath(keyName, path);
        if (status == STATUS_SUCCESS) {
            UNICODE_STRING pathString;
            RtlInitUnicodeString(&pathString, path);
            status = OpenRegistryKey(&pathString, &key);
        }
        if (!NT_SUCCESS(status)) {
            key = NULL;
            PrintRestoreFailureDetail(deviceName, WIDE("Failed to open bitmap key \"%ws\". Error 0x%x\n"), path, status);
            goto Exit;
        }
    }
    {
        ULONG64 storedIncarnation = 0;
        ULONG blockSize = 0;
        ULONG64 volumeSize = 0;
        // One character beyond the stored 64 keeps the text terminated whatever the value holds.
        WCHAR snapshotGuid[SNAPSHOT_GUID_CHARS + 1] = {};
        if (!NT_SUCCESS(QueryRestoreValue(Volume, key, DRIVER_INCARNATION_ID_VALUE, REG_QWORD, &storedIncarnation,
                                          sizeof(storedIncarnation))) ||
            !NT_SUCCESS(QueryRestoreValue(Volume, key, BITMAP_BLOCK_SIZE_VALUE, REG_DWORD, &blockSize, sizeof(blockSize))) ||
            !NT_SUCCESS(QueryRestoreValue(Volume, key, VOLUME_SIZE_BYTES_VALUE, REG_QWORD, &volumeSize, sizeof(volumeSize))) ||
            !NT_SUCCESS(QueryRestoreValue(Volume, key, SNAPSHOT_GUID_VALUE, REG_SZ, snapshotGuid,
                                          SNAPSHOT_GUID_CHARS * sizeof(WCHAR)))) {
            goto Exit;
        }
        // A load that could not be counted (incarnation 0) cannot tell a later boot which image is
        // its previous boot's, so even in multiple-reboot mode the values are then used up as in
        // single-reboot mode: the marker goes and the incarnation check fails.
        if (g_DriverContext->PersistAcrossMultipleReboots && g_DriverContext->DriverIncarnationId != 0) {
            // Without the extents the image cannot be carried further; tracking still resumes.
            (void)DruvelLoadBitmapFileInfo(Volume, key);
        } else {
            // The values serve one boot only.
            // Saved before tracking resumes: after a crash that lost the deletion, a later boot
            // would find the marker again.
            status = DeleteRegistryValue(key, DRIVER_INCARNATION_ID_VALUE);
            if (NT_SUCCESS(status)) {
                status = FlushRegistryKey(key);
            }
            if (!NT_SUCCESS(status)) {
                PrintRestoreFailureDetail(deviceName, WIDE("Failed to clear incarnation id from registry. Error 0x%x\n"),
                                          status);
                goto Exit;
            }
            if (storedIncarnation != g_DriverContext->DriverIncarnationId - 1) {
                PrintRestoreFailureDetail(deviceName, WIDE("Incarnation id from registry = 0x%x, driver = 0x%x\n"),
                                          (ULONG)storedIncarnation, (ULONG)g_DriverContext->DriverIncarnationId);
                goto Exit;
            }
        }
        // The history covers the volume as it was: a stored size other than the volume's length
        // (the volume was replaced or grown while down, or the value was changed) would size the
        // bitmap wrongly, and the merges could not take the blocks beyond the shorter one.
        ULONG64 volumeLength = 0;
        status = QueryVolumeLength(Volume->IoTarget, &volumeLength);
        if (!NT_SUCCESS(status)) {
            PrintRestoreFailureDetail(deviceName, WIDE("Failed to query the volume length. Error 0x%x\n"), status);
            goto Exit;
        }
        if (volumeSize != volumeLength) {
            PrintRestoreFailureDetail(deviceName, WIDE("Stored volume size %llu differs from the volume length %llu.\n"),
                                      volumeSize, volumeLength);
            goto Exit;
        }
        // A block size the snapshot begin would refuse never reaches the bitmap creation.
        if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0) {
            status = TRACK_STATUS_BAD_BLOCK_SIZE;
        } else {
            status = DruvelStartAutoTracking(Volume->Tracking, volumeSize, blockSize, snapshotGuid);
        }
        if (status != STATUS_SUCCESS) {
            PrintRestoreFailureDetail(deviceName, WIDE("Failed to start auto tracking. Error 0x%x\n"), status);
        }
    }
Exit:
    if (key != NULL) {
        ZwClose(key);
    }
    DruvelFreePool(keyName, DRUVEL_POOL_TAG);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelMergePersistedBitmap(PVOLUME_CONTEXT Volume, PTRACK_BITMAP_OUTPUT Output) {
    PAGED_CODE();
    if (Volume == NULL || Output == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!g_DriverContext->PersistAcrossReboot) {
        return STATUS_SUCCESS;
    }
    PCWSTR deviceName = Volume->DeviceName;
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    PTRACKING_CONTEXT tracking = Volume->Tracking;
    BOOLEAN restored = FALSE;
    if (tracking != NULL) {
        KIRQL trackingIrql = ExAcquireSpinLockShared(&tracking->Lock);
        restored = tracking->State == TRACKING_STATE_NEXT_SNAPSHOT && tracking->RestoredFromPersistedState;
        ExReleaseSpinLockShared(&tracking->Lock, trackingIrql);
    }
    const BOOLEAN qualifies = restored && Volume->UniqueId != NULL;
    const BOOLEAN fileOpen = Volume->BitmapFileHandle != NULL;
    ExReleaseSpinLockShared(&Volume->Lock, irql);
    if (!qualifies) {
        return STATUS_SUCCESS;
    }
    if (!fileOpen) {
        DruvelPrintRestoreFailure(deviceName, WIDE("File handle for persisted bitmap is not open.\n"));
        return STATUS_UNEXPECTED_IO_ERROR;
    }
    PUCHAR image = (PUCHAR)DruvelAllocatePool(NonPagedPool, BITMAP_FILE_SIZE, DRUVEL_POOL_TAG);
    if (image == NULL) {
        DruvelPrintRestoreFailure(deviceName, WIDE("Unable to allocate memory for reading bitmap file\n"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = DruvelReadBitmapFileExtents(Volume, image, BITMAP_FILE_SIZE);
    if (status != STATUS_SUCCESS) {
        PrintRestoreFailureDetail(deviceName, WIDE("Failed to read bitmap. Status = 0x%x\n"), status);
        status = TRACK_STATUS_BITMAP_INVALID;
    } else {
        PERSISTED_IMAGE_HEADER header;
        ULONG64 hash;
        switch (CheckImage(image, &header, &hash)) {
        case ImageHeaderMismatch:
            PrintRestoreFailureDetail(deviceName, WIDE("Metadata validation failed. Found (%u, 0x%x, %llu)\n"), header.Version,
                                      header.Magic, header.IncarnationId);
            status = TRACK_STATUS_BITMAP_INVALID;
            break;
        case ImageLengthInvalid:
            PrintRestoreFailureDetail(deviceName, WIDE("Persisted bitmap does not fit its length of %u bytes.\n"),
                                      header.TotalLength);
            status = TRACK_STATUS_BITMAP_INVALID;
            break;
        case ImageHashMismatch:
            PrintRestoreFailureDetail(deviceName, WIDE("Computed hash (0x%llx) does not match persisted hash (0x%llx)\n"),
                                      hash, header.Hash);
            status = TRACK_STATUS_BITMAP_INVALID;
            break;
        case ImageValid:
            status = SerializedBitmapMerge((PCSERIALIZED_BITMAP)(image + PERSISTED_IMAGE_HEADER_BYTES),
                                           (PSERIALIZED_BITMAP)Output->Bitmap);
            if (status == STATUS_SUCCESS) {
                Output->PersistedBitmapMerged = 1;
            }
            break;
        }
    }
    DruvelFreePool(image, DRUVEL_POOL_TAG);
    return status;
}
