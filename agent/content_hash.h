// SHA-256 of block contents and of repository files: the address of a stored block and the
// checksum of every manifest, index and pack table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace agent {

struct ContentHash {
    std::array<uint8_t, 32> Bytes{};
    bool operator==(const ContentHash& other) const { return Bytes == other.Bytes; }
    std::string Hex() const;
};

ContentHash HashOf(const void* data, size_t length);

// An incremental SHA-256, for a file read or written in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, size_t length);
    ContentHash Final();

private:
    struct Context;
    Context* context_;
};

}  // namespace agent
