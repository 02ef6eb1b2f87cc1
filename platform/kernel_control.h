// The kernel as a whole, as the simulated host drives it: waits inside the kernel, halting them all
// when the machine crashes, and discarding everything the kernel holds (device and driver
// objects, framework objects, pool, kernel handles) without running a single callback.
#pragma once

#include <atomic>
#include <cstdint>

// An event threads inside the kernel wait on. A wait ends when the event is set, or, within a few
// milliseconds, when the kernel that was running when the event was made has halted (also after
// its discard). Set and Wait take no lock: a set that finds no sleeper makes no system call, and a
// sleeper is woken once, with nothing left to block on.
class KernelEvent {
public:
    KernelEvent();
    void Set();
    void Clear();
    // True when the event was set, false when its kernel halted first.
    bool Wait();

private:
    bool KernelGone() const;

    const uint64_t epoch_;  // the kernel's halt count when the event was made
    std::atomic<uint32_t> state_{0};  // kIdle, kSleeping (a waiter may be asleep on it) or kSignaled
};

// Ends every current and future KernelEvent wait with false (a crash: nothing will complete).
void KernelHalt();
namespace kernel_control_internal {
extern std::atomic<bool> g_halted;
}  // namespace kernel_control_internal
// Read on every IRP completion and queue presentation.
inline bool KernelHalted() { return kernel_control_internal::g_halted.load(); }

// Forgets the whole kernel without callbacks: framework objects, device and driver objects,
// symbolic links, shutdown registrations, device interfaces, pool blocks, kernel handles and the
// lock-order graph; then un-halts, ready for the next boot. Only when no thread runs kernel code.
void KernelDiscard();

// Lets a unit forget its own kernel state on KernelDiscard (registered once, at start-up).
void KernelRegisterDiscardHook(void (*hook)());
