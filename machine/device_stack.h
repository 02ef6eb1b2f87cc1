// A volume's device stack and the I/O of the layers above it. Plug and Play builds the stack (the
// volume at the bottom, then each upper filter driver's add-device routine), starts it, asks it for
// its device state and removes it. A file system or application above the volume issues reads,
// writes and device controls at the top of the stack, from any number of threads, each waiting for
// its completion (or collecting it later).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "machine/kernel_gate.h"
#include "machine/volume.h"
#include "platform/system_buffer.h"
#include "platform/kernel_control.h"

// One request issued at the top of a stack; Wait collects its outcome.
class IoOperation {
public:
    ~IoOperation();
    IoOperation(const IoOperation&) = delete;
    IoOperation& operator=(const IoOperation&) = delete;

    // The final status and the bytes the stack reported (read data and device-control output
    // are in the caller's buffers by then). STATUS_DEVICE_REMOVED when the machine crashed first.
    NTSTATUS Wait(ULONG_PTR* information = nullptr);

private:
    friend class DeviceStack;
    IoOperation() = default;
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

    PIRP irp_ = nullptr;       // NULL when the request could not be issued
    Volume* recordTo_ = nullptr;  // a write from above the filters: recorded in the volume's oracle
    ULONGLONG offset_ = 0;
    NTSTATUS refusal_ = STATUS_SUCCESS;
    KernelEvent done_;
    std::unique_ptr<IoSystemBuffer> systemBuffer_;  // device controls: METHOD_BUFFERED
    void* output_ = nullptr;
    ULONG outputLength_ = 0;
    bool waited_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
};

enum class StackState { Empty, Built, Started, Failed, Removed };

class DeviceStack {
public:
    DeviceStack(Volume& volume, KernelGate& gate);
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

    // Adds a device of every driver that filters volumes (has an add-device routine), in order. A
    // failing add fails the stack: the devices already added are removed, and the status returned.
    NTSTATUS Build(const std::vector<PDRIVER_OBJECT>& upperFilters);
    // IRP_MN_START_DEVICE down the stack, then IRP_MN_QUERY_PNP_DEVICE_STATE.
    NTSTATUS Start();
    // Stops taking I/O, waits until the volume is idle, and sends IRP_MN_REMOVE_DEVICE down the
    // stack. Callers issue no more I/O on the stack first.
    void Release();
    // The machine crashed: the stack's devices are gone with the kernel.
    void Forget();

    StackState State() const { return state_.load(); }
    NTSTATUS AddStatus() const { return addStatus_; }
    PNP_DEVICE_STATE PnpDeviceState() const { return pnpState_; }
    PDEVICE_OBJECT Top() const { return top_.load(); }
    Volume& GetVolume() const { return volume_; }

    // Upper-layer I/O at the top of the stack (the stack must be started). Reads and writes can
    // also go straight to the volume, below every filter: what the filters cost is measured
    // against that.
    enum class Entry { Top, Volume };
    std::unique_ptr<IoOperation> BeginRead(ULONGLONG offset, void* buffer, ULONG length, Entry entry = Entry::Top);
    std::unique_ptr<IoOperation> BeginWrite(ULONGLONG offset, const void* buffer, ULONG length, Entry entry = Entry::Top);
    std::unique_ptr<IoOperation> BeginDeviceControl(ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                                                    ULONG outputLength, bool internal = false);
    NTSTATUS Read(ULONGLONG offset, void* buffer, ULONG length, ULONG_PTR* transferred = nullptr, Entry entry = Entry::Top);
    NTSTATUS Write(ULONGLONG offset, const void* buffer, ULONG length, ULONG_PTR* transferred = nullptr,
                   Entry entry = Entry::Top);
    NTSTATUS DeviceControl(ULONG ioControlCode, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                           ULONG_PTR* information = nullptr);
    // IRP_MJ_SHUTDOWN at the top, as the system sends it at shutdown. Writes issued at the top
    // that complete successfully are recorded in the volume's changed-block oracle.
    NTSTATUS Shutdown();
    // IRP_MJ_FLUSH_BUFFERS at the top: the volume flushes its image.
    NTSTATUS Flush();

private:
    // Sends an IRP whose first stack location is LOCATION (function and parameters).
    std::unique_ptr<IoOperation> Issue(std::unique_ptr<IoOperation> operation, const IO_STACK_LOCATION& location,
                                       PVOID userBuffer, Entry entry = Entry::Top);
    NTSTATUS SendPnp(UCHAR minor, ULONG_PTR* information);
    // An IRP of MAJOR without parameters at the top, waited for.
    NTSTATUS SendSimpleRequest(UCHAR major);
    void RefreshTop();

    Volume& volume_;
    KernelGate& gate_;
    std::atomic<StackState> state_{StackState::Empty};
    std::atomic<bool> accepting_{false};
    std::atomic<PDEVICE_OBJECT> top_{nullptr};
    NTSTATUS addStatus_ = STATUS_SUCCESS;
    PNP_DEVICE_STATE pnpState_ = 0;
};
