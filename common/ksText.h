#pragma once
// Text conventions shared by every unit. The server's own texts are single-byte ISO-8859-1 in
// std::string; names that come from clients (file names, paths, logins) are the bytes the
// client sent, which on Linux are UTF-8. Conversions to other forms happen only at the edges
// that need them (Qt, XML, mail headers, logs), through TextToUtf8.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/printf.h>

// A text that is not the number the caller asked for ("'%s' is not a valid integer value").
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// printf-style formatting for the system's own texts ("%s (%d)"); arguments are type-checked
// by fmt, so a 64-bit value under %d prints whole.
template <typename... Args>
std::string Format(std::string_view Pattern, const Args&... Arguments)
{
    return fmt::sprintf(Pattern, Arguments...);
}

// Blanks and control characters (every byte up to 32) are trimmed, as the original's Trim.
std::string Trim(std::string_view Text);
std::string TrimLeft(std::string_view Text);
std::string TrimRight(std::string_view Text);

// Case rules of the letters a to z only (the protocol's names and keys).
std::string UpperCase(std::string_view Text);
std::string LowerCase(std::string_view Text);
bool SameText(std::string_view A, std::string_view B);
// <0, 0, >0 like strcmp, after folding a to z.
int CompareText(std::string_view A, std::string_view B);

// Case folding of every ISO-8859-1 letter (à to þ and À to Þ besides a to z; ß and ÿ have no
// single-byte upper case and stay), for catalog searches.
std::string Latin1UpperCase(std::string_view Text);
std::string Latin1LowerCase(std::string_view Text);

// Whether Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). Pure ASCII is.
bool IsValidUtf8(std::string_view Text);
// Each byte as the ISO-8859-1 character of the same code.
std::string Latin1ToUtf8(std::string_view Text);
// The UTF-8 form of a text whose encoding is not recorded: valid UTF-8 stays as it is (a
// Linux client's name), anything else is read as ISO-8859-1 (the server's own texts). A
// Latin-1 text of letters is almost never valid UTF-8, so the guess holds for both.
std::string TextToUtf8(std::string_view Text);
// The ISO-8859-1 form of a text that may join the system's own Latin-1 words with a Linux
// client's UTF-8 names: each well-formed UTF-8 sequence as its character ("?" beyond U+00FF),
// every other byte as the Latin-1 character it is.
std::string TextToLatin1(std::string_view Text);

// Integer texts as the original read them: optional blanks before, an optional sign,
// decimal digits or a hexadecimal number after "$", "0x" or "0X", nothing after. A
// hexadecimal text fills the bits of the type (so "$FFFFFFFF" is -1 as a 32-bit integer).
// Out-of-range values and any other text fail.
bool TryStrToInt(std::string_view Text, int32_t& Value);
bool TryStrToInt64(std::string_view Text, int64_t& Value);
int32_t StrToInt(std::string_view Text);   // EConvertError on failure
int64_t StrToInt64(std::string_view Text); // EConvertError on failure
int32_t StrToIntDef(std::string_view Text, int32_t Default);
int64_t StrToInt64Def(std::string_view Text, int64_t Default);

std::string IntToStr(int64_t Value);

// The wire keeps only the low bits of some fields, as the original's assignments did.
inline uint32_t TruncToCardinal(int64_t Value)
{
    return static_cast<uint32_t>(Value);
}
inline uint8_t TruncToByte(int64_t Value)
{
    return static_cast<uint8_t>(Value);
}

// Copies Text into a fixed character array of a flat record: at most N - 1 characters, the
// rest filled with NULs.
template <size_t N>
void CopyToCharArray(char (&Target)[N], std::string_view Text)
{
    static_assert(N > 0);
    const size_t length = Text.size() < N - 1 ? Text.size() : N - 1;
    std::memcpy(Target, Text.data(), length);
    std::memset(Target + length, 0, N - length);
}

// The text of a fixed character array: up to its first NUL, or all N characters.
template <size_t N>
std::string CharArrayToString(const char (&Source)[N])
{
    const void* end = std::memchr(Source, 0, N);
    return std::string(Source, end ? static_cast<const char*>(end) - Source : N);
}
