// The kernel handle table, shared by the platform units whose Zw* operations hand out handles
// (registry keys, files). A handle refers to one object; the object lives while a handle or a
// caller's reference holds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/nt_status.h"
#include "platform/nt_types.h"
#include "platform/verifier.h"

// An object a kernel handle can refer to.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Object type as the object manager names it ("Key", "File").
    virtual const char* TypeName() const = 0;
    // The object's name, for leak reports.
    virtual std::string Describe() const = 0;
};

namespace object_manager_internal {

// Enters the object in the handle table and returns its new handle. Handle values are never
// reused, so a stale handle is always recognised.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object the handle refers to, or null when the handle is not open.
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);

// Resolves a handle to an object of type T: STATUS_INVALID_HANDLE when the handle is not open,
// STATUS_OBJECT_TYPE_MISMATCH when it refers to an object of another type.
template <class T>
NTSTATUS ReferenceHandleAs(HANDLE handle, std::shared_ptr<T>* object) {
    std::shared_ptr<KernelObject> any = ReferenceHandle(handle);
    if (!any) return STATUS_INVALID_HANDLE;
    *object = std::dynamic_pointer_cast<T>(any);
    return *object ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

// The entry checks of a Zw* operation that hands out or uses handles: PASSIVE_LEVEL, then the
// operation's fault site.
inline NTSTATUS EnterPassiveOperation(const char* call) {
    VerifierRequirePassive(call);
    return FaultSiteCheck(call);
}

// The characters of a counted string; false when it is malformed (odd length, or characters
// without a buffer).
inline bool CountedStringView(PCUNICODE_STRING string, std::u16string_view* view) {
    if (string == nullptr || (string->Length & 1) != 0 || (string->Length != 0 && string->Buffer == nullptr)) {
        return false;
    }
    *view = std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
    return true;
}

}  // namespace object_manager_internal
