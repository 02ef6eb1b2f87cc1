// The I/O path of every filter device: writes and copy-data requests are sent down, watched when
// the device is tracked, and recorded in its tracking context once the lower driver reports
// success; link notifications teach a volume its \\?\Volume{GUID} names. Dispatch and completion
// run at up to DISPATCH_LEVEL, concurrently with each other and with control requests.
#pragma once

#include "platform/framework.h"
#include "platform/kernel.h"

// Characters of a volume GUID link name, without and with its trailing backslash.
#define VOLUME_LINK_NAME_CHARS 48

EVT_WDF_IO_QUEUE_IO_WRITE DruvelDriverEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL DruvelDriverEvtIoVolumeDeviceControl;
EVT_WDF_REQUEST_COMPLETION_ROUTINE DruvelDriverEvtWriteCompletion;
EVT_WDF_REQUEST_COMPLETION_ROUTINE DruvelDriverEvtCopyDataCompletion;

// IOCTL_DISK_COPY_DATA on a volume: watched while the volume is tracked.
VOID DruvelHandleDiskCopyData(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request);

// IOCTL_MOUNTDEV_LINK_CREATED: records a volume GUID link name; the request always goes down.
VOID DruvelHandleLinkCreated(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request);
