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

} // namespace

std::string NameForReport(std::string_view Name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(Name.size());
    size_t i = 0;
    while (i < Name.size()) {
        const auto c = static_cast<unsigned char>(Name[i]);
        size_t length = c < 0x20 || c == 0x7F ? 0 : SequenceLength(c);
        // Overlong forms, surrogates and cut sequences are no well-formed UTF-8 either.
        if (length > 1 && (Name.size() - i < length || !IsValidUtf8(Name.substr(i, length)))) {
            length = 0;
        }
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (length == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
            ++i;
            continue;
        }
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
        if (c != '\\') {
            continue;
        }
        if (i + 1 < Text.size() && Text[i + 1] == '\\') {
            ++i;
        } else if (i + 3 < Text.size() && Text[i + 1] == 'x' && isHex(Text[i + 2]) && isHex(Text[i + 3])) {
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}
