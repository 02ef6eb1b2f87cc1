// Kernel pool over the host allocator. Every block is recorded with its size and tag so the
// verifier can report double frees, frees with another tag and leaks.
#include "platform/pool.h"

#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/verifier.h"
#include "platform/verifier_internal.h"

namespace {

struct Block {
    SIZE_T Size;
    ULONG Tag;
};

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

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    (void)PoolType;
    if (verifier_internal::PoolAllocationShouldFail(NumberOfBytes, Tag)) return nullptr;
    void* block = malloc(NumberOfBytes ? NumberOfBytes : 1);
    if (!block) return nullptr;
    std::lock_guard<std::mutex> guard(g_poolMutex);
    g_blocks[block] = Block{NumberOfBytes, Tag};
    return block;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    SIZE_T size = 0;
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
