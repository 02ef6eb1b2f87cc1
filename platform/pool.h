// Kernel pool: tagged allocations, tracked by the verifier (double free, wrong tag, leaks) and
// subject to fault injection.
#pragma once

#include "platform/nt_types.h"

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// Builds a pool tag from four characters in memory order: POOL_TAG('T','V','R','X').
constexpr ULONG POOL_TAG(char a, char b, char c, char d) {
    return (ULONG)(UCHAR)a | ((ULONG)(UCHAR)b << 8) | ((ULONG)(UCHAR)c << 16) | ((ULONG)(UCHAR)d << 24);
}

// Returns a block of NumberOfBytes filled with VERIFIER_POISON_BYTE (not zeros: the caller
// initialises it), or NULL when the pool (or fault injection) refuses. A zero-byte request yields a
// valid, distinct block. Paged pool only at or below APC_LEVEL.
PVOID ExAllocatePoolWithTag(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);

// Releases a block; the tag must be the one it was allocated with.
VOID ExFreePoolWithTag(_In_ PVOID P, _In_ ULONG Tag);
