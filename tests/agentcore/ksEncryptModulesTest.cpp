// The encryption modules: blocks of any length round-trip and keep their length, the bytes are
// those of a fresh cipher keyed from the pass phrase and run through EncryptStream, and
// "rijndael" is AES-192-CBC as OpenSSL computes it.
#include "ksEncryptModules.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

// The seed fixes the bytes, so a failure can be repeated. Each byte is the low 8 bits of one draw.
Bytes Random(size_t Size, unsigned Seed)
{
    std::mt19937 random(Seed);
    Bytes bytes(Size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Reserves one byte more than the data, so that an empty block still asks for some memory. The
// length is not recorded here; callers carry it in a variable of their own.
void Put(TKsBlockBuffer& Block, const Bytes& Data)
{
    uint8_t* data = Block.Reserve(Data.size() + 1);
    std::copy(Data.begin(), Data.end(), data);
}

Bytes Take(const TKsBlockBuffer& Block, size_t Size)
{
    return Bytes(Block.Data(), Block.Data() + Size);
}

// Pairs a module's name with the cipher it should use, so that the expected bytes can be computed
// without going through the module.
struct TModule {
    const char* Name;
    TKsCipherClass Class;
};

const TModule kModules[] = {
    {"blowfish", &KsMakeCipher<TDCP_blowfish>}, {"rijndael", &KsMakeCipher<TDCP_rijndael>},
    {"serpent", &KsMakeCipher<TDCP_serpent>},   {"des", &KsMakeCipher<TDCP_des>},
    {"3des", &KsMakeCipher<TDCP_3des>},         {"rc6", &KsMakeCipher<TDCP_rc6>},
    {"twofish", &KsMakeCipher<TDCP_twofish>},
};

// What the stored bytes must be: a new cipher keyed from the pass phrase, the block run
// through EncryptStream in 8192-byte chunks.
Bytes FreshStream(TKsCipherClass Class, const std::string& PassPhrase, const Bytes& Plain)
{
    std::unique_ptr<TDCP_blockcipher> cipher = Class();
    cipher->SetupKeyFromText(PassPhrase, &TDCP_sha1::Create);
    TKsMemoryStream source(Plain);
    TKsMemoryStream dest;
    cipher->EncryptStream(source, dest, static_cast<int64_t>(Plain.size()));
    return dest.Bytes();
}

} // namespace

TEST(EncryptModulesTest, BlocksRoundTripAtTheirLengthWithTheBytesOfAFreshCipher)
{
    // One workspace for all: kept ciphers are restarted, or keyed again for another phrase.
    TKsModuleWorkspace work;
    // The empty phrase comes back at the end, so a kept cipher has to be keyed again for a phrase
    // it has used before.
    const std::string phrases[] = {"", "correct horse battery staple", ""};
    // 13 bytes end in a partial block for both block sizes. 20001 bytes take chunks of 8192, 8192
    // and 3617, leaving one byte after the last whole block. The second 13 shows that a large
    // block leaves nothing behind in the workspace.
    const size_t sizes[] = {13, 0, 20001, 13};
    for (const TModule& m : kModules) {
        const TKsEncryptAlgo* module = FindEncryptAlgo(m.Name);
        ASSERT_NE(module, nullptr) << m.Name;
        for (const std::string& phrase : phrases) {
            for (size_t size : sizes) {
                const std::string label = std::string(m.Name) + " '" + phrase + "' " + std::to_string(size);
                const Bytes plain = Random(size, static_cast<unsigned>(size));
                TKsBlockBuffer block;
                Put(block, plain);
                size_t stored = size;
                ASSERT_TRUE(module->Encrypt(work, block, stored, phrase)) << label;
                EXPECT_EQ(stored, size) << label;
                EXPECT_EQ(Take(block, stored), FreshStream(m.Class, phrase, plain)) << label;
                // An empty block is equal to its plain text, so a difference can only be asked for
                // when there are bytes.
                if (size > 0) {
                    EXPECT_NE(Take(block, stored), plain) << label;
                }
                ASSERT_TRUE(module->Decrypt(work, block, stored, phrase)) << label;
                EXPECT_EQ(Take(block, stored), plain) << label;
            }
        }
    }
    // Wiped keys are keyed again on the next block.
    work.WipeKeys();
    const Bytes plain = Random(13, 13);
    TKsBlockBuffer block;
    Put(block, plain);
    size_t size = 13;
    ASSERT_TRUE(FindEncryptAlgo("twofish")->Encrypt(work, block, size, "x"));
    EXPECT_EQ(Take(block, size), FreshStream(&KsMakeCipher<TDCP_twofish>, "x", plain));
}

TEST(EncryptModulesTest, RijndaelIsAes192CbcWithTheDigestAndZeroBlockVector)
{
    const std::string phrase = "pass phrase";
    const Bytes plain = Random(64 * 1024, 3);

    // SHA-1 fills 20 of the 24 bytes. The last four stay zero, which makes up the 192-bit key.
    uint8_t key[24] = {};
    TDCP_sha1 sha1;
    sha1.StartDigest();
    sha1.AddText(phrase);
    sha1.FinishDigest(key);
    uint8_t vector[16] = {};
    int length = 0;
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ecb, EVP_aes_192_ecb(), nullptr, key, nullptr), 1);
    // Enciphers the zero block in place, which gives E(0), the vector the chain starts from when
    // none is supplied.
    ASSERT_EQ(EVP_EncryptUpdate(ecb, vector, &length, vector, 16), 1);
    EVP_CIPHER_CTX_free(ecb);

    Bytes expected(plain.size());
    EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(cbc, EVP_aes_192_cbc(), nullptr, key, vector), 1);
    EVP_CIPHER_CTX_set_padding(cbc, 0);
    // 65536 bytes are 4096 whole blocks of 16, so this one call delivers the complete ciphertext
    // and no final call is needed.
    ASSERT_EQ(EVP_EncryptUpdate(cbc, expected.data(), &length, plain.data(), static_cast<int>(plain.size())), 1);
    EVP_CIPHER_CTX_free(cbc);

    TKsModuleWorkspace work;
    TKsBlockBuffer block;
    Put(block, plain);
    size_t size = plain.size();
    ASSERT_TRUE(FindEncryptAlgo("rijndael")->Encrypt(work, block, size, phrase));
    EXPECT_EQ(Take(block, size), expected);
}
