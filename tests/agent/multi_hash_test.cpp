// Hashing many messages together gives what hashing each alone gives, for every count (the
// groups of eight and four and the rest) and for lengths around the padding's edges, also with a
// short last block.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "agent/multi_hash.h"

TEST(MultiHash, EveryCountAndLength_SameAsOneAtATime) {
    std::mt19937_64 random(3);
    std::vector<uint8_t> bytes(1 << 20);
    for (uint8_t& byte : bytes) byte = (uint8_t)random();
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 512, 4095, 4096, 4097, 65536}) {
        for (size_t count = 0; count <= 19; ++count) {
            std::vector<const uint8_t*> messages;
            for (size_t i = 0; i < count; ++i) messages.push_back(bytes.data() + random() % (bytes.size() - length));
            std::vector<agent::ContentHash> hashes(count);
            agent::HashMany(messages.data(), count, length, hashes.data());
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(hashes[i].Hex(), agent::HashOf(messages[i], length).Hex()) << length << " bytes, " << i << " of "
                                                                                    << count;
            }
            // As blocks of a volume whose last block is short.
            const size_t lastLength = length / 2;
            agent::HashBlocks(messages.data(), count, length, lastLength, hashes.data());
            for (size_t i = 0; i < count; ++i) {
                const size_t expected = i + 1 == count ? lastLength : length;
                EXPECT_EQ(hashes[i].Hex(), agent::HashOf(messages[i], expected).Hex()) << length << " bytes, " << i;
            }
        }
    }
}
