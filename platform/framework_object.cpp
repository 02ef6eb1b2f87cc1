// Framework objects behind handles. A handle names a slot of a table and the slot's generation:
// a NULL, foreign, stale (slot reused) or retired (request completed or forgotten) handle is
// recognised and reported instead of being followed. A slot is reused only after a quarantine (by
// the thread that released it, in release order), so a retired request keeps its reason for a
// long time; a valid handle is looked up without a lock. Also: the object
// tree (parents, children, cleanup order), references, typed contexts and leak reports.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <unordered_map>

#include <sys/mman.h>

#include "platform/framework_internal.h"
#include "platform/verifier.h"

namespace framework_internal {
namespace {

constexpr size_t kQuarantine = 4096;  // retired slots kept before one is reused

// Slots ever handed out: every slot below it has been or is being set up.
std::atomic<uint32_t> g_nextSlot{0};
std::atomic<uint32_t> g_slotLimit{kMaxSlots};  // slots that may ever be handed out
// Guards the shared free list, the object tree (Parent, Children) and g_drivers.
std::mutex g_tableMutex;
std::deque<uint32_t> g_freeSlots;  // released slots, oldest first, shared between threads
std::atomic<size_t> g_sharedFree{0};  // g_freeSlots.size(), read without the mutex
std::unordered_map<PDRIVER_OBJECT, FwDriver*> g_drivers;
FwDriver* g_latestDriver = nullptr;
std::set<PWDFDEVICE_INIT> g_inits;

// Each thread keeps the slots it released, oldest first, and reuses one only after the
// quarantine, so a request's path takes no process-wide lock: the shared list is visited once
// per many requests, to hand over a surplus (a thread that completes more requests than it
// starts) or to take a batch.
constexpr size_t kSlotBatch = 256;

// A thread's released slots, oldest first: a ring of fixed capacity (the list never holds more than
// twice the quarantine), so releasing and reusing a slot is an index update.
class SlotRing {
public:
    static constexpr size_t kCapacity = 2 * kQuarantine;
    static_assert((kCapacity & (kCapacity - 1)) == 0, "a power of two");

    size_t size() const { return count_; }
    uint32_t front() const { return slots_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) & (kCapacity - 1);
        --count_;
    }
    void push_front(uint32_t index) {
        head_ = (head_ - 1) & (kCapacity - 1);
        slots_[head_] = index;
        ++count_;
    }
    void push_back(uint32_t index) {
        slots_[(head_ + count_) & (kCapacity - 1)] = index;
        ++count_;
    }

private:
    uint32_t slots_[kCapacity];
    size_t head_;
    size_t count_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCachedRequests = 0;
#else
constexpr int kCachedRequests = 64;
#endif

// The per-thread cache below has no destructor (so reaching it costs no thread-local
// initialisation check). It is Unused until the thread first keeps something in it, Active once
// an owner object is set up that empties it when the thread ends, and Gone after that.
enum class ThreadCacheState : uint8_t { Unused, Active, Gone };

// What a thread keeps for its next objects, one thread-local object so that making or ending a
// request reaches it once: the slots it released and the request memory it freed. When the thread
// ends, its owner hands the slots left to the shared list and frees the memory; objects a thread
// releases after that (a machine shut down from an exit handler, after the main thread's
// thread-local objects are gone) go straight to the shared list, and requests are allocated and
// freed directly.
struct ThreadCache {
    SlotRing Free;
    void* Blocks[kCachedRequests + 1];
    int Count;
    ThreadCacheState State;
};
thread_local constinit ThreadCache t_cache{};

// The calling thread's cache, for the making or ending of a request: its address is found once and
// hidden from the compiler, which would otherwise find it again (a call, in position-independent
// code) after every call the path makes.
[[gnu::always_inline]] inline ThreadCache& ThisThreadCache() {
    ThreadCache* cache = &t_cache;
    asm("" : "+r"(cache));
    return *cache;
}

struct ThreadCacheOwner {
    bool Armed = false;
    ~ThreadCacheOwner() {
        ThreadCache& cache = t_cache;
        {
            std::lock_guard<std::mutex> guard(g_tableMutex);
            for (SlotRing& free = cache.Free; free.size() != 0; free.pop_front()) g_freeSlots.push_back(free.front());
            g_sharedFree = g_freeSlots.size();
        }
        while (cache.Count != 0) ::operator delete(cache.Blocks[--cache.Count]);
        cache.State = ThreadCacheState::Gone;
    }
};
thread_local ThreadCacheOwner t_cacheOwner;

// True when this thread may keep things (its owner is set up), false once its cache is gone.
[[gnu::noinline]] bool ArmThreadCache() {
    if (t_cache.State == ThreadCacheState::Gone) return false;
    t_cacheOwner.Armed = true;
    t_cache.State = ThreadCacheState::Active;
    return true;
}

// Where threads meet: a request is often freed by another thread than the one that made it (a
// volume's worker thread completes what a client's thread sent), so a thread whose cache is full
// hands half of it over here, and a thread whose cache is empty takes a batch from here, one lock
// per batch. A fixed array, so that nothing about it needs tearing down at exit.
constexpr int kRequestBatch = kCachedRequests / 2;
constexpr int kSharedRequestBlocks = 1024;
std::mutex g_sharedRequestMutex;
void* g_sharedRequestBlocks[kSharedRequestBlocks];  // guarded by g_sharedRequestMutex
int g_sharedRequestCount = 0;                       // guarded by g_sharedRequestMutex

[[gnu::noinline]] void* TakeRequestBatch(ThreadCache& cache) {
    if (cache.State == ThreadCacheState::Unused) ArmThreadCache();
    if (cache.State == ThreadCacheState::Active) {
        std::lock_guard<std::mutex> guard(g_sharedRequestMutex);
        while (cache.Count < kRequestBatch && g_sharedRequestCount != 0) {
            cache.Blocks[cache.Count++] = g_sharedRequestBlocks[--g_sharedRequestCount];
        }
    }
    return cache.Count != 0 ? cache.Blocks[--cache.Count] : ::operator new(sizeof(FwRequest));
}

[[gnu::noinline]] void GiveRequestBatch(ThreadCache& cache) {
    std::lock_guard<std::mutex> guard(g_sharedRequestMutex);
    for (int i = 0; i < kRequestBatch; ++i) {
        void* block = cache.Blocks[--cache.Count];
        if (g_sharedRequestCount < kSharedRequestBlocks) {
            g_sharedRequestBlocks[g_sharedRequestCount++] = block;
        } else {
            ::operator delete(block);
        }
    }
}

[[gnu::always_inline]] inline FwRequest* NewRequest(ThreadCache& cache) {
    void* block = cache.Count != 0 ? cache.Blocks[--cache.Count] : TakeRequestBatch(cache);
    return ::new (block) FwRequest;
}

// Keeps a request's memory when the thread's cache is not ready or full, or frees it.
[[gnu::noinline]] void KeepRequestMemory(ThreadCache& cache, void* block) {
    if (cache.State == ThreadCacheState::Unused) ArmThreadCache();
    if (cache.State == ThreadCacheState::Active && kCachedRequests != 0) {
        if (cache.Count == kCachedRequests) GiveRequestBatch(cache);
        cache.Blocks[cache.Count++] = block;
        return;
    }
    ::operator delete(block);
}

[[gnu::always_inline]] inline void FreeRequest(ThreadCache& cache, FwRequest* request) {
    request->~FwRequest();
    if (cache.State == ThreadCacheState::Active && cache.Count < kCachedRequests) {
        cache.Blocks[cache.Count++] = request;
        return;
    }
    KeepRequestMemory(cache, request);
}

WDFOBJECT Encode(uint32_t index, uint32_t generation, ObjectType type) {
    return reinterpret_cast<WDFOBJECT>(((uint64_t)generation << 32) | ((uint64_t)index << 8) | TypeTag(type));
}

std::string HandleText(WDFOBJECT handle) {
    std::ostringstream text;
    text << "handle " << handle;
    return text.str();
}

// A slot never used before; kNoSlot when the table is full.
uint32_t AllocateFreshSlot() {
    uint32_t index = g_nextSlot.load(std::memory_order_relaxed);
    do {
        if (index >= g_slotLimit.load(std::memory_order_relaxed)) return kNoSlot;
    } while (!g_nextSlot.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
    return index;
}

// Takes a batch of the shared list's oldest slots (past the quarantine) into this thread's list.
[[gnu::noinline]] void TakeSharedSlots(SlotRing& free) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    for (size_t i = 0; i < kSlotBatch && g_freeSlots.size() > kQuarantine; ++i) {
        free.push_front(g_freeSlots.front());  // older than anything this thread released
        g_freeSlots.pop_front();
    }
    g_sharedFree = g_freeSlots.size();
}

// A slot for a new object: one this thread released longest ago once past the quarantine, else a
// batch from the shared list when it holds more than a quarantine, else a fresh one.
[[gnu::always_inline]] inline uint32_t AllocateSlot(ThreadCache& cache) {
    if (cache.State != ThreadCacheState::Active && !ArmThreadCache()) return AllocateFreshSlot();
    SlotRing& free = cache.Free;
    if (free.size() <= kQuarantine && g_sharedFree.load(std::memory_order_relaxed) > kQuarantine + kSlotBatch) {
        TakeSharedSlots(free);
    }
    if (free.size() > kQuarantine) {
        uint32_t index = free.front();
        free.pop_front();
        return index;
    }
    return AllocateFreshSlot();
}

// Takes the slot of an object whose memory is going out of service for good.
void RetireSlotOf(FwObject* object, RetireReason reason) {
    Slot* slot = SlotAt(IndexOf(object->Handle));
    if (slot->State.load() == SlotState::Live) {
        slot->LiveHandle.store(0, std::memory_order_relaxed);
        slot->Reason.store(reason);
        slot->State.store(SlotState::Retired, std::memory_order_release);
    }
    slot->Object.store(nullptr, std::memory_order_release);
}

// Hands the oldest quarantine's worth of this thread's list to the shared list.
[[gnu::noinline]] void GiveSharedSlots(SlotRing& free) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    for (size_t i = 0; i < kQuarantine; ++i) {
        g_freeSlots.push_back(free.front());
        free.pop_front();
    }
    g_sharedFree = g_freeSlots.size();
}

[[gnu::noinline]] void ReturnSlotShared(uint32_t index) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    g_freeSlots.push_back(index);
    g_sharedFree = g_freeSlots.size();
}

// Returns a slot whose object is gone to this thread's list; a surplus of twice the quarantine
// goes to the shared list, oldest first.
[[gnu::always_inline]] inline void ReturnSlot(ThreadCache& cache, uint32_t index) {
    if (cache.State != ThreadCacheState::Active && !ArmThreadCache()) return ReturnSlotShared(index);
    SlotRing& free = cache.Free;
    free.push_back(index);
    if (free.size() >= 2 * kQuarantine) GiveSharedSlots(free);
}

void ReleaseSlot(FwObject* object, RetireReason reason) {
    RetireSlotOf(object, reason);
    ReturnSlot(t_cache, IndexOf(object->Handle));
}

// The same for the kernel-wide clean-ups (caller holds g_tableMutex): to the shared list.
void ReleaseSlotLocked(FwObject* object, RetireReason reason) {
    RetireSlotOf(object, reason);
    g_freeSlots.push_back(IndexOf(object->Handle));
    g_sharedFree = g_freeSlots.size();
}

void FreeObjectMemory(FwObject* object) {
    if (object->Context) {
        // The context's locks go with it: a lock later placed at the same address is another lock.
        VerifierForgetLocksIn(object->Context, object->ContextBytes);
        free(object->Context);
        object->Context = nullptr;
    }
    switch (object->Type) {
        case ObjectType::Driver:
            return delete static_cast<FwDriver*>(object);
        case ObjectType::Device:
            return delete static_cast<FwDevice*>(object);
        case ObjectType::Queue:
            return delete static_cast<FwQueue*>(object);
        case ObjectType::Request:
            return FreeRequest(t_cache, static_cast<FwRequest*>(object));
        case ObjectType::IoTarget:
            return delete static_cast<FwTarget*>(object);
        case ObjectType::Collection:
            return delete static_cast<FwCollection*>(object);
    }
}

bool IsCompletionCall(const char* call) { return strncmp(call, "WdfRequestComplete", 18) == 0; }

// A handle that is not live: reported, or with allowRetired the object of a retired handle whose
// memory is still referenced.
[[gnu::noinline]] FwObject* LookupNotLive(WDFOBJECT handle, const char* call, bool allowRetired) {
    if (!handle) {
        VerifierReport(VERIFIER_RULE_WDF_HANDLE, call, "NULL handle");
        return nullptr;
    }
    uint64_t value = (uint64_t)handle;
    // Only the slot index's bits lie between the low byte and the generation.
    bool shaped = (value & 0xF) == kHandleTag && ((value & 0xFFFFFFFFu) >> 8) < kMaxSlots;
    Slot* slot = shaped && IndexOf(handle) < SlotCount() ? SlotAt(IndexOf(handle)) : nullptr;
    if (!slot) {
        VerifierReport(VERIFIER_RULE_WDF_HANDLE, call, HandleText(handle) + " is not a framework handle");
        return nullptr;
    }
    uint32_t generation = (uint32_t)(value >> 32);
    SlotState state = slot->State.load(std::memory_order_acquire);
    FwObject* object = slot->Object.load(std::memory_order_acquire);
    if (slot->Generation.load(std::memory_order_acquire) != generation || state == SlotState::Free) {
        VerifierReport(VERIFIER_RULE_WDF_HANDLE, call, HandleText(handle) + " is stale: the object it named is gone");
        return nullptr;
    }
    if (state == SlotState::Retired && !(allowRetired && object)) {
        RetireReason reason = slot->Reason.load();
        if (reason == RetireReason::Completed) {
            VerifierReport(IsCompletionCall(call) ? VERIFIER_RULE_REQUEST_COMPLETED_TWICE
                                                  : VERIFIER_RULE_REQUEST_USED_AFTER_COMPLETION,
                           call, HandleText(handle) + ": the request was already completed");
        } else if (reason == RetireReason::Forgotten) {
            VerifierReport(VERIFIER_RULE_REQUEST_USED_AFTER_COMPLETION, call,
                           HandleText(handle) + ": the request was sent with send-and-forget and left the driver");
        } else {
            VerifierReport(VERIFIER_RULE_WDF_HANDLE, call,
                           HandleText(handle) + " names a " + TypeName(slot->Type.load()) + " that is gone");
        }
        return nullptr;
    }
    return object;
}

// Looks a handle up; with allowRetired, an object whose handle was retired but whose memory is
// still referenced is returned too.
inline FwObject* Lookup(WDFOBJECT handle, const char* call, bool allowRetired) {
    if (FwObject* object = LiveObject(handle)) return object;
    return LookupNotLive(handle, call, allowRetired);
}

}  // namespace

Slot* g_slots = nullptr;

namespace {

// Before any other unit's static objects are made, so that every handle lookup finds the table.
[[gnu::constructor(101)]] void ReserveSlotTable() {
    // In large pages where the system allows it: a thread cycles through its quarantine's slots
    // (a quarter of a megabyte), which in small pages takes more address translations than the
    // processor keeps.
    constexpr size_t kLargePage = 2 << 20;
    constexpr size_t kBytes = sizeof(Slot) * kMaxSlots;
    void* mapping = mmap(nullptr, kBytes + kLargePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        fprintf(stderr, "framework: cannot reserve the handle table\n");
        abort();
    }
    auto* table = reinterpret_cast<char*>(((uintptr_t)mapping + kLargePage - 1) & ~(uintptr_t)(kLargePage - 1));
    madvise(table, kBytes, MADV_HUGEPAGE);  // a hint: without it the table works the same
    g_slots = reinterpret_cast<Slot*>(table);
}

}  // namespace

uint32_t SlotCount() { return g_nextSlot.load(std::memory_order_acquire); }

FwObject* ResolveReported(WDFOBJECT handle, ObjectType type, const char* call) {
    FwObject* object = Lookup(handle, call, false);
    if (object && object->Type != type) {
        VerifierReport(VERIFIER_RULE_WDF_HANDLE, call,
                       HandleText(handle) + " is a " + TypeName(object->Type) + ", expected a " + TypeName(type));
        return nullptr;
    }
    return object;
}

const char* TypeName(ObjectType type) {
    switch (type) {
        case ObjectType::Driver:
            return "WDFDRIVER";
        case ObjectType::Device:
            return "WDFDEVICE";
        case ObjectType::Queue:
            return "WDFQUEUE";
        case ObjectType::Request:
            return "WDFREQUEST";
        case ObjectType::IoTarget:
            return "WDFIOTARGET";
        case ObjectType::Collection:
            return "WDFCOLLECTION";
    }
    return "object";
}

NTSTATUS ValidateAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call) {
    if (!attributes) return STATUS_SUCCESS;
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, call, "WDF_OBJECT_ATTRIBUTES.Size is wrong (use WDF_OBJECT_ATTRIBUTES_INIT)");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    bool levelOk = attributes->ExecutionLevel == WdfExecutionLevelInheritFromParent ||
                   attributes->ExecutionLevel == WdfExecutionLevelDispatch;
    bool scopeOk = attributes->SynchronizationScope == WdfSynchronizationScopeInheritFromParent ||
                   attributes->SynchronizationScope == WdfSynchronizationScopeNone;
    if (!levelOk || !scopeOk) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, call,
                       "only inherited or dispatch execution levels and no synchronization scope are supported");
        return STATUS_NOT_SUPPORTED;
    }
    const WDF_OBJECT_CONTEXT_TYPE_INFO* type = attributes->ContextTypeInfo;
    if (type && (type->ContextSize == 0 || type->UniqueType != type)) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, call, "context type not declared with WDF_DECLARE_CONTEXT_TYPE");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

namespace {

[[gnu::noinline]] void ApplyAttributes(FwObject* object, const WDF_OBJECT_ATTRIBUTES* attributes) {
    object->Cleanup = attributes->EvtCleanupCallback;
    object->Destroy = attributes->EvtDestroyCallback;
    if (attributes->ContextTypeInfo) {
        object->ContextType = attributes->ContextTypeInfo;
        size_t size = std::max(attributes->ContextTypeInfo->ContextSize, attributes->ContextSizeOverride);
        object->Context = calloc(1, size);
        object->ContextBytes = size;
    }
}

[[gnu::noinline]] void AttachToParent(FwObject* object, FwObject* parent) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    object->Parent = parent;
    parent->Children.push_back(object);
    // A request's retirement looks for children only when it has had one.
    if (parent->Type == ObjectType::Request) static_cast<FwRequest*>(parent)->HasChildren.store(true, std::memory_order_release);
}

// A request is gone (made without attributes: no callbacks, no context, no children; its handle
// retired when it left the driver): its slot, its memory and its reference to its queue.
[[gnu::always_inline]] inline void DestroyRequest(ThreadCache& cache, FwRequest* request) {
    FwQueue* queue = request->Queue;
    const uint32_t index = IndexOf(request->Handle);
    SlotAt(index)->Object.store(nullptr, std::memory_order_release);
    ReturnSlot(cache, index);
    FreeRequest(cache, request);
    ReleaseReference(queue);
}

// Enters OBJECT in the handle table at slot INDEX (its Handle is set); DEVICE: a request's device,
// else NULL.
inline void PublishAt(uint32_t index, FwObject* object, ObjectType type, const FwObject* device) {
    Slot* slot = SlotAt(index);
    uint32_t generation = slot->Generation.load(std::memory_order_relaxed) + 1;
    WDFOBJECT handle = Encode(index, generation, type);
    object->Handle = handle;
    // Published by the release stores below: a lookup that sees the new generation live sees these.
    slot->Type.store(type, std::memory_order_relaxed);
    slot->Device.store(device, std::memory_order_relaxed);
    slot->Object.store(object, std::memory_order_relaxed);
    slot->Generation.store(generation, std::memory_order_release);
    slot->State.store(SlotState::Live, std::memory_order_release);
    slot->LiveHandle.store((uint64_t)handle, std::memory_order_release);
}

}  // namespace

uint32_t ReserveSlot() { return AllocateSlot(t_cache); }

void ReturnReservedSlot(uint32_t slot) {
    if (slot != kNoSlot) ReturnSlot(t_cache, slot);
}

void FrameworkLimitHandleTable(uint32_t slots) { g_slotLimit.store(slots == 0 ? kMaxSlots : slots); }

void DestroyObject(FwObject* object) {
    if (object->Type == ObjectType::Request) {
        return DestroyRequest(ThisThreadCache(), static_cast<FwRequest*>(object));
    }
    if (object->Destroy) object->Destroy(object->Handle);
    if (object->Type == ObjectType::Queue && object->Deleted.load()) {
        ReleaseReference(static_cast<FwQueue*>(object)->Device);  // kept since the queue's deletion
    } else if (object->Type == ObjectType::Device) {
        if (FwTarget* target = static_cast<FwDevice*>(object)->Target) ReleaseReference(target);
    }
    ReleaseSlot(object, RetireReason::Destroyed);
    FreeObjectMemory(object);
}

void Register(FwObject* object, uint32_t slot, FwObject* parent, FwDriver* owner,
              const WDF_OBJECT_ATTRIBUTES* attributes) {
    if (attributes) ApplyAttributes(object, attributes);
    object->Owner = owner;
    PublishAt(slot, object, object->Type, nullptr);
    if (parent) AttachToParent(object, parent);
}

FwRequest* CreateRequest(FwQueue* queue, PIRP irp) {
    ThreadCache& cache = ThisThreadCache();
    const uint32_t slot = AllocateSlot(cache);
    if (slot == kNoSlot) return nullptr;
    FwRequest* request = NewRequest(cache);
    FwDevice* device = queue->Device;
    request->Irp = irp;
    request->Queue = queue;
    request->Device = device;
    request->Owner = queue->Owner;
    AddReference(queue);  // and through it the device (see DeleteObject)
    PublishAt(slot, request, ObjectType::Request, device);
    return request;
}

FwObject* ResolveAny(WDFOBJECT handle, const char* call) { return Lookup(handle, call, false); }

void RetireRequest(FwRequest* request, RetireReason reason) {
    // The objects made with the request as their parent go with it, as the framework deletes a
    // request object's children when the request is done.
    if (request->HasChildren.load(std::memory_order_acquire)) {
        std::vector<FwObject*> children;
        {
            std::lock_guard<std::mutex> guard(g_tableMutex);
            children.swap(request->Children);
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) DeleteObject(*it);
    }
    Slot* slot = SlotAt(IndexOf(request->Handle));
    slot->LiveHandle.store(0, std::memory_order_relaxed);
    slot->Reason.store(reason, std::memory_order_relaxed);  // published by the State store
    slot->State.store(SlotState::Retired, std::memory_order_release);
    // A retired handle gives no new references: when the driver holds none, the request's own is
    // the last and the request goes now, with no read-modify-write of its count.
    if (request->References.load(std::memory_order_acquire) == 1) return DestroyRequest(ThisThreadCache(), request);
    request->Deleted.store(true, std::memory_order_release);  // for the driver's last dereference
    ReleaseReference(request);
}

void DeleteObject(FwObject* object) {
    if (object->Deleted.exchange(true)) return;
    if (object->Type == ObjectType::Device) StopDeviceIo(static_cast<FwDevice*>(object));
    std::vector<FwObject*> children;
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        children.swap(object->Children);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) DeleteObject(*it);
    if (object->Type == ObjectType::Collection) {
        auto* collection = static_cast<FwCollection*>(object);
        std::vector<FwObject*> items;
        {
            std::lock_guard<std::mutex> guard(collection->Mutex);
            items.swap(collection->Items);
        }
        for (FwObject* item : items) ReleaseReference(item);
    }
    if (object->Cleanup) object->Cleanup(object->Handle);
    if (object->Type == ObjectType::Device) DeleteDeviceObject(static_cast<FwDevice*>(object));
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        if (object->Parent) {
            auto& siblings = object->Parent->Children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
            object->Parent = nullptr;
        }
    }
    // A request holds its queue alone: a queue deleted while requests it presented are still out
    // keeps its device until it goes, and a device's target goes with the device.
    if (object->Type == ObjectType::Queue) AddReference(static_cast<FwQueue*>(object)->Device);
    if (object->Type == ObjectType::IoTarget) return;
    ReleaseReference(object);
}

std::vector<FwRequest*> LiveRequestsOf(FwDevice* device) {
    std::vector<FwRequest*> requests;
    for (uint32_t index = 0, end = g_nextSlot.load(); index < end; ++index) {
        // Only the slot is read: another thread may be freeing a request of another device.
        Slot* slot = SlotAt(index);
        if (slot->State.load() != SlotState::Live || slot->Type.load() != ObjectType::Request ||
            slot->Device.load() != device) {
            continue;
        }
        if (FwObject* object = slot->Object.load()) requests.push_back(static_cast<FwRequest*>(object));
    }
    return requests;
}

void ReportAndFreeLeftovers(FwDriver* driver) {
    std::vector<FwObject*> leftovers;
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        for (uint32_t index = 0, end = g_nextSlot.load(); index < end; ++index) {
            FwObject* object = SlotAt(index)->Object.load();
            if (object && object->Owner == driver && object != driver) leftovers.push_back(object);
        }
    }
    if (leftovers.empty()) return;
    // A deleted device's target is kept only by its device: it is part of the device's entry.
    std::vector<FwObject*> reported;
    for (FwObject* object : leftovers) {
        if (object->Type != ObjectType::IoTarget || !object->Deleted.load()) reported.push_back(object);
    }
    std::ostringstream text;
    text << reported.size() << " framework object(s) still allocated at driver unload:";
    for (FwObject* object : reported) {
        text << " " << TypeName(object->Type) << " " << object->Handle << " ("
             << (object->Deleted.load() ? "deleted, " : "not deleted, ") << object->References.load()
             << " reference(s))";
        if (object->Type == ObjectType::Device) text << " with its device object";
    }
    VerifierReport(VERIFIER_RULE_OBJECT_LEAK, "driver unload", text.str());
    std::lock_guard<std::mutex> guard(g_tableMutex);
    for (FwObject* object : leftovers) {
        ReleaseSlotLocked(object, RetireReason::Discarded);
        FreeObjectMemory(object);
    }
}

void RememberDriver(PDRIVER_OBJECT driverObject, FwDriver* driver) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    g_drivers[driverObject] = driver;
    g_latestDriver = driver;
}

FwDriver* DriverOf(PDRIVER_OBJECT driverObject) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    auto it = g_drivers.find(driverObject);
    return it == g_drivers.end() ? nullptr : it->second;
}

void ForgetDriver(PDRIVER_OBJECT driverObject) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    auto it = g_drivers.find(driverObject);
    if (it == g_drivers.end()) return;
    if (it->second == g_latestDriver) g_latestDriver = nullptr;
    g_drivers.erase(it);
}

FwDriver* LatestDriver() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    return g_latestDriver;
}

void TrackDeviceInit(PWDFDEVICE_INIT init) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    g_inits.insert(init);
}

void ForgetDeviceInit(PWDFDEVICE_INIT init) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    g_inits.erase(init);
}

bool IsLiveDeviceInit(PWDFDEVICE_INIT init, const char* call) {
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        if (init && g_inits.count(init)) return true;
    }
    VerifierReport(VERIFIER_RULE_WDF_HANDLE, call, "not a live WDFDEVICE_INIT (NULL, consumed by WdfDeviceCreate or freed)");
    return false;
}

void DiscardAll() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    for (uint32_t index = 0, end = g_nextSlot.load(); index < end; ++index) {
        FwObject* object = SlotAt(index)->Object.load();
        if (!object) continue;
        ReleaseSlotLocked(object, RetireReason::Discarded);
        FreeObjectMemory(object);
    }
    g_drivers.clear();
    g_latestDriver = nullptr;
    for (PWDFDEVICE_INIT init : g_inits) delete init;
    g_inits.clear();
}

}  // namespace framework_internal

using namespace framework_internal;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    VerifierRequireMaxIrql("WdfObjectGetTypedContextWorker", DISPATCH_LEVEL);
    FwObject* object = Lookup(Handle, "WdfObjectGetTypedContextWorker", true);
    if (!object || !TypeInfo || object->ContextType != TypeInfo->UniqueType) return nullptr;
    return object->Context;
}

VOID WdfObjectDelete(WDFOBJECT Object) {
    VerifierRequireMaxIrql("WdfObjectDelete", DISPATCH_LEVEL);
    FwObject* object = ResolveAny(Object, "WdfObjectDelete");
    if (!object) return;
    if (object->Type == ObjectType::Collection) {
        DeleteObject(object);
    } else if (object->Type == ObjectType::Device && static_cast<FwDevice*>(object)->IsControl) {
        DeleteObject(object);
    } else {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfObjectDelete",
                       std::string("the framework owns the lifetime of this ") + TypeName(object->Type));
    }
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File) {
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(File);
    VerifierRequireMaxIrql("WdfObjectReference", DISPATCH_LEVEL);
    if (FwObject* object = Lookup(Handle, "WdfObjectReference", false)) AddReference(object);
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File) {
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(File);
    VerifierRequireMaxIrql("WdfObjectDereference", DISPATCH_LEVEL);
    FwObject* object = Lookup(Handle, "WdfObjectDereference", true);
    if (!object) return;
    if (object->References.load() <= 1 && !object->Deleted.load()) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfObjectDereference", "more dereferences than references");
        return;
    }
    ReleaseReference(object);
}
