/*
 * Puts nettle's Blowfish behind the 64-bit block cipher base. ExpandKey turns the caller's key
 * into the schedule in FSchedule, which the single-block calls and the CBC runs then read; the CBC
 * runs also work on the chaining value FCV. The constructor and WipeKey overwrite the schedule
 * with 0xFF, so a key has to be expanded again after a wipe.
 */
#include "ksDcpBlowfish.h"

#include <cstring>

#include <nettle/blowfish.h>

#include "ksDcpNettle.h"
#include "ksDcpVectors.h"

namespace {

nettle_cipher_func* const kEncrypt = &KsNettleBlocks<blowfish_ctx, &blowfish_encrypt>;
nettle_cipher_func* const kDecrypt = &KsNettleBlocks<blowfish_ctx, &blowfish_decrypt>;

const TKsCipherVector<8> kVectors[] = {
    {{0}, 64, {0}, {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}},
    {{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69,
      0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F, 0x00, 0x11, 0x22, 0x33},
     160,
     {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
     {0x10, 0x85, 0x1C, 0x0E, 0x38, 0x58, 0xDA, 0x9F}},
};

} // namespace

TDCP_blowfish::TDCP_blowfish() : FSchedule(std::make_unique<blowfish_ctx>())
{
    KsWipeSecret(FSchedule.get(), 0xFF, sizeof(blowfish_ctx));
}

TDCP_blowfish::~TDCP_blowfish()
{
    // Has to run in this body, while FSchedule still owns the memory; the member is released right
    // after it.
    WipeKey();
}

bool TDCP_blowfish::RunSelfCheck() const
{
    return KsCheckVectors<TDCP_blowfish, 8>(kVectors);
}

void TDCP_blowfish::ExpandKey(const void* Key, unsigned Bits)
{
    const size_t bytes = Bits / 8;
    // A 7-bit key gives zero bytes here, and the loop below would then never advance.
    if (bytes == 0) {
        throw EDCP_cipher("Invalid key size");
    }
    uint8_t key[BLOWFISH_MAX_KEY_SIZE];
    size_t length = 0;
    // A 5-byte key is copied twice to make 10 bytes, one of 8 or more just once. The buffer holds
    // 56 bytes, so Bits must not exceed 448.
    do {
        std::memcpy(key + length, Key, bytes);
        length += bytes;
    } while (length < BLOWFISH_MIN_KEY_SIZE);
    blowfish_set_key(FSchedule.get(), length, key);
    KsWipeSecret(key, 0, sizeof key);
}

void TDCP_blowfish::WipeKey()
{
    KsWipeSecret(FSchedule.get(), 0xFF, sizeof(blowfish_ctx));
    TDCP_blockcipher64::WipeKey();
}

void TDCP_blowfish::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    blowfish_encrypt(FSchedule.get(), 8, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_blowfish::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    blowfish_decrypt(FSchedule.get(), 8, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_blowfish::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcEncrypt(FSchedule.get(), kEncrypt, 8, FCV, In, Out, Count);
}

void TDCP_blowfish::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcDecrypt(FSchedule.get(), kDecrypt, 8, FCV, In, Out, Count);
}
