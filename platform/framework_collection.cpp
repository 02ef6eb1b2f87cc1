// Collections: lists of framework objects, each referenced while it is a member.
#include <algorithm>

#include "platform/framework_internal.h"
#include "platform/verifier.h"

using namespace framework_internal;

namespace {

// Keeps ordered lists of objects behind handles, with one reference taken per entry. Handles are
// resolved before a list is touched, and the list itself is read and changed under the
// collection's own mutex. Adding takes the reference before the entry becomes visible, and
// removing gives it back after the entry is gone, so a member stays referenced for as long as it
// can be found in the list.
FwCollection* ResolveCollection(WDFCOLLECTION handle, const char* call) {
    return ResolveAs<FwCollection>(handle, ObjectType::Collection, call);
}

}  // namespace

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection) {
    VerifierRequireMaxIrql("WdfCollectionCreate", DISPATCH_LEVEL);
    *Collection = nullptr;
    NTSTATUS status = ValidateAttributes(CollectionAttributes, "WdfCollectionCreate");
    if (!NT_SUCCESS(status)) return status;
    FwObject* parent = LatestDriver();
    if (CollectionAttributes && CollectionAttributes->ParentObject) {
        parent = ResolveAny(CollectionAttributes->ParentObject, "WdfCollectionCreate");
        if (!parent) return STATUS_INVALID_PARAMETER;
    }
    if (!parent) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfCollectionCreate", "no framework driver to own the collection");
        return STATUS_INVALID_DEVICE_STATE;
    }
    status = FaultSiteCheck("WdfCollectionCreate");
    if (!NT_SUCCESS(status)) return status;
    const uint32_t slot = ReserveSlot();
    if (slot == kNoSlot) return STATUS_INSUFFICIENT_RESOURCES;
    auto* collection = new FwCollection;
    Register(collection, slot, parent, parent->Owner, CollectionAttributes);
    *Collection = reinterpret_cast<WDFCOLLECTION>(collection->Handle);
    return STATUS_SUCCESS;
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object) {
    VerifierRequireMaxIrql("WdfCollectionAdd", DISPATCH_LEVEL);
    FwCollection* collection = ResolveCollection(Collection, "WdfCollectionAdd");
    FwObject* item = ResolveAny(Object, "WdfCollectionAdd");
    if (!collection || !item) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = FaultSiteCheck("WdfCollectionAdd");
    if (!NT_SUCCESS(status)) return status;
    // Nothing checks for duplicates: adding the same object twice makes two entries and takes two
    // references, so it must also be removed twice.
    AddReference(item);
    std::lock_guard<std::mutex> guard(collection->Mutex);
    collection->Items.push_back(item);
    return STATUS_SUCCESS;
}

VOID WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item) {
    VerifierRequireMaxIrql("WdfCollectionRemove", DISPATCH_LEVEL);
    FwCollection* collection = ResolveCollection(Collection, "WdfCollectionRemove");
    FwObject* item = ResolveAny(Item, "WdfCollectionRemove");
    if (!collection || !item) return;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(collection->Mutex);
        // Takes out the first match only: removing A from [A, B, A] leaves [B, A], and the second
        // A keeps its reference.
        auto it = std::find(collection->Items.begin(), collection->Items.end(), item);
        if (it != collection->Items.end()) {
            collection->Items.erase(it);
            found = true;
        }
    }
    if (!found) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfCollectionRemove", "the object is not in the collection");
        return;
    }
    // Released after the lock scope has ended, so that whatever the release sets off does not run
    // with this non-recursive mutex held.
    ReleaseReference(item);
}

VOID WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index) {
    VerifierRequireMaxIrql("WdfCollectionRemoveItem", DISPATCH_LEVEL);
    FwCollection* collection = ResolveCollection(Collection, "WdfCollectionRemoveItem");
    if (!collection) return;
    FwObject* item = nullptr;
    {
        std::lock_guard<std::mutex> guard(collection->Mutex);
        if (Index < collection->Items.size()) {
            // Later entries move down by one: removing index 1 from [A, B, C] leaves C at index 1.
            // To empty a collection, remove index 0 repeatedly.
            item = collection->Items[Index];
            collection->Items.erase(collection->Items.begin() + Index);
        }
    }
    // Add refuses objects that do not resolve, so a null item here means that the index was out of
    // range.
    if (!item) {
        VerifierReport(VERIFIER_RULE_WDF_USAGE, "WdfCollectionRemoveItem", "index beyond the collection");
        return;
    }
    ReleaseReference(item);
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection) {
    VerifierRequireMaxIrql("WdfCollectionGetCount", DISPATCH_LEVEL);
    FwCollection* collection = ResolveCollection(Collection, "WdfCollectionGetCount");
    if (!collection) return 0;
    std::lock_guard<std::mutex> guard(collection->Mutex);
    return (ULONG)collection->Items.size();
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index) {
    VerifierRequireMaxIrql("WdfCollectionGetItem", DISPATCH_LEVEL);
    FwCollection* collection = ResolveCollection(Collection, "WdfCollectionGetItem");
    if (!collection) return nullptr;
    std::lock_guard<std::mutex> guard(collection->Mutex);
    // No reference is added for the caller. An index past the end gives null without a report,
    // unlike in WdfCollectionRemoveItem, so a loop may run until it sees null.
    return Index < collection->Items.size() ? collection->Items[Index]->Handle : nullptr;
}
