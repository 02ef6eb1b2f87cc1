// User-mode handles on devices: open with access check and exclusivity, buffered device controls,
// close.
#include "machine/user_mode.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/io_manager.h"
#include "platform/system_buffer.h"

namespace {

// The top two bits of a status are its severity and 3 means error: 0xC0000022 gives 3, while the
// warning 0x80000005 (STATUS_BUFFER_OVERFLOW) gives 2 and still returns data.
bool IsError(NTSTATUS status) { return ((ULONG)status >> 30) == 3; }

// Which rights a control code's access bits require of the handle.
ACCESS_MASK RequiredAccess(ULONG ioControlCode) {
    // A code with neither bit (FILE_ANY_ACCESS) requires nothing, so any open handle may send it.
    ULONG access = ACCESS_FROM_CTL_CODE(ioControlCode);
    return ((access & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) | ((access & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
}

}  // namespace

// Sends a request that carries no parameters and waits for it, which is why the IRP can be freed
// here.
NTSTATUS UserModeDevices::SendSimple(PDEVICE_OBJECT device, UCHAR major) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    NTSTATUS status = IoSendIrpAndWait(device, irp);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS UserModeDevices::Open(const std::u16string& path, CallerIdentity caller, ACCESS_MASK desiredAccess,
                               UserHandle* handle) {
    *handle = 0;
    const std::u16string prefix = u"\\\\.\\";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> opening(openMutex_);
    GateScope scope(gate_);
    if (!scope.Entered()) return STATUS_DEVICE_REMOVED;
    // This reference passes to the handle on success and is released by Close(); a failure below
    // has to drop it itself.
    PDEVICE_OBJECT device = IoReferenceDeviceByName(u"\\??\\" + path.substr(prefix.size()));
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = STATUS_SUCCESS;
    ACCESS_MASK granted = SecurityMapGenericFileAccess(desiredAccess & ~MAXIMUM_ALLOWED);
    if (device->Flags & DO_DEVICE_INITIALIZING) status = STATUS_NO_SUCH_DEVICE;
    if (NT_SUCCESS(status) && IoDeviceSecurity(device)) {
        status = SecurityCheckAccess(*IoDeviceSecurity(device), caller, desiredAccess, &granted);
    }
    if (NT_SUCCESS(status) && (device->Flags & DO_EXCLUSIVE)) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Exclusivity is judged by this table alone. The answer stays true until the handle is
        // added because openMutex_ is held throughout, while mutex_ is free during the create
        // request so that other handles keep working.
        bool open = std::any_of(handles_.begin(), handles_.end(), [device](const auto& h) { return h.second.Device == device; });
        if (open) status = STATUS_ACCESS_DENIED;
    }
    // Sent after all the checks, so the driver sees a create only for a caller that was let in. If
    // it fails, no handle exists and no cleanup or close follows.
    if (NT_SUCCESS(status)) status = SendSimple(device, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(device);
        return status;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    *handle = nextHandle_;
    nextHandle_ += 4;
    handles_[*handle] = Handle{device, granted};
    return STATUS_SUCCESS;
}

NTSTATUS UserModeDevices::DeviceIoControl(UserHandle handle, ULONG ioControlCode, const void* input, ULONG inputLength,
                                          void* output, ULONG outputLength, ULONG* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    Handle opened;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) return STATUS_INVALID_HANDLE;
        opened = it->second;
    }
    ACCESS_MASK required = RequiredAccess(ioControlCode);
    // Every required right must be present: a code with both access bits is refused on a handle
    // granted FILE_READ_DATA only.
    if ((opened.Granted & required) != required) return STATUS_ACCESS_DENIED;
    if (METHOD_FROM_CTL_CODE(ioControlCode) != METHOD_BUFFERED) return STATUS_NOT_SUPPORTED;
    if ((inputLength && !input) || (outputLength && !output)) return STATUS_INVALID_PARAMETER;
    GateScope scope(gate_);
    if (!scope.Entered()) return STATUS_DEVICE_REMOVED;
    if (IoIsDeviceDeletePending(opened.Device)) return STATUS_DELETE_PENDING;
    IoSystemBuffer systemBuffer(ioControlCode, input, inputLength, outputLength);
    PIRP irp = IoAllocateIrp(opened.Device->StackSize, FALSE);
    irp->RequestorMode = UserMode;
    irp->AssociatedIrp.SystemBuffer = systemBuffer.Data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    NTSTATUS status = IoSendIrpAndWait(opened.Device, irp);
    // A driver may report more than the caller has room for: 100 bytes reported with an output
    // length of 64 become 64, both for the copy and for *bytesReturned.
    ULONG_PTR information = std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength);
    if (!IsError(status) && information) memcpy(output, systemBuffer.Data(), information);
    if (bytesReturned) *bytesReturned = (ULONG)information;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS UserModeDevices::Close(UserHandle handle) {
    Handle opened;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) return STATUS_INVALID_HANDLE;
        opened = it->second;
        // Erased before the requests are sent, so a second Close() of the same handle gets
        // STATUS_INVALID_HANDLE and cleanup and close go out at most once per handle.
        handles_.erase(it);
    }
    GateScope scope(gate_);
    // A device waiting for deletion gets no more requests, but its reference is still dropped
    // below.
    if (scope.Entered() && !IoIsDeviceDeletePending(opened.Device)) {
        SendSimple(opened.Device, IRP_MJ_CLEANUP);
        SendSimple(opened.Device, IRP_MJ_CLOSE);
    }
    if (scope.Entered()) ObDereferenceObject(opened.Device);
    return STATUS_SUCCESS;
}

void UserModeDevices::CloseAll() {
    std::vector<UserHandle> open;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The values are copied first because Close() takes mutex_ itself and erases from the map.
        for (const auto& entry : handles_) open.push_back(entry.first);
    }
    for (UserHandle handle : open) Close(handle);
}

void UserModeDevices::Forget() {
    std::lock_guard<std::mutex> guard(mutex_);
    // No request is sent and no device reference dropped. nextHandle_ is kept, so values from
    // before the crash stay invalid afterwards.
    handles_.clear();
}

size_t UserModeDevices::OpenHandles() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return handles_.size();
}
