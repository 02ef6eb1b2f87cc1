// The driver's registry operations: every registry access of the driver goes through these.
// All run at PASSIVE_LEVEL, never under a spin lock; keys are opened with KEY_ALL_ACCESS and
// OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE.
#pragma once

#include "platform/kernel.h"
#include "platform/registry.h"

// One registry value as the value operations read or write it.
typedef struct _REGISTRY_VALUE_DESCRIPTOR {
    PCWSTR ValueName;  // NULL names the key's default value
    ULONG Type;        // REG_SZ, REG_DWORD, REG_QWORD or REG_BINARY
    PVOID Data;        // the caller's buffer
    ULONG DataSize;    // bytes of Data
} REGISTRY_VALUE_DESCRIPTOR, *PREGISTRY_VALUE_DESCRIPTOR;

// ZwOpenKey of a full key path.
_Must_inspect_result_ _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS OpenRegistryKey(_In_ PUNICODE_STRING Path, _Out_ PHANDLE Key);

// ZwCreateKey of Name under Parent (non-volatile, no class); opens it when it exists.
_Must_inspect_result_ _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS CreateRegistrySubkey(_In_ HANDLE Parent, _In_ PCWSTR Name,
                                                                 _Out_ PHANDLE Key);

// Reads a value into the descriptor's buffer: exactly DataSize bytes are filled (shorter data
// leaves zeros behind it); data longer than DataSize + 4 bytes gives STATUS_BUFFER_OVERFLOW.
_Must_inspect_result_ _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryRegistryValue(_In_ HANDLE Key,
                                                               _Inout_ PREGISTRY_VALUE_DESCRIPTOR Value);

// Reads a string value into a new pool buffer (freed by the caller with DruvelFreePool): the text
// up to its first null or the end of the data, always null-terminated; MaximumLength is the data
// length + 2.
_Must_inspect_result_ _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryRegistryString(_In_ HANDLE Key, _In_ PCWSTR Name,
                                                                _Out_ PUNICODE_STRING String);

// ZwSetValueKey of the descriptor's name, type and data.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SetRegistryValue(_In_ HANDLE Key,
                                                             _In_ PREGISTRY_VALUE_DESCRIPTOR Value);

// ZwDeleteValueKey of the named value.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DeleteRegistryValue(_In_ HANDLE Key, _In_ PCWSTR Name);

// ZwFlushKey: the key's hive is on disk when it returns, so a crash from then on keeps every
// change made to it so far. The registry saves changes lazily otherwise, and a crash loses those
// not yet saved.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS FlushRegistryKey(_In_ HANDLE Key);
