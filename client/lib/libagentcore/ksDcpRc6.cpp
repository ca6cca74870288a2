/*
 * Enciphers and deciphers 16-byte blocks with RC6 in plain 32-bit arithmetic. ExpandKey turns the
 * key into the table FRoundKeys, which both block methods only read: one uses it from front to
 * back, the other from back to front. Each step of one is undone by a step of the other, so the
 * two must change together. Both call CheckInitialized before they touch the table. CBC runs are
 * left to the base class, as there is no override here.
 */
#include "ksDcpRc6.h"

#include <algorithm>
#include <bit>

#include "ksDcpNettle.h"
#include "ksDcpVectors.h"

namespace {

constexpr uint32_t kP32 = 0xB7E15163;
constexpr uint32_t kQ32 = 0x9E3779B9;

// The casts come before the shifts, since a byte promoted to int and shifted by 24 could reach the
// sign bit. The bytes 01 23 45 67 give 0x67452301.
uint32_t LoadWord(const uint8_t* Bytes)
{
    return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
           static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

void StoreWord(uint32_t Word, uint8_t* Bytes)
{
    Bytes[0] = static_cast<uint8_t>(Word);
    Bytes[1] = static_cast<uint8_t>(Word >> 8);
    Bytes[2] = static_cast<uint8_t>(Word >> 16);
    Bytes[3] = static_cast<uint8_t>(Word >> 24);
}

// Rotations by the low five bits of Count, as the algorithm takes them.
uint32_t Rotl(uint32_t Word, uint32_t Count)
{
    return std::rotl(Word, static_cast<int>(Count & 31));
}

// Undoes Rotl for the same Count; a Count of 37 rotates by 5 in both.
uint32_t Rotr(uint32_t Word, uint32_t Count)
{
    return std::rotr(Word, static_cast<int>(Count & 31));
}

// The paper's vectors: a zero key with a zero block, and the keys 0123... with the block
// 02132435...
const TKsCipherVector<16> kVectors[] = {
    {{0}, 128, {0}, {0x8F, 0xC3, 0xA5, 0x36, 0x56, 0xB1, 0xF7, 0x78, 0xC1, 0x29, 0xDF, 0x4E, 0x98, 0x48, 0xA4, 0x1E}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78},
     128,
     {0x02, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1},
     {0x52, 0x4E, 0x19, 0x2F, 0x47, 0x15, 0xC6, 0x23, 0x1F, 0x51, 0xF6, 0x36, 0x7E, 0xA4, 0x3F, 0x18}},
    {{0}, 192, {0}, {0x6C, 0xD6, 0x1B, 0xCB, 0x19, 0x0B, 0x30, 0x38, 0x4E, 0x8A, 0x3F, 0x16, 0x86, 0x90, 0xAE, 0x82}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x23, 0x34,
      0x45, 0x56, 0x67, 0x78, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0},
     192,
     {0x02, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1},
     {0x68, 0x83, 0x29, 0xD0, 0x19, 0xE5, 0x05, 0x04, 0x1E, 0x52, 0xE9, 0x2A, 0xF9, 0x52, 0x91, 0xD4}},
    {{0}, 256, {0}, {0x8F, 0x5F, 0xBD, 0x05, 0x10, 0xD1, 0x5F, 0xA8, 0x93, 0xFA, 0x3F, 0xDA, 0x6E, 0x85, 0x7E, 0xC2}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78,
      0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE},
     256,
     {0x02, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79, 0x8A, 0x9B, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1},
     {0xC8, 0x24, 0x18, 0x16, 0xF0, 0xD7, 0xE4, 0x89, 0x20, 0xAD, 0x16, 0xA1, 0x67, 0x4E, 0x5D, 0x48}},
};

} // namespace

TDCP_rc6::TDCP_rc6()
{
    KsWipeSecret(FRoundKeys, 0xFF, sizeof FRoundKeys);
}

TDCP_rc6::~TDCP_rc6()
{
    // This still runs the class's own WipeKey; once the base destructor runs, the override is out
    // of reach.
    WipeKey();
}

bool TDCP_rc6::RunSelfCheck() const
{
    return KsCheckVectors<TDCP_rc6, 16>(kVectors);
}

void TDCP_rc6::ExpandKey(const void* Key, unsigned Bits)
{
    constexpr size_t kWorkBytes = 256;
    uint8_t work[kWorkBytes] = {};
    // Bits beyond a whole byte are dropped, and a key above 256 bytes is cut to the buffer.
    const size_t bytes = std::min<size_t>(Bits / 8, kWorkBytes);
    std::memcpy(work, Key, bytes);
    uint32_t words[kWorkBytes / 4];
    // A 5-byte key gives c = 2, its second word filled up with zero bytes. An empty key gives one
    // zero word, which keeps the modulo by c below defined.
    const size_t c = std::max<size_t>(1, (bytes + 3) / 4);
    for (size_t i = 0; i < c; ++i) {
        words[i] = LoadWord(work + 4 * i);
    }

    FRoundKeys[0] = kP32;
    for (size_t i = 1; i < kRoundKeys; ++i) {
        FRoundKeys[i] = FRoundKeys[i - 1] + kQ32;
    }
    uint32_t a = 0;
    uint32_t b = 0;
    size_t i = 0;
    size_t j = 0;
    // The larger table is passed three times. A 16-byte key has c = 4, so 132 steps pass the 44
    // round keys three times and the words 33 times; a 256-byte key has c = 64 and takes 192
    // steps.
    const size_t steps = 3 * std::max(c, kRoundKeys);
    for (size_t s = 0; s < steps; ++s) {
        // The new a already enters the next line, both in the sum and in the rotation count, so
        // the two lines can't be swapped.
        a = FRoundKeys[i] = Rotl(FRoundKeys[i] + a + b, 3);
        b = words[j] = Rotl(words[j] + a + b, a + b);
        i = (i + 1) % kRoundKeys;
        j = (j + 1) % c;
    }
    KsWipeSecret(work, 0, sizeof work);
    KsWipeSecret(words, 0, sizeof words);
}

void TDCP_rc6::WipeKey()
{
    KsWipeSecret(FRoundKeys, 0xFF, sizeof FRoundKeys);
    TDCP_blockcipher128::WipeKey();
}

void TDCP_rc6::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    // The four words are read before anything is stored, so In and Out may be the same block.
    uint32_t a = LoadWord(in);
    uint32_t b = LoadWord(in + 4);
    uint32_t c = LoadWord(in + 8);
    uint32_t d = LoadWord(in + 12);
    const uint32_t* s = FRoundKeys;
    b += s[0];
    d += s[1];
    for (int round = 1; round <= kRounds; ++round) {
        // b and d pass through the round unchanged, which lets DecipherBlock compute t and u
        // again. The product wraps modulo 2^32; b = 1 gives 3, rotated to 96. Round 1 adds s[2]
        // and s[3], round 20 s[40] and s[41], which leaves s[42] and s[43] for the end.
        const uint32_t t = Rotl(b * (2 * b + 1), 5);
        const uint32_t u = Rotl(d * (2 * d + 1), 5);
        a = Rotl(a ^ t, u) + s[2 * round];
        c = Rotl(c ^ u, t) + s[2 * round + 1];
        const uint32_t first = a;
        a = b;
        b = c;
        c = d;
        d = first;
    }
    a += s[2 * kRounds + 2];
    c += s[2 * kRounds + 3];
    auto* out = static_cast<uint8_t*>(Out);
    StoreWord(a, out);
    StoreWord(b, out + 4);
    StoreWord(c, out + 8);
    StoreWord(d, out + 12);
}

void TDCP_rc6::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    uint32_t a = LoadWord(in);
    uint32_t b = LoadWord(in + 4);
    uint32_t c = LoadWord(in + 8);
    uint32_t d = LoadWord(in + 12);
    const uint32_t* s = FRoundKeys;
    c -= s[2 * kRounds + 3];
    a -= s[2 * kRounds + 2];
    for (int round = kRounds; round >= 1; --round) {
        // The words move back first, so that b and d hold the values from which the round computed
        // t and u.
        const uint32_t last = d;
        d = c;
        c = b;
        b = a;
        a = last;
        const uint32_t u = Rotl(d * (2 * d + 1), 5);
        const uint32_t t = Rotl(b * (2 * b + 1), 5);
        c = Rotr(c - s[2 * round + 1], t) ^ u;
        a = Rotr(a - s[2 * round], u) ^ t;
    }
    d -= s[1];
    b -= s[0];
    auto* out = static_cast<uint8_t*>(Out);
    StoreWord(a, out);
    StoreWord(b, out + 4);
    StoreWord(c, out + 8);
    StoreWord(d, out + 12);
}
