// Start and end of a volume context's life; the driver context pointer.
#include "driver/contexts.h"

#include "base/pool.h"

PDRIVER_CONTEXT g_DriverContext = NULL;

_Use_decl_annotations_ VOID InitializeVolumeContext(PVOLUME_CONTEXT Context, WDFDEVICE Device) {
    Context->Signature = VOLUME_CONTEXT_SIGNATURE;
    Context->Device = Device;
    Context->IoTarget = WdfDeviceGetIoTarget(Device);
    Context->Lock = 0;
    Context->VolumeNameList.Next = NULL;
    RtlZeroMemory(VolumeLiveFileInfo(Context), sizeof(BITMAP_FILE_INFO));
    // A failure leaves Tracking NULL: the device stays admitted and its writes pass unrecorded.
    (void)DruvelCreateTrackingContext(&Context->Tracking);
}

_Use_decl_annotations_ VOID CleanupVolumeContext(PVOLUME_CONTEXT* Context) {
    PVOLUME_CONTEXT context = *Context;
    if (context == NULL) {
        return;
    }
    KIRQL irql = ExAcquireSpinLockExclusive(&context->Lock);
    while (context->VolumeNameList.Next != NULL) {
        PSINGLE_LIST_ENTRY link = context->VolumeNameList.Next;
        context->VolumeNameList.Next = link->Next;
        DruvelFreePool(CONTAINING_RECORD(link, VOLUME_NAME_ENTRY, Next), DRUVEL_POOL_TAG);
    }
    if (context->Tracking != NULL) {
        DruvelFreeTrackingContext(&context->Tracking);
        context->Tracking = NULL;
    }
    ExReleaseSpinLockExclusive(&context->Lock, irql);
}
