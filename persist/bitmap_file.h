// The volume's bitmap file: created, opened exclusively with its extents recorded, and deleted,
// as the snapshot requests ask through persistence actions.
#pragma once

#include "platform/kernel.h"

typedef struct _VOLUME_CONTEXT* PVOLUME_CONTEXT;

#define BITMAP_FILE_SIZE 0x180000
#define FILE_EXTENTS_BUFFER_SIZE 6176

// Runs the persistence actions (PERSIST_* flags) for the volume; nothing when Actions is 0 or
// persistence across reboots is off. Callers do not act on the result.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelRunPersistActions(_In_ PVOLUME_CONTEXT Volume, _In_ ULONG Actions);
