// The boot-failure guard of a driver's service key, read and reset from outside the driver.
#include "machine/boot_guard.h"

#include "platform/registry.h"

DriverBootGuard ReadDriverBootGuard(const RegistryStore& store, const std::u16string& serviceKeyPath) {
    DriverBootGuard guard;
    RegistryKeyRef key;
    RegistryValueData value;
    if (store.OpenKey(nullptr, serviceKeyPath, &key) != STATUS_SUCCESS ||
        store.QueryValue(key, kDriverBootGuardValue, &value) != STATUS_SUCCESS) {
        return guard;
    }
    // The digits up to the first other unit, as the driver reads them.
    ULONG64 count = 0;
    size_t digits = 0;
    for (size_t i = 0; i + 1 < value.Data.size(); i += 2, ++digits) {
        const char16_t unit = (char16_t)(value.Data[i] | value.Data[i + 1] << 8);
        if (unit < u'0' || unit > u'9' || count > 0xFFFFFFFFull) break;
        count = count * 10 + (unit - u'0');
    }
    if (digits == 0 || count > 0xFFFFFFFFull) return guard;
    guard.HasCount = true;
    guard.Count = (ULONG)count;
    guard.AtLimit = guard.Count == kDriverBootGuardLimit;
    return guard;
}

NTSTATUS RearmDriverBootGuard(RegistryStore& store, const std::u16string& serviceKeyPath) {
    RegistryKeyRef key;
    NTSTATUS status = store.OpenKey(nullptr, serviceKeyPath, &key);
    if (status != STATUS_SUCCESS) return status;
    static const char16_t kReset[] = u"0";
    return store.SetValue(key, kDriverBootGuardValue, REG_SZ, kReset, sizeof(kReset));
}
