// Kernel registry operations over the installed registry store: argument and handle checks, the
// access a key handle was opened with, the information layouts of ZwQueryValueKey, the PASSIVE_LEVEL
// rule and one fault-injection site per operation.
#include "platform/registry.h"

#include <cstring>
#include <string_view>

#include "platform/host.h"
#include "platform/object_manager_internal.h"
#include "platform/registry_store.h"
#include "platform/security.h"
#include "platform/verifier.h"

namespace {

// An open key: the store it belongs to, the key, and the access granted at open.
class RegistryKeyObject final : public KernelObject {
public:
    RegistryKeyObject(std::shared_ptr<RegistryStore> store, RegistryKeyRef key, ACCESS_MASK access)
        : Store(std::move(store)), Key(std::move(key)), GrantedAccess(access), path_(Store->PathOf(Key)) {}

    const char* TypeName() const override { return "Key"; }
    std::string Describe() const override { return HostNarrow(path_); }

    const std::shared_ptr<RegistryStore> Store;
    const RegistryKeyRef Key;
    const ACCESS_MASK GrantedAccess;

private:
    const std::u16string path_;  // as opened, for leak reports
};

// Generic rights and MAXIMUM_ALLOWED mapped onto the key rights (there is no security model).
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~(MAXIMUM_ALLOWED | GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
    if (desired & (MAXIMUM_ALLOWED | GENERIC_ALL)) granted |= KEY_ALL_ACCESS;
    if (desired & GENERIC_READ) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
    return granted;
}

// A counted string argument as a view; false when it is malformed (odd length, no buffer).

// Entry of an operation on an open key: PASSIVE_LEVEL and the fault site, then the key handle resolved and
// checked to grant the access the operation needs.
NTSTATUS EnterKeyOperation(const char* call, HANDLE handle, ACCESS_MASK needed, std::shared_ptr<RegistryKeyObject>* key) {
    NTSTATUS status = object_manager_internal::EnterPassiveOperation(call);
    if (status != STATUS_SUCCESS) return status;
    status = object_manager_internal::ReferenceHandleAs(handle, key);
    if (status != STATUS_SUCCESS) return status;
    return ((*key)->GrantedAccess & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// The common path of ZwOpenKey and ZwCreateKey. The handle is cleared before anything can fail,
// an injected failure included, so callers can tell whether they have a key to close.
NTSTATUS OpenOrCreateKey(const char* call, PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                         bool create, ULONG createOptions, PULONG disposition) {
    VerifierRequirePassive(call);
    if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    NTSTATUS status = FaultSiteCheck(call);
    if (status != STATUS_SUCCESS) return status;
    if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        (attributes->Attributes & ~OBJ_VALID_ATTRIBUTES) != 0 || (createOptions & ~REG_OPTION_VOLATILE) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view path;
    if (!object_manager_internal::CountedStringView(attributes->ObjectName, &path)) return STATUS_OBJECT_NAME_INVALID;

    std::shared_ptr<RegistryStore> store;
    RegistryKeyRef base;
    if (attributes->RootDirectory != nullptr) {
        std::shared_ptr<RegistryKeyObject> root;
        status = object_manager_internal::ReferenceHandleAs(attributes->RootDirectory, &root);
        if (status != STATUS_SUCCESS) return status;
        store = root->Store;
        base = root->Key;
    } else {
        store = RegistryInstalledStore();
        if (!store) return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    RegistryKeyRef key;
    bool created = false;
    bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
    status = create ? store->CreateKey(base, path, isVolatile, &key, &created) : store->OpenKey(base, path, &key);
    if (status != STATUS_SUCCESS) return status;
    *keyHandle = object_manager_internal::InsertHandle(
        std::make_shared<RegistryKeyObject>(std::move(store), std::move(key), MapAccess(desiredAccess)));
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// Where the parts of a value information structure lie; offset 0 means "not part of it".
struct ValueInformationLayout {
    ULONG FixedLength;  // the structure up to its variable part
    ULONG NameOffset;
    ULONG DataOffset;
    ULONG TotalLength;
};

bool LayoutOf(KEY_VALUE_INFORMATION_CLASS informationClass, ULONG nameLength, ULONG dataLength,
              ValueInformationLayout* layout) {
    switch (informationClass) {
        case KeyValueBasicInformation: {
            ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            *layout = {fixed, fixed, 0, fixed + nameLength};
            return true;
        }
        case KeyValuePartialInformation: {
            ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            *layout = {fixed, 0, fixed, fixed + dataLength};
            return true;
        }
        case KeyValueFullInformation: {
            ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            ULONG dataOffset = (fixed + nameLength + 3) & ~3u;
            *layout = {fixed, fixed, dataOffset, dataOffset + dataLength};
            return true;
        }
    }
    return false;
}

void PutUlong(UCHAR* buffer, size_t offset, ULONG value) { memcpy(buffer + offset, &value, sizeof(value)); }

// Writes the fixed part of the structure (which fits in the buffer).
void WriteFixedPart(KEY_VALUE_INFORMATION_CLASS informationClass, const RegistryValueData& value,
                    const ValueInformationLayout& layout, ULONG nameLength, UCHAR* buffer) {
    ULONG dataLength = static_cast<ULONG>(value.Data.size());
    PutUlong(buffer, 0, 0);  // TitleIndex
    PutUlong(buffer, 4, value.Type);
    switch (informationClass) {
        case KeyValueBasicInformation:
            PutUlong(buffer, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameLength);
            break;
        case KeyValuePartialInformation:
            PutUlong(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataLength);
            break;
        case KeyValueFullInformation:
            PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), layout.DataOffset);
            PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataLength);
            PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameLength);
            break;
    }
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenOrCreateKey("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, false, REG_OPTION_NON_VOLATILE,
                           nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    return OpenOrCreateKey("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
    std::shared_ptr<RegistryKeyObject> key;
    NTSTATUS status = EnterKeyOperation("ZwQueryValueKey", KeyHandle, KEY_QUERY_VALUE, &key);
    if (status != STATUS_SUCCESS) return status;
    std::u16string_view name;
    ValueInformationLayout layout;
    if (ResultLength == nullptr || !object_manager_internal::CountedStringView(ValueName, &name) || !LayoutOf(KeyValueInformationClass, 0, 0, &layout)) {
        return STATUS_INVALID_PARAMETER;
    }

    RegistryValueData value;
    status = key->Store->QueryValue(key->Key, name, &value);
    if (status != STATUS_SUCCESS) return status;

    // The stored spelling of the name is returned, as the registry keeps it.
    ULONG nameLength = static_cast<ULONG>(value.Name.size() * sizeof(WCHAR));
    LayoutOf(KeyValueInformationClass, nameLength, static_cast<ULONG>(value.Data.size()), &layout);
    *ResultLength = layout.TotalLength;
    if (Length < layout.FixedLength) return STATUS_BUFFER_TOO_SMALL;
    if (KeyValueInformation == nullptr) return STATUS_INVALID_PARAMETER;

    UCHAR* buffer = static_cast<UCHAR*>(KeyValueInformation);
    WriteFixedPart(KeyValueInformationClass, value, layout, nameLength, buffer);
    if (layout.NameOffset != 0) {
        ULONG room = Length - layout.NameOffset;
        memcpy(buffer + layout.NameOffset, value.Name.data(), nameLength < room ? nameLength : room);
    }
    if (Length < layout.TotalLength) return STATUS_BUFFER_OVERFLOW;
    if (layout.DataOffset != 0 && !value.Data.empty()) {
        memcpy(buffer + layout.DataOffset, value.Data.data(), value.Data.size());
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    std::shared_ptr<RegistryKeyObject> key;
    NTSTATUS status = EnterKeyOperation("ZwSetValueKey", KeyHandle, KEY_SET_VALUE, &key);
    if (status != STATUS_SUCCESS) return status;
    std::u16string_view name;
    if (!object_manager_internal::CountedStringView(ValueName, &name) || (DataSize != 0 && Data == nullptr)) return STATUS_INVALID_PARAMETER;
    return key->Store->SetValue(key->Key, name, Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    std::shared_ptr<RegistryKeyObject> key;
    NTSTATUS status = EnterKeyOperation("ZwDeleteValueKey", KeyHandle, KEY_SET_VALUE, &key);
    if (status != STATUS_SUCCESS) return status;
    std::u16string_view name;
    if (!object_manager_internal::CountedStringView(ValueName, &name)) return STATUS_INVALID_PARAMETER;
    return key->Store->DeleteValue(key->Key, name);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    std::shared_ptr<RegistryKeyObject> key;
    NTSTATUS status = EnterKeyOperation("ZwDeleteKey", KeyHandle, DELETE, &key);
    if (status != STATUS_SUCCESS) return status;
    return key->Store->DeleteKey(key->Key);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    std::shared_ptr<RegistryKeyObject> key;
    NTSTATUS status = EnterKeyOperation("ZwFlushKey", KeyHandle, 0, &key);
    if (status != STATUS_SUCCESS) return status;
    return key->Store->Flush(key->Key);
}
