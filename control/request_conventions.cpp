// Buffer fetch, name form checks and lookups shared by the control request handlers.
#include "control/request_conventions.h"

namespace {

// Walks the collection under CollectionLock held exclusive and returns the first context that
// Matches accepts, with a reference on its device.
template <typename Predicate>
PVOLUME_CONTEXT FindInCollection(Predicate Matches) {
    PVOLUME_CONTEXT found = NULL;
    KIRQL irql = ExAcquireSpinLockExclusive(&g_DriverContext->CollectionLock);
    ULONG count = WdfCollectionGetCount(g_DriverContext->VolumeCollection);
    for (ULONG index = 0; index < count && found == NULL; ++index) {
        WDFDEVICE device = (WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, index);
        if (device == NULL) {
            continue;
        }
        PVOLUME_CONTEXT context = DruvelGetVolumeContext(device);
        if (context != NULL && Matches(context)) {
            WdfObjectReference(device);
            found = context;
        }
    }
    ExReleaseSpinLockExclusive(&g_DriverContext->CollectionLock, irql);
    return found;
}

BOOLEAN HandleFetchError(NTSTATUS Status, WDFREQUEST Request, const char* Which) {
    if (NT_SUCCESS(Status)) {
        return TRUE;
    }
    TraceEvents(TRACE_LEVEL_ERROR, "cannot fetch the %s buffer %08x", Which, Status);
    WdfRequestComplete(Request, STATUS_INVALID_PARAMETER_1);
    return FALSE;
}

BOOLEAN CompleteIfNotFound(PVOLUME_CONTEXT Context, PCWSTR Name, ULONG NotFoundStatus, WDFREQUEST Request,
                           PULONG StatusField, ULONG_PTR Information) {
    if (Context != NULL) {
        return TRUE;
    }
    TraceEvents(TRACE_LEVEL_ERROR, "%S not found: %08x", Name, NotFoundStatus);
    WriteStatusField(StatusField, NotFoundStatus);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Information);
    return FALSE;
}

}  // namespace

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
    static const WCHAR kPrefix[] = u"\\\\?\\Volume{";
    if (Name == NULL) {
        return FALSE;
    }
    for (SIZE_T i = 0; i < ARRAYSIZE(kPrefix) - 1; ++i) {
        if (Name[i] != kPrefix[i]) {
            return FALSE;
        }
    }
    return Name[19] == u'-' && Name[24] == u'-' && Name[29] == u'-' && Name[34] == u'-' && Name[47] == u'}';
}

_Use_decl_annotations_ BOOLEAN IsValidSnapshotGuid(PCWSTR Guid) {
    if (Guid == NULL) {
        return FALSE;
    }
    return Guid[0] == u'{' && Guid[9] == u'-' && Guid[14] == u'-' && Guid[19] == u'-' && Guid[24] == u'-' &&
           Guid[37] == u'}';
}

_Use_decl_annotations_ ULONG CheckVolumeAndSnapshotNames(PCWSTR VolumeGuidName, PCWSTR SnapshotGuid) {
    if (!IsValidVolumeGuidName(VolumeGuidName)) {
        return TRACK_STATUS_BAD_VOLUME_NAME;
    }
    return IsValidSnapshotGuid(SnapshotGuid) ? 0 : TRACK_STATUS_BAD_SNAPSHOT_GUID;
}

_Use_decl_annotations_ PVOLUME_CONTEXT LookupVolumeContext(PCWSTR VolumeGuidName) {
    if (VolumeGuidName == NULL) {
        return NULL;
    }
    return FindInCollection([VolumeGuidName](PVOLUME_CONTEXT Context) {
        BOOLEAN matched = FALSE;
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
        return Context->Signature == VOLUME_CONTEXT_SIGNATURE && Context->DeviceType != FILE_DEVICE_DISK &&
               _wcsicmp(Context->DeviceName, DeviceName) == 0;
    });
}

_Use_decl_annotations_ VOID ReleaseLookedUpContext(PVOLUME_CONTEXT Context) {
    if (Context != NULL) {
        WdfObjectDereference(Context->Device);
    }
}

_Use_decl_annotations_ BOOLEAN IsVolumeContextAvailable(PCWSTR Name, PVOLUME_CONTEXT* Found, WDFREQUEST Request,
                                                        PULONG StatusField, ULONG_PTR Information) {
    *Found = LookupVolumeContext(Name);
    return CompleteIfNotFound(*Found, Name, TRACK_STATUS_VOLUME_NOT_FOUND, Request, StatusField, Information);
}

_Use_decl_annotations_ BOOLEAN IsSnapshotContextAvailable(PCWSTR Name, PVOLUME_CONTEXT* Found, WDFREQUEST Request,
                                                          PULONG StatusField, ULONG_PTR Information) {
    *Found = LookupSnapshotContext(Name);
    return CompleteIfNotFound(*Found, Name, TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND, Request, StatusField,
                              Information);
}
