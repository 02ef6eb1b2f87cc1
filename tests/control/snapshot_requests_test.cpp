// Begin, complete and reset requests through the control device: the name forms, the order of the
// checks, the outcome in every tracking state, and the driver-wide SnapshotInProgress flag.
#include "tests/control/control_fixture.h"

namespace control_test {
namespace {

// A declared volume size far beyond any volume: 2^62 bytes at one byte per bit.
constexpr ULONG64 kHugeVolumeSize = 1ull << 62;

// Works on its own copy, so the caller's string is untouched and the length stays the same. The
// position must lie inside the text.
std::u16string WithCharAt(std::u16string text, size_t position, char16_t c) {
    text[position] = c;
    return text;
}

// ---- Volume GUID name forms -----------------------------------------------------------------

enum class NameOutcome { Found, NotFound, BadForm };

// The rows are built when the tests are registered, before a machine exists, so each holds a
// function that derives the name from the stored one later. Make is a plain function pointer,
// which means that its lambdas cannot capture anything.
struct VolumeNameCase {
    const char* Name;
    std::u16string (*Make)(const std::u16string& stored);
    NameOutcome Outcome;
};

class VolumeNameForms : public ControlTest, public ::testing::WithParamInterface<VolumeNameCase> {};

// Every handler that takes a volume GUID name checks its form before the lookup; the lookup
// ignores case and compares whole strings.
TEST_P(VolumeNameForms, EveryNamedRequest_FormCheckThenLookup) {
    const std::u16string name = GetParam().Make(VolumeName(0));
    const NameOutcome outcome = GetParam().Outcome;
    // A name failure takes precedence over the outcome the volume's state would give. For
    // OtherVolumeGuid all four requests expect TRACK_STATUS_VOLUME_NOT_FOUND; for AsStored the
    // complete expects TRACK_STATUS_INVALID_STATE and the reset 0.
    auto expected = [outcome](ULONG whenFound) -> ULONG {
        if (outcome == NameOutcome::BadForm) return TRACK_STATUS_BAD_VOLUME_NAME;
        if (outcome == NameOutcome::NotFound) return TRACK_STATUS_VOLUME_NOT_FOUND;
        return whenFound;
    };
    // On the idle volume: reset succeeds, complete and get-bitmap are in the wrong state.
    EXPECT_EQ(SendForResult(IOCTL_TRACK_RESET, ResetInput(name)), expected(0));
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(name, kGuid1)),
              expected(TRACK_STATUS_INVALID_STATE));
    Reply bitmap = Send(IOCTL_TRACK_GET_BITMAP, GetBitmapInput(0, name, kGuid1), BitmapOutputLength(0));
    EXPECT_EQ(bitmap.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), expected(TRACK_STATUS_INVALID_STATE));
    // The begin comes last because it takes the volume out of idle, and the expectations above
    // hold for an idle volume.
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_BEGIN, BeginInput(name, 64ull << 20, 4096, kGuid1)), expected(0));
    // Confirms that a found name reached volume 0 itself, and that a rejected one left it alone.
    EXPECT_EQ(StateOf(0), outcome == NameOutcome::Found ? TRACKING_STATE_FIRST_SNAPSHOT : TRACKING_STATE_IDLE);
}

// Positions count from 0 in the 48-character form: the V is at 4, the hex digits start at 11, the
// first hyphen is at 19, the last at 34 and the closing brace at 47. The form check is
// case-sensitive about the prefix but looks neither at the hex digits nor past the brace, so
// NonHexDigits and ExtraCharacters get as far as the lookup and fail there.
INSTANTIATE_TEST_SUITE_P(
    Names, VolumeNameForms,
    ::testing::Values(
        VolumeNameCase{"AsStored", [](const std::u16string& s) { return s; }, NameOutcome::Found},
        VolumeNameCase{"UpperCaseHexDigits", [](const std::u16string& s) { return s.substr(0, 11) + ToUpper(s.substr(11)); },
                       NameOutcome::Found},
        VolumeNameCase{"LowerCaseVolume", [](const std::u16string& s) { return WithCharAt(s, 4, u'v'); },
                       NameOutcome::BadForm},
        VolumeNameCase{"UpperCaseVolume", [](const std::u16string& s) { return ToUpper(s); }, NameOutcome::BadForm},
        VolumeNameCase{"DeviceNamespacePrefix", [](const std::u16string& s) { return WithCharAt(s, 1, u'?'); },
                       NameOutcome::BadForm},
        VolumeNameCase{"NoHyphenAt19", [](const std::u16string& s) { return WithCharAt(s, 19, u'0'); },
                       NameOutcome::BadForm},
        VolumeNameCase{"NoHyphenAt34", [](const std::u16string& s) { return WithCharAt(s, 34, u'0'); },
                       NameOutcome::BadForm},
        VolumeNameCase{"NoClosingBrace", [](const std::u16string& s) { return WithCharAt(s, 47, u')'); },
                       NameOutcome::BadForm},
        VolumeNameCase{"CutBeforeBrace", [](const std::u16string& s) { return s.substr(0, 47); }, NameOutcome::BadForm},
        VolumeNameCase{"Empty", [](const std::u16string&) { return std::u16string(); }, NameOutcome::BadForm},
        VolumeNameCase{"NonHexDigits",
                       [](const std::u16string&) { return std::u16string(u"\\\\?\\Volume{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}"); },
                       NameOutcome::NotFound},
        VolumeNameCase{"ExtraCharacters", [](const std::u16string& s) { return s + u"\\x"; }, NameOutcome::NotFound},
        VolumeNameCase{"OtherVolumeGuid", [](const std::u16string&) { return kUnknownVolume; }, NameOutcome::NotFound}),
    [](const ::testing::TestParamInfo<VolumeNameCase>& info) { return std::string(info.param.Name); });

TEST_F(ControlTest, ExtraCharacters_FoundOnlyWhereStoredWithThem) {
    // A second name of volume 1 carries a trailing backslash; a name is matched as a whole.
    std::u16string link = VolumeName(1) + u"\\";
    link[1] = u'?';
    ASSERT_EQ(AnnounceLink(1, link), STATUS_SUCCESS);
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_BEGIN, BeginInput(VolumeName(1) + u"\\", 64ull << 20, 4096, kGuid1)), 0u);
    EXPECT_EQ(StateOf(1), (ULONG)TRACKING_STATE_FIRST_SNAPSHOT);
    // Volume 0 has no second name, so the same trailing backslash passes the form check and then
    // fails in the lookup.
    EXPECT_EQ(SendForResult(IOCTL_TRACK_RESET, ResetInput(VolumeName(0) + u"\\")), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);
}

// Name fields filled to their last WCHAR with no terminator, at the very end of the buffer: every
// request reads them only within their field.
TEST_F(ControlTest, UnterminatedNamesAtBufferEnd_ReadOnlyWithinTheirFields) {
    // 48 and 38 are the lengths of a volume name and of a braced GUID. The padding brings both to
    // exactly the field's size, leaving no room for a terminator, and since it follows the closing
    // brace the form checks still pass.
    const std::u16string fullName = kUnknownVolume + std::u16string(TRACK_GUID_NAME_CHARS - 48, u'x');
    const std::u16string fullGuid = kGuid1 + std::u16string(TRACK_GUID_NAME_CHARS - 38, u'x');
    const std::u16string fullDevice(TRACK_DEVICE_NAME_CHARS, u'x');
    // Copies no terminator and checks no bounds, so the text must be exactly as long as the field
    // it fills.
    auto fill = [](WCHAR* field, const std::u16string& text) { memcpy(field, text.data(), text.size() * sizeof(WCHAR)); };

    TRACK_RESET_INPUT reset;
    fill(reset.VolumeName, fullName);
    EXPECT_EQ(SendForResult(IOCTL_TRACK_RESET, Bytes(reset)), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);

    TRACK_SNAPSHOT_BEGIN_INPUT begin;
    fill(begin.VolumeName, fullName);
    // The bytes 0x11 contain no zero WCHAR, so a name read past its field would not happen to end
    // in one of these integers. The values are never judged here, because the lookup of the
    // unknown volume fails before the size checks.
    begin.VolumeSize = 0x1111111111111111ull;
    begin.BlockSize = 0x11111111u;
    fill(begin.SnapshotGuid, fullGuid);
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_BEGIN, Bytes(begin)), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);
    // Starts from a valid request with an empty GUID, then overwrites the GUID field with the
    // unterminated text. With a known volume the begin runs to its end and stores the GUID.
    std::vector<uint8_t> knownVolume = BeginInput(VolumeName(0), 64ull << 20, 4096, u"");
    memcpy(knownVolume.data() + offsetof(TRACK_SNAPSHOT_BEGIN_INPUT, SnapshotGuid), fullGuid.data(),
           fullGuid.size() * sizeof(WCHAR));
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_BEGIN, knownVolume), 0u);
    // The stored copy gives its last WCHAR to the terminator: the 38 characters of the GUID and 25
    // of the padding remain.
    EXPECT_EQ(std::u16string(ContextOf(0)->Tracking->CurrentSnapshotGuid), fullGuid.substr(0, 63));

    TRACK_SNAPSHOT_COMPLETE_INPUT complete;
    fill(complete.VolumeName, fullName);
    fill(complete.SnapshotGuid, fullGuid);
    fill(complete.SnapshotDeviceName, fullDevice);
    // A value of 1 asks for the shadow-copy device to be looked up, but the unknown volume is
    // reported first.
    complete.SnapshotDeviceValid = 1;
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, Bytes(complete)), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);
    // With a known volume the same request gets one step further and fails on the device name
    // instead.
    agent::CopyName(complete.VolumeName, TRACK_GUID_NAME_CHARS, VolumeName(0));
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, Bytes(complete)),
              (ULONG)TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND);
    // A value of 2 makes the driver ignore the device name, so the request reaches the GUID
    // comparison. It matches although the request carries one character more than the begin
    // stored.
    complete.SnapshotDeviceValid = 2;
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, Bytes(complete)), 0u) << "the GUID as stored, cut to 63";

    TRACK_GET_BITMAP_INPUT bitmap;
    bitmap.BitmapSize = 0;
    fill(bitmap.VolumeName, fullName);
    fill(bitmap.SnapshotDeviceName, fullDevice);
    fill(bitmap.SnapshotGuid, fullGuid);
    // Both optional parts are switched on, yet the reply still reports the unknown volume.
    bitmap.SnapshotDeviceValid = 1;
    bitmap.MergePersisted = 1;
    Reply reply = Send(IOCTL_TRACK_GET_BITMAP, Bytes(bitmap), BitmapOutputLength(0));
    EXPECT_EQ(reply.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);

    // The reset input serves unchanged as the query's input, and 805 bytes is the query's whole
    // reply.
    Reply query = Send(IOCTL_TRACK_QUERY_VOLUME, Bytes(reset), 805);
    EXPECT_EQ(query.At<ULONG>(0), (ULONG)TRACK_STATUS_VOLUME_NOT_FOUND);
}

// ---- Snapshot GUID forms --------------------------------------------------------------------

struct GuidCase {
    // WellFormed tells only whether the text passes the form check. Non-hex digits and extra
    // characters after the closing brace do pass it.
    const char* Name;
    std::u16string Guid;
    bool WellFormed;
};

class SnapshotGuidForms : public ControlTest, public ::testing::WithParamInterface<GuidCase> {};

TEST_P(SnapshotGuidForms, BeginCompleteBitmap_FormChecked) {
    const std::u16string& guid = GetParam().Guid;
    // Volume 0 is idle, where a complete or bitmap request with a good GUID would report
    // TRACK_STATUS_INVALID_STATE. Getting the GUID error instead shows that the form is checked
    // before the state.
    if (!GetParam().WellFormed) {
        EXPECT_EQ(Begin(0, guid), (ULONG)TRACK_STATUS_BAD_SNAPSHOT_GUID);
        EXPECT_EQ(Complete(0, guid), (ULONG)TRACK_STATUS_BAD_SNAPSHOT_GUID);
        EXPECT_EQ(GetBitmap(0, guid, 0).At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)),
                  (ULONG)TRACK_STATUS_BAD_SNAPSHOT_GUID);
        EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_IDLE);
        return;
    }
    // Stored as given (at most 63 characters): the complete must repeat it, in any letter case.
    ASSERT_EQ(Begin(0, guid), 0u);
    ASSERT_EQ(Complete(0, guid), 0u);
    // A second snapshot is needed to see the first GUID in a reply: once the first is complete it
    // becomes the base, and the bitmap request for the second reports it as BaseSnapshotGuid.
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    Reply bitmap = GetBitmap(0, kGuid2, SerializedSize(1));
    EXPECT_EQ(bitmap.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), 0u);
    // SeventyCharacters sends 38 + 32 characters and gets the first 63 back.
    EXPECT_EQ(bitmap.NameAt(offsetof(TRACK_BITMAP_OUTPUT, BaseSnapshotGuid), TRACK_GUID_NAME_CHARS), guid.substr(0, 63));
}

// The braced form has 38 characters, with braces at 0 and 37 and hyphens at 9, 14, 19 and 24. Each
// malformed row breaks one of these places, except Unbraced, which drops both braces and so shifts
// the hyphens, and Empty.
INSTANTIATE_TEST_SUITE_P(
    Guids, SnapshotGuidForms,
    ::testing::Values(GuidCase{"LowerCase", kGuid1, true}, GuidCase{"UpperCase", ToUpper(kGuid1), true},
                      GuidCase{"NonHexDigits", u"{zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz}", true},
                      GuidCase{"SeventyCharacters", kGuid1 + std::u16string(32, u'x'), true},
                      GuidCase{"NoLeftBrace", WithCharAt(kGuid1, 0, u'('), false},
                      GuidCase{"NoHyphenAt9", WithCharAt(kGuid1, 9, u'0'), false},
                      GuidCase{"NoHyphenAt14", WithCharAt(kGuid1, 14, u'0'), false},
                      GuidCase{"NoHyphenAt19", WithCharAt(kGuid1, 19, u'0'), false},
                      GuidCase{"NoHyphenAt24", WithCharAt(kGuid1, 24, u'0'), false},
                      GuidCase{"NoRightBrace", kGuid1.substr(0, 37), false},
                      GuidCase{"Unbraced", kGuid1.substr(1, 36), false}, GuidCase{"Empty", u"", false}),
    [](const ::testing::TestParamInfo<GuidCase>& info) { return std::string(info.param.Name); });

// The form check ignores what follows the closing brace, but the comparison in the complete covers
// the whole string without regard to case. The mismatch must leave the snapshot pending, or the
// last request would find the wrong state.
TEST_F(ControlTest, ExtraCharactersInGuid_CompleteMustRepeatThem) {
    ASSERT_EQ(Begin(0, kGuid1 + u"x"), 0u);
    EXPECT_EQ(Complete(0, kGuid1), (ULONG)TRACK_STATUS_SNAPSHOT_MISMATCH);
    EXPECT_EQ(Complete(0, kGuid1 + u"X"), 0u);
}

// ---- Order of the begin request's checks ------------------------------------------------------

struct BeginCheckCase {
    // A row may carry several defects at once; Status then names the check that has to run first.
    const char* Name;
    bool KnownVolume;
    bool GoodVolumeName;
    bool GoodGuid;
    ULONG BlockSize;
    ULONG64 VolumeSize;
    ULONG Status;
};

class BeginCheckOrder : public ControlTest, public ::testing::WithParamInterface<BeginCheckCase> {};

TEST_P(BeginCheckOrder, FirstFailingCheckReported_NothingChanges) {
    const BeginCheckCase& c = GetParam();
    std::u16string volume = c.KnownVolume ? VolumeName(0) : kUnknownVolume;
    // Replaces the closing brace, so the name fails the form check whether or not the volume is
    // known.
    if (!c.GoodVolumeName) volume = WithCharAt(volume, 47, u'x');
    const std::u16string guid = c.GoodGuid ? kGuid1 : WithCharAt(kGuid1, 37, u'x');
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_BEGIN, BeginInput(volume, c.VolumeSize, c.BlockSize, guid)), c.Status);
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_IDLE);
    // The flag is driver-wide and starts out clear, so this shows that none of these refusals sets
    // it.
    EXPECT_FALSE(SnapshotInProgress());
}

// Together the rows fix the order: volume name form, GUID form, volume lookup, block size, volume
// size. BadNameBeforeBadGuid also has a zero block size and a zero volume size, yet reports the
// name. 96 is 64 + 32 and 0xC0000000 is 2^31 + 2^30, so neither is a power of two.
INSTANTIATE_TEST_SUITE_P(
    Begin, BeginCheckOrder,
    ::testing::Values(
        BeginCheckCase{"BadNameBeforeBadGuid", true, false, false, 0, 0, TRACK_STATUS_BAD_VOLUME_NAME},
        BeginCheckCase{"BadGuidBeforeLookup", false, true, false, 0, 0, TRACK_STATUS_BAD_SNAPSHOT_GUID},
        BeginCheckCase{"LookupBeforeBlockSize", false, true, true, 0, 1 << 20, TRACK_STATUS_VOLUME_NOT_FOUND},
        BeginCheckCase{"LookupBeforeVolumeSize", false, true, true, 4096, 0, TRACK_STATUS_VOLUME_NOT_FOUND},
        BeginCheckCase{"BlockSizeBeforeVolumeSize", true, true, true, 96, 0, TRACK_STATUS_BAD_BLOCK_SIZE},
        BeginCheckCase{"BlockSizeZero", true, true, true, 0, 1 << 20, TRACK_STATUS_BAD_BLOCK_SIZE},
        BeginCheckCase{"BlockSizeNotPowerOfTwo", true, true, true, 96, 1 << 20, TRACK_STATUS_BAD_BLOCK_SIZE},
        BeginCheckCase{"BlockSizeTopBitsOnly", true, true, true, 0xC0000000u, 1 << 20, TRACK_STATUS_BAD_BLOCK_SIZE},
        BeginCheckCase{"VolumeSizeZero", true, true, true, 4096, 0, TRACK_STATUS_BAD_VOLUME_SIZE}),
    [](const ::testing::TestParamInfo<BeginCheckCase>& info) { return std::string(info.param.Name); });

// ---- Outcomes by tracking state -------------------------------------------------------------

enum class Request { Begin3, BeginBadBlockSize, BeginUnallocatable, BeginBeyondVolume, Complete1, Complete2, Complete2UpperCase, Reset };

// One transition of volume 0. In TrackingBegin, for example, kGuid1 is already complete and a
// begin with kGuid3 moves the volume to the next-snapshot state: kGuid1 stays current, kGuid3
// becomes pending and the flag is set.
struct StateCase {
    const char* Name;
    ULONG Before;          // reached from idle with kGuid1 as the first and kGuid2 as the next snapshot
    bool OtherVolumePending;  // volume 1 has a snapshot begun, so SnapshotInProgress starts TRUE
    Request Send;
    ULONG Status;
    ULONG After;
    bool InProgressAfter;
    std::u16string Current;  // CurrentSnapshotGuid afterwards
    std::u16string Pending;  // PendingSnapshotGuid afterwards
};

class SnapshotStates : public ControlTest, public ::testing::WithParamInterface<StateCase> {
protected:
    // Walks the one path through the states: begin kGuid1, complete it, begin kGuid2, stopping as
    // soon as the wanted state is reached. A failed ASSERT leaves only this function, not the
    // test, so the caller checks the state again.
    void Reach(ULONG state) {
        if (state == TRACKING_STATE_IDLE) return;
        ASSERT_EQ(Begin(0, kGuid1), 0u);
        if (state == TRACKING_STATE_FIRST_SNAPSHOT) return;
        ASSERT_EQ(Complete(0, kGuid1), 0u);
        if (state == TRACKING_STATE_TRACKING) return;
        ASSERT_EQ(Begin(0, kGuid2), 0u);
    }
    ULONG SendRequest(Request request) {
        switch (request) {
            case Request::Begin3:
                return Begin(0, kGuid3);
            case Request::BeginBadBlockSize:
                // 96 is not a power of two, so the begin is refused before any bitmap is built.
                return Begin(0, kGuid3, 96);
            case Request::BeginUnallocatable: {
                // The failure applies to the driver's pool tag and stays active until it is reset,
                // so the status is kept in a local and the reset done before returning. The checks
                // that follow then run with a working pool.
                FaultPoolFailTag(DRUVEL_POOL_TAG);
                ULONG status = Begin(0, kGuid3);
                FaultInjectReset();
                return status;
            }
            case Request::BeginBeyondVolume:
                // One byte past the volume's end is the smallest size that must be refused. The
                // block size is valid, so only the declared size can fail.
                return Begin(0, kGuid3, 4096, machine_->VolumeAt(0).Config().SizeBytes + 1);
            case Request::Complete1:
                return Complete(0, kGuid1);
            case Request::Complete2:
                return Complete(0, kGuid2);
            case Request::Complete2UpperCase:
                return Complete(0, ToUpper(kGuid2));
            case Request::Reset:
                return ResetVolume(0);
        }
        // Each enumerator returns from the switch, so this is reached only by a value outside the
        // enum.
        return ~0u;
    }
};

TEST_P(SnapshotStates, Request_StatusStateGuidsAndSnapshotFlag) {
    const StateCase& c = GetParam();
    // Volume 1 begins before Reach runs. A complete inside Reach clears the shared flag again, so
    // in TrackingBeginNoMemory the flag is already clear when the request is sent, while in the
    // rows from idle or the first snapshot it is set.
    if (c.OtherVolumePending) {
        ASSERT_EQ(Begin(1, kGuid3), 0u);
    }
    Reach(c.Before);
    ASSERT_EQ(StateOf(0), c.Before);
    EXPECT_EQ(SendRequest(c.Send), c.Status);
    EXPECT_EQ(StateOf(0), c.After);
    EXPECT_EQ(SnapshotInProgress(), c.InProgressAfter);
    // Reads the driver's own context, since the pending GUID and the bitmap pointers have to be
    // checked as the driver holds them.
    PTRACKING_CONTEXT tracking = ContextOf(0)->Tracking;
    EXPECT_EQ(std::u16string(tracking->CurrentSnapshotGuid), c.Current);
    EXPECT_EQ(std::u16string(tracking->PendingSnapshotGuid), c.Pending);
    // The bitmaps must match the state after failures too: a current bitmap exists in each state
    // but idle, and a next bitmap only while the next snapshot is pending. A change that moves the
    // state without its bitmap breaks here.
    EXPECT_EQ(tracking->CurrentBitmap != nullptr, c.After != TRACKING_STATE_IDLE);
    EXPECT_EQ(tracking->NextBitmap != nullptr, c.After == TRACKING_STATE_NEXT_SNAPSHOT);
}

constexpr ULONG kIdle = TRACKING_STATE_IDLE;
constexpr ULONG kFirst = TRACKING_STATE_FIRST_SNAPSHOT;
constexpr ULONG kTracking = TRACKING_STATE_TRACKING;
constexpr ULONG kNext = TRACKING_STATE_NEXT_SNAPSHOT;

// Refusals over the block size or volume size leave everything as it was. A failed allocation
// instead drops the snapshot that was pending: FirstBeginNoMemory falls back to idle,
// NextBeginNoMemory to tracking with kGuid1 still current. A successful reset goes to idle but
// leaves the flag alone, which is why FirstReset and NextReset end with it set. NextComplete makes
// the pending kGuid2 the current GUID and empties the pending one.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotStates,
    ::testing::Values(
        // From idle.
        StateCase{"IdleBegin", kIdle, false, Request::Begin3, 0, kFirst, true, kGuid3, u""},
        StateCase{"IdleComplete", kIdle, false, Request::Complete1, TRACK_STATUS_INVALID_STATE, kIdle, false, u"", u""},
        StateCase{"IdleCompleteOtherPending", kIdle, true, Request::Complete1, TRACK_STATUS_INVALID_STATE, kIdle, true,
                  u"", u""},
        StateCase{"IdleReset", kIdle, false, Request::Reset, 0, kIdle, false, u"", u""},
        StateCase{"IdleBadBlockSizeOtherPending", kIdle, true, Request::BeginBadBlockSize, TRACK_STATUS_BAD_BLOCK_SIZE,
                  kIdle, true, u"", u""},
        // A begin whose bitmap cannot be made clears the flag although volume 1's snapshot is pending.
        // A declared size beyond the volume's end is refused and changes nothing, the flag included.
        StateCase{"IdleBeginBeyondVolumeOtherPending", kIdle, true, Request::BeginBeyondVolume,
                  TRACK_STATUS_INVALID_PARAMETER, kIdle, true, u"", u""},
        StateCase{"IdleBeginNoMemoryOtherPending", kIdle, true, Request::BeginUnallocatable, TRACK_STATUS_NO_MEMORY,
                  kIdle, false, u"", u""},
        // From the first snapshot.
        StateCase{"FirstBeginRestarts", kFirst, false, Request::Begin3, 0, kFirst, true, kGuid3, u""},
        StateCase{"FirstComplete", kFirst, false, Request::Complete1, 0, kTracking, false, kGuid1, u""},
        StateCase{"FirstCompleteOtherPending", kFirst, true, Request::Complete1, 0, kTracking, false, kGuid1, u""},
        StateCase{"FirstCompleteMismatch", kFirst, false, Request::Complete2, TRACK_STATUS_SNAPSHOT_MISMATCH, kFirst,
                  true, kGuid1, u""},
        StateCase{"FirstReset", kFirst, false, Request::Reset, 0, kIdle, true, u"", u""},
        StateCase{"FirstBeginBeyondVolume", kFirst, false, Request::BeginBeyondVolume, TRACK_STATUS_INVALID_PARAMETER,
                  kFirst, true, kGuid1, u""},
        StateCase{"FirstBeginNoMemory", kFirst, false, Request::BeginUnallocatable, TRACK_STATUS_NO_MEMORY, kIdle,
                  false, u"", u""},
        // From tracking.
        StateCase{"TrackingBegin", kTracking, false, Request::Begin3, 0, kNext, true, kGuid1, kGuid3},
        StateCase{"TrackingComplete", kTracking, false, Request::Complete1, TRACK_STATUS_INVALID_STATE, kTracking,
                  false, kGuid1, u""},
        StateCase{"TrackingReset", kTracking, false, Request::Reset, 0, kIdle, false, u"", u""},
        StateCase{"TrackingBadBlockSize", kTracking, false, Request::BeginBadBlockSize, TRACK_STATUS_BAD_BLOCK_SIZE,
                  kTracking, false, kGuid1, u""},
        StateCase{"TrackingBeginBeyondVolume", kTracking, false, Request::BeginBeyondVolume,
                  TRACK_STATUS_INVALID_PARAMETER, kTracking, false, kGuid1, u""},
        StateCase{"TrackingBeginNoMemory", kTracking, true, Request::BeginUnallocatable, TRACK_STATUS_NO_MEMORY,
                  kTracking, false, kGuid1, u""},
        // From the next snapshot.
        StateCase{"NextBeginRestarts", kNext, false, Request::Begin3, 0, kNext, true, kGuid1, kGuid3},
        StateCase{"NextComplete", kNext, false, Request::Complete2, 0, kTracking, false, kGuid2, u""},
        StateCase{"NextCompleteOtherCase", kNext, false, Request::Complete2UpperCase, 0, kTracking, false, kGuid2, u""},
        StateCase{"NextCompleteWithBaseGuid", kNext, false, Request::Complete1, TRACK_STATUS_SNAPSHOT_MISMATCH, kNext,
                  true, kGuid1, kGuid2},
        StateCase{"NextReset", kNext, false, Request::Reset, 0, kIdle, true, u"", u""},
        StateCase{"NextBeginBeyondVolume", kNext, false, Request::BeginBeyondVolume, TRACK_STATUS_INVALID_PARAMETER,
                  kNext, true, kGuid1, kGuid2},
        StateCase{"NextBeginNoMemory", kNext, false, Request::BeginUnallocatable, TRACK_STATUS_NO_MEMORY, kTracking,
                  false, kGuid1, u""}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.Name); });

TEST_F(ControlTest, BeginFromTracking_NewBlockSize_CurrentAfterComplete) {
    ASSERT_EQ(Begin(0, kGuid1, 4096), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    ASSERT_EQ(Begin(0, kGuid2, 512), 0u);
    // The block size belongs to a bitmap, not to the volume. The query reports that of the current
    // bitmap, so it stays at 4096 until the complete replaces that bitmap with the next one.
    EXPECT_EQ(Query(0).BlockSize, 4096u);
    EXPECT_EQ(ContextOf(0)->Tracking->NextBitmap->BlockSize, 512u);
    ASSERT_EQ(Complete(0, kGuid2), 0u);
    EXPECT_EQ(Query(0).BlockSize, 512u);
}

TEST_F(ControlTest, BeginBitmapAllocationFails_NoMemoryAndFlagCleared) {
    // Volume 1's begin sets the flag first; without it the final check would pass even if the
    // failing begin never touched the flag.
    ASSERT_EQ(Begin(1, kGuid3), 0u);
    FaultPoolFailTag(DRUVEL_POOL_TAG);
    EXPECT_EQ(Begin(0, kGuid1), (ULONG)TRACK_STATUS_NO_MEMORY);
    FaultInjectReset();
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_IDLE);
    EXPECT_FALSE(SnapshotInProgress());
}

// ---- The declared volume size against the volume's real length ---------------------------------

// The size is checked against the length the device below reports: the exact length is accepted,
// anything beyond it refused before a bitmap is built (a size of 2^62 bytes would otherwise ask
// the pool for 2^59 bytes of bitmap), and a volume that cannot report its length refuses the
// begin with the query's failure. Refusals change nothing.
TEST_F(ControlTest, BeginDeclaredVolumeSize_CheckedAgainstLowerDeviceLength) {
    const ULONG64 real = machine_->VolumeAt(0).Config().SizeBytes;
    // Declares the exact length, the largest size accepted, and brings the volume to tracking so
    // that the refused begins below would otherwise build a next bitmap.
    ASSERT_EQ(Begin(0, kGuid1, 4096, real), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    // Taken right before the refused begin, so a single pool allocation during that request would
    // show up as a difference.
    const uint64_t allocations = FaultPoolAllocationCount();
    EXPECT_EQ(Begin(0, kGuid2, 1, kHugeVolumeSize), (ULONG)TRACK_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FaultPoolAllocationCount(), allocations) << "a refused begin builds no bitmap";

    // Makes the volume's next device-control request fail, which is the length query the begin
    // sends down the stack.
    machine_->VolumeAt(0).FailNth(VolumeRequestKind::DeviceControl, 1, STATUS_IO_DEVICE_ERROR);
    // The size is valid, so only the failed query can refuse this begin. Its NTSTATUS arrives
    // unchanged in the status field, where the other refusals put a TRACK_STATUS value.
    EXPECT_EQ(Begin(0, kGuid2, 4096, real), (ULONG)STATUS_IO_DEVICE_ERROR);
    machine_->VolumeAt(0).ClearFaults();

    agent::VolumeInfo info = Query(0);
    EXPECT_EQ(info.TrackingState, (ULONG)TRACKING_STATE_TRACKING);
    EXPECT_EQ(info.VolumeSize, real);
    // Neither refusal may leave part of a next snapshot behind, neither the bitmap nor the pending
    // GUID.
    EXPECT_EQ(ContextOf(0)->Tracking->NextBitmap, nullptr);
    EXPECT_EQ(std::u16string(ContextOf(0)->Tracking->PendingSnapshotGuid), u"");
}

// ---- Shadow-copy device named by the complete request -----------------------------------------

TEST_F(ControlTest, CompleteNamingMissingShadowCopyDevice_NotFoundAndNothingChanges) {
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    // Unknown name, and the name of a volume (type 7) device: neither is a shadow-copy device.
    for (const std::u16string& device : {std::u16string(u"\\Device\\HarddiskVolumeShadowCopy9"), DeviceNameOf(1)}) {
        // The GUID and the state are right, so the device name is the only thing that can fail.
        // DeviceNameOf(1) names a device that exists, which shows that the lookup also considers
        // the device type.
        EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(VolumeName(0), kGuid1, device, 1)),
                  (ULONG)TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND);
        EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_FIRST_SNAPSHOT);
        // The snapshot must still be pending after each refusal, or the next round and the final
        // complete would start from another state.
        EXPECT_TRUE(SnapshotInProgress());
    }
    // Any flag value other than 1 ignores the name.
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE,
                            CompleteInput(VolumeName(0), kGuid1, u"\\Device\\HarddiskVolumeShadowCopy9", 2)),
              0u);
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_TRACKING);
}

// A shadow-copy device whose name could not be learned keeps an empty name; requests naming the
// empty string do not find it.
TEST_F(ControlTest, ShadowCopyDeviceWithoutName_NotFoundByEmptyName) {
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    ASSERT_EQ(Complete(0, kGuid1), 0u);
    // Leaves kGuid2 pending, so that the bitmap and complete requests below would be valid apart
    // from the device name.
    ASSERT_EQ(Begin(0, kGuid2), 0u);
    // Fails the name query once while the device is being added; the failure is lifted again
    // before any request is sent.
    FaultSiteFailNth("ObQueryNameString", 1, STATUS_INSUFFICIENT_RESOURCES);
    AddShadowCopyDevice(3);
    FaultInjectReset();
    // Makes sure that a virtual-disk entry with an empty name really is in the collection. Without
    // one, the not-found results below would prove nothing.
    bool unnamedAdmitted = false;
    for (ULONG i = 0; i < WdfCollectionGetCount(g_DriverContext->VolumeCollection); ++i) {
        PVOLUME_CONTEXT context =
            DruvelGetVolumeContext((WDFDEVICE)WdfCollectionGetItem(g_DriverContext->VolumeCollection, i));
        unnamedAdmitted |= context->DeviceType == FILE_DEVICE_VIRTUAL_DISK && context->DeviceName[0] == 0;
    }
    ASSERT_TRUE(unnamedAdmitted);

    // The final 1 makes the driver use the empty name instead of ignoring it.
    Reply bitmap = GetBitmap(0, kGuid2, 0, u"", 1);
    EXPECT_EQ(bitmap.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), (ULONG)TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND);
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(VolumeName(0), kGuid2, u"", 1)),
              (ULONG)TRACK_STATUS_SNAPSHOT_DEVICE_NOT_FOUND);
    // The refused complete leaves kGuid2 pending.
    EXPECT_EQ(StateOf(0), (ULONG)TRACKING_STATE_NEXT_SNAPSHOT);
}

TEST_F(ControlTest, CompleteNamingShadowCopyDevice_ClearsItsLogEvenOnMismatch) {
    ASSERT_EQ(Begin(0, kGuid1), 0u);
    size_t shadow = AddShadowCopyDevice(3);
    PVOLUME_CONTEXT shadowContext = ContextOf(shadow);
    ASSERT_NE(shadowContext, nullptr);
    ASSERT_EQ(Write(shadow, 0, 4096), STATUS_SUCCESS);
    // The log has to hold something first, or finding it empty after the complete would not show
    // that it was cleared.
    ASSERT_NE(shadowContext->Tracking->SnapshotWriteLog.Next, nullptr);
    // kGuid1 is pending, so kGuid2 mismatches. The named device's log is cleared all the same, so
    // the clearing does not depend on the GUIDs matching.
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE, CompleteInput(VolumeName(0), kGuid2, DeviceNameOf(shadow), 1)),
              (ULONG)TRACK_STATUS_SNAPSHOT_MISMATCH);
    EXPECT_EQ(shadowContext->Tracking->SnapshotWriteLog.Next, nullptr);
    // The log is emptied but stays in the recording state, ready for later writes.
    EXPECT_EQ(shadowContext->Tracking->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_RECORDING);
    EXPECT_TRUE(SnapshotInProgress());

    ASSERT_EQ(Write(shadow, 8192, 4096), STATUS_SUCCESS);
    // The device name is sent in upper case and still found, so this lookup ignores case as the
    // volume lookup does.
    EXPECT_EQ(SendForResult(IOCTL_TRACK_SNAPSHOT_COMPLETE,
                            CompleteInput(VolumeName(0), kGuid1, ToUpper(DeviceNameOf(shadow)), 1)),
              0u);
    EXPECT_EQ(shadowContext->Tracking->SnapshotWriteLog.Next, nullptr);
    EXPECT_FALSE(SnapshotInProgress());
}

// ---- A device without a tracking context ------------------------------------------------------

TEST_F(ControlTest, VolumeWithoutTrackingContext_NoContextAndUncounted) {
    // Sets the driver-wide flag, so that the failed begin on volume 2 has something to clear.
    ASSERT_EQ(Begin(1, kGuid3), 0u);
    // Fails pool allocations of exactly this size. The volume is still added successfully, but its
    // device is left without a tracking context.
    FaultPoolFailSize(sizeof(TRACKING_CONTEXT));
    ASSERT_EQ(machine_->AddVolume(DefaultVolumeConfig(3)), STATUS_SUCCESS);
    FaultInjectReset();
    // The new volume has to be given its name before any request can find it.
    AnnounceVolumeNames();
    ASSERT_NE(ContextOf(2), nullptr);
    ASSERT_EQ(ContextOf(2)->Tracking, nullptr);

    EXPECT_EQ(Begin(2, kGuid1), (ULONG)TRACK_STATUS_NO_CONTEXT);
    EXPECT_FALSE(SnapshotInProgress()) << "a begin whose tracking operation fails clears the flag";
    EXPECT_EQ(Complete(2, kGuid1), (ULONG)TRACK_STATUS_NO_CONTEXT);
    // A reset has nothing to undo without a tracking context and succeeds, whereas begin, complete
    // and get-bitmap report the missing context.
    EXPECT_EQ(ResetVolume(2), 0u);
    Reply bitmap = GetBitmap(2, kGuid1, 0);
    EXPECT_EQ(bitmap.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Status)), (ULONG)TRACK_STATUS_NO_CONTEXT);
    // The reply header is filled in even when the request fails, so a reader can recognize the
    // reply before looking at its status.
    EXPECT_EQ(bitmap.At<ULONG>(offsetof(TRACK_BITMAP_OUTPUT, Magic)), TRACK_BITMAP_OUTPUT_MAGIC);

    // Found by name, but its record holds only the names; not counted and not listed.
    agent::VolumeInfo info = Query(2);
    EXPECT_EQ(info.VolumeName, VolumeName(2));
    EXPECT_EQ(info.TrackingState, 0u);
    EXPECT_EQ(info.DeviceType, (ULONG)FILE_DEVICE_DISK);
    EXPECT_EQ(info.DeviceName, u"");
    // Three volumes are present, but the count leaves out volume 2 because it has no tracking
    // context.
    EXPECT_EQ(Counts().TrackedCount, 2u);
    std::vector<agent::VolumeInfo> listed;
    ASSERT_TRUE(Agent().ListVolumes(TRACK_LIST_ALL, 2, listed).Ok());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].VolumeName, VolumeName(0));
    EXPECT_EQ(listed[1].VolumeName, VolumeName(1));
}

}  // namespace
}  // namespace control_test
