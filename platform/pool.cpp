// Kernel pool over the host allocator. Every block is recorded with its size, tag and pool type so
// the verifier can report double frees, frees with another tag, leaks and paged pool used above
// APC_LEVEL. A new block is filled with a poison pattern, never zeros, so a driver that reads what it
// never wrote sees garbage in a test; outside AddressSanitizer builds (which watch the edges
// themselves) a poisoned tail behind each block shows a write past its end when it is freed.
#include "platform/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/spin_lock.h"
#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace {

struct Block {
    SIZE_T Size;
    ULONG Tag;
    POOL_TYPE Type;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr SIZE_T kTailBytes = 0;
#else
constexpr SIZE_T kTailBytes = 16;
#endif

bool IsPaged(POOL_TYPE type) { return type == PagedPool; }

// Paged pool may be touched only where a page fault can be taken: at or below APC_LEVEL.
void CheckPagedIrql(POOL_TYPE type, const char* call, SIZE_T size, ULONG tag);

// The first poisoned byte behind the block's end that was overwritten, or NULL.
const UCHAR* OverwrittenTail(const void* block, SIZE_T size) {
    const UCHAR* tail = static_cast<const UCHAR*>(block) + size;
    for (SIZE_T i = 0; i < kTailBytes; ++i) {
        if (tail[i] != VERIFIER_POISON_BYTE) return tail + i;
    }
    return nullptr;
}

std::mutex g_poolMutex;
std::unordered_map<void*, Block> g_blocks;

std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xff);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

// Takes every recorded block out of the table (the caller frees them).
std::unordered_map<void*, Block> TakeAll() {
    std::lock_guard<std::mutex> guard(g_poolMutex);
    std::unordered_map<void*, Block> all;
    all.swap(g_blocks);
    return all;
}

void CheckPagedIrql(POOL_TYPE type, const char* call, SIZE_T size, ULONG tag) {
    if (!IsPaged(type) || KeGetCurrentIrql() <= APC_LEVEL) return;
    std::ostringstream text;
    text << "paged pool (" << size << " bytes, tag " << TagText(tag) << ") at IRQL " << (int)KeGetCurrentIrql()
         << ": paged pool is allowed only at PASSIVE_LEVEL or APC_LEVEL";
    VerifierReport(VERIFIER_RULE_PAGED_POOL_IRQL, call, text.str());
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    CheckPagedIrql(PoolType, "ExAllocatePoolWithTag", NumberOfBytes, Tag);
    if (verifier_internal::PoolAllocationShouldFail(NumberOfBytes, Tag)) return nullptr;
    const SIZE_T bytes = (NumberOfBytes ? NumberOfBytes : 1) + kTailBytes;
    if (bytes < NumberOfBytes) return nullptr;
    void* block = malloc(bytes);
    if (!block) return nullptr;
    memset(block, VERIFIER_POISON_BYTE, bytes);
    std::lock_guard<std::mutex> guard(g_poolMutex);
    g_blocks[block] = Block{NumberOfBytes, Tag, PoolType};
    return block;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    SIZE_T size = 0;
    POOL_TYPE type = NonPagedPool;
    std::string problem;
    const char* rule = nullptr;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(g_poolMutex);
        auto it = g_blocks.find(P);
        if (it == g_blocks.end()) {
            std::ostringstream text;
            text << "block " << P << " (tag " << TagText(Tag) << ") is not allocated: freed twice or never allocated";
            problem = text.str();
            rule = VERIFIER_RULE_POOL_DOUBLE_FREE;
        } else {
            known = true;
            size = it->second.Size;
            type = it->second.Type;
            if (it->second.Tag != Tag) {
                std::ostringstream text;
                text << "block " << P << " allocated with tag " << TagText(it->second.Tag) << " freed with tag "
                     << TagText(Tag);
                problem = text.str();
                rule = VERIFIER_RULE_POOL_WRONG_TAG;
            }
            g_blocks.erase(it);
        }
    }
    if (rule) VerifierReport(rule, "ExFreePoolWithTag", problem);
    if (!known) return;
    CheckPagedIrql(type, "ExFreePoolWithTag", size, Tag);
    if (const UCHAR* overwritten = OverwrittenTail(P, size)) {
        std::ostringstream text;
        text << "block " << P << " (tag " << TagText(Tag) << ", " << size << " bytes) was written "
             << (overwritten - static_cast<const UCHAR*>(P)) - size + 1 << " byte(s) past its end";
        VerifierReport(VERIFIER_RULE_POOL_OVERRUN, "ExFreePoolWithTag", text.str());
    }
    VerifierForgetLocksIn(P, size);
    free(P);
}

size_t VerifierOutstandingPoolBlocks() {
    std::lock_guard<std::mutex> guard(g_poolMutex);
    return g_blocks.size();
}

size_t VerifierCheckpointLeaks(const char* where) {
    auto leaked = TakeAll();
    if (leaked.empty()) return 0;
    // Per tag: count, total bytes and the sizes of the blocks (smallest first).
    std::map<std::string, std::multiset<SIZE_T>> byTag;
    for (const auto& [block, info] : leaked) byTag[TagText(info.Tag)].insert(info.Size);
    std::ostringstream text;
    text << leaked.size() << " pool block(s) still allocated at " << (where ? where : "checkpoint") << ":";
    for (const auto& [tag, sizes] : byTag) {
        SIZE_T total = 0;
        for (SIZE_T s : sizes) total += s;
        text << " tag " << tag << ": " << sizes.size() << " block(s), " << total << " bytes (sizes";
        int shown = 0;
        for (SIZE_T s : sizes) {
            if (shown++ == 16) {
                text << " ...";
                break;
            }
            text << ' ' << s;
        }
        text << ");";
    }
    for (const auto& [block, info] : leaked) {
        VerifierForgetLocksIn(block, info.Size);
        free(block);
    }
    VerifierReport(VERIFIER_RULE_POOL_LEAK, where ? where : "VerifierCheckpointLeaks", text.str());
    return leaked.size();
}

namespace verifier_internal {

void PoolReset() {
    for (const auto& [block, info] : TakeAll()) free(block);
}

}  // namespace verifier_internal
