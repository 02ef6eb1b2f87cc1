// Counted and null-terminated wide strings, bounded copies and integer conversions: the results
// the driver relies on, including the cut, refused and boundary cases.
#include <string>
#include <vector>

#include "tests/platform/guarded_buffer.h"
#include "tests/support/druvel_test.h"

namespace {

// Pins down what the kernel-style string routines return and write: the status, the resulting
// text, the byte counts and the null. Many of the tests run a table of cases, where each row gives
// the input and the expected outcome and the loop builds fresh buffers for it. GuardedBuffer
// supplies destinations of an exact size whose guard shows a write past the end, and Counted wraps
// raw storage as a UNICODE_STRING with chosen lengths. No test depends on another, so rows and
// tests can be added in any order.
class RtlStringTest : public DruvelTest {};

// Both lengths are in bytes, and lengthBytes leaves out any null. Nothing is checked or copied:
// the caller's buffer must outlive the returned string, and the maximum may be odd or smaller than
// the text on purpose.
UNICODE_STRING Counted(PWSTR buffer, USHORT lengthBytes, USHORT maximumBytes) {
    UNICODE_STRING string;
    string.Buffer = buffer;
    string.Length = lengthBytes;
    string.MaximumLength = maximumBytes;
    return string;
}

TEST_F(RtlStringTest, StringCchCopyW_Capacities_CutTerminatedAndReported) {
    struct Case {
        // In characters, with the null included: the ten characters of {8FAAD72A} need a capacity
        // of 11, so 10 cuts the closing brace.
        size_t Capacity;
        const char16_t* Source;
        NTSTATUS Status;
        const char16_t* Result;
    } cases[] = {
        {16, u"{8FAAD72A}", STATUS_SUCCESS, u"{8FAAD72A}"},
        {11, u"{8FAAD72A}", STATUS_SUCCESS, u"{8FAAD72A}"},  // exactly capacity - 1 characters
        {10, u"{8FAAD72A}", STATUS_BUFFER_OVERFLOW, u"{8FAAD72A"},
        {1, u"abc", STATUS_BUFFER_OVERFLOW, u""},
        {1, u"", STATUS_SUCCESS, u""},
        {4, nullptr, STATUS_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        // Sized to exactly the capacity passed to the call, so a single character too many reaches
        // the guard.
        GuardedBuffer buffer(c.Capacity);
        EXPECT_EQ(RtlStringCchCopyW(buffer.Data(), c.Capacity, c.Source), c.Status) << c.Capacity;
        EXPECT_EQ(buffer.Text(), c.Result) << c.Capacity;
        EXPECT_TRUE(buffer.GuardIntact()) << c.Capacity;
    }
}

TEST_F(RtlStringTest, StringCchCopyW_CapacityZeroOrAboveMaximum_Refused) {
    GuardedBuffer buffer(0);
    EXPECT_EQ(RtlStringCchCopyW(buffer.Data(), 0, u"abc"), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(buffer.GuardIntact()) << "capacity 0 must not write";

    // Real room for "abc" and its null, so the refusal below can come only from the claimed
    // capacity and not from a lack of space.
    WCHAR large[4] = {u'x', u'y', u'z', 0};
    // The constant is widened to SIZE_T before 1 is added, so the sum is formed in the type of the
    // parameter.
    EXPECT_EQ(RtlStringCchCopyW(large, SIZE_T{NTSTRSAFE_MAX_CCH} + 1, u"abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(large[0], 0) << "a refused destination with room is left empty";
    EXPECT_EQ(RtlStringCchCopyW(nullptr, 4, u"abc"), STATUS_INVALID_PARAMETER);
}

// Running out of count is a success, running out of room is an overflow. With capacity 4 and
// "abcdef", a count of 3 gives "abc" and success, while a count of 4 gives the same text but
// reports the missing "d".
TEST_F(RtlStringTest, StringCchCopyNW_SourceLimits_StopsAtNullOrCount) {
    struct Case {
        size_t Capacity;
        const char16_t* Source;
        // An upper limit in characters, without the null. A limit above the library maximum is
        // refused even when the source itself is short enough.
        size_t ToCopy;
        NTSTATUS Status;
        const char16_t* Result;
    } cases[] = {
        {8, u"abcdef", 3, STATUS_SUCCESS, u"abc"},
        {8, u"ab\0cd", 5, STATUS_SUCCESS, u"ab"},  // registry data with an embedded null
        {4, u"abcdef", 3, STATUS_SUCCESS, u"abc"},
        {4, u"abcdef", 4, STATUS_BUFFER_OVERFLOW, u"abc"},
        {4, u"abcdef", 0, STATUS_SUCCESS, u""},
        {4, u"abc", SIZE_T{NTSTRSAFE_MAX_CCH} + 1, STATUS_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.Capacity);
        EXPECT_EQ(RtlStringCchCopyNW(buffer.Data(), c.Capacity, c.Source, c.ToCopy), c.Status) << c.ToCopy;
        EXPECT_EQ(buffer.Text(), c.Result) << c.ToCopy;
        EXPECT_TRUE(buffer.GuardIntact()) << c.ToCopy;
    }
}

TEST_F(RtlStringTest, StringCchLengthW_TerminatorWithinLimit_Required) {
    struct Case {
        const char16_t* Text;
        // Counts the null as well: "abc" has its null at index 3, so a limit of 4 finds it and a
        // limit of 3 does not.
        size_t Max;
        NTSTATUS Status;
        size_t Length;
    } cases[] = {
        {u"abc", 4, STATUS_SUCCESS, 3},
        {u"abc", 3, STATUS_INVALID_PARAMETER, 0},
        {u"", 1, STATUS_SUCCESS, 0},
        {u"abc", 0, STATUS_INVALID_PARAMETER, 0},
        {nullptr, 4, STATUS_INVALID_PARAMETER, 0},
        {u"abc", SIZE_T{NTSTRSAFE_MAX_CCH} + 1, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so the failing rows prove that the call itself stores
        // 0.
        SIZE_T length = 99;
        EXPECT_EQ(RtlStringCchLengthW(c.Text, c.Max, &length), c.Status) << c.Max;
        EXPECT_EQ(length, c.Length) << c.Max;
    }
}

TEST_F(RtlStringTest, UnicodeStringToInteger_Inputs_ParsedAsKernel) {
    struct Case {
        const char16_t* Text;
        // Base 0 lets a prefix choose the base, and text without one is decimal; a leading zero is
        // no prefix, so "019" gives 19.
        ULONG Base;
        NTSTATUS Status;
        ULONG Value;
    } cases[] = {
        {u"3", 10, STATUS_SUCCESS, 3},
        {u"  \t42", 10, STATUS_SUCCESS, 42},
        {u"+15", 10, STATUS_SUCCESS, 15},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"12ab", 10, STATUS_SUCCESS, 12},  // stops at the first non-digit
        {u"7 8", 10, STATUS_SUCCESS, 7},
        {u"abc", 10, STATUS_SUCCESS, 0},
        {u"", 10, STATUS_SUCCESS, 0},
        {u"-", 10, STATUS_SUCCESS, 0},
        {u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"4294967299", 10, STATUS_SUCCESS, 3},  // wraps modulo 2^32
        {u"0x1F", 0, STATUS_SUCCESS, 31},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"019", 0, STATUS_SUCCESS, 19},
        {u"ffZ", 16, STATUS_SUCCESS, 255},
        {u"0x1F", 16, STATUS_SUCCESS, 0},  // a prefix is only read with base 0
        {u"1012", 2, STATUS_SUCCESS, 5},
        {u"12", 3, STATUS_INVALID_PARAMETER, 99},
    };
    for (const Case& c : cases) {
        UNICODE_STRING string;
        RtlInitUnicodeString(&string, c.Text);
        // The value 99 marks an untouched output. Text without digits still succeeds and stores 0,
        // but the unsupported base 3 must leave 99 in place.
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&string, c.Base, &value), c.Status) << Printable(c.Text);
        EXPECT_EQ(value, c.Value) << Printable(c.Text);
    }
}

TEST_F(RtlStringTest, UnicodeStringToInteger_CountedString_ReadsOnlyLength) {
    WCHAR digits[] = u"1234";
    // Length covers 4 of the 10 bytes, so only "12" counts although more digits follow directly in
    // memory.
    UNICODE_STRING string = Counted(digits, 2 * sizeof(WCHAR), sizeof(digits));
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&string, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(RtlUnicodeStringToInteger(&string, 10, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringToInteger(nullptr, 10, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlStringTest, IntegerToUnicodeString_Buffers_DigitsAndTerminatorMustFit) {
    struct Case {
        ULONG Value;
        ULONG Base;
        // Bytes, with the null included: "10" needs two digits and a null, 6 bytes, so 4 bytes are
        // refused.
        USHORT MaximumBytes;
        NTSTATUS Status;
        const char16_t* Digits;
        bool Terminated;
    } cases[] = {
        {4, 10, 6, STATUS_SUCCESS, u"4", true},
        {10, 10, 6, STATUS_SUCCESS, u"10", true},
        {10, 10, 4, STATUS_BUFFER_OVERFLOW, u"", false},  // the digits fit, the terminator does not
        {100, 10, 4, STATUS_BUFFER_OVERFLOW, u"", false},
        {0, 10, 2, STATUS_BUFFER_OVERFLOW, u"", false},
        {0, 10, 4, STATUS_SUCCESS, u"0", true},
        {4294967295u, 0, 32, STATUS_SUCCESS, u"4294967295", true},
        {255, 16, 32, STATUS_SUCCESS, u"FF", true},
        {5, 2, 32, STATUS_SUCCESS, u"101", true},
        {8, 8, 32, STATUS_SUCCESS, u"10", true},
        {5, 7, 32, STATUS_INVALID_PARAMETER, u"", false},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer(c.MaximumBytes / sizeof(WCHAR));
        // Length starts at 0 and failing rows expect empty digits, so the Length check below also
        // shows that a failed conversion does not advance it.
        UNICODE_STRING string = Counted(buffer.Data(), 0, c.MaximumBytes);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.Value, c.Base, &string), c.Status) << c.Value;
        std::u16string digits(c.Digits);
        EXPECT_EQ(string.Length, digits.size() * sizeof(WCHAR)) << c.Value;
        EXPECT_EQ(std::u16string(buffer.Data(), digits.size()), digits) << c.Value;
        if (NT_SUCCESS(c.Status)) {
            // The element just after the digits is where the null belongs.
            EXPECT_EQ(buffer.Storage[digits.size()] == 0, c.Terminated) << c.Value;
        } else {
            EXPECT_EQ(buffer.Storage[0], kGuardCharacter) << "a failed conversion writes nothing";
        }
        EXPECT_TRUE(buffer.GuardIntact()) << c.Value;
    }
}

TEST_F(RtlStringTest, IntegerRoundTrip_CounterInStoredTextBuffer_Incremented) {
    // The boot counter: stored "2" with its null (4 bytes), read back, incremented and formatted
    // into a buffer of the stored size plus 2 bytes.
    WCHAR stored[3] = {u'2', 0, kGuardCharacter};
    // The string covers the one digit but offers all 6 bytes as room, enough for two digits and a
    // null should a count of 9 become 10.
    UNICODE_STRING text = Counted(stored, sizeof(WCHAR), sizeof(stored));
    ULONG count = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&text, 10, &count), STATUS_SUCCESS);
    // The number is already in count, so the old text can go. The string still points at this
    // storage and is reused as the destination.
    RtlZeroMemory(stored, sizeof(stored));
    ASSERT_EQ(RtlIntegerToUnicodeString(count + 1, 10, &text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(stored), u"3");
    EXPECT_EQ(text.Length, sizeof(WCHAR));
}

TEST_F(RtlStringTest, CopyUnicodeString_DestinationSizes_CopiesUpToMaximumAndNullWhenRoom) {
    WCHAR sourceText[] = u"Registry";  // 8 characters, 16 bytes
    UNICODE_STRING source = Counted(sourceText, 16, sizeof(sourceText));
    struct Case {
        USHORT MaximumBytes;
        const char16_t* Copied;
        bool Terminated;
    } cases[] = {
        {18, u"Registry", true},  // Length + 2: the driver's registry path copy
        {16, u"Registry", false},
        {8, u"Regi", false},
        {9, u"Regi", false},  // odd room: whole characters, the null does not fit
        {11, u"Regis", false},
        {0, u"", false},
    };
    for (const Case& c : cases) {
        // The division rounds an odd size down: 9 bytes give 4 characters, so a routine that used
        // the ninth byte would touch the guard.
        GuardedBuffer buffer(c.MaximumBytes / sizeof(WCHAR));
        UNICODE_STRING destination = Counted(buffer.Data(), 0, c.MaximumBytes);
        RtlCopyUnicodeString(&destination, &source);
        std::u16string copied(c.Copied);
        EXPECT_EQ(destination.Length, copied.size() * sizeof(WCHAR)) << c.MaximumBytes;
        EXPECT_EQ(std::u16string(buffer.Data(), copied.size()), copied) << c.MaximumBytes;
        // A null would go right after the copied text; the check keeps that read inside Storage.
        if (copied.size() < buffer.Storage.size()) {
            EXPECT_EQ(buffer.Storage[copied.size()] == 0, c.Terminated) << c.MaximumBytes;
        }
        EXPECT_TRUE(buffer.GuardIntact()) << c.MaximumBytes;
    }
}

TEST_F(RtlStringTest, CopyUnicodeString_NullSource_LengthZero) {
    WCHAR storage[4] = {u'a', u'b', 0, 0};
    // Length starts at 4, so the 0 expected below has to come from the call.
    UNICODE_STRING destination = Counted(storage, 4, sizeof(storage));
    RtlCopyUnicodeString(&destination, nullptr);
    EXPECT_EQ(destination.Length, 0);
}

TEST_F(RtlStringTest, InitUnicodeString_Texts_LengthsInBytes) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, u"\\Device\\HarddiskVolume3");
    // Counts 7 characters for "\Device" and 16 for the rest, 46 bytes in all; MaximumLength adds 2
    // for the null.
    EXPECT_EQ(string.Length, 23 * sizeof(WCHAR));
    EXPECT_EQ(string.MaximumLength, 24 * sizeof(WCHAR));

    // Reuses the filled string, so a null text must reset all three fields and not just skip the
    // work.
    RtlInitUnicodeString(&string, nullptr);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 0);
    EXPECT_EQ(string.Buffer, nullptr);

    // 40000 characters are 80000 bytes, which would wrap to 14464 in 16 bits. The expected 0xFFFC
    // is 32766 characters, with 2 bytes more for the null.
    std::u16string huge(40000, u'x');  // more than a UNICODE_STRING can count: cut, not wrapped
    RtlInitUnicodeString(&string, huge.c_str());
    EXPECT_EQ(string.Length, 0xFFFC);
    EXPECT_EQ(string.MaximumLength, 0xFFFE);
}

// The null must be countable too: 32767 characters take 65534 bytes, and the null makes 65536, one
// more than a USHORT holds. Unlike RtlInitUnicodeString, this routine refuses such text and does
// not cut it.
TEST_F(RtlStringTest, UnicodeStringInit_Lengths_LimitAt32767Characters) {
    struct Case {
        size_t Characters;
        NTSTATUS Status;
    } cases[] = {{0, STATUS_SUCCESS}, {32766, STATUS_SUCCESS}, {32767, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        std::u16string text(c.Characters, u'k');
        UNICODE_STRING string;
        EXPECT_EQ(RtlUnicodeStringInit(&string, text.c_str()), c.Status) << c.Characters;
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(string.Length, c.Characters * sizeof(WCHAR));
            EXPECT_EQ(string.MaximumLength, (c.Characters + 1) * sizeof(WCHAR));
            // The string borrows the text and makes no copy, so the text must stay alive while the
            // string is in use.
            EXPECT_EQ(string.Buffer, text.c_str());
        } else {
            EXPECT_EQ(string.Length, 0);
            EXPECT_EQ(string.Buffer, nullptr);
        }
    }
    UNICODE_STRING string;
    EXPECT_EQ(RtlUnicodeStringInit(&string, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(string.Buffer, nullptr);
}

// The compare functions promise only the sign of their result, so tests must not rely on its size.
// Subtracting the two comparisons turns 5 into 1, -3 into -1 and 0 into 0.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST_F(RtlStringTest, WideCompare_Pairs_OrderAndCaseFolding) {
    struct Case {
        const char16_t* Left;
        const char16_t* Right;
        int CaseSensitive;  // sign of wcscmp
        int CaseInsensitive;  // sign of _wcsicmp
    } cases[] = {
        {u"{8faad72a-0ae9-4088-b96c-9406a89d905b}", u"{8FAAD72A-0AE9-4088-B96C-9406A89D905B}", 1, 0},
        {u"\\\\?\\Volume{abc}", u"\\\\?\\VOLUME{ABC}", 1, 0},
        {u"\u00C4\u00D6\u00DC\u0178", u"\u00E4\u00F6\u00FC\u00FF", -1, 0},  // Latin-1 letters fold
        {u"\u00D7", u"\u00F7", -1, -1},  // multiplication and division signs are not letters
        {u"abc", u"abd", -1, -1},
        {u"abc", u"ab", 1, 1},
        {u"", u"", 0, 0},
        {u"a[", u"A{", 1, -1},  // folding goes to lower case: '[' sorts before '{'
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(wcscmp(c.Left, c.Right)), c.CaseSensitive);
        // Swapping the operands must flip the sign, which catches a compare that folds or orders
        // only one side correctly.
        EXPECT_EQ(Sign(wcscmp(c.Right, c.Left)), -c.CaseSensitive);
        EXPECT_EQ(Sign(_wcsicmp(c.Left, c.Right)), c.CaseInsensitive);
        EXPECT_EQ(Sign(_wcsicmp(c.Right, c.Left)), -c.CaseInsensitive);
    }
    // The limit ends the comparison before the seventh characters, x and Y, which differ even
    // after folding; a limit of 7 includes them.
    EXPECT_EQ(_wcsnicmp(u"VOLUMEx", u"volumeY", 6), 0);
    EXPECT_NE(_wcsnicmp(u"VOLUMEx", u"volumeY", 7), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(wcslen(u"\\Device"), 7u);
}

TEST_F(RtlStringTest, EqualUnicodeString_CaseModes_ComparesCountedText) {
    WCHAR upper[] = u"HARDDISKVOLUME1xyz";
    WCHAR lower[] = u"harddiskvolume1abc";
    // Length stops after "HARDDISKVOLUME1", so the differing tails "xyz" and "abc" must not affect
    // the result.
    UNICODE_STRING left = Counted(upper, 15 * sizeof(WCHAR), sizeof(upper));
    UNICODE_STRING right = Counted(lower, 15 * sizeof(WCHAR), sizeof(lower));
    EXPECT_TRUE(RtlEqualUnicodeString(&left, &right, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&left, &right, FALSE));
    // One character less leaves a matching prefix, which must not count as equal.
    right.Length -= sizeof(WCHAR);
    EXPECT_FALSE(RtlEqualUnicodeString(&left, &right, TRUE));
}

TEST_F(RtlStringTest, CompareMemory_Blocks_CountsLeadingEqualBytes) {
    const UCHAR first[] = {1, 2, 3, 4, 5};
    const UCHAR second[] = {1, 2, 3, 9, 5};
    // The result is a count and not an order: comparison stops at index 3, where 4 meets 9, and
    // the equal fifth byte is not added.
    EXPECT_EQ(RtlCompareMemory(first, second, 5), 3u);
    EXPECT_EQ(RtlCompareMemory(first, first, 5), 5u);
    EXPECT_EQ(RtlCompareMemory(first, second, 0), 0u);
}

}  // namespace
