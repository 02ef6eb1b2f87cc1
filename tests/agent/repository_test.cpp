// The backup repository without a machine: volumes held in memory and written through the
// writer. One writer at a time; damaged or missing manifests and indexes found by every reader;
// restores that leave their target as it was when they fail; leftovers of interrupted writers
// removed; a backup read as a device from several threads; and the space the format takes.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "agent/backup_image.h"
#include "agent/damaged_blobs.h"
#include "agent/prune.h"
#include "agent/restore.h"
#include "agent/verify.h"
#include "platform/host.h"
#include "tests/support/repository_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBlockSize = 4096;

using Image = std::vector<uint8_t>;

// A fresh folder per test; the repository in it.
class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = HostMakeTempDirectory("druvel-repository");
        repoDir_ = dir_ + "/repo";
    }
    void TearDown() override { HostRemoveTree(dir_); }

    static agent::Manifest Header(uint64_t volumeSize, std::optional<uint64_t> parent) {
        agent::Manifest header;
        header.VolumeName = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}";
        header.VolumeSize = volumeSize;
        header.BlockSize = kBlockSize;
        header.VolumeUniqueId = "0102";
        header.SnapshotGuid = "{00000000-0000-0000-0000-000000000000}";
        header.Full = !parent;
        header.FullReason = parent ? "" : "test";
        header.Parent = parent;
        return header;
    }

    // Stores the blocks of the image (every block when `blocks` is empty: a full backup), runs of
    // consecutive blocks given in one call of up to a megabyte.
    agent::Manifest Write(const Image& image, const std::vector<uint64_t>& blocks = {},
                          std::optional<uint64_t> parent = std::nullopt) {
        agent::Repository repository(repoDir_);
        agent::BackupWriter writer(repository, Header(image.size(), parent));
        std::vector<uint64_t> all = blocks;
        if (all.empty()) {
            for (uint64_t block = 0; block < image.size() / kBlockSize; ++block) all.push_back(block);
        }
        for (size_t i = 0; i < all.size();) {
            size_t run = 1;
            while (i + run < all.size() && run < 256 && all[i + run] == all[i] + run) ++run;
            writer.AddBlocks(all[i], image.data() + all[i] * kBlockSize, run * kBlockSize);
            i += run;
        }
        return writer.Commit();
    }

    // A full backup, then incrementals: the n-th rewrites the blocks n, n + stride, n + 2 stride...
    // Returns the images.
    std::vector<Image> Chain(size_t blocks = 256, int incrementals = 2, uint64_t stride = 7) {
        std::vector<Image> images{RandomImage(blocks)};
        Write(images[0]);
        for (int step = 1; step <= incrementals; ++step) {
            Image next = images.back();
            std::vector<uint64_t> changed;
            for (uint64_t block = step; block < blocks; block += stride) {
                changed.push_back(block);
                for (size_t i = 0; i < kBlockSize; ++i) next[block * kBlockSize + i] = (uint8_t)random_();
            }
            Write(next, changed, step);
            images.push_back(std::move(next));
        }
        return images;
    }

    Image RandomImage(size_t blocks) {
        Image image(blocks * kBlockSize);
        for (size_t block = 0; block < blocks; ++block) {
            // Every fourth block zero, the others random or text-like (compressible).
            if (block % 4 == 3) continue;
            for (size_t i = 0; i < kBlockSize; ++i) {
                image[block * kBlockSize + i] = block % 4 == 2 ? (uint8_t)('a' + i % 13) : (uint8_t)random_();
            }
            image[block * kBlockSize] = (uint8_t)block;
        }
        return image;
    }

    static Image ReadImage(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static uint64_t FolderBytes(const std::string& path) {
        uint64_t bytes = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) bytes += entry.file_size();
        }
        return bytes;
    }

    std::string dir_;
    std::string repoDir_;
    std::mt19937_64 random_{5};
};

// A device in memory that fails its n-th write.
class MemoryTarget : public agent::BlockTarget {
public:
    explicit MemoryTarget(Image image) : image(std::move(image)) {}
    uint64_t Size() const override { return image.size(); }
    void Write(uint64_t offset, const void* data, size_t length) override {
        if (++writes == failAt) throw agent::AgentError("the device went away");
        largest = std::max(largest, length);
        std::memcpy(image.data() + offset, data, length);
    }
    void Finish() override {}
    Image image;
    int writes = 0;
    int failAt = 0;
    size_t largest = 0;
};

agent::RestoreOptions Forced() {
    agent::RestoreOptions options;
    options.Force = true;
    return options;
}

TEST_F(RepositoryTest, Concurrency_ChainRestoresAndReadsAsADeviceFromFourThreads) {
    const std::vector<Image> images = Chain();
    agent::Repository repository(repoDir_);
    EXPECT_TRUE(agent::VerifyRepository(repository).empty());
    for (uint64_t number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        const std::string path = dir_ + "/restored-" + std::to_string(number) + ".img";
        agent::RestoreBackup(repository, number, path);
        EXPECT_TRUE(ReadImage(path) == images[number - 1]);
        MemoryTarget target(Image(images[0].size(), 0xEE));
        agent::RestoreBackup(repository, number, target, Forced());
        EXPECT_TRUE(target.image == images[number - 1]);
        EXPECT_GE(target.largest, 1u << 20) << "writes onto a device are large";
    }
    // Four threads reading random ranges of backup 3 as a device.
    std::unique_ptr<agent::BackupImage> image = agent::OpenBackupImage(repository, 3);
    ASSERT_EQ(image->Size(), images[2].size());
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 random(t);
            Image buffer;
            for (int i = 0; i < 200; ++i) {
                const uint64_t offset = random() % images[2].size();
                const size_t length = (size_t)std::min<uint64_t>(random() % (3 * kBlockSize) + 1, images[2].size() - offset);
                buffer.resize(length);
                image->Read(offset, buffer.data(), length);
                if (std::memcmp(buffer.data(), images[2].data() + offset, length) != 0) ++mismatches;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Zero ranges are every fourth block, as the full backup found them.
    uint64_t expectedEnd = 0;
    image->DescribeRanges(0, 8 * kBlockSize, [&](uint64_t offset, uint64_t length, bool zero) {
        EXPECT_EQ(offset, expectedEnd);
        EXPECT_EQ(zero, offset % (4 * kBlockSize) == 3 * kBlockSize) << offset;
        expectedEnd = offset + length;
    });
    EXPECT_EQ(expectedEnd, 8 * kBlockSize);
}

// Restores write aligned pieces around the page cache and the rest through it: block sizes below
// and above the page, zero runs that leave data at unaligned offsets, a last block cut short, and
// an incremental whose blocks interleave with its parent's, all restore byte for byte, as files,
// onto a device and read as one.
TEST_F(RepositoryTest, Restore_BlockSizesAndCutLastBlock_EveryPieceWrittenWhereItBelongs) {
    struct Case {
        uint32_t BlockSize;
        uint64_t VolumeSize;
    };
    const Case cases[] = {{512, 3000 * 512 + 100}, {4096, 1100 * 4096 + 1000}, {65536, 70 * 65536 + 3 * 4096 + 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.BlockSize);
        HostRemoveTree(repoDir_);
        agent::Repository repository(repoDir_);
        const uint64_t blocks = (c.VolumeSize + c.BlockSize - 1) / c.BlockSize;
        auto length = [&](uint64_t block) { return (size_t)std::min<uint64_t>(c.BlockSize, c.VolumeSize - block * c.BlockSize); };
        // Zero runs of 1 to 5 blocks between data runs of 1 to 12, the last block data.
        Image image(c.VolumeSize, 0);
        for (uint64_t block = 0; block < blocks;) {
            const uint64_t data = std::min<uint64_t>(blocks - block, 1 + random_() % 12);
            for (uint64_t i = block; i < block + data; ++i) {
                for (size_t at = 0; at < length(i); ++at) image[i * c.BlockSize + at] = (uint8_t)random_();
            }
            block += data + (block + data + 1 < blocks ? 1 + random_() % 5 : 0);
        }
        for (size_t at = 0; at < length(blocks - 1); ++at) image[(blocks - 1) * c.BlockSize + at] = (uint8_t)(at | 1);
        agent::Manifest header = Header(c.VolumeSize, std::nullopt);
        header.BlockSize = c.BlockSize;
        {
            agent::BackupWriter writer(repository, header);
            writer.AddBlocks(0, image.data(), image.size());
            writer.Commit();
        }
        // Every third block rewritten, some of them with zeros.
        std::vector<uint64_t> changed;
        for (uint64_t block = 1; block < blocks; block += 3) {
            changed.push_back(block);
            for (size_t at = 0; at < length(block); ++at) {
                image[block * c.BlockSize + at] = block % 9 == 1 ? 0 : (uint8_t)random_();
            }
        }
        header = Header(c.VolumeSize, 1);
        header.BlockSize = c.BlockSize;
        {
            agent::BackupWriter writer(repository, header);
            for (uint64_t block : changed) writer.AddBlocks(block, image.data() + block * c.BlockSize, length(block));
            writer.Commit();
        }
        const std::string path = dir_ + "/restored.img";
        agent::RestoreBackup(repository, 2, path, Forced());
        EXPECT_TRUE(ReadImage(path) == image);
        MemoryTarget device(Image(image.size(), 0xEE));
        agent::RestoreBackup(repository, 2, device, Forced());
        EXPECT_TRUE(device.image == image);
        std::unique_ptr<agent::BackupImage> served = agent::OpenBackupImage(repository, 2);
        for (const auto& [offset, bytes] : std::vector<std::pair<uint64_t, uint64_t>>{
                 {0, c.VolumeSize}, {1, c.VolumeSize - 1}, {c.BlockSize, c.VolumeSize - c.BlockSize - 3}, {5, 7},
                 {c.VolumeSize - 9, 9}, {c.BlockSize - 1, 2 * c.BlockSize + 2}}) {
            Image read(bytes);
            served->Read(offset, read.data(), bytes);
            EXPECT_TRUE(std::equal(read.begin(), read.end(), image.begin() + (ptrdiff_t)offset)) << offset << "+" << bytes;
        }
    }
}

TEST_F(RepositoryTest, SecondWriter_WaitsThenFailsNamingTheHolder_ReadersGoOn) {
    const Image image = RandomImage(16);
    agent::Repository repository(repoDir_);
    Write(image);
    {
        agent::BackupWriter first(repository, Header(image.size(), std::nullopt));
        agent::Repository other(repoDir_);
        other.SetLockWait(std::chrono::milliseconds(200));
        try {
            agent::BackupWriter second(other, Header(image.size(), std::nullopt));
            ADD_FAILURE() << "a second writer got the lock";
        } catch (const agent::AgentError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("locked by process " + std::to_string(getpid())), std::string::npos) << text;
            EXPECT_NE(text.find("backup of \\\\?\\Volume{1111"), std::string::npos) << text;
        }
        // Readers are not held up by a backup, which adds files only.
        EXPECT_TRUE(agent::VerifyRepository(other).empty());
        EXPECT_EQ(other.Backups(), std::vector<uint64_t>{1});
        // A writer that removes data waits for the reader.
        std::unique_ptr<agent::RepositoryLock> reader = other.LockForReading("test");
        EXPECT_THROW(agent::RepositoryLock(repoDir_, agent::LockMode::Exclusive, std::chrono::milliseconds(100), "prune"),
                     agent::AgentError);
    }
    // The first writer gone (without a commit), the next one takes number 2.
    EXPECT_EQ(Write(image).Number, 2u);
    EXPECT_TRUE(agent::VerifyRepository(repository).empty());
}

// Every damage to a manifest or an index is found by each command that reads it.
TEST_F(RepositoryTest, DamagedOrMissingManifestOrIndex_FoundByEveryReader) {
    struct Case {
        const char* Name;
        std::function<void(const agent::Repository&)> Damage;
        const char* Says;
    };
    auto editManifest = [](const agent::Repository& repository) {
        // Valid JSON, another number of blocks: only the checksum tells.
        std::string text = agent::ReadWholeFile(repository.ManifestPath(2));
        const size_t at = text.find("\"blocks_copied\": ");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 18, "\"blocks_copied\": 1");
        std::ofstream(repository.ManifestPath(2), std::ios::binary | std::ios::trunc) << text;
    };
    const Case cases[] = {
        {"manifest edited", editManifest, "checksum does not match"},
        {"manifest missing", [](const agent::Repository& r) { fs::remove(r.ManifestPath(2)); }, "no manifest"},
        {"manifest cut short", [](const agent::Repository& r) { fs::resize_file(r.ManifestPath(2), 100); }, "checksum"},
        {"index missing", [](const agent::Repository& r) { fs::remove(r.IndexPath(2)); }, "missing"},
        {"index page damaged", [](const agent::Repository& r) { FlipByte(r.IndexPath(2), 50); }, "damaged"},
        {"index directory damaged",
         [](const agent::Repository& r) { FlipByte(r.IndexPath(2), fs::file_size(r.IndexPath(2)) - 70); }, "damaged"},
        {"index of another backup", [](const agent::Repository& r) { fs::copy_file(r.IndexPath(3), r.IndexPath(2), fs::copy_options::overwrite_existing); },
         "not the one its manifest records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HostRemoveTree(repoDir_);
        Chain();
        agent::Repository repository(repoDir_);
        c.Damage(repository);
        auto says = [&](const std::string& text) { return text.find(c.Says) != std::string::npos; };
        const std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository);
        ASSERT_FALSE(problems.empty());
        bool named = false;
        for (const agent::VerifyProblem& problem : problems) named = named || says(problem.Describe());
        EXPECT_TRUE(named) << problems[0].Describe();
        EXPECT_TRUE(agent::VerifyRepository(repository, 1).empty()) << "backup 1 does not depend on backup 2";
        EXPECT_FALSE(agent::VerifyRepository(repository, 3).empty());
        for (uint64_t number : {2, 3}) {
            try {
                agent::OpenBackupImage(repository, number);
                ADD_FAILURE() << "backup " << number << " opened";
            } catch (const agent::AgentError& error) {
                EXPECT_TRUE(says(error.what())) << error.what();
            }
            EXPECT_THROW(agent::RestoreBackup(repository, number, dir_ + "/restored.img"), agent::AgentError);
            EXPECT_THROW(repository.CheckedChain(number), agent::AgentError);
        }
        EXPECT_FALSE(fs::exists(dir_ + "/restored.img"));
        EXPECT_NO_THROW(repository.CheckedChain(1));
    }
}

TEST_F(RepositoryTest, Verify_PackNoBackupRefersTo_Reported) {
    Chain();
    agent::Repository repository(repoDir_);
    fs::copy_file(repository.PackPath(repository.Load(1).Packs[0]), repository.PackPath("00000000deadbeef"));
    const std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Backup, 0u);
    EXPECT_NE(problems[0].Describe().find("00000000deadbeef.pack is referred to by no backup"), std::string::npos)
        << problems[0].Describe();
    // The next writer removes it.
    Write(RandomImage(4));
    EXPECT_FALSE(fs::exists(repository.PackPath("00000000deadbeef")));
    EXPECT_TRUE(agent::VerifyRepository(repository).empty());
}

// A stored copy that verify found damaged is not referred to again: the next backup of the same
// contents, a full one above all, stores it afresh and restores. A damaged list of such copies
// makes the writer refer to no stored copy at all, and verify reports and rewrites it.
TEST_F(RepositoryTest, DamagedBlob_FoundByVerify_NextFullBackupStoresItAfresh) {
    const std::vector<Image> images = Chain();
    agent::Repository repository(repoDir_);
    const uint64_t block = 4;  // random bytes, rewritten by neither incremental
    const StoredBytes stored = LocateBlock(repository, 1, block);
    ASSERT_FALSE(stored.Pack.empty());
    FlipByte(stored.Pack, stored.Offset + stored.Length / 2);
    std::vector<agent::VerifyProblem> problems = agent::VerifyRepository(repository);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Block, block);

    const agent::Manifest full = Write(images.back());
    EXPECT_GT(full.DuplicateBlocks, 0u) << "the sound copies are still referred to";
    const std::string restored = dir_ + "/restored.img";
    agent::RestoreBackup(repository, full.Number, restored, {});
    EXPECT_EQ(ReadImage(restored), images.back());
    EXPECT_TRUE(agent::VerifyRepository(repository, full.Number).empty());

    std::ofstream(agent::DamagedBlobsPath(repository), std::ios::app) << "garbage\n";
    const agent::Manifest afresh = Write(images.back());
    EXPECT_EQ(afresh.DuplicateBlocks, 0u);
    problems = agent::VerifyRepository(repository);
    ASSERT_EQ(problems.size(), 2u);  // block 4 of backup 1, and the list
    EXPECT_NE(problems[1].Describe().find("damaged.blobs was damaged"), std::string::npos) << problems[1].Describe();
    EXPECT_EQ(agent::ReadDamagedBlobs(repository).Places.size(), 1u);
    EXPECT_EQ(agent::ReadDamagedBlobs(repository).Backups, std::set<uint64_t>{1});
}

TEST_F(RepositoryTest, Restore_ExistingFileOrFailure_LeavesTheTargetAsItWas) {
    const std::vector<Image> images = Chain(4096);  // 16 MiB: a device restore writes before it ends
    agent::Repository repository(repoDir_);
    const std::string precious = dir_ + "/precious.txt";
    std::ofstream(precious) << "precious";
    auto unchanged = [&] {
        EXPECT_EQ(agent::ReadWholeFile(precious), "precious");
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            EXPECT_EQ(entry.path().filename().string().find(".restoring"), std::string::npos) << entry.path();
        }
    };
    // No force: refused before anything.
    EXPECT_THROW(agent::RestoreBackup(repository, 3, precious), agent::AgentError);
    unchanged();
    MemoryTarget device(Image(images[0].size(), 0xEE));
    EXPECT_THROW(agent::RestoreBackup(repository, 3, device), agent::AgentError);
    EXPECT_EQ(device.writes, 0);

    // A block of backup 1 near the volume's end that neither incremental rewrote, damaged: found
    // half way.
    const uint64_t lastBlock = images[0].size() / kBlockSize - 4;
    const StoredBytes stored = LocateBlock(repository, 1, lastBlock);
    ASSERT_FALSE(stored.Pack.empty());
    FlipByte(stored.Pack, stored.Offset + 1);
    EXPECT_THROW(agent::RestoreBackup(repository, 3, precious, Forced()), agent::AgentError);
    unchanged();
    try {
        agent::RestoreBackup(repository, 3, device, Forced());
        ADD_FAILURE() << "restored over a damaged block";
    } catch (const agent::AgentError& error) {
        EXPECT_NE(std::string(error.what()).find("of the target were written, the rest is as it was"), std::string::npos)
            << error.what();
    }
    // A manifest of the chain gone: nothing written even with force.
    fs::remove(repository.ManifestPath(2));
    MemoryTarget untouched(Image(images[0].size(), 0xEE));
    EXPECT_THROW(agent::RestoreBackup(repository, 3, untouched, Forced()), agent::AgentError);
    EXPECT_EQ(untouched.writes, 0);
    EXPECT_THROW(agent::RestoreBackup(repository, 3, precious, Forced()), agent::AgentError);
    unchanged();
    // With force and a whole chain, the file is replaced.
    FlipByte(stored.Pack, stored.Offset + 1);  // the damage undone
    agent::RestoreBackup(repository, 1, precious, Forced());
    EXPECT_TRUE(ReadImage(precious) == images[0]);
}

TEST_F(RepositoryTest, Writer_BlocksOutOfOrderOrBeyondTheVolume_Refused) {
    agent::Repository repository(repoDir_);
    agent::BackupWriter writer(repository, Header(16 * kBlockSize, std::nullopt));
    const Image block(kBlockSize, 1);
    writer.AddBlocks(4, block.data(), kBlockSize);
    EXPECT_THROW(writer.AddBlocks(4, block.data(), kBlockSize), agent::AgentError);
    EXPECT_THROW(writer.AddBlocks(2, block.data(), kBlockSize), agent::AgentError);
    EXPECT_THROW(writer.AddZeroBlocks(10, 7), agent::AgentError);
    EXPECT_THROW(writer.AddBlocks(5, block.data(), 100), agent::AgentError);
    EXPECT_THROW(writer.Commit(), agent::AgentError) << "a full backup that misses blocks";
}

// Files an interrupted writer leaves at each step of a commit: none is visible, the next writer
// removes them, earlier backups restore as before.
TEST_F(RepositoryTest, InterruptedCommit_LeftoversRemovedByTheNextWriter) {
    const std::vector<Image> images = Chain(64);
    agent::Repository repository(repoDir_);
    const std::string pack = repository.PackPath(repository.Load(3).Packs[0]);
    std::ofstream(repository.PackDirectory() + "/0123456789abcdef.pack.partial") << "half a pack";
    fs::copy_file(pack, repository.PackDirectory() + "/fedcba9876543210.pack");  // finished, never referenced
    fs::copy_file(repository.IndexPath(3), repository.IndexPath(4) + ".tmp");
    fs::copy_file(repository.IndexPath(3), repository.IndexPath(5));  // renamed, its manifest never written
    std::ofstream(repository.ManifestPath(5) + ".tmp") << "{";
    EXPECT_EQ(repository.Backups(), (std::vector<uint64_t>{1, 2, 3}));
    for (uint64_t number = 1; number <= 3; ++number) {
        agent::RestoreBackup(repository, number, dir_ + "/r.img", Forced());
        EXPECT_TRUE(ReadImage(dir_ + "/r.img") == images[number - 1]);
    }
    EXPECT_EQ(Write(images[2], {0}, 3).Number, 4u);
    for (const char* gone : {"/packs/0123456789abcdef.pack.partial", "/packs/fedcba9876543210.pack",
                             "/backups/000004.index.tmp", "/backups/000005.index", "/backups/000005.manifest.tmp"}) {
        EXPECT_FALSE(fs::exists(repoDir_ + gone)) << gone;
    }
    EXPECT_TRUE(agent::VerifyRepository(repository).empty());
}

TEST_F(RepositoryTest, ReadingCommands_NoRepository_RefusedWithoutCreatingIt) {
    agent::Repository missing(dir_ + "/mistyped");
    EXPECT_THROW(missing.Backups(), agent::AgentError);
    EXPECT_THROW(agent::VerifyRepository(missing), agent::AgentError);
    EXPECT_THROW(agent::RestoreBackup(missing, 1, dir_ + "/r.img"), agent::AgentError);
    EXPECT_THROW(agent::OpenBackupImage(missing, 1), agent::AgentError);
    EXPECT_FALSE(fs::exists(dir_ + "/mistyped"));
    // A folder of something else is not made a repository.
    fs::create_directories(dir_ + "/other");
    std::ofstream(dir_ + "/other/notes.txt") << "mine";
    agent::Repository other(dir_ + "/other");
    EXPECT_THROW(agent::BackupWriter(other, Header(kBlockSize, std::nullopt)), agent::AgentError);
}

// The space the format takes, printed.
TEST_F(RepositoryTest, Space_EmptyVolumeRewritesAndSparseTerabyte) {
    agent::Repository repository(repoDir_);
    {
        // An empty 1 GiB volume, read as data (all zero) and not as holes.
        agent::BackupWriter writer(repository, Header(1ull << 30, std::nullopt));
        const Image zeros(1 << 20, 0);
        for (uint64_t block = 0; block < (1ull << 30) / kBlockSize; block += zeros.size() / kBlockSize) {
            writer.AddBlocks(block, zeros.data(), zeros.size());
        }
        const agent::Manifest manifest = writer.Commit();
        EXPECT_EQ(manifest.ZeroBlocks, manifest.VolumeBlocks());
    }
    const uint64_t emptyBytes = FolderBytes(repoDir_);
    printf("space: full backup of an empty 1 GiB volume: %llu bytes\n", (unsigned long long)emptyBytes);
    EXPECT_LT(emptyBytes, 1u << 20);

    // Ten backups of a 64 MiB volume, 10 % of the blocks rewritten between them, half of that
    // with contents the volume held before, the other half new: file-like data, half of each
    // block random, half text. (With wholly random data the indexes and pack tables, 3 % of the
    // new data, would be all the new space above full + new data.)
    HostRemoveTree(repoDir_);
    const size_t blocks = 16384;
    Image image(blocks * kBlockSize);
    for (uint8_t& byte : image) byte = (uint8_t)random_();
    std::vector<Image> earlier;  // contents of blocks rewritten before
    Write(image);
    const uint64_t fullBytes = FolderBytes(repoDir_);
    uint64_t newBytes = 0;
    for (int step = 1; step < 10; ++step) {
        std::vector<uint64_t> changed;
        for (uint64_t block = random_() % 10; block < blocks; block += 10) changed.push_back(block);
        for (size_t i = 0; i < changed.size(); ++i) {
            uint8_t* at = image.data() + changed[i] * kBlockSize;
            earlier.emplace_back(at, at + kBlockSize);
            if (i % 2 == 0 && earlier.size() > changed.size()) {
                const Image& old = earlier[random_() % (earlier.size() - changed.size())];
                std::copy(old.begin(), old.end(), at);
            } else {
                for (size_t k = 0; k < kBlockSize; ++k) at[k] = k < kBlockSize / 2 ? (uint8_t)random_() : (uint8_t)('a' + k % 23);
                newBytes += kBlockSize;
            }
        }
        Write(image, changed, step);
    }
    const uint64_t tenBytes = FolderBytes(repoDir_);
    printf("space: ten backups of a 64 MiB volume, 10 %% rewritten between them (half repeating): %llu bytes; "
           "full %llu + new data %llu = %llu\n",
           (unsigned long long)tenBytes, (unsigned long long)fullBytes, (unsigned long long)newBytes,
           (unsigned long long)(fullBytes + newBytes));
    EXPECT_LT(tenBytes, fullBytes + newBytes);
    agent::RestoreBackup(repository, 10, dir_ + "/r.img");
    EXPECT_TRUE(ReadImage(dir_ + "/r.img") == image);

    // A 1 TiB volume with 64 MiB of data spread over it in 64 KiB pieces, the rest holes.
    HostRemoveTree(repoDir_);
    {
        const uint64_t volumeSize = 1ull << 40;
        agent::BackupWriter writer(repository, Header(volumeSize, std::nullopt));
        Image data(64 << 10);
        const uint64_t volumeBlocks = volumeSize / kBlockSize;
        const uint64_t pieces = 1024, stride = volumeBlocks / pieces, pieceBlocks = data.size() / kBlockSize;
        uint64_t block = 0;
        for (uint64_t piece = 0; piece < pieces; ++piece) {
            for (uint8_t& byte : data) byte = (uint8_t)random_();
            writer.AddBlocks(block, data.data(), data.size());
            writer.AddZeroBlocks(block + pieceBlocks, stride - pieceBlocks);
            block += stride;
        }
        const agent::Manifest manifest = writer.Commit();
        printf("space: index of a full backup of a 1 TiB sparse volume (64 MiB of data): %llu bytes\n",
               (unsigned long long)manifest.IndexBytes);
        EXPECT_LT(manifest.IndexBytes, 64ull << 20);
        EXPECT_EQ(manifest.BlocksCopied, volumeBlocks);
    }
}

}  // namespace

namespace {

// Prune: a chain of five, pruned at every position; every kept backup restores as before, verify
// passes, and the data only removed backups held is collected.
class PruneTest : public RepositoryTest {
protected:
    // A full backup and four incrementals, each rewriting a different tenth of the blocks.
    std::vector<Image> FiveBackups() { return Chain(512, 4, 10); }

    void ExpectKeptRestore(const std::vector<Image>& images, const std::set<uint64_t>& keep) {
        agent::Repository repository(repoDir_);
        const std::vector<uint64_t> listed = repository.Backups();
        for (uint64_t number : keep) {
            SCOPED_TRACE("backup " + std::to_string(number));
            EXPECT_TRUE(std::find(listed.begin(), listed.end(), number) != listed.end());
            agent::RestoreBackup(repository, number, dir_ + "/kept.img", Forced());
            EXPECT_TRUE(ReadImage(dir_ + "/kept.img") == images[number - 1]);
        }
        for (const agent::VerifyProblem& problem : agent::VerifyRepository(repository)) {
            ADD_FAILURE() << problem.Describe();
        }
    }
};

TEST_F(PruneTest, EveryPosition_KeptBackupsRestoreAsBefore) {
    const std::set<uint64_t> cases[] = {{2, 3, 4, 5}, {1, 2, 4, 5}, {1, 2, 3, 4}, {5}, {1, 5}, {3}, {3, 5}, {2, 4}};
    for (const std::set<uint64_t>& keep : cases) {
        SCOPED_TRACE(::testing::PrintToString(keep));
        HostRemoveTree(repoDir_);
        const std::vector<Image> images = FiveBackups();
        agent::Repository repository(repoDir_);
        const uint64_t before = FolderBytes(repoDir_);
        const agent::PruneResult planned = agent::PruneRepository(repository, keep, true);
        EXPECT_EQ(repository.Backups().size(), 5u) << "a dry run changes nothing";
        const agent::PruneResult done = agent::PruneRepository(repository, keep, false);
        EXPECT_EQ(done.Removed, planned.Removed);
        EXPECT_EQ(done.MergedInto, planned.MergedInto);
        EXPECT_EQ(repository.Backups(), std::vector<uint64_t>(keep.begin(), keep.end()));
        ExpectKeptRestore(images, keep);
        EXPECT_EQ(repository.Chain(*keep.begin()).size(), 1u) << "the first kept backup is self-contained";
        EXPECT_LE(FolderBytes(repoDir_), before);
        // The chain goes on: a backup on the latest kept one.
        Image next = images[*keep.rbegin() - 1];
        next[7] ^= 1;
        EXPECT_EQ(Write(next, {0}, *keep.rbegin()).Number, *keep.rbegin() + 1);
        agent::RestoreBackup(repository, *keep.rbegin() + 1, dir_ + "/next.img", Forced());
        EXPECT_TRUE(ReadImage(dir_ + "/next.img") == next);
    }
}

// A kill before each step of a prune (a child process that ends there): every backup that is
// listed afterwards restores as before and verify passes; a prune run again finishes the job.
TEST_F(PruneTest, KilledAtEveryStep_KeptBackupsRestoreAndVerifyPasses) {
    const std::set<uint64_t> keep = {3, 5};
    for (int stopAt = 0;; ++stopAt) {
        SCOPED_TRACE("killed before step " + std::to_string(stopAt));
        HostRemoveTree(repoDir_);
        const std::vector<Image> images = FiveBackups();
        const pid_t child = fork();
        if (child == 0) {
            agent::Repository repository(repoDir_);
            int step = 0;
            agent::PruneRepository(repository, keep, false, [&](const std::string&) {
                if (step++ == stopAt) _exit(3);
            });
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        agent::Repository repository(repoDir_);
        std::set<uint64_t> listed;
        for (uint64_t number : repository.Backups()) listed.insert(number);
        ExpectKeptRestore(images, listed);
        agent::PruneRepository(repository, keep, false);
        ExpectKeptRestore(images, keep);
        if (WEXITSTATUS(status) == 0) break;  // the prune ran to its end: every step was tried
    }
}

}  // namespace
