#pragma once
// Helpers of the report tests: expected French texts are written in UTF-8 in the tests and
// turned into the system's ISO-8859-1 here, independently of the code under test.

#include <initializer_list>
#include <string>

// UTF-8 (characters up to U+00FF only) to ISO-8859-1.
inline std::string L1(const std::string& Utf8)
{
    std::string out;
    for (size_t i = 0; i < Utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(Utf8[i]);
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < Utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(Utf8[++i]) & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The lines in ISO-8859-1, each ended by CR LF.
inline std::string L1Lines(std::initializer_list<const char*> Items)
{
    std::string text;
    for (const char* item : Items) {
        text += L1(item) + "\r\n";
    }
    return text;
}
