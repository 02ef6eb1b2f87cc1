// Zero-filled pool blocks for the driver.
#include "base/pool.h"

PVOID DruvelAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID block = ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
    if (block != NULL) {
        // ExAllocatePoolWithTag does not clear the memory it returns, so the zero-filled promise
        // to callers rests on this call.
        RtlZeroMemory(block, NumberOfBytes);
    }
    return block;
}

VOID DruvelFreePool(PVOID Block, ULONG Tag) { ExFreePoolWithTag(Block, Tag); }
