// The bounded wide formatters: every conversion, flag and size prefix, and the capacity contract
// (cut output terminated and reported, refused capacities, no write past the buffer).
#include <climits>
#include <string>

#include "tests/platform/guarded_buffer.h"
#include "tests/support/druvel_test.h"

namespace {

// Runs the wide formatters over tables of formats and compares the text and status they give with
// literal expectations. Two variadic helpers turn a C argument list into the va_list forms: one
// returns the formatted text and itself expects success, the other hands back the raw result of
// _vsnwprintf. In the table tests the formatting happens while the case array is initialised, and
// a shared loop then only compares. The capacity tests call the formatters directly on a guarded
// buffer of a chosen size, then check its text and that nothing past it changed.
class FormatTest : public DruvelTest {};

// Formats into a 512-character stack buffer, so output of more than 511 characters fails the
// status check here, with its format in the message, before the caller compares any text. The
// check has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in a
// function that returns a string.
std::u16string Wide(const char16_t* format, ...) {
    WCHAR buffer[512];
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCchVPrintfW(buffer, ARRAYSIZE(buffer), format, args);
    va_end(args);
    EXPECT_EQ(status, STATUS_SUCCESS) << Printable(format);
    return buffer;
}

// Unlike Wide, this neither owns the buffer nor judges the result. The caller needs the raw count
// and the buffer as it was left to tell whether a terminator was written.
int CallVsnwprintf(PWSTR buffer, SIZE_T count, PCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    int result = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return result;
}

// Actual owns its text because Wide's buffer is gone once the call returns; Expected can stay a
// pointer because it refers to a literal.
struct FormatCase {
    std::u16string Actual;
    const char16_t* Expected;
};

// EXPECT lets the remaining rows run after a mismatch. Failures in a table share one source line,
// so the index and the expected text are what identify the row.
void ExpectAll(const FormatCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(cases[i].Actual, cases[i].Expected) << "case " << i << ": " << Printable(cases[i].Expected);
    }
}

// Some rows show narrowing: %hd keeps the low 16 bits of 70000, 70000 - 65536 = 4464, and %hu of
// 65537 leaves 1. ULONG64{0x180000} << 20 no longer fits in 32 bits, so a lost upper half would
// show. %p prints 16 digits without a prefix, so a width of 18 adds two spaces.
TEST_F(FormatTest, Integers_EachConversionAndSize_FormattedAsPrintf) {
    const FormatCase cases[] = {
        {Wide(u"%d", 42), u"42"},
        {Wide(u"%i", -42), u"-42"},
        {Wide(u"%d", INT_MIN), u"-2147483648"},
        {Wide(u"%u", 4294967295u), u"4294967295"},
        {Wide(u"%u", -1), u"4294967295"},
        {Wide(u"%x", 0xC0000034u), u"c0000034"},
        {Wide(u"%X", 0xC0000034u), u"C0000034"},
        {Wide(u"%ld %lu", LONG{-7}, ULONG{7}), u"-7 7"},  // long is 32 bits
        {Wide(u"%I32d", -5), u"-5"},
        {Wide(u"%hd %hu", 70000, 65537), u"4464 1"},
        {Wide(u"%llu", ULLONG_MAX), u"18446744073709551615"},
        {Wide(u"%lld", LLONG_MIN), u"-9223372036854775808"},
        {Wide(u"%llx", ULONG64{0x180000} << 20), u"18000000000"},
        {Wide(u"%I64u %I64X", ULONG64{1} << 40, ULONG64{0xFEDCBA9876543210}), u"1099511627776 FEDCBA9876543210"},
        {Wide(u"%Iu %zu", SIZE_T{6176}, SIZE_T{0x180000}), u"6176 1572864"},
        {Wide(u"%d,%llu,%d", 1, ULONG64{2}, 3), u"1,2,3"},  // 64-bit argument between 32-bit ones
        {Wide(u"%p", reinterpret_cast<void*>(uintptr_t{0x1234})), u"0000000000001234"},
        {Wide(u"%p", static_cast<void*>(nullptr)), u"0000000000000000"},
        {Wide(u"[%18p]", reinterpret_cast<void*>(uintptr_t{0xABCDEF})), u"[  0000000000ABCDEF]"},
    };
    ExpectAll(cases, ARRAYSIZE(cases));
}

// Precision, sign, prefix and width apply in that order. For %8.3d of -7 the precision gives 007,
// the sign makes it four characters, and the width adds four spaces. In %#06x of 15 the prefix
// counts towards the width, 2 + 4 digits = 6, and a zero value gets no prefix. Width is a minimum,
// so %1d still prints 12345 whole.
TEST_F(FormatTest, Integers_FlagsWidthPrecision_PaddedAsPrintf) {
    const FormatCase cases[] = {
        {Wide(u"%5d|%-5d|", 42, 42), u"   42|42   |"},
        {Wide(u"%05d", -42), u"-0042"},
        {Wide(u"%-05d|", 42), u"42   |"},  // '-' wins over '0'
        {Wide(u"%08x", 0x42u), u"00000042"},
        {Wide(u"%#x %#X %#x", 255u, 255u, 0u), u"0xff 0XFF 0"},
        {Wide(u"%#06x", 15u), u"0x000f"},
        {Wide(u"%.3d", 7), u"007"},
        {Wide(u"%8.3d", -7), u"    -007"},
        {Wide(u"%08.3d", 7), u"     007"},  // a precision turns zero padding off
        {Wide(u"[%.0d]", 0), u"[]"},
        {Wide(u"%+d % d %+d", 5, 5, -5), u"+5  5 -5"},
        {Wide(u"%*d", 6, 42), u"    42"},
        {Wide(u"%*d|", -4, 7), u"7   |"},  // negative '*' width aligns left
        {Wide(u"%.*d", 4, 7), u"0007"},
        {Wide(u"%1d", 12345), u"12345"},
    };
    ExpectAll(cases, ARRAYSIZE(cases));
}

TEST_F(FormatTest, Text_EachStringAndCharacterConversion_Formatted) {
    // UNICODE_STRING holds a non-const pointer, hence the writable arrays. RtlInitUnicodeString
    // copies no text, so the arrays must stay alive until the cases below are built.
    WCHAR volume[] = u"\\Device\\HarddiskVolume3";
    UNICODE_STRING volumeName;
    RtlInitUnicodeString(&volumeName, volume);
    WCHAR sixCharacters[] = u"abcdef";
    // Both lengths are in bytes: 3 * 2 = 6 for the text, 7 * 2 = 14 for the whole array. The
    // characters def follow directly, so reading past Length would show in the output.
    UNICODE_STRING firstThree{3 * sizeof(WCHAR), sizeof(sixCharacters), sixCharacters};
    // A null Buffer prints as (null), the same as a null pointer to the structure, and not as
    // empty text.
    UNICODE_STRING noBuffer{0, 0, nullptr};
    WCHAR registry[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\svc";
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, registry);

    // 0xFF cannot start a UTF-8 sequence and the final 0xC3 lacks its second byte, so each becomes
    // one U+FFFD. A negative '*' precision counts as none, which leaves abc whole. The emoji takes
    // two UTF-16 units but counts as one character, so %3s puts two spaces before it.
    const FormatCase cases[] = {
        {Wide(u"%s|%ws|%ls", u"wide", u"wide", u"wide"), u"wide|wide|wide"},
        {Wide(u"%S|%hs", "narrow", "narrow"), u"narrow|narrow"},
        {Wide(u"%S", "caf\xC3\xA9 \xF0\x9F\x98\x80"), u"caf\u00E9 \U0001F600"},  // UTF-8 decoded
        {Wide(u"%S", "bad\xFF\xC3"), u"bad\uFFFD\uFFFD"},
        {Wide(u"%s", u"\U0001F600 \xD800x"), u"\U0001F600 \xD800x"},  // wide text kept as is
        {Wide(u"%wZ", &volumeName), u"\\Device\\HarddiskVolume3"},
        {Wide(u"[%wZ]", &firstThree), u"[abc]"},  // Length bounds the text, no terminator needed
        {Wide(u"%wZ\\%s\\%s", &registryPath, u"bitmaps", u"00AB7F"),
         u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\svc\\bitmaps\\00AB7F"},
        {Wide(u"%s %S %wZ %wZ", static_cast<PCWSTR>(nullptr), static_cast<PCSTR>(nullptr),
              static_cast<PCUNICODE_STRING>(nullptr), &noBuffer),
         u"(null) (null) (null) (null)"},
        {Wide(u"%.3s|%.*s|%.*s", u"abcdef", 2, u"abcdef", -1, u"abc"), u"abc|ab|abc"},
        {Wide(u"%6s|%-6s|%2s", u"ab", u"cd", u"long"), u"    ab|cd    |long"},
        {Wide(u"%3s|", u"\U0001F600"), u"  \U0001F600|"},  // width counts characters
        {Wide(u"%.2wZ", &volumeName), u"\\D"},
        {Wide(u"%c%c|%C|%3c|%-3c|", u'O', u'K', 'z', u'x', u'y'), u"OK|z|  x|y  |"},
        {Wide(u"%wc%hc", u'\u00E9', 'a'), u"\u00E9a"},
    };
    ExpectAll(cases, ARRAYSIZE(cases));
}

// A conversion that is copied must not consume an argument: the single 7 has to reach the %d at
// the end of its row. If %n took it as in printf, 7 would be used as an address to write to. A
// specification cut off by the end of the format is copied as well.
TEST_F(FormatTest, Literals_PercentAndUnknownConversions_CopiedWithoutArguments) {
    const FormatCase cases[] = {
        {Wide(u"100%%"), u"100%"},
        {Wide(u"%n %q %Z %y|%d", 7), u"%n %q %Z %y|7"},
        {Wide(u"50%"), u"50%"},
        {Wide(u"%-5"), u"%-5"},
        {Wide(u"%\U0001F600|%\u00E9"), u"%\U0001F600|%\u00E9"},
        {Wide(u"caf\u00E9 \U0001F600"), u"caf\u00E9 \U0001F600"},
    };
    ExpectAll(cases, ARRAYSIZE(cases));
}

TEST_F(FormatTest, StringCchPrintfW_Capacities_CutTerminatedAndReported) {
    struct Case {
        size_t Capacity;
        NTSTATUS Status;
        const char16_t* Result;
    } cases[] = {
        {64, STATUS_SUCCESS, u"hello-42"},
        {9, STATUS_SUCCESS, u"hello-42"},  // exactly capacity - 1 characters
        {8, STATUS_BUFFER_OVERFLOW, u"hello-4"},
        {2, STATUS_BUFFER_OVERFLOW, u"h"},
        {1, STATUS_BUFFER_OVERFLOW, u""},
    };
    for (const Case& c : cases) {
        // The buffer gets exactly the capacity passed to the call, so the guard check covers a
        // write just one character too far.
        GuardedBuffer buffer(c.Capacity);
        EXPECT_EQ(RtlStringCchPrintfW(buffer.Data(), c.Capacity, u"%s-%d", u"hello", 42), c.Status) << c.Capacity;
        EXPECT_EQ(buffer.Text(), c.Result) << c.Capacity;
        EXPECT_TRUE(buffer.GuardIntact()) << c.Capacity;
    }
}

TEST_F(FormatTest, StringCchPrintfW_CutOutput_NeverSplitsOrOverruns) {
    // With one place reserved for the terminator, two are left. The letter a takes one, and the
    // pair needs two, so it is dropped whole instead of leaving half of it in the last place.
    GuardedBuffer pair(3);
    EXPECT_EQ(RtlStringCchPrintfW(pair.Data(), 3, u"a%s", u"\U0001F600"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(pair.Text(), u"a") << "a surrogate pair is not split";
    EXPECT_TRUE(pair.GuardIntact());

    // The full output would be 2147483646 spaces and then the digit. Only the 15 spaces that fit
    // are written, and the width must not overflow the length arithmetic.
    GuardedBuffer wide(16);
    EXPECT_EQ(RtlStringCchPrintfW(wide.Data(), 16, u"%2147483647d", 1), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wide.Text(), std::u16string(15, u' '));
    EXPECT_TRUE(wide.GuardIntact());

    GuardedBuffer path(255);  // the volume key path: 254 characters and the terminator
    // "bitmaps\" takes 8 characters, so 246 of the 300 letters fit: 8 + 246 = 254.
    std::u16string longName(300, u'A');
    EXPECT_EQ(RtlStringCchPrintfW(path.Data(), 255, u"%s\\%s", u"bitmaps", longName.c_str()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(path.Text().size(), 254u);
    EXPECT_TRUE(path.GuardIntact());
}

TEST_F(FormatTest, StringCbPrintfW_DetailBuffer_HoldsAtMost127Characters) {
    WCHAR detail[128];  // 256 bytes
    std::u16string text(200, u'd');
    EXPECT_EQ(RtlStringCbPrintfW(detail, sizeof(detail), u"%s", text.c_str()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(detail), text.substr(0, 127));
    // Reuses the buffer still full of d characters, so the comparison holds only if the shorter
    // text brings its own terminator.
    EXPECT_EQ(RtlStringCbPrintfW(detail, sizeof(detail), u"Error 0x%x", 0xC0000034u), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(detail), u"Error 0xc0000034");

    GuardedBuffer odd(1);  // 3 bytes hold one character: the terminator
    EXPECT_EQ(RtlStringCbPrintfW(odd.Data(), 3, u"x"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(odd.Storage[0], 0);
    EXPECT_TRUE(odd.GuardIntact());
}

// Two kinds of refusal are kept apart. Without room for even a terminator the buffer must stay
// untouched; when the capacity is too large or the format is null, the first character is cleared,
// so a caller that ignores the status reads an empty string.
TEST_F(FormatTest, BoundedPrintf_RefusedArguments_InvalidParameter) {
    GuardedBuffer none(0);
    EXPECT_EQ(RtlStringCchPrintfW(none.Data(), 0, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfW(none.Data(), 0, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfW(none.Data(), 1, u"x"), STATUS_INVALID_PARAMETER);  // less than a character
    EXPECT_TRUE(none.GuardIntact()) << "a capacity of 0 must not be written";

    GuardedBuffer some(4);
    EXPECT_EQ(RtlStringCchPrintfW(some.Data(), SIZE_T{NTSTRSAFE_MAX_CCH} + 1, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(some.Storage[0], 0) << "a refused destination with room is left empty";
    // Puts the guard character back so that the zero checked next must come from the next call and
    // not from the previous one.
    some.Storage[0] = kGuardCharacter;
    EXPECT_EQ(RtlStringCbPrintfW(some.Data(), (SIZE_T{NTSTRSAFE_MAX_CCH} + 1) * sizeof(WCHAR), u"x"),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(some.Storage[0], 0);
    some.Storage[0] = kGuardCharacter;
    EXPECT_EQ(RtlStringCchPrintfW(some.Data(), 4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(some.Storage[0], 0);
    EXPECT_EQ(RtlStringCchPrintfW(nullptr, 4, u"x"), STATUS_INVALID_PARAMETER);
}

// The result is the character count without the terminator, or -1 when text was cut, and a
// terminator appears only if a place is left over. The output abcd returns 4 with a count of 8 or
// 4, but only the first is terminated.
TEST_F(FormatTest, Vsnwprintf_Counts_ReturnsWrittenOrMinusOne) {
    struct Case {
        size_t Count;
        int Result;
        const char16_t* Written;
        bool Terminated;
    } cases[] = {
        {8, 4, u"abcd", true},
        {4, 4, u"abcd", false},  // fits exactly: no room for a terminator
        {3, -1, u"abc", false},
        {0, -1, u"", false},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.Count);
        EXPECT_EQ(CallVsnwprintf(buffer.Data(), c.Count, u"ab%s", u"cd"), c.Result) << c.Count;
        std::u16string written(c.Written);
        // Rows without a terminator cannot be read as C strings, so the length is given
        // explicitly.
        EXPECT_EQ(std::u16string(buffer.Data(), written.size()), written) << c.Count;
        // For the counts 4, 3 and 0 this reads the first place past the count, where no zero may
        // have been written.
        EXPECT_EQ(buffer.Storage[written.size()] == 0, c.Terminated) << c.Count;
        EXPECT_TRUE(buffer.GuardIntact()) << c.Count;
    }
}

}  // namespace
