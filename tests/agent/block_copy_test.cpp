// What a backup reads: the plan of a copy (zeros the device reports are not read, runs close
// together are read as one request, long runs in several), and the NBD export the agent reads
// over, against an nbdkit server of its own: reads in flight when the sink fails mid-stream are
// answered before their buffers go, block status, and writes joined into large requests.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <random>

#include "agent/block_copy.h"
#include "agent/nbd_export.h"
#include "agent/repository.h"
#include "agent/restore.h"
#include "platform/host.h"
#include <gtest/gtest.h>

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kPerRead = agent::kMaxExtentBytes / kBlock;
constexpr uint64_t kJoinGap = agent::kMaxJoinGapBytes / kBlock;

// A device that describes the byte ranges given as zeros and everything else as data.
class DescribedReader : public agent::BlockReader {
public:
    DescribedReader(uint64_t size, std::vector<std::pair<uint64_t, uint64_t>> zeros) : size_(size), zeros_(std::move(zeros)) {}
    uint64_t Size() const override { return size_; }
    void Read(uint64_t, void*, size_t) override { ADD_FAILURE() << "a plan reads nothing"; }
    void DescribeRanges(uint64_t offset, uint64_t length, const agent::RangeSink& range) const override {
        uint64_t at = offset;
        for (auto [zeroStart, zeroLength] : zeros_) {
            const uint64_t from = std::max(at, zeroStart), to = std::min(offset + length, zeroStart + zeroLength);
            if (from >= to) continue;
            if (from > at) range(at, from - at, false);
            range(from, to - from, true);
            at = to;
        }
        if (at < offset + length) range(at, offset + length - at, false);
    }

private:
    uint64_t size_;
    std::vector<std::pair<uint64_t, uint64_t>> zeros_;
};

struct Read {
    agent::Extent Bytes;
    std::vector<agent::BlockRun> Wanted;
    std::vector<agent::BlockRun> ZerosBefore;
};

struct PlanCase {
    const char* Name;
    uint64_t VolumeSize;
    std::vector<std::pair<uint64_t, uint64_t>> Zeros;  // byte ranges the device reports as zeros
    std::vector<agent::BlockRun> Runs;
    std::vector<Read> Reads;
    std::vector<agent::BlockRun> ZerosAfter;
};

class PlanCopyTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanCopyTest, ReadsAndZeroRuns_AsPlanned) {
    const PlanCase& c = GetParam();
    DescribedReader reader(c.VolumeSize, c.Zeros);
    const agent::CopyPlan plan = agent::PlanCopy(reader, c.Runs, kBlock, c.VolumeSize);
    ASSERT_EQ(plan.Reads.size(), c.Reads.size());
    for (size_t i = 0; i < c.Reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.Reads[i].Bytes.Offset, c.Reads[i].Bytes.Offset);
        EXPECT_EQ(plan.Reads[i].Bytes.Length, c.Reads[i].Bytes.Length);
        EXPECT_EQ(plan.Reads[i].Wanted, c.Reads[i].Wanted);
        EXPECT_EQ(plan.Reads[i].ZerosBefore, c.Reads[i].ZerosBefore);
    }
    EXPECT_EQ(plan.ZerosAfter, c.ZerosAfter);
}

const uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanCopyTest,
    ::testing::Values(
        PlanCase{"FullNoZeros_ExtentsOfAtMostTheLongestRead", 2 * kMiB + kBlock, {}, {{0, 2 * kPerRead + 1}},
                 {{{0, (uint32_t)kMiB}, {{0, kPerRead}}, {}},
                  {{kMiB, (uint32_t)kMiB}, {{kPerRead, kPerRead}}, {}},
                  {{2 * kMiB, kBlock}, {{2 * kPerRead, 1}}, {}}},
                 {}},
        PlanCase{"ZerosInTheMiddle_ZeroRunBeforeTheNextRead", 64 * kBlock, {{8 * kBlock, 16 * kBlock}}, {{0, 64}},
                 {{{0, 8 * kBlock}, {{0, 8}}, {}}, {{24 * kBlock, 40 * kBlock}, {{24, 40}}, {{8, 16}}}}, {}},
        PlanCase{"ZerosNotOnBlockBoundaries_PartlyZeroBlocksAreData", 64 * kBlock, {{8 * kBlock + 512, 3 * kBlock}}, {{0, 64}},
                 {{{0, 9 * kBlock}, {{0, 9}}, {}}, {{11 * kBlock, 53 * kBlock}, {{11, 53}}, {{9, 2}}}}, {}},
        PlanCase{"ZerosToAShortLastBlock_LastBlockIsZero", 10 * kBlock + 512, {{4 * kBlock, 6 * kBlock + 512}}, {{0, 11}},
                 {{{0, 4 * kBlock}, {{0, 4}}, {}}}, {{4, 7}}},
        PlanCase{"EmptyVolume_NothingRead", 256 * kBlock, {{0, 256 * kBlock}}, {{0, 256}}, {}, {{0, 256}}},
        PlanCase{"RunsWithinTheGap_OneRead", 1024 * kBlock, {}, {{0, 1}, {1 + kJoinGap, 2}, {3 + 2 * kJoinGap + 1, 1}},
                 {{{0, (uint32_t)((3 + kJoinGap) * kBlock)}, {{0, 1}, {1 + kJoinGap, 2}}, {}},
                  {{(3 + 2 * kJoinGap + 1) * kBlock, kBlock}, {{3 + 2 * kJoinGap + 1, 1}}, {}}},
                 {}},
        PlanCase{"JoinedRunsUpToTheLongestRead_ThenANewRead", 1024 * kBlock, {}, {{0, kPerRead - 2}, {kPerRead - 1, 3}},
                 {{{0, (uint32_t)kMiB}, {{0, kPerRead - 2}, {kPerRead - 1, 1}}, {}},
                  {{kMiB, 2 * kBlock}, {{kPerRead, 2}}, {}}},
                 {}},
        PlanCase{"ZeroRunBetweenCloseRuns_NotJoinedAcrossIt", 1024 * kBlock, {{4 * kBlock, kBlock}}, {{0, 2}, {4, 1}, {6, 1}},
                 {{{0, 2 * kBlock}, {{0, 2}}, {}}, {{6 * kBlock, kBlock}, {{6, 1}}, {{4, 1}}}}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// An nbdkit server of the test's own on a Unix socket (the memory plugin, sparse, with block
// status), its reads delayed so that many are in flight at once. Stopped when the test ends.
class NbdServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = HostMakeTempDirectory("druvel-nbd");
        socket_ = dir_ + "/nbd.sock";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execlp("nbdkit", "nbdkit", "-f", "--exit-with-parent", "--unix", socket_.c_str(), "--filter=delay", "memory",
                   "64M", "delay-read=2ms", (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        struct stat info;
        for (int i = 0; i < 500 && stat(socket_.c_str(), &info) != 0; ++i) usleep(10000);
        ASSERT_EQ(stat(socket_.c_str(), &info), 0) << "nbdkit did not start";
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        HostRemoveTree(dir_);
    }
    std::unique_ptr<agent::NbdExport> Open() { return std::make_unique<agent::NbdExport>(socket_, ""); }

    std::string dir_, socket_;
    pid_t pid_ = -1;
};

std::vector<uint8_t> Pattern(size_t length, uint64_t seed) {
    std::vector<uint8_t> bytes(length);
    std::mt19937_64 random(seed);
    for (uint8_t& byte : bytes) byte = (uint8_t)random();
    return bytes;
}

// The sink throws on the third extent while the window is full of delayed reads, reading into the
// export's buffers or into the sink's (freed as soon as the read throws): each read is answered
// before its buffer goes (under AddressSanitizer a late answer would land in freed memory), and the
// connection reads on correctly.
TEST_F(NbdServerTest, SinkFailsMidStream_ReadsInFlightRetiredExportReadsOn) {
    std::unique_ptr<agent::NbdExport> device = Open();
    const std::vector<uint8_t> data = Pattern(8 << 20, 3);
    device->Write(0, data.data(), data.size());
    device->Finish();
    std::vector<agent::Extent> extents;
    for (uint64_t offset = 0; offset < data.size(); offset += 64 * 1024) extents.push_back({offset, 64 * 1024});
    for (const bool sinkBuffers : {false, true}) {
        int handed = 0;
        auto take = [&](const agent::Extent&, const uint8_t*) {
            if (++handed == 3) throw agent::AgentError("disk full");
        };
        {
            std::deque<std::vector<uint8_t>> buffers;
            auto buffer = [&](const agent::Extent& extent) { return buffers.emplace_back(extent.Length).data(); };
            EXPECT_THROW(device->ReadExtents(extents, sinkBuffers ? agent::ExtentSink(take, buffer) : agent::ExtentSink(take)),
                         agent::AgentError);
            if (sinkBuffers) {
                EXPECT_GT(buffers.size(), 3u) << "reads were in flight";
            }
        }
        EXPECT_EQ(handed, 3);
    }
    std::vector<uint8_t> again(data.size());
    device->ReadExtents(extents, [&](const agent::Extent& extent, const uint8_t* bytes) {
        std::copy(bytes, bytes + extent.Length, again.begin() + (ptrdiff_t)extent.Offset);
    });
    EXPECT_TRUE(again == data);
}

// Writes of one block each, in order with a jump, arrive whole; zeroing requests in between keep
// their order; block status reports the unwritten ranges as zeros and covers the range asked, in
// order.
TEST_F(NbdServerTest, JoinedWritesZerosAndBlockStatus_DataWhereWrittenZerosElsewhere) {
    std::unique_ptr<agent::NbdExport> device = Open();
    const std::vector<uint8_t> data = Pattern(6 << 20, 5);
    const uint64_t jump = 32 << 20;
    for (uint64_t offset = 0; offset < data.size(); offset += kBlock) {
        device->Write((offset < data.size() / 2 ? 0 : jump) + offset, data.data() + offset, kBlock);
    }
    device->Finish();
    std::vector<uint8_t> first(data.size() / 2), second(data.size() / 2);
    device->Read(0, first.data(), first.size());
    device->Read(jump + data.size() / 2, second.data(), second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin() + (ptrdiff_t)first.size()));

    // Zeros in the middle of the first half, between joined writes: the bytes around them stay.
    device->Write(0, data.data(), kBlock);
    device->WriteZeros(kBlock, 2 * kBlock);
    device->Write(3 * kBlock, data.data() + 3 * kBlock, kBlock);
    device->Finish();
    std::vector<uint8_t> zeroed(5 * kBlock);
    device->Read(0, zeroed.data(), zeroed.size());
    std::vector<uint8_t> expected(data.begin(), data.begin() + 5 * kBlock);
    std::fill(expected.begin() + kBlock, expected.begin() + 3 * kBlock, 0);
    EXPECT_TRUE(zeroed == expected);

    std::vector<std::tuple<uint64_t, uint64_t, bool>> ranges;
    device->DescribeRanges(kBlock, device->Size() - kBlock, [&](uint64_t offset, uint64_t length, bool zero) {
        ranges.emplace_back(offset, length, zero);
    });
    ASSERT_FALSE(ranges.empty());
    uint64_t at = kBlock;
    auto zeroAt = [&](uint64_t offset) {
        for (auto [start, length, zero] : ranges) {
            if (offset >= start && offset < start + length) return zero;
        }
        return false;
    };
    for (auto [start, length, zero] : ranges) {
        EXPECT_EQ(start, at);
        at += length;
    }
    EXPECT_EQ(at, device->Size());
    EXPECT_FALSE(zeroAt(kBlock));
    EXPECT_FALSE(zeroAt(jump + data.size() / 2));
    EXPECT_TRUE(zeroAt(16 << 20));
    EXPECT_TRUE(zeroAt(device->Size() - 1));
}

// The export through a reader that counts the bytes read.
class CountingReader : public agent::BlockReader {
public:
    explicit CountingReader(agent::NbdExport& inner) : inner_(inner) {}
    uint64_t Size() const override { return inner_.Size(); }
    void Read(uint64_t offset, void* buffer, size_t length) override {
        bytesRead += length;
        inner_.Read(offset, buffer, length);
    }
    void ReadExtents(const std::vector<agent::Extent>& extents, const agent::ExtentSink& sink) override {
        for (const agent::Extent& extent : extents) bytesRead += extent.Length;
        inner_.ReadExtents(extents, sink);
    }
    void DescribeRanges(uint64_t offset, uint64_t length, const agent::RangeSink& range) const override {
        inner_.DescribeRanges(offset, length, range);
    }
    uint64_t bytesRead = 0;

private:
    agent::NbdExport& inner_;
};

// A full backup of a sparse export reads only what was written (the rest goes to the repository
// as zero runs) and restores to the export's contents byte for byte.
TEST_F(NbdServerTest, FullBackupOfASparseExport_ReadsOnlyWhatWasWritten_RestoresEqual) {
    std::unique_ptr<agent::NbdExport> device = Open();
    const std::vector<uint8_t> data = Pattern(256 << 10, 9);
    device->Write(3 << 20, data.data(), data.size());
    device->Write((40 << 20) + 512, data.data(), 4096);
    device->Finish();

    agent::Repository repository(dir_ + "/repo");
    agent::Manifest header;
    header.VolumeName = "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}";
    header.VolumeSize = device->Size();
    header.BlockSize = kBlock;
    header.SnapshotGuid = "{00000000-0000-0000-0000-000000000002}";
    header.Full = true;
    header.FullReason = "test";
    CountingReader reader(*device);
    {
        agent::BackupWriter writer(repository, header);
        agent::CopyBlocks(reader, {{0, header.VolumeBlocks()}}, writer);
        writer.Commit();
    }
    EXPECT_GE(reader.bytesRead, data.size() + 4096);
    EXPECT_LE(reader.bytesRead, 1u << 20) << "read what the export reports as zeros";

    agent::RestoreBackup(repository, 1, dir_ + "/restored.img");
    std::vector<uint8_t> image(device->Size()), restored(device->Size());
    device->Read(0, image.data(), image.size());
    FILE* file = fopen((dir_ + "/restored.img").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fread(restored.data(), 1, restored.size(), file), restored.size());
    fclose(file);
    EXPECT_TRUE(image == restored);
}

}  // namespace
