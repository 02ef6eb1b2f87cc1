// Copy-on-write shadow copies on a machine booted without drivers: each view keeps the volume as
// it was at its creation through any mix of writes, copy-data requests, writes on the shadow
// copies and deletions (checked against a model); several shadow copies share the copies; a
// shadow copy is made at one instant while a writer runs; creation copies nothing however large
// the volume; boots remove the files that crashes leave. Block status of volumes and shadow
// copies: holes only where no layer holds the chunk and the image has a hole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "machine/machine.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "tests/support/booted_machine.h"

// How a failed expectation prints a run.
void PrintTo(const AllocationRun& run, std::ostream* out) { *out << (run.Data ? "data " : "hole ") << run.Length; }

namespace {

constexpr ULONG kChunk = VolumeChunkFile::kChunkBytes;

constexpr AllocationRun Data(uint64_t length) { return {length, true}; }
constexpr AllocationRun Hole(uint64_t length) { return {length, false}; }

std::vector<AllocationRun> RunsOf(const Volume& volume, uint64_t offset, uint64_t length, size_t maxRuns = SIZE_MAX) {
    AllocationRuns runs(maxRuns);
    EXPECT_TRUE(volume.Allocation(offset, length, &runs));
    return runs.Runs();
}

// Every hole the device reports reads as zeros in its model.
void ExpectHolesReadZeros(const Volume& volume, const std::vector<UCHAR>& model) {
    uint64_t at = 0;
    for (const AllocationRun& run : RunsOf(volume, 0, model.size())) {
        if (!run.Data) {
            EXPECT_TRUE(std::all_of(model.begin() + (ptrdiff_t)at, model.begin() + (ptrdiff_t)(at + run.Length),
                                    [](UCHAR byte) { return byte == 0; }))
                << HostNarrow(volume.Config().DeviceName()) << ": a hole at " << at << " + " << run.Length;
        }
        at += run.Length;
    }
    EXPECT_EQ(at, model.size());
}

class ShadowCopyTest : public BootedMachineTest {
protected:
    std::u16string Shadow() {
        std::u16string name;
        EXPECT_EQ(machine_->CreateShadowCopy(0, ShadowCopyOptions{}, &name), STATUS_SUCCESS);
        return name;
    }
    std::vector<UCHAR> ReadAll(const std::u16string& device) {
        DeviceStack* stack = machine_->StackOf(device);
        std::vector<UCHAR> data(stack->GetVolume().Config().SizeBytes);
        EXPECT_EQ(stack->Read(0, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        return data;
    }
    std::vector<uint64_t> DiffChunks() { return machine_->VolumeAt(0).Snapshots().DiffChunkCounts(); }
    // Names of the shadow-copy files in the state directory.
    std::vector<std::string> ShadowFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(stateDir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(Machine::kShadowFilePrefix, 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Random writes (sector-sized to several chunks, across chunk boundaries and into the volume's
// last, partial chunk), copy-data requests, shadow copies made and deleted in any order, and
// writes on the shadow copies: every device always reads as the model says, and the volume
// never sees what was written on a shadow copy.
TEST_F(ShadowCopyTest, RandomOperations_EveryViewMatchesTheModel) {
    constexpr ULONGLONG kSize = (1ull << 20) + 1536;  // not a whole number of chunks
    DeviceStack& volume = Boot(DefaultVolumeConfig(1, kSize));
    std::mt19937 random(20250104);
    std::map<std::u16string, std::vector<UCHAR>> model;
    model[u""] = std::vector<UCHAR>(kSize, 0);
    auto stackOf = [&](const std::u16string& name) { return name.empty() ? &volume : machine_->StackOf(name); };
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        return it->first;
    };
    auto range = [&](ULONGLONG* offset, ULONG* length) {
        const ULONGLONG sectors = kSize / 512;
        *offset = random() % sectors * 512;
        *length = (ULONG)std::min<ULONGLONG>(1 + random() % 24, sectors - *offset / 512) * 512;
    };
    for (int step = 0; step < 600; ++step) {
        const unsigned op = random() % 100;
        ULONGLONG offset;
        ULONG length;
        range(&offset, &length);
        if (op < 40) {  // a write on the volume or a shadow copy
            const std::u16string target = op < 28 ? u"" : pick();
            std::vector<UCHAR> data(length);
            for (UCHAR& byte : data) byte = (UCHAR)random();
            ASSERT_EQ(stackOf(target)->Write(offset, data.data(), length), STATUS_SUCCESS);
            std::copy(data.begin(), data.end(), model[target].begin() + (ptrdiff_t)offset);
        } else if (op < 48) {  // copy-data
            const std::u16string target = pick();
            ULONGLONG source;
            ULONG ignored;
            range(&source, &ignored);
            length = (ULONG)std::min<ULONGLONG>(length, kSize - source);
            DISK_COPY_DATA_PARAMETERS copy = {};
            copy.SourceOffset.QuadPart = (LONGLONG)source;
            copy.DestinationOffset.QuadPart = (LONGLONG)offset;
            copy.CopyLength.QuadPart = length;
            ASSERT_EQ(stackOf(target)->DeviceControl(IOCTL_DISK_COPY_DATA, &copy, sizeof(copy), nullptr, 0), STATUS_SUCCESS);
            std::vector<UCHAR>& bytes = model[target];
            std::vector<UCHAR> moved(bytes.begin() + (ptrdiff_t)source, bytes.begin() + (ptrdiff_t)(source + length));
            std::copy(moved.begin(), moved.end(), bytes.begin() + (ptrdiff_t)offset);
        } else if (op < 56 && model.size() < 5) {
            const std::u16string name = Shadow();
            model[name] = model[u""];
        } else if (op < 62 && model.size() > 1) {
            std::u16string name = pick();
            if (name.empty()) continue;
            ASSERT_EQ(machine_->DeleteShadowCopy(name), STATUS_SUCCESS);
            model.erase(name);
        } else {  // a read of any device
            const std::u16string target = pick();
            std::vector<UCHAR> read(length);
            ASSERT_EQ(stackOf(target)->Read(offset, read.data(), length), STATUS_SUCCESS);
            ASSERT_TRUE(std::equal(read.begin(), read.end(), model[target].begin() + (ptrdiff_t)offset))
                << "step " << step << ": " << HostNarrow(target) << " at " << offset << " + " << length;
        }
    }
    for (const auto& [name, bytes] : model) {
        EXPECT_TRUE(name.empty() ? ReadAll(u"\\Device\\HarddiskVolume1") == bytes : ReadAll(name) == bytes)
            << HostNarrow(name);
        ExpectHolesReadZeros(stackOf(name)->GetVolume(), bytes);
    }
    std::vector<UCHAR> image(kSize);
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(0, image.data(), kSize));
    EXPECT_EQ(image, model[u""]) << "the image holds the volume's writes and nothing of the shadow copies'";
    while (model.size() > 1) {
        ASSERT_EQ(machine_->DeleteShadowCopy(std::prev(model.end())->first), STATUS_SUCCESS);
        model.erase(std::prev(model.end()));
    }
    EXPECT_TRUE(ShadowFiles().empty());
}

// Only the newest shadow copy takes the copy of a chunk first written after it was made; an older
// one reads it through the newer one's diff area, and gets the chunk handed over when the newer
// one is deleted.
TEST_F(ShadowCopyTest, SeveralShadowCopies_ShareCopies_DeletionHandsThemOver) {
    DeviceStack& volume = Boot(DefaultVolumeConfig(1, 1 << 20));
    auto fill = [&](ULONG chunk, UCHAR value) {
        std::vector<UCHAR> data(kChunk, value);
        ASSERT_EQ(volume.Write((ULONGLONG)chunk * kChunk, data.data(), kChunk), STATUS_SUCCESS);
    };
    auto chunkOf = [&](const std::u16string& device, ULONG chunk) {
        std::vector<UCHAR> data(kChunk);
        EXPECT_EQ(machine_->StackOf(device)->Read((ULONGLONG)chunk * kChunk, data.data(), kChunk), STATUS_SUCCESS);
        return std::count(data.begin(), data.end(), data[0]) == kChunk ? data[0] : -1;
    };
    for (ULONG chunk = 0; chunk < 3; ++chunk) fill(chunk, 'A');
    const std::u16string first = Shadow();
    EXPECT_EQ(DiffChunks(), (std::vector<uint64_t>{0})) << "made without a copy";
    fill(0, 'B');
    fill(1, 'B');
    const std::u16string second = Shadow();
    fill(0, 'C');
    fill(2, 'C');
    fill(0, 'D');  // copied already: no copy
    EXPECT_EQ(DiffChunks(), (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(chunkOf(first, 0), 'A');
    EXPECT_EQ(chunkOf(first, 1), 'A');
    EXPECT_EQ(chunkOf(first, 2), 'A') << "through the second shadow copy's diff area";
    EXPECT_EQ(chunkOf(second, 0), 'B');
    EXPECT_EQ(chunkOf(second, 2), 'A');
    EXPECT_EQ(ShadowFiles(), (std::vector<std::string>{"shadow-1.diff", "shadow-1.overlay", "shadow-2.diff",
                                                       "shadow-2.overlay"}));

    ASSERT_EQ(machine_->DeleteShadowCopy(second), STATUS_SUCCESS);
    EXPECT_EQ(DiffChunks(), (std::vector<uint64_t>{3})) << "chunk 2 handed over";
    EXPECT_EQ(chunkOf(first, 2), 'A');
    EXPECT_EQ(ShadowFiles(), (std::vector<std::string>{"shadow-1.diff", "shadow-1.overlay"}));
    fill(2, 'E');
    EXPECT_EQ(chunkOf(first, 2), 'A');
    EXPECT_EQ(DiffChunks(), (std::vector<uint64_t>{3}));
    ASSERT_EQ(machine_->DeleteShadowCopy(first), STATUS_SUCCESS);
    EXPECT_TRUE(DiffChunks().empty());
    EXPECT_TRUE(ShadowFiles().empty());
}

// A shadow copy of a 64 GiB sparse volume reads and copies nothing when it is made: its diff area
// is empty until the volume is written.
TEST_F(ShadowCopyTest, HugeSparseVolume_CreatedWithoutCopying) {
    constexpr ULONGLONG kSize = 64ull << 30;
    DeviceStack& volume = Boot(DefaultVolumeConfig(1, kSize));
    std::vector<UCHAR> data(kChunk, 0x77);
    ASSERT_EQ(volume.Write(kSize - kChunk, data.data(), kChunk), STATUS_SUCCESS);
    const std::u16string shadow = Shadow();
    EXPECT_EQ(DiffChunks(), (std::vector<uint64_t>{0}));
    std::vector<UCHAR> zeros(kChunk, 0);
    ASSERT_EQ(volume.Write(kSize - kChunk, zeros.data(), kChunk), STATUS_SUCCESS);
    std::vector<UCHAR> read(kChunk);
    ASSERT_EQ(machine_->StackOf(shadow)->Read(kSize - kChunk, read.data(), kChunk), STATUS_SUCCESS);
    EXPECT_EQ(read, data);
    EXPECT_EQ(DiffChunks(), (std::vector<uint64_t>{1}));
    const std::vector<AllocationRun> lastChunk = {Hole(kSize - kChunk), Data(kChunk)};
    EXPECT_EQ(RunsOf(volume.GetVolume(), 0, kSize), lastChunk);
    EXPECT_EQ(RunsOf(machine_->StackOf(shadow)->GetVolume(), 0, kSize), lastChunk);
}

// Block status, chunk by chunk: a volume's holes are its image's; a shadow copy's chunk is data
// where its overlay, its diff area or a newer shadow copy's holds it (even where the image is a
// hole now) and the image's otherwise; every hole reads as zeros. Partial ranges and the bound on
// runs answer a prefix.
TEST_F(ShadowCopyTest, Allocation_HolesOnlyWhereNoLayerAndNoImageHoldsData) {
    constexpr ULONGLONG kSize = 1 << 20;
    DeviceStack& volume = Boot(DefaultVolumeConfig(1, kSize));
    const Volume& image = volume.GetVolume();
    auto write = [&](DeviceStack& device, ULONGLONG offset, ULONG length, UCHAR value) {
        std::vector<UCHAR> data(length, value);
        ASSERT_EQ(device.Write(offset, data.data(), length), STATUS_SUCCESS);
    };
    // The image loses a chunk's blocks (as a file system's trim could do): the volume reads zeros there.
    auto punch = [&](ULONG chunk) {
        const int fd = open(image.ImagePath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)chunk * kChunk, kChunk), 0);
        close(fd);
    };
    EXPECT_EQ(RunsOf(image, 0, kSize), (std::vector<AllocationRun>{Hole(kSize)}));

    write(volume, 2 * kChunk, 2 * kChunk, 0xAA);   // chunks 2 and 3
    write(volume, 10 * kChunk + 512, 512, 0xAB);  // part of chunk 10
    EXPECT_EQ(RunsOf(image, 0, kSize),
              (std::vector<AllocationRun>{Hole(8 << 10), Data(8 << 10), Hole(24 << 10), Data(4 << 10), Hole(kSize - (44 << 10))}));
    EXPECT_EQ(RunsOf(image, 2 * kChunk + 100, 50), (std::vector<AllocationRun>{Data(50)}));
    EXPECT_EQ(RunsOf(image, kChunk + 7, 2 * kChunk), (std::vector<AllocationRun>{Hole(kChunk - 7), Data(kChunk + 7)}));
    EXPECT_EQ(RunsOf(image, 0, kSize, 2), (std::vector<AllocationRun>{Hole(8 << 10), Data(8 << 10)}));
    AllocationRuns past(1);
    EXPECT_FALSE(image.Allocation(kSize - 512, 1024, &past));

    const std::u16string older = Shadow();
    DeviceStack& olderStack = *machine_->StackOf(older);
    write(volume, 2 * kChunk, kChunk, 0xBB);  // the older copy's diff area takes chunk 2's 0xAA
    punch(2);
    write(volume, 20 * kChunk, kChunk, 0xCC);       // a chunk never written: copied as zeros
    write(olderStack, 30 * kChunk + 3584, 512, 0xDD);  // the overlay, where the image is a hole
    const std::u16string newer = Shadow();
    write(volume, 3 * kChunk, kChunk, 0xEE);  // the newer copy's diff area takes chunk 3's 0xAA
    punch(3);

    EXPECT_EQ(RunsOf(image, 0, kSize), (std::vector<AllocationRun>{Hole(40 << 10), Data(4 << 10), Hole(36 << 10),
                                                                   Data(4 << 10), Hole(kSize - (84 << 10))}));
    const std::vector<AllocationRun> olderRuns = {Hole(8 << 10),  Data(8 << 10),  Hole(24 << 10),
                                                  Data(4 << 10),  Hole(36 << 10), Data(4 << 10),
                                                  Hole(36 << 10), Data(4 << 10),  Hole(kSize - (124 << 10))};
    EXPECT_EQ(RunsOf(olderStack.GetVolume(), 0, kSize), olderRuns);
    EXPECT_EQ(RunsOf(machine_->StackOf(newer)->GetVolume(), 0, kSize),
              (std::vector<AllocationRun>{Hole(12 << 10), Data(4 << 10), Hole(24 << 10), Data(4 << 10), Hole(36 << 10),
                                          Data(4 << 10), Hole(kSize - (84 << 10))}));
    EXPECT_EQ(RunsOf(olderStack.GetVolume(), 3 * kChunk + 5, 10), (std::vector<AllocationRun>{Data(10)}))
        << "through the newer copy's diff area";
    for (const std::u16string& device : {std::u16string(u"\\Device\\HarddiskVolume1"), older, newer}) {
        ExpectHolesReadZeros(machine_->StackOf(device)->GetVolume(), ReadAll(device));
    }

    ASSERT_EQ(machine_->DeleteShadowCopy(newer), STATUS_SUCCESS);
    EXPECT_EQ(RunsOf(olderStack.GetVolume(), 0, kSize), olderRuns) << "chunk 3 handed over";
    EXPECT_EQ(ReadAll(older)[3 * kChunk], 0xAA);
}

// A writer rewrites the volume block by block, generation after generation, while shadow copies
// are made: each shows one instant, the blocks before the writer's position in one generation and
// the rest in the one before, and keeps showing it while the writer goes on.
TEST_F(ShadowCopyTest, Concurrency_ShadowCopyOfBusyVolume_ShowsOneInstant) {
    constexpr ULONG kBlocks = 64;
    DeviceStack& volume = Boot(DefaultVolumeConfig(1, (ULONGLONG)kBlocks * kChunk));
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        std::vector<UCHAR> data(kChunk);
        for (UCHAR generation = 1; !stop.load(); ++generation) {
            std::fill(data.begin(), data.end(), generation);
            for (ULONG block = 0; block < kBlocks; ++block) {
                if (volume.Write((ULONGLONG)block * kChunk, data.data(), kChunk) != STATUS_SUCCESS) failed = true;
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        const std::u16string shadow = Shadow();
        const std::vector<UCHAR> view = ReadAll(shadow);
        // Every block holds one value; the values step down by at most one generation, once.
        std::vector<UCHAR> blocks;
        for (ULONG block = 0; block < kBlocks; ++block) {
            auto begin = view.begin() + (ptrdiff_t)block * kChunk;
            ASSERT_EQ(std::count(begin, begin + kChunk, *begin), kChunk) << "block " << block << " torn";
            blocks.push_back(*begin);
        }
        int steps = 0;
        for (ULONG block = 1; block < kBlocks; ++block) {
            if (blocks[block] == blocks[block - 1]) continue;
            ++steps;
            EXPECT_EQ((UCHAR)(blocks[block] + 1), blocks[block - 1]) << "round " << round << " block " << block;
        }
        EXPECT_LE(steps, 1) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(ReadAll(shadow), view) << "the view moved";
        ASSERT_EQ(machine_->DeleteShadowCopy(shadow), STATUS_SUCCESS);
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(failed.load());
}

// Shadow copies live for one boot: a clean shutdown and a crash leave none of their files, and a
// boot removes the ones a crashed process left (and nothing else).
TEST_F(ShadowCopyTest, ShutdownCrashAndBoot_LeaveNoShadowFiles) {
    DeviceStack& volume = Boot(DefaultVolumeConfig(1, 1 << 20));
    std::vector<UCHAR> data(kChunk, 0x42);
    Shadow();
    ASSERT_EQ(volume.Write(0, data.data(), kChunk), STATUS_SUCCESS);
    machine_->Shutdown();
    EXPECT_TRUE(ShadowFiles().empty());

    ASSERT_EQ(machine_->Boot(), STATUS_SUCCESS);
    Shadow();
    Shadow();
    ASSERT_EQ(machine_->StackAt(0).Write(0, data.data(), kChunk), STATUS_SUCCESS);
    machine_->Crash();
    EXPECT_TRUE(ShadowFiles().empty());

    for (const char* left : {"shadow-7.diff", "shadow-7.overlay", "shadow-3.img", "shadow-3.img.changes"}) {
        ASSERT_TRUE(HostWriteFileAtomically(stateDir_ + "/" + left, std::string(8192, 'x')));
    }
    ASSERT_TRUE(HostWriteFileAtomically(stateDir_ + "/notes.txt", "kept"));
    ASSERT_EQ(machine_->Boot(), STATUS_SUCCESS);
    EXPECT_TRUE(ShadowFiles().empty());
    EXPECT_TRUE(HostFileExists(stateDir_ + "/notes.txt"));
    EXPECT_TRUE(HostFileExists(stateDir_ + "/volume-1.img"));
    std::vector<UCHAR> read(kChunk);
    ASSERT_EQ(machine_->StackAt(0).Read(0, read.data(), kChunk), STATUS_SUCCESS);
    EXPECT_EQ(read, data);
}

}  // namespace
