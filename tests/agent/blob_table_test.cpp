// The writer's table of stored blobs: found by the whole content hash only (hashes that share the
// bits a slot keeps are told apart), the first blob of a hash kept, and every blob still found
// after the table grew many times over.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "agent/blob_table.h"

namespace {

agent::ContentHash RandomHash(std::mt19937_64& random) {
    agent::ContentHash hash;
    for (size_t i = 0; i < hash.Bytes.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(hash.Bytes.data() + i, &word, 8);
    }
    return hash;
}

TEST(BlobTableTest, HashesSharingTheirFirstBytes_ToldApart_FirstBlobOfAHashStays) {
    std::mt19937_64 random(1);
    agent::BlobTable table;
    std::vector<agent::ContentHash> hashes(40, RandomHash(random));
    for (size_t i = 1; i < hashes.size(); ++i) hashes[i].Bytes[31 - i % 28] ^= (uint8_t)(i * 37 + 1);
    for (size_t i = 0; i < hashes.size(); ++i) table.Add(hashes[i], (uint32_t)i, {i * 4096, 100 + (uint32_t)i, i % 2 == 1});
    table.Add(hashes[5], 77, {1, 2, false});
    EXPECT_EQ(table.Size(), hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
        const agent::BlobTable::Blob* blob = table.Find(hashes[i]);
        ASSERT_NE(blob, nullptr) << i;
        EXPECT_EQ(blob->Hash(), hashes[i]);
        EXPECT_EQ(blob->Pack(), i);
        EXPECT_EQ(blob->Location().Offset, i * 4096);
        EXPECT_EQ(blob->Location().Stored, 100 + i);
        EXPECT_EQ(blob->Location().Compressed, i % 2 == 1);
    }
    agent::ContentHash other = hashes[0];
    other.Bytes[4] ^= 1;  // the slot's bits alike, the hash not
    EXPECT_EQ(table.Find(other), nullptr);
}

TEST(BlobTableTest, GrownFromEmptyAndReserved_EveryBlobFound_OthersNot) {
    std::mt19937_64 random(2);
    agent::BlobTable table;
    std::vector<agent::ContentHash> hashes;
    for (int i = 0; i < 50000; ++i) hashes.push_back(RandomHash(random));
    for (size_t i = 0; i < 20000; ++i) table.Add(hashes[i], (uint32_t)(i % 1000), {i, 1, false});
    table.Reserve(hashes.size());
    for (size_t i = 20000; i < hashes.size(); ++i) table.Add(hashes[i], (uint32_t)(i % 1000), {i, 1, false});
    ASSERT_EQ(table.Size(), hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
        const agent::BlobTable::Blob* blob = table.Find(hashes[i]);
        ASSERT_NE(blob, nullptr) << i;
        EXPECT_EQ(blob->Location().Offset, i);
        EXPECT_EQ(blob->Pack(), i % 1000);
    }
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(table.Find(RandomHash(random)), nullptr);
}

}  // namespace
