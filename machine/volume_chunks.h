// Chunk files: fixed-size chunks of a volume kept in a host file in the order they arrive, with a
// sparse table from the chunk's index in the volume to its slot in the file. A shadow copy keeps
// two: its diff area (the volume's old contents of chunks written after the shadow copy was made)
// and its overlay (what was written on the shadow copy itself). Neither outlives the machine's
// boot, so nothing is synced: the newest chunks wait in a write-behind buffer (read from there
// until it is written out), which keeps a copy-on-write write from paying a host write of its own.
//
// Not synchronised: the owner locks around every call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

class VolumeChunkFile {
public:
    static constexpr uint32_t kChunkBytes = 4096;

    // Creates (or empties) the file at path; false when the host refuses.
    bool Create(const std::string& path);
    void Close();

    bool Has(uint64_t chunk) const { return SlotOf(chunk) != 0; }
    // The first chunk at or after from that the file holds; UINT64_MAX when none.
    uint64_t NextChunk(uint64_t from) const;
    // Bytes [offsetInChunk, offsetInChunk + length) of a chunk the file holds.
    bool Read(uint64_t chunk, uint32_t offsetInChunk, void* buffer, uint32_t length) const;
    // Stores a whole chunk: a new one is appended, one already held is overwritten.
    bool Put(uint64_t chunk, const void* data);
    // Calls visit(chunk) for every chunk held, in volume order.
    template <typename Visit>
    void ForEachChunk(Visit visit) const {
        for (size_t region = 0; region < regions_.size(); ++region) {
            if (!regions_[region]) continue;
            for (size_t i = 0; i < kRegionChunks; ++i) {
                if ((*regions_[region])[i] != 0) visit((uint64_t)region * kRegionChunks + i);
            }
        }
    }
    uint64_t ChunkCount() const { return slots_; }

    // The write-behind buffer's memory, handed on from a chunk file that is done to a new one, so
    // that the new one's first copies do not fault in fresh pages. Adopting keeps what is held.
    std::vector<unsigned char> TakeWriteBehind();
    void AdoptWriteBehind(std::vector<unsigned char> buffer);

private:
    static constexpr size_t kRegionChunks = 4096;      // 16 MiB of the volume per table region
    static constexpr uint32_t kWriteBehindChunks = 256;  // 1 MiB

    // 1 + the chunk's slot in the file; 0 when the file does not hold it.
    uint32_t SlotOf(uint64_t chunk) const;
    bool WriteOut();

    HostFile file_;
    // Regions of the table, allocated when a chunk of theirs first arrives.
    std::vector<std::unique_ptr<std::array<uint32_t, kRegionChunks>>> regions_;
    uint32_t slots_ = 0;          // chunks held (slots used)
    uint32_t writtenSlots_ = 0;   // slots below this are in the file; the rest in writeBehind_
    std::vector<unsigned char> writeBehind_;
};
