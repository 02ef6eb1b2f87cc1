// Little-endian integers and LEB128 varints of the repository's binary files.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace agent {

// Encodes integers as little-endian bytes or base-128 varints appended to a vector, and decodes
// them again. The fixed-width getters check no bounds, so the caller must hold 4 or 8 readable
// bytes, while ByteCursor stops at its end. A failed read yields 0 or false and its flag stays
// set, so a caller may do several reads and check Failed once.
inline void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(value >> (8 * i)));
}
inline void PutLe64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back((uint8_t)(value >> (8 * i)));
}
inline uint32_t GetLe32(const uint8_t* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
inline uint64_t GetLe64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
inline void PutVarint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        // The low seven bits go first, with the top bit meaning more follows: 300 becomes 0xAC,
        // 0x02.
        out.push_back((uint8_t)(value | 0x80));
        value >>= 7;
    }
    out.push_back((uint8_t)value);
}

// Reads from a byte range; every read is bounds-checked and sets Failed instead of reading past.
class ByteCursor {
public:
    ByteCursor(const uint8_t* data, size_t length) : at_(data), end_(data + length) {}
    bool Failed() const { return failed_; }
    bool AtEnd() const { return at_ == end_; }
    uint64_t Varint() {
        uint64_t value = 0;
        // Ten bytes at most; a varint still unfinished then, or cut off by the end, fails.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) break;
            const uint8_t byte = *at_++;
            value |= (uint64_t)(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        failed_ = true;
        return 0;
    }
    uint8_t Byte() {
        if (at_ == end_) {
            failed_ = true;
            return 0;
        }
        return *at_++;
    }
    bool Copy(void* out, size_t length) {
        // Comparing with the bytes left avoids forming a pointer past the end.
        if ((size_t)(end_ - at_) < length) {
            failed_ = true;
            return false;
        }
        std::memcpy(out, at_, length);
        at_ += length;
        return true;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
    bool failed_ = false;
};

}  // namespace agent
