// The registry behind the Zw* key operations: an in-memory tree of keys holding typed values.
// Key and value names are case-insensitive and case-preserving; values keep the order in which
// they were first written, subkeys are kept sorted by name. The machine owns a store, loads it from
// and saves it to its hive file, and installs it as the platform's registry; every change to a
// persistent (non-volatile) key calls the store's change hook so the owner can save it.
//
// Paths: an absolute path starts with a backslash and names the root "\REGISTRY" first
// ("\Registry\Machine\System"); a relative path names keys below a base key ("Services\Druvel").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt_status.h"

// Longest key name (one path component) and value name, in characters.
constexpr size_t kRegistryMaxKeyNameChars = 255;
constexpr size_t kRegistryMaxValueNameChars = 16383;
// Deepest key below "\REGISTRY" (a deeper create gives STATUS_INVALID_PARAMETER).
constexpr size_t kRegistryMaxDepth = 512;

struct RegistryValueData {
    std::u16string Name;  // as first written; empty for the key's default value
    ULONG Type = 0;       // REG_* type as written; the data are kept as opaque bytes
    std::vector<UCHAR> Data;

    bool operator==(const RegistryValueData&) const = default;
};

// A detached copy of a key and everything below it.
struct RegistryKeySnapshot {
    std::u16string Name;
    std::vector<RegistryValueData> Values;     // in the order they were first written
    std::vector<RegistryKeySnapshot> Subkeys;  // sorted by name, case-insensitively

    bool operator==(const RegistryKeySnapshot&) const = default;
};

// A key of a store. It stays valid while referenced, also after the key was deleted (operations
// on it then give STATUS_KEY_DELETED).
struct RegistryNode;
using RegistryKeyRef = std::shared_ptr<RegistryNode>;

class RegistryStore : public std::enable_shared_from_this<RegistryStore> {
public:
    // A store holding the bare namespace: "\REGISTRY" with the hive roots "MACHINE" and "USER",
    // which cannot be deleted.
    static std::shared_ptr<RegistryStore> Create();
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Opens the key at path: absolute when base is null, else relative to base (an empty path
    // opens base itself). STATUS_OBJECT_NAME_NOT_FOUND when a key on the way is missing,
    // STATUS_OBJECT_PATH_NOT_FOUND for an absolute path outside "\REGISTRY",
    // STATUS_OBJECT_PATH_SYNTAX_BAD for a relative path without base or an absolute one with,
    // STATUS_OBJECT_NAME_INVALID for an empty or overlong component, STATUS_KEY_DELETED when base
    // was deleted.
    NTSTATUS OpenKey(const RegistryKeyRef& base, std::u16string_view path, RegistryKeyRef* key) const;

    // Opens the key at path or creates its last component (the keys above it must exist, as
    // for OpenKey). *created tells which happened. A persistent key cannot be created below a
    // volatile one (STATUS_CHILD_MUST_BE_VOLATILE); an existing key keeps its volatility.
    NTSTATUS CreateKey(const RegistryKeyRef& base, std::u16string_view path, bool isVolatile, RegistryKeyRef* key,
                       bool* created);

    // Creates every missing persistent key along an absolute path (set-up of a machine and tests).
    NTSTATUS CreateKeyPath(std::u16string_view absolutePath, RegistryKeyRef* key);

    // STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
    NTSTATUS QueryValue(const RegistryKeyRef& key, std::u16string_view name, RegistryValueData* value) const;
    // Creates or replaces the value; a replaced value keeps its place in the order.
    NTSTATUS SetValue(const RegistryKeyRef& key, std::u16string_view name, ULONG type, const void* data, size_t size);
    // STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
    NTSTATUS DeleteValue(const RegistryKeyRef& key, std::u16string_view name);
    // Deletes a key without subkeys (else STATUS_CANNOT_DELETE, as for the hive roots).
    NTSTATUS DeleteKey(const RegistryKeyRef& key);

    // Full path of a key as stored ("\REGISTRY\MACHINE\System"); a deleted key gives its own name.
    std::u16string PathOf(const RegistryKeyRef& key) const;
    bool IsVolatile(const RegistryKeyRef& key) const;

    // The persistent keys of the whole tree, from "\REGISTRY" down (volatile keys are left out).
    RegistryKeySnapshot Snapshot() const;
    // A key and the persistent keys below it.
    RegistryKeySnapshot Snapshot(const RegistryKeyRef& key) const;
    // Replaces the whole tree by root (named "REGISTRY"); keys of the old tree count as deleted.
    // The hive roots are added when root lacks them. STATUS_REGISTRY_CORRUPT (tree unchanged) for a
    // root of another name, an invalid or duplicate name. Does not call the change hook.
    NTSTATUS Replace(const RegistryKeySnapshot& root);

    // Called after every change to a persistent key, on the changing thread, with no lock held.
    void SetChangedHook(std::function<void()> hook);
    // Called by Flush, on the flushing thread, with no lock held; its status is Flush's.
    void SetFlushHook(std::function<NTSTATUS()> hook);
    // Asks the owner to save the store now (ZwFlushKey): STATUS_KEY_DELETED for a deleted key,
    // STATUS_SUCCESS without a flush hook.
    NTSTATUS Flush(const RegistryKeyRef& key);

    // Ends the store's service: every key counts as deleted and the hook is dropped. Keys still
    // referenced through open handles then fail with STATUS_KEY_DELETED.
    void Detach();

private:
    RegistryStore();
    void NotifyChanged(bool persistentChange) const;

    mutable std::mutex mutex_;
    RegistryKeyRef root_;            // "\REGISTRY"; guarded by mutex_
    std::function<void()> changed_;  // guarded by mutex_
    std::function<NTSTATUS()> flush_;  // guarded by mutex_
};

// Installs the store in which absolute paths are resolved (null: none, then every absolute open
// fails with STATUS_OBJECT_NAME_NOT_FOUND). Returns the store installed before.
std::shared_ptr<RegistryStore> RegistryInstallStore(std::shared_ptr<RegistryStore> store);
std::shared_ptr<RegistryStore> RegistryInstalledStore();
