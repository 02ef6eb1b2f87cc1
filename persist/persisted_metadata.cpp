// Per-volume tracking metadata in the registry and the persistence subsystem's debugger prints.
#include "persist/persisted_metadata.h"

#include "base/pool.h"
#include "base/portable.h"
#include "base/registry.h"
#include "base/trace.h"
#include "driver/settings.h"
#include "persist/bitmap_file.h"
#include "persist/cityhash.h"

namespace {

// Characters of a formatted detail text, its terminator included.
constexpr SIZE_T kDetailChars = PERSIST_DETAIL_BYTES / sizeof(WCHAR);

VOID PrintFailure(PCSTR Format, PCWSTR DeviceName, PCWSTR Detail) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    PCWSTR name = (DeviceName == NULL || DeviceName[0] == 0) ? WIDE("<unknown device>") : DeviceName;
    DbgPrint(Format, name, Detail);
}

// Each format takes exactly two wide strings (%S in a narrow format), device name first and detail
// second, which is the order PrintFailure passes them in.
const CHAR kPersistFailureFormat[] = "Failed to persist CBT state for %S. %S\n";
const CHAR kRestoreFailureFormat[] = "Failed to use persisted CBT state for %S. %S\n";

// Formats the detail on the stack, 256 / 2 = 128 characters with the terminator, so a failure
// print needs no pool. The finished text goes on as an argument, so a percent sign in it is not
// interpreted again.
VOID PrintFailureDetail(PCSTR LineFormat, PCWSTR DeviceName, PCWSTR Format, va_list Args) {
    WCHAR detail[kDetailChars];
    // A cut detail is printed cut.
    (void)RtlStringCchVPrintfW(detail, kDetailChars, Format, Args);
    PrintFailure(LineFormat, DeviceName, detail);
}

// Lets an exit path close its handles unconditionally: a key that was not reached is still NULL
// and is skipped.
VOID CloseIfOpen(HANDLE Key) {
    if (Key != NULL) {
        ZwClose(Key);
    }
}

}  // namespace

_Use_decl_annotations_ VOID DruvelPrintPersistFailure(PCWSTR DeviceName, PCWSTR Detail) {
    PrintFailure(kPersistFailureFormat, DeviceName, Detail);
}

_Use_decl_annotations_ VOID DruvelPrintRestoreFailure(PCWSTR DeviceName, PCWSTR Detail) {
    PrintFailure(kRestoreFailureFormat, DeviceName, Detail);
}

VOID PrintPersistFailureDetail(PCWSTR DeviceName, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    PrintFailureDetail(kPersistFailureFormat, DeviceName, Format, args);
    va_end(args);
}

VOID PrintRestoreFailureDetail(PCWSTR DeviceName, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    PrintFailureDetail(kRestoreFailureFormat, DeviceName, Format, args);
    va_end(args);
}

// Each byte becomes two digits, high nibble first: the bytes 3F A0 give "3FA0" and a NameLength of
// 5, terminator included. The outputs are set only on success, so after a failure the caller has
// nothing to free.
_Use_decl_annotations_ NTSTATUS DruvelEncodeVolumeUniqueId(const UCHAR* Bytes, ULONG Length, PWSTR* Name,
                                                           PULONG NameLength) {
    static const CHAR kDigits[] = "0123456789ABCDEF";
    if (Bytes == NULL || Name == NULL || NameLength == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Computed in 64 bits, since doubling a ULONG length of 0x80000000 or more would wrap.
    const ULONG64 chars = 2ull * Length + 1;
    // Nonpaged because DruvelWritePersistedMetadata calls this while holding the volume's spin
    // lock, at DISPATCH_LEVEL.
    PWSTR name = (PWSTR)DruvelAllocatePool(NonPagedPool, (SIZE_T)chars * sizeof(WCHAR), DRUVEL_POOL_TAG);
    if (name == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < Length; ++i) {
        name[2 * i] = (WCHAR)kDigits[Bytes[i] >> 4];
        name[2 * i + 1] = (WCHAR)kDigits[Bytes[i] & 15];
    }
    name[2ull * Length] = 0;
    *Name = name;
    *NameLength = (ULONG)chars;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS FormatVolumeKeyPath(PCWSTR VolumeKeyName, PWSTR Path) {
    PAGED_CODE();
    NTSTATUS status = RtlStringCchPrintfW(Path, VOLUME_KEY_PATH_CHARS, WIDE("%wZ\\%s\\%s"), &g_DriverContext->RegistryPath,
                                          BITMAPS_KEY_NAME, VolumeKeyName);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "volume key path does not fit: %08x", status);
    }
    return status;
}

// Lays out header, extents and hash without gaps: 112 bytes of extents give a 160-byte blob with
// the extents at 40 and the hash at 152. DruvelLoadBitmapFileInfo reads the same layout, so the
// two must change together.
_Use_decl_annotations_ NTSTATUS DruvelBuildBitmapFileInfo(PBITMAP_FILE_INFO Info, PUCHAR* Blob, PULONG64 BlobSize) {
    const ULONG64 size = Info->FileExtentsSize + BITMAP_FILE_INFO_OVERHEAD;
    // A sum smaller than one of its terms has wrapped; that case takes the same path as a failed
    // allocation.
    PUCHAR blob = size < Info->FileExtentsSize ? NULL : (PUCHAR)DruvelAllocatePool(NonPagedPool, (SIZE_T)size, DRUVEL_POOL_TAG);
    if (blob == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BITMAP_FILE_INFO_BLOB_HEADER header;
    header.FileAreaOffset = Info->FileAreaOffset;
    header.SizeInfo = Info->SizeInfo;
    header.FileExtentsSize = Info->FileExtentsSize;
    RtlCopyMemory(blob, &header, sizeof(header));
    RtlCopyMemory(blob + BITMAP_FILE_INFO_EXTENTS_OFFSET, Info->FileExtents, (SIZE_T)Info->FileExtentsSize);
    const ULONG64 hashOffset = Info->FileExtentsSize + BITMAP_FILE_INFO_EXTENTS_OFFSET;
    // The hash covers everything before it, header included, so a changed FileExtentsSize is
    // detected as well as changed extents.
    const ULONG64 hash = CityHash64(blob, (SIZE_T)hashOffset);
    RtlCopyMemory(blob + hashOffset, &hash, sizeof(hash));
    *Blob = blob;
    *BlobSize = size;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelLoadBitmapFileInfo(PVOLUME_CONTEXT Volume, HANDLE VolumeKey) {
    PAGED_CODE();
    // In single-reboot mode this is a success that leaves PersistedFileInfo untouched, so success
    // alone does not mean that extents were loaded.
    if (!g_DriverContext->PersistAcrossMultipleReboots) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, BITMAP_FILE_INFO_VALUE);
    ULONG reported = 0;
    // A query without a buffer, made only to learn the size. The two "buffer too small" statuses
    // are the expected answer; any other, such as a missing value, goes back to the caller.
    NTSTATUS status = ZwQueryValueKey(VolumeKey, &name, KeyValuePartialInformation, NULL, 0, &reported);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    // The reported size counts the 12-byte partial-information header and the data.
    if (reported < BITMAP_FILE_INFO_OVERHEAD + 8) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The reported size is 12 bytes more than the data, so the data fits with room to spare.
    PUCHAR blob = (PUCHAR)DruvelAllocatePool(NonPagedPool, reported, DRUVEL_POOL_TAG);
    if (blob == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PBITMAP_FILE_INFO info = &Volume->PersistedFileInfo;
    REGISTRY_VALUE_DESCRIPTOR value = {BITMAP_FILE_INFO_VALUE, REG_BINARY, blob, reported};
    status = QueryRegistryValue(VolumeKey, &value);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    {
        // From here FileExtents stays NULL until the validated copy is stored at the end. A later
        // failure may leave the scalar fields filled, so the pointer, not FileExtentsSize, tells
        // whether extents are present.
        RtlZeroMemory(info, sizeof(*info));
        BITMAP_FILE_INFO_BLOB_HEADER header;
        RtlCopyMemory(&header, blob, sizeof(header));
        info->FileAreaOffset = header.FileAreaOffset;
        info->SizeInfo = header.SizeInfo;
        info->FileExtentsSize = header.FileExtentsSize;
        const ULONG64 extentsBytes = header.FileExtentsSize;
        // Compared without adding to the untrusted size, so that no sum can wrap.
        if (extentsBytes > (ULONG64)reported - BITMAP_FILE_INFO_OVERHEAD) {
            status = STATUS_INVALID_BUFFER_SIZE;
            goto Exit;
        }
        // The check above gives extentsBytes + 48 <= reported, so the 8 hash bytes at extentsBytes
        // + 40 end inside the allocation. With 172 bytes reported, for example, at most 124 bytes
        // of extents pass.
        const SIZE_T hashOffset = (SIZE_T)extentsBytes + BITMAP_FILE_INFO_EXTENTS_OFFSET;
        ULONG64 storedHash;
        RtlCopyMemory(&storedHash, blob + hashOffset, sizeof(storedHash));
        if (storedHash != CityHash64(blob, hashOffset)) {
            RtlZeroMemory(info, sizeof(*info));
            status = STATUS_PERSIST_INFO_CHECKSUM;
            goto Exit;
        }
        // The extents must describe clusters of this volume: a block that holds its ExtentCount
        // entries, NextVcn increasing, within the geometry the blob declares and within the
        // volume's real length, which the checksum does not vouch for (clusters beyond the end
        // would have every transfer refused, and the marking of the file's clusters at shutdown
        // grow the bitmap without bound).
        ULONG64 volumeBytes = 0;
        status = QueryVolumeLength(Volume->IoTarget, &volumeBytes);
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
        // The check runs on a local copy whose extents point into the blob. The volume's own
        // structure must not hold that pointer, because the blob is freed at Exit.
        BITMAP_FILE_INFO candidate = *info;
        candidate.FileExtents = (PRETRIEVAL_POINTERS_BUFFER)(blob + BITMAP_FILE_INFO_EXTENTS_OFFSET);
        if (CheckExtentsWithinVolume(&candidate, volumeBytes) != STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, "extents block of %llu bytes does not describe a file of this volume",
                        extentsBytes);
            status = STATUS_INVALID_BUFFER_SIZE;
            goto Exit;
        }
        // A separate block holding the extents alone, without header and hash. It outlives this
        // call and belongs to PersistedFileInfo.
        PRETRIEVAL_POINTERS_BUFFER extents =
            (PRETRIEVAL_POINTERS_BUFFER)DruvelAllocatePool(NonPagedPool, (SIZE_T)extentsBytes, DRUVEL_POOL_TAG);
        if (extents == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        RtlCopyMemory(extents, blob + BITMAP_FILE_INFO_EXTENTS_OFFSET, (SIZE_T)extentsBytes);
        info->FileExtents = extents;
        status = STATUS_SUCCESS;
    }
Exit:
    DruvelFreePool(blob, DRUVEL_POOL_TAG);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "bitmap_file_info not loaded: %08x", status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS DruvelWritePersistedMetadata(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    if (!g_DriverContext->PersistAcrossReboot) {
        return STATUS_SUCCESS;
    }
    if (Volume == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PWSTR keyName = NULL;
    ULONG keyNameLength = 0;
    NTSTATUS status;
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    if (Volume->BitmapFileHandle == NULL || Volume->FileExtents == NULL) {
        status = STATUS_PERSIST_FILE_NOT_OPEN;
    } else if (Volume->UniqueId == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = DruvelEncodeVolumeUniqueId(Volume->UniqueId->UniqueId, Volume->UniqueId->UniqueIdLength, &keyName,
                                            &keyNameLength);
    }
    ExReleaseSpinLockShared(&Volume->Lock, irql);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "metadata not written: %08x", status);
        return status;
    }

    HANDLE serviceKey = NULL;
    HANDLE bitmapsKey = NULL;
    HANDLE volumeKey = NULL;
    PUCHAR blob = NULL;
    PCWSTR deviceName = Volume->DeviceName;
    PTRACKING_CONTEXT tracking = Volume->Tracking;
    if (keyNameLength - 1 >= UNICODE_STRING_MAX_CHARS) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    status = OpenRegistryKey(&g_DriverContext->RegistryPath, &serviceKey);
    if (!NT_SUCCESS(status)) {
        PrintPersistFailureDetail(deviceName, WIDE("Failed to open parent key. Error 0x%x\n"), status);
        goto Exit;
    }
    status = CreateRegistrySubkey(serviceKey, BITMAPS_KEY_NAME, &bitmapsKey);
    if (!NT_SUCCESS(status)) {
        PrintPersistFailureDetail(deviceName, WIDE("Failed to open bitmap key. Error 0x%x\n"), status);
        goto Exit;
    }
    status = CreateRegistrySubkey(bitmapsKey, keyName, &volumeKey);
    if (!NT_SUCCESS(status)) {
        PrintPersistFailureDetail(deviceName, WIDE("Failed to open volume key. Error 0x%x\n"), status);
        goto Exit;
    }
    // The commit marker goes first, so an interrupted write leaves a set that is not resumed.
    status = DeleteRegistryValue(volumeKey, DRIVER_INCARNATION_ID_VALUE);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        PrintPersistFailureDetail(deviceName, WIDE("Failed to clear incarnation id. Error 0x%x\n"), status);
        goto Exit;
    }
    {
        ULONG blockSize = DruvelGetTrackingBlockSize(tracking);
        ULONG64 volumeSize = tracking != NULL ? tracking->VolumeSizeBytes : 0;
        ULONG64 incarnation = g_DriverContext->DriverIncarnationId;
        WCHAR snapshotGuid[SNAPSHOT_GUID_CHARS] = {};
        if (tracking != NULL) {
            RtlCopyMemory(snapshotGuid, tracking->CurrentSnapshotGuid, sizeof(snapshotGuid));
        }
        REGISTRY_VALUE_DESCRIPTOR values[5];
        ULONG count = 0;
        values[count++] = {SNAPSHOT_GUID_VALUE, REG_SZ, snapshotGuid, sizeof(snapshotGuid)};
        values[count++] = {BITMAP_BLOCK_SIZE_VALUE, REG_DWORD, &blockSize, sizeof(blockSize)};
        values[count++] = {VOLUME_SIZE_BYTES_VALUE, REG_QWORD, &volumeSize, sizeof(volumeSize)};
        ULONG64 blobSize = 0;
        // Without memory for the blob the value is left out; the marker is still written.
        if (g_DriverContext->PersistAcrossMultipleReboots &&
            DruvelBuildBitmapFileInfo(VolumeLiveFileInfo(Volume), &blob, &blobSize) == STATUS_SUCCESS) {
            values[count++] = {BITMAP_FILE_INFO_VALUE, REG_BINARY, blob, (ULONG)blobSize};
        }
        // A load the registry did not count (incarnation 0) writes no marker: the next load takes
        // its number again and could not tell this load's image from the one before.
        if (incarnation != 0) {
            values[count++] = {DRIVER_INCARNATION_ID_VALUE, REG_QWORD, &incarnation, sizeof(incarnation)};
        }
        for (ULONG i = 0; i < count; ++i) {
            status = SetRegistryValue(volumeKey, &values[i]);
            if (NT_SUCCESS(status)) {
                continue;
            }
            if (values[i].Data == blob) {
                // The blob only serves multiple reboots: the set stays usable without it.
                continue;
            }
            PrintPersistFailureDetail(deviceName, WIDE("Failed to write registry value \"%s\". Error 0x%x\n"),
                                      values[i].ValueName, status);
            break;
        }
        // The set is on disk before the shutdown flush can write an image under it: a crash after
        // that flush would otherwise pair the new image with the older set (another base snapshot).
        if (NT_SUCCESS(status)) {
            status = FlushRegistryKey(volumeKey);
            if (!NT_SUCCESS(status)) {
                PrintPersistFailureDetail(deviceName, WIDE("Failed to flush the volume key. Error 0x%x\n"), status);
            }
        }
    }
Exit:
    CloseIfOpen(volumeKey);
    CloseIfOpen(bitmapsKey);
    CloseIfOpen(serviceKey);
    DruvelFreePool(keyName, DRUVEL_POOL_TAG);
    if (blob != NULL) {
        DruvelFreePool(blob, DRUVEL_POOL_TAG);
    }
    return status;
}
