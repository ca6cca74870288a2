/*
 * Runs AES through four OpenSSL contexts, ECB and CBC in each direction, all keyed together by
 * ExpandKey, which has to come before any transform. Single blocks use the ECB contexts and longer
 * CBC runs the CBC contexts. The chaining vector lives in FCV: each CBC run here loads it into the
 * context and afterwards stores the run's last ciphertext block back, so a message may be split
 * over several calls. Failed keying or transforms surface as EDCP_blockcipher.
 */
#include "ksDcpRijndael.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <openssl/evp.h>

namespace {

// Serves both directions and modes, since the context holds them. With padding off, an update over
// whole blocks writes as many bytes as it reads, so length is not looked at and no final call is
// made.
void RunBlocks(EVP_CIPHER_CTX* Context, const uint8_t* In, uint8_t* Out, size_t Count)
{
    // EVP takes int lengths; the callers cut their runs below that.
    int length = 0;
    if (Count > static_cast<size_t>(INT_MAX / 16) ||
        EVP_CipherUpdate(Context, Out, &length, In, static_cast<int>(Count * 16)) != 1) {
        throw EDCP_blockcipher("Rijndael block transform failed");
    }
}

} // namespace

TDCP_rijndael::TDCP_rijndael()
    : FEncipher(EVP_CIPHER_CTX_new()), FDecipher(EVP_CIPHER_CTX_new()), FCbcEncipher(EVP_CIPHER_CTX_new()),
      FCbcDecipher(EVP_CIPHER_CTX_new())
{
    // The destructor does not run when a constructor throws, so the contexts that were created are
    // freed here; EVP_CIPHER_CTX_free ignores null.
    if (FEncipher == nullptr || FDecipher == nullptr || FCbcEncipher == nullptr || FCbcDecipher == nullptr) {
        EVP_CIPHER_CTX_free(FEncipher);
        EVP_CIPHER_CTX_free(FDecipher);
        EVP_CIPHER_CTX_free(FCbcEncipher);
        EVP_CIPHER_CTX_free(FCbcDecipher);
        throw std::bad_alloc();
    }
}

TDCP_rijndael::~TDCP_rijndael()
{
    EVP_CIPHER_CTX_free(FEncipher);
    EVP_CIPHER_CTX_free(FDecipher);
    EVP_CIPHER_CTX_free(FCbcEncipher);
    EVP_CIPHER_CTX_free(FCbcDecipher);
}

bool TDCP_rijndael::RunSelfCheck() const
{
    // FIPS-197 appendix C: one plaintext under the keys 00 01 02 ... of 16, 24 and 32 bytes.
    static const uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    static const uint8_t kCipher[3][16] = {
        {0x69, 0xC4, 0xE0, 0xD8, 0x6A, 0x7B, 0x04, 0x30, 0xD8, 0xCD, 0xB7, 0x80, 0x70, 0xB4, 0xC5, 0x5A},
        {0xDD, 0xA9, 0x7C, 0xA4, 0x86, 0x4C, 0xDF, 0xE0, 0x6E, 0xAF, 0x70, 0xA0, 0xEC, 0x0D, 0x71, 0x91},
        {0x8E, 0xA2, 0xB7, 0xCA, 0x51, 0x67, 0x45, 0xBF, 0xEA, 0xFC, 0x49, 0x90, 0x4B, 0x49, 0x60, 0x89},
    };
    try {
        uint8_t key[32];
        for (uint8_t i = 0; i < 32; ++i) {
            key[i] = i;
        }
        for (unsigned k = 0; k < 3; ++k) {
            // A separate cipher leaves the key of the object being checked untouched; k = 0, 1, 2
            // gives 128, 192 and 256 bits.
            TDCP_rijndael cipher;
            cipher.SetupKey(key, 128 + 64 * k, nullptr);
            uint8_t block[16];
            cipher.EncipherBlock(kPlain, block);
            if (std::memcmp(block, kCipher[k], 16) != 0) {
                return false;
            }
            cipher.DecipherBlock(block, block);
            if (std::memcmp(block, kPlain, 16) != 0) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

void TDCP_rijndael::ExpandKey(const void* Key, unsigned Bits)
{
    uint8_t key[32] = {};
    // Bits is rounded down to whole bytes and must not exceed 256, the size of the buffer: 135
    // bits give 16 bytes and AES-128, 136 give 17 and AES-192.
    const size_t bytes = Bits / 8;
    std::memcpy(key, Key, bytes);

    const EVP_CIPHER* algorithm = nullptr;
    const EVP_CIPHER* chained = nullptr;
    if (bytes <= 16) {
        algorithm = EVP_aes_128_ecb();
        chained = EVP_aes_128_cbc();
        FRounds = 10;
    } else if (bytes <= 24) {
        algorithm = EVP_aes_192_ecb();
        chained = EVP_aes_192_cbc();
        FRounds = 12;
    } else {
        algorithm = EVP_aes_256_ecb();
        chained = EVP_aes_256_cbc();
        FRounds = 14;
    }
    const uint8_t noVector[16] = {};
    // Padding must be off, or a deciphering update would hold back its last block and a
    // single-block call would return nothing. noVector only fills the argument, as FCV is loaded
    // before each CBC run.
    const bool keyed = EVP_EncryptInit_ex(FEncipher, algorithm, nullptr, key, nullptr) == 1 &&
                       EVP_DecryptInit_ex(FDecipher, algorithm, nullptr, key, nullptr) == 1 &&
                       EVP_EncryptInit_ex(FCbcEncipher, chained, nullptr, key, noVector) == 1 &&
                       EVP_DecryptInit_ex(FCbcDecipher, chained, nullptr, key, noVector) == 1 &&
                       EVP_CIPHER_CTX_set_padding(FEncipher, 0) == 1 && EVP_CIPHER_CTX_set_padding(FDecipher, 0) == 1 &&
                       EVP_CIPHER_CTX_set_padding(FCbcEncipher, 0) == 1 &&
                       EVP_CIPHER_CTX_set_padding(FCbcDecipher, 0) == 1;
    // Comes before the result is tested, so the key copy is also wiped when the method throws.
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed) {
        FRounds = 0;
        throw EDCP_blockcipher("Rijndael key schedule could not be built");
    }
}

void TDCP_rijndael::WipeKey()
{
    // A reset clears key and padding setting but keeps the context allocated, so ExpandKey can key
    // it again.
    EVP_CIPHER_CTX_reset(FEncipher);
    EVP_CIPHER_CTX_reset(FDecipher);
    EVP_CIPHER_CTX_reset(FCbcEncipher);
    EVP_CIPHER_CTX_reset(FCbcDecipher);
    FRounds = 0;
    TDCP_blockcipher128::WipeKey();
}

void TDCP_rijndael::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    RunBlocks(FEncipher, static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out), 1);
}

void TDCP_rijndael::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    RunBlocks(FDecipher, static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out), 1);
}

// Setting the vector of the CBC context costs about what a few single blocks do, so short
// runs (the channel cipher's one-block calls) stay with the single-block path.
constexpr size_t kShortRun = 4;

void TDCP_rijndael::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    if (Count < kShortRun) {
        TDCP_blockcipher128::EncryptCbcBlocks(In, Out, Count);
        return;
    }
    constexpr size_t kRun = static_cast<size_t>(INT_MAX / 16);
    while (Count > 0) {
        // With a 32-bit int, 134217737 blocks make one run of 134217727 and one of 10.
        const size_t blocks = std::min(Count, kRun);
        // Null cipher and key keep the schedule from ExpandKey and replace only the vector.
        if (EVP_EncryptInit_ex(FCbcEncipher, nullptr, nullptr, nullptr, FCV) != 1) {
            throw EDCP_blockcipher("Rijndael block transform failed");
        }
        RunBlocks(FCbcEncipher, In, Out, blocks);
        // For 6 blocks the last one lies at offset 80. Out holds ciphertext even when it is the
        // same buffer as In.
        std::memcpy(FCV, Out + (blocks - 1) * 16, 16);
        In += blocks * 16;
        Out += blocks * 16;
        Count -= blocks;
    }
}

void TDCP_rijndael::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    if (Count < kShortRun) {
        TDCP_blockcipher128::DecryptCbcBlocks(In, Out, Count);
        return;
    }
    constexpr size_t kRun = static_cast<size_t>(INT_MAX / 16);
    while (Count > 0) {
        const size_t blocks = std::min(Count, kRun);
        // The next vector is the run's last ciphertext block, kept before Out (maybe In)
        // is written.
        uint8_t next[16];
        std::memcpy(next, In + (blocks - 1) * 16, 16);
        if (EVP_DecryptInit_ex(FCbcDecipher, nullptr, nullptr, nullptr, FCV) != 1) {
            throw EDCP_blockcipher("Rijndael block transform failed");
        }
        RunBlocks(FCbcDecipher, In, Out, blocks);
        // Stored only after the run succeeded, so a throw leaves FCV at the vector the run began
        // with.
        std::memcpy(FCV, next, 16);
        In += blocks * 16;
        Out += blocks * 16;
        Count -= blocks;
    }
}
