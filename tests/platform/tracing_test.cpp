// DbgPrint and the trace calls: narrow formats with wide arguments, one line or record per call,
// the output limit, levels and function names, use under a spin lock, and the tracing session.
#include <string>
#include <thread>
#include <vector>

#include "base/trace.h"
#include "tests/support/druvel_test.h"

namespace {

// A trace consumer that asks for every level.
class TracingTest : public DruvelTest {
protected:
    // The level is raised after the base fixture's own setup, so the verbose traces counted below
    // are recorded; a test that wants fewer lowers the level itself.
    void SetUp() override {
        DruvelTest::SetUp();
        TraceSetSessionLevel(TRACE_LEVEL_VERBOSE);
    }
};

TEST_F(TracingTest, DbgPrint_NarrowFormatWithWideArguments_OneLinePerCall) {
    WCHAR volume[] = u"\\Device\\HarddiskVolume3";
    UNICODE_STRING volumeName;
    RtlInitUnicodeString(&volumeName, volume);
    // The DbgPrint calls run while this array is initialised. A braced list is evaluated in order,
    // so line i of the log belongs to case i, and new cases must keep one call each.
    struct Case {
        ULONG Status;
        const char* Line;
    } cases[] = {
        {DbgPrint("Failed to use persisted CBT state for %S. %S\n", volume, u"Error 0x1"),
         "Failed to use persisted CBT state for \\Device\\HarddiskVolume3. Error 0x1"},
        {DbgPrint("%ws|%wZ|%s", u"wide", &volumeName, "narrow"), "wide|\\Device\\HarddiskVolume3|narrow"},
        {DbgPrint("%S|%s|%wZ", static_cast<PCWSTR>(nullptr), static_cast<PCSTR>(nullptr),
                  static_cast<PCUNICODE_STRING>(nullptr)),
         "(null)|(null)|(null)"},
        {DbgPrint("%S", u"\u00C4\u20AC\U0001F600"), "\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80"},  // UTF-8
        {DbgPrint("[%S]", u"\xDC00"), "[\xEF\xBF\xBD]"},  // a lone surrogate has no UTF-8 form
        {DbgPrint("%c%C%wc", 'o', u'k', u'\u00E9'), "ok\xC3\xA9"},
        {DbgPrint("100%% %\xC3\xA9 %q"), "100% %\xC3\xA9 %q"},  // unknown conversions copied whole
        {DbgPrint("%-4S|%.2S|%08x|%llu", u"ab", u"xyz", 0x42u, ULONG64{1} << 40), "ab  |xy|00000042|1099511627776"},
    };
    // The first format ends in a newline and the others do not, yet every expected line is without
    // one: a call makes one line either way.
    std::vector<std::string> lines = DebugLogLines();
    ASSERT_EQ(lines.size(), ARRAYSIZE(cases));
    for (size_t i = 0; i < ARRAYSIZE(cases); ++i) {
        EXPECT_EQ(cases[i].Status, static_cast<ULONG>(STATUS_SUCCESS)) << i;
        EXPECT_EQ(lines[i], cases[i].Line) << i;
    }
}

TEST_F(TracingTest, DbgPrint_OutputBeyondLimit_CutBetweenCharacters) {
    // One byte is left below the limit. The two UTF-8 bytes of U+00E9 would exceed it by one, so
    // that call overflows; a plain "e" takes the last byte and still succeeds.
    std::string longText(DEBUG_OUTPUT_MAX_BYTES - 1, 'a');
    EXPECT_EQ(DbgPrint("%s%S", longText.c_str(), u"\u00E9"), static_cast<ULONG>(STATUS_BUFFER_OVERFLOW));
    EXPECT_EQ(DbgPrint("%s%S", longText.c_str(), u"e"), static_cast<ULONG>(STATUS_SUCCESS));
    // The padding consists of single-byte characters, so the cut falls exactly on the limit and
    // the line is full length.
    EXPECT_EQ(DbgPrint("%100000d", 1), static_cast<ULONG>(STATUS_BUFFER_OVERFLOW));
    // A null format is refused and logs nothing, which is why four calls leave three lines.
    EXPECT_EQ(DbgPrint(nullptr), static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    std::vector<std::string> lines = DebugLogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], longText) << "a two-byte character that does not fit is left out whole";
    EXPECT_EQ(lines[1], longText + "e");
    EXPECT_EQ(lines[2].size(), size_t{DEBUG_OUTPUT_MAX_BYTES});
}

// A plain named function gives the records a predictable function name; within a TEST_F body the
// enclosing function is googletest's TestBody.
void ReadSettingsForTest(NTSTATUS status) {
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry");
    TraceEvents(TRACE_LEVEL_ERROR, "ReadSettings failed %08x for %S", status, u"svc");
}

TEST_F(TracingTest, TraceEvents_ErrorAndVerbose_RecordLevelFunctionAndText) {
    ReadSettingsForTest(STATUS_OBJECT_NAME_NOT_FOUND);
    std::vector<TraceRecord> records = TraceLogRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Level, 5u);
    EXPECT_EQ(records[0].Function, "ReadSettingsForTest");
    EXPECT_EQ(records[0].Text, "entry");
    EXPECT_EQ(records[1].Level, 2u);
    EXPECT_EQ(records[1].Function, "ReadSettingsForTest");
    // The status went through %08x, so STATUS_OBJECT_NAME_NOT_FOUND appears as its eight hex
    // digits.
    EXPECT_EQ(records[1].Text, "ReadSettings failed c0000034 for svc");
    EXPECT_TRUE(DebugLogLines().empty()) << "traces do not reach the debugger log";
}

TEST_F(TracingTest, TraceEvents_AboveSessionLevel_NotRecordedNorFormatted) {
    TraceSetSessionLevel(TRACE_LEVEL_ERROR);
    int formatted = 0;
    // The counter makes argument evaluation visible. If the dropped verbose trace still evaluated
    // its arguments, the error trace would read "failed 2" and the counter would end at 2.
    auto count = [&formatted]() { return ++formatted; };
    TraceEvents(TRACE_LEVEL_VERBOSE, "entry %d", count());
    TraceEvents(TRACE_LEVEL_ERROR, "failed %d", count());
    ASSERT_EQ(TraceLogRecords().size(), 1u);
    EXPECT_EQ(TraceLogRecords()[0].Text, "failed 1");
    EXPECT_EQ(formatted, 1);
}

TEST_F(TracingTest, TraceAndDbgPrint_UnderSpinLock_AllowedAtDispatchLevel) {
    // No capture is open here, so a verifier report from either call at DISPATCH_LEVEL would fail
    // the test through the fixture's handler.
    EX_SPIN_LOCK lock = 0;
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&lock);
    ASSERT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    TraceEvents(TRACE_LEVEL_VERBOSE, "recorded %llu", ULONG64{4096});
    DbgPrint("at dispatch");
    ExReleaseSpinLockExclusive(&lock, oldIrql);
    ASSERT_EQ(TraceLogRecords().size(), 1u);
    EXPECT_EQ(TraceLogRecords()[0].Text, "recorded 4096");
    EXPECT_EQ(DebugLogLines(), std::vector<std::string>{"at dispatch"});
}

TEST_F(TracingTest, WppSession_InitAndCleanup_StartsStopsAndKeepsRecords) {
    // The GUID is spelled out so that a change to DruvelTraceProviderGuid fails here instead of
    // being compared with itself.
    const GUID expected = {0x8379CD58, 0xACFA, 0x4E7B, {0xB4, 0x9B, 0x8D, 0x5C, 0x71, 0x3D, 0xC8, 0x2D}};
    EXPECT_TRUE(DruvelTraceProviderGuid == expected);

    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\svc");
    WPP_INIT_TRACING(nullptr, &registryPath);
    EXPECT_TRUE(WppTracingStarted());
    ASSERT_NE(WppTracingControlGuid(), nullptr);
    EXPECT_TRUE(*WppTracingControlGuid() == expected) << "the session runs under the driver's provider";
    WPP_CLEANUP(nullptr);
    EXPECT_FALSE(WppTracingStarted());
    EXPECT_EQ(WppTracingControlGuid(), nullptr);
    // Recording does not depend on a running session: this trace is still collected after the
    // cleanup, and it is the only one in the test.
    TraceEvents(TRACE_LEVEL_ERROR, "after cleanup");
    EXPECT_EQ(TraceLogRecords().size(), 1u);
}

TEST_F(TracingTest, DbgPrintAndTrace_Concurrency_EveryLineIntact) {
    constexpr int kThreads = 2;
    constexpr int kLinesPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                DbgPrint("thread %d line %03d %S", t, i, u"\u00E9");
                TraceEvents(TRACE_LEVEL_VERBOSE, "thread %d record %d", t, i);
            }
        });
    }
    // Both writers must have finished before the log is read, or the counts below could come up
    // short.
    for (std::thread& thread : threads) thread.join();

    std::vector<std::string> lines = DebugLogLines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLinesPerThread});
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int thread = -1;
        int number = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &thread, &number), 2) << line;
        // This check must come before the parsed number is used as an index into next.
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
        char expected[64];
        // The line is rebuilt whole and compared, so text mixed in from the other thread or a
        // damaged UTF-8 tail fails even when both numbers parse.
        snprintf(expected, sizeof(expected), "thread %d line %03d \xC3\xA9", thread, next[thread]++);
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(TraceLogRecords().size(), size_t{kThreads * kLinesPerThread});
}

}  // namespace
