// The blob table: linear probing over slots that hold a hash's first 32 bits (its position and
// its tag) and the blob's index, kept at most half full.
#include "agent/blob_table.h"

#include <cstring>
#include <limits>

namespace agent {

uint32_t BlobTable::Tag(const ContentHash& hash) {
    uint32_t tag;
    std::memcpy(&tag, hash.Bytes.data(), sizeof(tag));
    return tag;
}

void BlobTable::Reserve(size_t count) {
    // The slot count stays a power of two, so a mask can wrap positions; 9 blobs need 32 slots.
    size_t slots = slots_.empty() ? 16 : slots_.size();
    while (slots / 2 < count) slots *= 2;
    if (slots != slots_.size()) Rehash(slots);
    // Growing adds chunks and moves no blob, so pointers from Find stay valid.
    while ((chunks_.size() << kChunkShift) < count) {
        chunks_.push_back(std::make_unique_for_overwrite<Blob[]>(1u << kChunkShift));
    }
}

void BlobTable::Rehash(size_t slots) {
    std::vector<uint64_t> old(slots, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const uint64_t slot : old) {
        if (slot == 0) continue;
        // The tag in the upper half gives the starting position, so rehashing reads no blob.
        size_t at = (slot >> 32) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

size_t BlobTable::Probe(const ContentHash& hash, uint32_t tag) const {
    const size_t mask = slots_.size() - 1;
    size_t at = tag & mask;
    // Ends because at least half the slots are empty; the slot array must not be empty.
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        // Different hashes can share a tag, so a match is confirmed on the full hash.
        if ((uint32_t)(slots_[at] >> 32) == tag && At((uint32_t)slots_[at] - 1).hash_ == hash) break;
    }
    return at;
}

const BlobTable::Blob* BlobTable::Find(const ContentHash& hash) const {
    if (slots_.empty()) return nullptr;
    const uint64_t slot = slots_[Probe(hash, Tag(hash))];
    return slot == 0 ? nullptr : &At((uint32_t)slot - 1);
}

void BlobTable::Add(const ContentHash& hash, uint32_t pack, const BlobLocation& location) {
    static_assert(sizeof(Blob) == 48);
    // Indexes are 32 bits: beyond that many blobs new ones go undeduplicated.
    if (size_ >= std::numeric_limits<uint32_t>::max()) return;
    // Must precede Probe, since a rehash would make the found position stale.
    Reserve(size_ + 1);
    const uint32_t tag = Tag(hash);
    const size_t at = Probe(hash, tag);
    if (slots_[at] != 0) return;
    Blob& blob = At(size_);
    blob.hash_ = hash;
    blob.offset_ = location.Offset;
    blob.stored_ = location.Stored;
    // Pack 5, compressed, is stored as 11.
    blob.pack_ = pack << 1 | (location.Compressed ? 1 : 0);
    // The incremented size is index plus one, which keeps a used slot nonzero even for tag 0 and
    // index 0.
    slots_[at] = (uint64_t)tag << 32 | (uint64_t)(++size_);
}

}  // namespace agent
