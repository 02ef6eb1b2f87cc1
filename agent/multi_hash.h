// SHA-256 of many messages of one length at once: block contents are hashed in batches. With the
// processor's SHA instructions, eight or four messages go through the rounds together, so that the
// rounds of one fill the latency of the others' (about half the time of one after another on
// 4 KiB blocks); without them, or for the last few, each is hashed on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/content_hash.h"

namespace agent {

// hashes[i] = SHA-256 of the `length` bytes at messages[i], for i < count.
void HashMany(const uint8_t* const* messages, size_t count, size_t length, ContentHash* hashes);

// The same for blocks of a volume: blockSize bytes each but for the last, of lastLength bytes (a
// volume's last block may be short).
void HashBlocks(const uint8_t* const* blocks, size_t count, size_t blockSize, size_t lastLength, ContentHash* hashes);

}  // namespace agent
