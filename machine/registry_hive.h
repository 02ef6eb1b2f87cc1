// The machine's registry hive: the registry store kept in a text file of the machine's state
// directory, loaded at boot, saved atomically (temporary file, fsync, rename), and installed as the
// platform's registry while the machine runs.
//
// What a crash keeps follows the flush policy. Lazy (the default, as Windows saves its hives): a
// lazy writer saves the registry a configurable delay after the first unsaved change, ZwFlushKey
// (the store's flush) and Flush() save at once, a clean shutdown saves everything, and a crash
// loses what was not saved yet. Write-through saves every change before the registry call
// returns. Volatile keys are never saved.
//
// File format ("registry.hive", ASCII text, one item per line):
//   ; comment                           blank lines and lines starting with ';' are ignored
//   [\REGISTRY\MACHINE\SYSTEM]          a key by full path, parents first (a missing parent is created)
//   "name"=sz:"0\0"                     REG_SZ of even size: every UTF-16 unit stored (here a terminator)
//   "count"=dword:0x00000003            REG_DWORD of 4 bytes
//   "id"=qword:0x0000000000000002       REG_QWORD of 8 bytes
//   "blob"=binary:01 02 0a              REG_BINARY, hex bytes
//   @=hex(7):61 00 00 00                any other type or size: hex(type), hex bytes
//     5c 00 ...                         longer hex data continue on indented lines, 32 bytes each
// Strings and value names escape '\' and '"' with a backslash, a null unit as \0 and units
// outside printable ASCII as \uXXXX; '@' is the key's default value. Key names escape '%' and
// units outside printable ASCII as %XXXX.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/registry_store.h"

enum class RegistryFlushPolicy {
    WriteThrough,  // every change is saved before the registry call returns
    Lazy,          // changes are saved by the lazy writer, a flush or a clean shutdown
};

class RegistryHive {
public:
    static constexpr const char* kFileName = "registry.hive";
    // How long the lazy writer lets a change wait before it saves the registry, as Windows does.
    // DRUVEL_REGISTRY_LAZY_WRITE_MS sets another delay for the hives a process makes ("off": the
    // lazy writer never runs; the test runner sets that, so that what a crash keeps does not
    // depend on a test's speed).
    static constexpr std::chrono::milliseconds kDefaultLazyWriteDelay{5000};
    // A delay with which the lazy writer never runs: only flushes and clean shutdowns save.
    static constexpr std::chrono::milliseconds kLazyWriterOff = std::chrono::milliseconds::max();

    // A hive of the bare machine registry (see DefaultRegistry), not yet bound to a directory.
    RegistryHive();
    // Uninstalls the store when installed; keys still open count as deleted afterwards.
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    // Binds the hive to stateDir, a directory of a new machine, and saves the bare machine
    // registry there. STATUS_OBJECT_PATH_NOT_FOUND when stateDir is not a directory,
    // STATUS_REGISTRY_IO_FAILED when the file cannot be written.
    NTSTATUS Create(const std::string& stateDir, std::string* error = nullptr);

    // Binds the hive to stateDir and loads its hive file there. Failures leave the registry and
    // the binding as they were, with *error saying why: a path that is not a directory gives
    // STATUS_OBJECT_PATH_NOT_FOUND, a directory without a hive file STATUS_OBJECT_NAME_NOT_FOUND,
    // a file that does not parse STATUS_REGISTRY_CORRUPT (*error tells the line and the fault),
    // one that cannot be read STATUS_REGISTRY_IO_FAILED. A temporary file left by an interrupted
    // save is ignored.
    NTSTATUS Load(const std::string& stateDir, std::string* error = nullptr);

    // Saves the registry now, atomically. STATUS_INVALID_DEVICE_STATE before Load,
    // STATUS_REGISTRY_IO_FAILED when the file cannot be written (the previous file stays intact).
    // ZwFlushKey on any key of the store comes here.
    NTSTATUS Flush();

    // The machine crashed: the registry becomes what the hive file holds, so changes not yet saved
    // are lost (none in write-through mode). Keys open before count as deleted. Returns the
    // status of reading the file, as Load (STATUS_INVALID_DEVICE_STATE before Load).
    NTSTATUS Crash(std::string* error = nullptr);

    void SetFlushPolicy(RegistryFlushPolicy policy);
    RegistryFlushPolicy FlushPolicy() const;
    // The lazy writer's delay (kLazyWriterOff: it never runs). A change already waiting is saved
    // the new delay after it was made.
    void SetLazyWriteDelay(std::chrono::milliseconds delay);
    // True while a change waits for the lazy writer (nothing unsaved in write-through mode).
    bool HasUnsavedChanges() const;

    // Result of the last save (write-through or Flush); STATUS_SUCCESS before any.
    NTSTATUS LastSaveStatus() const;

    const std::shared_ptr<RegistryStore>& Store() const { return store_; }
    std::string FilePath() const;

    // Makes this hive's store the platform's registry, or stops it being so.
    void Install();
    void Uninstall();

private:
    NTSTATUS Reload(std::string* error);  // caller holds mutex_
    NTSTATUS Save();                      // caller holds mutex_
    void OnChanged();
    void LazyWriterLoop();

    const std::shared_ptr<RegistryStore> store_;
    mutable std::mutex mutex_;
    std::string stateDir_;                                            // guarded by mutex_
    RegistryFlushPolicy policy_ = RegistryFlushPolicy::Lazy;          // guarded by mutex_
    NTSTATUS lastSave_ = STATUS_SUCCESS;                              // guarded by mutex_
    std::chrono::milliseconds lazyDelay_;                             // guarded by mutex_
    bool unsaved_ = false;                                            // guarded by mutex_
    std::chrono::steady_clock::time_point changedAt_;                 // first unsaved change
    bool stopping_ = false;                                           // guarded by mutex_
    std::condition_variable wake_;
    std::thread lazyWriter_;  // started with the first lazily kept change
};

// The registry of a new machine: "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services",
// "\REGISTRY\MACHINE\SOFTWARE" and the hive roots.
RegistryKeySnapshot DefaultRegistry();

// The text of a hive file for a tree rooted at "\REGISTRY".
std::string HiveSerialize(const RegistryKeySnapshot& root);

// Reads the text of a hive file. STATUS_REGISTRY_CORRUPT with *error ("line N: ...") when it does
// not parse.
NTSTATUS HiveParse(std::string_view text, RegistryKeySnapshot* root, std::string* error);
