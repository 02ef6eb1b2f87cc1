// Volumes as lower devices, on a machine booted without drivers (the volume is the top of its
// stack): transfers and their checks, the storage and mount-manager device controls, copy-data,
// fault injection, and the image in the state directory.
#include <memory>
#include <set>

#include "machine/machine.h"
#include "platform/host.h"
#include "platform/io_manager.h"
#include "tests/support/booted_machine.h"

namespace {

using VolumeTest = BootedMachineTest;

// One row of the transfer table. SectorSize goes into the volume's configuration before boot;
// Offset and Length describe the single write that is issued, and Expected is the status it must
// complete with.
struct TransferCase {
    const char* Name;
    ULONG SectorSize;
    LONGLONG Offset;
    ULONG Length;
    NTSTATUS Expected;
};

class VolumeTransferTest : public VolumeTest, public ::testing::WithParamInterface<TransferCase> {};

// Boots a fresh 1 MiB volume for each row and issues one write. On success the bytes are compared
// through ReadImage, which asks the volume itself rather than sending a read down the stack, so a
// write that only reported success would be noticed.
TEST_P(VolumeTransferTest, Write_OffsetAndLength_CheckedAgainstSectorsAndSize) {
    VolumeConfig config = DefaultVolumeConfig(1, 1 << 20);
    config.SectorSize = GetParam().SectorSize;
    DeviceStack& stack = Boot(config);
    std::vector<UCHAR> data(GetParam().Length, 0x5C);
    ULONG_PTR written = 0;
    EXPECT_EQ(stack.Write((ULONGLONG)GetParam().Offset, data.data(), GetParam().Length, &written), GetParam().Expected);
    // Refused rows stop at the status; the byte count and the image are checked only when the
    // write is expected to succeed.
    if (NT_SUCCESS(GetParam().Expected)) {
        EXPECT_EQ(written, GetParam().Length);
        std::vector<UCHAR> image(GetParam().Length);
        ASSERT_TRUE(machine_->VolumeAt(0).ReadImage((ULONGLONG)GetParam().Offset, image.data(), image.size()));
        EXPECT_EQ(image, data);
    }
}

// Each refused row breaks one rule. PastEnd is sector-aligned, but 1048064 + 1024 = 1049088 lies
// 512 bytes beyond the 1048576-byte volume, while LastSector ends exactly on it.
// BigSectorMisaligned uses offset 512, a whole sector at 512 bytes but not at 4096. The row name
// becomes the test's suffix, so it must be unique and made of characters googletest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeTransferTest,
    ::testing::Values(TransferCase{"Aligned", 512, 4096, 4096, STATUS_SUCCESS},
                      TransferCase{"LastSector", 512, (1 << 20) - 512, 512, STATUS_SUCCESS},
                      TransferCase{"OffsetNotSector", 512, 100, 512, STATUS_INVALID_PARAMETER},
                      TransferCase{"LengthNotSector", 512, 0, 100, STATUS_INVALID_PARAMETER},
                      TransferCase{"PastEnd", 512, (1 << 20) - 512, 1024, STATUS_INVALID_PARAMETER},
                      TransferCase{"BigSectorAligned", 4096, 8192, 4096, STATUS_SUCCESS},
                      TransferCase{"BigSectorMisaligned", 4096, 512, 4096, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.Name); });

TEST_F(VolumeTest, Read_AfterWrite_ReturnsDataAndUnwrittenIsZero) {
    DeviceStack& stack = Boot();
    std::vector<UCHAR> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (UCHAR)i;
    ASSERT_EQ(stack.Write(1024, data.data(), 1024), STATUS_SUCCESS);
    // Filled with 0xFF so that the zeros expected in the first 1024 bytes must have come from the
    // read and not from the buffer's initial state.
    std::vector<UCHAR> read(2048, 0xFF);
    ULONG_PTR transferred = 0;
    ASSERT_EQ(stack.Read(0, read.data(), 2048, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(transferred, 2048u);
    EXPECT_EQ(std::vector<UCHAR>(read.begin(), read.begin() + 1024), std::vector<UCHAR>(1024, 0));
    EXPECT_EQ(std::vector<UCHAR>(read.begin() + 1024, read.end()), data);
}

// The reply is a two-byte length followed by the id, so a 127-byte id needs 129 bytes. The first
// query is one byte short, the second has three to spare.
TEST_F(VolumeTest, UniqueId_BufferShortOrLong_OverflowCarriesNeededLength) {
    VolumeConfig config = DefaultVolumeConfig(1);
    config.UniqueId.assign(127, 0x42);  // one byte more than a 128-byte buffer holds
    DeviceStack& stack = Boot(config);
    std::vector<UCHAR> buffer(128);
    ULONG_PTR information = 0;
    EXPECT_EQ(stack.DeviceControl(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, buffer.data(), 128, &information),
              STATUS_BUFFER_OVERFLOW);
    // The length field is filled in even on overflow, which lets a caller work out the size for a
    // second attempt.
    EXPECT_EQ(*reinterpret_cast<USHORT*>(buffer.data()), 127);
    buffer.assign(127 + 5, 0);
    EXPECT_EQ(stack.DeviceControl(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, buffer.data(), 132, &information),
              STATUS_SUCCESS);
    // The count reported is what the reply occupies, 2 + 127, not the 132 bytes offered.
    EXPECT_EQ(information, 129u);
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 2, buffer.begin() + 129), config.UniqueId);
}

struct GptCase {
    const char* Name;
    bool QueryFails;
    ULONG OutputLength;
    NTSTATUS Expected;
};

class VolumeGptTest : public VolumeTest, public ::testing::WithParamInterface<GptCase> {};

// The attributes are compared only for rows that succeed; the others check the status alone.
TEST_P(VolumeGptTest, GetGptAttributes_Configuration_AnsweredOrFailed) {
    VolumeConfig config = DefaultVolumeConfig(1);
    config.GptAttributes = GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY | GPT_BASIC_DATA_ATTRIBUTE_HIDDEN;
    config.GptQueryFails = GetParam().QueryFails;
    DeviceStack& stack = Boot(config);
    ULONGLONG attributes[2] = {};
    EXPECT_EQ(stack.DeviceControl(IOCTL_VOLUME_GET_GPT_ATTRIBUTES, nullptr, 0, attributes, GetParam().OutputLength),
              GetParam().Expected);
    if (NT_SUCCESS(GetParam().Expected)) {
        EXPECT_EQ(attributes[0], config.GptAttributes);
    }
}

// The attributes take 8 bytes, so 4 is too short. The Mbr row offers the full 8 bytes, which
// leaves QueryFails as the only cause of its failure.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeGptTest,
                         ::testing::Values(GptCase{"Gpt", false, 8, STATUS_SUCCESS},
                                           GptCase{"ShortBuffer", false, 4, STATUS_BUFFER_TOO_SMALL},
                                           GptCase{"Mbr", true, 8, STATUS_INVALID_DEVICE_REQUEST}),
                         [](const ::testing::TestParamInfo<GptCase>& info) { return std::string(info.param.Name); });

TEST_F(VolumeTest, DeviceName_And_LinkNotifications_Answered) {
    DeviceStack& stack = Boot(DefaultVolumeConfig(7));
    UCHAR buffer[128] = {};
    ASSERT_EQ(stack.DeviceControl(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, buffer, sizeof(buffer)), STATUS_SUCCESS);
    auto* name = reinterpret_cast<PMOUNTDEV_NAME>(buffer);
    // NameLength counts bytes, hence the division by two to get UTF-16 units.
    EXPECT_EQ(std::u16string(name->Name, name->NameLength / 2), u"\\Device\\HarddiskVolume7");
    std::u16string link = u"\\DosDevices\\E:";
    // Same layout as the name reply: a two-byte length in bytes, then the text without a
    // terminator. The 14-character link gives a length of 28 and an input of 30 bytes.
    std::vector<UCHAR> input(2 + link.size() * 2);
    *reinterpret_cast<USHORT*>(input.data()) = (USHORT)(link.size() * 2);
    memcpy(input.data() + 2, link.data(), link.size() * 2);
    EXPECT_EQ(stack.DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, input.data(), (ULONG)input.size(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(machine_->VolumeAt(0).LinkNames().back(), link);
    // Overwrites the low byte of the little-endian length, turning 28 into 255 while only 28 bytes
    // of text follow.
    input[0] = 0xFF;  // a name longer than the buffer
    EXPECT_EQ(stack.DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, input.data(), (ULONG)input.size(), nullptr, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeTest, CopyData_OverlappingRanges_CopiesAsIfThroughABuffer) {
    DeviceStack& stack = Boot();
    std::vector<UCHAR> data(8192);
    // Gives each 512-byte sector its own value, 1 to 16, so a sector copied from the wrong place
    // shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (UCHAR)(i / 512 + 1);
    ASSERT_EQ(stack.Write(0, data.data(), 8192), STATUS_SUCCESS);
    DISK_COPY_DATA_PARAMETERS copy = {};
    copy.SourceOffset.QuadPart = 0;
    // Source 0-4095 and destination 2048-6143 share 2048-4095. A plain forward copy would
    // overwrite sector 4 with 1 before reading it, and sector 8 would then receive 1 instead of 5.
    copy.DestinationOffset.QuadPart = 2048;
    copy.CopyLength.QuadPart = 4096;
    ASSERT_EQ(stack.DeviceControl(IOCTL_DISK_COPY_DATA, &copy, sizeof(copy), nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> image(8192);
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(0, image.data(), image.size()));
    std::vector<UCHAR> expected = data;
    // Built from the untouched data, so the expected result does not depend on copy order.
    std::copy(data.begin(), data.begin() + 4096, expected.begin() + 2048);
    EXPECT_EQ(image, expected);
    // The source still fits, since it starts at 0; the destination, starting at 2048, is what runs
    // over.
    copy.CopyLength.QuadPart = (LONGLONG)machine_->VolumeAt(0).Config().SizeBytes;  // past the end
    EXPECT_EQ(stack.DeviceControl(IOCTL_DISK_COPY_DATA, &copy, sizeof(copy), nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stack.DeviceControl(IOCTL_DISK_COPY_DATA, &copy, 8, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeTest, Faults_PerKind_FailOrShortenOnlyTheChosenRequest) {
    DeviceStack& stack = Boot();
    Volume& volume = machine_->VolumeAt(0);
    // Booting may already have sent device controls, so the final check uses the difference from
    // this baseline.
    uint64_t controlsAtBoot = volume.RequestCount(VolumeRequestKind::DeviceControl);
    std::vector<UCHAR> data(4096, 1);
    volume.FailNth(VolumeRequestKind::Write, 2, STATUS_DISK_FULL);
    volume.ShortenNth(VolumeRequestKind::Read, 1, 512);
    ULONG_PTR transferred = 0;
    EXPECT_EQ(stack.Write(0, data.data(), 4096), STATUS_SUCCESS);
    EXPECT_EQ(stack.Write(0, data.data(), 4096), STATUS_DISK_FULL);
    EXPECT_EQ(stack.Write(0, data.data(), 4096), STATUS_SUCCESS);
    // A shortened read still succeeds; only the transferred count, 512 of 4096, reveals it.
    EXPECT_EQ(stack.Read(0, data.data(), 4096, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(transferred, 512u);
    // Unlike FailNth, which let the third write through, this keeps failing, so both queries below
    // are refused.
    volume.FailFromNth(VolumeRequestKind::DeviceControl, 1, STATUS_IO_DEVICE_ERROR);
    GET_LENGTH_INFORMATION length;
    EXPECT_EQ(stack.DeviceControl(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(stack.DeviceControl(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)), STATUS_IO_DEVICE_ERROR);
    // Requests failed by injection are counted too: three writes including the refused one, and
    // two controls that both failed.
    EXPECT_EQ(volume.RequestCount(VolumeRequestKind::Write), 3u);
    EXPECT_EQ(volume.RequestCount(VolumeRequestKind::DeviceControl) - controlsAtBoot, 2u);
}

// The changed-block oracle: a block written many times is one range however often it is written,
// so the oracle (and the file it is saved in) stays bounded by the volume; short transfers count
// by the 512-byte units they touch; a later boot reads it back, ignoring ranges a damaged file puts
// beyond the volume.
TEST_F(VolumeTest, ChangeOracle_RewritesStayOneRange_SavedAndReadBack) {
    DeviceStack& stack = Boot();
    Volume& volume = machine_->VolumeAt(0);
    std::vector<UCHAR> data(8192, 1);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(stack.Write(8192, data.data(), 8192), STATUS_SUCCESS);
    // Notes a write in the oracle directly, without sending any data through the stack.
    volume.RecordUpperWrite(1ull << 20, 100);  // a short transfer: its first unit
    // Bytes 8192-16383 are 4096-byte blocks 2 and 3, and offset 1048576 is block 256. In 512-byte
    // units the same ranges are 16-31 and 2048.
    EXPECT_EQ(volume.ChangedBlocks(4096), (std::set<ULONGLONG>{2, 3, 256}));
    EXPECT_EQ(volume.ChangedBlocks(512), (std::set<ULONGLONG>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                                              30, 31, 2048}));
    // The machine is shut down and destroyed before its file is examined, and before another
    // machine is opened on the same state directory.
    machine_->Shutdown();
    machine_.reset();

    std::string saved;
    const std::string changesPath = stateDir_ + "/volume-1.img.changes";
    ASSERT_TRUE(HostReadFile(changesPath, &saved));
    // One line per range, as byte offset and length: the 20000 rewrites collapse into the first,
    // and the 100-byte write is rounded up to its 512-byte unit.
    EXPECT_EQ(saved, "8192 8192\n1048576 512\n");
    // Adds a well-formed range at 1 PiB, which the next boot must drop while keeping the two real
    // ones.
    ASSERT_TRUE(HostWriteFileAtomically(changesPath, saved + std::to_string(1ull << 50) + " 4096\n"));
    machine_ = Machine::Open(stateDir_);
    ASSERT_NE(machine_, nullptr);
    ASSERT_EQ(machine_->Boot(), STATUS_SUCCESS);
    EXPECT_EQ(machine_->VolumeAt(0).ChangedBlocks(4096), (std::set<ULONGLONG>{2, 3, 256}));
    // Starts a new interval: what was changed before this call is no longer reported.
    machine_->VolumeAt(0).MarkChanges();
    EXPECT_TRUE(machine_->VolumeAt(0).ChangedBlocks(4096).empty());
}

// Ranges are marked a word of bits at a time: every unit of a range is marked, across word and
// region boundaries, and nothing beside it.
TEST_F(VolumeTest, ChangeOracle_MarksEveryUnitOfLongRanges) {
    Boot();
    Volume& volume = machine_->VolumeAt(0);
    struct Case {
        ULONGLONG FirstUnit;
        ULONGLONG Units;
    };
    // With 64-bit words, the first range fills exactly one word. The second covers 4093-4162:
    // three units at the end of one word, a full word, and three units of the next. The third is
    // the single unit just below 8192, and the last starts and ends inside words with two full
    // ones between.
    const Case cases[] = {{64, 64}, {4093, 70}, {8191, 1}, {10000, 64 * 3 + 5}};
    std::set<ULONGLONG> expected;
    for (const Case& range : cases) {
        volume.RecordUpperWrite(range.FirstUnit * 512, range.Units * 512);
        for (ULONGLONG unit = range.FirstUnit; unit < range.FirstUnit + range.Units; ++unit) expected.insert(unit);
    }
    // The ranges accumulate in one oracle, and comparing whole sets catches both a missed unit and
    // a stray one.
    EXPECT_EQ(volume.ChangedBlocks(512), expected);
}

// A volume that keeps no oracle (for measuring the stack alone) notes nothing of the writes from above.
TEST_F(VolumeTest, ChangeOracle_OffRecordsNothing) {
    VolumeConfig config = DefaultVolumeConfig(1);
    config.KeepChangeOracle = false;
    DeviceStack& stack = Boot(config);
    std::vector<UCHAR> data(4096, 1);
    // The write itself must still succeed; with the oracle kept, it would show up as block 2.
    ASSERT_EQ(stack.Write(8192, data.data(), 4096), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->VolumeAt(0).ChangedBlocks(4096).empty());
}

}  // namespace
