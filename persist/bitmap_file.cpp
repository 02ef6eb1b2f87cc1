// The bitmap file: persistence actions and transfers through the file's extents.
#include "persist/bitmap_file.h"

#include "driver/pool.h"
#include "persist/persisted_metadata.h"

namespace {

constexpr ULONG64 kExtentsHeaderBytes = FIELD_OFFSET(RETRIEVAL_POINTERS_BUFFER, Extents);
constexpr ULONG64 kExtentBytes = sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);

// Where a file's clusters lie: the byte size of a cluster and the volume byte offset of cluster 0
// of the file area.
typedef struct _EXTENT_GEOMETRY {
    ULONG64 BytesPerCluster;
    ULONG64 FileAreaStart;
} EXTENT_GEOMETRY, *PEXTENT_GEOMETRY;

// One extent of Info as a byte range of the volume. *PreviousVcn is the NextVcn of the extent
// before (StartingVcn for the first) and becomes this extent's. Only for extents CheckExtents
// accepted.
VOID ExtentRange(PBITMAP_FILE_INFO Info, const EXTENT_GEOMETRY* Geometry, ULONG Index, PLONGLONG PreviousVcn,
                 PULONG64 VolumeOffset, PULONG64 Length) {
    const LONGLONG nextVcn = Info->FileExtents->Extents[Index].NextVcn.QuadPart;
    *VolumeOffset = (ULONG64)Info->FileExtents->Extents[Index].Lcn.QuadPart * Geometry->BytesPerCluster +
                    Geometry->FileAreaStart;
    *Length = (ULONG64)(nextVcn - *PreviousVcn) * Geometry->BytesPerCluster;
    *PreviousVcn = nextVcn;
}

// Accepts Info's extents only when the block holds ExtentCount entries, their NextVcn increase and
// every extent lies within the volume's file area, with all offsets representable: a transfer
// through them never leaves the volume. Fills the geometry.
NTSTATUS CheckExtents(PBITMAP_FILE_INFO Info, PEXTENT_GEOMETRY Geometry) {
    const PRETRIEVAL_POINTERS_BUFFER extents = Info->FileExtents;
    const ULONG64 bytesPerCluster = (ULONG64)Info->SizeInfo.SectorsPerAllocationUnit * Info->SizeInfo.BytesPerSector;
    const ULONG64 bytesPerSector = Info->SizeInfo.BytesPerSector;
    const LONGLONG clusterCount = Info->SizeInfo.TotalAllocationUnits.QuadPart;
    if (extents == NULL || Info->FileExtentsSize < kExtentsHeaderBytes ||
        (ULONG64)extents->ExtentCount > (Info->FileExtentsSize - kExtentsHeaderBytes) / kExtentBytes ||
        bytesPerCluster == 0 || bytesPerCluster > MAXULONG || clusterCount < 0 ||
        Info->FileAreaOffset > (ULONG64)MAXLONGLONG / bytesPerSector) {
        return STATUS_INVALID_PARAMETER;
    }
    Geometry->BytesPerCluster = bytesPerCluster;
    Geometry->FileAreaStart = Info->FileAreaOffset * bytesPerSector;
    if ((ULONG64)clusterCount > ((ULONG64)MAXLONGLONG - Geometry->FileAreaStart) / bytesPerCluster) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG previousVcn = extents->StartingVcn.QuadPart;
    for (ULONG i = 0; i < extents->ExtentCount; ++i) {
        const LONGLONG nextVcn = extents->Extents[i].NextVcn.QuadPart;
        const LONGLONG lcn = extents->Extents[i].Lcn.QuadPart;
        // Differences of two signed values are taken only once both are known to be in order.
        if (nextVcn <= previousVcn || lcn < 0 || lcn > clusterCount ||
            (ULONG64)nextVcn - (ULONG64)previousVcn > (ULONG64)(clusterCount - lcn)) {
            TraceEvents(TRACE_LEVEL_ERROR, "extent %u does not lie within the volume", i);
            return STATUS_INVALID_PARAMETER;
        }
        previousVcn = nextVcn;
    }
    return STATUS_SUCCESS;
}

// Sends Length bytes of Buffer to, or fills them from, the volume below the filter, extent after
// extent in file order; stops at the first failure or short transfer, or after the last extent.
NTSTATUS TransferThroughExtents(WDFIOTARGET Target, PBITMAP_FILE_INFO Info, PUCHAR Buffer, ULONG Length, BOOLEAN Write) {
    EXTENT_GEOMETRY geometry;
    NTSTATUS status = CheckExtents(Info, &geometry);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    ULONG done = 0;
    LONGLONG previousVcn = Info->FileExtents->StartingVcn.QuadPart;
    for (ULONG i = 0; i < Info->FileExtents->ExtentCount && done < Length; ++i) {
        ULONG64 volumeOffset;
        ULONG64 extentBytes;
        ExtentRange(Info, &geometry, i, &previousVcn, &volumeOffset, &extentBytes);
        const ULONG length = extentBytes > (ULONG64)(Length - done) ? Length - done : (ULONG)extentBytes;
        WDF_MEMORY_DESCRIPTOR memory;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, Buffer + done, length);
        LONGLONG offset = (LONGLONG)volumeOffset;
        ULONG_PTR transferred = 0;
        status = Write ? WdfIoTargetSendWriteSynchronously(Target, NULL, &memory, &offset, NULL, &transferred)
                       : WdfIoTargetSendReadSynchronously(Target, NULL, &memory, &offset, NULL, &transferred);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "extent %u transfer failed %08x", i, status);
            return status;
        }
        if (transferred != length) {
            TraceEvents(TRACE_LEVEL_ERROR, "extent %u moved %llu of %u bytes", i, (ULONG64)transferred, length);
            return STATUS_UNEXPECTED_IO_ERROR;
        }
        done += length;
    }
    return status;
}

// A private copy of Source (its extents block in a new pool block), so that a transfer needs no
// lock and outlives a concurrent reset that frees the original.
NTSTATUS CopyFileInfo(PBITMAP_FILE_INFO Source, PBITMAP_FILE_INFO Copy) {
    *Copy = *Source;
    Copy->FileExtents = NULL;
    if (Source->FileExtentsSize < kExtentsHeaderBytes || Source->FileExtentsSize > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    Copy->FileExtents = (PRETRIEVAL_POINTERS_BUFFER)DruvelAllocatePool(NonPagedPool, (SIZE_T)Source->FileExtentsSize,
                                                                       DRUVEL_POOL_TAG);
    if (Copy->FileExtents == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(Copy->FileExtents, Source->FileExtents, (SIZE_T)Source->FileExtentsSize);
    return STATUS_SUCCESS;
}

// Transfers through a private copy of the extents the volume offers: the live group (Persisted
// FALSE) or, for a write, the extents ExtentsInUse chooses (Persisted TRUE). STATUS_UNSUCCESSFUL
// when there are none.
NTSTATUS TransferThroughVolumeExtents(PVOLUME_CONTEXT Volume, PUCHAR Buffer, ULONG Length, BOOLEAN Write) {
    BITMAP_FILE_INFO copy;
    copy.FileExtents = NULL;
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    PBITMAP_FILE_INFO source = Write ? ExtentsInUse(Volume) : VolumeLiveFileInfo(Volume);
    NTSTATUS status = (source == NULL || source->FileExtents == NULL) ? STATUS_UNSUCCESSFUL : CopyFileInfo(source, &copy);
    WDFIOTARGET target = Volume->IoTarget;
    ExReleaseSpinLockShared(&Volume->Lock, irql);
    if (status == STATUS_SUCCESS) {
        status = TransferThroughExtents(target, &copy, Buffer, Length, Write);
    }
    if (copy.FileExtents != NULL) {
        DruvelFreePool(copy.FileExtents, DRUVEL_POOL_TAG);
    }
    return status;
}

}  // namespace

// Placeholder until the bitmap file is built: performs no action and reports success, which is
// what callers see with persistence across reboots switched off.
_Use_decl_annotations_ NTSTATUS DruvelRunPersistActions(PVOLUME_CONTEXT Volume, ULONG Actions) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Volume);
    UNREFERENCED_PARAMETER(Actions);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ PBITMAP_FILE_INFO ExtentsInUse(PVOLUME_CONTEXT Volume) {
    if (Volume->FileExtents != NULL) {
        return VolumeLiveFileInfo(Volume);
    }
    if (g_DriverContext->PersistAcrossMultipleReboots && Volume->PersistedFileInfo.FileExtents != NULL) {
        return &Volume->PersistedFileInfo;
    }
    return NULL;
}

_Use_decl_annotations_ NTSTATUS MarkBitmapFileClusters(PBITMAP_FILE_INFO Info, PCHANGE_BITMAP Bitmap) {
    EXTENT_GEOMETRY geometry;
    NTSTATUS status = CheckExtents(Info, &geometry);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    LONGLONG previousVcn = Info->FileExtents->StartingVcn.QuadPart;
    for (ULONG i = 0; i < Info->FileExtents->ExtentCount; ++i) {
        ULONG64 volumeOffset;
        ULONG64 length;
        ExtentRange(Info, &geometry, i, &previousVcn, &volumeOffset, &length);
        if (!ChangeBitmapSetRange(Bitmap, volumeOffset, length)) {
            TraceEvents(TRACE_LEVEL_ERROR, "clusters of extent %u cannot be recorded", i);
            return TRACK_STATUS_NO_MEMORY;
        }
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelWriteBitmapFileExtents(PVOLUME_CONTEXT Volume, const VOID* Buffer, ULONG Length) {
    PAGED_CODE();
    if (Volume == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length > BITMAP_FILE_SIZE) {
        DruvelPrintPersistFailure(Volume->DeviceName, u"Bitmap size exceeds file size");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    return TransferThroughVolumeExtents(Volume, (PUCHAR)Buffer, Length, TRUE);
}

_Use_decl_annotations_ NTSTATUS DruvelReadBitmapFileExtents(PVOLUME_CONTEXT Volume, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    if (Volume == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return TransferThroughVolumeExtents(Volume, (PUCHAR)Buffer, Length, FALSE);
}

_Use_decl_annotations_ NTSTATUS DruvelReadPersistedFileExtents(PVOLUME_CONTEXT Volume, PBITMAP_FILE_INFO Info,
                                                               PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    if (Volume == NULL || Info == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Info->FileExtents == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    BITMAP_FILE_INFO copy;
    NTSTATUS status = CopyFileInfo(Info, &copy);
    if (status == STATUS_SUCCESS) {
        status = TransferThroughExtents(Volume->IoTarget, &copy, (PUCHAR)Buffer, Length, FALSE);
        DruvelFreePool(copy.FileExtents, DRUVEL_POOL_TAG);
    }
    return status;
}
