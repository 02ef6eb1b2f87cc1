// Counted and null-terminated wide strings, the bounded copies and formatters, and integer
// conversions, with the kernel's semantics. Callable at any IRQL: nothing here allocates.
// Invalid arguments (NULL pointers, impossible capacities) get STATUS_INVALID_PARAMETER or an
// empty result where the kernel would fault.
#include "platform/rtl_string.h"

#include <climits>

#include "platform/format_internal.h"

namespace {

// A UNICODE_STRING holds at most this many bytes (the largest even USHORT).
constexpr SIZE_T kMaxUnicodeStringBytes = 0xFFFE;
// Takes the place of a NULL argument in CompareWide, so that its loop can index both strings
// without further tests.
constexpr WCHAR kEmpty[] = u"";

// Lower case of ASCII and Latin-1 letters (U+0178 pairs with U+00FF); other characters as they are.
WCHAR FoldCase(WCHAR character) {
    // 0xC9 becomes 0xE9, for example. 0xD7 is the multiplication sign, which would otherwise turn
    // into the division sign 0xF7.
    if ((character >= u'A' && character <= u'Z') ||
        (character >= 0xC0 && character <= 0xDE && character != 0xD7)) {
        return static_cast<WCHAR>(character + 0x20);
    }
    return character == 0x178 ? WCHAR{0xFF} : character;
}

// Compares at most count characters of two null-terminated strings (NULL reads as empty).
int CompareWide(PCWSTR string1, PCWSTR string2, SIZE_T count, bool ignoreCase) {
    if (string1 == nullptr) string1 = kEmpty;
    if (string2 == nullptr) string2 = kEmpty;
    // Callers without a limit pass SIZE_MAX and rely on the terminator to end the loop.
    for (SIZE_T i = 0; i < count; ++i) {
        // Folding to lower case also decides the order: "_" (0x5F) sorts before "A", which is
        // compared as 0x61.
        WCHAR character1 = ignoreCase ? FoldCase(string1[i]) : string1[i];
        WCHAR character2 = ignoreCase ? FoldCase(string2[i]) : string2[i];
        // Both characters are widened to int first, so the difference can be negative and cannot
        // overflow.
        if (character1 != character2) return static_cast<int>(character1) - static_cast<int>(character2);
        // The characters are equal here, so testing one finds the end of both strings and nothing
        // is read past the terminators.
        if (character1 == 0) break;
    }
    return 0;
}

// Value of a digit character in bases up to 16; 16 for anything else.
ULONG DigitValue(WCHAR character) {
    if (character >= u'0' && character <= u'9') return character - u'0';
    if (character >= u'a' && character <= u'f') return character - u'a' + 10;
    if (character >= u'A' && character <= u'F') return character - u'A' + 10;
    // Not below any supported base, so a caller's test of digit >= Base rejects it without a
    // special case.
    return 16;
}

bool IsSupportedBase(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

// Checks a destination of the bounded functions. A refused destination that has room is left
// holding an empty string.
NTSTATUS CheckDestination(PWSTR destination, SIZE_T capacity) {
    // With capacity 0 there is no room even for a terminator, so the destination is not touched.
    if (destination != nullptr && capacity > 0 && capacity <= NTSTRSAFE_MAX_CCH) return STATUS_SUCCESS;
    if (destination != nullptr && capacity > 0) destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
}

// The bounded copy behind RtlStringCchCopyW and RtlStringCchCopyNW.
NTSTATUS CopyBounded(PWSTR destination, SIZE_T capacity, PCWSTR source, SIZE_T maxToCopy) {
    NTSTATUS status = CheckDestination(destination, capacity);
    if (!NT_SUCCESS(status)) return status;
    if (source == nullptr || maxToCopy > NTSTRSAFE_MAX_CCH) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T copied = 0;
    // The count is tested before the character is read, so a source limited by maxToCopy need not
    // be terminated.
    while (copied < maxToCopy && source[copied] != 0) {
        // Reached only when another source character is waiting, so an exact fit is no overflow.
        // With capacity 4, "abc" succeeds, while "abcd" leaves "abc" and returns
        // STATUS_BUFFER_OVERFLOW. CheckDestination has ruled out capacity 0, so the subtraction
        // cannot wrap.
        if (copied == capacity - 1) {
            status = STATUS_BUFFER_OVERFLOW;
            break;
        }
        destination[copied] = source[copied];
        ++copied;
    }
    destination[copied] = 0;
    return status;
}

}  // namespace

// Returns how many leading bytes agree, not an ordering; the blocks are equal when the result is
// Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    if (Source1 == nullptr || Source2 == nullptr) return 0;
    const UCHAR* bytes1 = static_cast<const UCHAR*>(Source1);
    const UCHAR* bytes2 = static_cast<const UCHAR*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && bytes1[equal] == bytes2[equal]) ++equal;
    return equal;
}

SIZE_T wcslen(PCWSTR String) {
    SIZE_T length = 0;
    if (String != nullptr) {
        while (String[length] != 0) ++length;
    }
    return length;
}

int _wcsicmp(PCWSTR String1, PCWSTR String2) { return CompareWide(String1, String2, SIZE_MAX, true); }

int _wcsnicmp(PCWSTR String1, PCWSTR String2, SIZE_T Count) { return CompareWide(String1, String2, Count, true); }

int wcscmp(PCWSTR String1, PCWSTR String2) { return CompareWide(String1, String2, SIZE_MAX, false); }

int wcsncmp(PCWSTR String1, PCWSTR String2, SIZE_T Count) { return CompareWide(String1, String2, Count, false); }

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) return;
    SIZE_T bytes = wcslen(SourceString) * sizeof(WCHAR);
    // Longer strings are cut without notice so that Length plus a terminator still fits a USHORT:
    // 40000 characters give Length 0xFFFC and MaximumLength 0xFFFE.
    if (bytes > kMaxUnicodeStringBytes - sizeof(WCHAR)) bytes = kMaxUnicodeStringBytes - sizeof(WCHAR);
    // Points at the caller's characters without copying them, so they must outlive the counted
    // string.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = SourceString != nullptr ? static_cast<USHORT>(bytes + sizeof(WCHAR)) : 0;
}

NTSTATUS RtlUnicodeStringInit(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) return STATUS_INVALID_PARAMETER;
    // Emptied first, so that a source without a terminator inside the limit leaves an empty string
    // along with the error. RtlInitUnicodeString shortens such a string instead.
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    if (SourceString == nullptr) return STATUS_SUCCESS;
    SIZE_T length;
    NTSTATUS status = RtlStringCchLengthW(SourceString, UNICODE_STRING_MAX_CHARS, &length);
    if (NT_SUCCESS(status)) {
        DestinationString->Buffer = const_cast<PWSTR>(SourceString);
        DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
        // The length check succeeds only below UNICODE_STRING_MAX_CHARS, so length + 1 is at most
        // that limit.
        DestinationString->MaximumLength = static_cast<USHORT>((length + 1) * sizeof(WCHAR));
    }
    return status;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (DestinationString == nullptr) return;
    // Whole characters only, so that the terminator below never lands past MaximumLength.
    SIZE_T bytes = 0;
    if (SourceString != nullptr && SourceString->Buffer != nullptr && DestinationString->Buffer != nullptr) {
        bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                        : DestinationString->MaximumLength;
        bytes &= ~SIZE_T{1};
        // memmove because the two strings may share a buffer and overlap.
        memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
        // The terminator is optional. A Length of 10 copied into a MaximumLength of 12 gets one at
        // index 5; into a MaximumLength of 8, four characters are copied and none is added.
        if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
            DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
        }
    }
    // No status is returned, so a shortened copy shows only in Length. It becomes 0 when the
    // source or either buffer is missing.
    DestinationString->Length = static_cast<USHORT>(bytes);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Lengths can be compared before folding, since FoldCase replaces single characters and never
    // changes the length.
    if (String1 == nullptr || String2 == nullptr || String1->Length != String2->Length) return FALSE;
    SIZE_T count = String1->Length / sizeof(WCHAR);
    // Empty strings are equal even when their buffers are NULL, so this has to come before the
    // buffer test.
    if (count == 0) return TRUE;
    if (String1->Buffer == nullptr || String2->Buffer == nullptr) return FALSE;
    for (SIZE_T i = 0; i < count; ++i) {
        WCHAR character1 = String1->Buffer[i];
        WCHAR character2 = String2->Buffer[i];
        if (CaseInSensitive) {
            character1 = FoldCase(character1);
            character2 = FoldCase(character2);
        }
        if (character1 != character2) return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    // A NULL buffer is acceptable when the string holds no whole character; the code below tests
    // remaining before it reads.
    if (String == nullptr || Value == nullptr || (String->Buffer == nullptr && String->Length >= sizeof(WCHAR))) {
        return STATUS_INVALID_PARAMETER;
    }
    PCWSTR next = String->Buffer;
    SIZE_T remaining = String->Length / sizeof(WCHAR);
    // Skips control characters as well as spaces, since they all lie at or below U+0020.
    while (remaining > 0 && *next <= u' ') {
        ++next;
        --remaining;
    }
    // The sign is remembered and applied to the finished total modulo 2^32: "-1" gives 0xFFFFFFFF.
    bool negative = false;
    if (remaining > 0 && (*next == u'+' || *next == u'-')) {
        negative = *next == u'-';
        ++next;
        --remaining;
    }
    if (Base == 0) {
        Base = 10;
        if (remaining >= 2 && next[0] == u'0') {
            // Only lower-case prefixes count: "0x1F" gives 31, but "0X1F" is read as decimal and
            // stops at the X with 0. The prefix is looked for only when Base is 0, so "0x1F" with
            // Base 16 gives 0 too.
            Base = next[1] == u'x' ? 16 : next[1] == u'o' ? 8 : next[1] == u'b' ? 2 : 10;
            if (Base != 10) {
                next += 2;
                remaining -= 2;
            }
        }
    } else if (!IsSupportedBase(Base)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG total = 0;
    for (; remaining > 0; ++next, --remaining) {
        ULONG digit = DigitValue(*next);
        // The first character that is no digit of the base ends the number without an error:
        // "12ab" in base 10 gives 12, and a string without digits gives 0.
        if (digit >= Base) break;
        total = total * Base + digit;  // wraps modulo 2^32, as the kernel's does
    }
    *Value = negative ? 0 - total : total;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (String == nullptr || !IsSupportedBase(Base)) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case, with 32 digits for a 32-bit ULONG.
    WCHAR digits[32];  // least significant first
    SIZE_T count = 0;
    // Tests at the end so that 0 still yields one digit. 26 in base 16 is stored as "A", "1" and
    // reversed below to "1A", which needs a MaximumLength of at least 6.
    do {
        digits[count++] = u"0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    SIZE_T bytes = count * sizeof(WCHAR);
    // The digits and a terminator must fit, as for any conversion into a caller's counted string.
    if (bytes + sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    // Comes after the size test, so a NULL buffer with too small a MaximumLength reports overflow.
    // The string is unchanged on either error.
    if (String->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    for (SIZE_T i = 0; i < count; ++i) String->Buffer[i] = digits[count - 1 - i];
    String->Buffer[count] = 0;
    String->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszSrc) {
    // CheckDestination holds the capacity to the same maximum, so the capacity always stops the
    // copy before this count does.
    return CopyBounded(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCchCopyNW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszSrc, SIZE_T cchToCopy) {
    return CopyBounded(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SIZE_T length = 0;
    if (psz != nullptr && cchMax <= NTSTRSAFE_MAX_CCH) {
        while (length < cchMax && psz[length] != 0) ++length;
        // Stopping at cchMax means no terminator was found: "abc" fails with cchMax 3 and gives 3
        // with cchMax 4.
        if (length < cchMax) status = STATUS_SUCCESS;
    }
    if (pcchLength != nullptr) *pcchLength = NT_SUCCESS(status) ? length : 0;
    return status;
}

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, va_list argList) {
    NTSTATUS status = CheckDestination(pszDest, cchDest);
    if (!NT_SUCCESS(status)) return status;
    if (pszFormat == nullptr) {
        pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // One character is held back for the terminator written below. Cut output stays in the buffer
    // along with the overflow status.
    format_internal::FormatResult result = format_internal::FormatWide(pszDest, cchDest - 1, pszFormat, argList);
    pszDest[result.Length] = 0;
    return result.Truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // Rounds an odd byte count down: 9 bytes give 4 characters. A single byte gives capacity 0,
    // which is refused without writing.
    NTSTATUS status = RtlStringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

int _vsnwprintf(PWSTR Buffer, SIZE_T Count, PCWSTR Format, va_list Args) {
    // A NULL buffer is allowed with Count 0, as nothing is written then.
    if (Format == nullptr || (Buffer == nullptr && Count > 0)) return -1;
    SIZE_T capacity = Count < INT_MAX ? Count : INT_MAX;  // the count written must fit the result
    format_internal::FormatResult result = format_internal::FormatWide(Buffer, capacity, Format, Args);
    // Terminated whenever there is room; a cut output may stop short of a surrogate pair.
    if (result.Length < Count) Buffer[result.Length] = 0;
    // Output of exactly Count characters returns Count and has no terminator, so callers must not
    // rely on one.
    return result.Truncated ? -1 : static_cast<int>(result.Length);
}
