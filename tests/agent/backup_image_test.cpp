// A backup read as a device: several threads reading at once see the restore's bytes, whatever
// the alignment of their reads, and the zero ranges it reports are exactly the zero blocks.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "agent/backup_image.h"
#include "agent/restore.h"
#include "platform/host.h"

namespace {

// Keeps one image in memory as the reference, stores it as a full backup, changes six blocks and
// stores just those as an incremental on top. The restored file must equal the image first; then
// four threads compare random slices of the opened backup with it, and the reported ranges are
// checked against it block by block. The image no longer changes once the threads start, so they
// share it without a lock.
constexpr uint32_t kBlock = 4096;
constexpr uint64_t kBlocks = 600;
constexpr uint64_t kTail = 1000;  // the volume ends 1000 bytes into a last, short block

class BackupImageConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = HostMakeTempDirectory("druvel-backup-image");
        repository_ = std::make_unique<agent::Repository>(dir_ + "/repo");
    }
    void TearDown() override {
        repository_.reset();
        HostRemoveTree(dir_);
    }
    // Stores the image's blocks `blocks` (all of them for a full backup) as backup on `parent`.
    void Store(const std::string& image, const std::vector<uint64_t>& blocks, std::optional<uint64_t> parent) {
        agent::Manifest header;
        header.VolumeName = "\\\\?\\Volume{27270002-0000-4000-8000-000000000027}";
        header.VolumeSize = image.size();
        header.BlockSize = kBlock;
        // The number of backups already stored becomes the last digit: 0 for the full backup, 1
        // for the incremental. One digit keeps the GUID's length while fewer than ten are stored.
        header.SnapshotGuid = "{27270002-0000-4000-8000-00000000000" + std::to_string((repository_->Exists() ? repository_->Backups().size() : 0)) + "}";
        header.Full = !parent;
        header.FullReason = parent ? "" : "first snapshot";
        header.Parent = parent;
        agent::BackupWriter writer(*repository_, header);
        for (uint64_t block : blocks) {
            // Block 599 starts 1000 bytes before the image ends, so it is passed as 1000 bytes; a
            // full 4096 would read past the string.
            const uint64_t length = std::min<uint64_t>(kBlock, image.size() - block * kBlock);
            writer.AddBlocks(block, image.data() + block * kBlock, length);
        }
        writer.Commit();
    }

    std::string dir_;
    std::unique_ptr<agent::Repository> repository_;
};

TEST_F(BackupImageConcurrency, FourReadersOfAnIncremental_SeeTheRestoreZeroRangesExact) {
    std::mt19937_64 random(26);
    std::string image((kBlocks - 1) * kBlock + kTail, '\0');
    for (char& byte : image) byte = (char)random();
    std::fill(image.begin() + 10 * kBlock, image.begin() + 40 * kBlock, '\0');
    std::fill(image.end() - kTail, image.end(), '\0');
    std::vector<uint64_t> all(kBlocks);
    for (uint64_t block = 0; block < kBlocks; ++block) all[block] = block;
    Store(image, all, std::nullopt);
    // The incremental fills part of the zero range, zeroes data, and rewrites runs.
    std::vector<uint64_t> changed;
    for (uint64_t block : {20ull, 21ull, 300ull, 301ull, 302ull, 450ull}) changed.push_back(block);
    for (uint64_t block : changed) {
        for (uint32_t i = 0; i < kBlock; ++i) image[block * kBlock + i] = block == 450 ? '\0' : (char)random();
    }
    // The parent is 1, the full backup stored above; blocks not in the list have to come from it.
    Store(image, changed, 1);
    agent::RestoreBackup(*repository_, 2, dir_ + "/restored.img");
    std::string restored;
    ASSERT_TRUE(HostReadFile(dir_ + "/restored.img", &restored));
    ASSERT_TRUE(restored == image);

    std::unique_ptr<agent::BackupImage> backup = agent::OpenBackupImage(*repository_, 2);
    ASSERT_EQ(backup->Size(), image.size());
    // One slot per thread, sized before they start: each writes its own element, and the test
    // reads them after the joins.
    std::vector<std::string> failures(4);
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&, reader] {
            std::mt19937_64 pick(reader);
            std::string data;
            for (int i = 0; i < 400 && failures[reader].empty(); ++i) {
                const uint64_t offset = pick() % image.size();
                // Lengths run from 1 to 20480 bytes, cut at the image's end, so a read can start
                // and stop inside a block and span several.
                const size_t length = (size_t)std::min<uint64_t>(1 + pick() % (5 * kBlock), image.size() - offset);
                // The filler makes bytes that a read leaves untouched differ where zeros are
                // expected.
                data.assign(length, 'x');
                backup->Read(offset, data.data(), length);
                if (data != image.substr(offset, length)) {
                    failures[reader] = std::to_string(length) + " bytes at " + std::to_string(offset) + " differ";
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");

    uint64_t next = 0;
    backup->DescribeRanges(0, image.size(), [&](uint64_t offset, uint64_t length, bool zero) {
        EXPECT_EQ(offset, next) << "ranges leave a gap or overlap";
        next = offset + length;
        for (uint64_t block = offset / kBlock; block * kBlock < offset + length; ++block) {
            const uint64_t end = std::min<uint64_t>((block + 1) * kBlock, image.size());
            // A block counts as zero when the first nonzero byte from its start lies at or past
            // its end; npos, when none follows, passes too. Blocks 10 to 19, 22 to 39, 450 and the
            // short 599 are zero here.
            const bool allZero = image.find_first_not_of('\0', block * kBlock) >= end;
            EXPECT_EQ(zero, allZero) << "block " << block;
        }
    });
    EXPECT_EQ(next, image.size());
    // Five of the ten bytes lie inside the volume, yet the whole read must throw.
    std::string beyond(10, '\0');
    EXPECT_THROW(backup->Read(image.size() - 5, beyond.data(), beyond.size()), agent::AgentError);
}

}  // namespace
