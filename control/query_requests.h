// The query requests: counts, list and query of tracked devices, and the change bitmap of a
// volume's pending snapshot. Each completes its request exactly once.
#pragma once

#include "control/track_requests.h"
#include "driver/contexts.h"
#include "platform/framework.h"

VOID HandleGetCounts(_In_ WDFREQUEST Request);
VOID HandleQueryVolume(_In_ WDFREQUEST Request);
VOID HandleListVolumes(_In_ WDFREQUEST Request, _In_ size_t OutputBufferLength);
VOID HandleGetBitmap(_In_ WDFREQUEST Request, _In_ size_t OutputBufferLength);

// Counts the tracked devices of the collection and the active ones (shadow-copy devices count
// one, devices not idle one more). Caller holds CollectionLock shared.
VOID CountTrackedDevices(_Out_ PULONG TrackedCount, _Out_ PULONG ActiveCount);

// Fills one record. Caller holds the volume's Lock shared and, when it has a tracking context,
// that context's lock shared.
VOID FillVolumeInfo(_Out_ PTRACK_VOLUME_INFO Record, _In_ PVOLUME_CONTEXT Volume);

// Folds the named shadow-copy device's write log into the volume's bitmaps. FALSE when it has
// completed the request (device not found, or the fold failed).
BOOLEAN ApplySnapshotDeviceWrites(_In_ PVOLUME_CONTEXT Volume, _In_ WDFREQUEST Request,
                                  _In_ size_t OutputBufferLength, _In_ PCWSTR SnapshotDeviceName,
                                  _Inout_ PTRACK_BITMAP_OUTPUT Output);
