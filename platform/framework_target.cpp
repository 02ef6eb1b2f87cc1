// I/O targets: synchronous device controls, reads and writes to the device below, each in an IRP
// of the framework's own that the calling thread waits for. Device controls are buffered: one
// system buffer of the larger length, the input copied in, the bytes the target reported copied
// back out (for success and warning statuses).
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/framework_internal.h"
#include "platform/io_internal.h"
#include "platform/io_manager.h"
#include "platform/system_buffer.h"
#include "platform/verifier.h"

namespace framework_internal {
namespace {

// Sends one device control, read or write to the device behind a target handle and blocks the
// caller until it completes. Each public call first runs BeginSynchronousCall, which checks the
// caller's context, resolves the handle and vets the descriptors. It then packs its arguments into
// a Transfer, from which SendAndWait builds the IRP, sends it and hands back status and byte
// count. That order matters, because SendAndWait uses the target and the buffers without checking
// them again.
bool IsError(NTSTATUS status) { return ((ULONG)status >> 30) == 3; }

// Filled by position in the public calls, so the field order must not change. A read uses Output,
// OutputLength and Offset, a write uses Input, InputLength and Offset, and a device control uses
// everything but Offset.
struct Transfer {
    UCHAR Major;
    ULONG IoctlCode;
    PVOID Input;
    ULONG InputLength;
    PVOID Output;
    ULONG OutputLength;
    LONGLONG Offset;
};

// The entry of a synchronous send: IRQL and held locks, the target handle and the common
// arguments (the buffer of a descriptor; NULL descriptor: no buffer). On failure the byte count
// is cleared.
NTSTATUS BeginSynchronousCall(WDFIOTARGET handle, WDFREQUEST request, PWDF_MEMORY_DESCRIPTOR input,
                              PWDF_MEMORY_DESCRIPTOR output, const char* call, PULONG_PTR bytes, FwTarget** target) {
    // The thread is about to block, so its context is checked before the handle or any argument is
    // looked at.
    VerifierRequirePassive(call);
    VerifierRequireNoSpinLockHeld(call);
    *target = ResolveAs<FwTarget>(handle, ObjectType::IoTarget, call);
    NTSTATUS status = STATUS_SUCCESS;
    if (!*target) {
        status = STATUS_INVALID_PARAMETER;
    } else if (request) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, call, "synchronous sends of a driver's request are not supported; pass NULL");
        status = STATUS_INVALID_PARAMETER;
    } else {
        // A NULL descriptor passes, since it stands for no buffer.
        for (PWDF_MEMORY_DESCRIPTOR descriptor : {input, output}) {
            if (descriptor && descriptor->Type != WdfMemoryDescriptorTypeBuffer) {
                VerifierReport(VERIFIER_RULE_WDF_USAGE, call, "only buffer memory descriptors are supported");
                status = STATUS_INVALID_PARAMETER;
            }
        }
        // Tested last, so a bad argument yields STATUS_INVALID_PARAMETER even when the target is
        // closed as well.
        if (NT_SUCCESS(status) && !(*target)->Open.load()) status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status) && bytes) *bytes = 0;
    return status;
}

NTSTATUS SendAndWait(FwTarget* target, const Transfer& transfer, PULONG_PTR bytes) {
    // Cleared up front so that the early returns below, for a failed allocation and for a halted
    // kernel, leave a count of 0.
    if (bytes) *bytes = 0;
    PIRP irp = IoAllocateIrp(target->TargetDevice->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The next stack location is the one the target's driver will see as its current one, so the
    // parameters go there.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = transfer.Major;
    // Constructed only for device controls. It is declared at function scope because it must
    // outlive both the wait and the copy back to the caller.
    std::optional<IoSystemBuffer> systemBuffer;
    switch (transfer.Major) {
        case IRP_MJ_DEVICE_CONTROL:
            next->Parameters.DeviceIoControl.IoControlCode = transfer.IoctlCode;
            next->Parameters.DeviceIoControl.InputBufferLength = transfer.InputLength;
            next->Parameters.DeviceIoControl.OutputBufferLength = transfer.OutputLength;
            systemBuffer.emplace(transfer.IoctlCode, transfer.Input, transfer.InputLength, transfer.OutputLength);
            irp->AssociatedIrp.SystemBuffer = systemBuffer->Data();
            break;
        case IRP_MJ_READ:
            next->Parameters.Read.Length = transfer.OutputLength;
            next->Parameters.Read.ByteOffset.QuadPart = transfer.Offset;
            // Reads and writes hand over the caller's own memory without a copy, which works
            // because the caller stays blocked until the IRP completes.
            irp->UserBuffer = transfer.Output;
            break;
        default:
            next->Parameters.Write.Length = transfer.InputLength;
            next->Parameters.Write.ByteOffset.QuadPart = transfer.Offset;
            irp->UserBuffer = transfer.Input;
            break;
    }
    NTSTATUS status = IoSendIrpAndWait(target->TargetDevice, irp);
    // On this path the IRP is neither read nor freed, and nothing is copied to the caller's
    // output.
    if (KernelHalted()) {  // abandoned with the halted kernel
        if (systemBuffer) systemBuffer->Abandon();
        return status;
    }
    ULONG_PTR information = irp->IoStatus.Information;
    // The top two bits of a status are its severity. 0xC000000D gives 3, an error, so nothing is
    // copied; 0x80000005 gives 2, a warning, so the partial output still reaches the caller.
    if (transfer.Major == IRP_MJ_DEVICE_CONTROL && !IsError(status) && transfer.OutputLength) {
        // The target's count is capped by the caller's buffer: with an OutputLength of 16 and a
        // reported 24, 16 bytes are copied.
        memcpy(transfer.Output, systemBuffer->Data(), std::min<ULONG_PTR>(information, transfer.OutputLength));
    }
    // Must be taken before IoFreeIrp, and is passed on whatever the status.
    if (bytes) *bytes = information;
    IoFreeIrp(irp);
    return status;
}

// Reads the buffer member of a union, so the descriptor must have passed the type check in
// BeginSynchronousCall.
PVOID BufferOf(PWDF_MEMORY_DESCRIPTOR descriptor) { return descriptor ? descriptor->u.BufferType.Buffer : nullptr; }
ULONG LengthOf(PWDF_MEMORY_DESCRIPTOR descriptor) { return descriptor ? descriptor->u.BufferType.Length : 0; }

}  // namespace
}  // namespace framework_internal

using namespace framework_internal;

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned) {
    UNREFERENCED_PARAMETER(RequestOptions);
    FwTarget* target = nullptr;
    NTSTATUS status = BeginSynchronousCall(IoTarget, Request, InputBuffer, OutputBuffer,
                                           "WdfIoTargetSendIoctlSynchronously", BytesReturned, &target);
    if (!NT_SUCCESS(status)) return status;
    // SendAndWait can only set up a system buffer, so codes with another transfer method are
    // refused before an IRP exists. The method is the low two bits of the code: one ending in
    // binary 11 is METHOD_NEITHER and ends here.
    if (METHOD_FROM_CTL_CODE(IoctlCode) != METHOD_BUFFERED) {
        if (BytesReturned) *BytesReturned = 0;
        return STATUS_NOT_SUPPORTED;
    }
    Transfer transfer{IRP_MJ_DEVICE_CONTROL, IoctlCode, BufferOf(InputBuffer), LengthOf(InputBuffer), BufferOf(OutputBuffer),
                      LengthOf(OutputBuffer), 0};
    return SendAndWait(target, transfer, BytesReturned);
}

NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                          PLONGLONG DeviceOffset, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                          PULONG_PTR BytesRead) {
    UNREFERENCED_PARAMETER(RequestOptions);
    FwTarget* target = nullptr;
    NTSTATUS status = BeginSynchronousCall(IoTarget, Request, nullptr, OutputBuffer, "WdfIoTargetSendReadSynchronously", BytesRead, &target);
    if (!NT_SUCCESS(status)) return status;
    // Unlike a device control, a read needs a descriptor. One with a length of 0 is still sent.
    if (!OutputBuffer) {
        if (BytesRead) *BytesRead = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // A NULL DeviceOffset reads from offset 0.
    Transfer transfer{IRP_MJ_READ, 0, nullptr, 0, BufferOf(OutputBuffer), LengthOf(OutputBuffer), DeviceOffset ? *DeviceOffset : 0};
    return SendAndWait(target, transfer, BytesRead);
}

NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PLONGLONG DeviceOffset, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesWritten) {
    UNREFERENCED_PARAMETER(RequestOptions);
    FwTarget* target = nullptr;
    NTSTATUS status = BeginSynchronousCall(IoTarget, Request, InputBuffer, nullptr, "WdfIoTargetSendWriteSynchronously", BytesWritten, &target);
    if (!NT_SUCCESS(status)) return status;
    // BeginSynchronousCall accepts a NULL descriptor and leaves the count alone on success, so
    // both are dealt with here.
    if (!InputBuffer) {
        if (BytesWritten) *BytesWritten = 0;
        return STATUS_INVALID_PARAMETER;
    }
    Transfer transfer{IRP_MJ_WRITE, 0, BufferOf(InputBuffer), LengthOf(InputBuffer), nullptr, 0, DeviceOffset ? *DeviceOffset : 0};
    return SendAndWait(target, transfer, BytesWritten);
}
