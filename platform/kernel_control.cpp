// Kernel waits that a crash interrupts, and the discarding of a crashed kernel.
#include "platform/kernel_control.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/framework_internal.h"
#include "platform/host.h"
#include "platform/io_internal.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

std::atomic<bool> kernel_control_internal::g_halted{false};

namespace {

using kernel_control_internal::g_halted;
std::atomic<uint64_t> g_halts{0};  // kernels halted so far

constexpr uint32_t kIdle = 0;
constexpr uint32_t kSleeping = 1;
constexpr uint32_t kSignaled = 2;
// How often a sleeping waiter looks whether its kernel halted.
constexpr uint64_t kHaltPollNs = 5'000'000;

std::mutex g_hooksMutex;
std::vector<void (*)()>& Hooks() {
    static std::vector<void (*)()> hooks;  // guarded by g_hooksMutex
    return hooks;
}

const volatile uint32_t* Word(const std::atomic<uint32_t>& state) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the state is a plain word");
    return reinterpret_cast<const volatile uint32_t*>(&state);
}

}  // namespace

KernelEvent::KernelEvent() : epoch_(g_halts.load()) {}

bool KernelEvent::KernelGone() const { return g_halted.load() || g_halts.load() != epoch_; }

void KernelEvent::Set() {
    // The waiter may return and destroy the event as soon as it sees kSignaled: the wake that
    // follows only passes the address to the host.
    const volatile uint32_t* word = Word(state_);
    if (state_.exchange(kSignaled, std::memory_order_acq_rel) == kSleeping) HostWakeWordWaiters(word);
}

void KernelEvent::Clear() {
    uint32_t signaled = kSignaled;
    state_.compare_exchange_strong(signaled, kIdle, std::memory_order_acq_rel);
}

bool KernelEvent::Wait() {
    for (;;) {
        uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kSignaled) return true;
        if (KernelGone()) return false;
        if (state == kIdle && !state_.compare_exchange_weak(state, kSleeping, std::memory_order_acq_rel)) continue;
        HostWaitOnWord(Word(state_), kSleeping, kHaltPollNs);
    }
}

void KernelHalt() {
    g_halted.store(true);
    g_halts.fetch_add(1);
}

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
