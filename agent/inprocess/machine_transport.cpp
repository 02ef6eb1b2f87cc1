// Control transport over a simulated machine's user-mode device access.
#include "agent/inprocess/machine_transport.h"

namespace agent {

// Sets transport only on success; on failure the caller's pointer stays as it was and the status
// tells why.
NTSTATUS MachineControlTransport::Open(UserModeDevices& devices, CallerIdentity caller,
                                       std::unique_ptr<MachineControlTransport>* transport) {
    UserHandle handle = 0;
    NTSTATUS status = devices.Open(kControlDevicePath, caller, GENERIC_READ | GENERIC_WRITE, &handle);
    if (NT_SUCCESS(status)) transport->reset(new MachineControlTransport(devices, handle));
    return status;
}

// Closes through the devices reference, so the devices must outlive the transport.
MachineControlTransport::~MachineControlTransport() { devices_.Close(handle_); }

NTSTATUS MachineControlTransport::DeviceIoControl(ULONG code, const void* input, size_t inputLength, void* output,
                                                  size_t outputLength, size_t* bytesReturned) {
    // The device call takes ULONG lengths; a larger size is refused because the casts below would
    // cut it short.
    if (inputLength > MAXULONG || outputLength > MAXULONG) return STATUS_INVALID_PARAMETER;
    ULONG returned = 0;
    NTSTATUS status = devices_.DeviceIoControl(handle_, code, input, (ULONG)inputLength, output, (ULONG)outputLength,
                                               &returned);
    // Filled in on failure too; a caller that does not want the count passes null.
    if (bytesReturned) *bytesReturned = returned;
    return status;
}

}  // namespace agent
