// What user mode receives of a buffered request: the system buffer's first Information bytes.
// The platform poisons every byte of it the caller did not supply, as the pool holds whatever it
// held on Windows; each request, on its success path and on each failure it reports, must return
// no byte it did not write. Inputs are given at their minimum length and outputs longer, so the
// bytes behind the input are the buffer's own.
#include <functional>

#include "tests/control/control_fixture.h"

namespace control_test {
namespace {

// NextSnapshot uses this as both write length and alignment: index 5 gives bytes 20480 to 24575,
// exactly one block.
constexpr ULONG kBlock = 4096;

// Prepare and Input are callables taking the fixture because gtest evaluates Cases() while
// registering tests, before any fixture or volume exists.
struct ReportedCase {
    const char* Name;
    std::function<void(class ReportedBytes&)> Prepare;  // the volumes' states before the request
    ULONG Code;
    std::function<std::vector<uint8_t>(class ReportedBytes&)> Input;
    size_t OutputLength;
    size_t Information;  // 0: the whole output
    // The status written in the reply's body. It is separate from the I/O status, which must be
    // STATUS_SUCCESS in every row, refusals included.
    ULONG Status;
    size_t StatusOffset;
};

// Serves both the TEST_P and the TEST_F below. GetParam() is usable only in the TEST_P, as a
// TEST_F has no parameter set. The helpers are public because the row lambdas and Bitmap() are not
// members.
class ReportedBytes : public ControlTest, public ::testing::WithParamInterface<ReportedCase> {
public:
    // Volume 0 tracking since kGuid1 with a pending kGuid2 and a write recorded.
    void NextSnapshot() {
        // A failed ASSERT returns from this helper only; the calling test body still goes on to
        // send its request.
        ASSERT_EQ(Begin(0, kGuid1), 0u);
        ASSERT_EQ(Complete(0, kGuid1), 0u);
        // Left without a Complete on purpose: kGuid2 stays pending, and it is the snapshot the
        // served bitmap rows name.
        ASSERT_EQ(Begin(0, kGuid2), 0u);
        ASSERT_EQ(Write(0, 5 * kBlock, kBlock), STATUS_SUCCESS);
    }
    // With no completed snapshot before it, a bitmap request for kGuid1 is expected to end in
    // TRACK_STATUS_INVALID_STATE.
    void FirstSnapshot() { ASSERT_EQ(Begin(0, kGuid1), 0u); }
    std::u16string Volume(size_t index) { return VolumeName(index); }
    // Each call adds another device to the machine, so call it once per request and keep the name.
    std::u16string NewShadowCopyName() { return DeviceNameOf(AddShadowCopyDevice(3)); }
};

// The capacity stated here and the row's BitmapOutputLength(capacity) must be the same number, or
// the request no longer describes its own output buffer. The defaults name no shadow copy device.
std::vector<uint8_t> Bitmap(ReportedBytes& t, ULONG64 capacity, const std::u16string& guid,
                            const std::u16string& device = u"", UCHAR deviceValid = 0) {
    return GetBitmapInput(capacity, t.Volume(0), guid, device, deviceValid);
}

// Malformed, not just unknown: Windows writes "Volume" with a capital. The row expects
// TRACK_STATUS_BAD_VOLUME_NAME, whereas kUnknownVolume yields TRACK_STATUS_VOLUME_NOT_FOUND.
const std::u16string kBadVolume = u"\\\\?\\volume{6b29fc40-ca47-1067-b31d-00dd010662da}";
// Has the 38 characters of a well-formed braced GUID; only the opening bracket is wrong, so a
// length check alone would not refuse it.
const std::u16string kBadGuid = u"[6b29fc40-ca47-1067-b31d-00dd010662da}";
const size_t kNeeded = (size_t)SerializedSize(1);
const size_t kBitmapStatus = offsetof(TRACK_BITMAP_OUTPUT, Status);

auto Nothing = [](ReportedBytes&) {};
auto InNextSnapshot = [](ReportedBytes& t) { t.NextSnapshot(); };
auto InFirstSnapshot = [](ReportedBytes& t) { t.FirstSnapshot(); };

// Reset, begin and complete rows report 4 bytes however long the output is, so the remaining 508
// of 512 must not be counted. Bitmap and list rows report the whole output even when refused, so
// their failure paths have to fill every byte too.
std::vector<ReportedCase> Cases() {
    return {
        {"ResetServed", Nothing, IOCTL_TRACK_RESET, [](ReportedBytes& t) { return ResetInput(t.Volume(0)); }, 512, 4,
         0, 0},
        {"ResetNotFound", Nothing, IOCTL_TRACK_RESET, [](ReportedBytes&) { return ResetInput(kUnknownVolume); }, 512, 4,
         TRACK_STATUS_VOLUME_NOT_FOUND, 0},
        {"BeginBadBlockSize", Nothing, IOCTL_TRACK_SNAPSHOT_BEGIN,
         [](ReportedBytes& t) { return BeginInput(t.Volume(0), 1 << 20, 96, kGuid1); }, 512, 4,
         TRACK_STATUS_BAD_BLOCK_SIZE, 0},
        {"CompleteInvalidState", Nothing, IOCTL_TRACK_SNAPSHOT_COMPLETE,
         [](ReportedBytes& t) { return CompleteInput(t.Volume(0), kGuid1); }, 1024, 4, TRACK_STATUS_INVALID_STATE, 0},
        {"BitmapServedWithRoomToSpare", InNextSnapshot, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes& t) { return Bitmap(t, kNeeded + 300, kGuid2); }, BitmapOutputLength(kNeeded + 300), 0, 0,
         kBitmapStatus},
        {"BitmapTooSmall", InNextSnapshot, IOCTL_TRACK_GET_BITMAP, [](ReportedBytes& t) { return Bitmap(t, 64, kGuid2); },
         BitmapOutputLength(64), 0, TRACK_STATUS_NO_MEMORY, kBitmapStatus},
        {"BitmapMismatch", InNextSnapshot, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes& t) { return Bitmap(t, kNeeded, kGuid3); }, BitmapOutputLength(kNeeded), 0,
         TRACK_STATUS_SNAPSHOT_MISMATCH, kBitmapStatus},
        {"BitmapInvalidState", InFirstSnapshot, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes& t) { return Bitmap(t, kNeeded, kGuid1); }, BitmapOutputLength(kNeeded), 0,
         TRACK_STATUS_INVALID_STATE, kBitmapStatus},
        {"BitmapBadVolumeName", Nothing, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes&) { return GetBitmapInput(16, kBadVolume, kGuid1); }, BitmapOutputLength(16), 0,
         TRACK_STATUS_BAD_VOLUME_NAME, kBitmapStatus},
        {"BitmapBadSnapshotGuid", Nothing, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes& t) { return Bitmap(t, 16, kBadGuid); }, BitmapOutputLength(16), 0,
         TRACK_STATUS_BAD_SNAPSHOT_GUID, kBitmapStatus},
        {"BitmapVolumeNotFound", Nothing, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes&) { return GetBitmapInput(16, kUnknownVolume, kGuid1); }, BitmapOutputLength(16), 0,
         TRACK_STATUS_VOLUME_NOT_FOUND, kBitmapStatus},
        {"BitmapShadowCopyNotFound", InNextSnapshot, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes& t) { return Bitmap(t, kNeeded, kGuid2, u"\\Device\\HarddiskVolumeShadowCopy9", 1); },
         BitmapOutputLength(kNeeded), 0, TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND, kBitmapStatus},
        {"BitmapFoldInvalidState", InFirstSnapshot, IOCTL_TRACK_GET_BITMAP,
         [](ReportedBytes& t) {
             // Names a device that really exists, so the expected status comes from the volume's
             // snapshot state and not from a failed device lookup.
             return Bitmap(t, kNeeded, kGuid1, t.NewShadowCopyName(), 1);
         },
         BitmapOutputLength(kNeeded), 0, TRACK_STATUS_INVALID_STATE, kBitmapStatus},
        {"ListFewerDevicesThanRoom", Nothing, IOCTL_TRACK_LIST_VOLUMES,
         [](ReportedBytes&) { return ListInput(TRACK_LIST_ALL, 1); }, ListOutputLength(3), 0, 0, 0},
        {"ListNone", Nothing, IOCTL_TRACK_LIST_VOLUMES, [](ReportedBytes&) { return ListInput(TRACK_LIST_ALL, 0); },
         ListOutputLength(0), 0, 0, 0},
        {"ListMoreThanAvailable", Nothing, IOCTL_TRACK_LIST_VOLUMES,
         [](ReportedBytes&) { return ListInput(TRACK_LIST_ACTIVE, 2); }, ListOutputLength(2), 0,
         TRACK_STATUS_NO_MEMORY, 0},
        {"QueryIdle", Nothing, IOCTL_TRACK_QUERY_VOLUME, [](ReportedBytes& t) { return QueryInput(t.Volume(1)); },
         ListOutputLength(1) + 64, sizeof(TRACK_VOLUME_LIST), 0, 0},
        {"QueryTracked", InNextSnapshot, IOCTL_TRACK_QUERY_VOLUME,
         [](ReportedBytes& t) { return QueryInput(t.Volume(0)); }, ListOutputLength(1), sizeof(TRACK_VOLUME_LIST), 0,
         0},
        {"QueryNotFound", Nothing, IOCTL_TRACK_QUERY_VOLUME,
         [](ReportedBytes&) { return QueryInput(kUnknownVolume); }, ListOutputLength(1), sizeof(TRACK_VOLUME_LIST),
         TRACK_STATUS_VOLUME_NOT_FOUND, 0},
        {"QueryShortName", Nothing, IOCTL_TRACK_QUERY_VOLUME, [](ReportedBytes&) { return std::vector<uint8_t>(8); },
         ListOutputLength(1), sizeof(TRACK_VOLUME_LIST), TRACK_STATUS_VOLUME_NOT_FOUND, 0},
        {"Counts", Nothing, IOCTL_TRACK_GET_COUNTS, [](ReportedBytes&) { return std::vector<uint8_t>(); }, 64,
         sizeof(TRACK_COUNTS), 0, 0},
    };
}

TEST_P(ReportedBytes, EveryPath_NoPoisonReachesTheCaller) {
    const ReportedCase& c = GetParam();
    // Runs before Input is called, so the volume's state is set before the request is built and
    // sent.
    c.Prepare(*this);
    Reply reply = Send(c.Code, c.Input(*this), c.OutputLength);
    // A refusal must still complete successfully here: Windows copies no buffered output back for
    // an error status, and the status in the body would be lost.
    ASSERT_EQ(reply.IoStatus, STATUS_SUCCESS);
    const size_t information = c.Information == 0 ? c.OutputLength : c.Information;
    // Fatal on mismatch, because this length bounds the scan of reply.Output below.
    ASSERT_EQ(reply.BytesReturned, information);
    EXPECT_EQ(reply.At<ULONG>(c.StatusOffset), c.Status);
    for (size_t i = 0; i < information; ++i) {
        // A legitimate value that happens to equal the poison byte would fail here as well, so
        // test data must avoid it.
        ASSERT_NE(reply.Output[i], VERIFIER_POISON_BYTE) << "byte " << i << " of " << information;
    }
}

// The row's Name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, ReportedBytes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ReportedCase>& info) { return std::string(info.param.Name); });

// Every request around its minimum lengths, input and output apart: whatever is reported holds
// no poison, also where the input is longer than the output or the output far longer than needed.
TEST_F(ReportedBytes, LengthsAroundTheMinimums_NoPoisonReachesTheCaller) {
    // Called once for all the requests below, so none of them may change volume 0's state. That is
    // why reset and complete name an unknown volume.
    NextSnapshot();
    struct Request {
        ULONG Code;
        std::vector<uint8_t> Input;
        size_t MinOutput;
    };
    // The bitmap request appears twice: with kNeeded it has room to be served, with 8 it is too
    // small, as even 64 is.
    const Request requests[] = {
        {IOCTL_TRACK_RESET, ResetInput(kUnknownVolume), 4},
        {IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(kUnknownVolume, kGuid1), 4},
        {IOCTL_TRACK_GET_BITMAP, GetBitmapInput(kNeeded, Volume(0), kGuid2), BitmapOutputLength(kNeeded)},
        {IOCTL_TRACK_GET_BITMAP, GetBitmapInput(8, Volume(0), kGuid2), BitmapOutputLength(8)},
        {IOCTL_TRACK_LIST_VOLUMES, ListInput(TRACK_LIST_ALL, 2), ListOutputLength(2)},
        {IOCTL_TRACK_QUERY_VOLUME, QueryInput(Volume(0)), ListOutputLength(1)},
        {IOCTL_TRACK_GET_COUNTS, {}, sizeof(TRACK_COUNTS)},
    };
    // Seven requests, three input and five output lengths: 105 sends against the same state.
    for (const Request& r : requests) {
        for (size_t extraInput : {size_t(0), size_t(1), size_t(3000)}) {
            for (size_t extraOutput : {size_t(0), size_t(1), size_t(7), size_t(797), size_t(5000)}) {
                SCOPED_TRACE("code " + std::to_string(r.Code) + ", input +" + std::to_string(extraInput) +
                             ", output +" + std::to_string(extraOutput));
                std::vector<uint8_t> input = r.Input;
                // The padding is zeros, so poison found in a reply cannot have come from the
                // input. The counts request takes no input and stays empty.
                if (!input.empty()) input.resize(input.size() + extraInput, 0);
                Reply reply = Send(r.Code, input, r.MinOutput + extraOutput);
                ASSERT_EQ(reply.IoStatus, STATUS_SUCCESS);
                for (size_t i = 0; i < reply.BytesReturned; ++i) {
                    ASSERT_NE(reply.Output[i], VERIFIER_POISON_BYTE) << "byte " << i << " of " << reply.BytesReturned;
                }
            }
        }
    }
}

// The rows whose handler reads its input, one byte short of the minimum and with no output at all,
// in a system buffer that ends at its guard page: a handler that read its input before fetching
// it, or past the minimum it asked for, touches the guard page and is reported.
struct ShortCase {
    const char* Name;
    ULONG Code;
    size_t MinInput;
};

class ShortInputAtGuardPage : public ControlTest, public ::testing::WithParamInterface<ShortCase> {
protected:
    void SetUp() override {
        // Set before the base SetUp and restored after the base TearDown, so the whole life of the
        // fixture runs with guarded buffers and later tests get the earlier setting back.
        previous_ = VerifierSetSystemBufferAtGuardPage(true);
        ControlTest::SetUp();
    }
    void TearDown() override {
        ControlTest::TearDown();
        VerifierSetSystemBufferAtGuardPage(previous_);
    }
    bool previous_ = false;
};

TEST_P(ShortInputAtGuardPage, OneByteShortNoOutput_RefusedWithoutReadingPastTheInput) {
    const ShortCase& c = GetParam();
    // A buffered request's system buffer is as long as the larger of input and output. The
    // shortest input sent is 4 bytes (List, 5 - 1), so an output of 4 never lengthens the buffer
    // and the guard page stays right behind the input.
    for (size_t outputLength : {size_t(0), size_t(4)}) {
        SCOPED_TRACE(outputLength);
        Reply reply = Send(c.Code, std::vector<uint8_t>(c.MinInput - 1, 0), outputLength);
        // Unlike the refusals above, a short input fails the request itself, with no status body
        // and no bytes returned.
        EXPECT_EQ(reply.IoStatus, STATUS_INVALID_PARAMETER_1);
        EXPECT_EQ(reply.BytesReturned, 0u);
    }
}

// MinInput is the smallest accepted length: QueryShortName sends 8 bytes and gets a status body,
// while 7 are refused here. Counts has no row, as it needs no input and MinInput - 1 would wrap
// around.
INSTANTIATE_TEST_SUITE_P(Requests, ShortInputAtGuardPage,
                         ::testing::Values(ShortCase{"Reset", IOCTL_TRACK_RESET, 128},
                                           ShortCase{"Begin", IOCTL_TRACK_SNAPSHOT_BEGIN, 268},
                                           ShortCase{"Complete", IOCTL_TRACK_SNAPSHOT_COMPLETE, 769},
                                           ShortCase{"Bitmap", IOCTL_TRACK_GET_BITMAP, 778},
                                           ShortCase{"List", IOCTL_TRACK_LIST_VOLUMES, 5},
                                           ShortCase{"Query", IOCTL_TRACK_QUERY_VOLUME, 8}),
                         [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace control_test
