// The driver's only way to get memory: zero-filled non-paged pool blocks tagged TVRX.
#pragma once

#include "platform/kernel.h"

// The driver's pool tag, "TVRX" in memory order (the kit's spelling is the multi-character
// constant 'XRVT', which compilers warn about).
#define DRUVEL_POOL_TAG ((ULONG)'T' | ((ULONG)'V' << 8) | ((ULONG)'R' << 16) | ((ULONG)'X' << 24))

// Returns a zero-filled block of NumberOfBytes from PoolType, or NULL; each caller chooses the
// status it reports for NULL.
_Must_inspect_result_ PVOID DruvelAllocatePool(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);

// Releases a block obtained from DruvelAllocatePool with the same tag.
VOID DruvelFreePool(_In_ PVOID Block, _In_ ULONG Tag);
