// Count, list, query and bitmap requests.
#include "control/query_requests.h"

#include "base/portable.h"
#include "control/request_conventions.h"
#include "persist/persisted_image.h"
#include "tracking/change_bitmap.h"

namespace {

// Output records are packed: their numeric fields are read and written as members (the compiler
// makes the accesses at any alignment), their names with StoreName.

// Bounded copy of a name into a WCHAR field of a packed record (at any offset); the bytes behind
// the terminator stay as they are.
VOID StoreName(PVOID Field, SIZE_T Capacity, PCWSTR Name) {
    // The name is built in an aligned local because Field may lie at an odd offset. Capacity
    // counts characters with the terminator and must be from 1 to TRACK_DEVICE_NAME_CHARS; a
    // longer name is cut to Capacity - 1 characters.
    WCHAR copy[TRACK_DEVICE_NAME_CHARS];
    (void)RtlStringCchCopyW(copy, Capacity, Name);
    // Copies through the terminator only: an empty name writes 2 bytes, a five-character name 12.
    RtlCopyMemory(Field, copy, (wcslen(copy) + 1) * sizeof(WCHAR));
}

// Record Index of a list output: the records follow one another behind the list's header.
PTRACK_VOLUME_INFO RecordAt(PTRACK_VOLUME_LIST List, ULONG Index) {
    // Counts in bytes from the start of Records: index 0 lands there, index 2 two record sizes
    // further.
    return (PTRACK_VOLUME_INFO)((PUCHAR)List + FIELD_OFFSET(TRACK_VOLUME_LIST, Records) +
                                (SIZE_T)Index * sizeof(TRACK_VOLUME_INFO));
}

// Takes the volume's Lock and its tracking context's lock shared, as a record is filled under.
struct RecordLocks {
    PVOLUME_CONTEXT Volume;
    // IRQL to restore on release. For a caller at PASSIVE_LEVEL this holds PASSIVE_LEVEL, while
    // TrackingIrql holds DISPATCH_LEVEL, since the first lock has already raised it.
    KIRQL VolumeIrql;
    KIRQL TrackingIrql;
};

RecordLocks AcquireRecordLocks(PVOLUME_CONTEXT Volume) {
    RecordLocks locks = {Volume, ExAcquireSpinLockShared(&Volume->Lock), 0};
    // Tracking is read after the volume's Lock is taken. FillBitmapOutput uses the same order,
    // volume before tracking context; keep it in new code, since opposite orders can deadlock.
    if (Volume->Tracking != NULL) {
        locks.TrackingIrql = ExAcquireSpinLockShared(&Volume->Tracking->Lock);
    }
    return locks;
}

VOID ReleaseRecordLocks(const RecordLocks& Locks) {
    // This test must come out as it did on acquire, so Tracking must not change while the volume's
    // Lock is held. The inner lock goes first; restoring VolumeIrql earlier could lower the IRQL
    // with a spin lock still held.
    if (Locks.Volume->Tracking != NULL) {
        ExReleaseSpinLockShared(&Locks.Volume->Tracking->Lock, Locks.TrackingIrql);
    }
    ExReleaseSpinLockShared(&Locks.Volume->Lock, Locks.VolumeIrql);
}

// Fills the bitmap output of a found volume: the bitmap (up to Capacity bytes), its size, the base
// snapshot GUID and the fixed fields, and merges the persisted bitmap when asked. Returns the
// request status.
ULONG FillBitmapOutput(PVOLUME_CONTEXT Volume, ULONG64 Capacity, PCWSTR SnapshotGuid, BOOLEAN MergePersisted,
                       PTRACK_BITMAP_OUTPUT Output) {
    ULONG result;
    KIRQL irql = ExAcquireSpinLockShared(&Volume->Lock);
    PTRACKING_CONTEXT tracking = Volume->Tracking;
    if (tracking == NULL) {
        result = TRACK_STATUS_NO_CONTEXT;
    } else {
        // size goes in as the room in Output->Bitmap and comes back as the value reported in
        // BitmapSize.
        LONG64 size = (LONG64)Capacity;
        result = DruvelGetBitmapForSnapshot(tracking, &size, Output->Bitmap, SnapshotGuid, MergePersisted);
        KIRQL trackingIrql = ExAcquireSpinLockShared(&tracking->Lock);
        StoreName(Output->BaseSnapshotGuid, TRACK_GUID_NAME_CHARS, tracking->CurrentSnapshotGuid);
        Output->BitmapSize = (ULONG64)size;
        ExReleaseSpinLockShared(&tracking->Lock, trackingIrql);
    }
    ExReleaseSpinLockShared(&Volume->Lock, irql);
    Output->Version = TRACK_BITMAP_OUTPUT_VERSION;
    Output->Magic = TRACK_BITMAP_OUTPUT_MAGIC;
    Output->PersistedBitmapMerged = 0;
    // The merge runs after both spin locks are released, at the caller's IRQL, on an output whose
    // bitmap, size and header are already filled in. Its return value replaces the 0, so a failed
    // merge becomes the request status.
    if (MergePersisted && result == 0) {
        result = (ULONG)DruvelMergePersistedBitmap(Volume, Output);
    }
    return result;
}

}  // namespace

_Use_decl_annotations_ VOID CountTrackedDevices(PULONG TrackedCount, PULONG ActiveCount) {
    *TrackedCount = 0;
    *ActiveCount = 0;
    ULONG count = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
    for (ULONG index = 0; index < count; ++index) {
        WDFDEVICE device = (WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, index);
        if (device == NULL) {
            continue;
        }
        PVOLUME_CONTEXT volume = DruvelGetVolumeContext(device);
        // Tracking is first looked at without the volume's Lock, merely to skip untracked devices
        // cheaply; the test that decides the count is repeated below under the locks.
        if (volume == NULL || volume->Signature != VOLUME_CONTEXT_SIGNATURE || volume->Tracking == NULL) {
            continue;
        }
        RecordLocks locks = AcquireRecordLocks(volume);
        if (volume->Tracking != NULL) {
            ++*TrackedCount;
            // The two tests are independent: an idle disk, a busy disk and a busy shadow copy give
            // a tracked count of 3 and an active count of 0 + 1 + 2 = 3.
            if (volume->DeviceType == FILE_DEVICE_VIRTUAL_DISK) {
                ++*ActiveCount;
            }
            if (volume->Tracking->State != TRACKING_STATE_IDLE) {
                ++*ActiveCount;
            }
        }
        ReleaseRecordLocks(locks);
    }
}

_Use_decl_annotations_ VOID FillVolumeInfo(PTRACK_VOLUME_INFO Record, PVOLUME_CONTEXT Volume) {
    Record->TrackingState = 0;
    Record->VolumeSize = 0;
    Record->BlockSize = 0;
    Record->BitmapSize = 0;
    Record->Tracked = 0;
    Record->DeviceType = FILE_DEVICE_DISK;
    StoreName(Record->VolumeName, TRACK_GUID_NAME_CHARS, WIDE(""));
    StoreName(Record->SecondVolumeName, TRACK_GUID_NAME_CHARS, WIDE(""));
    StoreName(Record->DeviceName, TRACK_DEVICE_NAME_CHARS, WIDE(""));

    PSINGLE_LIST_ENTRY first = Volume->VolumeNameList.Next;
    if (first != NULL) {
        StoreName(Record->VolumeName, TRACK_GUID_NAME_CHARS, CONTAINING_RECORD(first, VOLUME_NAME_ENTRY, Next)->Name);
        if (first->Next != NULL) {
            StoreName(Record->SecondVolumeName, TRACK_GUID_NAME_CHARS,
                      CONTAINING_RECORD(first->Next, VOLUME_NAME_ENTRY, Next)->Name);
        }
    }
    PTRACKING_CONTEXT tracking = Volume->Tracking;
    if (tracking == NULL) {
        return;
    }
    Record->TrackingState = tracking->State;
    StoreName(Record->DeviceName, TRACK_DEVICE_NAME_CHARS, Volume->DeviceName);
    Record->DeviceType = Volume->DeviceType;
    if (tracking->State != TRACKING_STATE_IDLE) {
        Record->Tracked = 1;
        Record->BlockSize = DruvelGetTrackingBlockSize(tracking);
        LONG64 needed = 0;
        (void)ChangeBitmapCopyOut(tracking->CurrentBitmap, &needed, NULL);
        Record->BitmapSize = (ULONG64)needed;
    }
    Record->VolumeSize = tracking->VolumeSizeBytes;
}

_Use_decl_annotations_ VOID HandleGetCounts(WDFREQUEST Request) {
    PAGED_CODE();
    PTRACK_COUNTS output = NULL;
    if (!NT_SUCCESS(FetchOutputBuffer(Request, sizeof(TRACK_COUNTS), (PVOID*)&output, NULL))) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER_1);
        return;
    }
    ULONG tracked = 0;
    ULONG active = 0;
    // CountTrackedDevices needs this lock, and the volume locks it takes nest inside: collection,
    // then volume, then tracking context.
    KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
    CountTrackedDevices(&tracked, &active);
    ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
    output->Status = 0;
    output->TrackedCount = tracked;
    output->ActiveCount = active;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(TRACK_COUNTS));
}

_Use_decl_annotations_ VOID HandleQueryVolume(WDFREQUEST Request) {
    PAGED_CODE();
    PWCHAR name = NULL;
    PTRACK_VOLUME_LIST output = NULL;
    if (!NT_SUCCESS(FetchInputBuffer(Request, TRACK_QUERY_VOLUME_MIN_INPUT, (PVOID*)&name, NULL)) ||
        !NT_SUCCESS(FetchOutputBuffer(Request, sizeof(TRACK_VOLUME_LIST), (PVOID*)&output, NULL))) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER_1);
        return;
    }
    // The name and the record share the buffer: find the volume before anything is written. Every
    // byte reported is then cleared first, so none of the buffer's earlier content reaches the
    // caller (the count field and a record left unwritten, the bytes behind a name).
    PVOLUME_CONTEXT volume = LookupVolumeContext(name);
    RtlZeroMemory(output, sizeof(TRACK_VOLUME_LIST));
    if (volume == NULL) {
        output->Status = TRACK_STATUS_VOLUME_NOT_FOUND;
    } else {
        RecordLocks locks = AcquireRecordLocks(volume);
        FillVolumeInfo(RecordAt(output, 0), volume);
        ReleaseRecordLocks(locks);
        ReleaseLookedUpContext(volume);
        output->Status = 0;
    }
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(TRACK_VOLUME_LIST));
}

_Use_decl_annotations_ VOID HandleListVolumes(WDFREQUEST Request, size_t OutputBufferLength) {
    PAGED_CODE();
    PTRACK_LIST_VOLUMES_INPUT input = NULL;
    PTRACK_VOLUME_LIST output = NULL;
    if (!NT_SUCCESS(FetchInputBuffer(Request, sizeof(TRACK_LIST_VOLUMES_INPUT), (PVOID*)&input, NULL))) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER_1);
        return;
    }
    const UCHAR filter = input->Filter;
    const ULONG requested = input->Count;
    const ULONG64 minimumOutput = (ULONG64)sizeof(TRACK_VOLUME_LIST) + (ULONG64)sizeof(TRACK_VOLUME_INFO) * requested;
    if (!NT_SUCCESS(FetchOutputBuffer(Request, (size_t)minimumOutput, (PVOID*)&output, NULL))) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER_1);
        return;
    }
    // The input was read: every byte reported is cleared, so the record slots left unfilled hold
    // zeros.
    RtlZeroMemory(output, OutputBufferLength);
    ULONG listed = 0;
    output->Status = 0;
    output->Count = 0;
    KIRQL irql = ExAcquireSpinLockShared(&g_DriverContext->CollectionLock);
    ULONG tracked = 0;
    ULONG active = 0;
    CountTrackedDevices(&tracked, &active);
    const ULONG available = filter == TRACK_LIST_ACTIVE ? active : tracked;
    if (requested > available) {
        output->Status = TRACK_STATUS_NO_MEMORY;
    } else {
        ULONG count = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
        for (ULONG index = 0; index < count && listed < requested; ++index) {
            WDFDEVICE device = (WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, index);
            if (device == NULL) {
                continue;
            }
            PVOLUME_CONTEXT volume = DruvelGetVolumeContext(device);
            if (volume == NULL) {
                continue;
            }
            RecordLocks locks = AcquireRecordLocks(volume);
            PTRACKING_CONTEXT tracking = volume->Tracking;
            if (tracking != NULL) {
                BOOLEAN shadowCopy = volume->DeviceType == FILE_DEVICE_VIRTUAL_DISK;
                BOOLEAN taken = filter == TRACK_LIST_ALL ||
                                (filter == TRACK_LIST_ACTIVE && (tracking->State != TRACKING_STATE_IDLE || shadowCopy)) ||
                                (filter > TRACK_LIST_ACTIVE && shadowCopy);
                if (taken) {
                    FillVolumeInfo(RecordAt(output, listed), volume);
                    ++listed;
                    output->Count = listed;
                }
            }
            ReleaseRecordLocks(locks);
        }
    }
    ExReleaseSpinLockShared(&g_DriverContext->CollectionLock, irql);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, OutputBufferLength);
}

_Use_decl_annotations_ BOOLEAN ApplySnapshotDeviceWrites(PVOLUME_CONTEXT Volume, WDFREQUEST Request,
                                                         size_t OutputBufferLength, PCWSTR SnapshotDeviceName,
                                                         PTRACK_BITMAP_OUTPUT Output) {
    PVOLUME_CONTEXT snapshot = NULL;
    if (!IsSnapshotContextAvailable(SnapshotDeviceName, &snapshot, Request, OutputStatusField(Output), OutputBufferLength)) {
        return FALSE;
    }
    ULONG result;
    if (snapshot == Volume) {
        // One device named as both: its locks would be taken twice.
        result = TRACK_STATUS_INVALID_PARAMETER;
    } else {
        // The two locks are released in reverse: the snapshot's saved IRQL is DISPATCH_LEVEL, the
        // volume's is the caller's own.
        KIRQL volumeIrql = ExAcquireSpinLockShared(&Volume->Lock);
        KIRQL snapshotIrql = ExAcquireSpinLockShared(&snapshot->Lock);
        result = DruvelApplySnapshotWrites(Volume->Tracking, snapshot->Tracking);
        ExReleaseSpinLockShared(&snapshot->Lock, snapshotIrql);
        ExReleaseSpinLockShared(&Volume->Lock, volumeIrql);
    }
    // The lookup's reference is dropped on success and failure alike; snapshot is not used below.
    ReleaseLookedUpContext(snapshot);
    if (result == 0) {
        return TRUE;
    }
    // A failed fold is reported here, and FALSE keeps HandleGetBitmap from completing the request
    // a second time.
    Output->Status = result;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, OutputBufferLength);
    return FALSE;
}

_Use_decl_annotations_ VOID HandleGetBitmap(WDFREQUEST Request, size_t OutputBufferLength) {
    PAGED_CODE();
    PTRACK_GET_BITMAP_INPUT input = NULL;
    PTRACK_BITMAP_OUTPUT output = NULL;
    if (!HandleInputBufferFetchError(FetchInputBuffer(Request, sizeof(TRACK_GET_BITMAP_INPUT), (PVOID*)&input, NULL),
                                     Request)) {
        return;
    }
    const ULONG64 capacity = input->BitmapSize;
    const BOOLEAN mergePersisted = input->MergePersisted != 0;
    const BOOLEAN foldDeviceLog = input->SnapshotDeviceValid == 1;
    // A capacity so large that the minimum wraps gets no buffer.
    const ULONG64 minimumOutput = capacity + sizeof(TRACK_BITMAP_OUTPUT);
    NTSTATUS status = minimumOutput < capacity
                          ? STATUS_BUFFER_TOO_SMALL
                          : FetchOutputBuffer(Request, (size_t)minimumOutput, (PVOID*)&output, NULL);
    if (!HandleOutputBufferFetchError(status, Request)) {
        return;
    }
    // The output's fixed fields overlap the names: keep copies.
    WCHAR volumeName[TRACK_GUID_NAME_CHARS];
    WCHAR snapshotDeviceName[TRACK_DEVICE_NAME_CHARS];
    WCHAR snapshotGuid[TRACK_GUID_NAME_CHARS];
    CopyNameField(volumeName, input->VolumeName, ARRAYSIZE(volumeName));
    CopyNameField(snapshotDeviceName, input->SnapshotDeviceName, ARRAYSIZE(snapshotDeviceName));
    CopyNameField(snapshotGuid, input->SnapshotGuid, ARRAYSIZE(snapshotGuid));
    // The whole output is reported: cleared once the input was read, it holds no byte of the
    // buffer's earlier content wherever a path leaves a field, the reserved bytes or the bitmap
    // room unwritten. Until the copy-out says what the bitmap needs, the size field holds the
    // capacity given, as it did when it was the input's.
    RtlZeroMemory(output, OutputBufferLength);
    output->BitmapSize = capacity;

    ULONG result = CheckVolumeAndSnapshotNames(volumeName, snapshotGuid);
    PVOLUME_CONTEXT volume = NULL;
    if (result == 0) {
        // A failed lookup or fold has completed the request.
        if (!IsVolumeContextAvailable(volumeName, &volume, Request, OutputStatusField(output), OutputBufferLength)) {
            goto Exit;
        }
        if (foldDeviceLog && !ApplySnapshotDeviceWrites(volume, Request, OutputBufferLength, snapshotDeviceName, output)) {
            goto Exit;
        }
        result = FillBitmapOutput(volume, capacity, snapshotGuid, mergePersisted, output);
    }
    output->Status = result;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, OutputBufferLength);
Exit:
    ReleaseLookedUpContext(volume);
}
