// Shared between the framework units: the object model behind the handles (a table of slots with
// generations, so a stale or foreign handle is recognised), the object tree with its cleanup and
// references, and the driver, device, queue, request, I/O target and collection objects.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework.h"
#include "platform/kernel_control.h"

namespace framework_internal {

enum class ObjectType : uint8_t { Driver = 1, Device, Queue, Request, IoTarget, Collection };
const char* TypeName(ObjectType type);

struct FwDriver;

// The header of every framework object. No virtual destructor: objects are freed by their type
// (FreeObjectMemory), so making one stores no table pointer.
struct FwObject {
    explicit FwObject(ObjectType type) : Type(type) {}
    FwObject(const FwObject&) = delete;
    FwObject& operator=(const FwObject&) = delete;

    const ObjectType Type;
    WDFOBJECT Handle = nullptr;
    FwDriver* Owner = nullptr;          // the driver the object belongs to
    FwObject* Parent = nullptr;         // guarded by the tree mutex
    std::vector<FwObject*> Children;    // guarded by the tree mutex
    std::atomic<LONG> References{1};  // the object's own reference and WdfObjectReference's
    std::atomic<bool> Deleted{false};
    PFN_WDF_OBJECT_CONTEXT_CLEANUP Cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY Destroy = nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextType = nullptr;
    void* Context = nullptr;  // zero-filled at creation
    size_t ContextBytes = 0;
};

struct FwDriver : FwObject {
    FwDriver() : FwObject(ObjectType::Driver) {}
    PDRIVER_OBJECT DriverObject = nullptr;
    WDF_DRIVER_CONFIG Config{};
};

struct FwQueue;
struct FwTarget;

struct FwDevice : FwObject {
    FwDevice() : FwObject(ObjectType::Device) {}
    PDEVICE_OBJECT DeviceObject = nullptr;
    PDEVICE_OBJECT AttachedTo = nullptr;      // the device below (filters)
    PDEVICE_OBJECT PhysicalDevice = nullptr;  // bottom of the stack (Plug and Play devices)
    bool IsFilter = false;
    bool IsControl = false;
    std::atomic<bool> Started{false};
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower{};
    PFN_WDFDEVICE_WDM_IRP_PREPROCESS Preprocess[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION ShutdownNotification = nullptr;
    std::atomic<FwQueue*> DefaultQueue{nullptr};
    FwTarget* Target = nullptr;
    std::atomic<ULONG> PnpState{0};          // PNP_DEVICE_* bits from WdfDeviceSetDeviceState
    std::vector<std::u16string> Interfaces;  // device interface links, guarded by the tree mutex
    std::vector<std::u16string> SymbolicLinks;
};

struct FwRequest;

constexpr ULONG kUnlimitedRequests = (ULONG)-1;

struct FwQueue : FwObject {
    FwQueue() : FwObject(ObjectType::Queue) {}
    FwDevice* Device = nullptr;
    WDF_IO_QUEUE_CONFIG Config{};
    ULONG Limit = 0;  // requests presented at once; kUnlimitedRequests: no limit and no bookkeeping
    bool Presents[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};  // the major functions a callback of the queue takes
    std::mutex Mutex;
    ULONG Presented = 0;              // guarded by Mutex (limited queues)
    std::deque<FwRequest*> Waiting;     // guarded by Mutex: arrived, not yet presented
    std::atomic<bool> Purged{false};  // the device is going: nothing more is presented
};

enum class RequestState : uint8_t { Presented, Sent };

struct FwRequest : FwObject {
    FwRequest() : FwObject(ObjectType::Request) {}
    PIRP Irp = nullptr;
    FwQueue* Queue = nullptr;
    FwDevice* Device = nullptr;
    std::atomic<RequestState> State{RequestState::Presented};
    bool Delivered = false;  // handed to a queue callback (counts against the queue's limit)
    bool Formatted = false;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine = nullptr;
    WDFCONTEXT CompletionContext = nullptr;
    FwTarget* SentTo = nullptr;
    KernelEvent* SendWaiter = nullptr;  // WDF_REQUEST_SEND_OPTION_SYNCHRONOUS
    WDF_REQUEST_COMPLETION_PARAMS CompletionParams;  // filled each time a send comes back
    std::atomic<bool> HasChildren{false};  // an object was created with the request as its parent
};


struct FwTarget : FwObject {
    FwTarget() : FwObject(ObjectType::IoTarget) {}
    FwDevice* Device = nullptr;
    PDEVICE_OBJECT TargetDevice = nullptr;
    std::atomic<bool> Open{true};  // false once the device is being removed: sends are refused
};

struct FwCollection : FwObject {
    FwCollection() : FwObject(ObjectType::Collection) {}
    std::mutex Mutex;
    std::vector<FwObject*> Items;  // guarded by Mutex; each holds a reference
};


// Why a handle stopped being valid, for the report of a later use.
enum class RetireReason : uint8_t { Destroyed, Completed, Forgotten, Discarded };

// Enters a new object in the handle table (its Handle is set), under PARENT (may be NULL), with
// the context and callbacks of ATTRIBUTES (already validated).
// A slot of the handle table for an object about to be made, or kNoSlot when the table is full:
// the creation then fails with STATUS_INSUFFICIENT_RESOURCES before it has made anything. A
// reserved slot is either published by Register or handed back with ReturnReservedSlot.
constexpr uint32_t kNoSlot = UINT32_MAX;
uint32_t ReserveSlot();
void ReturnReservedSlot(uint32_t slot);
// Publishes the object at its reserved slot and links it below its parent.
void Register(FwObject* object, uint32_t slot, FwObject* parent, FwDriver* owner,
              const WDF_OBJECT_ATTRIBUTES* attributes);
// Caps the slots ever handed out (kMaxSlots when 0), so that tests can fill the table.
void FrameworkLimitHandleTable(uint32_t slots);

// Checks attributes passed to a create call: size, execution level, synchronization scope.
NTSTATUS ValidateAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call);

// The handle table. A handle is generation << 32 | slot index << 8 | type << 4 | kHandleTag; the
// slots lie in one region reserved at start-up for the largest table (address space only: pages
// are committed as slots are first used, and zero-filled memory is a free slot), never freed, so a
// valid handle is looked up with a few loads and no lock: its slot holds the handle itself while
// the object is live.
constexpr uint32_t kMaxSlots = 1u << 22;
constexpr uint64_t kHandleTag = 0x8;

enum class SlotState : uint8_t { Free, Live, Retired };

// Every member's initial value is zero (see above).
struct alignas(64) Slot {
    std::atomic<uint64_t> LiveHandle{0};  // the handle while its object is live, else 0
    std::atomic<uint32_t> Generation{0};
    std::atomic<SlotState> State{SlotState::Free};
    std::atomic<RetireReason> Reason{RetireReason::Destroyed};
    std::atomic<ObjectType> Type{};
    std::atomic<FwObject*> Object{nullptr};  // NULL once the object's memory is gone
    std::atomic<const FwObject*> Device{nullptr};  // a request's device, for scans that must not touch the request
    // With the request watchdog on: when the request of this generation was presented, and what it
    // asks (read by the watchdog, which must not touch the request either).
    std::atomic<uint32_t> WatchedGeneration{0};
    std::atomic<uint64_t> PresentedNs{0};
    std::atomic<uint8_t> Major{0};
    std::atomic<ULONG> CodeOrLength{0};
    std::atomic<LONGLONG> Offset{0};
};

// kMaxSlots of them, reserved before any static object is made. Hidden: read straight, not
// through the global offset table.
[[gnu::visibility("hidden")]] extern Slot* g_slots;
// Slots ever handed out (every slot below has been or is being set up).
uint32_t SlotCount();

inline uint32_t IndexOf(WDFOBJECT handle) { return (uint32_t)((uint64_t)handle >> 8) & (kMaxSlots - 1); }
inline Slot* SlotAt(uint32_t index) { return &g_slots[index]; }
// The low byte of every handle of an object of TYPE.
inline uint64_t TypeTag(ObjectType type) { return (uint64_t)type << 4 | kHandleTag; }

// The object of a live handle of this shape, or NULL.
inline FwObject* LiveSlotObject(uint64_t value) {
    Slot& slot = *SlotAt(IndexOf(reinterpret_cast<WDFOBJECT>(value)));
    if (slot.LiveHandle.load(std::memory_order_acquire) != value) return nullptr;
    return slot.Object.load(std::memory_order_acquire);
}

// The object of a live handle, or NULL for anything else (which the full lookup then reports).
inline FwObject* LiveObject(WDFOBJECT handle) {
    uint64_t value = (uint64_t)handle;
    return (value & 0xF) == kHandleTag ? LiveSlotObject(value) : nullptr;
}

// Reports a handle that is not live or not of the expected type (see Resolve); NULL, or the object
// of a handle that became live meanwhile.
FwObject* ResolveReported(WDFOBJECT handle, ObjectType type, const char* call);

// The object behind a handle when it is live and of the expected type; otherwise reports
// WDF_HANDLE (or the request rules for a completed request) on behalf of CALL and returns NULL.
// The path of every framework call on a valid handle: the type is in the handle's low byte.
inline FwObject* Resolve(WDFOBJECT handle, ObjectType type, const char* call) {
    uint64_t value = (uint64_t)handle;
    if ((value & 0xFF) == TypeTag(type)) {
        if (FwObject* object = LiveSlotObject(value)) return object;
    }
    return ResolveReported(handle, type, call);
}
FwObject* ResolveAny(WDFOBJECT handle, const char* call);
template <class T>
T* ResolveAs(WDFOBJECT handle, ObjectType type, const char* call) {
    return static_cast<T*>(Resolve(handle, type, call));
}

// A request comes and goes with every I/O, made when a queue presents an IRP: entered in the
// handle table, holding its queue. The thread that frees a request keeps its memory for the next,
// so the steady state allocates nothing (except under the sanitizers, which must see every
// allocation).
FwRequest* CreateRequest(FwQueue* queue, PIRP irp);
// A request leaves the driver (completion or send-and-forget): its handle is taken out of service
// (later uses are reported with REASON) and the request freed unless the driver holds a reference.
void RetireRequest(FwRequest* request, RetireReason reason);

// Deletes an object and its children: cleanup callbacks (children first), out of its parent, then
// its own reference released. A device is first taken out of service (StopDeviceIo), and its
// device object is deleted after the cleanup callbacks (DeleteDeviceObject).
void DeleteObject(FwObject* object);
// The last reference is gone: the destroy callback, the references the object held, its slot and
// its memory.
[[gnu::noinline]] void DestroyObject(FwObject* object);
inline void AddReference(FwObject* object) { object->References.fetch_add(1); }
inline void ReleaseReference(FwObject* object) {
    if (object->References.fetch_sub(1) == 1) DestroyObject(object);
}

// Requests of a device still with the driver or its target (removal, deletion).
std::vector<FwRequest*> LiveRequestsOf(FwDevice* device);

// Driver unload: reports objects of the driver still allocated (OBJECT_LEAK) and frees them.
void ReportAndFreeLeftovers(FwDriver* driver);

// Dispatch of an IRP to a framework device (every major function of a framework driver).
NTSTATUS DispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
// The framework device behind a WDM device object of a framework driver.
inline FwDevice* DeviceOf(PDEVICE_OBJECT deviceObject) { return *static_cast<FwDevice**>(deviceObject->DeviceExtension); }
// Takes a device out of service (idempotent): its target refuses sends, its queue presents nothing
// more (waiting requests cancelled), requests still with the driver are reported and cancelled,
// interfaces disabled, symbolic links deleted.
void StopDeviceIo(FwDevice* device);
// Detaches the device object of a device whose cleanup has run from the device below, and deletes it.
void DeleteDeviceObject(FwDevice* device);

// The request watchdog (VerifierSetRequestWatchdog): while it is on, each request presented to a
// queue is stamped in its slot, and one that stays with the driver too long is reported.
[[gnu::visibility("hidden")]] extern std::atomic<uint64_t> g_watchdogLimitNs;
void WatchdogStamp(FwRequest* request);
inline void WatchdogNotePresented(FwRequest* request) {
    if (g_watchdogLimitNs.load(std::memory_order_relaxed) != 0) WatchdogStamp(request);
}

// Queues.
// Presents an IRP to a queue (marked pending: the caller returns what this returns, STATUS_PENDING).
NTSTATUS PresentToQueue(FwQueue* queue, PIRP irp);
// A request presented by a limited queue is done: the next waiting one may be presented.
void OnRequestDone(FwQueue* queue);
// Completes the waiting requests with STATUS_CANCELLED and stops presenting new ones.
void PurgeQueue(FwQueue* queue);

// Completes a request's IRP with STATUS and ends the request (internal completion path).
void CompleteRequest(FwRequest* request, NTSTATUS status);

// Forgets every framework object without callbacks (kernel discard).
void DiscardAll();

// The framework driver of a driver object, or NULL.
void RememberDriver(PDRIVER_OBJECT driverObject, FwDriver* driver);
FwDriver* DriverOf(PDRIVER_OBJECT driverObject);
void ForgetDriver(PDRIVER_OBJECT driverObject);
// The driver created last and not yet unloaded: the default parent of collections.
FwDriver* LatestDriver();

}  // namespace framework_internal

// What a device is created from: filled by the WdfDeviceInit* and WdfControlDeviceInit* calls.
struct WDFDEVICE_INIT {
    framework_internal::FwDriver* Driver = nullptr;
    PDEVICE_OBJECT PhysicalDevice = nullptr;  // Plug and Play: the stack the device is added for
    bool IsControl = false;
    bool IsFilter = false;
    BOOLEAN Exclusive = FALSE;
    std::u16string Name;
    std::u16string Sddl;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower{};
    PFN_WDFDEVICE_WDM_IRP_PREPROCESS Preprocess[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    PFN_WDF_DEVICE_SHUTDOWN_NOTIFICATION ShutdownNotification = nullptr;
    framework_internal::FwDevice* Created = nullptr;  // set by a successful WdfDeviceCreate
};

namespace framework_internal {

// Initialisation objects handed out and not yet consumed or freed (for handle checks).
void TrackDeviceInit(PWDFDEVICE_INIT init);
void ForgetDeviceInit(PWDFDEVICE_INIT init);
bool IsLiveDeviceInit(PWDFDEVICE_INIT init, const char* call);

}  // namespace framework_internal
