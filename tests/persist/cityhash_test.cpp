// CityHash64 against the published reference values, and properties that hold for every length
// up to 300: all hashes distinct, every byte changes the result, alignment does not.
#include "persist/cityhash.h"

#include <cstring>
#include <set>
#include <vector>

#include "tests/support/druvel_test.h"

namespace {

// The reference test program's data: a fixed pseudo-random byte sequence.
std::vector<UCHAR> ReferenceData(size_t length) {
    const uint64_t k0 = 0xc3a5c85c97cb3127ULL;
    std::vector<UCHAR> data(length);
    uint64_t a = 9;
    uint64_t b = 777;
    for (size_t i = 0; i < length; ++i) {
        a += b;
        b += a;
        a = (a ^ (a >> 41)) * k0;
        b = (b ^ (b >> 41)) * k0 + i;
        data[i] = (UCHAR)(b >> 37);
    }
    return data;
}

class CityHashTest : public DruvelTest {
protected:
    const std::vector<UCHAR> data_ = ReferenceData(1 << 16);
};

TEST_F(CityHashTest, CityHash64_SimpleStrings_MatchReference) {
    EXPECT_EQ(CityHash64("", 0), 0x9ae16a3b2f90404fULL);
    EXPECT_EQ(CityHash64(nullptr, 0), 0x9ae16a3b2f90404fULL);
    EXPECT_EQ(CityHash64("a", 1), 0xb3454265b6df75e3ULL);
    EXPECT_EQ(CityHash64("abc", 3), 0x24a5b3a074e7f369ULL);
}

TEST_F(CityHashTest, CityHash64_GeneratedPrefixes_MatchReference) {
    struct Case {
        size_t Length;
        ULONG64 Hash;
    };
    // One or two lengths on each side of every path boundary (0-3, 4-7, 8-16, 17-32, 33-64, the
    // 64-byte loop once, twice, with a partial step, and many times).
    const Case cases[] = {
        {0, 0x9ae16a3b2f90404fULL},   {1, 0xf592025a96e41782ULL},   {3, 0x87cbba12f9cfba24ULL},
        {4, 0x0bbd10179d5f1bb5ULL},   {8, 0xec8e16f499899345ULL},   {9, 0xbdfb4a93277911f1ULL},
        {16, 0xb16cbeb13d01a441ULL},  {17, 0xc5aa7ea87bfee0c4ULL},  {32, 0xdfd34f271d38b837ULL},
        {33, 0x1b0c9524abb4f39fULL},  {64, 0x2c4b8589f2e6f719ULL},  {65, 0xb75b0f2c52c8896aULL},
        {128, 0x280a58e5e0296ea3ULL}, {300, 0x9f1c16d6710c4da2ULL}, {4096, 0xe5a6f3dc659b0c89ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CityHash64(data_.data(), c.Length), c.Hash) << "length " << c.Length;
    }
}

// Every prefix length 0..300 hashes differently, and flipping any single byte of the input
// changes the hash: a path that skipped or misplaced a load would leave some byte without effect.
TEST_F(CityHashTest, CityHash64_EveryLengthTo300_DistinctAndEveryByteCounts) {
    std::set<ULONG64> seen;
    std::vector<UCHAR> buffer(data_.begin(), data_.begin() + 300);
    for (size_t length = 0; length <= 300; ++length) {
        ULONG64 hash = CityHash64(buffer.data(), length);
        EXPECT_TRUE(seen.insert(hash).second) << "length " << length << " collides with a shorter prefix";
        for (size_t i = 0; i < length; ++i) {
            buffer[i] ^= 0x01;
            EXPECT_NE(CityHash64(buffer.data(), length), hash) << "byte " << i << " of length " << length;
            buffer[i] ^= 0x01;
        }
    }
}

// The result depends only on the bytes, not on their address, and bytes past Length are not read
// into it.
TEST_F(CityHashTest, CityHash64_UnalignedCopyAndTrailingBytes_SameHash) {
    const size_t lengths[] = {0, 1, 2, 3, 5, 7, 12, 15, 16, 20, 31, 40, 63, 64, 100, 127, 129, 255, 300, 1000};
    std::vector<UCHAR> shifted(1000 + 16);
    for (size_t length : lengths) {
        ULONG64 expected = CityHash64(data_.data(), length);
        for (size_t offset = 1; offset < 8; ++offset) {
            memset(shifted.data(), 0xA5, shifted.size());
            memcpy(shifted.data() + offset, data_.data(), length);
            EXPECT_EQ(CityHash64(shifted.data() + offset, length), expected)
                << "length " << length << " offset " << offset;
        }
    }
}

// An input of a persisted image's size (1.5 MiB): a one-bit change at the front, at a step
// boundary, in the middle or at the end changes the hash, and so does dropping the last byte.
TEST_F(CityHashTest, CityHash64_LongInput_EveryRegionCounts) {
    std::vector<UCHAR> image(0x180000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = data_[i % data_.size()];
    const ULONG64 hash = CityHash64(image.data(), image.size());
    EXPECT_EQ(CityHash64(image.data(), image.size()), hash);
    EXPECT_NE(CityHash64(image.data(), image.size() - 1), hash);
    for (size_t position : {size_t(0), size_t(63), size_t(64), image.size() / 2, image.size() - 65, image.size() - 1}) {
        image[position] ^= 0x80;
        EXPECT_NE(CityHash64(image.data(), image.size()), hash) << "position " << position;
        image[position] ^= 0x80;
    }
}

}  // namespace
