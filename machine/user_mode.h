// User-mode access to devices, as the I/O manager grants it to programs: a device opened by its
// "\\.\NAME" path through the symbolic link, with the caller's identity checked against the
// device's security descriptor and exclusive devices opened once; DeviceIoControl with
// METHOD_BUFFERED semantics, the control code's access bits checked against the handle.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "machine/kernel_gate.h"
#include "platform/security.h"
#include "platform/wdm.h"

using UserHandle = uint64_t;

class UserModeDevices {
public:
    explicit UserModeDevices(KernelGate& gate) : gate_(gate) {}
    UserModeDevices(const UserModeDevices&) = delete;
    UserModeDevices& operator=(const UserModeDevices&) = delete;

    // Opens "\\.\NAME". STATUS_OBJECT_NAME_INVALID for another form, STATUS_OBJECT_NAME_NOT_FOUND
    // when no device has the name, STATUS_NO_SUCH_DEVICE while the device is initialising,
    // STATUS_ACCESS_DENIED when the security descriptor refuses the caller the desired access or
    // an exclusive device is already open; else the status of the device's IRP_MJ_CREATE.
    NTSTATUS Open(const std::u16string& path, CallerIdentity caller, ACCESS_MASK desiredAccess, UserHandle* handle);
    // One system buffer of the larger length; the input copied in, the rest zero; the bytes the
    // device reported (at most outputLength) copied back unless the status is an error.
    NTSTATUS DeviceIoControl(UserHandle handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG* bytesReturned);
    // IRP_MJ_CLEANUP and IRP_MJ_CLOSE, then the handle is gone.
    NTSTATUS Close(UserHandle handle);
    // Every program ends (shutdown): all handles are closed.
    void CloseAll();
    // The machine crashed: handles vanish without any request.
    void Forget();
    size_t OpenHandles() const;

private:
    struct Handle {
        PDEVICE_OBJECT Device;  // referenced while the handle is open
        ACCESS_MASK Granted;
    };

    NTSTATUS SendSimple(PDEVICE_OBJECT device, UCHAR major);

    KernelGate& gate_;
    std::mutex openMutex_;  // opens one at a time, so an exclusive device is checked and taken at once
    mutable std::mutex mutex_;
    std::map<UserHandle, Handle> handles_;  // guarded by mutex_
    UserHandle nextHandle_ = 4;             // guarded by mutex_
};
