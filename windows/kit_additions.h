// What the driver uses of the kit that mingw-w64's kernel headers lack or spell differently,
// written from the kit's documented declarations and values. Included by kit.h only.
#pragma once

// ---- Reader/writer spin locks (exported by ntoskrnl.exe since Windows 7 SP1) ----------------
typedef volatile LONG EX_SPIN_LOCK, *PEX_SPIN_LOCK;

extern "C" {
NTKERNELAPI KIRQL ExAcquireSpinLockShared(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID ExReleaseSpinLockShared(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql);
NTKERNELAPI KIRQL ExAcquireSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID ExReleaseSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql);
}

// ---- Ordered accesses (x64: a plain access is ordered; only the compiler is held back) ---------
FORCEINLINE PVOID ReadPointerAcquire(_In_ PVOID const volatile* Source) {
    PVOID value = *Source;
    _ReadWriteBarrier();
    return value;
}

FORCEINLINE VOID WritePointerRelease(_Out_ PVOID volatile* Destination, _In_ PVOID Value) {
    _ReadWriteBarrier();
    *Destination = Value;
}

FORCEINLINE VOID WriteNoFence(_Out_ LONG volatile* Destination, _In_ LONG Value) {
    *Destination = Value;
}

// Copies bytes another processor may be writing, each read exactly once.
FORCEINLINE volatile void* RtlCopyVolatileMemory(_Out_writes_bytes_all_(Length) volatile void* Destination,
                                                 _In_reads_bytes_(Length) volatile const void* Source, _In_ size_t Length) {
    volatile UCHAR* target = (volatile UCHAR*)Destination;
    const volatile UCHAR* source = (const volatile UCHAR*)Source;
    for (size_t i = 0; i < Length; ++i) {
        target[i] = source[i];
    }
    return Destination;
}

// ---- ntstrsafe.h's RtlUnicodeStringInit ------------------------------------------------------
// A counted string over a null-terminated one: STATUS_INVALID_PARAMETER (and an empty string) when
// it is longer than a UNICODE_STRING can count.
FORCEINLINE NTSTATUS RtlUnicodeStringInit(_Out_ PUNICODE_STRING DestinationString, _In_opt_ PCWSTR Source) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = (PWCH)Source;
    if (Source == NULL) {
        return STATUS_SUCCESS;
    }
    SIZE_T chars = 0;
    while (Source[chars] != 0) {
        if (++chars > 32766) {  // its Length and MaximumLength must fit a USHORT
            DestinationString->Buffer = NULL;
            return STATUS_INVALID_PARAMETER;
        }
    }
    DestinationString->Length = (USHORT)(chars * sizeof(WCHAR));
    DestinationString->MaximumLength = (USHORT)(DestinationString->Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// ---- Disk and volume control requests -------------------------------------------------------
#ifndef IOCTL_DISK_COPY_DATA
#define IOCTL_DISK_COPY_DATA CTL_CODE(IOCTL_DISK_BASE, 0x0019, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
typedef struct _DISK_COPY_DATA_PARAMETERS {
    LARGE_INTEGER SourceOffset;
    LARGE_INTEGER DestinationOffset;
    LARGE_INTEGER CopyLength;
    ULONGLONG Reserved;
} DISK_COPY_DATA_PARAMETERS, *PDISK_COPY_DATA_PARAMETERS;
#endif

#ifndef GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY
#define GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY 0x2000000000000000ULL
#endif

// mingw-w64's mountdev.h gives the link notifications FILE_ANY_ACCESS (0x4D0010, 0x4D0014); the
// mount manager sends them with read and write access, as the kit defines them.
#undef IOCTL_MOUNTDEV_LINK_CREATED
#undef IOCTL_MOUNTDEV_LINK_DELETED
#define IOCTL_MOUNTDEV_LINK_CREATED CTL_CODE(MOUNTDEVCONTROLTYPE, 4, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTDEV_LINK_DELETED CTL_CODE(MOUNTDEVCONTROLTYPE, 5, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// mingw-w64 maps RtlUlonglongByteSwap to the C library's _byteswap_uint64, which a driver cannot
// import; the kit's compilers expand it inline.
#undef RtlUlonglongByteSwap
#define RtlUlonglongByteSwap(_x) __builtin_bswap64((_x))

// The platform verifier's assertions of a routine's lock contract (caller holds the lock, or holds
// it exclusive) compile to nothing here, as NT_ASSERT does outside a checked build.
#define ASSERT_SPIN_LOCK_HELD_EXCLUSIVE(SpinLock) ((void)0)
#define ASSERT_SPIN_LOCK_HELD(SpinLock) ((void)0)
