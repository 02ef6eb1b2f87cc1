// The kernel gate: a count of threads inside, and a flag that refuses new ones.
#include "machine/kernel_gate.h"

bool KernelGate::Enter() {
    inside_.fetch_add(1);
    if (open_.load()) return true;
    Leave();
    return false;
}

void KernelGate::Leave() {
    if (inside_.fetch_sub(1) == 1 && !open_.load()) {
        std::lock_guard<std::mutex> guard(mutex_);
        empty_.notify_all();
    }
}

void KernelGate::Open() { open_.store(true); }

void KernelGate::Close() { open_.store(false); }

void KernelGate::WaitUntilEmpty() {
    std::unique_lock<std::mutex> lock(mutex_);
    empty_.wait(lock, [this] { return inside_.load() == 0; });
}
