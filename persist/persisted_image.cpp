// Persisted bitmap image.
//
// Placeholders until the persisted image is built: none of these touches the disk or the
// registry; each reports success, as with persistence across reboots switched off.
#include "persist/persisted_image.h"

_Use_decl_annotations_ NTSTATUS DruvelPersistBitmapOnShutdown(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Volume);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelRestorePersistedState(PVOLUME_CONTEXT Volume) {
    PAGED_CODE();
    return Volume == NULL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DruvelMergePersistedBitmap(PVOLUME_CONTEXT Volume, PTRACK_BITMAP_OUTPUT Output) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Volume);
    UNREFERENCED_PARAMETER(Output);
    return STATUS_SUCCESS;
}
