// Driver and device objects, stacks (attach and detach), the object namespace of device names and
// symbolic links, shutdown registrations, device interfaces and ObQueryNameString.
#include "platform/io_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/host.h"
#include "platform/io_internal.h"
#include "platform/verifier.h"

namespace {

// Keeps the tables of drivers, devices, names, links, shutdown registrations and interfaces, and
// the calls that change them. A device sits in its driver's NextDevice list, may be linked into a
// stack through AttachedDevice and AttachedTo, and is in g_devices for as long as its memory
// exists. It starts with one reference, which IoDeleteDevice drops after unpublishing it; the last
// ObDereferenceObject frees it. g_ioMutex is not recursive: helpers ending in Locked expect it
// held, while calls that lock it themselves must be entered without it.
struct DeviceBlock {
    DEVICE_OBJECT Device;
    DEVOBJ_EXTENSION Extension;
};

// Driver must stay the first member, because IoDeleteDriverObject and DiscardAll cast a driver
// object pointer back to its block. The two strings are the storage behind the counted strings in
// the driver object and its extension, so they must not change after creation.
struct DriverBlock {
    DRIVER_OBJECT Driver;
    DRIVER_EXTENSION Extension;
    std::u16string Name;
    std::u16string ServiceKeyName;
};

// Class, physical device and reference string together identify an entry, while SymbolicLink is
// what SetDeviceInterfaceState searches by.
struct InterfaceEntry {
    GUID InterfaceClass;
    PDEVICE_OBJECT PhysicalDevice;
    std::u16string ReferenceString;
    std::u16string SymbolicLink;
    bool Enabled;
};

// The I/O manager's state. Every member is guarded by g_ioMutex.
std::mutex g_ioMutex;
// The pointers here hold no reference; UnpublishLocked removes the entry when the device is
// deleted.
std::unordered_map<std::u16string, PDEVICE_OBJECT> g_names;  // folded name -> device
// Targets are stored as the caller spelled them and folded only when IoReferenceDeviceByName looks
// them up.
std::unordered_map<std::u16string, std::u16string> g_links;  // folded "\??\" link -> target name
std::vector<PDEVICE_OBJECT> g_shutdownDevices;               // latest registration first
std::vector<InterfaceEntry> g_interfaces;
std::set<PDEVICE_OBJECT> g_devices;  // allocated device objects (deleted ones until their last reference)
// IoCreateDevice and IoDeleteDriverObject look a pointer up here before they use it as a driver
// object.
std::set<PDRIVER_OBJECT> g_drivers;

// Uppercases a to z only and leaves other characters alone. Keys of g_names must pass through here
// on insert, lookup and erase alike, or names differing in case would stop matching.
std::u16string Fold(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& c : folded) {
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
    }
    return folded;
}

// Folds a link name and brings its directory to "\??\".
std::u16string LinkKey(const std::u16string& link) {
    std::u16string folded = Fold(link);
    for (const char16_t* prefix : {u"\\DOSDEVICES\\", u"\\GLOBAL??\\"}) {
        std::u16string p(prefix);
        if (folded.compare(0, p.size(), p) == 0) return u"\\??\\" + folded.substr(p.size());
    }
    return folded;
}

std::u16string FromUnicodeString(PCUNICODE_STRING string) {
    if (!string || !string->Buffer) return std::u16string();
    // Length counts bytes, not characters, and excludes any terminator: 8 bytes make 4 characters.
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// Fills each dispatch slot the driver leaves unset. The constant is returned because the IRP must
// not be touched once it has been completed.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    io_internal::CompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Valid only because Device is the first member of DeviceBlock, and only for devices that
// IoCreateDevice made.
DeviceBlock* BlockOf(PDEVICE_OBJECT device) { return reinterpret_cast<DeviceBlock*>(device); }

// Frees a device object whose last reference is gone (caller holds g_ioMutex).
void FreeDeviceLocked(PDEVICE_OBJECT device) {
    // Leaving g_devices first makes later liveness checks fail. The extension came from calloc and
    // the block from new, so each is released its own way.
    g_devices.erase(device);
    free(device->DeviceExtension);
    delete BlockOf(device);
}

// Only compares the address and never reads through it, so it can be asked about a pointer whose
// memory is already freed.
bool IsLiveDeviceLocked(PVOID object) { return g_devices.count(static_cast<PDEVICE_OBJECT>(object)) != 0; }

std::string GuidText(const GUID& guid) {
    // The text takes 38 characters with its braces and dashes, plus the terminator.
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

// Takes the device out of its driver's list and the namespace (caller holds g_ioMutex).
void UnpublishLocked(PDEVICE_OBJECT device) {
    // Walks the links rather than the devices, so the head of the list and a later element are
    // unhooked by the same assignment. A device not in the list leaves it unchanged.
    PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) link = &(*link)->NextDevice;
    if (*link) *link = device->NextDevice;
    device->NextDevice = nullptr;
    if (!device->DeviceObjectExtension->Name.empty()) g_names.erase(Fold(device->DeviceObjectExtension->Name));
    // Removes each registration of the device, since registering twice stores it twice.
    g_shutdownDevices.erase(std::remove(g_shutdownDevices.begin(), g_shutdownDevices.end(), device),
                            g_shutdownDevices.end());
    g_interfaces.erase(std::remove_if(g_interfaces.begin(), g_interfaces.end(),
                                      [device](const InterfaceEntry& e) { return e.PhysicalDevice == device; }),
                       g_interfaces.end());
}

}  // namespace

// --- Driver objects ---------------------------------------------------------------------------------

PDRIVER_OBJECT IoCreateDriverObject(const std::u16string& driverName, PDRIVER_INITIALIZE init) {
    auto* block = new DriverBlock{};
    block->Name = driverName;
    // "\Driver\abc" gives the service key name "abc"; a name without a backslash is used whole.
    size_t slash = driverName.rfind(u'\\');
    block->ServiceKeyName = slash == std::u16string::npos ? driverName : driverName.substr(slash + 1);
    PDRIVER_OBJECT driver = &block->Driver;
    driver->Type = 4;  // IO_TYPE_DRIVER
    driver->Size = (SHORT)sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->Extension;
    block->Extension.DriverObject = driver;
    // Points into the block's own string, which therefore has to be set before this. Lengths are
    // in bytes, without a terminator.
    block->Extension.ServiceKeyName = {(USHORT)(block->ServiceKeyName.size() * sizeof(WCHAR)),
                                       (USHORT)(block->ServiceKeyName.size() * sizeof(WCHAR)),
                                       block->ServiceKeyName.data()};
    driver->DriverName = {(USHORT)(block->Name.size() * sizeof(WCHAR)), (USHORT)(block->Name.size() * sizeof(WCHAR)),
                          block->Name.data()};
    driver->DriverInit = init;
    // No slot is left null, so an IRP of a kind the driver does not handle is completed with an
    // error instead of calling through a null pointer.
    for (auto& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
    std::lock_guard<std::mutex> guard(g_ioMutex);
    g_drivers.insert(driver);
    return driver;
}

void IoDeleteDriverObject(PDRIVER_OBJECT driver) {
    // The devices are collected under the lock and deleted after it is released, because
    // IoDetachDevice and IoDeleteDevice take the same mutex and deletion changes the list being
    // walked.
    std::vector<PDEVICE_OBJECT> left;
    {
        std::lock_guard<std::mutex> guard(g_ioMutex);
        // An unknown or already deleted driver object is ignored without a report.
        if (!g_drivers.count(driver)) return;
        for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) left.push_back(device);
    }
    if (!left.empty()) {
        std::ostringstream text;
        text << HostNarrow(FromUnicodeString(&driver->DriverName)) << " still owns " << left.size()
             << " device object(s):";
        for (PDEVICE_OBJECT device : left) text << " \"" << HostNarrow(IoDeviceName(device)) << "\"";
        VerifierReport(VERIFIER_RULE_OBJECT_LEAK, "IoDeleteDriverObject", text.str());
        for (PDEVICE_OBJECT device : left) {
            // IoDetachDevice takes the lower device of the pair, so it is given what this device
            // is attached to. Detaching first keeps the lower device from pointing at a deleted
            // one.
            if (device->DeviceObjectExtension->AttachedTo) IoDetachDevice(device->DeviceObjectExtension->AttachedTo);
            IoDeleteDevice(device);
        }
    }
    std::lock_guard<std::mutex> guard(g_ioMutex);
    g_drivers.erase(driver);
    // Deleted as the whole block, so that the extension and both strings go with it.
    delete reinterpret_cast<DriverBlock*>(driver);
}

// --- Device objects ---------------------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    VerifierRequirePassive("IoCreateDevice");
    *DeviceObject = nullptr;
    // May return a failure status of its own. It runs before anything is allocated, so there is
    // nothing to undo.
    NTSTATUS status = FaultSiteCheck("IoCreateDevice");
    if (!NT_SUCCESS(status)) return status;
    std::u16string name = FromUnicodeString(DeviceName);
    // A name has to be a full path from the namespace root; an empty one makes an unnamed device.
    if (!name.empty() && name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    // A size of 0 still allocates one byte, so a null result can only mean failure. The extension
    // starts zeroed, and each failure return below has to free it.
    void* extension = calloc(1, DeviceExtensionSize ? DeviceExtensionSize : 1);
    if (!extension) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> guard(g_ioMutex);
    if (!g_drivers.count(DriverObject)) {
        free(extension);
        VerifierReport(VERIFIER_RULE_IO_USAGE, "IoCreateDevice", "not a driver object");
        return STATUS_INVALID_PARAMETER;
    }
    // Checked under the same lock that later inserts the name, so two creators cannot both claim
    // it. Names differing only in ASCII case collide.
    if (!name.empty() && g_names.count(Fold(name))) {
        free(extension);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    auto* block = new DeviceBlock{};
    PDEVICE_OBJECT device = &block->Device;
    device->Type = 3;  // IO_TYPE_DEVICE
    device->Size = (USHORT)sizeof(DEVICE_OBJECT);
    device->DriverObject = DriverObject;
    device->DeviceExtension = extension;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    // A device on its own needs one IRP stack location; attaching it to a stack raises this.
    device->StackSize = 1;
    device->SectorSize = 512;
    device->DeviceObjectExtension = &block->Extension;
    block->Extension.DeviceObject = device;
    block->Extension.Name = name;
    // New devices go to the head, so the driver's list runs from newest to oldest.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    if (!name.empty()) g_names[Fold(name)] = device;
    g_devices.insert(device);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    VerifierRequirePassive("IoDeleteDevice");
    {
        std::lock_guard<std::mutex> guard(g_ioMutex);
        // A second delete is caught here even while other references keep the device allocated,
        // because DeletePending is already set.
        if (!IsLiveDeviceLocked(DeviceObject) || DeviceObject->DeviceObjectExtension->DeletePending) {
            VerifierReport(VERIFIER_RULE_IO_USAGE, "IoDeleteDevice", "not a live device object");
            return;
        }
        if (DeviceObject->DeviceObjectExtension->AttachedTo || DeviceObject->AttachedDevice) {
            VerifierReport(VERIFIER_RULE_IO_USAGE, "IoDeleteDevice",
                           "device \"" + HostNarrow(DeviceObject->DeviceObjectExtension->Name) + "\" is still in a stack");
        }
        // The name is free for reuse from here on, even if references keep the old device in
        // memory.
        UnpublishLocked(DeviceObject);
        DeviceObject->DeviceObjectExtension->DeletePending = true;
    }
    // Drops the creation reference. It stands outside the block above because ObDereferenceObject
    // locks the same mutex.
    ObDereferenceObject(DeviceObject);
}

VOID ObReferenceObject(PVOID Object) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // The check and the increment happen under one lock, so the last reference cannot be dropped
    // between them.
    if (!IsLiveDeviceLocked(Object)) {
        VerifierReport(VERIFIER_RULE_IO_USAGE, "ObReferenceObject", "not a device object");
        return;
    }
    static_cast<PDEVICE_OBJECT>(Object)->DeviceObjectExtension->References.fetch_add(1);
}

VOID ObDereferenceObject(PVOID Object) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    if (!IsLiveDeviceLocked(Object)) {
        VerifierReport(VERIFIER_RULE_IO_USAGE, "ObDereferenceObject", "not a device object");
        return;
    }
    auto device = static_cast<PDEVICE_OBJECT>(Object);
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    if (device->DeviceObjectExtension->References.fetch_sub(1) == 1) {
        if (!device->DeviceObjectExtension->DeletePending) {
            VerifierReport(VERIFIER_RULE_IO_USAGE, "ObDereferenceObject", "last reference of a device not deleted");
        }
        FreeDeviceLocked(device);
    }
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    VerifierRequirePassive("IoAttachDeviceToDeviceStack");
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // TargetDevice may be anywhere in its stack; the source goes above whatever is on top at the
    // moment. The caller gets that device back and not necessarily TargetDevice.
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // Nothing has been changed yet, so a null result leaves both devices as they were.
    if (top->DeviceObjectExtension->DeletePending) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // One more location than the device below: attaching over a device with a StackSize of 2 gives
    // 3, so an IRP sent to the new top has a location for each layer.
    SourceDevice->StackSize = (CHAR)(top->StackSize + 1);
    SourceDevice->SectorSize = top->SectorSize;
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    VerifierRequirePassive("IoDetachDevice");
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // The argument is the lower device, and only the link directly above it is cut. Devices higher
    // up stay attached to the one removed.
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!upper) {
        VerifierReport(VERIFIER_RULE_IO_USAGE, "IoDetachDevice", "nothing is attached to the device");
        return;
    }
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // Taken under the same lock as the walk, so the top device cannot be freed before the caller
    // owns its reference. The caller gives it back with ObDereferenceObject.
    top->DeviceObjectExtension->References.fetch_add(1);
    return top;
}

PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // Null at the bottom of a stack. No reference is taken, so the caller must know by other means
    // that the device stays.
    return device->DeviceObjectExtension->AttachedTo;
}

PDEVICE_OBJECT io_internal::PhysicalDeviceOf(PDEVICE_OBJECT device) {
    // The lock is held for the whole walk, so no attach or detach can change the chain midway. A
    // device with nothing below it is its own answer.
    std::lock_guard<std::mutex> guard(g_ioMutex);
    while (device->DeviceObjectExtension->AttachedTo) device = device->DeviceObjectExtension->AttachedTo;
    return device;
}

NTSTATUS io_internal::CreateSecureDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string& name,
                                         DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                                         SecurityDescriptor security, PDEVICE_OBJECT* device) {
    // Borrows the caller's characters without a copy, which is enough because IoCreateDevice makes
    // its own string from them.
    UNICODE_STRING deviceName = {(USHORT)(name.size() * sizeof(WCHAR)), (USHORT)(name.size() * sizeof(WCHAR)),
                                 const_cast<PWSTR>(name.data())};
    NTSTATUS status = IoCreateDevice(driver, extensionSize, name.empty() ? nullptr : &deviceName, type,
                                     characteristics, exclusive, device);
    if (NT_SUCCESS(status)) {
        (*device)->DeviceObjectExtension->Security = std::make_unique<SecurityDescriptor>(std::move(security));
    }
    return status;
}

// --- Names and links ---------------------------------------------------------------------------------

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    VerifierRequirePassive("IoCreateSymbolicLink");
    NTSTATUS status = FaultSiteCheck("IoCreateSymbolicLink");
    if (!NT_SUCCESS(status)) return status;
    std::u16string key = LinkKey(FromUnicodeString(SymbolicLinkName));
    if (key.size() < 2 || key[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> guard(g_ioMutex);
    if (g_links.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    // The target is not looked up here, so a link may be created before its device exists.
    g_links[key] = FromUnicodeString(DeviceName);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    VerifierRequirePassive("IoDeleteSymbolicLink");
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // erase returns how many entries it removed, so 0 means there was no such link.
    return g_links.erase(LinkKey(FromUnicodeString(SymbolicLinkName))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

std::u16string IoSymbolicLinkTarget(const std::u16string& linkName) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    auto it = g_links.find(LinkKey(linkName));
    // An empty string means there is no such link.
    return it == g_links.end() ? std::u16string() : it->second;
}

PDEVICE_OBJECT IoReferenceDeviceByName(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    std::u16string target = name;
    auto link = g_links.find(LinkKey(name));
    if (link != g_links.end()) target = link->second;
    auto it = g_names.find(Fold(target));
    if (it == g_names.end() || it->second->DeviceObjectExtension->DeletePending) return nullptr;
    // Added before the lock is released, so the device found cannot vanish on its way to the
    // caller, who must drop the reference.
    it->second->DeviceObjectExtension->References.fetch_add(1);
    return it->second;
}

std::u16string IoDeviceName(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    return device->DeviceObjectExtension->Name;
}

// The descriptor belongs to the device's extension, so the pointer is good only while the device
// exists. Null means no restriction.
const SecurityDescriptor* IoDeviceSecurity(PDEVICE_OBJECT device) { return device->DeviceObjectExtension->Security.get(); }

bool IoIsDeviceDeletePending(PDEVICE_OBJECT device) { return device->DeviceObjectExtension->DeletePending.load(); }

NTSTATUS ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length, PULONG ReturnLength) {
    VerifierRequireMaxIrql("ObQueryNameString", APC_LEVEL);
    NTSTATUS status = FaultSiteCheck("ObQueryNameString");
    if (!NT_SUCCESS(status)) return status;
    std::u16string name;
    {
        std::lock_guard<std::mutex> guard(g_ioMutex);
        if (!IsLiveDeviceLocked(Object)) {
            VerifierReport(VERIFIER_RULE_IO_USAGE, "ObQueryNameString", "not a device object");
            return STATUS_INVALID_PARAMETER;
        }
        // Copied out so that the caller's buffer is filled without holding the lock.
        name = static_cast<PDEVICE_OBJECT>(Object)->DeviceObjectExtension->Name;
    }
    ULONG nameBytes = (ULONG)(name.size() * sizeof(WCHAR));
    // A name of 14 characters needs the structure plus 28 bytes and 2 for the terminator; an
    // unnamed device needs the structure alone.
    ULONG needed = (ULONG)sizeof(OBJECT_NAME_INFORMATION) + (name.empty() ? 0 : nameBytes + (ULONG)sizeof(WCHAR));
    *ReturnLength = needed;
    // The needed size is already stored, so a caller can ask with a null buffer, allocate and call
    // again.
    if (!ObjectNameInfo || Length < needed) return STATUS_INFO_LENGTH_MISMATCH;
    if (name.empty()) {
        ObjectNameInfo->Name = {0, 0, nullptr};
        return STATUS_SUCCESS;
    }
    // The characters follow the structure in the caller's buffer and Name points at them, so a
    // byte copy of the buffer would still refer to the original.
    auto* text = reinterpret_cast<PWSTR>(ObjectNameInfo + 1);
    memcpy(text, name.data(), nameBytes);
    text[name.size()] = 0;
    ObjectNameInfo->Name = {(USHORT)nameBytes, (USHORT)(nameBytes + sizeof(WCHAR)), text};
    return STATUS_SUCCESS;
}

// --- Shutdown notification ----------------------------------------------------------------------------

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    VerifierRequirePassive("IoRegisterShutdownNotification");
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // Inserting at the front makes the device registered last the first to be notified.
    g_shutdownDevices.insert(g_shutdownDevices.begin(), DeviceObject);
    return STATUS_SUCCESS;
}

VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    VerifierRequirePassive("IoUnregisterShutdownNotification");
    std::lock_guard<std::mutex> guard(g_ioMutex);
    g_shutdownDevices.erase(std::remove(g_shutdownDevices.begin(), g_shutdownDevices.end(), DeviceObject),
                            g_shutdownDevices.end());
}

void IoNotifyShutdownDevices() {
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> guard(g_ioMutex);
        // Works on a copy because the mutex must be free while drivers handle the IRP: they may
        // unregister or delete devices, which locks it. The extra reference keeps each device
        // allocated until its turn is over.
        devices = g_shutdownDevices;
        for (PDEVICE_OBJECT device : devices) device->DeviceObjectExtension->References.fetch_add(1);
    }
    for (PDEVICE_OBJECT device : devices) {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
        // Waits for each device before the next one is told, which preserves the order of the
        // list.
        IoSendIrpAndWait(device, irp);
        IoFreeIrp(irp);
        ObDereferenceObject(device);
    }
}

// --- Device interfaces ---------------------------------------------------------------------------------

std::u16string io_internal::RegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID& interfaceClass,
                                                    const std::u16string& referenceString) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    for (const InterfaceEntry& entry : g_interfaces) {
        // The same class, device and reference string get the existing link back, and its enabled
        // state is not touched.
        if (entry.PhysicalDevice == physicalDevice && entry.InterfaceClass == interfaceClass &&
            entry.ReferenceString == referenceString) {
            return entry.SymbolicLink;
        }
    }
    std::u16string deviceName = physicalDevice->DeviceObjectExtension->Name;
    // "\Device\HarddiskVolume1" gives "HarddiskVolume1". Without a backslash rfind returns npos,
    // which wraps to 0 when 1 is added, so the whole name is used.
    std::u16string instance = deviceName.substr(deviceName.rfind(u'\\') + 1);
    std::u16string link = u"\\??\\STORAGE#Volume#" + instance + u"#" + HostWiden(GuidText(interfaceClass));
    if (!referenceString.empty()) link += u"\\" + referenceString;
    // A new interface starts disabled until SetDeviceInterfaceState enables it.
    g_interfaces.push_back({interfaceClass, physicalDevice, referenceString, link, false});
    return link;
}

void io_internal::SetDeviceInterfaceState(const std::u16string& symbolicLink, bool enabled) {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    for (InterfaceEntry& entry : g_interfaces) {
        // A link that matches no entry changes nothing and is not reported.
        if (entry.SymbolicLink == symbolicLink) entry.Enabled = enabled;
    }
}

std::vector<DeviceInterfaceRecord> IoListDeviceInterfaces() {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    std::vector<DeviceInterfaceRecord> records;
    for (const InterfaceEntry& entry : g_interfaces) {
        // The records are copies and do not follow later changes. Their device pointers carry no
        // reference.
        records.push_back({entry.InterfaceClass, entry.PhysicalDevice, entry.SymbolicLink, entry.Enabled});
    }
    return records;
}

// --- Discard ------------------------------------------------------------------------------------------

void io_internal::DiscardAll() {
    std::lock_guard<std::mutex> guard(g_ioMutex);
    // Reference counts are ignored, so no device or driver pointer obtained earlier may be used
    // after this. FreeDeviceLocked is not used because it erases from the set this loop is
    // walking.
    for (PDEVICE_OBJECT device : g_devices) {
        free(device->DeviceExtension);
        delete BlockOf(device);
    }
    for (PDRIVER_OBJECT driver : g_drivers) delete reinterpret_cast<DriverBlock*>(driver);
    g_devices.clear();
    g_drivers.clear();
    g_names.clear();
    g_links.clear();
    g_shutdownDevices.clear();
    g_interfaces.clear();
}
