// The persisted bitmap image: written at shutdown, restored at boot, merged into the bitmap the
// agent fetches after a restoring boot.
#pragma once

#include "control/track_requests.h"
#include "platform/kernel.h"

typedef struct _VOLUME_CONTEXT* PVOLUME_CONTEXT;

// Shutdown flush of the volume's bitmap into its bitmap file. The caller ignores the result.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelPersistBitmapOnShutdown(_In_ PVOLUME_CONTEXT Volume);

// Boot restore of the volume's tracking from its persisted metadata: STATUS_INVALID_PARAMETER for
// a NULL volume, otherwise STATUS_SUCCESS (failures are reported, never returned).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelRestorePersistedState(_In_opt_ PVOLUME_CONTEXT Volume);

// Merges the bitmap persisted at the last shutdown into Output->Bitmap when the volume qualifies;
// 0 when there is nothing to merge.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelMergePersistedBitmap(_In_ PVOLUME_CONTEXT Volume,
                                                                     _Inout_ PTRACK_BITMAP_OUTPUT Output);
