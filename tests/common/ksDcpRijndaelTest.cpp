/*
 * Checks the Rijndael cipher against published AES vectors, first on single blocks, then through
 * the chaining modes, and finally on its rules for keys, partial blocks and use without a key. A
 * cipher is keyed first, which also sets its start vector; data calls then move the chain vector
 * on, and RestartChain takes it back to the start. Decryption therefore needs a restart after
 * encryption on the same object. Small helpers turn hex text and counting sequences into the byte
 * vectors used as keys, data and expected results.
 */
#include "ksDcpRijndael.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads two hex digits per byte, so "2b7e" gives 0x2b, 0x7e. The bound i + 1 < size drops an odd
// last digit and gives an empty vector for empty text; std::stoi throws on a pair that does not
// start with a number.
std::vector<uint8_t> Hex(const std::string& Text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < Text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(Text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Counts upwards from First, wrapping at 256: Bytes(20, 7) holds 7 to 26. Used for keys whose
// bytes all differ, so that a misplaced or dropped byte changes the result.
std::vector<uint8_t> Bytes(size_t Count, uint8_t First = 0)
{
    std::vector<uint8_t> bytes(Count);
    for (size_t i = 0; i < Count; ++i) {
        bytes[i] = static_cast<uint8_t>(First + i);
    }
    return bytes;
}

// The length comes from A alone, so B must point to at least A.size() bytes.
std::vector<uint8_t> Xor(const std::vector<uint8_t>& A, const uint8_t* B)
{
    std::vector<uint8_t> result(A);
    for (size_t i = 0; i < result.size(); ++i) {
        result[i] ^= B[i];
    }
    return result;
}

const std::string kSp80038aKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kSp80038aIv = "000102030405060708090a0b0c0d0e0f";
// 128 hex digits, that is 64 bytes or four cipher blocks; the mode test splits them two and two.
const std::string kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

} // namespace

TEST(RijndaelTest, Fips197Vectors)
{
    struct Case {
        unsigned Bits;
        const char* Cipher;
    };
    const Case cases[] = {
        {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        TDCP_rijndael cipher;
        // The key is a prefix of the bytes 00 to 1f: 16, 24 or 32 of them, depending on Bits. The
        // temporary vector lives until the call returns.
        cipher.SetupKey(Bytes(32).data(), c.Bits, nullptr);
        // 128 bits give 6 + 4 = 10 rounds, 192 give 12 and 256 give 14.
        EXPECT_EQ(cipher.Rounds(), 6 + static_cast<int>(c.Bits) / 32) << c.Bits;
        std::vector<uint8_t> block(16);
        cipher.EncipherBlock(plain.data(), block.data());
        EXPECT_EQ(block, Hex(c.Cipher)) << c.Bits;
        // Source and target are the same buffer, so deciphering in place is checked as well.
        cipher.DecipherBlock(block.data(), block.data());
        EXPECT_EQ(block, plain) << c.Bits;
    }
    TDCP_rijndael cipher;
    EXPECT_TRUE(cipher.RunSelfCheck());
    EXPECT_EQ(cipher.Id(), 9);
    EXPECT_EQ(cipher.Algorithm(), "Rijndael");
    EXPECT_EQ(cipher.MaxKeySize(), 256);
    EXPECT_EQ(cipher.BlockSize(), 128);
    EXPECT_EQ(cipher.CipherMode(), TDCP_ciphermode::cmCBC);
}

TEST(RijndaelTest, ModesReproduceSp80038a)
{
    struct Case {
        TDCP_ciphermode Mode;
        const char* Iv;
        const char* Cipher;
    };
    // CTR starts from a counter block of its own; the other four modes share one start vector.
    // CFB-128 and OFB agree in their first 16 bytes, as both XOR the first block with the
    // enciphered vector, and differ from the second block on.
    const Case cases[] = {
        {TDCP_ciphermode::cmCBC, "000102030405060708090a0b0c0d0e0f",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {TDCP_ciphermode::cmCFB8bit, "000102030405060708090a0b0c0d0e0f",
         "3b79424c9c0dd436bace9e0ed4586a4f32b9ded50ae3ba69d472e88267fb5052"
         "70cbad1e257691f7c47c5038297edda32ff26d0ed19174096161ecc14086dd62"},
        {TDCP_ciphermode::cmCFBblock, "000102030405060708090a0b0c0d0e0f",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {TDCP_ciphermode::cmOFB, "000102030405060708090a0b0c0d0e0f",
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {TDCP_ciphermode::cmCTR, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    };
    const std::vector<uint8_t> key = Hex(kSp80038aKey);
    const std::vector<uint8_t> plain = Hex(kSp80038aPlain);
    for (const Case& c : cases) {
        TDCP_rijndael cipher;
        // The vector from Hex is destroyed at the end of this statement, yet RestartChain needs it
        // further down, so the cipher has to keep its own copy.
        cipher.SetupKey(key.data(), 128, Hex(c.Iv).data());
        cipher.SetCipherMode(c.Mode);
        std::vector<uint8_t> data(plain);
        // Two calls, the first over whole blocks, equal one.
        cipher.EncryptData(data.data(), data.data(), 32);
        // Goes on from the chain vector the first call left behind. If that call did not store it,
        // blocks three and four would come out wrong.
        cipher.EncryptData(data.data() + 32, data.data() + 32, data.size() - 32);
        EXPECT_EQ(data, Hex(c.Cipher)) << static_cast<int>(c.Mode);
        // Without the restart, decryption would begin with the vector left after the fourth block
        // and the first block would not match.
        cipher.RestartChain();
        cipher.DecryptData(data.data(), data.data(), data.size());
        EXPECT_EQ(data, plain) << static_cast<int>(c.Mode);
    }
}

TEST(RijndaelTest, KeyPartialBlockAndInitialisationRules)
{
    const std::vector<uint8_t> key = Hex(kSp80038aKey);
    const std::vector<uint8_t> iv = Hex(kSp80038aIv);
    const std::vector<uint8_t> plain = Hex(kSp80038aPlain);
    struct Case {
        const char* Name;
        // The lambdas capture key, iv and plain by reference, so the cases must not outlive this
        // test body.
        std::function<void()> Run;
        const char* Error; // nullptr: must not raise
    };
    const Case cases[] = {
        {"0 bits", [&] { TDCP_rijndael().SetupKey(key.data(), 0, nullptr); }, "Invalid key size"},
        {"130 bits", [&] { TDCP_rijndael().SetupKey(Bytes(32).data(), 130, nullptr); }, "Invalid key size"},
        {"260 bits", [&] { TDCP_rijndael().SetupKey(Bytes(40).data(), 260, nullptr); }, "Invalid key size"},
        {"132 bits run as 128",
         [&] {
             TDCP_rijndael a;
             TDCP_rijndael b;
             // 132 bits fill 16 and a half bytes, so 17 are supplied. The half byte has no effect:
             // the result equals that of the first 16 bytes alone.
             a.SetupKey(Bytes(17).data(), 132, nullptr);
             b.SetupKey(Bytes(16).data(), 128, nullptr);
             EXPECT_EQ(a.Rounds(), 10);
             uint8_t x[16] = {};
             uint8_t y[16] = {};
             a.EncipherBlock(x, x);
             b.EncipherBlock(y, y);
             EXPECT_EQ(0, std::memcmp(x, y, 16));
         },
         nullptr},
        {"160-bit key runs as 192 with zeros",
         [&] {
             TDCP_rijndael a;
             TDCP_rijndael b;
             std::vector<uint8_t> padded = Bytes(20, 7);
             // 20 key bytes, 7 to 26, and four zeros make the 24 bytes of a 192-bit key.
             padded.resize(24, 0);
             a.SetupKey(Bytes(20, 7).data(), 160, nullptr);
             b.SetupKey(padded.data(), 192, nullptr);
             EXPECT_EQ(a.Rounds(), 12);
             uint8_t x[16] = {};
             uint8_t y[16] = {};
             a.EncipherBlock(x, x);
             b.EncipherBlock(y, y);
             EXPECT_EQ(0, std::memcmp(x, y, 16));
         },
         nullptr},
        {"failed keying leaves the cipher not keyed",
         [&] {
             TDCP_rijndael cipher;
             cipher.SetupKey(key.data(), 128, nullptr);
             // The first key was valid, but the refused call discards it, so RestartChain below
             // raises the error named in this case.
             EXPECT_THROW(cipher.SetupKey(key.data(), 130, nullptr), EDCP_cipher);
             EXPECT_FALSE(cipher.Initialized());
             cipher.RestartChain();
         },
         "Cipher not initialized"},
        {"default vector is E(zero block)",
         [&] {
             TDCP_rijndael cipher;
             cipher.SetupKey(key.data(), 128, nullptr);
             uint8_t vector[16];
             cipher.StoreChainVector(vector);
             // The expected vector is made by hand: a block of zeros, enciphered in place with the
             // same key.
             uint8_t expected[16] = {};
             cipher.EncipherBlock(expected, expected);
             EXPECT_EQ(0, std::memcmp(vector, expected, 16));
         },
         nullptr},
        {"CBC of 20 bytes: 16 chained, 4 XORed with E(CV)",
         [&] {
             TDCP_rijndael cipher;
             cipher.SetupKey(key.data(), 128, iv.data());
             std::vector<uint8_t> out(20);
             cipher.EncryptCbcMode(plain.data(), out.data(), 20);
             EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), Hex("7649abac8119b246cee98e9b12e9197d"));
             uint8_t cv[16];
             const std::vector<uint8_t> first = Hex("7649abac8119b246cee98e9b12e9197d");
             // After one CBC block the chain vector is that cipher block. For the 4 bytes left
             // over it is enciphered once more and serves as key stream, so cv is both the mask of
             // the tail and the vector stored afterwards.
             cipher.EncipherBlock(first.data(), cv);
             uint8_t stored[16];
             cipher.StoreChainVector(stored);
             EXPECT_EQ(0, std::memcmp(stored, cv, 16));
             EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.end()),
                       Xor(std::vector<uint8_t>(plain.begin() + 16, plain.begin() + 20), cv));
             cipher.RestartChain();
             std::vector<uint8_t> back(20);
             cipher.DecryptCbcMode(out.data(), back.data(), 20);
             EXPECT_EQ(back, std::vector<uint8_t>(plain.begin(), plain.begin() + 20));
         },
         nullptr},
        {"CFB-128 and OFB partial blocks round-trip",
         [&] {
             // 37 bytes are two whole blocks and 5 bytes over. CTR runs here too, although the
             // case name does not mention it.
             for (TDCP_ciphermode mode :
                  {TDCP_ciphermode::cmCFBblock, TDCP_ciphermode::cmOFB, TDCP_ciphermode::cmCTR}) {
                 TDCP_rijndael cipher;
                 cipher.SetupKey(key.data(), 128, iv.data());
                 cipher.SetCipherMode(mode);
                 std::vector<uint8_t> data(plain.begin(), plain.begin() + 37);
                 cipher.EncryptData(data.data(), data.data(), data.size());
                 // Guards against a mode that leaves the data untouched, which would pass the
                 // round trip below.
                 EXPECT_NE(data, std::vector<uint8_t>(plain.begin(), plain.begin() + 37));
                 cipher.RestartChain();
                 cipher.DecryptData(data.data(), data.data(), data.size());
                 EXPECT_EQ(data, std::vector<uint8_t>(plain.begin(), plain.begin() + 37));
             }
         },
         nullptr},
        {"two CTR calls of 16 equal one of 32",
         [&] {
             TDCP_rijndael a;
             TDCP_rijndael b;
             a.SetupKey(key.data(), 128, iv.data());
             b.SetupKey(key.data(), 128, iv.data());
             std::vector<uint8_t> x(32);
             std::vector<uint8_t> y(32);
             a.EncryptCtrMode(plain.data(), x.data(), 16);
             // a has to resume with the counter after its first block; if it started over, the
             // second half would differ from b's.
             a.EncryptCtrMode(plain.data() + 16, x.data() + 16, 16);
             b.EncryptCtrMode(plain.data(), y.data(), 32);
             EXPECT_EQ(x, y);
         },
         nullptr},
        {"CTR counter carries across bytes",
         [&] {
             std::vector<uint8_t> start(16, 0);
             // The counter is big-endian with its lowest byte last: 01 FF plus one is 02 00, so
             // byte 15 wraps to 0 and byte 14 takes the carry.
             start[14] = 0x01;
             start[15] = 0xFF;
             TDCP_rijndael cipher;
             cipher.SetupKey(key.data(), 128, start.data());
             uint8_t data[16] = {};
             cipher.EncryptCtrMode(data, data, 16);
             uint8_t vector[16];
             cipher.StoreChainVector(vector);
             EXPECT_EQ(vector[15], 0x00);
             EXPECT_EQ(vector[14], 0x02);
         },
         nullptr},
        {"restart on a fresh cipher", [&] { TDCP_rijndael().RestartChain(); }, "Cipher not initialized"},
        {"encrypt on a fresh cipher",
         [&] {
             uint8_t b[16] = {};
             TDCP_rijndael().EncryptData(b, b, 16);
         },
         "Cipher not initialized"},
        {"load vector on a fresh cipher",
         [&] {
             uint8_t b[16] = {};
             TDCP_rijndael().LoadChainVector(b);
         },
         "Cipher not initialized"},
        {"wiped cipher",
         [&] {
             TDCP_rijndael cipher;
             cipher.SetupKey(key.data(), 128, nullptr);
             // Wiping resets the round count, and even reading the chain vector is then refused
             // like on a cipher that was never keyed.
             cipher.WipeKey();
             EXPECT_EQ(cipher.Rounds(), 0);
             uint8_t b[16] = {};
             cipher.StoreChainVector(b);
         },
         "Cipher not initialized"},
    };
    for (const Case& c : cases) {
        // A case without Error must run without an exception; the others must raise EDCP_cipher
        // with exactly that text. An exception of another type leaves the loop and ends the test,
        // so later cases do not run.
        if (c.Error == nullptr) {
            EXPECT_NO_THROW(c.Run()) << c.Name;
            continue;
        }
        try {
            c.Run();
            ADD_FAILURE() << c.Name << ": no exception";
        } catch (const EDCP_cipher& e) {
            EXPECT_STREQ(e.what(), c.Error) << c.Name;
        }
    }
}
