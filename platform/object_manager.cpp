// The kernel handle table: handles handed out by Zw* opens and creates, ZwClose, and the
// verifier's checkpoint of handles left open.
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "platform/object_manager.h"
#include "platform/object_manager_internal.h"
#include "platform/verifier.h"

namespace {

// Kernel handles have the top bit set and are multiples of four, as the kernel's own.
constexpr uint64_t kFirstHandle = 0xFFFFFFFF80000004ull;
constexpr uint64_t kHandleStep = 4;

std::mutex g_tableMutex;
uint64_t g_nextHandle = kFirstHandle;                       // guarded by g_tableMutex
std::map<HANDLE, std::shared_ptr<KernelObject>> g_handles;  // guarded by g_tableMutex

// Empties the table; the objects are released after the lock is dropped, since releasing one
// may run its close work.
std::map<HANDLE, std::shared_ptr<KernelObject>> TakeAllHandles() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    return std::exchange(g_handles, {});
}

}  // namespace

namespace object_manager_internal {

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(g_nextHandle));
    g_nextHandle += kHandleStep;
    g_handles.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    auto it = g_handles.find(handle);
    return it == g_handles.end() ? nullptr : it->second;
}

}  // namespace object_manager_internal

NTSTATUS ZwClose(HANDLE Handle) {
    VerifierRequirePassive("ZwClose");
    // An injected failure is reported after the handle is gone, as a close that fails still
    // releases the handle: callers that cannot retry leak nothing.
    NTSTATUS injected = FaultSiteCheck("ZwClose");
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        auto it = g_handles.find(Handle);
        if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
        object = std::move(it->second);
        g_handles.erase(it);
    }
    return injected;
}

size_t VerifierCheckpointHandles(const char* where) {
    auto leaked = TakeAllHandles();
    if (leaked.empty()) return 0;
    std::string message = std::to_string(leaked.size()) + " kernel handle(s) open at " + (where ? where : "?") + ":";
    for (const auto& [handle, object] : leaked) {
        char value[32];
        snprintf(value, sizeof(value), "%p", handle);
        message += std::string(" ") + value + " " + object->TypeName() + " " + object->Describe() + ";";
    }
    VerifierReport(VERIFIER_RULE_HANDLE_LEAK, where, message);
    return leaked.size();
}

size_t VerifierOpenHandleCount() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    return g_handles.size();
}

void VerifierDiscardHandles() { TakeAllHandles(); }
