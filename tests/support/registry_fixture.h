// Support of the registry tests: short forms of the Zw* calls, and a fixture with a fresh registry
// store holding the services key of a machine, installed as the platform's registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_store.h"
#include "tests/support/druvel_test.h"

inline const std::u16string kServicesPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// A UNICODE_STRING over its own copy of the text.
class CountedString {
public:
    explicit CountedString(std::u16string text) : text_(std::move(text)) {
        string_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = static_cast<USHORT>(string_.Length + sizeof(WCHAR));
        string_.Buffer = text_.data();
    }
    CountedString(const CountedString&) = delete;
    CountedString& operator=(const CountedString&) = delete;
    PUNICODE_STRING Get() { return &string_; }

private:
    std::u16string text_;
    UNICODE_STRING string_;
};

// Short forms of the Zw* calls.
namespace registry_test {

inline NTSTATUS Open(const std::u16string& path, HANDLE* key, HANDLE root = nullptr,
                     ACCESS_MASK access = KEY_ALL_ACCESS) {
    CountedString name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.Get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
    return ZwOpenKey(key, access, &attributes);
}

inline NTSTATUS Create(const std::u16string& path, HANDLE* key, ULONG* disposition = nullptr, HANDLE root = nullptr,
                       ULONG options = REG_OPTION_NON_VOLATILE) {
    CountedString name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.Get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, disposition);
}

inline NTSTATUS Set(HANDLE key, const std::u16string& valueName, ULONG type, const void* data, ULONG size) {
    CountedString name(valueName);
    return ZwSetValueKey(key, name.Get(), 0, type, const_cast<void*>(data), size);
}

// Queries into a buffer of `length` bytes (filled with 0xCC first, so what is written shows).
inline NTSTATUS Query(HANDLE key, const std::u16string& valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                      ULONG length, std::vector<UCHAR>* buffer, ULONG* resultLength) {
    CountedString name(valueName);
    buffer->assign(length, 0xCC);
    return ZwQueryValueKey(key, name.Get(), informationClass, length ? buffer->data() : nullptr, length, resultLength);
}

// The data of a value read as KEY_VALUE_PARTIAL_INFORMATION, or the failure status.
inline NTSTATUS QueryData(HANDLE key, const std::u16string& valueName, ULONG* type, std::vector<UCHAR>* data) {
    std::vector<UCHAR> buffer;
    ULONG needed = 0;
    NTSTATUS status = Query(key, valueName, KeyValuePartialInformation, 0, &buffer, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) return status;
    status = Query(key, valueName, KeyValuePartialInformation, needed, &buffer, &needed);
    if (status != STATUS_SUCCESS) return status;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    *type = info->Type;
    data->assign(info->Data, info->Data + info->DataLength);
    return STATUS_SUCCESS;
}

}  // namespace registry_test

class RegistryTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        RegistryKeyRef services;
        ASSERT_EQ(store_->CreateKeyPath(kServicesPath, &services), STATUS_SUCCESS);
        RegistryInstallStore(store_);
    }
    void TearDown() override {
        RegistryInstallStore(nullptr);
        DruvelTest::TearDown();
    }

    const std::shared_ptr<RegistryStore> store_ = RegistryStore::Create();
};

inline std::vector<UCHAR> BytesOf(const void* data, size_t size) {
    const UCHAR* bytes = static_cast<const UCHAR*>(data);
    return std::vector<UCHAR>(bytes, bytes + size);
}

// The bytes of a string literal with its terminating null.
template <size_t N>
std::vector<UCHAR> StringBytes(const char16_t (&text)[N]) {
    return BytesOf(text, N * sizeof(char16_t));
}
