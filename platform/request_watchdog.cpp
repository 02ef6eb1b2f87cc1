// The request watchdog: a request that stays with the driver (presented and neither completed nor
// forgotten) longer than the configured limit is reported with what it asks, its device, how long
// it has been out and the driver's last trace records, and the process ends at once, so a
// forgotten completion fails the running test fast and says where instead of hanging it. Runs on a
// thread of its own that scans the handle table's slots and never touches a request.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/framework_internal.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "platform/tracing.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace framework_internal {

std::atomic<uint64_t> g_watchdogLimitNs{0};

void WatchdogStamp(FwRequest* request) {
    uint64_t handle = (uint64_t)request->Handle;
    Slot& slot = *SlotAt(IndexOf(request->Handle));
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->Irp);
    slot.Major.store(stack->MajorFunction, std::memory_order_relaxed);
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
            slot.CodeOrLength.store(stack->Parameters.Read.Length, std::memory_order_relaxed);
            slot.Offset.store(stack->Parameters.Read.ByteOffset.QuadPart, std::memory_order_relaxed);
            break;
        case IRP_MJ_WRITE:
            slot.CodeOrLength.store(stack->Parameters.Write.Length, std::memory_order_relaxed);
            slot.Offset.store(stack->Parameters.Write.ByteOffset.QuadPart, std::memory_order_relaxed);
            break;
        default:
            slot.CodeOrLength.store(stack->Parameters.DeviceIoControl.IoControlCode, std::memory_order_relaxed);
            break;
    }
    slot.PresentedNs.store(HostNowNanoseconds(), std::memory_order_relaxed);
    slot.WatchedGeneration.store((uint32_t)(handle >> 32), std::memory_order_release);
}

namespace {

std::string RequestText(const Slot& slot, uint32_t index, uint32_t generation) {
    std::ostringstream text;
    text << "WDFREQUEST " << (void*)(((uint64_t)generation << 32) | ((uint64_t)index << 8) | TypeTag(ObjectType::Request)) << " (";
    uint8_t major = slot.Major.load(std::memory_order_relaxed);
    switch (major) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            text << (major == IRP_MJ_READ ? "read" : "write") << " of " << slot.CodeOrLength.load() << " bytes at offset "
                 << slot.Offset.load();
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            text << (major == IRP_MJ_DEVICE_CONTROL ? "device control 0x" : "internal device control 0x") << std::hex
                 << slot.CodeOrLength.load() << std::dec;
            break;
        default:
            text << "major function " << (int)major;
            break;
    }
    return text.str() + ")";
}

// The device by the first name found from it down its stack.
std::string DeviceText(const FwObject* object) {
    auto* device = static_cast<const FwDevice*>(object);
    if (!device || !device->DeviceObject) return "an unknown device";
    std::string kind = device->IsControl ? "control device" : device->IsFilter ? "filter device" : "device";
    for (PDEVICE_OBJECT below = device->DeviceObject; below; below = IoGetLowerDevice(below)) {
        std::u16string name = IoDeviceName(below);
        if (name.empty()) continue;
        return kind + (below == device->DeviceObject ? " " : " over ") + HostNarrow(name);
    }
    return kind + " (unnamed)";
}

std::string LastTraceText() {
    constexpr size_t kShown = 10;
    std::vector<TraceRecord> records = TraceLogRecords();
    if (records.empty()) return " (no trace records)";
    std::string text;
    for (size_t i = records.size() > kShown ? records.size() - kShown : 0; i < records.size(); ++i) {
        text += "\n  [" + std::string(records[i].Level <= TRACE_LEVEL_ERROR ? "error" : "verbose") + "] " +
                records[i].Function + ": " + records[i].Text;
    }
    return text;
}

// Reports every request past the limit; true when one was reported and no capture took it.
bool ScanOnce(uint64_t limitNs) {
    if (KernelHalted()) return false;  // a crashed kernel's requests never complete
    uint64_t now = HostNowNanoseconds();
    bool fatal = false;
    for (uint32_t index = 0, end = SlotCount(); index < end; ++index) {
        Slot& slot = *SlotAt(index);
        uint32_t generation = slot.Generation.load(std::memory_order_acquire);
        if (slot.State.load(std::memory_order_acquire) != SlotState::Live ||
            slot.Type.load(std::memory_order_relaxed) != ObjectType::Request ||
            slot.WatchedGeneration.load(std::memory_order_acquire) != generation) {
            continue;
        }
        uint64_t presented = slot.PresentedNs.load(std::memory_order_relaxed);
        // A request stamped after this scan read the clock is younger than the scan.
        if (presented == 0 || presented >= now || now - presented <= limitNs) continue;
        if (!slot.PresentedNs.compare_exchange_strong(presented, 0)) continue;  // reported once
        std::ostringstream text;
        text << RequestText(slot, index, generation) << " on the " << DeviceText(slot.Device.load())
             << " has been with the driver for " << (now - presented) / 1000000 << " ms (limit " << limitNs / 1000000
             << " ms): completed by nobody; the driver's last trace records:" << LastTraceText();
        if (!verifier_internal::Report(VERIFIER_RULE_REQUEST_TIMEOUT, "request watchdog", text.str())) {
            fprintf(stderr, "VERIFIER VIOLATION %s in request watchdog: %s\n", VERIFIER_RULE_REQUEST_TIMEOUT,
                    text.str().c_str());
            fatal = true;
        }
    }
    return fatal;
}

class Watchdog {
public:
    uint64_t Arm(uint64_t limitNs) {
        std::lock_guard<std::mutex> guard(mutex_);
        uint64_t previous = g_watchdogLimitNs.exchange(limitNs);
        if (limitNs != 0 && !thread_.joinable()) thread_ = std::thread([this] { Run(); });
        wake_.notify_all();
        return previous;
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            uint64_t limitNs = g_watchdogLimitNs.load();
            uint64_t periodMs = limitNs == 0 ? 1000 : std::max<uint64_t>(1, std::min<uint64_t>(limitNs / 4000000, 250));
            wake_.wait_for(lock, std::chrono::milliseconds(periodMs));
            if (stopping_ || limitNs == 0) continue;
            lock.unlock();
            // The test that forgot the request would hang until its runner's timeout: end it now.
            if (ScanOnce(limitNs)) {
                fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stopping_ = false;
};

Watchdog g_watchdog;

}  // namespace
}  // namespace framework_internal

uint64_t VerifierSetRequestWatchdog(uint64_t milliseconds) {
    return framework_internal::g_watchdog.Arm(milliseconds * 1000000) / 1000000;
}
