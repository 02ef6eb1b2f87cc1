// The control transport over a simulated machine: a user-mode handle on the driver's control
// device, opened through its "\\.\" path as a given caller.
#pragma once

#include <memory>

#include "agent/track_client.h"
#include "machine/user_mode.h"

namespace agent {

// The path user-mode programs open the control device by.
inline constexpr char16_t kControlDevicePath[] = u"\\\\.\\TVRXDruvelCtrlDev";

class MachineControlTransport : public ControlTransport {
public:
    // Opens the control device for reading and writing as Caller; the open's status on failure.
    static NTSTATUS Open(UserModeDevices& devices, CallerIdentity caller, std::unique_ptr<MachineControlTransport>* transport);
    ~MachineControlTransport() override;
    MachineControlTransport(const MachineControlTransport&) = delete;
    MachineControlTransport& operator=(const MachineControlTransport&) = delete;

    NTSTATUS DeviceIoControl(ULONG code, const void* input, size_t inputLength, void* output, size_t outputLength,
                             size_t* bytesReturned) override;

private:
    MachineControlTransport(UserModeDevices& devices, UserHandle handle) : devices_(devices), handle_(handle) {}
    UserModeDevices& devices_;
    UserHandle handle_;
};

}  // namespace agent
