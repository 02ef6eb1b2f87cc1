// Shared between the I/O manager and the framework units: the I/O manager's record of a device
// object, the unchecked IRP calls the framework makes after its own verifier checks, and device
// interfaces and secure devices.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/security.h"
#include "platform/wdm.h"

struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    std::u16string Name;                           // empty: unnamed
    std::unique_ptr<SecurityDescriptor> Security;  // NULL: no restriction
    std::atomic<LONG> References{1};               // the creation reference and ObReferenceObject
    std::atomic<bool> DeletePending{false};
    PDEVICE_OBJECT AttachedTo = nullptr;  // the device below; guarded by the I/O manager's mutex
};

namespace io_internal {

// IofCallDriver and IofCompleteRequest without the caller checks (IRQL, held spin locks).
NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp);
void CompleteRequest(PIRP irp);

// IoCreateDevice with a security descriptor (the framework's control devices).
NTSTATUS CreateSecureDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string& name,
                            DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive, SecurityDescriptor security,
                            PDEVICE_OBJECT* device);

// Registers an interface of class CLASS on a physical device (idempotent); its link name.
std::u16string RegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID& interfaceClass,
                                       const std::u16string& referenceString);
void SetDeviceInterfaceState(const std::u16string& symbolicLink, bool enabled);

// The bottom of the stack DEVICE belongs to.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device);

// Forgets every device and driver object, link, registration and interface (kernel discard).
void DiscardAll();

}  // namespace io_internal
