// The bitmap file: persistence actions and transfers through the file's extents.
#include "persist/bitmap_file.h"

#include "base/pool.h"
#include "base/portable.h"
#include "base/registry.h"
#include "base/trace.h"
#include "persist/persisted_metadata.h"
#include "platform/zw_file.h"

namespace {

// Moves the contents of a bitmap file straight to and from the volume's clusters, beneath the file
// system. DruvelOpenBitmapFile opens the file, creating it if it is absent, pins its clusters and
// publishes handle, extents and geometry in the volume context under Volume->Lock. Transfers copy
// the extents under that lock, check them with CheckExtents and, with the lock released, send one
// request per extent to the I/O target. DruvelRunPersistActions runs the requested steps in a
// fixed order, and DruvelDeletePersistedState removes the file and then its registry key.
constexpr ULONG64 kExtentsHeaderBytes = FIELD_OFFSET(RETRIEVAL_POINTERS_BUFFER, Extents);
constexpr ULONG64 kExtentBytes = sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);
// No length of the volume is known beyond what the extents' own geometry describes.
constexpr ULONG64 kNoVolumeLimit = ~(ULONG64)0;

// Where a file's clusters lie: the byte size of a cluster and the volume byte offset of cluster 0
// of the file area.
typedef struct _EXTENT_GEOMETRY {
    // CheckExtents lets through values from 1 to MAXULONG.
    ULONG64 BytesPerCluster;
    ULONG64 FileAreaStart;
} EXTENT_GEOMETRY, *PEXTENT_GEOMETRY;

// One extent of Info as a byte range of the volume. *PreviousVcn is the NextVcn of the extent
// before (StartingVcn for the first) and becomes this extent's. Only for extents CheckExtents
// accepted.
VOID ExtentRange(PBITMAP_FILE_INFO Info, const EXTENT_GEOMETRY* Geometry, ULONG Index, PLONGLONG PreviousVcn,
                 PULONG64 VolumeOffset, PULONG64 Length) {
    // An extent stores only where it ends in the file, so its length needs the end of the one
    // before; callers must go through the extents in order from index 0. With 4096-byte clusters,
    // a file area at 0, a previous VCN of 16, NextVcn 24 and Lcn 100, the range starts at 409600
    // and is 32768 bytes long.
    const LONGLONG nextVcn = Info->FileExtents->Extents[Index].NextVcn.QuadPart;
    *VolumeOffset = (ULONG64)Info->FileExtents->Extents[Index].Lcn.QuadPart * Geometry->BytesPerCluster +
                    Geometry->FileAreaStart;
    *Length = (ULONG64)(nextVcn - *PreviousVcn) * Geometry->BytesPerCluster;
    *PreviousVcn = nextVcn;
}

// Accepts Info's extents only when the block holds ExtentCount entries, their NextVcn increase and
// every extent lies within the volume's file area as Info's geometry describes it, and ends within
// the first VolumeBytes bytes of the volume, with all offsets representable: a transfer through
// them never leaves the volume. Fills the geometry.
NTSTATUS CheckExtents(PBITMAP_FILE_INFO Info, PEXTENT_GEOMETRY Geometry, ULONG64 VolumeBytes = kNoVolumeLimit) {
    const PRETRIEVAL_POINTERS_BUFFER extents = Info->FileExtents;
    const ULONG64 bytesPerCluster = (ULONG64)Info->SizeInfo.SectorsPerAllocationUnit * Info->SizeInfo.BytesPerSector;
    const ULONG64 bytesPerSector = Info->SizeInfo.BytesPerSector;
    const LONGLONG clusterCount = Info->SizeInfo.TotalAllocationUnits.QuadPart;
    // The order of the tests matters: the size is known to cover the header before the header's
    // length is subtracted from it, and a nonzero cluster size implies a nonzero sector size
    // before the division by it.
    if (extents == NULL || Info->FileExtentsSize < kExtentsHeaderBytes ||
        (ULONG64)extents->ExtentCount > (Info->FileExtentsSize - kExtentsHeaderBytes) / kExtentBytes ||
        bytesPerCluster == 0 || bytesPerCluster > MAXULONG || clusterCount < 0 ||
        Info->FileAreaOffset > (ULONG64)MAXLONGLONG / bytesPerSector) {
        return STATUS_INVALID_PARAMETER;
    }
    Geometry->BytesPerCluster = bytesPerCluster;
    // FileAreaOffset counts sectors, while the rest of the geometry is kept in bytes.
    Geometry->FileAreaStart = Info->FileAreaOffset * bytesPerSector;
    // After this test the end of the last cluster fits a signed 64-bit offset, so the products for
    // extents within the cluster count cannot overflow.
    if ((ULONG64)clusterCount > ((ULONG64)MAXLONGLONG - Geometry->FileAreaStart) / bytesPerCluster) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG previousVcn = extents->StartingVcn.QuadPart;
    // With 1000 clusters, an extent of 16 at Lcn 990 is refused because only 10 remain after 990.
    // The subtraction from clusterCount is reached only once lcn is known to be between 0 and
    // clusterCount.
    for (ULONG i = 0; i < extents->ExtentCount; ++i) {
        const LONGLONG nextVcn = extents->Extents[i].NextVcn.QuadPart;
        // The file system reports a hole in a file with an Lcn of -1; such an extent has no
        // clusters to transfer to and fails the test for negative values.
        const LONGLONG lcn = extents->Extents[i].Lcn.QuadPart;
        // Differences of two signed values are taken only once both are known to be in order.
        if (nextVcn <= previousVcn || lcn < 0 || lcn > clusterCount ||
            (ULONG64)nextVcn - (ULONG64)previousVcn > (ULONG64)(clusterCount - lcn) ||
            // Within the cluster count checked above, the end is representable.
            ((ULONG64)lcn + ((ULONG64)nextVcn - (ULONG64)previousVcn)) * bytesPerCluster + Geometry->FileAreaStart >
                VolumeBytes) {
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
    // The block is checked as a whole before the first request, so a bad later extent cannot leave
    // a transfer half done.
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
        // For 100000 bytes over extents of 65536, the first request moves 65536 and the second
        // 34464. The comparison is made in 64 bits because an extent may be longer than a ULONG
        // can express.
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
        // The next extent continues at Buffer + done, so a short transfer passed over here would
        // put the following bytes in the wrong place.
        if (transferred != length) {
            TraceEvents(TRACE_LEVEL_ERROR, "extent %u moved %llu of %u bytes", i, (ULONG64)transferred, length);
            return STATUS_UNEXPECTED_IO_ERROR;
        }
        done += length;
    }
    return status;
}

BOOLEAN IsBitmapFileOpen(PVOLUME_CONTEXT Volume) {
    // DruvelOpenBitmapFile sets the handle under the same lock, held exclusively.
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    const BOOLEAN open = Volume->BitmapFileHandle != NULL;
    ExReleaseSpinLockShared(&Volume->Lock, irql);
    return open;
}

// The entry of the creation and the open: no volume is STATUS_INVALID_PARAMETER; with persistence
// off or the file already open there is nothing to do (*Done); otherwise Path receives the file's
// path, or the formatter's refusal is returned.
NTSTATUS PrepareBitmapFileWork(PVOLUME_CONTEXT Volume, PWSTR Path, PBOOLEAN Done) {
    // Path is written only when *Done is FALSE, so callers have to look at both the status and
    // *Done before using it.
    if (Volume == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Done = !g_DriverContext->PersistAcrossReboot || IsBitmapFileOpen(Volume);
    return *Done ? STATUS_SUCCESS : FormatBitmapFilePath(Volume, Path);
}

// A private copy of Source (its extents block in a new pool block), so that a transfer needs no
// lock and outlives a concurrent reset that frees the original.
NTSTATUS CopyFileInfo(PBITMAP_FILE_INFO Source, PBITMAP_FILE_INFO Copy) {
    *Copy = *Source;
    // The structure copy above also copied the pointer to Source's block. It is cleared so that a
    // caller cleaning up after a failure does not free the original.
    Copy->FileExtents = NULL;
    // The block must at least hold the header that CheckExtents reads, and the upper bound keeps
    // the cast to SIZE_T from cutting the size on a 32-bit system.
    if (Source->FileExtentsSize < kExtentsHeaderBytes || Source->FileExtentsSize > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    // Nonpaged, because TransferThroughVolumeExtents calls this with a spin lock held, where paged
    // memory may not be touched.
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
    // The cleanup below tests this pointer even when CopyFileInfo was not called.
    copy.FileExtents = NULL;
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    // A read goes through the live extents alone; a write may also fall back on the persisted
    // ones.
    PBITMAP_FILE_INFO source = Write ? ExtentsInUse(Volume) : VolumeLiveFileInfo(Volume);
    NTSTATUS status = (source == NULL || source->FileExtents == NULL) ? STATUS_UNSUCCESSFUL : CopyFileInfo(source, &copy);
    WDFIOTARGET target = Volume->IoTarget;
    // The lock has to go before the transfer: it keeps the processor at DISPATCH_LEVEL, and a
    // synchronous request has to wait, which needs PASSIVE_LEVEL.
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

_Use_decl_annotations_ NTSTATUS DruvelRunPersistActions(PVOLUME_CONTEXT Volume, ULONG Actions) {
    PAGED_CODE();
    if (Volume == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // With persistence off, the requested actions count as done, so callers need not test the
    // setting themselves.
    if (!g_DriverContext->PersistAcrossReboot || Actions == 0) {
        return STATUS_SUCCESS;
    }
    // The steps build on each other, so their order is fixed and the first failure skips the rest.
    // If create and open are both requested and create fails, neither the open nor a later step
    // runs.
    NTSTATUS status = STATUS_SUCCESS;
    if ((Actions & PERSIST_CREATE_FILE) != 0) {
        status = DruvelCreateBitmapFile(Volume);
    }
    if (NT_SUCCESS(status) && (Actions & PERSIST_OPEN_FILE) != 0) {
        status = DruvelOpenBitmapFile(Volume);
    }
    if (NT_SUCCESS(status) && (Actions & PERSIST_WRITE_METADATA) != 0) {
        status = DruvelWritePersistedMetadata(Volume);
    }
    if (NT_SUCCESS(status) && (Actions & PERSIST_DELETE) != 0) {
        status = DruvelDeletePersistedState(Volume);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "persistence actions %x failed %08x", Actions, status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS FormatBitmapFilePath(PVOLUME_CONTEXT Volume, PWSTR Path) {
    // Path must have room for BITMAP_FILE_PATH_CHARS characters including the terminator. A longer
    // name is cut and reported as a failure, so the cut path must not be used.
    NTSTATUS status = RtlStringCchPrintfW(Path, BITMAP_FILE_PATH_CHARS, WIDE("%s\\%s"), Volume->DeviceName, BITMAP_FILE_NAME);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "bitmap file path does not fit: %08x", status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS DruvelCreateBitmapFile(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    WCHAR path[BITMAP_FILE_PATH_CHARS];
    BOOLEAN done = FALSE;
    NTSTATUS status = PrepareBitmapFileWork(Volume, path, &done);
    if (status != STATUS_SUCCESS || done) {
        return status;
    }
    PVOID zeros = DruvelAllocatePool(NonPagedPool, BITMAP_FILE_SIZE, DRUVEL_POOL_TAG);
    if (zeros == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Overwrites a bitmap file that already exists. The block is needed only during this call and
    // is freed whatever the outcome.
    status = DruvelWriteNewFile(path, zeros, BITMAP_FILE_SIZE, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    DruvelFreePool(zeros, DRUVEL_POOL_TAG);
    return status;
}

_Use_decl_annotations_ NTSTATUS DruvelWriteNewFile(PCWSTR Path, const VOID* Data, ULONG Length, ULONG Attributes) {
    PAGED_CODE();
    if (Path == NULL || Data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The Zw file routines may be called at PASSIVE_LEVEL only.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    UNICODE_STRING name;
    if (!NT_SUCCESS(RtlUnicodeStringInit(&name, Path))) {
        return STATUS_INVALID_PARAMETER;
    }
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle belongs to the system rather than to the process this happens to run in, so
    // user-mode code cannot use or close it.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    HANDLE file = NULL;
    // Read access too: switching compression off needs both.
    NTSTATUS status = ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &attributes, &ioStatus, NULL, Attributes, 0,
                                   FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "ZwCreateFile of %S failed %08x", Path, status);
        return status;
    }
    // A new file can inherit compression from its directory. The clusters of a compressed file do
    // not hold its bytes one to one, and transfers through the extents depend on that.
    if ((Attributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
        USHORT format = COMPRESSION_FORMAT_NONE;
        status = ZwFsControlFile(file, NULL, NULL, NULL, &ioStatus, FSCTL_SET_COMPRESSION, &format, sizeof(format), NULL, 0);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "compression not switched off: %08x", status);
            ZwClose(file);
            return status;
        }
    }
    // The file was opened for synchronous access, so the call returns when the write is complete.
    // Without an offset it starts at the current position, which is 0 after the creation.
    status = ZwWriteFile(file, NULL, NULL, NULL, &ioStatus, (PVOID)Data, Length, NULL, NULL);
    // Closed before the status is examined, so that success and failure both release the handle.
    ZwClose(file);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "ZwWriteFile of %S failed %08x", Path, status);
        return status;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelOpenBitmapFile(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    WCHAR path[BITMAP_FILE_PATH_CHARS];
    BOOLEAN done = FALSE;
    NTSTATUS status = PrepareBitmapFileWork(Volume, path, &done);
    if (status != STATUS_SUCCESS || done) {
        return status;
    }
    UNICODE_STRING volumeName;
    UNICODE_STRING fileName;
    status = RtlUnicodeStringInit(&volumeName, Volume->DeviceName);
    if (NT_SUCCESS(status)) {
        status = RtlUnicodeStringInit(&fileName, path);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK ioStatus;
    // The handles and the extents pointer start as NULL because Cleanup releases whatever is not
    // NULL.
    HANDLE volume = NULL;
    HANDLE file = NULL;
    PRETRIEVAL_POINTERS_BUFFER extents = NULL;
    FILE_FS_SIZE_INFORMATION sizeInfo;
    RETRIEVAL_POINTER_BASE base;
    InitializeObjectAttributes(&attributes, &volumeName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // Opened for reading and shared, so that the mounted volume stays usable. The handle serves
    // the query below and the marking of the file.
    status = ZwCreateFile(&volume, GENERIC_READ, &attributes, &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "volume not opened: %08x", status);
        return status;
    }
    status = ZwFsControlFile(volume, NULL, NULL, NULL, &ioStatus, FSCTL_GET_RETRIEVAL_POINTER_BASE, NULL, 0, &base,
                             sizeof(base));
    if (!NT_SUCCESS(status)) {
        goto Cleanup;
    }
    InitializeObjectAttributes(&attributes, &fileName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // Two rounds at most: if the file is missing it is created and opened again, and created keeps
    // a second failure from causing a third attempt.
    for (BOOLEAN created = FALSE;; created = TRUE) {
        // A share mode of 0 keeps other openers out while the handle is open. The open bypasses
        // the cache, so this handle leaves no cached data that could differ from what transfers
        // put on the clusters.
        status = ZwCreateFile(&file, GENERIC_ALL, &attributes, &ioStatus, NULL,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, FILE_OPEN,
                              FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        if (NT_SUCCESS(status)) {
            break;
        }
        file = NULL;
        // Only a missing file is created. After another error, such as a sharing violation, the
        // file may exist, and creating it would overwrite its contents.
        if (created || (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_NOT_FOUND)) {
            DruvelPrintPersistFailure(Volume->DeviceName, WIDE("Failed to open bitmap file in exclusive mode."));
            goto Cleanup;
        }
        status = DruvelCreateBitmapFile(Volume);
        if (!NT_SUCCESS(status)) {
            DruvelPrintPersistFailure(Volume->DeviceName, WIDE("Failed to create file for persisting bitmap."));
            goto Cleanup;
        }
    }
    {
        MARK_HANDLE_INFO mark;
        RtlZeroMemory(&mark, sizeof(mark));
        mark.VolumeHandle = volume;
        // Keeps the clusters from being moved, by defragmentation for instance, as long as the
        // file handle is open. It has to come before the extents are queried, or they could be out
        // of date when they are used.
        mark.HandleInfo = MARK_HANDLE_PROTECT_CLUSTERS;
        status = ZwFsControlFile(file, NULL, NULL, NULL, &ioStatus, FSCTL_MARK_HANDLE, &mark, sizeof(mark), NULL, 0);
    }
    if (!NT_SUCCESS(status)) {
        goto Cleanup;
    }
    ZwClose(volume);
    // Cleared because a later jump to Cleanup would otherwise close the handle a second time.
    volume = NULL;
    status = ZwQueryVolumeInformationFile(file, &ioStatus, &sizeInfo, sizeof(sizeInfo), FileFsSizeInformation);
    if (!NT_SUCCESS(status)) {
        goto Cleanup;
    }
    // Nonpaged, since CopyFileInfo reads the block while Volume->Lock is held.
    extents = (PRETRIEVAL_POINTERS_BUFFER)DruvelAllocatePool(NonPagedPool, FILE_EXTENTS_BUFFER_SIZE, DRUVEL_POOL_TAG);
    if (extents == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Cleanup;
    }
    {
        STARTING_VCN_INPUT_BUFFER start;
        // Starts at the file's first cluster, so the extents describe the file from its beginning.
        start.StartingVcn.QuadPart = 0;
        // A warning counts as failure: STATUS_BUFFER_OVERFLOW means more extents than the block holds.
        status = ZwFsControlFile(file, NULL, NULL, NULL, &ioStatus, FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof(start),
                                 extents, FILE_EXTENTS_BUFFER_SIZE);
    }
    if (status < 0) {
        goto Cleanup;
    }
    {
        // Published in one step, so that whoever holds the lock and finds extents also finds the
        // geometry that belongs to them. From here on the volume context owns the block and the
        // handle, which is why the success path returns without passing through Cleanup.
        KIRQL irql = ExAcquireSpinLockExclusive(&Volume->Lock);
        Volume->FileExtents = extents;
        Volume->BitmapFileHandle = file;
        Volume->VolumeSizeInfo = sizeInfo;
        Volume->FileAreaOffset = (ULONG64)base.FileAreaOffset.QuadPart;
        // The size of the whole block rather than of the part filled in; CheckExtents holds
        // ExtentCount against it.
        Volume->FileExtentsSize = FILE_EXTENTS_BUFFER_SIZE;
        ExReleaseSpinLockExclusive(&Volume->Lock, irql);
    }
    return STATUS_SUCCESS;

Cleanup:
    TraceEvents(TRACE_LEVEL_ERROR, "bitmap file not opened: %08x", status);
    if (extents != NULL) {
        DruvelFreePool(extents, DRUVEL_POOL_TAG);
    }
    if (file != NULL) {
        ZwClose(file);
    }
    if (volume != NULL) {
        ZwClose(volume);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS DruvelDeletePersistedState(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    if (Volume == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR path[BITMAP_FILE_PATH_CHARS];
    // Kept apart from status because the registry key is looked up even when the file could not be
    // deleted; the two results are combined further down.
    NTSTATUS fileStatus = FormatBitmapFilePath(Volume, path);
    if (fileStatus == STATUS_SUCCESS) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        fileStatus = ZwDeleteFile(&attributes);
    }
    PWSTR keyName = NULL;
    ULONG keyNameLength = 0;
    // The unique ID is read under the lock. The encoded name is a block of its own, which this
    // function has to free.
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    NTSTATUS status = Volume->UniqueId == NULL
                          ? STATUS_INVALID_PARAMETER
                          : DruvelEncodeVolumeUniqueId(Volume->UniqueId->UniqueId, Volume->UniqueId->UniqueIdLength,
                                                       &keyName, &keyNameLength);
    ExReleaseSpinLockShared(&Volume->Lock, irql);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    HANDLE key = NULL;
    {
        WCHAR keyPath[VOLUME_KEY_PATH_CHARS];
        status = FormatVolumeKeyPath(keyName, keyPath);
        // The name is already part of keyPath, or formatting failed; either way it is no longer
        // needed.
        DruvelFreePool(keyName, DRUVEL_POOL_TAG);
        if (status == STATUS_SUCCESS) {
            UNICODE_STRING keyPathString;
            RtlInitUnicodeString(&keyPathString, keyPath);
            status = OpenRegistryKey(&keyPathString, &key);
        }
    }
    if (!NT_SUCCESS(status)) {
        // After a failed open there is nothing to delete or close, and the two tests below rely on
        // NULL for that.
        key = NULL;
    }
    if (!NT_SUCCESS(fileStatus)) {
        // The values stay while the file they describe may still be there.
        TraceEvents(TRACE_LEVEL_ERROR, "bitmap file not deleted: %08x", fileStatus);
        // The file's error takes precedence, so a caller sees it even when the key was opened
        // without trouble.
        status = fileStatus;
    } else if (key != NULL) {
        // Deleting the key does not release the handle, which is closed below in any case.
        status = ZwDeleteKey(key);
    }
    if (key != NULL) {
        ZwClose(key);
    }
    return status;
}

_Use_decl_annotations_ PBITMAP_FILE_INFO ExtentsInUse(PVOLUME_CONTEXT Volume) {
    // The caller must hold Volume->Lock while it uses the result, because the pointer leads into
    // the volume context. Live extents win over persisted ones.
    if (Volume->FileExtents != NULL) {
        return VolumeLiveFileInfo(Volume);
    }
    // Persisted extents are chosen only when the state is to last over several reboots.
    if (g_DriverContext->PersistAcrossMultipleReboots && Volume->PersistedFileInfo.FileExtents != NULL) {
        return &Volume->PersistedFileInfo;
    }
    return NULL;
}

_Use_decl_annotations_ NTSTATUS QueryVolumeLength(WDFIOTARGET Target, PULONG64 Length) {
    PAGED_CODE();
    GET_LENGTH_INFORMATION length;
    RtlZeroMemory(&length, sizeof(length));
    WDF_MEMORY_DESCRIPTOR output;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &length, sizeof(length));
    // *Length is written only on success. A negative answer becomes 0, a limit within which
    // CheckExtentsWithinVolume accepts no extent.
    NTSTATUS status =
        WdfIoTargetSendIoctlSynchronously(Target, NULL, IOCTL_DISK_GET_LENGTH_INFO, NULL, &output, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot learn the volume's length: %08x", status);
        return status;
    }
    *Length = length.Length.QuadPart < 0 ? 0 : (ULONG64)length.Length.QuadPart;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS CheckExtentsWithinVolume(PBITMAP_FILE_INFO Info, ULONG64 VolumeBytes) {
    // Filled by the check but not needed afterwards; the result is the status alone.
    EXTENT_GEOMETRY geometry;
    return CheckExtents(Info, &geometry, VolumeBytes);
}

_Use_decl_annotations_ NTSTATUS MarkBitmapFileClusters(PBITMAP_FILE_INFO Info, PCHANGE_BITMAP Bitmap) {
    EXTENT_GEOMETRY geometry;
    // Checked before the first range is recorded, so extents that are refused leave the bitmap
    // unchanged.
    NTSTATUS status = CheckExtents(Info, &geometry);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    LONGLONG previousVcn = Info->FileExtents->StartingVcn.QuadPart;
    for (ULONG i = 0; i < Info->FileExtents->ExtentCount; ++i) {
        ULONG64 volumeOffset;
        ULONG64 length;
        ExtentRange(Info, &geometry, i, &previousVcn, &volumeOffset, &length);
        // The file's own clusters are recorded as volume byte ranges. If this fails for extent 2,
        // the ranges of extents 0 and 1 stay set.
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
    // The file has a fixed size, so a longer buffer is refused before any byte is sent.
    if (Length > BITMAP_FILE_SIZE) {
        DruvelPrintPersistFailure(Volume->DeviceName, WIDE("Bitmap size exceeds file size"));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The cast drops const, but with Write TRUE the buffer is only read from.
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
    // Tested here because CopyFileInfo looks at the size, not at the pointer it copies from.
    if (Info->FileExtents == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    BITMAP_FILE_INFO copy;
    // No lock is taken here, so the caller has to keep Info and its block unchanged until the copy
    // is made.
    NTSTATUS status = CopyFileInfo(Info, &copy);
    if (status == STATUS_SUCCESS) {
        status = TransferThroughExtents(Volume->IoTarget, &copy, (PUCHAR)Buffer, Length, FALSE);
        // Freed only in this branch: when CopyFileInfo fails, it leaves no block behind.
        DruvelFreePool(copy.FileExtents, DRUVEL_POOL_TAG);
    }
    return status;
}
