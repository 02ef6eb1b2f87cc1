// Chunk files: the slot table, the write-behind buffer and the file below it.
#include "machine/volume_chunks.h"

#include <cstring>

// Gives each new chunk the next slot number and collects it in memory; once 256 chunks wait, Put
// has WriteOut append them to the host file in one write before it takes another. writtenSlots_
// divides the slots: lower ones are read and overwritten in the file, the rest in the buffer at a
// position relative to writtenSlots_. Create must come first, since it resets the table, the
// buffer and the file together.
bool VolumeChunkFile::Create(const std::string& path) {
    regions_.clear();
    slots_ = writtenSlots_ = 0;
    writeBehind_.clear();
    writeBehind_.reserve((size_t)kWriteBehindChunks * kChunkBytes);
    return file_.Open(path, true) && file_.Resize(0);
}

void VolumeChunkFile::Close() { file_.Close(); }

std::vector<unsigned char> VolumeChunkFile::TakeWriteBehind() {
    std::vector<unsigned char> buffer = std::move(writeBehind_);
    writeBehind_.clear();
    buffer.clear();
    return buffer;
}

void VolumeChunkFile::AdoptWriteBehind(std::vector<unsigned char> buffer) {
    // Chunks already waiting here must not be replaced, and a smaller block would bring nothing,
    // so in both cases the offered buffer is dropped.
    if (!writeBehind_.empty() || buffer.capacity() < writeBehind_.capacity()) return;
    writeBehind_ = std::move(buffer);
    writeBehind_.clear();
}

uint32_t VolumeChunkFile::SlotOf(uint64_t chunk) const {
    const uint64_t region = chunk / kRegionChunks;
    if (region >= regions_.size() || !regions_[region]) return 0;
    return (*regions_[region])[chunk % kRegionChunks];
}

uint64_t VolumeChunkFile::NextChunk(uint64_t from) const {
    for (uint64_t region = from / kRegionChunks; region < regions_.size(); ++region) {
        if (!regions_[region]) continue;
        const auto& slots = *regions_[region];
        for (size_t i = region == from / kRegionChunks ? from % kRegionChunks : 0; i < kRegionChunks; ++i) {
            if (slots[i] != 0) return region * kRegionChunks + i;
        }
    }
    return UINT64_MAX;
}

bool VolumeChunkFile::Read(uint64_t chunk, uint32_t offsetInChunk, void* buffer, uint32_t length) const {
    const uint32_t slot = SlotOf(chunk);
    if (slot == 0 || offsetInChunk + (uint64_t)length > kChunkBytes) return false;
    const uint64_t at = (uint64_t)(slot - 1) * kChunkBytes + offsetInChunk;
    // With slot 300 and writtenSlots_ 256, index 299 is still buffered and its bytes start at 43 *
    // 4096 in writeBehind_.
    if (slot - 1 >= writtenSlots_) {
        memcpy(buffer, writeBehind_.data() + (at - (uint64_t)writtenSlots_ * kChunkBytes), length);
        return true;
    }
    return file_.ReadAt(at, buffer, length);
}

bool VolumeChunkFile::Put(uint64_t chunk, const void* data) {
    if (const uint32_t slot = SlotOf(chunk)) {
        if (slot - 1 >= writtenSlots_) {
            memcpy(writeBehind_.data() + (size_t)(slot - 1 - writtenSlots_) * kChunkBytes, data, kChunkBytes);
            return true;
        }
        return file_.WriteAt((uint64_t)(slot - 1) * kChunkBytes, data, kChunkBytes);
    }
    // The table stores slot numbers plus one in 32 bits; one more than UINT32_MAX would wrap to 0,
    // which means not held.
    if (slots_ == UINT32_MAX) return false;
    // A failed write-out returns before the table or the buffer changes, so the waiting chunks
    // stay readable.
    if (slots_ - writtenSlots_ == kWriteBehindChunks && !WriteOut()) return false;
    const uint64_t region = chunk / kRegionChunks;
    if (region >= regions_.size()) regions_.resize(region + 1);
    if (!regions_[region]) regions_[region] = std::make_unique<std::array<uint32_t, kRegionChunks>>();
    const auto* bytes = static_cast<const unsigned char*>(data);
    writeBehind_.insert(writeBehind_.end(), bytes, bytes + kChunkBytes);
    (*regions_[region])[chunk % kRegionChunks] = ++slots_;
    return true;
}

bool VolumeChunkFile::WriteOut() {
    if (!file_.WriteAt((uint64_t)writtenSlots_ * kChunkBytes, writeBehind_.data(), writeBehind_.size())) return false;
    writtenSlots_ = slots_;
    writeBehind_.clear();
    return true;
}
