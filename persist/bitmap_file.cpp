// Bitmap file persistence actions.
#include "persist/bitmap_file.h"

// Placeholder until the bitmap file is built: performs no action and reports success, which is
// what callers see with persistence across reboots switched off.
_Use_decl_annotations_ NTSTATUS DruvelRunPersistActions(PVOLUME_CONTEXT Volume, ULONG Actions) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Volume);
    UNREFERENCED_PARAMETER(Actions);
    return STATUS_SUCCESS;
}
