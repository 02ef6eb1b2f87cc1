// Transfers through a bitmap file's extents to the volume below the filter: where each extent's
// bytes land, which extents are used, where a transfer stops (length, failures, short transfers,
// extents that end early), and extents that would leave the volume.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/persist/persist_fixture.h"

namespace persist_test {
namespace {

// Bytes of a pattern that differs at every offset of the file.
std::vector<UCHAR> Pattern(size_t length) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = (UCHAR)((i * 7 + i / 251) % 253 + 1);
    return bytes;
}

// One request the transfer should make: buffer bytes [BufferOffset, + Length) at VolumeOffset.
struct Transfer {
    ULONG64 VolumeOffset;
    size_t BufferOffset;
    size_t Length;
};

enum class Source { Live, Persisted };

struct ExtentCase {
    const char* Name;
    FileLayout Layout;
    Source Where;
    ULONG Length;
    int FailNth;         // the n-th lower request fails (0: none)
    int ShortenNth;      // the n-th lower request moves one sector less (0: none)
    NTSTATUS Status;
    std::vector<Transfer> Landed;  // transfers whose bytes reach their place
    uint64_t Requests;             // lower requests made
};

void PrintTo(const ExtentCase& c, std::ostream* os) { *os << c.Name; }

FileLayout WithAreaOffset(ULONG64 sectors) {
    FileLayout layout;
    layout.FileAreaOffset = sectors;
    return layout;
}
FileLayout WithExtents(std::vector<Extent> extents, ULONG count = 0) {
    FileLayout layout;
    layout.Extents = std::move(extents);
    layout.ExtentCount = count;
    return layout;
}

const std::vector<ExtentCase> kCases = {
    // Clusters of 8 x 512 bytes from the volume's start: extent 1 is VCN 0-99 at LCN 5000,
    // extent 2 VCN 100-383 at LCN 9000.
    {"WorkedExample", FileLayout(), Source::Live, 0x180000, 0, 0, STATUS_SUCCESS,
     {{20480000, 0, 409600}, {36864000, 409600, 1163264}}, 2},
    {"FileAreaOffsetShifts", WithAreaOffset(2048), Source::Live, 500224, 0, 0, STATUS_SUCCESS,
     {{20480000 + 1048576, 0, 409600}, {36864000 + 1048576, 409600, 90624}}, 2},
    {"EndsInFirstExtent", FileLayout(), Source::Live, 4096, 0, 0, STATUS_SUCCESS, {{20480000, 0, 4096}}, 1},
    {"ExtentsCoverLess", WithExtents({{10, 5000}}), Source::Live, 0x180000, 0, 0, STATUS_SUCCESS,
     {{20480000, 0, 40960}}, 1},
    {"NoExtents", WithExtents({}), Source::Live, 0x180000, 0, 0, STATUS_SUCCESS, {}, 0},
    {"FirstFails", FileLayout(), Source::Live, 0x180000, 1, 0, STATUS_DEVICE_NOT_READY, {}, 1},
    {"SecondShort", FileLayout(), Source::Live, 0x180000, 0, 2, STATUS_UNEXPECTED_IO_ERROR, {{20480000, 0, 409600}}, 2},
    {"BeyondVolume", WithExtents({{100, 16300}}), Source::Live, 0x180000, 0, 0, STATUS_INVALID_PARAMETER, {}, 0},
    {"NegativeLcn", WithExtents({{100, -1}}), Source::Live, 0x180000, 0, 0, STATUS_INVALID_PARAMETER, {}, 0},
    {"VcnGoesBack", WithExtents({{100, 5000}, {50, 9000}}), Source::Live, 0x180000, 0, 0, STATUS_INVALID_PARAMETER, {}, 0},
    {"CountBeyondBlock", WithExtents({{100, 5000}}, 386), Source::Live, 0x180000, 0, 0, STATUS_INVALID_PARAMETER, {}, 0},
    {"PersistedExtents", FileLayout(), Source::Persisted, 0x180000, 0, 0, STATUS_SUCCESS,
     {{20480000, 0, 409600}, {36864000, 409600, 1163264}}, 2},
};

class ExtentIoTest : public PersistTest, public ::testing::WithParamInterface<std::tuple<ExtentCase, bool>> {
protected:
    void Describe(const ExtentCase& c) {
        if (c.Where == Source::Live) DescribeBitmapFile(0, c.Layout);
        else DescribePersistedFile(0, c.Layout);
    }
    NTSTATUS Run(const ExtentCase& c, bool write, std::vector<UCHAR>& buffer) {
        PVOLUME_CONTEXT volume = ContextOf(0);
        if (write) return DruvelWriteBitmapFileExtents(volume, buffer.data(), c.Length);
        if (c.Where == Source::Live) return DruvelReadBitmapFileExtents(volume, buffer.data(), c.Length);
        return DruvelReadPersistedFileExtents(volume, &volume->PersistedFileInfo, buffer.data(), c.Length);
    }
};

TEST_P(ExtentIoTest, Transfer_Layout_RequestsLandInFileOrder) {
    const auto& [c, write] = GetParam();
    Describe(c);
    const std::vector<UCHAR> pattern = Pattern(c.Length);
    std::vector<UCHAR> buffer = write ? pattern : std::vector<UCHAR>(c.Length, 0);
    if (!write) {
        // The file's bytes are on the volume already: the read must bring each to its place.
        for (const Transfer& t : c.Landed) {
            ASSERT_TRUE(machine_->VolumeAt(0).WriteImage(t.VolumeOffset, pattern.data() + t.BufferOffset, t.Length));
        }
    }
    const VolumeRequestKind kind = write ? VolumeRequestKind::Write : VolumeRequestKind::Read;
    Volume& lower = machine_->VolumeAt(0);
    if (c.FailNth != 0) lower.FailNth(kind, c.FailNth, STATUS_DEVICE_NOT_READY);
    if (c.ShortenNth != 0) lower.ShortenNth(kind, c.ShortenNth, 1163264 - 512);
    const uint64_t before = lower.RequestCount(kind);
    EXPECT_EQ(Run(c, write, buffer), c.Status);
    lower.ClearFaults();
    EXPECT_EQ(lower.RequestCount(kind) - before, c.Requests);
    for (const Transfer& t : c.Landed) {
        std::vector<UCHAR> expected(pattern.begin() + t.BufferOffset, pattern.begin() + t.BufferOffset + t.Length);
        if (write) {
            EXPECT_EQ(VolumeBytes(0, t.VolumeOffset, t.Length), expected) << "volume offset " << t.VolumeOffset;
        } else {
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + t.BufferOffset, buffer.begin() + t.BufferOffset + t.Length),
                      expected)
                << "buffer offset " << t.BufferOffset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtentIoTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ExtentCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).Name) +
                                    (std::get<1>(info.param) ? "_Write" : "_Read");
                         });

TEST_F(PersistTest, WriteExtents_LongerThanFile_PrintedBeforeAnyIo) {
    DescribeBitmapFile(0);
    std::vector<UCHAR> buffer(0x180001);
    const uint64_t before = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write);
    DebugLogClear();
    EXPECT_EQ(DruvelWriteBitmapFileExtents(ContextOf(0), buffer.data(), 0x180001), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), before);
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{"Failed to persist CBT state for \\Device\\HarddiskVolume1. "
                                                        "Bitmap size exceeds file size"});
}

TEST_F(PersistTest, Extents_NoneOrPersistedOnlyInMultipleRebootMode_Unsuccessful) {
    std::vector<UCHAR> buffer(4096);
    PVOLUME_CONTEXT volume = ContextOf(0);
    EXPECT_EQ(DruvelWriteBitmapFileExtents(volume, buffer.data(), 4096), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(DruvelReadBitmapFileExtents(volume, buffer.data(), 4096), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(DruvelWriteBitmapFileExtents(volume, nullptr, 4096), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DruvelReadPersistedFileExtents(volume, nullptr, buffer.data(), 4096), STATUS_INVALID_PARAMETER);
    DescribePersistedFile(0);
    // The live group is the only source of a read; a write falls back to the persisted extents
    // only in multiple-reboot mode.
    EXPECT_EQ(DruvelReadBitmapFileExtents(volume, buffer.data(), 4096), STATUS_UNSUCCESSFUL);
    g_DriverContext->PersistAcrossMultipleReboots = FALSE;
    EXPECT_EQ(DruvelWriteBitmapFileExtents(volume, buffer.data(), 4096), STATUS_UNSUCCESSFUL);
    g_DriverContext->PersistAcrossMultipleReboots = TRUE;
    EXPECT_EQ(DruvelWriteBitmapFileExtents(volume, buffer.data(), 4096), STATUS_SUCCESS);
}

TEST_F(PersistTest, Extents_PrivateCopyAllocationFails_InsufficientResources) {
    DescribeBitmapFile(0);
    std::vector<UCHAR> buffer(4096);
    FaultPoolFailSize(FILE_EXTENTS_BUFFER_SIZE);
    EXPECT_EQ(DruvelWriteBitmapFileExtents(ContextOf(0), buffer.data(), 4096), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DruvelReadBitmapFileExtents(ContextOf(0), buffer.data(), 4096), STATUS_INSUFFICIENT_RESOURCES);
    FaultInjectReset();
}

}  // namespace
}  // namespace persist_test

namespace persist_test {
namespace {

// Writes through the extents while the live group is emptied and filled again, as a reset and the
// next open do: every write works on its own copy of the extents, so none reads a freed block.
TEST_F(PersistTest, ExtentWriteConcurrency_ResetMeanwhile_NoFreedExtentsUsed) {
    DescribeBitmapFile(0);
    PVOLUME_CONTEXT volume = ContextOf(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<UCHAR> buffer(8192, 0x77);
        for (int i = 0; i < 200; ++i) {
            NTSTATUS status = DruvelWriteBitmapFileExtents(volume, buffer.data(), (ULONG)buffer.size());
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL) << std::hex << status;
        }
        done = true;
    });
    while (!done) {
        BITMAP_FILE_INFO fresh = FileInfo(FileLayout());
        KIRQL irql = ExAcquireSpinLockExclusive(&volume->Lock);
        PRETRIEVAL_POINTERS_BUFFER old = volume->FileExtents;
        volume->FileExtents = nullptr;
        ExReleaseSpinLockExclusive(&volume->Lock, irql);
        DruvelFreePool(old, DRUVEL_POOL_TAG);
        irql = ExAcquireSpinLockExclusive(&volume->Lock);
        volume->FileExtents = fresh.FileExtents;
        ExReleaseSpinLockExclusive(&volume->Lock, irql);
    }
    writer.join();
}

}  // namespace
}  // namespace persist_test
