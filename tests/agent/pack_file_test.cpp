// Pack files as the writer writes them past the page cache: blobs aligned in memory and in the
// pack go out from the caller's buffer, the others through the writer's staging buffer, in any
// mix; every blob reads back at the offset its table gives, also when the caller reuses its
// buffers after each Flush, and in a folder where the file system writes through the page cache.
#include <fcntl.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "agent/aligned_buffer.h"
#include "agent/pack_file.h"
#include "platform/host.h"

namespace {

class PackFileTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir_ = GetParam()[0] ? HostMakeTempDirectory("druvel-pack") : std::string();
        if (dir_.empty()) {
            // tmpfs, where there is one: writes through the page cache or past it, as it takes them.
            char pattern[] = "/dev/shm/druvel-pack-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
            dir_ = pattern;
        }
    }
    void TearDown() override {
        if (!dir_.empty()) HostRemoveTree(dir_);
    }
    std::string dir_;
};

TEST_P(PackFileTest, AlignedUnalignedAndLargeBlobsMixed_EachReadsBackAtItsOffset) {
    std::mt19937_64 random(11);
    agent::PackWriter writer(dir_, "0123456789abcdef");
    agent::AlignedBuffer source;
    source.Reserve(4u << 20);
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<agent::BlobLocation> locations;
    for (int i = 0; i < 300; ++i) {
        // Kinds: an aligned block from an aligned buffer, a block at an odd address, a short
        // (compressed) blob, a blob longer than the staging buffer.
        const int kind = (int)(random() % 20);
        const size_t length = kind < 14 ? 4096 : kind < 19 ? 1 + random() % 4095 : (1u << 20) + 4097;
        // Each blob of one Flush has a region of the buffer of its own.
        uint8_t* at = source.Data() + (i % 3) * (1300u << 10) + (kind < 10 ? 0 : 8);
        std::vector<uint8_t> bytes(length);
        for (size_t word = 0; word < length; word += 8) {
            const uint64_t value = random();
            std::memcpy(bytes.data() + word, &value, std::min<size_t>(8, length - word));
        }
        std::memcpy(at, bytes.data(), length);
        agent::ContentHash hash;
        hash.Bytes[0] = (uint8_t)i;
        locations.push_back(writer.Append(hash, at, (uint32_t)length, (uint32_t)length, false));
        blobs.push_back(std::move(bytes));
        if (i % 3 == 2) {
            writer.Flush();
            std::memset(source.Data(), 0xEE, source.Capacity());  // the caller reuses its buffers
        }
    }
    writer.Finish();

    agent::FileHandle pack(dir_ + "/0123456789abcdef.pack", O_RDONLY);
    const std::vector<agent::PackEntry> entries = agent::ReadPackTable(pack);
    ASSERT_EQ(entries.size(), blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        EXPECT_EQ(entries[i].Location.Offset, locations[i].Offset);
        std::vector<uint8_t> read(blobs[i].size());
        ASSERT_TRUE(pack.ReadAt(entries[i].Location.Offset, read.data(), read.size()));
        ASSERT_TRUE(read == blobs[i]) << "blob " << i << " of " << blobs[i].size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, PackFileTest, ::testing::Values("temp", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] ? "TempFolder" : "Tmpfs");
                         });

}  // namespace
