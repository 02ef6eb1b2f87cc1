// The I/O manager as the simulated host drives it: driver objects for loading a driver, the device
// namespace (names, symbolic links, device interfaces), what an open from user mode needs to know
// about a device (its security, exclusivity, state), synchronous IRPs, and the delivery of the
// system-shutdown notifications. Drivers use platform/wdm.h instead.
#pragma once

#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/wdm.h"

// A driver object named "\Driver\NAME" whose entry point is Init, with an empty driver extension
// and every dispatch routine completing with STATUS_INVALID_DEVICE_REQUEST until the driver sets
// its own.
PDRIVER_OBJECT IoCreateDriverObject(const std::u16string& driverName, PDRIVER_INITIALIZE init);
// Frees a driver object; devices it still owns are reported (OBJECT_LEAK) and deleted first.
void IoDeleteDriverObject(PDRIVER_OBJECT driver);

// The device a name designates, following a symbolic link ("\DosDevices\X", "\GLOBAL??\X" and
// "\??\X" are one name), referenced (ObDereferenceObject when done); NULL when nothing has the
// name or the device is being deleted. Names are case-insensitive.
PDEVICE_OBJECT IoReferenceDeviceByName(const std::u16string& name);
// The target of a symbolic link, empty when there is no such link.
std::u16string IoSymbolicLinkTarget(const std::u16string& linkName);
std::u16string IoDeviceName(PDEVICE_OBJECT device);
// The device below DEVICE (NULL at the bottom of its stack).
PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT device);
// The security descriptor the device was created with; NULL when it has none (no restriction).
const SecurityDescriptor* IoDeviceSecurity(PDEVICE_OBJECT device);
bool IoIsDeviceDeletePending(PDEVICE_OBJECT device);

struct DeviceInterfaceRecord {
    GUID InterfaceClass;
    PDEVICE_OBJECT PhysicalDevice;
    std::u16string SymbolicLink;
    bool Enabled;
};
std::vector<DeviceInterfaceRecord> IoListDeviceInterfaces();

// Sends the IRP (its next stack location filled by the caller) to DEVICE and waits for it to
// complete; returns its final status (STATUS_DEVICE_REMOVED when the kernel halted first). The
// caller still owns and frees the IRP.
NTSTATUS IoSendIrpAndWait(PDEVICE_OBJECT device, PIRP irp);

// Sends IRP_MJ_SHUTDOWN to every device registered with IoRegisterShutdownNotification, the
// latest registration first, one after the other.
void IoNotifyShutdownDevices();

// IRPs allocated and not yet freed.
size_t IoOutstandingIrps();
