// The boot-failure guard a filter driver keeps in its service key, read and reset as an
// administrator does with the registry editor: BSODTolerenceCounter counts the loads since the
// last orderly shutdown (decimal UTF-16 text, with or without its terminator), and a load that
// finds it at the limit leaves the driver loaded but filtering nothing.
#pragma once

#include <string>

#include "platform/registry_store.h"

// The count at which the guard keeps the driver inactive.
constexpr ULONG kDriverBootGuardLimit = 3;
inline constexpr char16_t kDriverBootGuardValue[] = u"BSODTolerenceCounter";

struct DriverBootGuard {
    bool HasCount = false;  // the value exists and starts with a decimal digit
    ULONG Count = 0;
    // The count stands at the limit: with the driver loaded but filtering nothing, the guard
    // disabled it at this boot; with the machine down, it will at the next boot.
    bool AtLimit = false;
};

// The guard of the driver whose service key is serviceKeyPath.
DriverBootGuard ReadDriverBootGuard(const RegistryStore& store, const std::u16string& serviceKeyPath);

// Sets the count back to "0" (with its terminator), as an orderly shutdown does: the next load
// is active again. STATUS_OBJECT_NAME_NOT_FOUND when the service key does not exist.
NTSTATUS RearmDriverBootGuard(RegistryStore& store, const std::u16string& serviceKeyPath);
