#include "ksReportNames.h"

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
            // Doubled where it would otherwise begin "\\" or "\x": before an "x", another
            // backslash or a byte written out. Elsewhere ("C:\Data") it reads as itself.
            const bool doubled =
                i + 1 < Name.size() && (Name[i + 1] == 'x' || Name[i + 1] == '\\' || WrittenOut(Name, i + 1));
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
    if (!IsValidUtf8(Text)) {
        return false;
    }
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < Text.size(); ++i) {
        const auto c = static_cast<unsigned char>(Text[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        if (c != '\\' || i + 1 == Text.size()) {
            continue;
        }
        if (Text[i + 1] == '\\') {
            ++i;
        } else if (Text[i + 1] == 'x') {
            if (i + 3 >= Text.size() || !isHex(Text[i + 2]) || !isHex(Text[i + 3])) {
                return false;
            }
            i += 3;
        }
    }
    return true;
}
