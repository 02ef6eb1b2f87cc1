// Registry operations of the driver over the kernel's Zw* registry calls.
#include "base/registry.h"

#include "base/pool.h"
#include "base/trace.h"

namespace {

// Checks that an operation has its key and its other required argument, and makes the counted
// form of the name: a name of UNICODE_STRING_MAX_CHARS characters or more is refused; a NULL name
// stays an empty string (the key's default value).
NTSTATUS PrepareName(HANDLE Key, const VOID* Required, PCWSTR Name, PUNICODE_STRING Counted) {
    if (Key == NULL || Required == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return RtlUnicodeStringInit(Counted, Name);
}

VOID InitKeyAttributes(POBJECT_ATTRIBUTES Attributes, PUNICODE_STRING Name, HANDLE Root) {
    InitializeObjectAttributes(Attributes, Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, NULL);
}

}  // namespace

_Use_decl_annotations_ NTSTATUS OpenRegistryKey(PUNICODE_STRING Path, PHANDLE Key) {
    PAGED_CODE();
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, Path, NULL);
    return ZwOpenKey(Key, KEY_ALL_ACCESS, &attributes);
}

_Use_decl_annotations_ NTSTATUS CreateRegistrySubkey(HANDLE Parent, PCWSTR Name, PHANDLE Key) {
    PAGED_CODE();
    UNICODE_STRING name;
    NTSTATUS status = (Name == NULL || Key == NULL) ? STATUS_INVALID_PARAMETER : PrepareName(Parent, Name, Name, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, &name, Parent);
    ULONG disposition = 0;
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

_Use_decl_annotations_ NTSTATUS QueryRegistryValue(HANDLE Key, PREGISTRY_VALUE_DESCRIPTOR Value) {
    PAGED_CODE();
    UNICODE_STRING name;
    NTSTATUS status = PrepareName(Key, Value, Value != NULL ? Value->ValueName : NULL, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The answer holds the fixed header of the partial information and up to DataSize + 4 bytes
    // of data; computed in 64 bits so a huge DataSize cannot wrap into a small block.
    const SIZE_T blockSize = (SIZE_T)Value->DataSize + 16;
    if (blockSize > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    PKEY_VALUE_PARTIAL_INFORMATION answer =
        (PKEY_VALUE_PARTIAL_INFORMATION)DruvelAllocatePool(NonPagedPool, blockSize, DRUVEL_POOL_TAG);
    if (answer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG resultLength = 0;
    status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, answer, (ULONG)blockSize, &resultLength);
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(Value->Data, answer->Data, Value->DataSize);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, "ZwQueryValueKey of %S failed %08x", Value->ValueName, status);
    }
    DruvelFreePool(answer, DRUVEL_POOL_TAG);
    return status;
}

_Use_decl_annotations_ NTSTATUS QueryRegistryString(HANDLE Key, PCWSTR Name, PUNICODE_STRING String) {
    PAGED_CODE();
    UNICODE_STRING name;
    NTSTATUS status = PrepareName(Key, String, Name, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Probe for the size of the full information.
    ULONG needed = 0;
    status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    const SIZE_T scratchSize = (SIZE_T)needed + 24;
    PKEY_VALUE_FULL_INFORMATION answer =
        (PKEY_VALUE_FULL_INFORMATION)DruvelAllocatePool(NonPagedPool, scratchSize, DRUVEL_POOL_TAG);
    if (answer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PWSTR text = NULL;
    status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, answer, (ULONG)scratchSize, &needed);
    if (!NT_SUCCESS(status)) {
        goto Cleanup;
    }
    // A counted string holds at most 0xFFFF bytes: longer data cannot be read as one.
    if ((SIZE_T)answer->DataLength + 2 > MAXUSHORT ||
        (SIZE_T)answer->DataOffset + answer->DataLength > scratchSize) {
        status = STATUS_BUFFER_OVERFLOW;
        goto Cleanup;
    }
    text = (PWSTR)DruvelAllocatePool(NonPagedPool, (SIZE_T)answer->DataLength + 2, DRUVEL_POOL_TAG);
    if (text == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Cleanup;
    }
    {
        const USHORT maximumLength = (USHORT)(answer->DataLength + 2);
        // The copy stops at the first null or at the end of the data; its overflow report only
        // says the data had no terminator.
        (void)RtlStringCchCopyNW(text, maximumLength / sizeof(WCHAR), (PCWSTR)((PUCHAR)answer + answer->DataOffset),
                                 answer->DataLength / sizeof(WCHAR));
        String->Buffer = text;
        String->MaximumLength = maximumLength;
        String->Length = (USHORT)(wcslen(text) * sizeof(WCHAR));
        status = STATUS_SUCCESS;
    }
Cleanup:
    DruvelFreePool(answer, DRUVEL_POOL_TAG);
    return status;
}

_Use_decl_annotations_ NTSTATUS SetRegistryValue(HANDLE Key, PREGISTRY_VALUE_DESCRIPTOR Value) {
    PAGED_CODE();
    UNICODE_STRING name;
    NTSTATUS status = PrepareName(Key, Value, Value != NULL ? Value->ValueName : NULL, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ZwSetValueKey(Key, &name, 0, Value->Type, Value->Data, Value->DataSize);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "ZwSetValueKey of %S failed %08x", Value->ValueName, status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS DeleteRegistryValue(HANDLE Key, PCWSTR Name) {
    PAGED_CODE();
    UNICODE_STRING name;
    NTSTATUS status = PrepareName(Key, Name, Name, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ZwDeleteValueKey(Key, &name);
}

_Use_decl_annotations_ NTSTATUS FlushRegistryKey(HANDLE Key) {
    PAGED_CODE();
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ZwFlushKey(Key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "ZwFlushKey failed %08x", status);
    }
    return status;
}
