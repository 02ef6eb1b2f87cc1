// The control device: the named, exclusive device through which the backup agent sends its seven
// requests, delivered one at a time to the dispatcher.
#pragma once

#include "base/portable.h"
#include "platform/framework.h"

#define DRUVEL_CONTROL_DEVICE_NAME WIDE("\\Device\\TVRXDruvelCtrlDev")
#define DRUVEL_CONTROL_DEVICE_LINK WIDE("\\DosDevices\\TVRXDruvelCtrlDev")
// Protected access list: all access for the local system account; read, write and execute for
// the built-in Administrators group; nobody else.
#define DRUVEL_CONTROL_DEVICE_SDDL WIDE("D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)")

// Creates the control device, its link and queue, and records it in g_DriverContext; success
// without a second device when it exists already.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DruvelDriverCreateControlDevice(_In_ WDFDRIVER Driver);

// Deletes the recorded control device, if any, and clears the record.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID DruvelDriverDeleteControlDevice();

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL DruvelDriverEvtIoControlDeviceControl;
