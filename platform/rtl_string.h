// Memory helpers, counted and null-terminated wide strings, the bounded ("safe") copy and format
// functions, and base-10 integer conversions, with the kernel's semantics.
#pragma once

#include <cstdarg>
#include <cstring>

#include "platform/nt_status.h"

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))

// The bytes of a 64-bit value in reverse order.
FORCEINLINE ULONGLONG RtlUlonglongByteSwap(_In_ ULONGLONG Source) { return __builtin_bswap64(Source); }
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(_In_ const VOID* Source1, _In_ const VOID* Source2, _In_ SIZE_T Length);

#define NTSTRSAFE_MAX_CCH 2147483647  // largest capacity, in characters, of the bounded functions
#define UNICODE_STRING_MAX_CHARS 32767

// Characters before the terminator. Here and in the comparisons a NULL string reads as empty.
SIZE_T wcslen(_In_z_ PCWSTR String);
// Case-insensitive comparison of null-terminated wide strings (<0, 0, >0); folds ASCII and the
// Latin-1 letters to lower case.
int _wcsicmp(_In_z_ PCWSTR String1, _In_z_ PCWSTR String2);
int _wcsnicmp(_In_z_ PCWSTR String1, _In_z_ PCWSTR String2, _In_ SIZE_T Count);
int wcscmp(_In_z_ PCWSTR String1, _In_z_ PCWSTR String2);
int wcsncmp(_In_z_ PCWSTR String1, _In_z_ PCWSTR String2, _In_ SIZE_T Count);

// Points Dest at Source (not copied); Length excludes the terminator, MaximumLength includes it.
// A NULL Source gives an empty string with a NULL buffer; a longer string than a UNICODE_STRING can
// count is cut to 0xFFFC bytes.
VOID RtlInitUnicodeString(_Out_ PUNICODE_STRING DestinationString, _In_opt_ PCWSTR SourceString);
// As RtlInitUnicodeString, refusing strings of UNICODE_STRING_MAX_CHARS characters or more with
// STATUS_INVALID_PARAMETER (Dest then empty with a NULL buffer).
NTSTATUS RtlUnicodeStringInit(_Out_ PUNICODE_STRING DestinationString, _In_opt_ PCWSTR SourceString);
// Copies as much of Source as fits in Destination's MaximumLength (whole characters), and a null
// when there is room. A NULL Source sets Destination's Length to 0.
VOID RtlCopyUnicodeString(_Inout_ PUNICODE_STRING DestinationString, _In_opt_ PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                              _In_ BOOLEAN CaseInSensitive);

// Leading blanks (characters up to ' ') are skipped; an optional sign; then digits of Base (2, 8,
// 10 or 16, or 0 for a 0x/0o/0b prefix or 10), stopping at the first character that is not one;
// no digit gives 0. The value wraps modulo 2^32 and a '-' negates it. Base outside those values or
// a NULL argument: STATUS_INVALID_PARAMETER.
NTSTATUS RtlUnicodeStringToInteger(_In_ PCUNICODE_STRING String, _In_opt_ ULONG Base, _Out_ PULONG Value);
// Writes the digits of Value in Base (2, 8, 10, 16; 0 means 10; upper-case hex) and a terminator
// into String's buffer; Length counts the digits only. STATUS_BUFFER_OVERFLOW when the digits and
// the terminator do not fit, STATUS_INVALID_PARAMETER for a bad base; String is unchanged on failure.
NTSTATUS RtlIntegerToUnicodeString(_In_ ULONG Value, _In_opt_ ULONG Base, _Inout_ PUNICODE_STRING String);

// Bounded copies. cchDest is the capacity in characters (1 to NTSTRSAFE_MAX_CCH, else
// STATUS_INVALID_PARAMETER and, when cchDest > 0, an empty result; a NULL source likewise); the
// result is always null-terminated; a copy cut short reports STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlStringCchCopyW(_Out_writes_(cchDest) PWSTR pszDest, _In_ SIZE_T cchDest, _In_z_ PCWSTR pszSrc);
// As RtlStringCchCopyW, copying at most cchToCopy characters of pszSrc.
NTSTATUS RtlStringCchCopyNW(_Out_writes_(cchDest) PWSTR pszDest, _In_ SIZE_T cchDest, _In_ PCWSTR pszSrc,
                            _In_ SIZE_T cchToCopy);
// Length in characters of a string within cchMax (STATUS_INVALID_PARAMETER when no terminator).
NTSTATUS RtlStringCchLengthW(_In_ PCWSTR psz, _In_ SIZE_T cchMax, _Out_opt_ SIZE_T* pcchLength);

// Bounded formatting into a wide buffer (capacity in bytes / in characters). The same capacity
// rules and truncation report as the copies (a NULL format: STATUS_INVALID_PARAMETER); a cut never
// splits a surrogate pair. Conversions: %s and %ws (wide string), %S and %hs (narrow UTF-8 string),
// %wZ (PUNICODE_STRING), %c and %C, %d %i %u %x %X (32 bits; ll, I64, I or z: 64 bits; h: 16),
// %p, %%, with flags '-', '0', '#', '+', ' ', width and precision (either may be '*'). NULL
// strings print "(null)"; an unknown conversion (%n too) is copied as it stands.
NTSTATUS RtlStringCbPrintfW(_Out_writes_bytes_(cbDest) PWSTR pszDest, _In_ SIZE_T cbDest,
                            _In_z_ _Printf_format_string_ PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(_Out_writes_(cchDest) PWSTR pszDest, _In_ SIZE_T cchDest,
                             _In_z_ _Printf_format_string_ PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchVPrintfW(_Out_writes_(cchDest) PWSTR pszDest, _In_ SIZE_T cchDest,
                              _In_z_ PCWSTR pszFormat, _In_ va_list argList);
// Formats at most Count characters; returns the number written, or -1 when the output was cut, as
// the C runtime's _vsnwprintf. The output is terminated only when a character of room is left.
int _vsnwprintf(_Out_writes_(Count) PWSTR Buffer, _In_ SIZE_T Count, _In_z_ PCWSTR Format, _In_ va_list Args);
