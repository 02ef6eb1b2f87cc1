// Begin, complete and reset requests of the backup agent's snapshot cycle.
#include "control/snapshot_requests.h"

#include "base/pool.h"
#include "base/trace.h"
#include "control/request_conventions.h"
#include "persist/bitmap_file.h"

namespace {

// Information of the three requests: the TRACK_RESULT.
constexpr ULONG_PTR kResultInformation = sizeof(TRACK_RESULT);

VOID SetSnapshotInProgress(BOOLEAN InProgress) {
    KIRQL irql = ExAcquireSpinLockExclusive(&g_DriverContext->CollectionLock);
    g_DriverContext->SnapshotInProgress = InProgress;
    ExReleaseSpinLockExclusive(&g_DriverContext->CollectionLock, irql);
}

// Fetches both buffers; FALSE when the request was completed for a short buffer.
BOOLEAN FetchBuffers(WDFREQUEST Request, size_t InputLength, PVOID* Input, PTRACK_RESULT* Output) {
    if (!HandleInputBufferFetchError(FetchInputBuffer(Request, InputLength, Input, NULL), Request)) {
        return FALSE;
    }
    return HandleOutputBufferFetchError(FetchOutputBuffer(Request, sizeof(TRACK_RESULT), (PVOID*)Output, NULL),
                                        Request);
}

VOID CompleteWithStatus(WDFREQUEST Request, PTRACK_RESULT Output, ULONG Status) {
    Output->Status = Status;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, kResultInformation);
}

// Copies the volume name and snapshot GUID fields (bounded, terminated) and checks their forms;
// FALSE when the request was completed with the failed check's status.
BOOLEAN CopyAndCheckNames(WDFREQUEST Request, PTRACK_RESULT Output, const VOID* VolumeField, const VOID* GuidField,
                          PWCHAR VolumeName, PWCHAR SnapshotGuid) {
    CopyNameField(VolumeName, VolumeField, TRACK_GUID_NAME_CHARS);
    CopyNameField(SnapshotGuid, GuidField, TRACK_GUID_NAME_CHARS);
    ULONG nameCheck = CheckVolumeAndSnapshotNames(VolumeName, SnapshotGuid);
    if (nameCheck != 0) {
        CompleteWithStatus(Request, Output, nameCheck);
        return FALSE;
    }
    return TRUE;
}

// The volume size a begin declares must fit the volume: the bitmap is sized from it, and a size
// far beyond the volume would take the pool a bitmap of that size needs. The real length is
// asked of the device below. Returns 0, TRACK_STATUS_INVALID_PARAMETER for a size beyond the
// volume's end, or the failure of the length query (the size cannot be checked).
_IRQL_requires_(PASSIVE_LEVEL)
ULONG CheckDeclaredVolumeSize(PVOLUME_CONTEXT Volume, ULONG64 VolumeSize) {
    ULONG64 length = 0;
    NTSTATUS status = QueryVolumeLength(Volume->IoTarget, &length);
    if (!NT_SUCCESS(status)) {
        return (ULONG)status;
    }
    if (VolumeSize > length) {
        TraceEvents(TRACE_LEVEL_ERROR, "declared volume size %llu exceeds the volume's %llu bytes: %08x", VolumeSize,
                    length, (ULONG)TRACK_STATUS_INVALID_PARAMETER);
        return TRACK_STATUS_INVALID_PARAMETER;
    }
    return 0;
}

// Clears the write log of the shadow-copy device that the completed snapshot was taken on.
VOID ClearSnapshotDeviceLog(PVOLUME_CONTEXT Snapshot) {
    KIRQL irql = ExAcquireSpinLockShared(&Snapshot->Lock);
    if (Snapshot->Tracking != NULL) {
        KIRQL trackingIrql = ExAcquireSpinLockExclusive(&Snapshot->Tracking->Lock);
        DruvelClearSnapshotWriteLog(Snapshot->Tracking);
        ExReleaseSpinLockExclusive(&Snapshot->Tracking->Lock, trackingIrql);
    }
    ExReleaseSpinLockShared(&Snapshot->Lock, irql);
}

}  // namespace

// Each handler below completes its request exactly once: a fetch, name or lookup helper that fails
// has completed it already; otherwise the handler does at its end. The looked-up contexts are
// released on the one path out.

_Use_decl_annotations_ VOID HandleTrackReset(WDFREQUEST Request) {
    PAGED_CODE();
    PTRACK_RESET_INPUT input = NULL;
    PTRACK_RESULT output = NULL;
    PVOLUME_CONTEXT volume = NULL;
    WCHAR volumeName[TRACK_GUID_NAME_CHARS];
    KIRQL irql;
    HANDLE file;
    PVOID extents;
    if (!FetchBuffers(Request, sizeof(TRACK_RESET_INPUT), (PVOID*)&input, &output)) {
        return;
    }
    CopyNameField(volumeName, input->VolumeName, ARRAYSIZE(volumeName));
    if (!IsValidVolumeGuidName(volumeName)) {
        CompleteWithStatus(Request, output, TRACK_STATUS_BAD_VOLUME_NAME);
        goto Exit;
    }
    if (!IsVolumeContextAvailable(volumeName, &volume, Request, OutputStatusField(output), kResultInformation)) {
        goto Exit;
    }
    irql = ExAcquireSpinLockExclusive(&volume->Lock);
    DruvelResetTracking(&volume->Tracking);
    file = volume->BitmapFileHandle;
    volume->BitmapFileHandle = NULL;
    extents = volume->FileExtents;
    volume->FileExtents = NULL;
    ExReleaseSpinLockExclusive(&volume->Lock, irql);
    if (extents != NULL) {
        DruvelFreePool(extents, DRUVEL_POOL_TAG);
    }
    // Closed before the deletion runs, so the file is no longer open then.
    if (file != NULL) {
        ZwClose(file);
    }
    (void)DruvelRunPersistActions(volume, PERSIST_DELETE);
    CompleteWithStatus(Request, output, 0);
Exit:
    ReleaseLookedUpContext(volume);
}

_Use_decl_annotations_ VOID HandleSnapshotBegin(WDFREQUEST Request) {
    PAGED_CODE();
    ULONG actions = 0;
    PTRACK_SNAPSHOT_BEGIN_INPUT input = NULL;
    PTRACK_RESULT output = NULL;
    PVOLUME_CONTEXT volume = NULL;
    WCHAR volumeName[TRACK_GUID_NAME_CHARS];
    WCHAR snapshotGuid[TRACK_GUID_NAME_CHARS];
    ULONG blockSize;
    ULONG64 volumeSize;
    ULONG result;
    if (!FetchBuffers(Request, sizeof(TRACK_SNAPSHOT_BEGIN_INPUT), (PVOID*)&input, &output)) {
        return;
    }
    if (!CopyAndCheckNames(Request, output, input->VolumeName, input->SnapshotGuid, volumeName, snapshotGuid)) {
        goto Exit;
    }
    if (!IsVolumeContextAvailable(volumeName, &volume, Request, OutputStatusField(output), kResultInformation)) {
        goto Exit;
    }
    // Every input field is read before the status is written over the name.
    blockSize = input->BlockSize;
    volumeSize = input->VolumeSize;
    if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0) {
        result = TRACK_STATUS_BAD_BLOCK_SIZE;
    } else if (volumeSize == 0) {
        result = TRACK_STATUS_BAD_VOLUME_SIZE;
    } else {
        result = CheckDeclaredVolumeSize(volume, volumeSize);
    }
    if (result == 0) {
        KIRQL irql = ExAcquireSpinLockShared(&volume->Lock);
        result = DruvelSnapshotBegin(volume->Tracking, volumeSize, blockSize, snapshotGuid, &actions);
        ExReleaseSpinLockShared(&volume->Lock, irql);
        SetSnapshotInProgress(result == 0);
        (void)DruvelRunPersistActions(volume, actions);
    }
    CompleteWithStatus(Request, output, result);
Exit:
    ReleaseLookedUpContext(volume);
}

_Use_decl_annotations_ VOID HandleSnapshotComplete(WDFREQUEST Request) {
    PAGED_CODE();
    ULONG actions = 0;
    PTRACK_SNAPSHOT_COMPLETE_INPUT input = NULL;
    PTRACK_RESULT output = NULL;
    PVOLUME_CONTEXT volume = NULL;
    PVOLUME_CONTEXT snapshot = NULL;
    WCHAR volumeName[TRACK_GUID_NAME_CHARS];
    WCHAR snapshotGuid[TRACK_GUID_NAME_CHARS];
    WCHAR snapshotDeviceName[TRACK_DEVICE_NAME_CHARS];
    BOOLEAN clearDeviceLog;
    KIRQL irql;
    ULONG result;
    if (!FetchBuffers(Request, sizeof(TRACK_SNAPSHOT_COMPLETE_INPUT), (PVOID*)&input, &output)) {
        return;
    }
    // The status field overlaps the volume name: keep the inputs needed after the first write.
    CopyNameField(snapshotDeviceName, input->SnapshotDeviceName, ARRAYSIZE(snapshotDeviceName));
    clearDeviceLog = input->SnapshotDeviceValid == 1;
    if (!CopyAndCheckNames(Request, output, input->VolumeName, input->SnapshotGuid, volumeName, snapshotGuid)) {
        goto Exit;
    }
    if (!IsVolumeContextAvailable(volumeName, &volume, Request, OutputStatusField(output), kResultInformation)) {
        goto Exit;
    }
    if (clearDeviceLog) {
        if (!IsSnapshotContextAvailable(snapshotDeviceName, &snapshot, Request, OutputStatusField(output), kResultInformation)) {
            goto Exit;
        }
    }
    irql = ExAcquireSpinLockShared(&volume->Lock);
    if (snapshot != NULL) {
        // The shadow copy's log goes into the bitmap that becomes current before it is cleared.
        KIRQL snapshotIrql = ExAcquireSpinLockShared(&snapshot->Lock);
        result = DruvelSnapshotCompleteFoldingWrites(volume->Tracking, snapshot->Tracking, snapshotGuid, &actions);
        ExReleaseSpinLockShared(&snapshot->Lock, snapshotIrql);
        ReleaseLookedUpContext(snapshot);
        snapshot = NULL;
    } else {
        result = DruvelSnapshotComplete(volume->Tracking, snapshotGuid, &actions);
    }
    ExReleaseSpinLockShared(&volume->Lock, irql);
    if (result == 0) {
        SetSnapshotInProgress(FALSE);
    }
    if (clearDeviceLog) {
        // The device may have gone since the first lookup; the completion stays in effect, but its
        // persistence actions are not run.
        if (!IsSnapshotContextAvailable(snapshotDeviceName, &snapshot, Request, OutputStatusField(output), kResultInformation)) {
            goto Exit;
        }
        ClearSnapshotDeviceLog(snapshot);
    }
    (void)DruvelRunPersistActions(volume, actions);
    CompleteWithStatus(Request, output, result);
Exit:
    ReleaseLookedUpContext(snapshot);
    ReleaseLookedUpContext(volume);
}
