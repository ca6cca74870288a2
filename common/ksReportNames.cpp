#include "ksReportNames.h"

#include <algorithm>

#include "ksText.h"

namespace {

// The length of the UTF-8 sequence Lead would begin; 0 for a byte that begins none.
size_t SequenceLength(unsigned char Lead)
{
    if (Lead < 0x80) {
        return 1;
    }
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        return 2;
    }
    if (Lead >= 0xE0 && Lead <= 0xEF) {
        return 3;
    }
    if (Lead >= 0xF0 && Lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Whether the byte at At of Name is written "\xHH": a control byte, or one that begins no
// well-formed UTF-8 sequence there (overlong forms, surrogates and cut sequences included).
bool WrittenOut(std::string_view Name, size_t At)
{
    const auto c = static_cast<unsigned char>(Name[At]);
    if (c < 0x20 || c == 0x7F) {
        return true;
    }
    const size_t length = SequenceLength(c);
    return length == 0 || (length > 1 && (Name.size() - At < length || !IsValidUtf8(Name.substr(At, length))));
}

bool IsUpperHex(char C)
{
    return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F');
}

} // namespace

std::string NameForReport(std::string_view Name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(Name.size());
    size_t i = 0;
    while (i < Name.size()) {
        const auto c = static_cast<unsigned char>(Name[i]);
        if (c == '\\') {
            // Doubled where it would otherwise begin "\\" or "\xHH": before another backslash,
            // a byte written out, or an "x" and two upper-case hexadecimal digits. Elsewhere
            // ("C:\Data\x.db") it reads as itself.
            const bool doubled = i + 1 < Name.size() && (Name[i + 1] == '\\' || WrittenOut(Name, i + 1) ||
                                                         (Name[i + 1] == 'x' && i + 3 < Name.size() &&
                                                          IsUpperHex(Name[i + 2]) && IsUpperHex(Name[i + 3])));
            out += doubled ? "\\\\" : "\\";
            ++i;
            continue;
        }
        if (WrittenOut(Name, i)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
            ++i;
            continue;
        }
        const size_t length = SequenceLength(c);
        out.append(Name.substr(i, length));
        i += length;
    }
    return out;
}

bool IsNameForReport(std::string_view Text)
{
    // Every backslash of that form reads back one way ("\\", "\xHH", or itself): only what
    // NameForReport always writes out tells a text that is not in it.
    const auto control = [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; };
    return IsValidUtf8(Text) && std::none_of(Text.begin(), Text.end(), control);
}
