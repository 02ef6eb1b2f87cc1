// Control device requests as the agent sends them: buffer minimums of every handler, the
// completion information, control codes without a handler, and who may open the device.
#include "tests/control/control_fixture.h"

namespace control_test {
namespace {

// Information the handler reports: a fixed count, or the whole output buffer.
constexpr size_t kWholeOutput = 0;

// One request shape with its exact size limits. The code as sent and the status field inside the
// reply are judged separately: a row can be served with STATUS_SUCCESS while ServedStatus is
// TRACK_STATUS_VOLUME_NOT_FOUND, so the rows can use an unknown volume and need no tracking state.
struct BufferCase {
    const char* Name;
    ULONG Code;
    std::vector<uint8_t> Input;  // exactly the minimum input (empty: the input is not read)
    size_t MinOutput;
    size_t StatusOffset;
    ULONG ServedStatus;          // status field of a request served with the minimums
    size_t Information;          // or kWholeOutput
};

class BufferMinimums : public ControlTest, public ::testing::WithParamInterface<BufferCase> {
protected:
    // Zero is the marker for the whole output, so a row cannot expect a served request to report
    // zero bytes. With 1365 bytes of output BitmapCapacity100 expects 1365, while Reset expects 4
    // whatever the length.
    size_t ExpectedInformation(size_t outputLength) const {
        return GetParam().Information == kWholeOutput ? outputLength : GetParam().Information;
    }
};

// The rows whose handler reads an input buffer.
class InputMinimums : public BufferMinimums {};

// Needs a row with a non-empty Input, because end() - 1 is undefined on an empty vector;
// CasesReadingInput keeps such rows out. The output has its full minimum, so only the missing
// input byte can cause the refusal.
TEST_P(InputMinimums, InputOneByteShort_InvalidParameter1WithNoInformation) {
    const BufferCase& c = GetParam();
    std::vector<uint8_t> input(c.Input.begin(), c.Input.end() - 1);
    Reply reply = Send(c.Code, input, c.MinOutput);
    EXPECT_EQ(reply.IoStatus, STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(reply.BytesReturned, 0u);
}

// The input is complete here, so the output length is the only defect. For bitmap and list
// requests the minimum follows from the input: 1264 bytes are too few for capacity 100 although
// capacity 0 needs just 1165.
TEST_P(BufferMinimums, OutputOneByteShort_InvalidParameter1WithNoInformation) {
    const BufferCase& c = GetParam();
    Reply reply = Send(c.Code, c.Input, c.MinOutput - 1);
    EXPECT_EQ(reply.IoStatus, STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(reply.BytesReturned, 0u);
}

TEST_P(BufferMinimums, ExactMinimums_ServedWithStatusAndInformation) {
    const BufferCase& c = GetParam();
    Reply reply = Send(c.Code, c.Input, c.MinOutput);
    // The request must have succeeded before the status field in the reply means anything, hence
    // ASSERT here and EXPECT below.
    ASSERT_EQ(reply.IoStatus, STATUS_SUCCESS);
    EXPECT_EQ(reply.BytesReturned, ExpectedInformation(c.MinOutput));
    EXPECT_EQ(reply.At<ULONG>(c.StatusOffset), c.ServedStatus);
}

TEST_P(BufferMinimums, LargerBuffers_InformationFixedOrWholeOutput) {
    const BufferCase& c = GetParam();
    // The extra 100 bytes separate the two kinds of Information: ListCount0 goes from 805 to 905,
    // while Query stays at 805.
    const size_t outputLength = c.MinOutput + 100;
    Reply reply = Send(c.Code, Padded(c.Input, c.Input.size() + 50), outputLength);
    ASSERT_EQ(reply.IoStatus, STATUS_SUCCESS);
    EXPECT_EQ(reply.BytesReturned, ExpectedInformation(outputLength));
    EXPECT_EQ(reply.At<ULONG>(c.StatusOffset), c.ServedStatus);
}

// The paired rows pin how the minimum grows: 100 bytes of bitmap capacity add 100 bytes (1165 to
// 1265), and one list record adds 797 (805 to 1602).
std::vector<BufferCase> BufferCases() {
    return {
        BufferCase{"Reset", IOCTL_TRACK_RESET, ResetInput(kUnknownVolume), 4, 0, TRACK_STATUS_VOLUME_NOT_FOUND, 4},
        BufferCase{"Begin", IOCTL_TRACK_SNAPSHOT_BEGIN, BeginInput(kUnknownVolume, 1 << 20, 4096, kGuid1), 4, 0,
                   TRACK_STATUS_VOLUME_NOT_FOUND, 4},
        BufferCase{"Complete", IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(kUnknownVolume, kGuid1), 4, 0,
                   TRACK_STATUS_VOLUME_NOT_FOUND, 4},
        BufferCase{"BitmapCapacity0", IOCTL_TRACK_GET_BITMAP, GetBitmapInput(0, kUnknownVolume, kGuid1), 1165, 8,
                   TRACK_STATUS_VOLUME_NOT_FOUND, kWholeOutput},
        BufferCase{"BitmapCapacity100", IOCTL_TRACK_GET_BITMAP, GetBitmapInput(100, kUnknownVolume, kGuid1), 1265, 8,
                   TRACK_STATUS_VOLUME_NOT_FOUND, kWholeOutput},
        BufferCase{"ListCount0", IOCTL_TRACK_LIST_VOLUMES, ListInput(TRACK_LIST_ALL, 0), 805, 0, 0, kWholeOutput},
        BufferCase{"ListCount1", IOCTL_TRACK_LIST_VOLUMES, ListInput(TRACK_LIST_ALL, 1), 1602, 0, 0, kWholeOutput},
        BufferCase{"Query", IOCTL_TRACK_QUERY_VOLUME, std::vector<uint8_t>(8, 0), 805, 0,
                   TRACK_STATUS_VOLUME_NOT_FOUND, 805},
        BufferCase{"Counts", IOCTL_TRACK_GET_COUNTS, {}, 12, 0, 0, 12},
    };
}

// Drops the Counts row, the one with an empty Input. Query stays in with its 8 zero bytes and is
// sent 7 by the short-input test.
std::vector<BufferCase> CasesReadingInput() {
    std::vector<BufferCase> cases;
    for (const BufferCase& c : BufferCases()) {
        if (!c.Input.empty()) cases.push_back(c);
    }
    return cases;
}

// GoogleTest appends this to the test name, so each row's Name must be unique and made of letters,
// digits or underscores.
std::string CaseName(const ::testing::TestParamInfo<BufferCase>& info) { return info.param.Name; }

INSTANTIATE_TEST_SUITE_P(Requests, BufferMinimums, ::testing::ValuesIn(BufferCases()), CaseName);
// Deriving from BufferMinimums shares the helper but not its tests: GoogleTest binds each TEST_P
// to the suite it names, so this line runs the short-input test alone.
INSTANTIATE_TEST_SUITE_P(Requests, InputMinimums, ::testing::ValuesIn(CasesReadingInput()), CaseName);

TEST_F(ControlTest, LengthFieldsBeyondAnyBuffer_NeverServed) {
    // The list's minimum output is computed in 64 bits (in 32 bits, 5388918 records would need
    // 1155 bytes); a bitmap capacity with the top bit set, or one whose minimum wraps, gets no
    // output buffer.
    struct {
        ULONG Code;
        std::vector<uint8_t> Input;
    } requests[] = {
        {IOCTL_TRACK_LIST_VOLUMES, ListInput(TRACK_LIST_ALL, 0xFFFFFFFFu)},
        {IOCTL_TRACK_LIST_VOLUMES, ListInput(TRACK_LIST_ALL, 5388918u)},
        {IOCTL_TRACK_GET_BITMAP, GetBitmapInput(0x8000000000000000ull, VolumeName(0), kGuid1)},
        {IOCTL_TRACK_GET_BITMAP, GetBitmapInput(~0ull, VolumeName(0), kGuid1)},
        {IOCTL_TRACK_GET_BITMAP, GetBitmapInput(~0ull - sizeof(TRACK_BITMAP_OUTPUT) + 2, VolumeName(0), kGuid1)},
    };
    for (const auto& request : requests) {
        // 64 KiB is large enough to satisfy a wrapped minimum. 5388918 records of 797 bytes plus
        // 805 come to 1155 in 32 bits, and a capacity of 2^64 - 1 plus 1165 comes to 1164 in 64
        // bits, so a wrapped sum would let these requests through.
        Reply reply = Send(request.Code, request.Input, 64 * 1024);
        EXPECT_EQ(reply.IoStatus, STATUS_INVALID_PARAMETER_1);
        EXPECT_EQ(reply.BytesReturned, 0u);
    }
}

TEST_F(ControlTest, CodesWithoutHandler_InvalidDeviceRequest) {
    // The last two entries reuse function 0xFC2 with another access or device type, so a dispatch
    // on the function number alone would fail this test.
    const ULONG codes[] = {
        TRACK_CTL_CODE(0xFC5),  // between the handled functions
        TRACK_CTL_CODE(0xFC0), TRACK_CTL_CODE(0xFC6), TRACK_CTL_CODE(0xFD0), TRACK_CTL_CODE(0xFD2),
        TRACK_CTL_CODE(0xFD5), TRACK_CTL_CODE(0xFFF),
        CTL_CODE(TRACK_DEVICE_TYPE, 0xFC2, METHOD_BUFFERED, FILE_ANY_ACCESS),  // reset's function, other access
        CTL_CODE(FILE_DEVICE_DISK, 0xFC2, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
    };
    // Pins the layout of the code: device type 0xFFC3 in the high word, read and write access as
    // 0xC000, and 0xFC5 shifted left by 2 as 0x3F14, which together give 0xFF14 in the low word.
    EXPECT_EQ(TRACK_CTL_CODE(0xFC5), 0xFFC3FF14u);
    for (ULONG code : codes) {
        // 2048 bytes of output exceed each minimum in BufferCases, so the refusal comes from the
        // code and not from a length check.
        Reply reply = Send(code, std::vector<uint8_t>(2048, 0), 2048);
        EXPECT_EQ(reply.IoStatus, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        EXPECT_EQ(reply.BytesReturned, 0u);
    }
    // The device keeps serving.
    EXPECT_EQ(Counts().TrackedCount, 2u);
}

struct CallerCase {
    const char* Name;
    CallerIdentity Caller;
    NTSTATUS OpenStatus;
};

class ControlDeviceCallers : public ControlTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(ControlDeviceCallers, Open_OnlySystemAndAdministrators) {
    std::unique_ptr<agent::MachineControlTransport> transport;
    // Opens the device itself instead of calling Agent(), whose open handle would make this open
    // fail with STATUS_ACCESS_DENIED for the permitted callers too.
    ASSERT_EQ(agent::MachineControlTransport::Open(machine_->UserMode(), GetParam().Caller, &transport),
              GetParam().OpenStatus);
    // A refused caller has no transport to send requests through, so its row ends here.
    if (!NT_SUCCESS(GetParam().OpenStatus)) return;
    agent::TrackClient client(*transport);
    agent::Counts counts;
    EXPECT_TRUE(client.GetCounts(counts).Ok());
    EXPECT_EQ(counts.TrackedCount, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ControlDeviceCallers,
    ::testing::Values(CallerCase{"LocalSystem", CallerIdentity::LocalSystem, STATUS_SUCCESS},
                      CallerCase{"Administrator", CallerIdentity::Administrator, STATUS_SUCCESS},
                      CallerCase{"User", CallerIdentity::User, STATUS_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<CallerCase>& info) { return std::string(info.param.Name); });

TEST_F(ControlTest, SecondOpen_WhileAgentHoldsHandle_DeniedUntilClosed) {
    // Called for its side effect: it opens the device and keeps the handle. Both callers below are
    // permitted on their own, so their denial comes from the handle being held.
    Agent();
    std::unique_ptr<agent::MachineControlTransport> second;
    EXPECT_EQ(agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::LocalSystem, &second),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::Administrator, &second),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(second, nullptr);
    DisconnectAgent();
    // The same caller that was just denied now succeeds, which ties the denial to the agent's
    // handle alone.
    EXPECT_EQ(agent::MachineControlTransport::Open(machine_->UserMode(), CallerIdentity::Administrator, &second),
              STATUS_SUCCESS);
}

}  // namespace
}  // namespace control_test
