// What every control request shares: buffer fetch with its failure handling, the checks of the
// two name forms, and the lookups of volumes and shadow-copy devices in the volume collection.
// Control requests run one at a time at PASSIVE_LEVEL.
#pragma once

#include "control/track_requests.h"
#include "driver/contexts.h"
#include "platform/framework.h"

// Fetch the request's input or output buffer of at least MinimumLength bytes.
_Must_inspect_result_ NTSTATUS FetchInputBuffer(_In_ WDFREQUEST Request, _In_ size_t MinimumLength, _Out_ PVOID* Buffer,
                          _Out_opt_ size_t* Length);
_Must_inspect_result_ NTSTATUS FetchOutputBuffer(_In_ WDFREQUEST Request, _In_ size_t MinimumLength, _Out_ PVOID* Buffer,
                           _Out_opt_ size_t* Length);

// TRUE when Status is a success; otherwise traces it, completes the request with
// STATUS_INVALID_PARAMETER_1 and returns FALSE (the caller returns at once).
BOOLEAN HandleInputBufferFetchError(_In_ NTSTATUS Status, _In_ WDFREQUEST Request);
BOOLEAN HandleOutputBufferFetchError(_In_ NTSTATUS Status, _In_ WDFREQUEST Request);

// Form checks at fixed positions: "\\?\Volume{8-4-4-4-12}" (48 characters) and "{8-4-4-4-12}"
// (38 characters). The hexadecimal digits are not examined.
BOOLEAN IsValidVolumeGuidName(_In_opt_ PCWSTR Name);
BOOLEAN IsValidSnapshotGuid(_In_opt_ PCWSTR Guid);
// Both checks of a request naming a volume and a snapshot, in that order: 0,
// TRACK_STATUS_BAD_VOLUME_NAME or TRACK_STATUS_BAD_SNAPSHOT_GUID.
ULONG CheckVolumeAndSnapshotNames(_In_ PCWSTR VolumeGuidName, _In_ PCWSTR SnapshotGuid);

// Finds the device that carries the volume GUID name (any device of the collection), or the
// admitted shadow-copy device with the device name; NULL when none or the name is NULL (or, for a
// device name, empty). A found context comes with a reference on its device that keeps it alive
// until ReleaseLookedUpContext.
_Must_inspect_result_ PVOLUME_CONTEXT LookupVolumeContext(_In_opt_ PCWSTR VolumeGuidName);
_Must_inspect_result_ PVOLUME_CONTEXT LookupSnapshotContext(_In_opt_ PCWSTR DeviceName);
VOID ReleaseLookedUpContext(_In_opt_ PVOLUME_CONTEXT Context);

// Run the lookup and store its result through Found. Not found: trace, write
// TRACK_STATUS_VOLUME_NOT_FOUND (TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND) through StatusField,
// complete the request with STATUS_SUCCESS and Information, and return FALSE.
BOOLEAN IsVolumeContextAvailable(_In_ PCWSTR Name, _Out_ PVOLUME_CONTEXT* Found, _In_ WDFREQUEST Request,
                                 _Out_ PULONG StatusField, _In_ ULONG_PTR Information);
BOOLEAN IsSnapshotContextAvailable(_In_ PCWSTR Name, _Out_ PVOLUME_CONTEXT* Found, _In_ WDFREQUEST Request,
                                   _Out_ PULONG StatusField, _In_ ULONG_PTR Information);

// Copies a name field of a request into Destination (Chars WCHARs) and ends the copy at its last
// WCHAR: a field filled to its end has no terminator and may close the buffer, so names are read
// from such copies only.
FORCEINLINE VOID CopyNameField(_Out_writes_(Chars) PWCHAR Destination, _In_ const VOID* Field, _In_ SIZE_T Chars) {
    RtlCopyMemory(Destination, Field, Chars * sizeof(WCHAR));
    Destination[Chars - 1] = 0;
}

// The Status field of a packed output record as the lookups above take it, and the write through
// such a pointer, which may sit at any offset. Handlers write output fields as members.
template <typename OUTPUT_RECORD>
FORCEINLINE PULONG OutputStatusField(_In_ OUTPUT_RECORD* Output) {
    return (PULONG)((PUCHAR)Output + FIELD_OFFSET(OUTPUT_RECORD, Status));
}
FORCEINLINE VOID WriteStatusField(_Out_ PULONG Field, _In_ ULONG Status) {
    RtlCopyMemory((PVOID)Field, &Status, sizeof(Status));
}
