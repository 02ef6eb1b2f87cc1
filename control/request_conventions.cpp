// Buffer fetch, name form checks and lookups shared by the control request handlers.
#include "control/request_conventions.h"

#include "base/portable.h"
#include "base/trace.h"

namespace {

// Walks the collection under CollectionLock held exclusive and returns the first context that
// Matches accepts, with a reference on its device.
template <typename Predicate>
PVOLUME_CONTEXT FindInCollection(Predicate Matches) {
    PVOLUME_CONTEXT found = NULL;
    // Matches runs at DISPATCH_LEVEL with CollectionLock held: it must not block or take that lock
    // again.
    KIRQL irql = ExAcquireSpinLockExclusive(&g_DriverContext->CollectionLock);
    ULONG count = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
    for (ULONG index = 0; index < count && found == NULL; ++index) {
        WDFDEVICE device = (WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, index);
        if (device == NULL) {
            continue;
        }
        PVOLUME_CONTEXT context = DruvelGetVolumeContext(device);
        if (context != NULL && Matches(context)) {
            // Taken before CollectionLock is dropped, the reference keeps the device's context
            // memory valid for the caller, who gives it back through ReleaseLookedUpContext.
            WdfObjectReference(device);
            found = context;
        }
    }
    ExReleaseSpinLockExclusive(&g_DriverContext->CollectionLock, irql);
    return found;
}

// A braced GUID "{8-4-4-4-12}": where its four hyphens and its closing brace stand, counted from
// its opening brace. The hexadecimal digits are not examined.
constexpr SIZE_T kGuidHyphenPositions[] = {9, 14, 19, 24};
// The opening brace is at 0 and eight digits fill 1 to 8, so the first hyphen is at 9; the last
// twelve digits fill 25 to 36, which puts the closing brace at 37.
constexpr SIZE_T kGuidClosingBracePosition = 37;
// A volume GUID name is this prefix, up to and with the opening brace, and the rest of a braced GUID.
constexpr WCHAR kVolumeGuidNamePrefix[] = WIDE("\\\\?\\Volume{");
// The array has 12 elements, 11 characters and the terminator, so the brace is at index 10.
constexpr SIZE_T kVolumeGuidNameBracePosition = ARRAYSIZE(kVolumeGuidNamePrefix) - 2;

// The punctuation of a braced GUID behind its opening brace.
BOOLEAN HasGuidPunctuation(PCWSTR BracedGuid) {
    // Positions are read without looking for a terminator: 38 characters counted from the opening
    // brace must be readable.
    for (SIZE_T position : kGuidHyphenPositions) {
        if (BracedGuid[position] != WIDE('-')) {
            return FALSE;
        }
    }
    return BracedGuid[kGuidClosingBracePosition] == WIDE('}');
}

// FALSE means the request is already completed and the caller must not touch it again. The real
// status goes only to the trace; the sender sees STATUS_INVALID_PARAMETER_1 whatever the cause.
BOOLEAN HandleFetchError(NTSTATUS Status, WDFREQUEST Request, const char* Which) {
    if (NT_SUCCESS(Status)) {
        return TRUE;
    }
    TraceEvents(TRACE_LEVEL_ERROR, "cannot fetch the %s buffer %08x", Which, Status);
    WdfRequestComplete(Request, STATUS_INVALID_PARAMETER_1);
    return FALSE;
}

// A missing device is reported inside the output, not as a failed request: completing with
// STATUS_SUCCESS and Information bytes is what carries the status field back to the sender.
BOOLEAN CompleteIfNotFound(PVOLUME_CONTEXT Context, PCWSTR Name, ULONG NotFoundStatus, WDFREQUEST Request,
                           PULONG StatusField, ULONG_PTR Information) {
    if (Context != NULL) {
        return TRUE;
    }
    TraceEvents(TRACE_LEVEL_ERROR, "%S not found: %08x", Name, NotFoundStatus);
    // Must precede the completion, after which the request's buffer is no longer ours to write.
    WriteStatusField(StatusField, NotFoundStatus);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Information);
    return FALSE;
}

}  // namespace

// Fails when the buffer is shorter than MinimumLength. The pointer is valid only until the request
// is completed.
_Use_decl_annotations_ NTSTATUS FetchInputBuffer(WDFREQUEST Request, size_t MinimumLength, PVOID* Buffer,
                                                 size_t* Length) {
    return WdfRequestRetrieveInputBuffer(Request, MinimumLength, Buffer, Length);
}

_Use_decl_annotations_ NTSTATUS FetchOutputBuffer(WDFREQUEST Request, size_t MinimumLength, PVOID* Buffer,
                                                  size_t* Length) {
    return WdfRequestRetrieveOutputBuffer(Request, MinimumLength, Buffer, Length);
}

_Use_decl_annotations_ BOOLEAN HandleInputBufferFetchError(NTSTATUS Status, WDFREQUEST Request) {
    return HandleFetchError(Status, Request, "input");
}

_Use_decl_annotations_ BOOLEAN HandleOutputBufferFetchError(NTSTATUS Status, WDFREQUEST Request) {
    return HandleFetchError(Status, Request, "output");
}

_Use_decl_annotations_ BOOLEAN IsValidVolumeGuidName(PCWSTR Name) {
    if (Name == NULL) {
        return FALSE;
    }
    // Case matters here, unlike in the lookup. A name that ends early mismatches at its
    // terminator, so the loop reads no further.
    for (SIZE_T i = 0; i < ARRAYSIZE(kVolumeGuidNamePrefix) - 1; ++i) {
        if (Name[i] != kVolumeGuidNamePrefix[i]) {
            return FALSE;
        }
    }
    // Shifting by 10 lets the braced GUID positions apply: the closing brace is looked for at
    // index 47 of the whole name.
    return HasGuidPunctuation(Name + kVolumeGuidNameBracePosition);
}

_Use_decl_annotations_ BOOLEAN IsValidSnapshotGuid(PCWSTR Guid) {
    if (Guid == NULL) {
        return FALSE;
    }
    // HasGuidPunctuation does not look at index 0, so the opening brace is tested here; an empty
    // string stops at this test.
    return Guid[0] == WIDE('{') && HasGuidPunctuation(Guid);
}

// The volume name is judged first, so when both are malformed only TRACK_STATUS_BAD_VOLUME_NAME is
// reported.
_Use_decl_annotations_ ULONG CheckVolumeAndSnapshotNames(PCWSTR VolumeGuidName, PCWSTR SnapshotGuid) {
    if (!IsValidVolumeGuidName(VolumeGuidName)) {
        return TRACK_STATUS_BAD_VOLUME_NAME;
    }
    return IsValidSnapshotGuid(SnapshotGuid) ? 0 : TRACK_STATUS_BAD_SNAPSHOT_GUID;
}

// A volume can carry several names, and a match on any of them, ignoring case, finds it. A context
// returned must go to ReleaseLookedUpContext.
_Use_decl_annotations_ PVOLUME_CONTEXT LookupVolumeContext(PCWSTR VolumeGuidName) {
    if (VolumeGuidName == NULL) {
        return NULL;
    }
    return FindInCollection([VolumeGuidName](PVOLUME_CONTEXT Context) {
        BOOLEAN matched = FALSE;
        // Nested inside CollectionLock, the same order the list request uses; taking the two the
        // other way round could deadlock. It guards the name list during the walk.
        KIRQL irql = ExAcquireSpinLockShared(&Context->Lock);
        for (PSINGLE_LIST_ENTRY link = Context->VolumeNameList.Next; link != NULL && !matched; link = link->Next) {
            matched = _wcsicmp(CONTAINING_RECORD(link, VOLUME_NAME_ENTRY, Next)->Name, VolumeGuidName) == 0;
        }
        ExReleaseSpinLockShared(&Context->Lock, irql);
        return matched;
    });
}

_Use_decl_annotations_ PVOLUME_CONTEXT LookupSnapshotContext(PCWSTR DeviceName) {
    // A device whose name could not be learned keeps an empty DeviceName: the empty string names
    // no device.
    if (DeviceName == NULL || DeviceName[0] == 0) {
        return NULL;
    }
    return FindInCollection([DeviceName](PVOLUME_CONTEXT Context) {
        // Devices of type FILE_DEVICE_DISK are passed over, so an ordinary disk's own device name
        // finds nothing here.
        return Context->Signature == VOLUME_CONTEXT_SIGNATURE && Context->DeviceType != FILE_DEVICE_DISK &&
               _wcsicmp(Context->DeviceName, DeviceName) == 0;
    });
}

// Accepts NULL so that an exit path can call it even when its lookup failed or never ran, as
// HandleGetBitmap does.
_Use_decl_annotations_ VOID ReleaseLookedUpContext(PVOLUME_CONTEXT Context) {
    if (Context != NULL) {
        WdfObjectDereference(Context->Device);
    }
}

// TRUE leaves the request open and the caller owning a reference through Found. FALSE leaves Found
// NULL and the request completed, so the caller may only clean up.
_Use_decl_annotations_ BOOLEAN IsVolumeContextAvailable(PCWSTR Name, PVOLUME_CONTEXT* Found, WDFREQUEST Request,
                                                        PULONG StatusField, ULONG_PTR Information) {
    *Found = LookupVolumeContext(Name);
    return CompleteIfNotFound(*Found, Name, TRACK_STATUS_VOLUME_NOT_FOUND, Request, StatusField, Information);
}

// Same contract as IsVolumeContextAvailable, but matching by device name and with its own
// not-found status, so the sender can tell which of the two devices was missing.
_Use_decl_annotations_ BOOLEAN IsSnapshotContextAvailable(PCWSTR Name, PVOLUME_CONTEXT* Found, WDFREQUEST Request,
                                                          PULONG StatusField, ULONG_PTR Information) {
    *Found = LookupSnapshotContext(Name);
    return CompleteIfNotFound(*Found, Name, TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND, Request, StatusField,
                              Information);
}
