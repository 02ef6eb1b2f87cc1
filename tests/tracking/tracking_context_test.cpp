// The volume tracking state machine: every transition of the state table with its persistence
// actions and failure rows, write recording by state, the guarded copy-out, the restore at boot,
// reset, and the snapshot write log with its folding into a volume.
#include <string>

#include "tests/tracking/tracking_test_support.h"
#include "tracking/tracking_context.h"

namespace {

using tracking_test::CopyOut;
using tracking_test::SetBits;
using tracking_test::StreamBit;
using tracking_test::SweepPoolFailures;

// Sizes in these tests are products of this count and a block size, so chunk counts follow
// directly: a volume of 3 * kChunkBits * 8192 bytes needs three chunks at 8 KiB blocks.
constexpr ULONG64 kChunkBits = CHANGE_BITMAP_CHUNK_BITS;
constexpr ULONG64 kVolumeSize = kChunkBits * 4096;  // one chunk at 4 KiB blocks
// Differs from every action mask the tests expect, 0 included, so a call that returned without
// storing its actions can be told from one that stored "nothing to do".
constexpr ULONG kUnwritten = 0xDEAD;                // PersistActions before a call

// Each upper and lower case pair differs only in the letters A to F, so a lower-case GUID that is
// accepted proves the comparison ignores case. The first nine characters already tell the GUIDs
// apart.
const WCHAR kGuid1[] = u"{ABCDEF01-1111-1111-1111-111111111111}";
const WCHAR kGuid1Lower[] = u"{abcdef01-1111-1111-1111-111111111111}";
const WCHAR kGuid2[] = u"{ABCDEF02-2222-2222-2222-222222222222}";
const WCHAR kGuid2Lower[] = u"{abcdef02-2222-2222-2222-222222222222}";
const WCHAR kGuid3[] = u"{ABCDEF03-3333-3333-3333-333333333333}";

// The table is indexed by the state's numeric value, so its order has to follow the
// TRACKING_STATE_ constants. The text serves only as a trace label; a value of 4 or more gives "?"
// instead of reading past the table.
const char* StateName(ULONG state) {
    static const char* const names[] = {"IDLE", "FIRST_SNAPSHOT", "TRACKING", "NEXT_SNAPSHOT"};
    return state < 4 ? names[state] : "?";
}

// Holds two contexts: ctx_ for the volume, created for each test, and snapshot_ for a shadow copy,
// which stays null until a test or derived fixture creates it. Tests may free and recreate either
// one midway, because freeing sets the field to null and a later free of a null field does
// nothing.
class TrackingContextTest : public DruvelTest {
protected:
    void SetUp() override {
        DruvelTest::SetUp();
        ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_));
    }
    // The contexts go first, while the base fixture is still set up. A test that never created
    // snapshot_, or already freed ctx_, needs no special handling, since an empty field is left
    // alone.
    void TearDown() override {
        DruvelFreeTrackingContext(&ctx_);
        DruvelFreeTrackingContext(&snapshot_);
        DruvelTest::TearDown();
    }

    // Rearms actions_ before each call, so that a check afterwards sees what this call stored and
    // not the result of an earlier one.
    NTSTATUS Begin(PCWSTR guid, ULONG blockSize = 4096, ULONG64 volumeSize = kVolumeSize) {
        actions_ = kUnwritten;
        return DruvelSnapshotBegin(ctx_, volumeSize, blockSize, guid, &actions_);
    }
    NTSTATUS Complete(PCWSTR guid) {
        actions_ = kUnwritten;
        return DruvelSnapshotComplete(ctx_, guid, &actions_);
    }
    // Counts in 4 KiB units whatever block size the bitmap has: Write(5) covers bytes 20480 to
    // 24575, which is bit 5 only in a bitmap with 4096-byte blocks.
    NTSTATUS Write(ULONG64 block, ULONG64 blocks = 1) { return DruvelHandleWriteOnVolume(ctx_, block * 4096, blocks * 4096); }

    // Drives a fresh context into `state` by the agent's own steps: base snapshot kGuid1, pending
    // snapshot kGuid2.
    void EnterState(ULONG state) {
        // Each early return stops the walk at the requested state, so later states pass through
        // all the earlier ones. The context must be idle on entry. A failed ASSERT leaves only
        // this helper, and the calling test goes on.
        if (state == TRACKING_STATE_IDLE) return;
        ASSERT_EQ(Begin(kGuid1), STATUS_SUCCESS);
        if (state == TRACKING_STATE_FIRST_SNAPSHOT) return;
        ASSERT_EQ(Complete(kGuid1), STATUS_SUCCESS);
        if (state == TRACKING_STATE_TRACKING) return;
        ASSERT_EQ(Begin(kGuid2), STATUS_SUCCESS);
    }

    // A restored volume (as at boot from persisted metadata, base kGuid1) in next snapshot kGuid2.
    void EnterRestoredNextSnapshot() {
        // The restore goes straight to tracking without a first snapshot cycle, so a single begin
        // is enough to reach next snapshot. Unlike EnterState, this leaves
        // RestoredFromPersistedState set.
        ASSERT_EQ(DruvelStartAutoTracking(ctx_, kVolumeSize, 4096, kGuid1), STATUS_SUCCESS);
        ASSERT_EQ(Begin(kGuid2), STATUS_SUCCESS);
    }

    // Uses the two-call protocol: with no buffer a permitted request answers
    // TRACK_STATUS_NO_MEMORY and the needed size, and the second call fills a buffer of that size.
    // Any other first answer is a guard's refusal and is returned as it is, with the caller's copy
    // left untouched.
    NTSTATUS GetBitmap(PCWSTR guid, BOOLEAN allowRestored, std::vector<UCHAR>* copy = nullptr) {
        LONG64 size = 0;
        NTSTATUS status = DruvelGetBitmapForSnapshot(ctx_, &size, nullptr, guid, allowRestored);
        if (status != TRACK_STATUS_NO_MEMORY) return status;
        std::vector<UCHAR> buffer((size_t)size);
        status = DruvelGetBitmapForSnapshot(ctx_, &size, buffer.data(), guid, allowRestored);
        if (copy) *copy = buffer;
        return status;
    }

    // Turns the GUID into a string object so that EXPECT_EQ compares characters; two raw pointers
    // would be compared by address.
    static std::u16string Text(const WCHAR* guid) { return std::u16string(guid); }
    // Stricter than comparing with an empty string: every element must be zero, so characters left
    // behind a leading terminator are caught too. Taking the array by reference keeps its length
    // for the loop.
    static bool AllZero(const WCHAR (&guid)[SNAPSHOT_GUID_CHARS]) {
        for (WCHAR c : guid) {
            if (c != 0) return false;
        }
        return true;
    }

    PTRACKING_CONTEXT ctx_ = nullptr;
    PTRACKING_CONTEXT snapshot_ = nullptr;
    ULONG actions_ = kUnwritten;
};

// ---- Snapshot begin -----------------------------------------------------------------------------

struct BeginCase {
    ULONG From;
    ULONG To;
    // The exact mask expected, compared for equality, so an extra action fails the row just as a
    // missing one does.
    ULONG Actions;
    bool KeepsCurrent;  // the base bitmap survives (else a fresh current bitmap)
    const WCHAR* CurrentGuid;
    // An empty string stands for no pending snapshot, as in the two first-cycle rows.
    const WCHAR* PendingGuid;
};

// Every row begins with kGuid3, which EnterState never uses, so the GUID fields show which slot
// the new snapshot took: the current one in a first cycle, the pending one once a base exists.
TEST_F(TrackingContextTest, DruvelSnapshotBegin_EachState_FollowsStateTable) {
    const BeginCase cases[] = {
        {TRACKING_STATE_IDLE, TRACKING_STATE_FIRST_SNAPSHOT, 0, false, kGuid3, u""},
        {TRACKING_STATE_FIRST_SNAPSHOT, TRACKING_STATE_FIRST_SNAPSHOT, 0, false, kGuid3, u""},
        {TRACKING_STATE_TRACKING, TRACKING_STATE_NEXT_SNAPSHOT, PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA, true, kGuid1,
         kGuid3},
        {TRACKING_STATE_NEXT_SNAPSHOT, TRACKING_STATE_NEXT_SNAPSHOT, PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA, true,
         kGuid1, kGuid3},
    };
    // With 8192-byte blocks this gives exactly three chunks, while the volume set up by EnterState
    // has one chunk of 4096-byte blocks. Size, block size and chunk count therefore all tell a new
    // bitmap from an old one.
    constexpr ULONG64 kNewSize = 3 * kChunkBits * 8192;
    for (const BeginCase& c : cases) {
        SCOPED_TRACE(std::string("from ") + StateName(c.From));
        // The reset keeps the context allocated and makes it idle, which is the starting point
        // EnterState needs for the next row.
        DruvelResetTracking(&ctx_);
        EnterState(c.From);
        // Bit 5 is the marker for the checks below: it must survive in a base that is kept and be
        // absent from a new bitmap. In idle the write succeeds without recording anything.
        ASSERT_EQ(Write(5), STATUS_SUCCESS);  // in every bitmap of the state before
        // Used for identity only. In the first snapshot row the begin replaces this bitmap, so the
        // old pointer must not be dereferenced afterwards.
        PCHANGE_BITMAP current = ctx_->CurrentBitmap;

        ASSERT_EQ(Begin(kGuid3, 8192, kNewSize), STATUS_SUCCESS);
        EXPECT_EQ(ctx_->State, c.To);
        EXPECT_EQ(actions_, c.Actions);
        EXPECT_EQ(ctx_->VolumeSizeBytes, kNewSize);
        EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), Text(c.CurrentGuid));
        EXPECT_EQ(Text(ctx_->PendingSnapshotGuid), Text(c.PendingGuid));
        ASSERT_NE(ctx_->CurrentBitmap, nullptr);
        if (c.KeepsCurrent) {
            // The base keeps recording; the new next bitmap has its own block size and no bits.
            EXPECT_EQ(ctx_->CurrentBitmap, current);
            // The base keeps its old block size although this begin asked for 8192, so block 5
            // still maps to bit 5.
            EXPECT_EQ(ctx_->CurrentBitmap->BlockSize, 4096u);
            EXPECT_TRUE(StreamBit(CopyOut(ctx_->CurrentBitmap), 5));
            ASSERT_NE(ctx_->NextBitmap, nullptr);
            EXPECT_EQ(ctx_->NextBitmap->BlockSize, 8192u);
            EXPECT_EQ(ctx_->NextBitmap->ChunkCount, 3u);
            // Coming from next snapshot, the earlier next bitmap had bit 5 set as well, so an
            // empty one shows that a repeated begin starts its recording anew.
            EXPECT_TRUE(SetBits(CopyOut(ctx_->NextBitmap)).empty());
        } else {
            // A first cycle starts from scratch.
            EXPECT_EQ(ctx_->CurrentBitmap->BlockSize, 8192u);
            EXPECT_EQ(ctx_->CurrentBitmap->ChunkCount, 3u);
            EXPECT_TRUE(SetBits(CopyOut(ctx_->CurrentBitmap)).empty());
            EXPECT_EQ(ctx_->NextBitmap, nullptr);
        }
    }
}

// A bitmap that cannot be created: from idle or first snapshot the volume ends idle, from
// tracking or next snapshot it keeps its base and no pending snapshot. Nothing leaks.
TEST_F(TrackingContextTest, DruvelSnapshotBegin_EachAllocationFails_FailureRowOfItsState) {
    // The sweep's setup step creates a context in ctx_ on every run, so the fixture's own must go
    // first or its pointer would be overwritten and the block lost.
    DruvelFreeTrackingContext(&ctx_);
    constexpr ULONG64 kNewSize = 2 * kVolumeSize;
    for (ULONG from : {TRACKING_STATE_IDLE, TRACKING_STATE_FIRST_SNAPSHOT, TRACKING_STATE_TRACKING,
                       TRACKING_STATE_NEXT_SNAPSHOT}) {
        SCOPED_TRACE(std::string("from ") + StateName(from));
        // Captured by reference and set again by each setup run, so the check compares with the
        // base of that same run.
        PCHANGE_BITMAP base = nullptr;
        // Runs setup, call and check once for each allocation the call makes, failing a different
        // one each time, and ends with a run in which nothing failed. Allocations made in the
        // setup step are not part of the sweep, otherwise the count at the end would depend on the
        // starting state.
        uint64_t runs = SweepPoolFailures(
            [&] {
                ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_));
                EnterState(from);
                ASSERT_EQ(Write(5), STATUS_SUCCESS);
                base = ctx_->CurrentBitmap;
            },
            [&] { return Begin(kGuid3, 4096, kNewSize); },
            [&](NTSTATUS status, bool injected) {
                // Checked on every run: the new size is stored even when the begin itself fails.
                EXPECT_EQ(ctx_->VolumeSizeBytes, kNewSize);
                if (!injected) {
                    EXPECT_EQ(status, STATUS_SUCCESS);
                } else if (from == TRACKING_STATE_IDLE || from == TRACKING_STATE_FIRST_SNAPSHOT) {
                    EXPECT_EQ(status, TRACK_STATUS_NO_MEMORY);
                    EXPECT_EQ(actions_, 0u);
                    // A first snapshot already under way is given up too: its GUID and bitmap are
                    // gone, not put back, and the agent has to begin again from idle.
                    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_IDLE);
                    EXPECT_EQ(ctx_->CurrentBitmap, nullptr);
                    EXPECT_EQ(ctx_->NextBitmap, nullptr);
                    EXPECT_TRUE(AllZero(ctx_->CurrentSnapshotGuid));
                    EXPECT_TRUE(AllZero(ctx_->PendingSnapshotGuid));
                } else {
                    EXPECT_EQ(status, TRACK_STATUS_NO_MEMORY);
                    EXPECT_EQ(actions_, 0u);
                    // A failed begin out of next snapshot also lands here: the earlier pending
                    // snapshot kGuid2 is dropped, while the base kGuid1 and its recorded bit 5
                    // remain usable.
                    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_TRACKING);
                    EXPECT_EQ(ctx_->CurrentBitmap, base);
                    EXPECT_TRUE(StreamBit(CopyOut(ctx_->CurrentBitmap), 5));
                    EXPECT_EQ(ctx_->NextBitmap, nullptr);
                    EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), Text(kGuid1));
                    EXPECT_TRUE(AllZero(ctx_->PendingSnapshotGuid));
                }
                // Each run has to release what its setup created, because the next run stores a
                // new context in the same field.
                DruvelFreeTrackingContext(&ctx_);
            });
        EXPECT_EQ(runs, 5u);  // header, chunk array, two chunks, then a clean run
    }
}

// A second begin in the first cycle replaces the GUID of the first one. The late completion for
// kGuid1 is refused without disturbing the cycle, so kGuid2 can still complete afterwards.
TEST_F(TrackingContextTest, DruvelSnapshotBegin_RepeatedFirstBegin_OnlyLatestGuidCompletes) {
    ASSERT_EQ(Begin(kGuid1), STATUS_SUCCESS);
    ASSERT_EQ(Begin(kGuid2), STATUS_SUCCESS);
    EXPECT_EQ(Complete(kGuid1), TRACK_STATUS_SNAPSHOT_MISMATCH);
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_FIRST_SNAPSHOT);
    EXPECT_EQ(Complete(kGuid2), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_TRACKING);
    // These are the actions of the successful completion alone, since the helper overwrote those
    // of the refused one.
    EXPECT_EQ(actions_, (ULONG)(PERSIST_CREATE_FILE | PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA));
}

TEST_F(TrackingContextTest, DruvelSnapshotBegin_LongGuid_StoredCutTo63Characters) {
    // The GUID has 38 characters and the suffix 29, which makes 67; "XYZ" brings it to 70. The cut
    // at 63 therefore drops the last seven, "2345XYZ". Text reads up to the terminator, so
    // equality also shows that the stored string ends right there.
    std::u16string longGuid = Text(kGuid1) + u"-0123456789-0123456789-012345";
    ASSERT_EQ(longGuid.size(), 67u);
    longGuid += u"XYZ";  // 70 characters
    ASSERT_EQ(Begin(longGuid.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), longGuid.substr(0, 63));
}

// Begin treats a missing GUID as a bad parameter and returns before storing any actions. Complete
// differs: in first snapshot it reports a mismatch and stores 0.
TEST_F(TrackingContextTest, DruvelSnapshotBegin_AbsentGuid_InvalidParameterNothingWritten) {
    EnterState(TRACKING_STATE_TRACKING);
    EXPECT_EQ(Begin(nullptr), TRACK_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(actions_, kUnwritten);
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_TRACKING);
    EXPECT_EQ(ctx_->NextBitmap, nullptr);
}

// ---- Snapshot complete ----------------------------------------------------------------------------

struct CompleteCase {
    ULONG From;
    // May be null: an absent GUID is an ordinary mismatch for a completion, not a separate error.
    const WCHAR* Guid;
    NTSTATUS Status;
    ULONG To;
    ULONG Actions;
};

TEST_F(TrackingContextTest, DruvelSnapshotComplete_EachStateAndGuid_FollowsStateTable) {
    // Only the completion of a first cycle asks for all three actions, as that is when the file
    // comes into being. A later completion asks just for the metadata, the begin before it having
    // already requested the open.
    const ULONG kAll = PERSIST_CREATE_FILE | PERSIST_OPEN_FILE | PERSIST_WRITE_METADATA;
    const CompleteCase cases[] = {
        {TRACKING_STATE_IDLE, kGuid1, TRACK_STATUS_INVALID_STATE, TRACKING_STATE_IDLE, 0},
        {TRACKING_STATE_FIRST_SNAPSHOT, kGuid1, STATUS_SUCCESS, TRACKING_STATE_TRACKING, kAll},
        {TRACKING_STATE_FIRST_SNAPSHOT, kGuid1Lower, STATUS_SUCCESS, TRACKING_STATE_TRACKING, kAll},
        {TRACKING_STATE_FIRST_SNAPSHOT, kGuid2, TRACK_STATUS_SNAPSHOT_MISMATCH, TRACKING_STATE_FIRST_SNAPSHOT, 0},
        {TRACKING_STATE_FIRST_SNAPSHOT, nullptr, TRACK_STATUS_SNAPSHOT_MISMATCH, TRACKING_STATE_FIRST_SNAPSHOT, 0},
        {TRACKING_STATE_TRACKING, kGuid1, TRACK_STATUS_INVALID_STATE, TRACKING_STATE_TRACKING, 0},
        {TRACKING_STATE_NEXT_SNAPSHOT, kGuid2, STATUS_SUCCESS, TRACKING_STATE_TRACKING, PERSIST_WRITE_METADATA},
        {TRACKING_STATE_NEXT_SNAPSHOT, kGuid2Lower, STATUS_SUCCESS, TRACKING_STATE_TRACKING, PERSIST_WRITE_METADATA},
        {TRACKING_STATE_NEXT_SNAPSHOT, kGuid1, TRACK_STATUS_SNAPSHOT_MISMATCH, TRACKING_STATE_NEXT_SNAPSHOT, 0},
    };
    for (const CompleteCase& c : cases) {
        // The first nine characters, such as "{ABCDEF01", are enough to name the GUID and its
        // letter case in the trace.
        SCOPED_TRACE(std::string("from ") + StateName(c.From) + " with " +
                     (c.Guid ? std::string(c.Guid, c.Guid + 9) : std::string("no GUID")));
        DruvelResetTracking(&ctx_);
        EnterState(c.From);
        // The bitmap pointers and GUIDs are taken before the call, so a refusal can be checked to
        // have changed nothing and a success to have moved the right bitmap.
        PCHANGE_BITMAP current = ctx_->CurrentBitmap;
        PCHANGE_BITMAP next = ctx_->NextBitmap;
        std::u16string currentGuid = Text(ctx_->CurrentSnapshotGuid);
        std::u16string pendingGuid = Text(ctx_->PendingSnapshotGuid);

        EXPECT_EQ(Complete(c.Guid), c.Status);
        EXPECT_EQ(ctx_->State, c.To);
        EXPECT_EQ(actions_, c.Actions);
        // A refused completion must leave the whole cycle as it was, so that the right GUID can
        // still complete it later.
        if (c.Status != STATUS_SUCCESS) {
            EXPECT_EQ(ctx_->CurrentBitmap, current);
            EXPECT_EQ(ctx_->NextBitmap, next);
            EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), currentGuid);
            EXPECT_EQ(Text(ctx_->PendingSnapshotGuid), pendingGuid);
        } else if (c.From == TRACKING_STATE_NEXT_SNAPSHOT) {
            // The pending snapshot is the new base, with the bitmap started at its begin.
            EXPECT_EQ(ctx_->CurrentBitmap, next);
            // The pointer check before this one shows that the next bitmap is handed over, not
            // copied. The next slot must then be empty, or two fields would refer to one bitmap.
            EXPECT_EQ(ctx_->NextBitmap, nullptr);
            EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), Text(kGuid2));
            EXPECT_TRUE(AllZero(ctx_->PendingSnapshotGuid));
        } else {
            // A first cycle has no next bitmap. The one started at its begin simply stays current,
            // so writes made during the snapshot are already in it.
            EXPECT_EQ(ctx_->CurrentBitmap, current);
            EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), Text(kGuid1));
        }
    }
}

// Each bitmap holds the writes since its own snapshot began.
TEST_F(TrackingContextTest, DruvelSnapshotComplete_NextSnapshot_NewBaseHoldsOnlyLaterWrites) {
    EnterState(TRACKING_STATE_TRACKING);
    ASSERT_EQ(Write(3), STATUS_SUCCESS);
    // The order matters: block 3 is written before this begin and block 9 after it. Both belong to
    // the changes since kGuid1, but only 9 belongs to those since kGuid2, so completing leaves
    // {9}.
    ASSERT_EQ(Begin(kGuid2), STATUS_SUCCESS);
    ASSERT_EQ(Write(9), STATUS_SUCCESS);
    EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), (std::vector<uint64_t>{3, 9}));
    EXPECT_EQ(SetBits(CopyOut(ctx_->NextBitmap)), (std::vector<uint64_t>{9}));
    ASSERT_EQ(Complete(kGuid2), STATUS_SUCCESS);
    EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), (std::vector<uint64_t>{9}));
}

// ---- Recording writes --------------------------------------------------------------------------

TEST_F(TrackingContextTest, DruvelHandleWriteOnVolume_EachState_RecordsIntoItsBitmaps) {
    for (ULONG state : {TRACKING_STATE_IDLE, TRACKING_STATE_FIRST_SNAPSHOT, TRACKING_STATE_TRACKING,
                        TRACKING_STATE_NEXT_SNAPSHOT}) {
        SCOPED_TRACE(StateName(state));
        DruvelResetTracking(&ctx_);
        EnterState(state);
        // Recording inside the volume must not allocate from the pool; the count is compared right
        // after the write to prove it for each state.
        uint64_t allocations = FaultPoolAllocationCount();
        // The range runs from byte 4095 to byte 8192 inclusive, so it touches the last byte of
        // block 0, all of block 1 and the first byte of block 2. Partly written blocks at both
        // ends count as changed.
        EXPECT_EQ(DruvelHandleWriteOnVolume(ctx_, 4095, 4098), STATUS_SUCCESS);  // blocks 0 to 2
        EXPECT_EQ(FaultPoolAllocationCount(), allocations);
        EXPECT_EQ(ctx_->State, state);
        const std::vector<uint64_t> written{0, 1, 2};
        if (state == TRACKING_STATE_IDLE) {
            EXPECT_EQ(ctx_->CurrentBitmap, nullptr);
        } else {
            EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), written);
        }
        if (state == TRACKING_STATE_NEXT_SNAPSHOT) {
            EXPECT_EQ(SetBits(CopyOut(ctx_->NextBitmap)), written);
        }
    }
}

// A write beyond the volume grows both bitmaps; a growth failure in either reports
// TRACK_STATUS_TRACKING_FAILED and leaves the state alone (the caller then resets).
TEST_F(TrackingContextTest, DruvelHandleWriteOnVolume_EachAllocationFails_TrackingFailedStateKept) {
    DruvelFreeTrackingContext(&ctx_);
    // Bit 7 of the third chunk. Each bitmap starts with one chunk, so growing to reach it takes a
    // larger chunk array and two more chunks, three allocations per bitmap.
    constexpr ULONG64 kBeyond = 2 * kChunkBits + 7;
    uint64_t runs = SweepPoolFailures(
        [&] {
            ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_));
            EnterState(TRACKING_STATE_NEXT_SNAPSHOT);
        },
        [&] { return Write(kBeyond); },
        [&](NTSTATUS status, bool injected) {
            // The status is the same whichever bitmap failed to grow, so a caller can't tell
            // whether the write reached the other one. That is why tracking counts as failed as a
            // whole.
            EXPECT_EQ(status, injected ? TRACK_STATUS_TRACKING_FAILED : STATUS_SUCCESS);
            EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_NEXT_SNAPSHOT);
            if (!injected) {
                EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), std::vector<uint64_t>{kBeyond});
                EXPECT_EQ(SetBits(CopyOut(ctx_->NextBitmap)), std::vector<uint64_t>{kBeyond});
            }
            DruvelFreeTrackingContext(&ctx_);
        });
    EXPECT_EQ(runs, 7u);  // per bitmap: chunk array and two chunks; then a clean run
}

TEST_F(TrackingContextTest, DruvelHandleWrite_DeviceTypes_DispatchOrRefuse) {
    EnterState(TRACKING_STATE_TRACKING);
    // The plain fixture leaves snapshot_ null, so the test creates it here; TearDown frees it.
    ASSERT_TRUE(DruvelCreateTrackingContext(&snapshot_));
    // A disk write goes to the bitmaps: offset 8192 with 4096-byte blocks is bit 2. The virtual
    // disk write further down goes to the snapshot write log of its own context instead.
    EXPECT_EQ(DruvelHandleWrite(ctx_, 8192, 4096, FILE_DEVICE_DISK, u"\\\\?\\Volume{x}"), STATUS_SUCCESS);
    EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), std::vector<uint64_t>{2});
    EXPECT_EQ(DruvelHandleWrite(snapshot_, 8192, 4096, FILE_DEVICE_VIRTUAL_DISK, u"\\Device\\Shadow1"), STATUS_SUCCESS);
    EXPECT_EQ(snapshot_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_RECORDING);
    EXPECT_NE(snapshot_->SnapshotWriteLog.Next, nullptr);
    for (ULONG type : {(ULONG)FILE_DEVICE_MASS_STORAGE, 0u, 8u}) {
        EXPECT_EQ(DruvelHandleWrite(ctx_, 0, 4096, type, nullptr), TRACK_STATUS_UNSUPPORTED_DEVICE) << type;
    }
    // The refused writes were aimed at block 0, so a still lone bit 2 shows that they recorded
    // nothing.
    EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), std::vector<uint64_t>{2});
    // With no context, both supported device types report that the context is missing.
    EXPECT_EQ(DruvelHandleWrite(nullptr, 0, 4096, FILE_DEVICE_DISK, nullptr), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(DruvelHandleWrite(nullptr, 0, 4096, FILE_DEVICE_VIRTUAL_DISK, nullptr), TRACK_STATUS_NO_CONTEXT);
}

// ---- Guarded copy-out, restore at boot ---------------------------------------------------------

struct CopyCase {
    const char* Name;
    ULONG State;
    // When set, the row is prepared by EnterRestoredNextSnapshot and State no longer selects the
    // setup.
    bool Restored;
    BOOLEAN AllowRestored;
    const WCHAR* Guid;
    NTSTATUS Status;
};

// The guards run as state, then restored mark, then GUID. The row with a restored volume and the
// base GUID breaks two rules at once and expects TRACK_STATUS_INVALID_STATE, which fixes that
// order. The GUID asked for must be the pending one; the base's own is a mismatch.
TEST_F(TrackingContextTest, DruvelGetBitmapForSnapshot_Guards_InTheirOrder) {
    const CopyCase cases[] = {
        {"idle", TRACKING_STATE_IDLE, false, FALSE, kGuid2, TRACK_STATUS_INVALID_STATE},
        {"first snapshot", TRACKING_STATE_FIRST_SNAPSHOT, false, FALSE, kGuid1, TRACK_STATUS_INVALID_STATE},
        {"tracking", TRACKING_STATE_TRACKING, false, FALSE, kGuid1, TRACK_STATUS_INVALID_STATE},
        {"base GUID", TRACKING_STATE_NEXT_SNAPSHOT, false, FALSE, kGuid1, TRACK_STATUS_SNAPSHOT_MISMATCH},
        {"no GUID", TRACKING_STATE_NEXT_SNAPSHOT, false, FALSE, nullptr, TRACK_STATUS_SNAPSHOT_MISMATCH},
        {"pending GUID in lower case", TRACKING_STATE_NEXT_SNAPSHOT, false, FALSE, kGuid2Lower, STATUS_SUCCESS},
        {"restored, not allowed", TRACKING_STATE_NEXT_SNAPSHOT, true, FALSE, kGuid2, TRACK_STATUS_INVALID_STATE},
        {"restored, not allowed, base GUID", TRACKING_STATE_NEXT_SNAPSHOT, true, FALSE, kGuid1,
         TRACK_STATUS_INVALID_STATE},
        {"restored, allowed", TRACKING_STATE_NEXT_SNAPSHOT, true, TRUE, kGuid2, STATUS_SUCCESS},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new context for each row, so that no row depends on a reset having cleared the
        // restored mark of an earlier one.
        DruvelFreeTrackingContext(&ctx_);
        ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_));
        if (c.Restored) {
            EnterRestoredNextSnapshot();
        } else {
            EnterState(c.State);
        }
        // Gives the copy a known bit. Idle is left out because it has no bitmap to record into.
        if (c.State != TRACKING_STATE_IDLE) {
            ASSERT_EQ(Write(7), STATUS_SUCCESS);
        }
        std::vector<UCHAR> copy;
        EXPECT_EQ(GetBitmap(c.Guid, c.AllowRestored, &copy), c.Status);
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(copy, CopyOut(ctx_->CurrentBitmap));
            EXPECT_EQ(SetBits(copy), std::vector<uint64_t>{7});
        }
    }
    // The size pointer is null here as well, so the context has to be checked before the size is
    // touched.
    EXPECT_EQ(DruvelGetBitmapForSnapshot(nullptr, nullptr, nullptr, kGuid1, TRUE), TRACK_STATUS_NO_CONTEXT);
}

TEST_F(TrackingContextTest, DruvelGetBitmapForSnapshot_RestoredVolume_NeedsAllowUntilNextComplete) {
    EnterRestoredNextSnapshot();
    // The restored base bitmap holds only writes seen since the restore, so the caller must state
    // explicitly that it accepts such a partial history.
    EXPECT_EQ(GetBitmap(kGuid2, FALSE), TRACK_STATUS_INVALID_STATE);
    EXPECT_EQ(GetBitmap(kGuid2, TRUE), STATUS_SUCCESS);
    // Completing makes the bitmap started at the begin of kGuid2 current. That one has recorded
    // its whole cycle, so the mark is cleared and the next copy-out needs no permission.
    ASSERT_EQ(Complete(kGuid2), STATUS_SUCCESS);
    EXPECT_FALSE(ctx_->RestoredFromPersistedState);
    ASSERT_EQ(Begin(kGuid3), STATUS_SUCCESS);
    EXPECT_EQ(GetBitmap(kGuid3, FALSE), STATUS_SUCCESS);
}

// A reset owes nothing of the restored history: the new first cycle's bitmap is complete by
// itself and is handed out without a merge.
TEST_F(TrackingContextTest, DruvelResetTracking_RestoredVolume_ForgetsRestoredMark) {
    ASSERT_EQ(DruvelStartAutoTracking(ctx_, kVolumeSize, 4096, kGuid1), STATUS_SUCCESS);
    DruvelResetTracking(&ctx_);
    EXPECT_FALSE(ctx_->RestoredFromPersistedState);
    // Goes through a whole first cycle after the reset, so the copy-out that follows concerns a
    // bitmap that was never restored.
    EnterState(TRACKING_STATE_NEXT_SNAPSHOT);
    EXPECT_EQ(GetBitmap(kGuid2, FALSE), STATUS_SUCCESS);
}

TEST_F(TrackingContextTest, DruvelStartAutoTracking_EachAllocationFails_IdleOrRestored) {
    // As in the other sweeps, the fixture's context has to go before the setup step creates its
    // own.
    DruvelFreeTrackingContext(&ctx_);
    uint64_t runs = SweepPoolFailures(
        [&] { ASSERT_TRUE(DruvelCreateTrackingContext(&ctx_)); },
        [&] { return DruvelStartAutoTracking(ctx_, 2 * kVolumeSize, 4096, kGuid1); },
        [&](NTSTATUS status, bool injected) {
            // The size is stored even when the restore fails and the context stays idle.
            EXPECT_EQ(ctx_->VolumeSizeBytes, 2 * kVolumeSize);
            if (injected) {
                EXPECT_EQ(status, TRACK_STATUS_NO_MEMORY);
                EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_IDLE);
                EXPECT_EQ(ctx_->CurrentBitmap, nullptr);
                EXPECT_FALSE(ctx_->RestoredFromPersistedState);
                EXPECT_TRUE(AllZero(ctx_->CurrentSnapshotGuid));
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_TRACKING);
                EXPECT_EQ(ctx_->CurrentBitmap->ChunkCount, 2u);
                EXPECT_TRUE(ctx_->RestoredFromPersistedState);
                EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), Text(kGuid1));
            }
            DruvelFreeTrackingContext(&ctx_);
        });
    // Two chunks at 4 KiB blocks make four allocations, the header, the chunk array and the two
    // chunks, followed by the clean run.
    EXPECT_EQ(runs, 5u);
}

TEST_F(TrackingContextTest, DruvelStartAutoTracking_Refusals_StateKept) {
    EXPECT_EQ(DruvelStartAutoTracking(nullptr, kVolumeSize, 4096, kGuid1), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(DruvelStartAutoTracking(ctx_, kVolumeSize, 4096, nullptr), TRACK_STATUS_INVALID_PARAMETER);
    // A persisted block size of 0 never reaches a division.
    EXPECT_EQ(DruvelStartAutoTracking(ctx_, kVolumeSize, 0, kGuid1), TRACK_STATUS_BAD_BLOCK_SIZE);
    // None of the refusals so far may leave a half-restored context: the state and the mark are
    // set only by a restore that succeeds.
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_FALSE(ctx_->RestoredFromPersistedState);
    // A context already tracking keeps its bitmap.
    EnterState(TRACKING_STATE_TRACKING);
    PCHANGE_BITMAP current = ctx_->CurrentBitmap;
    // kGuid3 differs from the base GUID, so an overwrite by the refused restore would show in the
    // comparison below.
    EXPECT_EQ(DruvelStartAutoTracking(ctx_, kVolumeSize, 4096, kGuid3), TRACK_STATUS_INVALID_STATE);
    EXPECT_EQ(ctx_->CurrentBitmap, current);
    EXPECT_EQ(Text(ctx_->CurrentSnapshotGuid), Text(kGuid1));
}

TEST_F(TrackingContextTest, DruvelGetTrackingBlockSize_FollowsCurrentBitmap) {
    // A missing context and a context without a bitmap both give 0, so callers have to test for 0
    // before dividing by the result.
    EXPECT_EQ(DruvelGetTrackingBlockSize(nullptr), 0u);
    EXPECT_EQ(DruvelGetTrackingBlockSize(ctx_), 0u);
    ASSERT_EQ(Begin(kGuid1, 8192), STATUS_SUCCESS);
    ASSERT_EQ(Complete(kGuid1), STATUS_SUCCESS);
    ASSERT_EQ(Begin(kGuid2, 512), STATUS_SUCCESS);
    EXPECT_EQ(DruvelGetTrackingBlockSize(ctx_), 8192u);  // the next bitmap's size counts after complete
    ASSERT_EQ(Complete(kGuid2), STATUS_SUCCESS);
    EXPECT_EQ(DruvelGetTrackingBlockSize(ctx_), 512u);
}

// ---- Reset, creation, absent contexts ----------------------------------------------------------

TEST_F(TrackingContextTest, DruvelResetTracking_NextSnapshot_IdleKeepingSizeAndLogStatus) {
    // This setup fills every field the reset has to clear: both bitmaps, both GUIDs, the state and
    // the restored mark.
    EnterRestoredNextSnapshot();
    // Set by hand, with no failed allocation needed. The reset must carry it over, because a log
    // that once missed a write would otherwise look complete again.
    ctx_->SnapshotWriteLogStatus = SNAPSHOT_LOG_LOST;
    DruvelResetTracking(&ctx_);
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_EQ(ctx_->CurrentBitmap, nullptr);
    EXPECT_EQ(ctx_->NextBitmap, nullptr);
    EXPECT_TRUE(AllZero(ctx_->CurrentSnapshotGuid));
    EXPECT_TRUE(AllZero(ctx_->PendingSnapshotGuid));
    EXPECT_EQ(ctx_->VolumeSizeBytes, kVolumeSize);
    EXPECT_EQ(ctx_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_LOST);
    EXPECT_FALSE(ctx_->RestoredFromPersistedState);
    EXPECT_EQ(Write(1), STATUS_SUCCESS);  // idle: nothing recorded
    // Both bitmaps with their chunks are back in the pool. snapshot_ was never created in this
    // test, so the context in ctx_ is the single block left.
    EXPECT_EQ(VerifierOutstandingPoolBlocks(), 1u);  // only the context
}

TEST_F(TrackingContextTest, DruvelCreateTrackingContext_AllocationFails_FieldNull) {
    // Starts from a junk pointer that is not null, so the check shows that a failed creation
    // overwrites the field. Otherwise a later free would act on garbage.
    PTRACKING_CONTEXT tracking = (PTRACKING_CONTEXT)0x1;
    // Fails just the next allocation; the second creation below succeeds without any rearming.
    FaultPoolFailNth(1);
    EXPECT_FALSE(DruvelCreateTrackingContext(&tracking));
    EXPECT_EQ(tracking, nullptr);
    ASSERT_TRUE(DruvelCreateTrackingContext(&tracking));
    EXPECT_EQ(tracking->State, (ULONG)TRACKING_STATE_IDLE);
    EXPECT_EQ(tracking->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_EMPTY);
    // Zero is the released state of the spin lock, so a new context can be locked without further
    // setup.
    EXPECT_EQ(tracking->Lock, 0);
    DruvelFreeTrackingContext(&tracking);
    EXPECT_EQ(tracking, nullptr);
    DruvelFreeTrackingContext(&tracking);  // an empty field is left alone
    DruvelResetTracking(&tracking);
    EXPECT_EQ(tracking, nullptr);
}

// The output argument stays untouched when there is no context. Applying snapshot writes needs two
// contexts, and a null in either role is refused.
TEST_F(TrackingContextTest, TrackingOperations_NoContext_NoContextStatus) {
    ULONG actions = kUnwritten;
    EXPECT_EQ(DruvelSnapshotBegin(nullptr, kVolumeSize, 4096, kGuid1, &actions), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(DruvelSnapshotComplete(nullptr, kGuid1, &actions), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(actions, kUnwritten);
    EXPECT_EQ(DruvelHandleWriteOnVolume(nullptr, 0, 4096), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(DruvelCbtHandleWriteOnSnapshot(nullptr, 0, 4096, u"x"), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(DruvelApplySnapshotWrites(nullptr, ctx_), TRACK_STATUS_NO_CONTEXT);
    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, nullptr), TRACK_STATUS_NO_CONTEXT);
}

// ---- Snapshot write log ------------------------------------------------------------------------

class SnapshotLogTest : public TrackingContextTest {
protected:
    // The parent's setup runs first because it prepares the test base and ctx_. Freeing snapshot_
    // is left to the parent's TearDown.
    void SetUp() override {
        TrackingContextTest::SetUp();
        ASSERT_TRUE(DruvelCreateTrackingContext(&snapshot_));
    }
    // Logs to the shadow copy's context in the same 4 KiB units as Write, so the block numbers of
    // both can be compared directly.
    NTSTATUS Log(ULONG64 block, ULONG64 blocks = 1) {
        return DruvelCbtHandleWriteOnSnapshot(snapshot_, block * 4096, blocks * 4096, u"\\Device\\Shadow1");
    }
    // Walks the list from its head and returns block numbers in list order, which is not the order
    // of arrival. The division rounds down, so a record starting inside a block is reported as
    // that block.
    std::vector<ULONG64> LoggedOffsets() {
        std::vector<ULONG64> offsets;
        for (PSINGLE_LIST_ENTRY link = snapshot_->SnapshotWriteLog.Next; link; link = link->Next) {
            // The link is a member of the record, so CONTAINING_RECORD is needed to get from the
            // link's address back to the record that holds it.
            offsets.push_back(CONTAINING_RECORD(link, SNAPSHOT_WRITE_RECORD, Next)->Offset / 4096);
        }
        return offsets;
    }
};

TEST_F(SnapshotLogTest, DruvelCbtHandleWriteOnSnapshot_Appends_FirstStaysAtHead) {
    EXPECT_EQ(snapshot_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_EMPTY);
    ASSERT_EQ(Log(1), STATUS_SUCCESS);
    ASSERT_EQ(Log(2), STATUS_SUCCESS);
    ASSERT_EQ(Log(3, 4), STATUS_SUCCESS);
    EXPECT_EQ(snapshot_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_RECORDING);
    // A new record goes in right behind the first one: the list is 1, then 1 2, then 1 3 2. This
    // takes constant time without a tail pointer, and order doesn't matter for setting bits.
    EXPECT_EQ(LoggedOffsets(), (std::vector<ULONG64>{1, 3, 2}));
    // The second link is the record for block 3, whose length of four blocks is kept as one record
    // and not split up.
    EXPECT_EQ(CONTAINING_RECORD(snapshot_->SnapshotWriteLog.Next->Next, SNAPSHOT_WRITE_RECORD, Next)->Length, 4u * 4096);
    // The log does not depend on the context's own tracking state.
    EXPECT_EQ(snapshot_->State, (ULONG)TRACKING_STATE_IDLE);
}

TEST_F(SnapshotLogTest, DruvelCbtHandleWriteOnSnapshot_AllocationFails_LogLostForGood) {
    EnterState(TRACKING_STATE_NEXT_SNAPSHOT);
    ASSERT_EQ(Log(1), STATUS_SUCCESS);
    // The failed allocation leaves a gap in the log. From then on the status says lost, and even
    // writes that could be stored are refused.
    FaultPoolFailNth(1);
    EXPECT_EQ(Log(2), TRACK_STATUS_NO_MEMORY);
    EXPECT_EQ(snapshot_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_LOST);
    uint64_t allocations = FaultPoolAllocationCount();
    EXPECT_EQ(Log(3), TRACK_STATUS_NO_MEMORY);  // refused at once
    EXPECT_EQ(FaultPoolAllocationCount(), allocations);
    // The record from before the failure is still in the list, but applying must not use it: an
    // incomplete set of ranges would pass for a full one.
    EXPECT_EQ(LoggedOffsets(), std::vector<ULONG64>{1});

    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), TRACK_STATUS_SNAPSHOT_WRITES_LOST);
    EXPECT_TRUE(SetBits(CopyOut(ctx_->CurrentBitmap)).empty());
    // The reset after a failed recording frees the records; the log stays lost.
    DruvelResetTracking(&snapshot_);
    // The status outlives the records, so an empty list alone does not mean that nothing was
    // written to the shadow copy.
    EXPECT_EQ(snapshot_->SnapshotWriteLog.Next, nullptr);
    EXPECT_EQ(snapshot_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_LOST);
    EXPECT_EQ(Log(4), TRACK_STATUS_NO_MEMORY);
}

TEST_F(SnapshotLogTest, DruvelApplySnapshotWrites_NextSnapshot_RangesInBothBitmapsRepeatable) {
    EnterState(TRACKING_STATE_NEXT_SNAPSHOT);
    // A log that never received a write is a success, not an error.
    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), STATUS_SUCCESS);  // empty log: nothing to do
    EXPECT_TRUE(SetBits(CopyOut(ctx_->CurrentBitmap)).empty());

    ASSERT_EQ(Log(4), STATUS_SUCCESS);
    ASSERT_EQ(Log(10, 2), STATUS_SUCCESS);
    // A single byte inside block 100 still marks the whole block, and the device name may be null.
    ASSERT_EQ(DruvelCbtHandleWriteOnSnapshot(snapshot_, 100 * 4096 + 1, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), STATUS_SUCCESS);
    const std::vector<uint64_t> expected{4, 10, 11, 100};
    std::vector<UCHAR> current = CopyOut(ctx_->CurrentBitmap);
    EXPECT_EQ(SetBits(current), expected);
    EXPECT_EQ(SetBits(CopyOut(ctx_->NextBitmap)), expected);
    EXPECT_EQ(LoggedOffsets().size(), 3u);  // the log stays

    // Setting bits that are already set changes nothing, so a caller may apply the same log again,
    // for instance after an uncertain first attempt.
    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), STATUS_SUCCESS);
    EXPECT_EQ(CopyOut(ctx_->CurrentBitmap), current);

    // A cleared log keeps recording status and applies nothing.
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&snapshot_->Lock);
    // The clear is made with the context's lock held exclusively by the caller. The IRQL returned
    // by the acquire has to be passed to the release so that it is restored.
    DruvelClearSnapshotWriteLog(snapshot_);
    ExReleaseSpinLockExclusive(&snapshot_->Lock, oldIrql);
    EXPECT_EQ(snapshot_->SnapshotWriteLogStatus, (ULONG)SNAPSHOT_LOG_RECORDING);
    EXPECT_EQ(snapshot_->SnapshotWriteLog.Next, nullptr);
    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), STATUS_SUCCESS);
}

TEST_F(SnapshotLogTest, DruvelApplySnapshotWrites_Refusals_NothingApplied) {
    // The log holds a real record, so a refusal that applied something after all would show up as
    // bit 4.
    ASSERT_EQ(Log(4), STATUS_SUCCESS);
    for (ULONG state : {TRACKING_STATE_IDLE, TRACKING_STATE_FIRST_SNAPSHOT, TRACKING_STATE_TRACKING}) {
        SCOPED_TRACE(StateName(state));
        DruvelResetTracking(&ctx_);
        EnterState(state);
        EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), TRACK_STATUS_INVALID_STATE);
        // Idle has no bitmap to look at; in the other two states the current one must still be
        // empty.
        if (ctx_->CurrentBitmap) {
            EXPECT_TRUE(SetBits(CopyOut(ctx_->CurrentBitmap)).empty());
        }
    }
    // One context in both roles would lock itself twice.
    EXPECT_EQ(DruvelApplySnapshotWrites(snapshot_, snapshot_), TRACK_STATUS_INVALID_PARAMETER);
}

TEST_F(SnapshotLogTest, DruvelApplySnapshotWrites_GrowthFails_BitmapInvalidEarlierRangesKept) {
    EnterState(TRACKING_STATE_NEXT_SNAPSHOT);
    ASSERT_EQ(Log(4), STATUS_SUCCESS);                // applied first (the head)
    // This block is the first one of the fourth chunk, while the bitmaps have one chunk, so its
    // record is the one that needs memory.
    ASSERT_EQ(Log(3 * kChunkBits), STATUS_SUCCESS);  // needs growth
    FaultPoolFailNth(1);
    EXPECT_EQ(DruvelApplySnapshotWrites(ctx_, snapshot_), TRACK_STATUS_BITMAP_INVALID);
    // The failure does not undo the cycle or the ranges already applied. Both bitmaps hold block 4
    // and neither holds the second range, so the status is the only sign that they are incomplete.
    EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_NEXT_SNAPSHOT);
    EXPECT_EQ(SetBits(CopyOut(ctx_->CurrentBitmap)), std::vector<uint64_t>{4});
    EXPECT_EQ(SetBits(CopyOut(ctx_->NextBitmap)), std::vector<uint64_t>{4});
}

// The complete request folds the shadow copy's log into the bitmap that becomes current, so the
// next cycle backs those blocks up again from the volume; a log that cannot be folded makes that
// bitmap unusable for one cycle.
TEST_F(SnapshotLogTest, DruvelSnapshotCompleteFoldingWrites_LogIntoNewCurrentBitmap) {
    // How folding ends: with a usable log, with a log marked lost, or with a bitmap that has no
    // memory to grow.
    enum class LogFate { Kept, Lost, GrowthFails };
    struct Case {
        const char* Name;
        ULONG CompletedState;  // the state the completed snapshot was taken in
        LogFate Fate;
        // The completion succeeds in every row, so a folding problem first shows here, when the
        // next cycle asks for its bitmap.
        NTSTATUS NextCopyOut;  // the next cycle's copy-out
    };
    const Case cases[] = {
        {"first snapshot, log kept", TRACKING_STATE_FIRST_SNAPSHOT, LogFate::Kept, STATUS_SUCCESS},
        {"later snapshot, log kept", TRACKING_STATE_NEXT_SNAPSHOT, LogFate::Kept, STATUS_SUCCESS},
        {"first snapshot, log lost", TRACKING_STATE_FIRST_SNAPSHOT, LogFate::Lost, TRACK_STATUS_SNAPSHOT_WRITES_LOST},
        {"later snapshot, log lost", TRACKING_STATE_NEXT_SNAPSHOT, LogFate::Lost, TRACK_STATUS_SNAPSHOT_WRITES_LOST},
        {"later snapshot, bitmap cannot grow", TRACKING_STATE_NEXT_SNAPSHOT, LogFate::GrowthFails, TRACK_STATUS_BITMAP_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DruvelResetTracking(&ctx_);
        // A reset would not do here, since a lost status survives it and would spoil the rows that
        // follow.
        DruvelFreeTrackingContext(&snapshot_);
        ASSERT_TRUE(DruvelCreateTrackingContext(&snapshot_));
        EnterState(c.CompletedState);
        PCWSTR completed = c.CompletedState == TRACKING_STATE_FIRST_SNAPSHOT ? kGuid1 : kGuid2;
        ASSERT_EQ(Log(7), STATUS_SUCCESS);
        ASSERT_EQ(Log(3 * kChunkBits), STATUS_SUCCESS);  // outside the bitmap's first chunk
        if (c.Fate == LogFate::Lost) {
            // Both records remain in the list, so the row shows that the status decides and not
            // whether there are records.
            snapshot_->SnapshotWriteLogStatus = SNAPSHOT_LOG_LOST;
        } else if (c.Fate == LogFate::GrowthFails) {
            // Armed only after both records are logged, so that it hits the growth inside the
            // completion and not the logging.
            FaultPoolFailNth(1);
        }
        // The snapshot itself is complete even if its log can't be folded. Refusing would throw
        // away a finished backup; the cost is put on the next cycle's copy-out instead.
        ASSERT_EQ(DruvelSnapshotCompleteFoldingWrites(ctx_, snapshot_, completed, &actions_), STATUS_SUCCESS);
        EXPECT_EQ(ctx_->State, (ULONG)TRACKING_STATE_TRACKING);
        EXPECT_EQ(snapshot_->SnapshotWriteLog.Next, nullptr) << "the log is cleared";
        // Writes to the volume are accepted even while the bitmap is unusable, so the caller sees
        // no error and has no cause to reset.
        ASSERT_EQ(Write(9), STATUS_SUCCESS);
        ASSERT_EQ(Begin(kGuid3), STATUS_SUCCESS);
        std::vector<UCHAR> copy;
        EXPECT_EQ(GetBitmap(kGuid3, FALSE, &copy), c.NextCopyOut);
        if (c.NextCopyOut == STATUS_SUCCESS) {
            // Blocks 7 and 3 * kChunkBits come from the shadow copy's log and 9 from the volume
            // write. All three precede the begin of kGuid3, so the copy is that of the current
            // bitmap and not of the newly started next one.
            EXPECT_EQ(SetBits(copy), (std::vector<uint64_t>{7, 9, 3 * kChunkBits}));
        }
        // The cycle after takes its bitmap from the clean next bitmap.
        ASSERT_EQ(Complete(kGuid3), STATUS_SUCCESS);
        ASSERT_EQ(Begin(kGuid1), STATUS_SUCCESS);
        // The next bitmap was started after the folding, so the failure never reached it, and
        // completing kGuid3 puts it in place of the unusable one.
        EXPECT_EQ(GetBitmap(kGuid1, FALSE), STATUS_SUCCESS);
    }
    // Without a shadow-copy context it is the plain complete; one context in both roles is refused.
    EXPECT_EQ(DruvelSnapshotCompleteFoldingWrites(ctx_, nullptr, kGuid1, &actions_), STATUS_SUCCESS);
    // ctx_ is in tracking by now, where a completion would be an invalid state. The parameter
    // status shows that the two roles are compared first.
    EXPECT_EQ(DruvelSnapshotCompleteFoldingWrites(ctx_, ctx_, kGuid1, &actions_), TRACK_STATUS_INVALID_PARAMETER);
}

}  // namespace
