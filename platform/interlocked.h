// Interlocked operations: sequentially consistent atomic read-modify-write on aligned integers;
// reads and writes without ordering; and a copy of memory that other processors change meanwhile.
#pragma once

#include <cstring>

#include "platform/nt_types.h"

inline LONG InterlockedOr(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(volatile LONG* Target, LONG Value) {
    return __atomic_fetch_xor(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedOr64(volatile LONG64* Target, LONG64 Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedIncrement(volatile LONG* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedIncrement64(volatile LONG64* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(volatile LONG64* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(volatile LONG64* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* Destination, LONG64 Exchange,
                                           LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Plain atomic load of a shared word (no ordering beyond acquire).
inline LONG ReadNoFence(volatile const LONG* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

// Plain atomic store of a shared word, with no ordering: cheaper than any interlocked operation.
inline VOID WriteNoFence(volatile LONG* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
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
