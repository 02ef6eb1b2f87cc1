// The framework driver object: creation (taking over the driver object's dispatch table, its
// add-device and unload routines), the add-device path that hands the driver an initialisation
// object, and unload, which deletes what the driver still has and reports what it leaked.
#include "platform/framework_internal.h"
#include "platform/io_internal.h"
#include "platform/verifier.h"

namespace framework_internal {
namespace {

// Does nothing and reports success when no framework driver is remembered for the driver object or
// it has no device-add callback. Otherwise the callback's status is returned unchanged.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
    FwDriver* driver = DriverOf(driverObject);
    if (!driver || !driver->Config.EvtDriverDeviceAdd) return STATUS_SUCCESS;
    auto* init = new WDFDEVICE_INIT;
    init->Driver = driver;
    init->PhysicalDevice = physicalDevice;
    // The init object is tracked only while the callback runs. It is freed below whatever the
    // outcome, so the pointer must not be kept beyond the callback.
    TrackDeviceInit(init);
    NTSTATUS status = driver->Config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver->Handle), init);
    // A failed add deletes a device already created, without a release-hardware callback.
    if (!NT_SUCCESS(status) && init->Created) DeleteObject(init->Created);
    // Must precede the delete, or the tracking would still list a freed address as a live init
    // object.
    ForgetDeviceInit(init);
    delete init;
    return status;
}

VOID UnloadDriver(PDRIVER_OBJECT driverObject) {
    FwDriver* driver = DriverOf(driverObject);
    if (!driver) return;
    // The driver's own callback runs first, while its handle and its devices still exist.
    if (driver->Config.EvtDriverUnload) driver->Config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(driver->Handle));
    // Control devices go with the driver; a Plug and Play device still here was never removed.
    std::vector<FwDevice*> devices;
    // The list is copied before anything is deleted, because deleting a framework device also
    // deletes its device object, and with it the NextDevice link this walk follows.
    for (PDEVICE_OBJECT device = driverObject->DeviceObject; device; device = device->NextDevice) {
        devices.push_back(DeviceOf(device));
    }
    for (FwDevice* device : devices) {
        if (!device->IsControl) {
            VerifierReport(VERIFIER_RULE_OBJECT_LEAK, "driver unload",
                           "a Plug and Play device of the driver was never removed");
        }
        DeleteObject(device);
    }
    DeleteObject(driver);
    ReportAndFreeLeftovers(driver);
    ForgetDriver(driverObject);
}

}  // namespace
}  // namespace framework_internal

using namespace framework_internal;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
    VerifierRequirePassive("WdfDriverCreate");
    UNREFERENCED_PARAMETER(RegistryPath);
    // Cleared before the parameter checks, so the failure returns below leave a null handle rather
    // than an old value.
    if (Driver) *Driver = nullptr;
    if (!DriverObject || !DriverConfig || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDriverCreate", "no driver object, or a config not set up with WDF_DRIVER_CONFIG_INIT");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ValidateAttributes(DriverAttributes, "WdfDriverCreate");
    if (NT_SUCCESS(status)) status = FaultSiteCheck("WdfDriverCreate");
    if (!NT_SUCCESS(status)) return status;
    if (DriverOf(DriverObject)) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfDriverCreate", "the driver object already has a framework driver");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Reserved before the driver object is allocated, so a full table fails with nothing to undo.
    // No step after this returns an error, so the slot is always published by Register.
    const uint32_t slot = ReserveSlot();
    if (slot == kNoSlot) return STATUS_INSUFFICIENT_RESOURCES;
    auto* driver = new FwDriver;
    driver->DriverObject = DriverObject;
    // A copy, since AddDevice and UnloadDriver read the callbacks from it long after this call
    // returns.
    driver->Config = *DriverConfig;
    // The driver has no parent and is its own owner. Register also sets the Handle returned below.
    Register(driver, slot, nullptr, driver, DriverAttributes);
    // Without the flag every major function goes to DispatchIrp, replacing entries set earlier;
    // with it the table stays as the driver left it.
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride)) {
        for (auto& dispatch : DriverObject->MajorFunction) dispatch = DispatchIrp;
    }
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) && DriverConfig->EvtDriverDeviceAdd) {
        DriverObject->DriverExtension->AddDevice = AddDevice;
    }
    // Replaces any unload routine already set; the driver's own unload work is reached through
    // EvtDriverUnload.
    DriverObject->DriverUnload = UnloadDriver;
    RememberDriver(DriverObject, driver);
    if (Driver) *Driver = reinterpret_cast<WDFDRIVER>(driver->Handle);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    VerifierRequireMaxIrql("WdfDriverWdmGetDriverObject", DISPATCH_LEVEL);
    auto* driver = ResolveAs<FwDriver>(Driver, ObjectType::Driver, "WdfDriverWdmGetDriverObject");
    return driver ? driver->DriverObject : nullptr;
}
