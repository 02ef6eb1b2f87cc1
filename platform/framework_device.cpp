// Framework devices: initialisation objects, creation of filter and control devices, their WDM
// device objects, the dispatch of IRPs (preprocess callbacks, queues, passing down), Plug and
// Play (start, state query, removal), device interfaces, symbolic links and device state.
#include <cstring>

#include "platform/framework_internal.h"
#include "platform/io_internal.h"
#include "platform/io_manager.h"
#include "platform/verifier.h"

namespace framework_internal {
namespace {

// Settings gathered in an init object become an FwDevice in WdfDeviceCreate, which stores a
// pointer to it in the extension of the WDM device object. IRPs then enter at DispatchIrp: a
// preprocess callback for the major function comes first, then the default queue if it presents
// that function, then the built-in handling, which passes down what a filter does not handle
// itself. Starting runs the driver's callbacks and switches interfaces on; removal stops I/O,
// undoes the start and deletes the device last. Interfaces and symbolic links are recorded in the
// device so that these steps can find them.
std::u16string FromUnicodeString(PCUNICODE_STRING string) {
    if (!string || !string->Buffer) return std::u16string();
    // Length counts bytes, not characters, and no terminator is needed: a Length of 10 gives 5
    // characters.
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// The result borrows the text's buffer, so the string must outlive it and stay unchanged. Lengths
// are in bytes, 4 for a two-character text, and must fit a USHORT, which allows at most 32767
// characters.
UNICODE_STRING Counted(const std::u16string& text) {
    return {(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)), const_cast<PWSTR>(text.data())};
}

WDFDEVICE HandleOf(FwDevice* device) { return reinterpret_cast<WDFDEVICE>(device->Handle); }

// The result goes into the IRP before completion, because the IRP no longer belongs to this code
// afterwards.
void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    io_internal::CompleteRequest(irp);
}

// Skipping lets the lower driver use this device's own stack location, so no completion routine
// can be set on this path. AttachedTo must not be null, which holds for filters because a control
// device cannot be made one.
NTSTATUS PassDown(FwDevice* device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return io_internal::CallDriver(device->AttachedTo, irp);
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    static_cast<KernelEvent*>(context)->Set();
    // Halts completion at this device, so the IRP belongs to the thread waiting in ForwardAndWait.
    // This routine must not touch the IRP once the event is set.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits until the lower devices have completed it; the IRP is then back
// at this device's stack location, still to be completed.
NTSTATUS ForwardAndWait(FwDevice* device, PIRP irp) {
    KernelEvent done;
    // Copied rather than skipped, because the completion routine set next needs a stack location
    // of its own below this one.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE values ask for the routine on success, on error and on cancellation, so the
    // wait ends whichever way the IRP completes.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // The returned status is ignored because it may only say that the IRP is pending; the final
    // one is read from the IRP after the wait.
    io_internal::CallDriver(device->AttachedTo, irp);
    if (!done.Wait()) return STATUS_DEVICE_REMOVED;
    return irp->IoStatus.Status;
}

void SetInterfaces(FwDevice* device, bool enabled) {
    for (const std::u16string& link : device->Interfaces) io_internal::SetDeviceInterfaceState(link, enabled);
}

// The lower devices start first, since the driver's callbacks may need them working. Each later
// step runs only if the one before succeeded, and the first failure becomes the status of the IRP.
// Started then stays false, so RemoveDevice skips the D0-exit and release-hardware callbacks.
NTSTATUS StartDevice(FwDevice* device, PIRP irp) {
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status) && device->PnpPower.EvtDevicePrepareHardware) {
        status = device->PnpPower.EvtDevicePrepareHardware(HandleOf(device), nullptr, nullptr);
    }
    if (NT_SUCCESS(status) && device->PnpPower.EvtDeviceD0Entry) {
        status = device->PnpPower.EvtDeviceD0Entry(HandleOf(device), WdfPowerDeviceD3Final);
    }
    if (NT_SUCCESS(status)) {
        // Interfaces registered before this point are enabled here; those registered later see
        // Started and are enabled by WdfDeviceCreateDeviceInterface itself.
        device->Started = true;
        SetInterfaces(device, true);
    }
    CompleteIrp(irp, status, 0);
    return status;
}

NTSTATUS RemoveDevice(FwDevice* device, PIRP irp) {
    // I/O stops before the power-down callbacks, so that queued requests are dealt with while the
    // driver still has its hardware.
    StopDeviceIo(device);
    // The exchange makes the two callbacks run at most once, and only for a device whose start
    // succeeded. They undo the start in reverse order: D0 exit, then release hardware.
    if (device->Started.exchange(false)) {
        if (device->PnpPower.EvtDeviceD0Exit) device->PnpPower.EvtDeviceD0Exit(HandleOf(device), WdfPowerDeviceD3Final);
        if (device->PnpPower.EvtDeviceReleaseHardware) device->PnpPower.EvtDeviceReleaseHardware(HandleOf(device), nullptr);
    }
    PDEVICE_OBJECT lower = device->AttachedTo;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = io_internal::CallDriver(lower, irp);
    // Deletion comes last because the steps above still use the device. Neither it nor the IRP may
    // be touched afterwards, so the status was saved in a local.
    DeleteObject(device);
    return status;
}

NTSTATUS DispatchPnp(FwDevice* device, PIRP irp) {
    if (!device->IsFilter) {
        // A device that is not a filter leaves the status already in the IRP as the result. It is
        // read first because the IRP may be gone after completion.
        NTSTATUS status = irp->IoStatus.Status;
        io_internal::CompleteRequest(irp);
        return status;
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return StartDevice(device, irp);
        case IRP_MN_QUERY_PNP_DEVICE_STATE: {
            NTSTATUS status = ForwardAndWait(device, irp);
            // Adds this device's state bits to those reported from below instead of replacing
            // them: 0x2 from below and 0x4 here give 0x6. If the lower devices failed the query,
            // the IRP is completed with their result unchanged.
            if (NT_SUCCESS(status)) CompleteIrp(irp, status, irp->IoStatus.Information | device->PnpState.load());
            else io_internal::CompleteRequest(irp);
            return status;
        }
        case IRP_MN_REMOVE_DEVICE:
            return RemoveDevice(device, irp);
        default:
            return PassDown(device, irp);
    }
}

// What no queue takes: Plug and Play, shutdown, create/cleanup/close, and (for a filter) passing
// down the rest.
[[gnu::noinline]] NTSTATUS DispatchToFramework(FwDevice* device, PIRP irp, UCHAR major) {
    switch (major) {
        case IRP_MJ_PNP:
            return DispatchPnp(device, irp);
        case IRP_MJ_SHUTDOWN:
            // Without a notification callback, a filter passes the shutdown down and another
            // device completes it with success at the end of this method.
            if (device->ShutdownNotification) {
                device->ShutdownNotification(HandleOf(device));
                CompleteIrp(irp, STATUS_SUCCESS, 0);
                return STATUS_SUCCESS;
            }
            break;
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            // Opening and closing a device that is not a filter succeeds here without involving
            // the driver, unless a preprocess callback or the queue took the IRP earlier.
            if (!device->IsFilter) {
                CompleteIrp(irp, STATUS_SUCCESS, 0);
                return STATUS_SUCCESS;
            }
            break;
        default:
            break;
    }
    if (device->IsFilter) return PassDown(device, irp);
    // Only devices that are not filters get here. Nobody claimed the IRP, so any function other
    // than shutdown is refused.
    NTSTATUS status = major == IRP_MJ_SHUTDOWN ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    CompleteIrp(irp, status, 0);
    return status;
}

NTSTATUS DispatchUnprocessed(FwDevice* device, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    FwQueue* queue = device->DefaultQueue.load(std::memory_order_acquire);
    // The queue takes only the major functions it presents. With a queue that presents reads but
    // not writes, a read goes to the queue and a write to DispatchToFramework.
    if (queue && queue->Presents[major]) return PresentToQueue(queue, irp);
    return DispatchToFramework(device, irp, major);
}

FwDevice* ResolveDevice(WDFDEVICE handle, const char* call) {
    return ResolveAs<FwDevice>(handle, ObjectType::Device, call);
}

// A state that is neither true nor false leaves the bit as it was. With bits 0x6 and bit 0x4,
// WdfTrue gives 0x6, WdfFalse gives 0x2 and any other value gives 0x6.
ULONG ApplyTriState(ULONG bits, WDF_TRI_STATE state, ULONG bit) {
    if (state == WdfTrue) return bits | bit;
    if (state == WdfFalse) return bits & ~bit;
    return bits;
}

}  // namespace

NTSTATUS DispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    FwDevice* device = DeviceOf(deviceObject);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // The callback takes over the IRP, and its status is returned as it stands. To have the
    // framework handle the IRP after all, the callback calls WdfDeviceWdmDispatchPreprocessedIrp.
    if (PFN_WDFDEVICE_WDM_IRP_PREPROCESS preprocess = device->Preprocess[major]) return preprocess(HandleOf(device), irp);
    return DispatchUnprocessed(device, irp);
}

// The order matters: the target is marked closed and the queue purged first, so that the requests
// found alive afterwards are those the driver failed to finish.
void StopDeviceIo(FwDevice* device) {
    if (device->Target) device->Target->Open = false;
    if (FwQueue* queue = device->DefaultQueue.load()) PurgeQueue(queue);
    for (FwRequest* request : LiveRequestsOf(device)) {
        VerifierReport(VERIFIER_RULE_REQUEST_NOT_COMPLETED, "device removal",
                       std::string("a request is still ") +
                           (request->State.load() == RequestState::Sent ? "with the device's I/O target"
                                                                        : "with the driver, never completed"));
        // A request in the Sent state is reported but not completed here, because it is still with
        // the I/O target.
        if (request->State.load() == RequestState::Presented) CompleteRequest(request, STATUS_CANCELLED);
    }
    SetInterfaces(device, false);
    for (const std::u16string& link : device->SymbolicLinks) {
        UNICODE_STRING name = Counted(link);
        IoDeleteSymbolicLink(&name);
    }
    // Emptied so that a second call does not try to delete the same links again.
    device->SymbolicLinks.clear();
}

void DeleteDeviceObject(FwDevice* device) {
    // Null for a control device, which is attached to nothing. An attached device must leave the
    // stack before its device object is deleted.
    if (device->AttachedTo) {
        IoDetachDevice(device->AttachedTo);
        device->AttachedTo = nullptr;
    }
    // Mirrors the registration in WdfDeviceCreate, which is made under the same condition.
    if (device->ShutdownNotification) IoUnregisterShutdownNotification(device->DeviceObject);
    IoDeleteDevice(device->DeviceObject);
}

}  // namespace framework_internal

using namespace framework_internal;

// --- Initialisation objects -----------------------------------------------------------------------------

VOID WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit) {
    VerifierRequireMaxIrql("WdfFdoInitSetFilter", DISPATCH_LEVEL);
    // This check comes before any field is read, because the pointer may belong to an init that
    // was already freed. The other init setters follow the same order.
    if (!IsLiveDeviceInit(DeviceInit, "WdfFdoInitSetFilter")) return;
    if (DeviceInit->IsControl) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfFdoInitSetFilter", "a control device cannot be a filter");
        return;
    }
    // Copied into the device at creation, so setting it later has no effect on that device. It
    // decides whether unhandled IRPs are passed down or completed here.
    DeviceInit->IsFilter = true;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    VerifierRequireMaxIrql("WdfDeviceInitSetPnpPowerEventCallbacks", DISPATCH_LEVEL);
    if (!IsLiveDeviceInit(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks")) return;
    if (!PnpPowerEventCallbacks || PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDeviceInitSetPnpPowerEventCallbacks",
                       "callbacks not set up with WDF_PNPPOWER_EVENT_CALLBACKS_INIT");
        return;
    }
    // The whole structure is copied, so the caller's may be a local variable.
    DeviceInit->PnpPower = *PnpPowerEventCallbacks;
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, PUCHAR MinorFunctions, ULONG NumMinorFunctions) {
    VerifierRequireMaxIrql("WdfDeviceInitAssignWdmIrpPreprocessCallback", DISPATCH_LEVEL);
    if (!IsLiveDeviceInit(DeviceInit, "WdfDeviceInitAssignWdmIrpPreprocessCallback")) return STATUS_INVALID_PARAMETER;
    // The bound keeps the index inside the Preprocess table, which DispatchIrp later indexes by
    // major function.
    if (MajorFunction > IRP_MJ_MAXIMUM_FUNCTION || !EvtDeviceWdmIrpPreprocess) return STATUS_INVALID_PARAMETER;
    if (MinorFunctions || NumMinorFunctions) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDeviceInitAssignWdmIrpPreprocessCallback",
                       "preprocessing selected minor functions is not supported; pass none for all");
        return STATUS_NOT_SUPPORTED;
    }
    // One callback is kept per major function; a second call for the same one replaces the first.
    DeviceInit->Preprocess[MajorFunction] = EvtDeviceWdmIrpPreprocess;
    return STATUS_SUCCESS;
}

PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER Driver, const UNICODE_STRING* SDDLString) {
    VerifierRequirePassive("WdfControlDeviceInitAllocate");
    auto* driver = ResolveAs<FwDriver>(Driver, ObjectType::Driver, "WdfControlDeviceInitAllocate");
    if (!driver) return nullptr;
    if (!SDDLString || !SDDLString->Buffer) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfControlDeviceInitAllocate", "a control device needs an SDDL string");
        return nullptr;
    }
    if (!NT_SUCCESS(FaultSiteCheck("WdfControlDeviceInitAllocate"))) return nullptr;
    auto* init = new WDFDEVICE_INIT;
    init->Driver = driver;
    init->IsControl = true;
    // The text is only stored here. It is parsed in WdfDeviceCreate, so a malformed string makes
    // that call fail, not this one.
    init->Sddl = FromUnicodeString(SDDLString);
    TrackDeviceInit(init);
    // The caller owns the init until WdfDeviceCreate succeeds and consumes it; if no device is
    // created, WdfDeviceInitFree must release it.
    return init;
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
    VerifierRequireMaxIrql("WdfDeviceInitSetExclusive", DISPATCH_LEVEL);
    if (IsLiveDeviceInit(DeviceInit, "WdfDeviceInitSetExclusive")) DeviceInit->Exclusive = IsExclusive;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
    VerifierRequirePassive("WdfDeviceInitAssignName");
    if (!IsLiveDeviceInit(DeviceInit, "WdfDeviceInitAssignName")) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = FaultSiteCheck("WdfDeviceInitAssignName");
    if (!NT_SUCCESS(status)) return status;
    // A null name is stored as an empty one, and WdfDeviceCreate then makes a Plug and Play device
    // without a name.
    DeviceInit->Name = FromUnicodeString(DeviceName);
    return STATUS_SUCCESS;
}

VOID WdfControlDeviceInitSetShutdownNotification(PWDFDEVICE_INIT DeviceInit, PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION Notification,
                                                 UCHAR Flags) {
    VerifierRequireMaxIrql("WdfControlDeviceInitSetShutdownNotification", DISPATCH_LEVEL);
    if (!IsLiveDeviceInit(DeviceInit, "WdfControlDeviceInitSetShutdownNotification")) return;
    if (!DeviceInit->IsControl || !(Flags & (WdfDeviceShutdown | WdfDeviceLastChanceShutdown))) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfControlDeviceInitSetShutdownNotification",
                       "only control devices get shutdown notifications, with WdfDeviceShutdown or WdfDeviceLastChanceShutdown");
        return;
    }
    DeviceInit->ShutdownNotification = Notification;
}

VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit) {
    VerifierRequireMaxIrql("WdfDeviceInitFree", DISPATCH_LEVEL);
    if (!IsLiveDeviceInit(DeviceInit, "WdfDeviceInitFree")) return;
    // AddDevice deletes the init of a Plug and Play device after the driver's callback returns, so
    // freeing it here would delete it twice.
    if (!DeviceInit->IsControl) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDeviceInitFree", "the framework frees a Plug and Play device's init");
        return;
    }
    // Forgotten before it is deleted, so that the list of live inits does not hold a dangling
    // pointer.
    ForgetDeviceInit(DeviceInit);
    delete DeviceInit;
}

// --- Devices ---------------------------------------------------------------------------------------------

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    VerifierRequirePassive("WdfDeviceCreate");
    *Device = nullptr;
    if (!DeviceInit || !IsLiveDeviceInit(*DeviceInit, "WdfDeviceCreate")) return STATUS_INVALID_PARAMETER;
    PWDFDEVICE_INIT init = *DeviceInit;
    if (init->Created) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDeviceCreate", "a device was already created from this init");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = ValidateAttributes(DeviceAttributes, "WdfDeviceCreate");
    if (NT_SUCCESS(status)) status = FaultSiteCheck("WdfDeviceCreate");
    if (!NT_SUCCESS(status)) return status;
    // The device's handle and its target's, taken before anything is made.
    const uint32_t deviceSlot = ReserveSlot();
    const uint32_t targetSlot = deviceSlot == kNoSlot ? kNoSlot : ReserveSlot();
    if (targetSlot == kNoSlot) {
        ReturnReservedSlot(deviceSlot);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PDEVICE_OBJECT deviceObject = nullptr;
    PDEVICE_OBJECT below = nullptr;
    if (init->IsControl) {
        SecurityDescriptor security;
        status = SecurityParseSddl(init->Sddl, &security);
        if (NT_SUCCESS(status)) {
            status = io_internal::CreateSecureDevice(init->Driver->DriverObject, sizeof(FwDevice*), init->Name,
                                                     FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, init->Exclusive,
                                                     std::move(security), &deviceObject);
        }
    } else {
        // A Plug and Play device takes the type, characteristics and transfer flags of the stack.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(init->PhysicalDevice);
        UNICODE_STRING name = Counted(init->Name);
        status = IoCreateDevice(init->Driver->DriverObject, sizeof(FwDevice*), init->Name.empty() ? nullptr : &name,
                                top->DeviceType, top->Characteristics, init->Exclusive, &deviceObject);
        if (NT_SUCCESS(status)) deviceObject->Flags |= top->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
        ObDereferenceObject(top);
        if (NT_SUCCESS(status)) {
            below = IoAttachDeviceToDeviceStack(deviceObject, init->PhysicalDevice);
            if (!below) {
                IoDeleteDevice(deviceObject);
                status = STATUS_NO_SUCH_DEVICE;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        ReturnReservedSlot(targetSlot);
        ReturnReservedSlot(deviceSlot);
        return status;
    }

    auto* device = new FwDevice;
    device->DeviceObject = deviceObject;
    device->AttachedTo = below;
    device->PhysicalDevice = init->PhysicalDevice;
    device->IsFilter = init->IsFilter;
    device->IsControl = init->IsControl;
    device->PnpPower = init->PnpPower;
    memcpy(device->Preprocess, init->Preprocess, sizeof(device->Preprocess));
    device->ShutdownNotification = init->ShutdownNotification;
    *static_cast<FwDevice**>(deviceObject->DeviceExtension) = device;
    Register(device, deviceSlot, init->Driver, init->Driver, DeviceAttributes);
    if (below) {
        auto* target = new FwTarget;
        target->Device = device;
        target->TargetDevice = below;
        Register(target, targetSlot, device, init->Driver, nullptr);
        device->Target = target;
    } else {
        ReturnReservedSlot(targetSlot);
    }
    if (device->ShutdownNotification) IoRegisterShutdownNotification(deviceObject);
    // A Plug and Play device is ready once created; a control device after WdfControlFinishInitializing.
    if (!init->IsControl) deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;

    init->Created = device;
    if (init->IsControl) {
        ForgetDeviceInit(init);
        delete init;
    }
    *DeviceInit = nullptr;
    *Device = HandleOf(device);
    return STATUS_SUCCESS;
}

VOID WdfControlFinishInitializing(WDFDEVICE Device) {
    VerifierRequireMaxIrql("WdfControlFinishInitializing", DISPATCH_LEVEL);
    FwDevice* device = ResolveDevice(Device, "WdfControlFinishInitializing");
    if (!device) return;
    if (!device->IsControl) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfControlFinishInitializing", "not a control device");
        return;
    }
    // The I/O manager refuses to open a device while this flag is set, so the driver can finish
    // its setup before anyone reaches the device.
    device->DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
}

VOID WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState) {
    VerifierRequireMaxIrql("WdfDeviceSetDeviceState", DISPATCH_LEVEL);
    FwDevice* device = ResolveDevice(Device, "WdfDeviceSetDeviceState");
    if (!device) return;
    if (!DeviceState || DeviceState->Size != sizeof(WDF_DEVICE_STATE)) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDeviceSetDeviceState", "state not set up with WDF_DEVICE_STATE_INIT");
        return;
    }
    // Starting from the stored bits lets fields left at their default keep what earlier calls set.
    ULONG bits = device->PnpState.load();
    bits = ApplyTriState(bits, DeviceState->Disabled, PNP_DEVICE_DISABLED);
    bits = ApplyTriState(bits, DeviceState->DontDisplayInUI, PNP_DEVICE_DONT_DISPLAY_IN_UI);
    bits = ApplyTriState(bits, DeviceState->Failed, PNP_DEVICE_FAILED);
    bits = ApplyTriState(bits, DeviceState->NotDisableable, PNP_DEVICE_NOT_DISABLEABLE);
    bits = ApplyTriState(bits, DeviceState->Removed, PNP_DEVICE_REMOVED);
    bits = ApplyTriState(bits, DeviceState->ResourcesChanged, PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED);
    // Reported when DispatchPnp next answers a device state query for a filter; nothing here asks
    // for such a query.
    device->PnpState = bits;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
    VerifierRequireMaxIrql("WdfDeviceWdmGetDeviceObject", DISPATCH_LEVEL);
    FwDevice* device = ResolveDevice(Device, "WdfDeviceWdmGetDeviceObject");
    return device ? device->DeviceObject : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) {
    VerifierRequireMaxIrql("WdfDeviceWdmGetPhysicalDevice", DISPATCH_LEVEL);
    FwDevice* device = ResolveDevice(Device, "WdfDeviceWdmGetPhysicalDevice");
    return device ? device->PhysicalDevice : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device) {
    VerifierRequireMaxIrql("WdfDeviceWdmGetAttachedDevice", DISPATCH_LEVEL);
    FwDevice* device = ResolveDevice(Device, "WdfDeviceWdmGetAttachedDevice");
    // Null for a control device, which has nothing below it.
    return device ? device->AttachedTo : nullptr;
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
    VerifierRequireMaxIrql("WdfDeviceGetIoTarget", DISPATCH_LEVEL);
    FwDevice* device = ResolveDevice(Device, "WdfDeviceGetIoTarget");
    return device && device->Target ? reinterpret_cast<WDFIOTARGET>(device->Target->Handle) : nullptr;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID, PCUNICODE_STRING ReferenceString) {
    VerifierRequirePassive("WdfDeviceCreateDeviceInterface");
    FwDevice* device = ResolveDevice(Device, "WdfDeviceCreateDeviceInterface");
    if (!device || !InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
    // Interfaces are registered against the physical device, which a control device lacks.
    if (!device->PhysicalDevice) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = FaultSiteCheck("WdfDeviceCreateDeviceInterface");
    if (!NT_SUCCESS(status)) return status;
    std::u16string link =
        io_internal::RegisterDeviceInterface(device->PhysicalDevice, *InterfaceClassGUID, FromUnicodeString(ReferenceString));
    device->Interfaces.push_back(link);
    // The start has already enabled the earlier interfaces, so one added to a running device must
    // be enabled here.
    if (device->Started) io_internal::SetDeviceInterfaceState(link, true);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
    VerifierRequirePassive("WdfDeviceCreateSymbolicLink");
    FwDevice* device = ResolveDevice(Device, "WdfDeviceCreateSymbolicLink");
    if (!device || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = FaultSiteCheck("WdfDeviceCreateSymbolicLink");
    if (!NT_SUCCESS(status)) return status;
    std::u16string deviceName = IoDeviceName(device->DeviceObject);
    // A symbolic link points to a device name, so a device without one cannot have a link.
    if (deviceName.empty()) return STATUS_INVALID_DEVICE_STATE;
    std::u16string link = FromUnicodeString(SymbolicLinkName);
    UNICODE_STRING linkString = Counted(link);
    UNICODE_STRING target = Counted(deviceName);
    status = IoCreateSymbolicLink(&linkString, &target);
    // Recorded only on success, so that StopDeviceIo does not delete a link this device failed to
    // create, which may belong to another.
    if (NT_SUCCESS(status)) device->SymbolicLinks.push_back(link);
    return status;
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp) {
    FwDevice* device = ResolveDevice(Device, "WdfDeviceWdmDispatchPreprocessedIrp");
    if (!device) return STATUS_INVALID_PARAMETER;
    // The preprocess callback skipped its stack location; the framework takes it back.
    IoSetNextIrpStackLocation(Irp);
    // Enters below the preprocess step; going through DispatchIrp would call the same callback
    // again without end.
    return DispatchUnprocessed(device, Irp);
}
