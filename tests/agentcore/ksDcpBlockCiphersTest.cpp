// The kernel's block ciphers against published vectors, and the chaining modes of the 64-bit
// and the 128-bit base against a computation from single-block enciphering.
#include "ksDcpBlockCiphers.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksDcpBlowfish.h"
#include "ksDcpDes.h"
#include "ksDcpRc6.h"
#include "ksDcpRijndael.h"
#include "ksDcpSerpent.h"
#include "ksDcpSha1.h"
#include "ksDcpTwofish.h"
#include "ksStreams.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CipherMaker = std::function<std::unique_ptr<TDCP_blockcipher>()>;

// Gives a factory instead of an instance, so that one table row can build several independent
// ciphers. Each call returns a new cipher without a key, and the caller has to key it before
// enciphering.
template <typename Cipher>
CipherMaker Make()
{
    return [] { return std::make_unique<Cipher>(); };
}

// Reads two digits per byte: "f0e1d2" gives F0 E1 D2. A single digit left at the end is dropped,
// and text that is not hexadecimal makes std::stoi throw.
Bytes Hex(const std::string& Text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < Text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(Text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Byte i is i * Step + 3 modulo 256, so Step 7 begins 3, 10, 17. The same arguments give the same
// bytes, which lets a test rebuild a key or a text instead of keeping it.
Bytes Sequence(size_t Count, uint8_t Step = 1)
{
    Bytes bytes(Count);
    for (size_t i = 0; i < Count; ++i) {
        bytes[i] = static_cast<uint8_t>(i * Step + 3);
    }
    return bytes;
}

// Turns a refusal into text that can be compared. Only EDCP_cipher is caught; another exception
// type leaves this function and fails the test. When Run returns normally, the placeholder text
// makes the comparison fail visibly.
std::string Raised(const std::function<void()>& Run)
{
    try {
        Run();
    } catch (const EDCP_cipher& e) {
        return e.what();
    }
    return "(nothing raised)";
}

} // namespace

TEST(DcpBlockCiphersTest, PublishedVectors)
{
    struct Case {
        const char* Name;
        CipherMaker Maker;
        const char* Key;
        const char* Plain;
        const char* Cipher;
    };
    const Case cases[] = {
        // Blowfish: the author's vector set, among them keys of 1, 3 and 20 bytes.
        {"Blowfish zero", Make<TDCP_blowfish>(), "0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"Blowfish ones", Make<TDCP_blowfish>(), "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"Blowfish 3000", Make<TDCP_blowfish>(), "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"Blowfish 1-byte key", Make<TDCP_blowfish>(), "f0", "fedcba9876543210", "f9ad597c49db005e"},
        {"Blowfish 3-byte key", Make<TDCP_blowfish>(), "f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
        {"Blowfish 20-byte key", Make<TDCP_blowfish>(), "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233", "fedcba9876543210",
         "10851c0e3858da9f"},
        // DES: the FIPS 81 example, and the all-zero key (weak, parity wrong) used as it is.
        {"DES FIPS 81", Make<TDCP_des>(), "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"DES weak key", Make<TDCP_des>(), "0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        // Triple DES: the SP 800-67 example.
        {"3DES SP 800-67", Make<TDCP_3des>(), "0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663",
         "a826fd8ce53b855f"},
        // AES-192: FIPS-197 appendix C.2.
        {"AES-192", Make<TDCP_rijndael>(), "000102030405060708090a0b0c0d0e0f1011121314151617",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        // Serpent: NESSIE set 1, vector 0.
        {"Serpent 128", Make<TDCP_serpent>(), "80000000000000000000000000000000", "00000000000000000000000000000000",
         "264e5481eff42a4606abda06c0bfda3d"},
        {"Serpent 256", Make<TDCP_serpent>(), "8000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "a223aa1288463c0e2be38ebd825616c0"},
        // Twofish: the algorithm paper.
        {"Twofish 128", Make<TDCP_twofish>(), "00000000000000000000000000000000", "00000000000000000000000000000000",
         "9f589f5cf6122c32b6bfec2f2ae8c35a"},
        {"Twofish 192", Make<TDCP_twofish>(), "0123456789abcdeffedcba98765432100011223344556677",
         "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
        {"Twofish 256", Make<TDCP_twofish>(), "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
        // RC6: the RC6 paper.
        {"RC6 16 zero", Make<TDCP_rc6>(), "00000000000000000000000000000000", "00000000000000000000000000000000",
         "8fc3a53656b1f778c129df4e9848a41e"},
        {"RC6 16", Make<TDCP_rc6>(), "0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1",
         "524e192f4715c6231f51f6367ea43f18"},
        {"RC6 24 zero", Make<TDCP_rc6>(), "000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "6cd61bcb190b30384e8a3f168690ae82"},
        {"RC6 24", Make<TDCP_rc6>(), "0123456789abcdef0112233445566778899aabbccddeeff0",
         "02132435465768798a9bacbdcedfe0f1", "688329d019e505041e52e92af95291d4"},
        {"RC6 32 zero", Make<TDCP_rc6>(), "0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "8f5fbd0510d15fa893fa3fda6e857ec2"},
        {"RC6 32", Make<TDCP_rc6>(), "0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe",
         "02132435465768798a9bacbdcedfe0f1", "c8241816f0d7e48920ad16a1674e5d48"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TDCP_blockcipher> cipher = c.Maker();
        const Bytes key = Hex(c.Key);
        // SetupKey counts the key in bits, hence the factor 8: the 20-byte Blowfish key is passed
        // as 160. The vectors are single blocks, so no chain vector is given.
        cipher->SetupKey(key.data(), static_cast<unsigned>(key.size() * 8), nullptr);
        const Bytes plain = Hex(c.Plain);
        Bytes block(plain.size());
        cipher->EncipherBlock(plain.data(), block.data());
        EXPECT_EQ(block, Hex(c.Cipher)) << c.Name;
        // Input and output are the same buffer here, so this also holds DecipherBlock to working
        // in place.
        cipher->DecipherBlock(block.data(), block.data());
        EXPECT_EQ(block, plain) << c.Name;
    }
}

TEST(DcpBlockCiphersTest, ClassFactsAndSelfChecks)
{
    struct Case {
        CipherMaker Maker;
        int Id;
        const char* Name;
        int MaxKeyBits;
        int BlockBits;
    };
    const Case cases[] = {
        {Make<TDCP_blowfish>(), 5, "Blowfish", 448, 64}, {Make<TDCP_des>(), 23, "DES", 64, 64},
        {Make<TDCP_3des>(), 24, "3DES", 192, 64},        {Make<TDCP_serpent>(), 26, "Serpent", 256, 128},
        {Make<TDCP_twofish>(), 6, "Twofish", 256, 128},  {Make<TDCP_rc6>(), 4, "RC6", 2048, 128},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TDCP_blockcipher> cipher = c.Maker();
        EXPECT_EQ(cipher->AlgorithmId(), c.Id) << c.Name;
        EXPECT_EQ(cipher->AlgorithmName(), c.Name);
        EXPECT_EQ(cipher->MaxKeyBits(), c.MaxKeyBits) << c.Name;
        EXPECT_EQ(cipher->BlockBits(), c.BlockBits) << c.Name;
        // CBC is the mode before any SetCipherMode call. The stream test below relies on that
        // default, as it never sets a mode.
        EXPECT_EQ(cipher->CipherMode(), TDCP_ciphermode::cmCBC) << c.Name;
        // The self-check runs on a cipher that this test has not keyed, so it must not need a key
        // from its caller.
        EXPECT_TRUE(cipher->RunSelfCheck()) << c.Name;
    }
}

// Keys one cipher with a short key and a second one with the same key already extended by hand. If
// the cipher's own extension follows the rule in the table, both hold equivalent keys and encipher
// the same block to the same bytes.
TEST(DcpBlockCiphersTest, KeyExtensionRules)
{
    struct Case {
        const char* Name;
        CipherMaker Maker;
        Bytes Short;
        Bytes Extended; // the same key as the cipher's own rule extends it
    };
    const Bytes k16 = Sequence(16, 7);
    // Key is taken by value, so k16 stays as it is while the tail is appended to the copy.
    auto with = [](Bytes Key, std::initializer_list<uint8_t> Tail) {
        Key.insert(Key.end(), Tail);
        return Key;
    };
    // Serpent marks the end of a short key with one 01 byte and fills up with zeros to 32 bytes:
    // 20 key bytes, the 01, then 11 zeros.
    Bytes serpentExtended = Sequence(20, 7);
    serpentExtended.push_back(0x01);
    serpentExtended.resize(32, 0);
    // Twofish fills with zeros only, up to the next of its key sizes: 20 bytes become 24, not 32.
    Bytes twofishExtended = Sequence(20, 7);
    twofishExtended.resize(24, 0);
    // Blowfish repeats its key cyclically, so the two bytes 3, 10 act like 3, 10, 3, 10 and so on.
    // RC6 loads the key into 32-bit words, so 5 bytes occupy two words and equal the 8 bytes
    // filled up with zeros.
    const Case cases[] = {
        // Triple DES: a 16-byte key is two-key Triple DES (K3 = K1).
        {"3DES two keys", Make<TDCP_3des>(), k16,
         with(k16, {k16[0], k16[1], k16[2], k16[3], k16[4], k16[5], k16[6], k16[7]})},
        // With 20 bytes K3 is the last four bytes and four zeros.
        {"3DES 20 bytes", Make<TDCP_3des>(), Sequence(20, 7), with(Sequence(20, 7), {0, 0, 0, 0})},
        {"DES 4 bytes", Make<TDCP_des>(), Sequence(4, 7), with(Sequence(4, 7), {0, 0, 0, 0})},
        {"Serpent 160 bits", Make<TDCP_serpent>(), Sequence(20, 7), serpentExtended},
        {"Twofish 160 bits", Make<TDCP_twofish>(), Sequence(20, 7), twofishExtended},
        {"Blowfish 2 bytes", Make<TDCP_blowfish>(), Sequence(2, 7), with(Sequence(2, 7), {3, 10, 3, 10, 3, 10})},
        {"RC6 5 bytes", Make<TDCP_rc6>(), Sequence(5, 7), with(Sequence(5, 7), {0, 0, 0})},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TDCP_blockcipher> a = c.Maker();
        std::unique_ptr<TDCP_blockcipher> b = c.Maker();
        a->SetupKey(c.Short.data(), static_cast<unsigned>(c.Short.size() * 8), nullptr);
        b->SetupKey(c.Extended.data(), static_cast<unsigned>(c.Extended.size() * 8), nullptr);
        // 8 bytes for the 64-bit ciphers and 16 for the 128-bit ones; plain, x and y all take this
        // size.
        const size_t block = static_cast<size_t>(a->BlockBits() / 8);
        const Bytes plain = Sequence(block, 13);
        Bytes x(block);
        Bytes y(block);
        a->EncipherBlock(plain.data(), x.data());
        b->EncipherBlock(plain.data(), y.data());
        EXPECT_EQ(x, y) << c.Name;
    }
}

namespace {

// The modes as the base describes them, from single-block enciphering only.
Bytes ReferenceEncrypt(TDCP_blockcipher& Keyed, TDCP_ciphermode Mode, Bytes Vector, const Bytes& Plain)
{
    // The chain vector is one block long, so its size gives the block size. Vector is a copy, and
    // the changes below do not reach the caller's vector, which is used again for the next mode.
    const size_t n = Vector.size();
    // Takes its block by value and returns the result, so Vector changes only where a branch
    // assigns to it. This is the only call made on Keyed: its own chaining methods play no part in
    // the expected bytes.
    auto encipher = [&](Bytes Block) {
        Keyed.EncipherBlock(Block.data(), Block.data());
        return Block;
    };
    Bytes out(Plain.size());
    size_t done = 0;
    // Handled apart because it advances by one byte, not by one block. Only the first byte of the
    // enciphered vector is used; then the vector drops its first byte and takes the new cipher
    // byte at its end. A partial block needs no special case.
    if (Mode == TDCP_ciphermode::cmCFB8bit) {
        for (; done < Plain.size(); ++done) {
            out[done] = static_cast<uint8_t>(Plain[done] ^ encipher(Vector)[0]);
            Vector.erase(Vector.begin());
            Vector.push_back(out[done]);
        }
        return out;
    }
    // With 20 bytes, count is 8, 8, 4 for 8-byte blocks and 16, 4 for 16-byte blocks. Only the
    // last round can be partial.
    for (; done < Plain.size(); done += n) {
        const size_t count = std::min(n, Plain.size() - done);
        const bool whole = count == n;
        Bytes key;
        switch (Mode) {
        case TDCP_ciphermode::cmCBC:
            // Plain CBC: the block is XORed with the vector and enciphered, and the cipher block
            // becomes the next vector.
            if (whole) {
                Bytes block(Plain.begin() + done, Plain.begin() + done + n);
                for (size_t i = 0; i < n; ++i) {
                    block[i] ^= Vector[i];
                }
                Vector = encipher(block);
                std::copy(Vector.begin(), Vector.end(), out.begin() + done);
                // Inside the switch, continue goes on with the for loop. It skips the XOR step
                // below, which would run with an empty key since the output is already written.
                continue;
            }
            // A partial tail cannot be enciphered as a block without growing. The vector is
            // enciphered once more and XORed over the tail, so the output keeps the length of the
            // input.
            key = Vector = encipher(Vector);
            break;
        case TDCP_ciphermode::cmCFBblock:
        case TDCP_ciphermode::cmOFB:
            // Both modes XOR the text with the enciphered vector. They part only after the XOR:
            // OFB keeps this key block as its next vector, while CFB replaces it with the cipher
            // block.
            key = Vector = encipher(Vector);
            break;
        case TDCP_ciphermode::cmCTR:
            // The counter is enciphered before it is increased, so the first key block comes from
            // the starting vector itself.
            key = encipher(Vector);
            // Adds one to the vector as a big-endian number: the last byte first, going on to the
            // byte before it only when the current one wraps to 0. An ending 00 FF becomes 01 00,
            // and a vector of all FF becomes all zeros.
            for (size_t i = n; i-- > 0;) {
                if (++Vector[i] != 0) {
                    break;
                }
            }
            break;
        case TDCP_ciphermode::cmCFB8bit:
            // Not reached, as this mode has returned above.
            break;
        }
        for (size_t i = 0; i < count; ++i) {
            out[done + i] = static_cast<uint8_t>(Plain[done + i] ^ key[i]);
        }
        // The feedback needs a whole cipher block. After a partial one the loop ends, so the
        // vector is not used again.
        if (Mode == TDCP_ciphermode::cmCFBblock && whole) {
            std::copy(out.begin() + done, out.begin() + done + n, Vector.begin());
        }
    }
    return out;
}

} // namespace

TEST(DcpBlockCiphersTest, ModesOverBothBlockSizes)
{
    // Blowfish and Triple DES have 64-bit blocks, the other three 128-bit blocks, so both chaining
    // bases run through all five modes.
    const CipherMaker makers[] = {Make<TDCP_blowfish>(), Make<TDCP_3des>(), Make<TDCP_twofish>(), Make<TDCP_rc6>(),
                                  Make<TDCP_rijndael>()};
    const TDCP_ciphermode modes[] = {TDCP_ciphermode::cmCBC, TDCP_ciphermode::cmCFB8bit, TDCP_ciphermode::cmCFBblock,
                                     TDCP_ciphermode::cmOFB, TDCP_ciphermode::cmCTR};
    const Bytes key = Sequence(20, 11);
    for (const CipherMaker& maker : makers) {
        // Keyed once per cipher and shared by the modes. The ciphers under test are built anew for
        // each mode, so that each starts from the same chain vector.
        std::unique_ptr<TDCP_blockcipher> reference = maker();
        reference->SetupKey(key.data(), 160, nullptr);
        const size_t n = static_cast<size_t>(reference->BlockBits() / 8);
        const std::string name = reference->AlgorithmName();

        // Without a vector the chain starts at E(0).
        Bytes zero(n, 0);
        Bytes expectedVector(n);
        reference->EncipherBlock(zero.data(), expectedVector.data());
        Bytes stored(n);
        reference->StoreChainVector(stored.data());
        EXPECT_EQ(stored, expectedVector) << name;

        for (TDCP_ciphermode mode : modes) {
            const std::string label = name + " mode " + std::to_string(static_cast<int>(mode));
            // 20 bytes: a whole number of blocks and a partial one for both block sizes,
            // in one call and in two (the first one block long).
            const Bytes plain = Sequence(20, 5);
            const Bytes expected = ReferenceEncrypt(*reference, mode, expectedVector, plain);
            std::unique_ptr<TDCP_blockcipher> one = maker();
            one->SetupKey(key.data(), 160, nullptr);
            one->SetCipherMode(mode);
            Bytes whole(plain.size());
            one->EncryptData(plain.data(), whole.data(), plain.size());
            EXPECT_EQ(whole, expected) << label;

            std::unique_ptr<TDCP_blockcipher> two = maker();
            two->SetupKey(key.data(), 160, nullptr);
            two->SetCipherMode(mode);
            // Enciphers in place, and the second call must go on from the chain vector that the
            // first one left. The pieces are 8 and 12 bytes for the small block, 16 and 4 for the
            // large one.
            Bytes split(plain);
            two->EncryptData(split.data(), split.data(), n);
            two->EncryptData(split.data() + n, split.data() + n, plain.size() - n);
            EXPECT_EQ(split, expected) << label;

            std::unique_ptr<TDCP_blockcipher> back = maker();
            back->SetupKey(key.data(), 160, nullptr);
            back->SetCipherMode(mode);
            // Overwrites whole, so it has to come after the comparison of whole with the expected
            // bytes.
            back->DecryptData(whole.data(), whole.data(), whole.size());
            EXPECT_EQ(whole, plain) << label;
        }
    }
}

TEST(DcpBlockCiphersTest, CounterWrapsAndStreamsEqualOneCall)
{
    // The 64-bit counter FF..FF wraps to zeros.
    TDCP_blowfish counter;
    const Bytes key = Sequence(20, 3);
    const Bytes ones(8, 0xFF);
    // Here the starting vector is given, so the counter begins at exactly these bytes instead of
    // E(0).
    counter.SetupKey(key.data(), 160, ones.data());
    Bytes data(8, 0);
    // Eight bytes are one block, so the counter steps exactly once, and the carry has to run
    // through all eight bytes.
    counter.EncryptCtrMode(data.data(), data.data(), data.size());
    Bytes vector(8);
    counter.StoreChainVector(vector.data());
    EXPECT_EQ(vector, Bytes(8, 0));

    // 20,000 bytes through the stream in chunks equal one call, each way, for both sizes.
    const Bytes plain = Sequence(20000, 7);
    const CipherMaker makers[] = {Make<TDCP_blowfish>(), Make<TDCP_serpent>()};
    for (const CipherMaker& maker : makers) {
        std::unique_ptr<TDCP_blockcipher> direct = maker();
        direct->SetupKeyFromText("pass phrase", &TDCP_sha1::Create);
        Bytes expected(plain.size());
        direct->EncryptData(plain.data(), expected.data(), plain.size());

        std::unique_ptr<TDCP_blockcipher> streamed = maker();
        streamed->SetupKeyFromText("pass phrase", &TDCP_sha1::Create);
        TKsMemoryStream source(plain);
        TKsMemoryStream dest;
        EXPECT_EQ(streamed->EncryptStream(source, dest, static_cast<int64_t>(plain.size())), 20000);
        EXPECT_EQ(dest.Bytes(), expected) << streamed->AlgorithmName();

        // Encrypting has moved the chain on. Decryption has to begin at the same starting vector,
        // or the first CBC block would come out wrong; the key itself stays in place.
        streamed->RestartChain();
        TKsMemoryStream encrypted(expected);
        TKsMemoryStream decrypted;
        // Asking for more than there is reads what there is.
        EXPECT_EQ(streamed->DecryptStream(encrypted, decrypted, 30000), 20000);
        EXPECT_EQ(decrypted.Bytes(), plain) << streamed->AlgorithmName();
    }
}

TEST(DcpBlockCiphersTest, UnkeyedCiphersAndBadKeysAreRefused)
{
    // 64 bytes cover the longest key length taken from this buffer, the 452 bits at the end of the
    // test.
    const Bytes key = Sequence(64, 1);
    // Sixteen bytes are a whole number of blocks for both sizes, so a refusal cannot be put down
    // to the length of the data.
    uint8_t block[16] = {};
    const CipherMaker makers[] = {Make<TDCP_blowfish>(), Make<TDCP_des>(),     Make<TDCP_3des>(),
                                  Make<TDCP_serpent>(),  Make<TDCP_twofish>(), Make<TDCP_rc6>()};
    using Operation = std::function<void(TDCP_blockcipher&)>;
    const std::pair<const char*, Operation> operations[] = {
        {"RestartChain", [](TDCP_blockcipher& c) { c.RestartChain(); }},
        {"LoadChainVector", [&](TDCP_blockcipher& c) { c.LoadChainVector(block); }},
        {"StoreChainVector", [&](TDCP_blockcipher& c) { c.StoreChainVector(block); }},
        {"EncipherBlock", [&](TDCP_blockcipher& c) { c.EncipherBlock(block, block); }},
        {"EncryptCbcMode", [&](TDCP_blockcipher& c) { c.EncryptCbcMode(block, block, 16); }},
        {"DecryptCbcMode", [&](TDCP_blockcipher& c) { c.DecryptCbcMode(block, block, 16); }},
        {"EncryptCfb8Mode", [&](TDCP_blockcipher& c) { c.EncryptCfb8Mode(block, block, 1); }},
        {"DecryptCfbBlockMode", [&](TDCP_blockcipher& c) { c.DecryptCfbBlockMode(block, block, 16); }},
        {"EncryptOfbMode", [&](TDCP_blockcipher& c) { c.EncryptOfbMode(block, block, 16); }},
        {"DecryptCtrMode", [&](TDCP_blockcipher& c) { c.DecryptCtrMode(block, block, 16); }},
    };
    for (const CipherMaker& maker : makers) {
        // The two ways of having no key: never keyed, and keyed then wiped. Both must refuse each
        // operation with the same message.
        std::unique_ptr<TDCP_blockcipher> fresh = maker();
        std::unique_ptr<TDCP_blockcipher> wiped = maker();
        // 64 bits is a length that all six ciphers take, so the later refusals come from WipeKey
        // and not from a failed setup.
        wiped->SetupKey(key.data(), 64, nullptr);
        wiped->WipeKey();
        EXPECT_FALSE(wiped->Initialized());
        // Plain names, not a structured binding: the lambdas below capture them, which clang
        // before 16 does not accept for a binding.
        for (const auto& operation : operations) {
            const char* name = operation.first;
            const Operation& run = operation.second;
            EXPECT_EQ(Raised([&] { run(*fresh); }), "Cipher not initialized") << fresh->AlgorithmName() << " " << name;
            EXPECT_EQ(Raised([&] { run(*wiped); }), "Cipher not initialized") << wiped->AlgorithmName() << " " << name;
        }
        // Too long for every one of them.
        const unsigned tooLong = static_cast<unsigned>(fresh->MaxKeyBits()) + 8;
        // The buffer is one byte longer than the key it stands for, so even a cipher that read the
        // refused key would stay inside it.
        Bytes longKey(tooLong / 8 + 1, 1);
        EXPECT_EQ(Raised([&] { fresh->SetupKey(longKey.data(), tooLong, nullptr); }), "Invalid key size")
            << fresh->AlgorithmName();
        // A refused key must not leave the cipher half set up.
        EXPECT_FALSE(fresh->Initialized());
    }

    // Blowfish: 0, 130 and 452 bits, and a key without a whole byte.
    for (unsigned bits : {0U, 130U, 452U, 4U}) {
        TDCP_blowfish cipher;
        EXPECT_EQ(Raised([&] { cipher.SetupKey(key.data(), bits, nullptr); }), "Invalid key size") << bits;
        EXPECT_FALSE(cipher.Initialized()) << bits;
    }
}
