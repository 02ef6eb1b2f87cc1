// Kernel waits that a crash interrupts, and the discarding of a crashed kernel.
#include "platform/kernel_control.h"

#include <atomic>
#include <set>
#include <vector>

#include "platform/framework_internal.h"
#include "platform/io_internal.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace {

std::atomic<bool> g_halted{false};
std::atomic<uint64_t> g_halts{0};  // kernels halted so far
std::mutex g_waitersMutex;
std::set<KernelEvent*> g_waiters;  // events with a thread waiting, guarded by g_waitersMutex

std::mutex g_hooksMutex;
std::vector<void (*)()>& Hooks() {
    static std::vector<void (*)()> hooks;  // guarded by g_hooksMutex
    return hooks;
}

}  // namespace

KernelEvent::KernelEvent() : epoch_(g_halts.load()) {}

bool KernelEvent::KernelGone() const { return g_halted.load() || g_halts.load() != epoch_; }

void KernelEvent::Set() {
    std::lock_guard<std::mutex> guard(mutex_);
    signaled_ = true;
    changed_.notify_all();
}

void KernelEvent::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    signaled_ = false;
}

bool KernelEvent::Wait() {
    {
        std::lock_guard<std::mutex> guard(g_waitersMutex);
        g_waiters.insert(this);
    }
    bool signaled;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return signaled_ || KernelGone(); });
        signaled = signaled_;
    }
    std::lock_guard<std::mutex> guard(g_waitersMutex);
    g_waiters.erase(this);
    return signaled;
}

void KernelHalt() {
    g_halted.store(true);
    g_halts.fetch_add(1);
    std::lock_guard<std::mutex> guard(g_waitersMutex);
    for (KernelEvent* event : g_waiters) {
        std::lock_guard<std::mutex> eventGuard(event->mutex_);
        event->changed_.notify_all();
    }
}

bool KernelHalted() { return g_halted.load(); }

void KernelDiscard() {
    framework_internal::DiscardAll();
    io_internal::DiscardAll();
    std::vector<void (*)()> hooks;
    {
        std::lock_guard<std::mutex> guard(g_hooksMutex);
        hooks = Hooks();
    }
    for (auto hook : hooks) hook();
    VerifierDiscardHandles();
    verifier_internal::PoolReset();
    verifier_internal::LockGraphReset();
    g_halted.store(false);
}

void KernelRegisterDiscardHook(void (*hook)()) {
    std::lock_guard<std::mutex> guard(g_hooksMutex);
    Hooks().push_back(hook);
}
