// The formatting engine: parses a printf-style format of either width and writes UTF-16 or UTF-8
// into a bounded buffer. A full buffer cuts the output between whole characters and stops it.
// Runs at any IRQL: it allocates nothing and touches only its arguments.
#include <type_traits>

#include "platform/format_internal.h"

namespace format_internal {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// Widths and precisions are clamped here; the output is bounded by the buffer anyway.
constexpr int kMaxFieldSize = 1 << 30;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Reads characters from a null-terminated text or, when end is given, a counted one (which may
// hold nulls).
template <typename Unit>
class TextCursor {
public:
    TextCursor(const Unit* text, const Unit* end) : position_(text), end_(end) {}
    // The terminator is read only when no end was given; for counted text the position is compared
    // first and nothing at end is touched.
    bool AtEnd() const { return end_ != nullptr ? position_ == end_ : *position_ == 0; }
    const Unit* Position() const { return position_; }
    // The next character; call only when not AtEnd.
    char32_t Next();

private:
    const Unit* position_;
    const Unit* end_;
};

// UTF-16: a surrogate without its partner comes back as it stands, so wide text is copied intact.
template <>
char32_t TextCursor<char16_t>::Next() {
    char32_t unit = *position_++;
    // AtEnd comes before the look at the second unit, so a high surrogate that closes a counted
    // text does not cause a read past it.
    if (IsHighSurrogate(unit) && !AtEnd() && IsLowSurrogate(*position_)) {
        char32_t low = *position_++;
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// UTF-8: an invalid, overlong or unfinished sequence yields U+FFFD for its first byte. A null or
// the end fails the continuation test, so decoding never reads past the text.
template <>
char32_t TextCursor<char>::Next() {
    unsigned char lead = static_cast<unsigned char>(*position_++);
    if (lead < 0x80) return lead;
    int continuationBytes;
    char32_t character;
    char32_t smallest;
    // C0 and C1 could only begin overlong forms and F5 upwards would exceed 0x10FFFF, so they fall
    // through to the replacement together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuationBytes = 1, character = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuationBytes = 2, character = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuationBytes = 3, character = lead & 0x07, smallest = 0x10000;
    } else {
        return kReplacementCharacter;
    }
    // Decoding runs on a separate pointer, and position_ moves past the continuation bytes only on
    // success. After a failure the bytes behind the lead are decoded afresh: E2 82 41 yields
    // U+FFFD, U+FFFD, 'A'.
    const char* scan = position_;
    for (int i = 0; i < continuationBytes; ++i, ++scan) {
        if (end_ != nullptr && scan == end_) return kReplacementCharacter;
        unsigned char byte = static_cast<unsigned char>(*scan);
        if ((byte & 0xC0) != 0x80) return kReplacementCharacter;
        character = (character << 6) | (byte & 0x3F);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below the
    // smallest three-byte value 0x800, and ED A0 80 decodes to the surrogate D800.
    if (character < smallest || character > 0x10FFFF || IsSurrogate(character)) return kReplacementCharacter;
    position_ = scan;
    return character;
}

// Writes whole characters into out[0, capacity); the first character that does not fit ends the
// output for good.
template <typename Unit>
class BoundedWriter {
public:
    BoundedWriter(Unit* output, SIZE_T capacity) : output_(output), capacity_(capacity) {}

    void Put(char32_t character) {
        // Stays shut after the first character that did not fit, even if a later, shorter one
        // would, so the output is an unbroken beginning of the full text.
        if (truncated_) return;
        Unit units[4];
        SIZE_T count = Encode(character, units);
        // length_ never exceeds capacity_, so the subtraction cannot wrap. The whole character is
        // checked before any unit is stored, which keeps pairs and UTF-8 sequences unsplit.
        if (capacity_ - length_ < count) {
            truncated_ = true;
            return;
        }
        for (SIZE_T i = 0; i < count; ++i) output_[length_++] = units[i];
    }
    void Repeat(char32_t character, SIZE_T count) {
        // Stopping at truncation matters for huge widths: a width of 1 << 30 costs no more steps
        // than the buffer has room for, plus one.
        for (; count > 0 && !truncated_; --count) Put(character);
    }
    bool Truncated() const { return truncated_; }
    FormatResult Result() const { return FormatResult{length_, truncated_}; }

private:
    static SIZE_T Encode(char32_t character, Unit* units);

    Unit* output_;
    SIZE_T capacity_;
    SIZE_T length_ = 0;
    bool truncated_ = false;
};

// A lone surrogate is below 0x10000 and passes through as one unit. Example for a pair: 0x1F600
// less 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
template <>
SIZE_T BoundedWriter<char16_t>::Encode(char32_t character, char16_t* units) {
    if (character < 0x10000) {
        units[0] = static_cast<char16_t>(character);
        return 1;
    }
    character -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (character >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (character & 0x3FF));
    return 2;
}

// Surrogates have no valid UTF-8 form, so unpaired ones from wide text become U+FFFD here.
// Example: U+20AC takes the three-byte branch and becomes E2 82 AC.
template <>
SIZE_T BoundedWriter<char>::Encode(char32_t character, char* units) {
    if (IsSurrogate(character) || character > 0x10FFFF) character = kReplacementCharacter;
    if (character < 0x80) {
        units[0] = static_cast<char>(character);
        return 1;
    }
    if (character < 0x800) {
        units[0] = static_cast<char>(0xC0 | (character >> 6));
        units[1] = static_cast<char>(0x80 | (character & 0x3F));
        return 2;
    }
    if (character < 0x10000) {
        units[0] = static_cast<char>(0xE0 | (character >> 12));
        units[1] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        units[2] = static_cast<char>(0x80 | (character & 0x3F));
        return 3;
    }
    units[0] = static_cast<char>(0xF0 | (character >> 18));
    units[1] = static_cast<char>(0x80 | ((character >> 12) & 0x3F));
    units[2] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    units[3] = static_cast<char>(0x80 | (character & 0x3F));
    return 4;
}

// The size prefix of a conversion.
enum class ArgumentSize {
    Default,
    Half,    // h: 16-bit integer, narrow text
    Long,    // l: 32-bit integer, wide text
    Wide,    // w: wide text, %wZ
    Bits64,  // ll, I64, I, z (I32 reads as Default: integers are 32 bits by default)
};

// One parsed conversion specification. ParseField fills it in; the Put methods only read it, so a
// conversion that needs other settings, such as %p, changes its copy beforehand.
struct FieldFormat {
    bool LeftAlign = false;
    bool ZeroPad = false;
    bool Alternate = false;  // '#': 0x / 0X before non-zero hex
    bool Plus = false;
    bool Space = false;
    int Width = 0;
    int Precision = -1;  // -1: none given
    ArgumentSize Size = ArgumentSize::Default;
};

// Run copies literal text and hands each '%' to Conversion, which parses the field, reads the
// matching argument and sends characters to writer_. Text passes through as code points, so the
// format, the arguments and the output may differ in width. An object is good for one Run, because
// args_ and writer_ are used up along the way.
template <typename FormatUnit, typename OutputUnit>
class Formatter {
public:
    Formatter(OutputUnit* output, SIZE_T capacity, va_list args) : writer_(output, capacity) {
        // Works on its own copy, so the caller's list is not advanced and the caller still ends
        // it. The destructor ends this copy, which is why the class cannot be copied.
        va_copy(args_, args);
    }
    ~Formatter() { va_end(args_); }
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    FormatResult Run(const FormatUnit* format) {
        const FormatUnit* position = format;
        // Once the output is cut, the rest of the format is not parsed and its arguments are not
        // read.
        while (*position != 0 && !writer_.Truncated()) {
            if (*position == '%') {
                position = Conversion(position);
            } else {
                TextCursor<FormatUnit> cursor(position, nullptr);
                writer_.Put(cursor.Next());
                position = cursor.Position();
            }
        }
        return writer_.Result();
    }

private:
    static constexpr bool kFormatIsWide = std::is_same_v<FormatUnit, char16_t>;

    // Handles the conversion starting at the '%' and returns where the format goes on.
    const FormatUnit* Conversion(const FormatUnit* percent) {
        FieldFormat field;
        // Has to come before any value is read, since '*' arguments precede the value in the
        // argument list.
        const FormatUnit* position = ParseField(percent + 1, field);
        bool consumed = true;
        switch (*position) {
            case 'd':
            case 'i':
                PutSigned(field);
                break;
            case 'u':
                PutInteger(ReadUnsigned(field.Size), 0, 10, false, field);
                break;
            case 'x':
            case 'X':
                PutInteger(ReadUnsigned(field.Size), 0, 16, *position == 'X', field);
                break;
            case 'p':
                // Sixteen digits come from the precision, which replaces any given one and also
                // turns off the '0' flag: 0x1234 prints as 0000000000001234.
                field.Precision = 16;
                field.Alternate = false;
                PutInteger(reinterpret_cast<ULONG_PTR>(va_arg(args_, void*)), 0, 16, true, field);
                break;
            case 'c':
            case 'C':
                PutCharacter(IsWideText(*position == 'c', field.Size), field);
                break;
            case 's':
            case 'S':
                if (IsWideText(*position == 's', field.Size)) {
                    PutText<char16_t>(va_arg(args_, const char16_t*), nullptr, field);
                } else {
                    PutText<char>(va_arg(args_, const char*), nullptr, field);
                }
                break;
            case 'Z':
                // A Z without the w prefix is copied as text, and no argument is taken for it.
                consumed = field.Size == ArgumentSize::Wide;
                if (consumed) PutCountedString(va_arg(args_, PCUNICODE_STRING), field);
                break;
            case '%':
                // Flags and width are parsed but have no effect here: "%5%" prints a single '%'.
                writer_.Put('%');
                break;
            default:
                // Also reached when the format ends inside a conversion; position is then at the
                // terminator, as in "100%".
                consumed = false;
                break;
        }
        if (consumed) return position + 1;
        // Not a conversion of ours: copy it as it stands, with the character that ended it.
        TextCursor<FormatUnit> ending(position, nullptr);
        // Steps over one whole character, so a surrogate pair or UTF-8 sequence is not split, but
        // never over the terminator, which Run still has to find. "%5q" is copied unchanged and
        // the format goes on after the q.
        if (!ending.AtEnd()) ending.Next();
        const FormatUnit* end = ending.Position();
        TextCursor<FormatUnit> cursor(percent, end);
        while (!cursor.AtEnd()) writer_.Put(cursor.Next());
        return end;
    }

    // Flags, width, precision and size prefix; returns the position of the conversion character.
    const FormatUnit* ParseField(const FormatUnit* position, FieldFormat& field) {
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%08x" reads as
        // zero padding with width 8.
        for (;; ++position) {
            if (*position == '-') {
                field.LeftAlign = true;
            } else if (*position == '0') {
                field.ZeroPad = true;
            } else if (*position == '#') {
                field.Alternate = true;
            } else if (*position == '+') {
                field.Plus = true;
            } else if (*position == ' ') {
                field.Space = true;
            } else {
                break;
            }
        }
        field.Width = ReadCount(position);
        if (field.Width < 0) {  // a negative '*' width aligns left
            field.LeftAlign = true;
            // Cannot overflow, because ReadCount limits a '*' value to -kMaxFieldSize.
            field.Width = -field.Width;
        }
        if (*position == '.') {
            ++position;
            // A '.' with no digits after it yields precision 0, which differs from having none
            // (-1).
            field.Precision = ReadCount(position);
            if (field.Precision < 0) field.Precision = -1;  // a negative '*' precision counts as none
        }
        switch (*position) {
            case 'h':
                field.Size = ArgumentSize::Half;
                return position + 1;
            case 'l':
                // Looking one unit ahead stays within the format: at worst it is the terminator.
                if (position[1] == 'l') {
                    field.Size = ArgumentSize::Bits64;
                    return position + 2;
                }
                field.Size = ArgumentSize::Long;
                return position + 1;
            case 'w':
                field.Size = ArgumentSize::Wide;
                return position + 1;
            case 'z':
                field.Size = ArgumentSize::Bits64;
                return position + 1;
            case 'I':
                // The tests run left to right and stop at the first mismatch, so position[2] is
                // read only when position[1] is not the terminator.
                if (position[1] == '6' && position[2] == '4') {
                    field.Size = ArgumentSize::Bits64;
                    return position + 3;
                }
                if (position[1] == '3' && position[2] == '2') return position + 3;
                field.Size = ArgumentSize::Bits64;  // pointer-sized
                return position + 1;
            default:
                return position;
        }
    }

    // Decimal digits (clamped) or '*' (an int argument, clamped to +-kMaxFieldSize); 0 when absent.
    int ReadCount(const FormatUnit*& position) {
        if (*position == '*') {
            ++position;
            int value = va_arg(args_, int);
            if (value > kMaxFieldSize) return kMaxFieldSize;
            if (value < -kMaxFieldSize) return -kMaxFieldSize;
            return value;
        }
        int value = 0;
        for (; *position >= '0' && *position <= '9'; ++position) {
            value = value * 10 + (*position - '0');
            if (value > kMaxFieldSize) value = kMaxFieldSize;
        }
        return value;
    }

    // Whether a text conversion (%s/%c when ownWidth, else %S/%C) takes wide text.
    static bool IsWideText(bool ownWidth, ArgumentSize size) {
        // An explicit prefix wins. Otherwise the lower-case letter means the format's own width
        // and the upper-case letter the other one: %s is wide in a wide format and narrow in a
        // narrow one, %S the reverse.
        if (size == ArgumentSize::Half) return false;
        if (size == ArgumentSize::Long || size == ArgumentSize::Wide) return true;
        return ownWidth == kFormatIsWide;
    }

    void PutSigned(const FieldFormat& field) {
        LONG64 value;
        if (field.Size == ArgumentSize::Bits64) {
            value = va_arg(args_, long long);
        } else if (field.Size == ArgumentSize::Half) {
            // A short arrives promoted to int, so it is read as int and then cut to 16 bits:
            // 0xFFFF prints as -1.
            value = static_cast<SHORT>(va_arg(args_, int));
        } else {
            value = va_arg(args_, int);
        }
        bool negative = value < 0;
        // Negating in unsigned arithmetic also covers the lowest 64-bit value, which has no
        // positive counterpart as LONG64; its magnitude comes out as 0x8000000000000000.
        ULONG64 magnitude = negative ? 0 - static_cast<ULONG64>(value) : static_cast<ULONG64>(value);
        // A minus comes first, then '+' takes precedence over the space flag; 0 means no sign
        // character.
        char sign = negative ? '-' : field.Plus ? '+' : field.Space ? ' ' : 0;
        PutInteger(magnitude, sign, 10, false, field);
    }

    // The type given to va_arg must match what the caller passed after promotion, so %h reads a
    // full int and keeps the low 16 bits: 0x12345 with %hx prints 2345.
    ULONG64 ReadUnsigned(ArgumentSize size) {
        if (size == ArgumentSize::Bits64) return va_arg(args_, unsigned long long);
        if (size == ArgumentSize::Half) return static_cast<USHORT>(va_arg(args_, unsigned int));
        return va_arg(args_, unsigned int);
    }

    // [padding][sign or 0x][zeros][digits][padding], as printf lays out an integer.
    void PutInteger(ULONG64 magnitude, char sign, unsigned base, bool upperCase, const FieldFormat& field) {
        const char* digitSet = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
        // Digits are stored lowest first and written out backwards. The longest case, 2^64 - 1 in
        // decimal, needs 20.
        char digits[24];
        int digitCount = 0;
        bool zero = magnitude == 0;
        // Zero with an explicit precision of 0 prints no digits; otherwise the do loop makes sure
        // zero gives one '0'.
        if (!(zero && field.Precision == 0)) {
            do {
                digits[digitCount++] = digitSet[magnitude % base];
                magnitude /= base;
            } while (magnitude != 0);
        }
        char prefix[3] = {0, 0, 0};
        int prefixLength = 0;
        if (sign != 0) prefix[prefixLength++] = sign;
        if (field.Alternate && base == 16 && !zero) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upperCase ? 'X' : 'x';
        }
        // Precision is a minimum digit count that excludes the sign: -42 with %.4d has two digits,
        // so two zeros are added and -0042 results.
        SIZE_T zeros = field.Precision > digitCount ? static_cast<SIZE_T>(field.Precision - digitCount) : 0;
        SIZE_T body = prefixLength + zeros + digitCount;
        SIZE_T width = static_cast<SIZE_T>(field.Width);
        // Zero padding widens the zeros between prefix and digits, and gives way to left alignment
        // or a precision. Example: 0x1F with %#08x has prefix 2 and digits 2, so body is 4, four
        // zeros are added and 0x00001f results.
        if (field.ZeroPad && !field.LeftAlign && field.Precision < 0 && width > body) {
            zeros += width - body;
            body = width;
        }
        // Compared before subtracting because both are unsigned; a body wider than the field is
        // printed in full.
        SIZE_T padding = width > body ? width - body : 0;
        if (!field.LeftAlign) writer_.Repeat(' ', padding);
        for (int i = 0; i < prefixLength; ++i) writer_.Put(static_cast<unsigned char>(prefix[i]));
        writer_.Repeat('0', zeros);
        while (digitCount > 0) writer_.Put(static_cast<unsigned char>(digits[--digitCount]));
        if (field.LeftAlign) writer_.Repeat(' ', padding);
    }

    void PutCharacter(bool wide, const FieldFormat& field) {
        int argument = va_arg(args_, int);
        char32_t character;
        if (wide) {
            // Takes a single UTF-16 unit. Half of a surrogate pair is kept in wide output and
            // becomes U+FFFD in UTF-8 output.
            character = static_cast<char16_t>(argument);
        } else {
            unsigned char byte = static_cast<unsigned char>(argument);
            character = byte < 0x80 ? byte : kReplacementCharacter;  // half a UTF-8 sequence
        }
        // The character counts as one column whatever its encoded length; precision is ignored.
        SIZE_T padding = field.Width > 1 ? static_cast<SIZE_T>(field.Width - 1) : 0;
        if (!field.LeftAlign) writer_.Repeat(' ', padding);
        writer_.Put(character);
        if (field.LeftAlign) writer_.Repeat(' ', padding);
    }

    void PutCountedString(PCUNICODE_STRING string, const FieldFormat& field) {
        if (string == nullptr || string->Buffer == nullptr) {
            PutText<char16_t>(nullptr, nullptr, field);
        } else {
            // Length is in bytes, hence the division. The end pointer makes this a counted text,
            // so it needs no terminator and nulls inside it are copied. A Length of 0 prints only
            // the padding.
            PutText<char16_t>(string->Buffer, string->Buffer + string->Length / sizeof(WCHAR), field);
        }
    }

    // Text up to end (or its null), at most Precision characters, padded to Width characters.
    template <typename TextUnit>
    void PutText(const TextUnit* text, const TextUnit* end, const FieldFormat& field) {
        if (text == nullptr) {
            // The substitute obeys the same field, so %.3s with a null pointer prints "(nu". The
            // literal is not null, so this recurses only once.
            PutText<char>("(null)", nullptr, field);
            return;
        }
        SIZE_T limit = field.Precision >= 0 ? static_cast<SIZE_T>(field.Precision) : ~SIZE_T{0};
        SIZE_T count = 0;
        // A first pass counts characters, since left padding must be written before the text; a
        // surrogate pair counts as one. The limit is tested before AtEnd, so no terminator is
        // looked for once Precision characters are counted.
        for (TextCursor<TextUnit> counter(text, end); count < limit && !counter.AtEnd(); ++count) counter.Next();
        SIZE_T width = static_cast<SIZE_T>(field.Width);
        SIZE_T padding = width > count ? width - count : 0;
        if (!field.LeftAlign) writer_.Repeat(' ', padding);
        TextCursor<TextUnit> cursor(text, end);
        // Decodes the same text again from the start; count already stops at its end, so AtEnd
        // need not be asked.
        for (SIZE_T i = 0; i < count && !writer_.Truncated(); ++i) writer_.Put(cursor.Next());
        if (field.LeftAlign) writer_.Repeat(' ', padding);
    }

    BoundedWriter<OutputUnit> writer_;
    va_list args_;
};

}  // namespace

// No terminator is written. The result carries the length in UTF-16 units and whether the output
// was cut, so the caller must reserve room if it wants a null.
FormatResult FormatWide(PWSTR output, SIZE_T capacity, PCWSTR format, va_list args) {
    return Formatter<char16_t, char16_t>(output, capacity, args).Run(format);
}

// As FormatWide, but with a UTF-8 format and output; capacity and the resulting length are in
// bytes.
FormatResult FormatNarrow(PSTR output, SIZE_T capacity, PCSTR format, va_list args) {
    return Formatter<char, char>(output, capacity, args).Run(format);
}

}  // namespace format_internal
