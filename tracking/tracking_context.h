// The tracking context of a filter device. For a volume it holds the snapshot-cycle state the
// backup agent drives (idle, first snapshot, tracking, next snapshot) and the one or two change
// bitmaps into which completed writes are recorded; for a snapshot (shadow-copy) device it holds
// the log of writes that landed on it, which the agent later folds into the volume's bitmaps.
// Runs at IRQL up to DISPATCH_LEVEL. Lock order: the volume context's lock, then a volume's
// tracking lock, then a snapshot device's tracking lock, then a bitmap lock.
#pragma once

#include "base/trace.h"
#include "control/track_status.h"
#include "platform/kernel.h"
#include "tracking/change_bitmap.h"

// Tracking states (values of TRACKING_CONTEXT.State).
#define TRACKING_STATE_IDLE 0            // no bitmap, no snapshot GUID
#define TRACKING_STATE_FIRST_SNAPSHOT 1  // CurrentBitmap; CurrentSnapshotGuid is the snapshot being taken
#define TRACKING_STATE_TRACKING 2        // CurrentBitmap; CurrentSnapshotGuid is the base snapshot
#define TRACKING_STATE_NEXT_SNAPSHOT 3   // both bitmaps; PendingSnapshotGuid is the snapshot being taken

// Snapshot write log statuses (values of TRACKING_CONTEXT.SnapshotWriteLogStatus).
#define SNAPSHOT_LOG_EMPTY 0      // nothing logged yet
#define SNAPSHOT_LOG_LOST 1       // a write could not be logged: the log is incomplete for good
#define SNAPSHOT_LOG_RECORDING 2  // writes have been logged

// Persistence actions returned by snapshot begin and complete, carried out by the bitmap-file
// unit. PERSIST_DELETE is never returned by the tracking state machine.
#define PERSIST_CREATE_FILE 2
#define PERSIST_OPEN_FILE 4
#define PERSIST_WRITE_METADATA 8
#define PERSIST_DELETE 16

// Capacity of a stored snapshot GUID string, in WCHARs (at most 63 characters and a terminator).
#define SNAPSHOT_GUID_CHARS 64

// One write logged on a snapshot device. The list links Next fields; the record holding a link is
// found with CONTAINING_RECORD.
typedef struct _SNAPSHOT_WRITE_RECORD {
    ULONG64 Offset;          // byte offset of the write on the snapshot device
    ULONG64 Length;          // bytes written
    SINGLE_LIST_ENTRY Next;  // the next record's Next field, NULL at the end
} SNAPSHOT_WRITE_RECORD, *PSNAPSHOT_WRITE_RECORD;

typedef struct _TRACKING_CONTEXT {
    EX_SPIN_LOCK Lock;                                  // guards every other field
    UCHAR LockGap[64];                                  // keeps Lock, changed by every recording, off the cache line of the fields below
    ULONG State;                                        // _Guarded_by_(Lock): a TRACKING_STATE_* value
    PCHANGE_BITMAP CurrentBitmap;                       // _Guarded_by_(Lock): changes since the base snapshot began
    PCHANGE_BITMAP NextBitmap;                          // _Guarded_by_(Lock): changes since the pending snapshot began
    WCHAR CurrentSnapshotGuid[SNAPSHOT_GUID_CHARS];     // _Guarded_by_(Lock)
    WCHAR PendingSnapshotGuid[SNAPSHOT_GUID_CHARS];     // _Guarded_by_(Lock)
    ULONG64 VolumeSizeBytes;                            // _Guarded_by_(Lock): size given at the last begin or restore
    SINGLE_LIST_ENTRY SnapshotWriteLog;                 // _Guarded_by_(Lock): head of the owned record list
    ULONG SnapshotWriteLogStatus;                       // _Guarded_by_(Lock): a SNAPSHOT_LOG_* value
    BOOLEAN RestoredFromPersistedState;                 // _Guarded_by_(Lock): earlier changes lie in the persisted bitmap
    ULONG CurrentBitmapLoss;                            // _Guarded_by_(Lock): 0, or why CurrentBitmap misses writes (a
                                                        // shadow copy's log lost or not folded at complete)
} TRACKING_CONTEXT, *PTRACKING_CONTEXT;

// Allocates an idle context with an empty log into *Tracking. FALSE, with the field NULL, when the
// allocation fails (the device then runs untracked).
_IRQL_requires_max_(DISPATCH_LEVEL)
_Must_inspect_result_ BOOLEAN DruvelCreateTrackingContext(_Out_ PTRACKING_CONTEXT* Tracking);

// Frees the context in *Tracking (may be NULL) with its log and bitmaps, and clears the field.
// Only the device's teardown calls it; the context's lock is taken for the routines it shares.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DruvelFreeTrackingContext(_Inout_ PTRACKING_CONTEXT* Tracking);

// Returns the context in *Tracking (may be NULL) to TRACKING_STATE_IDLE: log records, bitmaps and
// GUIDs are dropped, and RestoredFromPersistedState is cleared (a reset owes nothing of a restored
// history); VolumeSizeBytes and the log status stay.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DruvelResetTracking(_Inout_ PTRACKING_CONTEXT* Tracking);

// Starts a snapshot cycle for SnapshotGuid: from idle or first snapshot a fresh first cycle, from
// tracking or next snapshot a next bitmap beside the current one. *PersistActions receives the
// actions to carry out (0 unless the state moved to next snapshot). Returns 0 or a TRACK_STATUS_*.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelSnapshotBegin(_In_opt_ PTRACKING_CONTEXT Tracking, _In_ ULONG64 VolumeSizeBytes, _In_ ULONG BlockSize,
                             _In_opt_ PCWSTR SnapshotGuid, _Out_ PULONG PersistActions);

// Completes the snapshot SnapshotGuid, rolling the bitmaps forward; *PersistActions receives the
// actions to carry out. Returns 0 or a TRACK_STATUS_*.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelSnapshotComplete(_In_opt_ PTRACKING_CONTEXT Tracking, _In_opt_ PCWSTR SnapshotGuid,
                                _Out_ PULONG PersistActions);

// Completes the snapshot SnapshotGuid as DruvelSnapshotComplete does and then, when it completed,
// folds the write log of the snapshot's shadow-copy device (SnapshotTracking) into the bitmap that
// became current and clears the log, all under both locks: the writes on the shadow copy, which
// the backup of this snapshot holds, are backed up again from the volume by the next cycle. A log
// that was lost or cannot be folded marks the new current bitmap unusable: the next copy-out
// reports TRACK_STATUS_SNAPSHOT_WRITES_LOST or TRACK_STATUS_BITMAP_INVALID.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelSnapshotCompleteFoldingWrites(_In_opt_ PTRACKING_CONTEXT VolumeTracking,
                                             _In_opt_ PTRACKING_CONTEXT SnapshotTracking, _In_opt_ PCWSTR SnapshotGuid,
                                             _Out_ PULONG PersistActions);

// Appends a write to a snapshot device's log. TRACK_STATUS_NO_MEMORY when the record cannot be
// allocated (the log is then lost for good) or the log is already lost.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelCbtHandleWriteOnSnapshot(_In_opt_ PTRACKING_CONTEXT Tracking, _In_ ULONG64 Offset, _In_ ULONG64 Length,
                                        _In_opt_ PCWSTR DisplayName);

// Sets the blocks of bytes [Offset, Offset + Length) in the bitmaps of the volume's state: nothing
// when idle, CurrentBitmap, and also NextBitmap while a next snapshot is taken.
// TRACK_STATUS_TRACKING_FAILED when a bit cannot be set (the caller then resets tracking).
// Inline: it is most of every write's completion on a tracked volume. The state cannot change
// while the lock is held shared, so it is read once.
_IRQL_requires_max_(DISPATCH_LEVEL)
FORCEINLINE NTSTATUS DruvelHandleWriteOnVolume(_In_opt_ PTRACKING_CONTEXT Tracking, _In_ ULONG64 Offset,
                                               _In_ ULONG64 Length) {
    TraceEvents(TRACE_LEVEL_VERBOSE, "enter: %llu bytes at %llu", Length, Offset);
    if (Tracking == NULL) {
        return TRACK_STATUS_NO_CONTEXT;
    }
    BOOLEAN recorded = TRUE;
    KIRQL oldIrql = ExAcquireSpinLockShared(&Tracking->Lock);
    ULONG state = Tracking->State;
    if (state != TRACKING_STATE_IDLE) {
        recorded = ChangeBitmapSetRange(Tracking->CurrentBitmap, Offset, Length);
        if (recorded && state == TRACKING_STATE_NEXT_SNAPSHOT) {
            recorded = ChangeBitmapSetRange(Tracking->NextBitmap, Offset, Length);
        }
    }
    ExReleaseSpinLockShared(&Tracking->Lock, oldIrql);
    if (!recorded) {
        TraceEvents(TRACE_LEVEL_ERROR, "write at %llu of %llu bytes not recorded: %08x", Offset, Length,
                    (ULONG)TRACK_STATUS_TRACKING_FAILED);
        return TRACK_STATUS_TRACKING_FAILED;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, "exit: recorded");
    return STATUS_SUCCESS;
}

// Records a completed write on a device of DeviceType: a volume (FILE_DEVICE_DISK) sets bits, a
// snapshot device (FILE_DEVICE_VIRTUAL_DISK) logs the write. DisplayName is for diagnostics only.
// Inline, so that a caller that knows the device type keeps only its case.
_IRQL_requires_max_(DISPATCH_LEVEL)
FORCEINLINE NTSTATUS DruvelHandleWrite(_In_opt_ PTRACKING_CONTEXT Tracking, _In_ ULONG64 Offset, _In_ ULONG64 Length,
                                       _In_ ULONG DeviceType, _In_opt_ PCWSTR DisplayName) {
    switch (DeviceType) {
    case FILE_DEVICE_DISK:
        return DruvelHandleWriteOnVolume(Tracking, Offset, Length);
    case FILE_DEVICE_VIRTUAL_DISK:
        return DruvelCbtHandleWriteOnSnapshot(Tracking, Offset, Length, DisplayName);
    default:
        TraceEvents(TRACE_LEVEL_ERROR, "write on %ws of device type %u: %08x", DisplayName, DeviceType,
                    (ULONG)TRACK_STATUS_UNSUPPORTED_DEVICE);
        return TRACK_STATUS_UNSUPPORTED_DEVICE;
    }
}

// Sets every range of the snapshot device's log in the volume's bitmaps (the volume in next
// snapshot state). The log stays in place. Returns 0 or a TRACK_STATUS_*.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelApplySnapshotWrites(_In_opt_ PTRACKING_CONTEXT VolumeTracking, _In_opt_ PTRACKING_CONTEXT SnapshotTracking);

// Frees every record of the log; the log status does not change.
_Requires_lock_held_(Tracking->Lock)  // exclusive, or the context is being torn down
VOID DruvelClearSnapshotWriteLog(_Inout_ PTRACKING_CONTEXT Tracking);

// Resumes tracking at boot from persisted metadata: an idle context goes straight to tracking with
// a fresh bitmap, marked as restored. Takes no lock: it runs while the device is being created.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelStartAutoTracking(_In_opt_ PTRACKING_CONTEXT Tracking, _In_ ULONG64 VolumeSizeBytes, _In_ ULONG BlockSize,
                                 _In_opt_ PCWSTR SnapshotGuid);

// Copies CurrentBitmap in full resolution (ChangeBitmapCopyOut, size in/out) for the pending
// snapshot SnapshotGuid. A context restored at boot needs AllowRestored until its next complete. A
// current bitmap that misses a shadow copy's writes (CurrentBitmapLoss) is not handed out: the
// result is that loss.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DruvelGetBitmapForSnapshot(_In_opt_ PTRACKING_CONTEXT Tracking, _Inout_ LONG64* SizeBytes,
                                    _Out_writes_bytes_opt_(*SizeBytes) PVOID Destination, _In_opt_ PCWSTR SnapshotGuid,
                                    _In_ BOOLEAN AllowRestored);

// Bytes of volume per bit of CurrentBitmap, or 0 when there is none. Takes no lock: a caller that
// may meet a concurrent state change holds the tracking lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG DruvelGetTrackingBlockSize(_In_opt_ PTRACKING_CONTEXT Tracking);
