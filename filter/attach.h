// Attaching to volume stacks: the device-add callback that creates a filter device, classifies
// and admits it, fills its volume context and queue and publishes it; release of hardware; and
// the system-shutdown preprocess that flushes a volume's bitmap. All run at PASSIVE_LEVEL.
#pragma once

#include "driver/contexts.h"
#include "platform/framework.h"

// {8FAAD72A-0AE9-4088-B96C-9406A89D905B}: registered by every admitted device.
extern const GUID GUID_DEVINTERFACE_TRACKED_VOLUME;

EVT_WDF_DRIVER_DEVICE_ADD DruvelDriverEvtHandleAddedDevice;
EVT_WDF_DEVICE_RELEASE_HARDWARE DruvelDriverEvtDeviceReleaseHardware;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS DruvelDriverEvtShutdownIrpPreprocess;

// The attachment sequence of one device stack.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelDriverCreateDevice(_Inout_ PWDFDEVICE_INIT DeviceInit);

// TRUE when the volume below carries the GPT shadow-copy attribute; FALSE when the query fails.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN IsShadowCopyVolume(_In_ WDFDEVICE Device);

// The object name of the stack's physical device object, null-terminated into Destination
// (DEVICE_NAME_CHARS WCHARs; a longer name is cut).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryDeviceObjectName(_Out_writes_(DEVICE_NAME_CHARS) PWCHAR Destination,
                                                                  _In_ WDFDEVICE Device);

// Stores the mount manager's unique id of the volume below in Context->UniqueId.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryVolumeUniqueId(_Inout_ PVOLUME_CONTEXT Context);

// Creates the device's default queue with the write-interception handlers.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelDriverSetCallbackFunctions(_In_ WDFDEVICE Device,
                                                                             _In_ ULONG DeviceType);
