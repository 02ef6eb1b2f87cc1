// System buffers of buffered device controls with poison and a guard page. A fault on a watched
// guard page is taken by a SIGSEGV handler that opens the page (filled with poison) so the driver
// goes on, and records the address for the buffer's release to report; any other fault goes to the
// handler that was installed before.
#include "platform/system_buffer.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/verifier.h"

namespace {

constexpr size_t kAlignment = 16;
constexpr int kWatchedPages = 64;

// Guard pages being watched and the first faulting address on each (0: none); lock-free, as the
// signal handler reads them.
std::atomic<uintptr_t> g_guardPages[kWatchedPages];
std::atomic<uintptr_t> g_faults[kWatchedPages];
struct sigaction g_previous;
std::once_flag g_installed;
std::atomic<bool> g_endAtGuardPage{false};

size_t PageBytes() {
    static const size_t bytes = (size_t)sysconf(_SC_PAGESIZE);
    return bytes;
}

void PassOn(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
        g_previous.sa_sigaction(signal, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
    } else {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signal, &fallback, nullptr);  // the access is retried and ends the process
    }
}

void OnFault(int signal, siginfo_t* info, void* context) {
    const uintptr_t page = (uintptr_t)info->si_addr & ~(uintptr_t)(PageBytes() - 1);
    for (int i = 0; i < kWatchedPages; ++i) {
        if (page == 0 || g_guardPages[i].load(std::memory_order_acquire) != page) continue;
        uintptr_t none = 0;
        g_faults[i].compare_exchange_strong(none, (uintptr_t)info->si_addr);
        mprotect((void*)page, PageBytes(), PROT_READ | PROT_WRITE);
        memset((void*)page, VERIFIER_POISON_BYTE, PageBytes());
        return;  // the access is retried and now reads poison
    }
    PassOn(signal, info, context);
}

void InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous);
}

int WatchGuardPage(uintptr_t page) {
    for (int i = 0; i < kWatchedPages; ++i) {
        uintptr_t none = 0;
        if (g_guardPages[i].compare_exchange_strong(none, page)) {
            g_faults[i].store(0);
            return i;
        }
    }
    return -1;
}

}  // namespace

bool VerifierSetSystemBufferAtGuardPage(bool on) { return g_endAtGuardPage.exchange(on); }

IoSystemBuffer::IoSystemBuffer(ULONG ioControlCode, const void* input, ULONG inputLength, ULONG outputLength)
    : ioControlCode_(ioControlCode), inputLength_(inputLength), outputLength_(outputLength) {
    length_ = std::max(inputLength, outputLength);
    if (length_ == 0) return;
    std::call_once(g_installed, InstallHandler);
    const size_t page = PageBytes();
    const size_t alignment = g_endAtGuardPage.load(std::memory_order_relaxed) ? 1 : kAlignment;
    const size_t rounded = (length_ + alignment - 1) / alignment * alignment;
    const size_t dataPages = (rounded + page - 1) / page;
    mappingBytes_ = (dataPages + 1) * page;
    void* mapping = mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        mappingBytes_ = 0;
        return;
    }
    mapping_ = mapping;
    UCHAR* guard = static_cast<UCHAR*>(mapping) + dataPages * page;
    mprotect(guard, page, PROT_NONE);
    guardIndex_ = WatchGuardPage((uintptr_t)guard);
    data_ = guard - rounded;
    memset(data_, VERIFIER_POISON_BYTE, rounded);
    if (inputLength && input) memcpy(data_, input, inputLength);
}

void IoSystemBuffer::Abandon() {
    if (guardIndex_ >= 0) {
        mprotect(static_cast<UCHAR*>(mapping_) + mappingBytes_ - PageBytes(), PageBytes(), PROT_READ | PROT_WRITE);
        g_guardPages[guardIndex_].store(0, std::memory_order_release);
    }
    mapping_ = nullptr;
}

IoSystemBuffer::~IoSystemBuffer() {
    if (!mapping_) return;
    const UCHAR* end = data_ + length_;
    const UCHAR* guard = static_cast<const UCHAR*>(mapping_) + mappingBytes_ - PageBytes();
    uintptr_t fault = guardIndex_ >= 0 ? g_faults[guardIndex_].load() : 0;
    const UCHAR* written = nullptr;
    for (const UCHAR* p = end; p < guard; ++p) {
        if (*p != VERIFIER_POISON_BYTE) {
            written = p;
            break;
        }
    }
    if (fault || written) {
        std::ostringstream text;
        text << "device control 0x" << std::hex << ioControlCode_ << std::dec << " (input " << inputLength_
             << " bytes, output " << outputLength_ << " bytes: a system buffer of " << length_ << " bytes)";
        if (fault) text << ": the driver touched byte " << ((const UCHAR*)fault - data_) << " of it";
        if (written) text << ": the driver wrote byte " << (written - data_) << " of it";
        VerifierReport(VERIFIER_RULE_SYSTEM_BUFFER_OVERRUN, "IoSystemBuffer", text.str());
    }
    if (guardIndex_ >= 0) g_guardPages[guardIndex_].store(0, std::memory_order_release);
    munmap(mapping_, mappingBytes_);
}
