// Extents of files on NTFS: FSCTL_GET_RETRIEVAL_POINTERS against the runlist ntfsinfo reads from
// the image, on files the machine's fragmentation gave 1, a few and more than 385 extents; the
// fill of a buffer too small for all of them.
#include <regex>
#include <sstream>

#include "tests/support/ntfs_machine.h"

namespace {

// Checks the extents the file system reports for a file against three other sources: the
// fragmentation asked for, the raw volume image and the output of ntfsinfo. The parameterized test
// fragments the free space, writes a file into it, reads the image through the extents, and shuts
// the machine down before the tool opens the image. The second test sends the same control code
// with small buffers and various starting clusters. Both rest on the buffer layout of a header
// followed by fixed-size entries.
constexpr ULONG kBitmapFileSize = 0x180000;
// The header is 16 bytes: the 32-bit count, padding to an 8-byte boundary, and the 64-bit
// StartingVcn.
constexpr ULONG kHeader = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
// An entry is two 64-bit numbers, NextVcn and Lcn.
constexpr ULONG kEntry = 16;

// The runlist of a file's $DATA attribute as ntfsinfo prints it ("VCN LCN Length" rows).
std::vector<FileExtent> RunlistByNtfsinfo(const std::string& output) {
    std::vector<FileExtent> extents;
    std::istringstream lines(output);
    std::string line;
    std::regex attribute(R"(Dumping attribute (\S+))");
    std::regex run(R"(^\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s*$)");
    bool inData = false;
    std::smatch match;
    while (std::getline(lines, line)) {
        // Other attributes can have run rows too, so each attribute heading switches collection on
        // or off, and rows count only under $DATA.
        if (std::regex_search(line, match, attribute)) inData = match[1] == "$DATA";
        if (inData && std::regex_match(line, match, run)) {
            LONGLONG vcn = std::stoll(match[1], nullptr, 16), lcn = std::stoll(match[2], nullptr, 16);
            LONGLONG length = std::stoll(match[3], nullptr, 16);
            // ntfsinfo gives a run's first cluster and length, while FileExtent keeps the cluster
            // after its end. A row of 0x10, 0x200, 0x8 becomes NextVcn 0x18 and Lcn 0x200.
            extents.push_back(FileExtent{vcn + length, lcn});
        }
    }
    return extents;
}

struct FragmentationCase {
    const char* Name;
    ULONG ClusterSize;
    ULONG Extents;
};

class ExtentsTest : public NtfsMachineTest, public ::testing::WithParamInterface<FragmentationCase> {};

}  // namespace

TEST_P(ExtentsTest, FragmentedBitmapSizedFile_ExtentsAsFragmentedAndAsNtfsinfoReads) {
    const FragmentationCase& c = GetParam();
    BootNtfs({NtfsVolumeConfig(1, 16ull << 20, c.ClusterSize)});
    // This has to precede the write: the file gets its extents from the free pieces that exist
    // when its clusters are allocated.
    ASSERT_EQ(machine_->FileSystemAt(0)->FragmentFreeSpace(kBitmapFileSize, c.Extents), STATUS_SUCCESS);
    std::vector<UCHAR> content = Pattern(kBitmapFileSize, 9);
    WriteNewFile(PathOn(u"Tavrix_Bitmap.tvx"), content, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    HANDLE handle;
    ASSERT_EQ(Create(PathOn(u"Tavrix_Bitmap.tvx"), GENERIC_READ, 0, FILE_OPEN, &handle), STATUS_SUCCESS);
    std::vector<FileExtent> extents = Extents(handle);
    if (c.Extents > 385) {
        // The records such a file needs take a little of the free space: an extent or two fewer.
        ASSERT_GT(extents.size(), 385u);
        ASSERT_LE(extents.size(), c.Extents);
    } else {
        ASSERT_EQ(extents.size(), c.Extents);
    }
    // The last NextVcn is the file's length in clusters: 0x180000 bytes are 384 clusters of 4096
    // bytes or 3072 of 512.
    EXPECT_EQ(extents.back().NextVcn, (LONGLONG)(kBitmapFileSize / c.ClusterSize));

    // Raw reads of the volume through the extents give the file's content.
    std::vector<UCHAR> raw;
    // An extent records only where it ends, so its start is the NextVcn of the one before, and 0
    // for the first. The size is a multiple of both cluster sizes, so the pieces add up to the
    // content with no slack at the end.
    LONGLONG vcn = 0;
    for (const FileExtent& extent : extents) {
        std::vector<UCHAR> piece((size_t)(extent.NextVcn - vcn) * c.ClusterSize);
        ASSERT_TRUE(machine_->VolumeAt(0).ReadImage((ULONGLONG)extent.Lcn * c.ClusterSize, piece.data(), piece.size()));
        raw.insert(raw.end(), piece.begin(), piece.end());
        vcn = extent.NextVcn;
    }
    EXPECT_TRUE(raw == content);

    // The driver's 6176-byte buffer holds 385 extents: more give STATUS_BUFFER_OVERFLOW.
    std::vector<UCHAR> buffer(6176);
    STARTING_VCN_INPUT_BUFFER start = {};
    IO_STATUS_BLOCK io = {};
    NTSTATUS status = ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS, &start,
                                      sizeof(start), buffer.data(), (ULONG)buffer.size());
    // STATUS_BUFFER_OVERFLOW is a warning that still delivers data, so the count and Information
    // are checked in both outcomes.
    EXPECT_EQ(status, extents.size() > 385 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
    auto* pointers = reinterpret_cast<PRETRIEVAL_POINTERS_BUFFER>(buffer.data());
    EXPECT_EQ(pointers->ExtentCount, std::min<size_t>(extents.size(), 385));
    EXPECT_EQ(io.Information, kHeader + kEntry * pointers->ExtentCount);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    // ntfsinfo reads the image file from outside the machine, so the file system has to be shut
    // down first.
    machine_->Shutdown();
    std::string image = machine_->VolumeAt(0).ImagePath();
    EXPECT_EQ(RunlistByNtfsinfo(RunTool({"ntfsinfo", "-v", "-F", "/Tavrix_Bitmap.tvx", image})), extents);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtentsTest,
                         ::testing::Values(FragmentationCase{"OneExtent", 4096, 1},
                                           FragmentationCase{"FiveExtents", 512, 5},
                                           FragmentationCase{"MoreThan385Extents", 512, 400}),
                         [](const ::testing::TestParamInfo<FragmentationCase>& info) { return std::string(info.param.Name); });

TEST_F(NtfsMachineTest, RetrievalPointers_SmallBufferStartingVcnAndResidentFile) {
    BootNtfs({NtfsVolumeConfig(1, 16ull << 20, 1024)});
    // 40 KiB in 1 KiB clusters is 40 clusters, spread over five extents.
    ASSERT_EQ(machine_->FileSystemAt(0)->FragmentFreeSpace(40 * 1024, 5), STATUS_SUCCESS);
    WriteNewFile(PathOn(u"five.bin"), Pattern(40 * 1024, 1));
    WriteNewFile(PathOn(u"tiny.bin"), Pattern(100, 1));  // held in its record: no clusters
    HANDLE handle, tiny;
    ASSERT_EQ(Create(PathOn(u"five.bin"), GENERIC_READ, 0, FILE_OPEN, &handle), STATUS_SUCCESS);
    ASSERT_EQ(Create(PathOn(u"tiny.bin"), GENERIC_READ, 0, FILE_OPEN, &tiny), STATUS_SUCCESS);
    std::vector<FileExtent> all = Extents(handle);
    ASSERT_EQ(all.size(), 5u);
    // The lengths probe the edges of the layout: 16 + 2 * 16 + 8 = 56 bytes hold two entries and
    // half of a third, 32 hold exactly one, and 31 hold none, which is an error and not an empty
    // answer.
    struct {
        const char* Name;
        HANDLE File;
        LONGLONG StartingVcn;
        ULONG OutputLength;
        NTSTATUS Status;
        size_t First;  // index of the first extent answered
        ULONG Count;
    } cases[] = {
        {"two fit", handle, 0, kHeader + 2 * kEntry + 8, STATUS_BUFFER_OVERFLOW, 0, 2},
        {"one fits", handle, 0, kHeader + kEntry, STATUS_BUFFER_OVERFLOW, 0, 1},
        {"from inside the third", handle, all[1].NextVcn + 1, 4096, STATUS_SUCCESS, 2, 3},
        {"past the end", handle, all[4].NextVcn, 4096, STATUS_END_OF_FILE, 0, 0},
        {"shorter than one extent", handle, 0, kHeader + kEntry - 1, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"resident file", tiny, 0, 4096, STATUS_END_OF_FILE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The vector is larger than most lengths passed, so a write beyond OutputLength would land
        // in the 0xCC filler, where the last check of the loop can see it.
        std::vector<UCHAR> buffer(4096, 0xCC);
        STARTING_VCN_INPUT_BUFFER start;
        start.StartingVcn.QuadPart = c.StartingVcn;
        IO_STATUS_BLOCK io = {};
        ASSERT_EQ(ZwFsControlFile(c.File, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS, &start,
                                  sizeof(start), buffer.data(), c.OutputLength),
                  c.Status);
        if (c.Status != STATUS_SUCCESS && c.Status != STATUS_BUFFER_OVERFLOW) continue;
        auto* pointers = reinterpret_cast<PRETRIEVAL_POINTERS_BUFFER>(buffer.data());
        EXPECT_EQ(pointers->ExtentCount, c.Count);
        EXPECT_EQ(io.Information, kHeader + kEntry * c.Count);
        // The answer starts at the beginning of the extent that contains the requested cluster:
        // asking for all[1].NextVcn + 1 returns all[1].NextVcn.
        EXPECT_EQ(pointers->StartingVcn.QuadPart, c.First == 0 ? 0 : all[c.First - 1].NextVcn);
        for (ULONG i = 0; i < c.Count; ++i) {
            EXPECT_EQ(pointers->Extents[i].NextVcn.QuadPart, all[c.First + i].NextVcn);
            EXPECT_EQ(pointers->Extents[i].Lcn.QuadPart, all[c.First + i].Lcn);
        }
        EXPECT_EQ(buffer[kHeader + kEntry * c.Count], 0xCC);  // nothing written past the answer
    }
    STARTING_VCN_INPUT_BUFFER start = {};
    IO_STATUS_BLOCK io;
    std::vector<UCHAR> buffer(4096);
    // An input length of 4 cuts the 8-byte starting cluster in half, so the request is refused.
    EXPECT_EQ(ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS, &start, 4,
                              buffer.data(), 4096),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(tiny), STATUS_SUCCESS);
}
