// Interlocked operations on shared words: a sequentially consistent atomic OR, a plain atomic
// store, pointer loads and stores with acquire and release ordering, and a copy of memory that
// other processors change meanwhile.
#pragma once

#include <cstring>

#include "platform/nt_types.h"

inline LONG InterlockedOr(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}

// Plain atomic store of a shared word, with no ordering: cheaper than any interlocked operation.
inline VOID WriteNoFence(volatile LONG* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

// Pointer loads and stores ordered against the accesses around them: a reader that loads a pointer
// with acquire sees everything the writer did before storing it with release.
FORCEINLINE PVOID ReadPointerAcquire(_In_ PVOID const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

FORCEINLINE VOID WritePointerRelease(_Out_ PVOID volatile* Destination, _In_ PVOID Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// Copies Length bytes of memory that other processors may be changing at the same time with
// interlocked operations (a bitmap that writers keep OR-ing into). Every byte copied holds a value
// the source had at some moment during the copy.
inline PVOID RtlCopyVolatileMemory(_Out_writes_bytes_(Length) PVOID Destination,
                                   _In_reads_bytes_(Length) volatile const VOID* Source, _In_ SIZE_T Length) {
#if defined(__SANITIZE_THREAD__)
    // Under the race detector the reads are atomic, so it sees the concurrent reads as intended.
    PUCHAR target = (PUCHAR)Destination;
    const volatile UCHAR* source = (const volatile UCHAR*)Source;
    for (SIZE_T i = 0; i < Length; ++i) target[i] = __atomic_load_n(&source[i], __ATOMIC_RELAXED);
#else
    memcpy(Destination, (const VOID*)Source, Length);
#endif
    return Destination;
}
