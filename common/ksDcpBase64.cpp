/*
 * Turns bytes into Base64 text and back, working on 24-bit groups that are cut into four six-bit
 * values. Both directions rest on one alphabet string, from which the decoding table is built at
 * compile time.
 */
#include "ksDcpBase64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (uint8_t i = 0; i < 64; ++i) {
        // Entries not filled here stay 0, the value of "A", and "=" is among them; the decoder
        // therefore has to look for padding in the text itself.
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

uint32_t ValueOf(char c)
{
    // Without the cast, a byte above 127 would be a negative index where char is signed.
    return kDecode[static_cast<unsigned char>(c)];
}

} // namespace

std::string Base64EncodeStr(std::string_view Data)
{
    std::string result;
    result.reserve((Data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= Data.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        const uint32_t group = (static_cast<uint32_t>(static_cast<uint8_t>(Data[i])) << 16) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(Data[i + 1])) << 8) |
                               static_cast<uint8_t>(Data[i + 2]);
        result += kAlphabet[(group >> 18) & 63];
        result += kAlphabet[(group >> 12) & 63];
        result += kAlphabet[(group >> 6) & 63];
        result += kAlphabet[group & 63];
    }
    const size_t rest = Data.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: "M" gives 19 and 16, so "TQ==", and "Ma" gives
        // "TWE=".
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(Data[i])) << 16;
        if (rest == 2) {
            group |= static_cast<uint32_t>(static_cast<uint8_t>(Data[i + 1])) << 8;
        }
        result += kAlphabet[(group >> 18) & 63];
        result += kAlphabet[(group >> 12) & 63];
        result += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        result += '=';
    }
    return result;
}

std::string Base64DecodeStr(std::string_view Text)
{
    std::string result;
    result.reserve(Text.size() / 4 * 3);
    for (size_t i = 0; i + 4 <= Text.size(); i += 4) {
        const uint32_t group = (ValueOf(Text[i]) << 18) | (ValueOf(Text[i + 1]) << 12) | (ValueOf(Text[i + 2]) << 6) |
                               ValueOf(Text[i + 3]);
        result += static_cast<char>((group >> 16) & 0xFF);
        // Padding ends only its own group; the loop goes on with the next, so "TQ==TQ==" decodes
        // to "MM".
        if (Text[i + 2] == '=') {
            continue;
        }
        result += static_cast<char>((group >> 8) & 0xFF);
        if (Text[i + 3] == '=') {
            continue;
        }
        result += static_cast<char>(group & 0xFF);
    }
    return result;
}
