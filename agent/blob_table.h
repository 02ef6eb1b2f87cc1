// The blobs a repository holds, by content hash: what a backup writer deduplicates against. Built
// for hundreds of millions of entries: a dense array of 48-byte entries in chunks (no allocation
// per entry, no copy when it grows) and an open-addressing array of 8-byte slots that keep 32 bits
// of the hash, so that a lookup of a hash not held (every block of a first backup) rarely touches
// an entry. Packs are named by small integer ids the owner gives.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/content_hash.h"
#include "agent/pack_file.h"

namespace agent {

class BlobTable {
public:
    class Blob {
    public:
        const ContentHash& Hash() const { return hash_; }
        uint32_t Pack() const { return pack_ >> 1; }
        BlobLocation Location() const { return {offset_, stored_, (pack_ & 1) != 0}; }

    private:
        friend class BlobTable;
        ContentHash hash_;
        uint64_t offset_;
        uint32_t stored_;
        uint32_t pack_;  // pack id << 1 | compressed
    };

    size_t Size() const { return size_; }
    // Makes room for `count` blobs in all, so that loading them rehashes nothing.
    void Reserve(size_t count);
    // The blob stored with this content hash, or nullptr.
    const Blob* Find(const ContentHash& hash) const;
    // Adds a blob unless one with its hash is held already (the first stays). Pack ids are below
    // 2^31.
    void Add(const ContentHash& hash, uint32_t pack, const BlobLocation& location);

private:
    static constexpr unsigned kChunkShift = 12;  // blobs per chunk: 4096
    static uint32_t Tag(const ContentHash& hash);
    // The slot that holds the hash, or the empty slot where it would go.
    size_t Probe(const ContentHash& hash, uint32_t tag) const;
    Blob& At(size_t index) const { return chunks_[index >> kChunkShift][index & ((1u << kChunkShift) - 1)]; }
    // Sets the slot array to `slots` slots (a power of two) and places every blob again.
    void Rehash(size_t slots);

    std::vector<std::unique_ptr<Blob[]>> chunks_;
    std::vector<uint64_t> slots_;  // tag << 32 | (blob index + 1); 0 when empty
    size_t size_ = 0;
};

}  // namespace agent
