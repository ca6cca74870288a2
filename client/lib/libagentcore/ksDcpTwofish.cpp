/*
 * Runs Twofish through nettle, with the expanded key kept in FSchedule. ExpandKey must fill the
 * schedule before blocks are processed; WipeKey overwrites it and then lets the base clear its own
 * state. Single blocks go straight to nettle's block functions, while CBC runs go through its CBC
 * routines and share the base's chaining vector FCV.
 */
#include "ksDcpTwofish.h"

#include <nettle/twofish.h>

#include "ksDcpNettle.h"
#include "ksDcpVectors.h"

namespace {

nettle_cipher_func* const kEncrypt = &KsNettleBlocks<twofish_ctx, &twofish_encrypt>;
nettle_cipher_func* const kDecrypt = &KsNettleBlocks<twofish_ctx, &twofish_decrypt>;

// The algorithm paper's vectors: the all-zero plain block under a zero 128-bit key and
// under the 192 and 256-bit keys 0123456789ABCDEF FEDCBA9876543210 0011....
const TKsCipherVector<16> kVectors[] = {
    {{0}, 128, {0}, {0x9F, 0x58, 0x9F, 0x5C, 0xF6, 0x12, 0x2C, 0x32, 0xB6, 0xBF, 0xEC, 0x2F, 0x2A, 0xE8, 0xC3, 0x5A}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
      0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
     192,
     {0},
     {0xCF, 0xD1, 0xD2, 0xE5, 0xA9, 0xBE, 0x9C, 0xDF, 0x50, 0x1F, 0x13, 0xB8, 0x92, 0xBD, 0x22, 0x48}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
     256,
     {0},
     {0x37, 0x52, 0x7B, 0xE0, 0x05, 0x23, 0x34, 0xB8, 0x9F, 0x0C, 0xFC, 0xCA, 0xE8, 0x7C, 0xFA, 0x20}},
};

} // namespace

TDCP_twofish::TDCP_twofish() : FSchedule(std::make_unique<twofish_ctx>())
{
    // The same fill as in WipeKey, so a new object and a wiped one hold the same schedule bytes.
    KsWipeSecret(FSchedule.get(), 0xFF, sizeof(twofish_ctx));
}

TDCP_twofish::~TDCP_twofish()
{
    WipeKey();
}

bool TDCP_twofish::RunSelfCheck() const
{
    return KsCheckVectors<TDCP_twofish, 16>(kVectors);
}

void TDCP_twofish::ExpandKey(const void* Key, unsigned Bits)
{
    // The zeros are the padding for short keys. Bits must be at most 256, the size of this buffer.
    uint8_t key[TWOFISH_MAX_KEY_SIZE] = {};
    const size_t bytes = Bits / 8;
    std::memcpy(key, Key, bytes);
    // The length matters as well as the bytes, since Twofish builds a different schedule for each
    // of the three sizes. A 17-byte key is passed as 24 bytes, seven of them zero; an empty key is
    // passed as 16 zero bytes.
    const size_t length = bytes <= 16 ? 16 : bytes <= 24 ? 24 : 32;
    twofish_set_key(FSchedule.get(), length, key);
    KsWipeSecret(key, 0, sizeof key);
}

void TDCP_twofish::WipeKey()
{
    KsWipeSecret(FSchedule.get(), 0xFF, sizeof(twofish_ctx));
    TDCP_blockcipher128::WipeKey();
}

void TDCP_twofish::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    twofish_encrypt(FSchedule.get(), 16, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_twofish::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    twofish_decrypt(FSchedule.get(), 16, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_twofish::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    // FCV is left at the last ciphertext block, so a run of one block followed by a run of two
    // gives the same bytes as one run of three.
    KsNettleCbcEncrypt(FSchedule.get(), kEncrypt, 16, FCV, In, Out, Count);
}

void TDCP_twofish::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcDecrypt(FSchedule.get(), kDecrypt, 16, FCV, In, Out, Count);
}
