/*
 * Trims, folds case, compares, parses and prints integers, and converts between ISO-8859-1 and
 * UTF-8. The public functions are thin: case mapping goes through one template that takes a fold
 * function, and the integer readers all end in ParseInteger, which does its checks in 64 bits.
 * Utf8SequenceAt is the one UTF-8 decoder; validation and the conversion to Latin-1 both advance
 * by the length it returns. No state is kept between calls.
 */
#include "ksText.h"

#include <algorithm>
#include <limits>

namespace {

bool IsTrimmed(char c)
{
    // Where char is signed, a byte such as 0xE9 is negative and would count as a blank without the
    // cast.
    return static_cast<unsigned char>(c) <= ' ';
}

char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// 0xE0..0xFE are the lower-case letters of ISO-8859-1 (but 0xF7, the division sign); their
// upper-case forms lie 0x20 below.
char Latin1Upper(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) {
        return static_cast<char>(u - 0x20);
    }
    return AsciiUpper(c);
}

char Latin1Lower(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // 0xDF (ß) lies outside the range because adding 0x20 would give 0xFF, a different letter;
    // 0xD7 is the multiplication sign. Example: 0xC9 (É) becomes 0xE9 (é).
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7) {
        return static_cast<char>(u + 0x20);
    }
    return AsciiLower(c);
}

template <typename Fold>
std::string Mapped(std::string_view Text, Fold fold)
{
    std::string result(Text);
    std::transform(result.begin(), result.end(), result.begin(), fold);
    return result;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads Text into the magnitude (decimal) or bit pattern (hexadecimal) of an integer of
// Bits bits. Decimal values are range-checked against the signed type.
bool ParseInteger(std::string_view Text, unsigned Bits, int64_t& Value)
{
    size_t i = 0;
    while (i < Text.size() && Text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) {
        negative = Text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < Text.size() && Text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < Text.size() && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Fails an empty text, a lone sign and a prefix without digits, such as "$" or "0x"; a plain
    // "0" has no prefix and goes on as decimal.
    if (i >= Text.size()) {
        return false;
    }

    // For 32 bits the limit is 0xFFFFFFFF in hexadecimal and 2147483647 in decimal, or 2147483648
    // after a minus. 64 bits are a case apart because shifting a 64-bit value by 64 is undefined.
    const uint64_t maxMagnitude = hex ? (Bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << Bits) - 1)
                                      : (uint64_t{1} << (Bits - 1)) - (negative ? 0 : 1);
    const uint64_t base = hex ? 16 : 10;
    uint64_t magnitude = 0;
    for (; i < Text.size(); ++i) {
        const int digit = hex ? HexDigit(Text[i]) : (Text[i] >= '0' && Text[i] <= '9' ? Text[i] - '0' : -1);
        if (digit < 0) {
            return false;
        }
        // Tests before multiplying, so magnitude can't wrap. With a limit of 2147483647 and a
        // magnitude of 214748364, digit 7 gives 2147483640 / 10 = 214748364 and passes; digit 8
        // gives 214748363 and fails.
        if (magnitude > (maxMagnitude - static_cast<uint64_t>(digit)) / base) {
            return false;
        }
        magnitude = magnitude * base + static_cast<uint64_t>(digit);
    }

    // For 64 bits the cast alone makes the pattern negative; a narrower one must first be moved
    // down by 2^Bits. With 32 bits, 0xFFFFFFFF wraps to 2^64 - 1, which is -1.
    if (hex && Bits < 64 && magnitude >= (uint64_t{1} << (Bits - 1))) {
        magnitude -= uint64_t{1} << Bits; // the pattern of a negative value, e.g. $FFFFFFFF
        Value = static_cast<int64_t>(magnitude);
    } else {
        Value = static_cast<int64_t>(magnitude);
    }
    if (negative) {
        // Negated as unsigned, because negating the smallest int64_t as a signed value overflows:
        // for "-9223372036854775808" Value already holds that number and keeps it.
        Value = static_cast<int64_t>(0 - static_cast<uint64_t>(Value));
    }
    return true;
}

[[noreturn]] void RaiseNotInteger(std::string_view Text)
{
    throw EConvertError(Format("'%s' is not a valid integer value", std::string(Text)));
}

} // namespace

std::string Trim(std::string_view Text)
{
    return TrimRight(TrimLeft(Text));
}

std::string TrimLeft(std::string_view Text)
{
    const auto first = std::find_if_not(Text.begin(), Text.end(), IsTrimmed);
    return std::string(first, Text.end());
}

std::string TrimRight(std::string_view Text)
{
    const auto last = std::find_if_not(Text.rbegin(), Text.rend(), IsTrimmed);
    // base() of the reverse iterator points just past the last kept character; when all are
    // trimmed it equals begin() and the result is empty.
    return std::string(Text.begin(), last.base());
}

std::string UpperCase(std::string_view Text)
{
    return Mapped(Text, AsciiUpper);
}

std::string LowerCase(std::string_view Text)
{
    return Mapped(Text, AsciiLower);
}

bool SameText(std::string_view A, std::string_view B)
{
    return A.size() == B.size() && CompareText(A, B) == 0;
}

int CompareText(std::string_view A, std::string_view B)
{
    const size_t common = std::min(A.size(), B.size());
    for (size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char.
        // Folding is upwards, which puts "_" (0x5F) after the letters.
        const auto a = static_cast<unsigned char>(AsciiUpper(A[i]));
        const auto b = static_cast<unsigned char>(AsciiUpper(B[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (A.size() == B.size()) {
        return 0;
    }
    return A.size() < B.size() ? -1 : 1;
}

std::string Latin1UpperCase(std::string_view Text)
{
    return Mapped(Text, Latin1Upper);
}

std::string Latin1LowerCase(std::string_view Text)
{
    return Mapped(Text, Latin1Lower);
}

bool TryStrToInt(std::string_view Text, int32_t& Value)
{
    int64_t wide = 0;
    if (!ParseInteger(Text, 32, wide)) {
        return false;
    }
    Value = static_cast<int32_t>(wide);
    return true;
}

bool TryStrToInt64(std::string_view Text, int64_t& Value)
{
    return ParseInteger(Text, 64, Value);
}

int32_t StrToInt(std::string_view Text)
{
    int32_t value = 0;
    if (!TryStrToInt(Text, value)) {
        RaiseNotInteger(Text);
    }
    return value;
}

int64_t StrToInt64(std::string_view Text)
{
    int64_t value = 0;
    if (!TryStrToInt64(Text, value)) {
        RaiseNotInteger(Text);
    }
    return value;
}

int32_t StrToIntDef(std::string_view Text, int32_t Default)
{
    int32_t value = 0;
    return TryStrToInt(Text, value) ? value : Default;
}

int64_t StrToInt64Def(std::string_view Text, int64_t Default)
{
    int64_t value = 0;
    return TryStrToInt64(Text, value) ? value : Default;
}

std::string IntToStr(int64_t Value)
{
    return std::to_string(Value);
}

namespace {

// The length of the well-formed UTF-8 sequence at Text[At] (a byte below 0x80 is one) and its
// character in Code; 0 when none starts there.
size_t Utf8SequenceAt(std::string_view Text, size_t At, uint32_t& Code)
{
    const auto c = static_cast<unsigned char>(Text[At]);
    if (c < 0x80) {
        Code = c;
        return 1;
    }
    size_t extra = 0;
    uint32_t least = 0;
    // 0xC0 and 0xC1 could start only overlong forms, and 0xF5 and above only codes past U+10FFFF,
    // so neither is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1, Code = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2, Code = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3, Code = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read: a two-byte
    // lead at the last position gives 1 <= 1.
    if (Text.size() - At <= extra) {
        return 0;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(Text[At + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        Code = (Code << 6) | (next & 0x3F);
    }
    // least rejects overlong forms that the lead byte alone doesn't reveal: 0xE0 0x80 0x80 decodes
    // to 0, below 0x800.
    if (Code < least || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
        return 0;
    }
    return extra + 1;
}

} // namespace

bool IsValidUtf8(std::string_view Text)
{
    size_t i = 0;
    while (i < Text.size()) {
        uint32_t code = 0;
        const size_t length = Utf8SequenceAt(Text, i, code);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string TextToLatin1(std::string_view Text)
{
    std::string result;
    result.reserve(Text.size());
    size_t i = 0;
    while (i < Text.size()) {
        uint32_t code = 0;
        const size_t length = Utf8SequenceAt(Text, i, code);
        if (length == 0) {
            // Only one byte is passed over, so a valid sequence starting at the next byte is still
            // recognised.
            result += Text[i];
            ++i;
            continue;
        }
        result += code <= 0xFF ? static_cast<char>(code) : '?';
        i += length;
    }
    return result;
}

std::string Latin1ToUtf8(std::string_view Text)
{
    std::string out;
    out.reserve(Text.size() + Text.size() / 4);
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // c >> 6 is 2 or 3 here, so the lead byte is 0xC2 or 0xC3; 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string TextToUtf8(std::string_view Text)
{
    return IsValidUtf8(Text) ? std::string(Text) : Latin1ToUtf8(Text);
}
