// The door between the simulated host and the kernel: every call the machine makes into kernel
// code (I/O at a stack's top, user-mode requests, Plug and Play) passes through it, so a crash can
// close it and wait until no thread is left inside before the kernel is discarded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class KernelGate {
public:
    // False when the gate is closed (the machine is off or crashing): the call must not enter.
    bool Enter();
    void Leave();
    void Open();
    // Refuses new entries; threads already inside go on.
    void Close();
    // Returns once no thread is inside.
    void WaitUntilEmpty();

private:
    std::atomic<bool> open_{false};
    std::atomic<int> inside_{0};
    std::mutex mutex_;
    std::condition_variable empty_;
};

// Enters the gate for a scope.
class GateScope {
public:
    explicit GateScope(KernelGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~GateScope() {
        if (entered_) gate_.Leave();
    }
    GateScope(const GateScope&) = delete;
    GateScope& operator=(const GateScope&) = delete;
    bool Entered() const { return entered_; }

private:
    KernelGate& gate_;
    const bool entered_;
};
