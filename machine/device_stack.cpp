// Device stacks: Plug and Play (add, start, state query, removal) and the upper layers' I/O.
#include "machine/device_stack.h"

#include <algorithm>
#include <cstring>

#include "platform/io_manager.h"

namespace {

// The top two bits of an NTSTATUS hold its severity, and 3 means error: 0xC0000010 >> 30 is 3,
// while the warning 0x80000005 gives 2. Testing this rather than NT_SUCCESS lets Wait hand back
// the output of a request that ended in a warning, such as a partly filled buffer.
bool IsError(NTSTATUS status) { return ((ULONG)status >> 30) == 3; }

}  // namespace

// --- IoOperation --------------------------------------------------------------------------------------

IoOperation::~IoOperation() {
    // The completion routine holds a raw pointer to this object, so it must outlive the IRP.
    // Dropping an operation that nobody waited for therefore blocks here until the IRP completes
    // or the machine crashes.
    if (!waited_) Wait();
}

NTSTATUS IoOperation::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto operation = static_cast<IoOperation*>(context);
    // Recorded when the write completes, so that a crash right after it still counts it.
    if (operation->recordTo_ && NT_SUCCESS(irp->IoStatus.Status)) {
        // Records the byte count the stack reported, not the length requested, so a short write
        // marks only what was written.
        operation->recordTo_->RecordUpperWrite(operation->offset_, irp->IoStatus.Information);
    }
    // Must be the last use of the operation and the IRP: once the event is set, the waiter may
    // free both.
    operation->done_.Set();
    // Stops the I/O manager from finishing and freeing the IRP, since Wait still reads its status
    // and frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS IoOperation::Wait(ULONG_PTR* information) {
    if (!waited_) {
        // The first call collects the outcome and frees the IRP; later calls return the stored
        // results and must not touch irp_ again.
        waited_ = true;
        if (!irp_) {
            status_ = refusal_;
        } else if (!done_.Wait()) {
            status_ = STATUS_DEVICE_REMOVED;  // the machine crashed; nothing completes any more
            if (systemBuffer_) systemBuffer_->Abandon();
            IoFreeIrp(irp_);
        } else {
            status_ = irp_->IoStatus.Status;
            information_ = irp_->IoStatus.Information;
            if (output_ && !IsError(status_)) {
                // Copies at most what the caller's buffer holds: 100 bytes reported against an
                // output length of 64 copies 64, while information_ still says 100.
                memcpy(output_, systemBuffer_->Data(), std::min<ULONG_PTR>(information_, outputLength_));
            }
            IoFreeIrp(irp_);
        }
    }
    if (information) *information = information_;
    return status_;
}

// --- Plug and Play -------------------------------------------------------------------------------------

DeviceStack::DeviceStack(Volume& volume, KernelGate& gate) : volume_(volume), gate_(gate) { RefreshTop(); }

void DeviceStack::RefreshTop() {
    PDEVICE_OBJECT bottom = volume_.Device();
    if (!bottom) {
        top_ = nullptr;
        return;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bottom);
    // The reference is dropped at once, so top_ does not keep the device alive. It has to be
    // refreshed or cleared whenever devices are attached or removed.
    ObDereferenceObject(top);
    top_ = top;
}

NTSTATUS DeviceStack::SendPnp(UCHAR minor, ULONG_PTR* information) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(volume_.Device());
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // A PnP IRP starts as not supported, so a request that no driver handles comes back as a
    // failure instead of a false success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    NTSTATUS status = IoSendIrpAndWait(top, irp);
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS DeviceStack::Build(const std::vector<PDRIVER_OBJECT>& upperFilters) {
    GateScope scope(gate_);
    if (!scope.Entered()) return STATUS_DEVICE_REMOVED;
    addStatus_ = STATUS_SUCCESS;
    for (PDRIVER_OBJECT driver : upperFilters) {
        PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
        if (!addDevice) continue;
        // Each driver gets the bottom device and attaches above whatever is already there, so the
        // vector runs from the lowest filter to the highest.
        addStatus_ = addDevice(driver, volume_.Device());
        if (!NT_SUCCESS(addStatus_)) break;
    }
    if (!NT_SUCCESS(addStatus_)) {
        // If the first filter fails with nothing attached, there is nothing to remove and no IRP
        // is sent.
        if (volume_.Device()->AttachedDevice) SendPnp(IRP_MN_REMOVE_DEVICE, nullptr);
        state_ = StackState::Failed;
    } else {
        state_ = StackState::Built;
    }
    RefreshTop();
    return addStatus_;
}

NTSTATUS DeviceStack::Start() {
    GateScope scope(gate_);
    if (!scope.Entered()) return STATUS_DEVICE_REMOVED;
    // A stack starts only once, straight after a successful Build; any other state is left as it
    // was.
    if (state_ != StackState::Built) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = SendPnp(IRP_MN_START_DEVICE, nullptr);
    if (!NT_SUCCESS(status)) {
        state_ = StackState::Failed;
        return status;
    }
    ULONG_PTR information = 0;
    // A failed query does not fail the start; pnpState_ just keeps its earlier value.
    if (NT_SUCCESS(SendPnp(IRP_MN_QUERY_PNP_DEVICE_STATE, &information))) pnpState_ = (PNP_DEVICE_STATE)information;
    state_ = StackState::Started;
    // Set last, so that Issue refuses requests until the start and the state query are over.
    accepting_ = true;
    return STATUS_SUCCESS;
}

void DeviceStack::Release() {
    // Cleared before waiting, so that no new request gets past Issue while the volume drains.
    accepting_ = false;
    GateScope scope(gate_);
    // For an empty, failed or already removed stack this only stops I/O, so a second Release sends
    // no second removal.
    if (!scope.Entered() || (state_ != StackState::Started && state_ != StackState::Built)) return;
    volume_.WaitIdle();
    SendPnp(IRP_MN_REMOVE_DEVICE, nullptr);
    state_ = StackState::Removed;
    RefreshTop();
}

// Sends no IRP and takes no gate, because after a crash no driver is left to answer; only the
// pointers and state are dropped.
void DeviceStack::Forget() {
    accepting_ = false;
    state_ = StackState::Removed;
    top_ = nullptr;
}

// --- Upper-layer I/O -------------------------------------------------------------------------------------

std::unique_ptr<IoOperation> DeviceStack::Issue(std::unique_ptr<IoOperation> operation, const IO_STACK_LOCATION& location,
                                                PVOID userBuffer, Entry entry) {
    GateScope scope(gate_);
    if (!scope.Entered()) {
        operation->refusal_ = STATUS_DEVICE_REMOVED;
        return operation;
    }
    // Entry::Volume sends the request to the bottom device, so the filters never see it.
    PDEVICE_OBJECT top = entry == Entry::Top ? top_.load() : volume_.Device();
    if (!accepting_.load() || !top) {
        operation->refusal_ = STATUS_NO_SUCH_DEVICE;
        return operation;
    }
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = location.MajorFunction;
    next->MinorFunction = location.MinorFunction;
    next->Parameters = location.Parameters;
    irp->UserBuffer = userBuffer;
    irp->AssociatedIrp.SystemBuffer = operation->systemBuffer_ ? operation->systemBuffer_->Data() : nullptr;
    // The three TRUE flags run the routine on success, error and cancel, so done_ is set whatever
    // the outcome. The raw pointer stays valid when the unique_ptr is moved, as the object itself
    // stays put.
    IoSetCompletionRoutine(irp, IoOperation::OnComplete, operation.get(), TRUE, TRUE, TRUE);
    operation->irp_ = irp;
    // The IRP may complete before this call returns. Its return value is ignored because Wait
    // takes the final status from the IRP.
    IoCallDriver(top, irp);
    return operation;
}

std::unique_ptr<IoOperation> DeviceStack::BeginRead(ULONGLONG offset, void* buffer, ULONG length, Entry entry) {
    IO_STACK_LOCATION location{};
    location.MajorFunction = IRP_MJ_READ;
    location.Parameters.Read.Length = length;
    location.Parameters.Read.ByteOffset.QuadPart = (LONGLONG)offset;
    return Issue(std::unique_ptr<IoOperation>(new IoOperation), location, buffer, entry);
}

std::unique_ptr<IoOperation> DeviceStack::BeginWrite(ULONGLONG offset, const void* buffer, ULONG length, Entry entry) {
    IO_STACK_LOCATION location{};
    location.MajorFunction = IRP_MJ_WRITE;
    location.Parameters.Write.Length = length;
    location.Parameters.Write.ByteOffset.QuadPart = (LONGLONG)offset;
    std::unique_ptr<IoOperation> operation(new IoOperation);
    // Writes sent straight to the volume are left out of the oracle, since the filters had no
    // chance to track them.
    if (entry == Entry::Top && volume_.Config().KeepChangeOracle) {
        operation->recordTo_ = &volume_;
        operation->offset_ = offset;
    }
    return Issue(std::move(operation), location, const_cast<void*>(buffer), entry);
}

std::unique_ptr<IoOperation> DeviceStack::BeginDeviceControl(ULONG ioControlCode, const void* input, ULONG inputLength,
                                                             void* output, ULONG outputLength, bool internal) {
    std::unique_ptr<IoOperation> operation(new IoOperation);
    operation->systemBuffer_ = std::make_unique<IoSystemBuffer>(ioControlCode, input, inputLength, outputLength);
    // A zero output length leaves this null, which makes Wait skip the copy.
    operation->output_ = outputLength ? output : nullptr;
    operation->outputLength_ = outputLength;
    IO_STACK_LOCATION location{};
    location.MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    location.Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    location.Parameters.DeviceIoControl.InputBufferLength = inputLength;
    location.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    return Issue(std::move(operation), location, nullptr);
}

NTSTATUS DeviceStack::Read(ULONGLONG offset, void* buffer, ULONG length, ULONG_PTR* transferred, Entry entry) {
    // The temporary operation lives to the end of the full expression, so Wait is done before it
    // is destroyed.
    return BeginRead(offset, buffer, length, entry)->Wait(transferred);
}

NTSTATUS DeviceStack::Write(ULONGLONG offset, const void* buffer, ULONG length, ULONG_PTR* transferred, Entry entry) {
    return BeginWrite(offset, buffer, length, entry)->Wait(transferred);
}

NTSTATUS DeviceStack::DeviceControl(ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                                    ULONG outputLength, ULONG_PTR* information) {
    return BeginDeviceControl(ioControlCode, input, inputLength, output, outputLength)->Wait(information);
}

NTSTATUS DeviceStack::SendSimpleRequest(UCHAR major) {
    IO_STACK_LOCATION location{};
    location.MajorFunction = major;
    return Issue(std::unique_ptr<IoOperation>(new IoOperation), location, nullptr)->Wait();
}

// Goes through Issue like other I/O, so it must be sent before Release; afterwards it returns
// STATUS_NO_SUCH_DEVICE.
NTSTATUS DeviceStack::Shutdown() { return SendSimpleRequest(IRP_MJ_SHUTDOWN); }

NTSTATUS DeviceStack::Flush() { return SendSimpleRequest(IRP_MJ_FLUSH_BUFFERS); }
