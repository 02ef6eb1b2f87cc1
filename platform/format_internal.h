// The printf-style formatting engine behind the bounded wide formatters (rtl_string) and the
// narrow debugger and trace output (tracing). One engine serves both: wide output is UTF-16, narrow
// output is UTF-8, and string arguments of the other width are converted.
//
// Conversions: %s, %c (the format's own width), %S, %C (the other width), with the size prefixes
// h (narrow), l and w (wide); %wZ (PUNICODE_STRING); %d %i %u %x %X (32 bits, also with l or I32;
// h for 16 bits; ll, I64, I and z for 64 bits); %p (16 upper-case hex digits); %%. Flags '-', '0', '#', '+', ' ',
// width and precision, either of them '*'. Width and precision of text count characters. A NULL
// string or PUNICODE_STRING (or one without a buffer) prints "(null)". Anything else after a '%'
// (%n among it) is copied as it stands and takes no argument.
#pragma once

#include <cstdarg>

#include "platform/nt_types.h"

namespace format_internal {

struct FormatResult {
    SIZE_T Length;   // code units written (no terminator is written)
    bool Truncated;  // the output did not fit; Length units hold its start, cut between characters
};

FormatResult FormatWide(_Out_writes_(capacity) PWSTR output, _In_ SIZE_T capacity, _In_z_ PCWSTR format,
                        _In_ va_list args);
FormatResult FormatNarrow(_Out_writes_(capacity) PSTR output, _In_ SIZE_T capacity, _In_z_ PCSTR format,
                          _In_ va_list args);

}  // namespace format_internal
