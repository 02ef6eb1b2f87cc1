// The volume tracking state machine: snapshot begin and complete with their persistence actions,
// recording of completed writes (bits on a volume, log records on a snapshot device), folding a
// snapshot device's log into its volume, guarded copy-out, reset and the restore at boot.
// Runs at IRQL up to DISPATCH_LEVEL; state changes take the context's lock exclusive, write
// recording and copy-out take it shared.
#include "tracking/tracking_context.h"

#include "base/pool.h"
#include "base/trace.h"

namespace {

VOID ClearGuid(_Out_writes_(SNAPSHOT_GUID_CHARS) PWCHAR Guid) {
    RtlZeroMemory(Guid, SNAPSHOT_GUID_CHARS * sizeof(WCHAR));
}

// Bounded copy: a longer string is cut to SNAPSHOT_GUID_CHARS - 1 characters, which is accepted.
VOID StoreGuid(_Out_writes_(SNAPSHOT_GUID_CHARS) PWCHAR Guid, _In_z_ PCWSTR Source) {
    (VOID)RtlStringCchCopyW(Guid, SNAPSHOT_GUID_CHARS, Source);
}

// Case-insensitive equality with a stored GUID; an absent GUID matches nothing.
BOOLEAN GuidMatches(_In_z_ PCWSTR StoredGuid, _In_opt_ PCWSTR SnapshotGuid) {
    return SnapshotGuid != NULL && _wcsicmp(StoredGuid, SnapshotGuid) == 0;
}

// Frees the log records and both bitmaps.
_Requires_lock_held_(Tracking->Lock)  // exclusive
VOID DropTrackingData(PTRACKING_CONTEXT Tracking) {
    ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&Tracking->Lock);
    DruvelClearSnapshotWriteLog(Tracking);
    ChangeBitmapFree(&Tracking->CurrentBitmap);
    ChangeBitmapFree(&Tracking->NextBitmap);
    Tracking->CurrentBitmapLoss = 0;
}

// Publishes the bitmap built for a cycle of SnapshotGuid (CreateStatus is the result of building
// it) in *Bitmap, stores the GUID in GuidField and enters NewState. VolumeSizeBytes takes the new
// size even when the bitmap could not be built; a failure clears GuidField and passes the status on.
_Requires_lock_held_(Tracking->Lock)  // exclusive
NTSTATUS StartCycle(PTRACKING_CONTEXT Tracking, ULONG64 VolumeSizeBytes, NTSTATUS CreateStatus,
                    PCHANGE_BITMAP* NewBitmap, PCWSTR SnapshotGuid, PCHANGE_BITMAP* Bitmap, PWCHAR GuidField,
                    ULONG NewState) {
    ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&Tracking->Lock);
    Tracking->VolumeSizeBytes = VolumeSizeBytes;
    if (CreateStatus != STATUS_SUCCESS) {
        ClearGuid(GuidField);
        TraceEvents(TRACE_LEVEL_ERROR, "cannot create the bitmap for snapshot %ws: %08x", SnapshotGuid,
                    (ULONG)CreateStatus);
        return CreateStatus;
    }
    *Bitmap = *NewBitmap;
    *NewBitmap = NULL;
    StoreGuid(GuidField, SnapshotGuid);
    Tracking->State = NewState;
    return STATUS_SUCCESS;
}

// Acts on a begin by state with the bitmap already built into *NewBitmap (taken over on success).
// A bitmap the begin abandons is moved to *Dropped, for the caller to free after the lock.
_Requires_lock_held_(Tracking->Lock)  // exclusive
NTSTATUS BeginLocked(PTRACKING_CONTEXT Tracking, ULONG64 VolumeSizeBytes, NTSTATUS CreateStatus,
                     PCHANGE_BITMAP* NewBitmap, PCWSTR SnapshotGuid, PULONG PersistActions, PCHANGE_BITMAP* Dropped) {
    ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&Tracking->Lock);
    NTSTATUS status;
    switch (Tracking->State) {
    case TRACKING_STATE_FIRST_SNAPSHOT:
        // A repeated first begin starts the first cycle again from scratch.
        *Dropped = Tracking->CurrentBitmap;
        Tracking->CurrentBitmap = NULL;
        ClearGuid(Tracking->CurrentSnapshotGuid);
        ClearGuid(Tracking->PendingSnapshotGuid);
        Tracking->State = TRACKING_STATE_IDLE;
        [[fallthrough]];
    case TRACKING_STATE_IDLE:
        Tracking->CurrentBitmapLoss = 0;
        return StartCycle(Tracking, VolumeSizeBytes, CreateStatus, NewBitmap, SnapshotGuid, &Tracking->CurrentBitmap,
                          Tracking->CurrentSnapshotGuid, TRACKING_STATE_FIRST_SNAPSHOT);

    case TRACKING_STATE_NEXT_SNAPSHOT:
        // A repeated begin abandons the pending snapshot; the base bitmap keeps recording.
        *Dropped = Tracking->NextBitmap;
        Tracking->NextBitmap = NULL;
        ClearGuid(Tracking->PendingSnapshotGuid);
        Tracking->State = TRACKING_STATE_TRACKING;
        [[fallthrough]];
    case TRACKING_STATE_TRACKING:
        status = StartCycle(Tracking, VolumeSizeBytes, CreateStatus, NewBitmap, SnapshotGuid, &Tracking->NextBitmap,
                            Tracking->PendingSnapshotGuid, TRACKING_STATE_NEXT_SNAPSHOT);
        if (status == STATUS_SUCCESS) {
            *PersistActions = PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA;
        }
        return status;

    default:
        return TRACK_STATUS_INVALID_STATE;
    }
}

_Requires_lock_held_(Tracking->Lock)  // exclusive
NTSTATUS CompleteLocked(PTRACKING_CONTEXT Tracking, PCWSTR SnapshotGuid, PULONG PersistActions) {
    ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&Tracking->Lock);
    switch (Tracking->State) {
    case TRACKING_STATE_FIRST_SNAPSHOT:
        if (!GuidMatches(Tracking->CurrentSnapshotGuid, SnapshotGuid)) {
            return TRACK_STATUS_SNAPSHOT_MISMATCH;
        }
        Tracking->State = TRACKING_STATE_TRACKING;
        *PersistActions = PERSIST_CREATE_FILE | PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA;
        return STATUS_SUCCESS;

    case TRACKING_STATE_NEXT_SNAPSHOT:
        if (!GuidMatches(Tracking->PendingSnapshotGuid, SnapshotGuid)) {
            return TRACK_STATUS_SNAPSHOT_MISMATCH;
        }
        // The pending snapshot becomes the base; the changes before it were backed up.
        Tracking->RestoredFromPersistedState = FALSE;
        ChangeBitmapSwap(&Tracking->CurrentBitmap, &Tracking->NextBitmap);
        RtlCopyMemory(Tracking->CurrentSnapshotGuid, Tracking->PendingSnapshotGuid, sizeof(Tracking->CurrentSnapshotGuid));
        ClearGuid(Tracking->PendingSnapshotGuid);
        ChangeBitmapFree(&Tracking->NextBitmap);
        Tracking->CurrentBitmapLoss = 0;  // the former next bitmap misses nothing
        Tracking->State = TRACKING_STATE_TRACKING;
        *PersistActions = PERSIST_WRITE_METADATA;
        return STATUS_SUCCESS;

    default:
        return TRACK_STATUS_INVALID_STATE;
    }
}

// Sets every range of the snapshot device's log in Bitmap and then, when given, in SecondBitmap,
// stopping at the first range that cannot be set. Returns 0, TRACK_STATUS_SNAPSHOT_WRITES_LOST or
// TRACK_STATUS_BITMAP_INVALID.
_Requires_lock_held_(SnapshotTracking->Lock)
NTSTATUS FoldSnapshotLog(PTRACKING_CONTEXT SnapshotTracking, PCHANGE_BITMAP Bitmap, PCHANGE_BITMAP SecondBitmap) {
    ASSERT_SPIN_LOCK_HELD(&SnapshotTracking->Lock);
    if (SnapshotTracking->SnapshotWriteLogStatus == SNAPSHOT_LOG_LOST) {
        return TRACK_STATUS_SNAPSHOT_WRITES_LOST;
    }
    for (PSINGLE_LIST_ENTRY link = SnapshotTracking->SnapshotWriteLog.Next; link != NULL; link = link->Next) {
        PSNAPSHOT_WRITE_RECORD record = CONTAINING_RECORD(link, SNAPSHOT_WRITE_RECORD, Next);
        if (!ChangeBitmapSetRange(Bitmap, record->Offset, record->Length) ||
            (SecondBitmap != NULL && !ChangeBitmapSetRange(SecondBitmap, record->Offset, record->Length))) {
            return TRACK_STATUS_BITMAP_INVALID;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

_Use_decl_annotations_
BOOLEAN DruvelCreateTrackingContext(PTRACKING_CONTEXT* Tracking) {
    // Zero-filled: idle, no bitmaps, empty GUIDs, an empty log (SNAPSHOT_LOG_EMPTY), lock free.
    *Tracking = (PTRACKING_CONTEXT)DruvelAllocatePool(NonPagedPool, sizeof(TRACKING_CONTEXT), DRUVEL_POOL_TAG);
    if (*Tracking == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "cannot allocate a tracking context: %08x", (ULONG)TRACK_STATUS_NO_MEMORY);
        return FALSE;
    }
    return TRUE;
}

_Use_decl_annotations_
VOID DruvelFreeTrackingContext(PTRACKING_CONTEXT* Tracking) {
    PTRACKING_CONTEXT tracking = *Tracking;
    if (tracking == NULL) {
        return;
    }
    // Nothing else reaches the context any more; the hold only keeps the lock contract of the
    // routines that drop its data.
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&tracking->Lock);
    DropTrackingData(tracking);
    ExReleaseSpinLockExclusive(&tracking->Lock, oldIrql);
    DruvelFreePool(tracking, DRUVEL_POOL_TAG);
    *Tracking = NULL;
}

_Use_decl_annotations_
VOID DruvelResetTracking(PTRACKING_CONTEXT* Tracking) {
    PTRACKING_CONTEXT tracking = *Tracking;
    if (tracking == NULL) {
        return;
    }
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&tracking->Lock);
    DropTrackingData(tracking);
    ClearGuid(tracking->CurrentSnapshotGuid);
    ClearGuid(tracking->PendingSnapshotGuid);
    tracking->State = TRACKING_STATE_IDLE;
    // Nothing of a restored history is owed after a reset: the next cycle is a first one, and the
    // shutdown after it writes its bitmap without merging an image of the boot before.
    tracking->RestoredFromPersistedState = FALSE;
    ExReleaseSpinLockExclusive(&tracking->Lock, oldIrql);
    TraceEvents(TRACE_LEVEL_VERBOSE, "tracking reset to idle");
}

_Use_decl_annotations_
NTSTATUS DruvelSnapshotBegin(PTRACKING_CONTEXT Tracking, ULONG64 VolumeSizeBytes, ULONG BlockSize, PCWSTR SnapshotGuid,
                             PULONG PersistActions) {
    NTSTATUS status;
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: volume size %llu, block size %u, snapshot %ws", VolumeSizeBytes, BlockSize,
                SnapshotGuid);
    if (Tracking == NULL) {
        status = TRACK_STATUS_NO_CONTEXT;
    } else if (SnapshotGuid == NULL) {
        status = TRACK_STATUS_INVALID_PARAMETER;
    } else {
        *PersistActions = 0;
        // The bitmap is built before the lock is taken exclusive and only published under it:
        // building a large volume's bitmap takes a while, and every writer would spin meanwhile.
        // The bitmap a begin abandons is freed after the lock for the same reason.
        PCHANGE_BITMAP bitmap = NULL;
        PCHANGE_BITMAP dropped = NULL;
        NTSTATUS created = ChangeBitmapCreate(&bitmap, BlockSize, VolumeSizeBytes);
        KIRQL oldIrql = ExAcquireSpinLockExclusive(&Tracking->Lock);
        status = BeginLocked(Tracking, VolumeSizeBytes, created, &bitmap, SnapshotGuid, PersistActions, &dropped);
        ExReleaseSpinLockExclusive(&Tracking->Lock, oldIrql);
        ChangeBitmapFree(&dropped);
        ChangeBitmapFree(&bitmap);
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit: %08x", (ULONG)status);
    return status;
}

_Use_decl_annotations_
NTSTATUS DruvelSnapshotComplete(PTRACKING_CONTEXT Tracking, PCWSTR SnapshotGuid, PULONG PersistActions) {
    return DruvelSnapshotCompleteFoldingWrites(Tracking, NULL, SnapshotGuid, PersistActions);
}

_Use_decl_annotations_
NTSTATUS DruvelSnapshotCompleteFoldingWrites(PTRACKING_CONTEXT VolumeTracking, PTRACKING_CONTEXT SnapshotTracking,
                                             PCWSTR SnapshotGuid, PULONG PersistActions) {
    NTSTATUS status;
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: snapshot %ws", SnapshotGuid);
    if (VolumeTracking == NULL) {
        status = TRACK_STATUS_NO_CONTEXT;
    } else if (SnapshotTracking == VolumeTracking) {
        // One context in both roles would be locked twice.
        status = TRACK_STATUS_INVALID_PARAMETER;
    } else {
        *PersistActions = 0;
        KIRQL volumeIrql = ExAcquireSpinLockExclusive(&VolumeTracking->Lock);
        status = CompleteLocked(VolumeTracking, SnapshotGuid, PersistActions);
        if (status == STATUS_SUCCESS && SnapshotTracking != NULL) {
            KIRQL snapshotIrql = ExAcquireSpinLockExclusive(&SnapshotTracking->Lock);
            VolumeTracking->CurrentBitmapLoss = FoldSnapshotLog(SnapshotTracking, VolumeTracking->CurrentBitmap, NULL);
            DruvelClearSnapshotWriteLog(SnapshotTracking);
            ExReleaseSpinLockExclusive(&SnapshotTracking->Lock, snapshotIrql);
            if (VolumeTracking->CurrentBitmapLoss != 0) {
                TraceEvents(TRACE_LEVEL_ERROR, "shadow-copy writes of snapshot %ws not kept: %08x", SnapshotGuid,
                            VolumeTracking->CurrentBitmapLoss);
            }
        }
        ExReleaseSpinLockExclusive(&VolumeTracking->Lock, volumeIrql);
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit: %08x", (ULONG)status);
    return status;
}

_Use_decl_annotations_
NTSTATUS DruvelCbtHandleWriteOnSnapshot(PTRACKING_CONTEXT Tracking, ULONG64 Offset, ULONG64 Length, PCWSTR DisplayName) {
    if (Tracking == NULL) {
        return TRACK_STATUS_NO_CONTEXT;
    }
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&Tracking->Lock);
    if (Tracking->SnapshotWriteLogStatus == SNAPSHOT_LOG_LOST) {
        status = TRACK_STATUS_NO_MEMORY;
    } else {
        PSNAPSHOT_WRITE_RECORD record = (PSNAPSHOT_WRITE_RECORD)DruvelAllocatePool(
            NonPagedPool, sizeof(SNAPSHOT_WRITE_RECORD), DRUVEL_POOL_TAG);
        if (record == NULL) {
            // One missing write makes the log useless for good.
            Tracking->SnapshotWriteLogStatus = SNAPSHOT_LOG_LOST;
            status = TRACK_STATUS_NO_MEMORY;
        } else {
            Tracking->SnapshotWriteLogStatus = SNAPSHOT_LOG_RECORDING;
            record->Offset = Offset;
            record->Length = Length;
            // The first record stays at the head; later ones go directly behind it.
            PSINGLE_LIST_ENTRY head = &Tracking->SnapshotWriteLog;
            if (head->Next == NULL) {
                head->Next = &record->Next;
            } else {
                record->Next.Next = head->Next->Next;
                head->Next->Next = &record->Next;
            }
        }
    }
    ExReleaseSpinLockExclusive(&Tracking->Lock, oldIrql);
    if (status == STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_VERBOSE, "logged write at %llu of %llu bytes on %ws", Offset, Length, DisplayName);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, "write at %llu of %llu bytes on %ws not logged: %08x", Offset, Length,
                    DisplayName, (ULONG)status);
    }
    return status;
}

_Use_decl_annotations_
NTSTATUS DruvelApplySnapshotWrites(PTRACKING_CONTEXT VolumeTracking, PTRACKING_CONTEXT SnapshotTracking) {
    if (VolumeTracking == NULL || SnapshotTracking == NULL) {
        return TRACK_STATUS_NO_CONTEXT;
    }
    // One context in both roles would be locked twice (exclusive, then shared): a deadlock.
    if (VolumeTracking == SnapshotTracking) {
        TraceEvents(TRACE_LEVEL_ERROR, "a device's log cannot be applied to itself: %08x",
                    (ULONG)TRACK_STATUS_INVALID_PARAMETER);
        return TRACK_STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL volumeIrql = ExAcquireSpinLockExclusive(&VolumeTracking->Lock);
    KIRQL snapshotIrql = ExAcquireSpinLockShared(&SnapshotTracking->Lock);
    if (VolumeTracking->State != TRACKING_STATE_NEXT_SNAPSHOT) {
        status = TRACK_STATUS_INVALID_STATE;
    } else {
        // Records are applied unchanged and left in place; applying them again sets the same bits.
        status = FoldSnapshotLog(SnapshotTracking, VolumeTracking->CurrentBitmap, VolumeTracking->NextBitmap);
    }
    ExReleaseSpinLockShared(&SnapshotTracking->Lock, snapshotIrql);
    ExReleaseSpinLockExclusive(&VolumeTracking->Lock, volumeIrql);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "snapshot writes not applied: %08x", (ULONG)status);
    }
    return status;
}

_Use_decl_annotations_
VOID DruvelClearSnapshotWriteLog(PTRACKING_CONTEXT Tracking) {
    ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(&Tracking->Lock);
    PSINGLE_LIST_ENTRY head = &Tracking->SnapshotWriteLog;
    while (head->Next != NULL) {
        PSINGLE_LIST_ENTRY link = head->Next;
        head->Next = link->Next;
        DruvelFreePool(CONTAINING_RECORD(link, SNAPSHOT_WRITE_RECORD, Next), DRUVEL_POOL_TAG);
    }
}

_Use_decl_annotations_
NTSTATUS DruvelStartAutoTracking(PTRACKING_CONTEXT Tracking, ULONG64 VolumeSizeBytes, ULONG BlockSize,
                                 PCWSTR SnapshotGuid) {
    NTSTATUS status;
    if (Tracking == NULL) {
        status = TRACK_STATUS_NO_CONTEXT;
    } else if (SnapshotGuid == NULL) {
        status = TRACK_STATUS_INVALID_PARAMETER;
    } else if (Tracking->State != TRACKING_STATE_IDLE) {
        // Only a fresh device is restored; a tracked one would lose its bitmap.
        status = TRACK_STATUS_INVALID_STATE;
    } else {
        PCHANGE_BITMAP bitmap = NULL;
        NTSTATUS created = ChangeBitmapCreate(&bitmap, BlockSize, VolumeSizeBytes);
        // The device is not in use yet; the hold keeps StartCycle's lock contract.
        KIRQL oldIrql = ExAcquireSpinLockExclusive(&Tracking->Lock);
        status = StartCycle(Tracking, VolumeSizeBytes, created, &bitmap, SnapshotGuid, &Tracking->CurrentBitmap,
                            Tracking->CurrentSnapshotGuid, TRACKING_STATE_TRACKING);
        if (status == STATUS_SUCCESS) {
            Tracking->RestoredFromPersistedState = TRUE;
        } else {
            ClearGuid(Tracking->PendingSnapshotGuid);
        }
        ExReleaseSpinLockExclusive(&Tracking->Lock, oldIrql);
    }
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, "tracking not restored: %08x", (ULONG)status);
    }
    return status;
}

_Use_decl_annotations_
NTSTATUS DruvelGetBitmapForSnapshot(PTRACKING_CONTEXT Tracking, LONG64* SizeBytes, PVOID Destination,
                                    PCWSTR SnapshotGuid, BOOLEAN AllowRestored) {
    if (Tracking == NULL) {
        return TRACK_STATUS_NO_CONTEXT;
    }
    NTSTATUS status;
    KIRQL oldIrql = ExAcquireSpinLockShared(&Tracking->Lock);
    if (Tracking->State != TRACKING_STATE_NEXT_SNAPSHOT) {
        status = TRACK_STATUS_INVALID_STATE;
    } else if (Tracking->RestoredFromPersistedState && !AllowRestored) {
        // The changes before the reboot are only in the persisted bitmap, which this caller does
        // not merge: the copy alone would miss them.
        status = TRACK_STATUS_INVALID_STATE;
    } else if (!GuidMatches(Tracking->PendingSnapshotGuid, SnapshotGuid)) {
        status = TRACK_STATUS_SNAPSHOT_MISMATCH;
    } else if (Tracking->CurrentBitmapLoss != 0) {
        status = Tracking->CurrentBitmapLoss;
    } else {
        status = ChangeBitmapCopyOut(Tracking->CurrentBitmap, SizeBytes, Destination);
    }
    ExReleaseSpinLockShared(&Tracking->Lock, oldIrql);
    return status;
}

_Use_decl_annotations_
ULONG DruvelGetTrackingBlockSize(PTRACKING_CONTEXT Tracking) {
    if (Tracking == NULL || Tracking->CurrentBitmap == NULL) {
        return 0;
    }
    return 1u << ChangeBitmapGetBlockShift(Tracking->CurrentBitmap);
}
