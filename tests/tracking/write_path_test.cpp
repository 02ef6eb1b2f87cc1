// Write interception on real volume stacks: which writes and copy-data requests are watched, the
// bits they set once the lower device succeeds, recording failures, and link-name notifications.
#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "driver/contexts.h"
#include "tests/support/driver_machine.h"
#include "tracking/change_bitmap.h"

namespace {

const WCHAR kGuid[] = u"{11111111-2222-3333-4444-555555555555}";

// Boots a driver machine for each test and drives it from both ends: requests enter through a
// volume's device stack, and the outcome is read straight from the driver's own contexts. These
// reads take no lock, so a test looks only once its requests have returned.
class WritePathTest : public DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        BootWith();
    }

    // The volume context of the index-th volume (collection order is volume order).
    PVOLUME_CONTEXT Context(size_t index) {
        // WdfCollectionGetItem gives null for an index past the end, which Context hands on as
        // nullptr. Tracking and Names dereference the result unchecked, so their index must name
        // an existing volume.
        WDFDEVICE device = (WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, (ULONG)index);
        return device ? DruvelGetVolumeContext(device) : nullptr;
    }
    PTRACKING_CONTEXT Tracking(size_t index) { return Context(index)->Tracking; }

    // A volumeSize of 0 stands for the configured size of the volume; a smaller value starts with
    // a bitmap that a later write can outgrow. A failed ASSERT here leaves only this helper, and
    // the calling test runs on.
    void BeginTracking(size_t index, ULONG blockSize, ULONG64 volumeSize = 0) {
        ULONG actions = 0;
        if (volumeSize == 0) volumeSize = machine_->VolumeAt(index).Config().SizeBytes;
        ASSERT_EQ(DruvelSnapshotBegin(Tracking(index), volumeSize, blockSize, kGuid, &actions), 0);
    }

    // Indices of the set bits of the current bitmap.
    std::vector<ULONG64> SetBits(size_t index) {
        // Walks chunks, words and bits upwards, so the result is in ascending order and can be
        // compared directly with an ordered list. A volume without a bitmap gives an empty list,
        // the same as a bitmap with no bit set.
        std::vector<ULONG64> bits;
        PCHANGE_BITMAP bitmap = Tracking(index)->CurrentBitmap;
        if (bitmap == nullptr) return bits;
        for (ULONG chunk = 0; chunk < bitmap->ChunkCount; ++chunk) {
            const ULONG* words = (const ULONG*)bitmap->Chunks[chunk];
            for (ULONG word = 0; word < CHANGE_BITMAP_CHUNK_WORDS; ++word) {
                for (ULONG bit = 0; words[word] != 0 && bit < 32; ++bit) {
                    // A chunk stands for 2^19 = 524288 bits, so bit 3 of word 2 in chunk 1 is
                    // 524288 + 64 + 3 = 524355. The cast comes before the shift because a 32-bit
                    // value would overflow from chunk 8192 on.
                    if (words[word] & (1u << bit)) bits.push_back(((ULONG64)chunk << 19) + word * 32 + bit);
                }
            }
        }
        return bits;
    }

    // The fill byte is not zero, so written data can be told from the zero-filled parts of an
    // image.
    NTSTATUS Write(size_t index, ULONG64 offset, ULONG length) {
        std::vector<UCHAR> data(length, 0x5A);
        return Stack(index).Write(offset, data.data(), length);
    }

    // Source and destination are offsets on the same volume, since the request goes to a single
    // stack.
    NTSTATUS CopyData(size_t index, ULONG64 source, ULONG64 destination, ULONG64 length) {
        DISK_COPY_DATA_PARAMETERS parameters{};
        parameters.SourceOffset.QuadPart = (LONGLONG)source;
        parameters.DestinationOffset.QuadPart = (LONGLONG)destination;
        parameters.CopyLength.QuadPart = (LONGLONG)length;
        return Stack(index).DeviceControl(IOCTL_DISK_COPY_DATA, &parameters, sizeof(parameters), nullptr, 0);
    }

    // Sends a link notification carrying Name (NameLength bytes of it, by default all).
    NTSTATUS Link(size_t index, const std::u16string& name, int nameLengthBytes = -1) {
        // The buffer is a USHORT byte count followed by the text without a terminator. It is sized
        // by the real text even when nameLengthBytes says otherwise, which lets a case send a
        // count that disagrees with the data.
        std::vector<UCHAR> buffer(sizeof(USHORT) + name.size() * sizeof(WCHAR));
        USHORT length = (USHORT)(nameLengthBytes < 0 ? name.size() * sizeof(WCHAR) : nameLengthBytes);
        memcpy(buffer.data(), &length, sizeof(length));
        memcpy(buffer.data() + sizeof(USHORT), name.data(), name.size() * sizeof(WCHAR));
        return Stack(index).DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, buffer.data(), (ULONG)buffer.size(), nullptr, 0);
    }

    // Keeps the order of the driver's list, head first, which the ordering test depends on.
    std::vector<std::u16string> Names(size_t index) {
        std::vector<std::u16string> names;
        for (PSINGLE_LIST_ENTRY link = Context(index)->VolumeNameList.Next; link; link = link->Next) {
            names.emplace_back(CONTAINING_RECORD(link, VOLUME_NAME_ENTRY, Next)->Name);
        }
        return names;
    }
};

// Bits must be listed in ascending order, because they are compared as a whole with what SetBits
// returns.
struct RangeCase {
    const char* Name;
    ULONG BlockSize;
    ULONG64 Offset;
    ULONG Length;
    std::vector<ULONG64> Bits;
};

class WriteRanges : public WritePathTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(WriteRanges, SuccessfulWrite_SetsExactlyCoveredBlocks) {
    BeginTracking(0, GetParam().BlockSize);
    ASSERT_EQ(Write(0, GetParam().Offset, GetParam().Length), STATUS_SUCCESS);
    // Nothing waits between the write and this read, so the bits have to be set by the time the
    // write returns to its caller.
    EXPECT_EQ(SetBits(0), GetParam().Bits);
    EXPECT_TRUE(SetBits(1).empty());
}

// The blocks expected run from Offset / BlockSize to (Offset + Length - 1) / BlockSize. For
// CrossesBlockBoundary that is 3584 / 4096 = 0 to 4607 / 4096 = 1; for the last block of 64 MiB it
// is 16383.
INSTANTIATE_TEST_SUITE_P(
    WritePath, WriteRanges,
    ::testing::Values(RangeCase{"Aligned", 4096, 8192, 4096, {2}},
                      RangeCase{"SectorInsideBlock", 4096, 4608, 512, {1}},
                      RangeCase{"CrossesBlockBoundary", 4096, 3584, 1024, {0, 1}},
                      RangeCase{"LargeWrite", 65536, 65536 * 3, 65536 * 2, {3, 4}},
                      RangeCase{"LastBlockOfVolume", 4096, (64ull << 20) - 4096, 4096, {(64ull << 20) / 4096 - 1}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.Name); });

TEST_F(WritePathTest, ChunkBoundary_BitsOnBothSides) {
    // With one byte per block, a bit's index equals its byte offset, so the write straddles bit
    // 524288, the first one of chunk 1.
    BeginTracking(0, 1);
    ASSERT_EQ(Write(0, 524288 - 512, 1024), STATUS_SUCCESS);
    std::vector<ULONG64> bits = SetBits(0);
    // Together with the ascending order, the count and the two ends rule out gaps: 523776 to
    // 524799 is exactly 1024 indexes.
    ASSERT_EQ(bits.size(), 1024u);
    EXPECT_EQ(bits.front(), 524288u - 512);
    EXPECT_EQ(bits.back(), 524288u + 511);
}

TEST_F(WritePathTest, IdleVolume_NothingRecorded_WriteReachesImage) {
    ASSERT_EQ(Write(0, 4096, 4096), STATUS_SUCCESS);
    UCHAR byte = 0;
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(4096, &byte, 1));
    EXPECT_EQ(byte, 0x5A);
    // Tracking begins only after the write, so the new bitmap must start clear and not pick up
    // earlier writes.
    BeginTracking(0, 4096);
    EXPECT_TRUE(SetBits(0).empty());
}

TEST_F(WritePathTest, LowerFailure_CompletesWithItsStatus_NoBit) {
    BeginTracking(0, 4096);
    machine_->VolumeAt(0).FailNth(VolumeRequestKind::Write, 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Write(0, 0, 4096), STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(SetBits(0).empty());
    // A write the lower device refused changed nothing worth recording, so tracking goes on; only
    // a failure to record ends it.
    EXPECT_EQ(Tracking(0)->State, (ULONG)TRACKING_STATE_FIRST_SNAPSHOT);
}

TEST_F(WritePathTest, RecordingFailure_ResetsToIdle_RequestKeepsLowerStatus) {
    // One bit per byte: a bitmap sized for 1 MiB must grow for a write at 32 MiB, and the growth
    // cannot allocate.
    BeginTracking(0, 1, 1 << 20);
    // Armed after BeginTracking, which needs pool memory for the first bitmap. From here on every
    // allocation is refused, so the write at bit 33554432 finds no room in a bitmap made for
    // 1048576 bits.
    FaultPoolFailFromNth(1);
    EXPECT_EQ(Write(0, 32ull << 20, 4096), STATUS_SUCCESS);
    FaultInjectReset();
    EXPECT_EQ(Tracking(0)->State, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_EQ(Tracking(0)->CurrentBitmap, nullptr);
}

TEST_F(WritePathTest, VerboseSession_TracksWriteCallbacksEntryAndExit) {
    BeginTracking(0, 4096);
    // Raised after tracking has begun and lowered after the wait, so the verbose records come from
    // this one write, including the late exit of its completion routine.
    TraceSetSessionLevel(TRACE_LEVEL_VERBOSE);
    ASSERT_EQ(Write(0, 0, 4096), STATUS_SUCCESS);
    // The completion routine traces its exit on the volume's worker after the write has returned.
    machine_->VolumeAt(0).WaitIdle();
    TraceSetSessionLevel(TRACE_LEVEL_ERROR);
    std::map<std::string, int> perFunction;
    for (const TraceRecord& record : TraceLogRecords()) {
        if (record.Level == TRACE_LEVEL_VERBOSE) ++perFunction[record.Function];
    }
    // Exactly two records also means that the write passed through each function once. A function
    // that traced nothing is counted as 0 by the map and fails here too.
    for (const char* function : {"DruvelDriverEvtIoWrite", "DruvelDriverEvtWriteCompletion", "DruvelHandleWriteOnVolume"}) {
        EXPECT_EQ(perFunction[function], 2) << function << " traces its entry and its exit";
    }
}

TEST_F(WritePathTest, ZeroLengthWrite_CompletedWithoutReachingTheVolume) {
    BeginTracking(0, 4096);
    uint64_t before = machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write);
    UCHAR byte = 0;
    EXPECT_EQ(Stack(0).Write(0, &byte, 0), STATUS_SUCCESS);
    EXPECT_EQ(machine_->VolumeAt(0).RequestCount(VolumeRequestKind::Write), before);
    EXPECT_TRUE(SetBits(0).empty());
}

TEST_F(WritePathTest, CopyData_RecordsDestinationOnly) {
    BeginTracking(0, 4096);
    // Bytes 40960 to 49151 are blocks 10 and 11; the source blocks 0 and 1 must stay clear. The
    // empty copy and the failing one below aim at blocks 20 and 30, so a wrongly set bit shows
    // which step caused it.
    ASSERT_EQ(CopyData(0, 0, 40960, 8192), STATUS_SUCCESS);
    EXPECT_EQ(SetBits(0), (std::vector<ULONG64>{10, 11}));
    ASSERT_EQ(CopyData(0, 0, 81920, 0), STATUS_SUCCESS);
    EXPECT_EQ(SetBits(0), (std::vector<ULONG64>{10, 11}));
    machine_->VolumeAt(0).FailNth(VolumeRequestKind::DeviceControl, 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(CopyData(0, 0, 122880, 4096), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(SetBits(0), (std::vector<ULONG64>{10, 11}));
}

TEST_F(WritePathTest, CopyData_IdleOrWithoutTracking_PassesDown) {
    ASSERT_EQ(CopyData(0, 0, 40960, 4096), STATUS_SUCCESS);
    UCHAR byte = 1;
    ASSERT_TRUE(machine_->VolumeAt(0).ReadImage(40960, &byte, 1));
    EXPECT_EQ(byte, 0);  // copied from the zero-filled start of the volume
}

TEST_F(WritePathTest, OtherDeviceControls_PassDownUnchanged) {
    VOLUME_GET_GPT_ATTRIBUTES_INFORMATION attributes{};
    EXPECT_EQ(Stack(0).DeviceControl(IOCTL_VOLUME_GET_GPT_ATTRIBUTES, nullptr, 0, &attributes, sizeof(attributes)),
              STATUS_SUCCESS);
}

struct LinkCase {
    const char* Name;
    std::u16string Link;
    int NameLengthBytes;       // -1: the whole text
    std::u16string Stored;     // empty: ignored
};

const std::u16string kGuidText = u"{5a17e001-1d2b-4c3d-8e9f-102132435401}";

class LinkNames : public WritePathTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkNames, AcceptedOrIgnored_AlwaysPassedDown) {
    // The volume may already hold names, so the checks compare with this count instead of assuming
    // an empty list.
    size_t before = Names(1).size();
    uint64_t seenBelow = machine_->VolumeAt(1).RequestCount(VolumeRequestKind::DeviceControl);
    Link(1, GetParam().Link, GetParam().NameLengthBytes);
    // Holds for stored and ignored names alike: the driver only listens, and the request must
    // reach the lower device exactly once.
    EXPECT_EQ(machine_->VolumeAt(1).RequestCount(VolumeRequestKind::DeviceControl), seenBelow + 1);
    std::vector<std::u16string> names = Names(1);
    if (GetParam().Stored.empty()) {
        EXPECT_EQ(names.size(), before);
    } else {
        ASSERT_EQ(names.size(), before + 1);
        EXPECT_NE(std::find(names.begin(), names.end(), GetParam().Stored), names.end());
    }
}

// A full link is 10 + 38 characters, or 96 bytes. A count of 94 cuts off the closing brace and the
// name is ignored, while 200 exceeds the buffer and the name is taken as far as the data goes. The
// embedded null is built as a separate string because a literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    WritePath, LinkNames,
    ::testing::Values(LinkCase{"NtForm", u"\\??\\Volume" + kGuidText, -1, u"\\\\?\\Volume" + kGuidText},
                      LinkCase{"Win32Form", u"\\\\?\\Volume" + kGuidText, -1, u"\\\\?\\Volume" + kGuidText},
                      LinkCase{"TrailingBackslash", u"\\??\\Volume" + kGuidText + u"\\", -1,
                               u"\\\\?\\Volume" + kGuidText + u"\\"},
                      LinkCase{"DriveLetter", u"\\DosDevices\\C:", -1, u""},
                      LinkCase{"LowerCaseVolume", u"\\??\\volume" + kGuidText, -1, u""},
                      LinkCase{"NoHyphenAt24", u"\\??\\Volume{5a17e001-1d2bx4c3d-8e9f-102132435401}", -1, u""},
                      LinkCase{"CutByNameLength", u"\\??\\Volume" + kGuidText, 94, u""},
                      LinkCase{"NameLengthBeyondBuffer", u"\\??\\Volume" + kGuidText, 200, u"\\\\?\\Volume" + kGuidText},
                      LinkCase{"EmbeddedNull", u"\\??\\Volume" + kGuidText.substr(0, 10) + std::u16string(1, u'\0') +
                                                   kGuidText.substr(11), -1, u""}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.Name); });

// The first name learned stays first, later ones go behind it; a repeated notification for a name
// the volume holds (in either link form, in any letter case) adds nothing.
TEST_F(WritePathTest, LinkNames_FirstStaysFirst_RepeatsNotAdded) {
    const std::u16string a = u"\\\\?\\Volume{aaaaaaaa-1d2b-4c3d-8e9f-102132435401}";
    const std::u16string b = u"\\\\?\\Volume{bbbbbbbb-1d2b-4c3d-8e9f-102132435401}";
    const std::u16string c = u"\\\\?\\Volume{cccccccc-1d2b-4c3d-8e9f-102132435401}";
    const std::u16string cNtFormUpper = u"\\??\\Volume{CCCCCCCC-1D2B-4C3D-8E9F-102132435401}";
    std::vector<std::u16string> before = Names(1);
    // Seven notifications carry four new names: the second c, its upper-case NT form and the
    // second a are repeats.
    for (const std::u16string& name : {a, b, c, c, cNtFormUpper, a, c + u"\\"}) {
        ASSERT_EQ(Link(1, name), STATUS_SUCCESS);
    }
    // Each new name goes directly behind the first; the trailing-backslash form is a name of its own.
    std::vector<std::u16string> expected = {c + u"\\", c, b, a};
    // On an empty list a becomes the head, then b gives a, b; c gives a, c, b; and the backslash
    // form gives a, c\, c, b.
    if (before.empty()) {
        expected = {a, c + u"\\", c, b};
    } else {
        // A name held before stays at the head, so all four new ones, a included, line up behind
        // it with the latest first, ahead of the remaining old names.
        expected.insert(expected.begin(), before.front());
        expected.insert(expected.end(), before.begin() + 1, before.end());
    }
    EXPECT_EQ(Names(1), expected);
}

TEST_F(WritePathTest, LinkNotification_ShortBufferOrNoMemory_StillPassesDown) {
    uint64_t seenBelow = machine_->VolumeAt(1).RequestCount(VolumeRequestKind::DeviceControl);
    size_t before = Names(1).size();
    // Two bytes hold only the length field and no text at all.
    UCHAR tiny[2] = {0, 0};
    Stack(1).DeviceControl(IOCTL_MOUNTDEV_LINK_CREATED, tiny, sizeof(tiny), nullptr, 0);
    FaultPoolFailTag(DRUVEL_POOL_TAG);
    EXPECT_EQ(Link(1, u"\\??\\Volume" + kGuidText), STATUS_SUCCESS);
    FaultInjectReset();
    EXPECT_EQ(Names(1).size(), before);
    // Counts both notifications, the short one and the one whose name could not be stored.
    EXPECT_EQ(machine_->VolumeAt(1).RequestCount(VolumeRequestKind::DeviceControl), seenBelow + 2);
}

TEST_F(WritePathTest, Concurrency_TwoWriters_EveryBlockRecorded) {
    BeginTracking(0, 4096);
    constexpr int kWrites = 400;
    auto writer = [this](ULONG64 first) {
        std::vector<UCHAR> data(4096, 1);
        for (int i = 0; i < kWrites; ++i) {
            // One thread writes the even blocks and the other the odd ones, so both keep setting
            // bits in the same bitmap words. An update that was not atomic could lose a
            // neighbour's bit.
            EXPECT_EQ(Stack(0).Write((first + 2 * i) * 4096, data.data(), 4096), STATUS_SUCCESS);
        }
    };
    std::thread even(writer, 0);
    std::thread odd(writer, 1);
    even.join();
    odd.join();
    std::vector<ULONG64> bits = SetBits(0);
    // The writers cover blocks 0 to 799 without overlap. With 800 ascending bits, each equal to
    // its position, none is missing and none is extra.
    ASSERT_EQ(bits.size(), (size_t)2 * kWrites);
    for (size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(bits[i], i);
}

}  // namespace
