// The request status codes: the driver's own outcomes, reported in the u32 status field of every
// control request's output and returned by the tracking operations. The severity bits are clear,
// so NT_SUCCESS holds for all of them: 0 is success and every consumer tests for non-zero, never
// with NT_SUCCESS or a sign test. A status field may also carry an NTSTATUS failure passed up from
// the persisted-bitmap merge.
#pragma once

#include "platform/nt_status.h"

#define TRACK_STATUS_VOLUME_NOT_FOUND ((NTSTATUS)0x30000001L)           // no device has the volume GUID name
#define TRACK_STATUS_BITMAP_INVALID ((NTSTATUS)0x30000008L)             // bitmap cannot take a log, or a persisted bitmap is unusable
#define TRACK_STATUS_NO_MEMORY ((NTSTATUS)0x30000010L)                  // allocation failed, or a caller's buffer is too small
#define TRACK_STATUS_NO_CONTEXT ((NTSTATUS)0x30000040L)                 // the device has no tracking context
#define TRACK_STATUS_INVALID_PARAMETER ((NTSTATUS)0x30000080L)          // a required argument is absent
#define TRACK_STATUS_INVALID_STATE ((NTSTATUS)0x30000100L)              // not allowed in the current tracking state
#define TRACK_STATUS_TRACKING_FAILED ((NTSTATUS)0x30000200L)            // a volume write cannot be recorded
#define TRACK_STATUS_BAD_VOLUME_NAME ((NTSTATUS)0x30000400L)            // not of the volume GUID name form
#define TRACK_STATUS_BAD_SNAPSHOT_GUID ((NTSTATUS)0x30000800L)          // not of the braced GUID form
#define TRACK_STATUS_BAD_BLOCK_SIZE ((NTSTATUS)0x30001000L)             // block size 0 or not a power of two
#define TRACK_STATUS_BAD_VOLUME_SIZE ((NTSTATUS)0x30002000L)            // volume size 0
#define TRACK_STATUS_SNAPSHOT_MISMATCH ((NTSTATUS)0x30004000L)          // not the snapshot GUID the state expects
#define TRACK_STATUS_UNSUPPORTED_DEVICE ((NTSTATUS)0x30008000L)         // neither a volume nor a shadow-copy device
#define TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND ((NTSTATUS)0x30010000L)  // no shadow-copy device has the name
#define TRACK_STATUS_SNAPSHOT_WRITES_LOST ((NTSTATUS)0x30020000L)       // the shadow-copy write log lost entries
#define TRACK_STATUS_BLOCK_SIZE_MISMATCH ((NTSTATUS)0x30040000L)        // persisted block size cannot be merged
