// The driver's only way to get memory: zero-filled non-paged pool blocks tagged TVRX.
#pragma once

#include "platform/kernel.h"

// The driver's pool tag, "TVRX" in memory order.
#define DRUVEL_POOL_TAG POOL_TAG('T', 'V', 'R', 'X')

// Returns a zero-filled block of NumberOfBytes from PoolType, or NULL; each caller chooses the
// status it reports for NULL.
_Must_inspect_result_ PVOID DruvelAllocatePool(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);

// Releases a block obtained from DruvelAllocatePool with the same tag.
VOID DruvelFreePool(_In_ PVOID Block, _In_ ULONG Tag);
