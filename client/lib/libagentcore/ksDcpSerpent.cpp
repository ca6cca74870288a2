/*
 * Runs Serpent through nettle, with the expanded key kept in FSchedule. ExpandKey fills that
 * schedule, the block methods use it for single blocks, and the CBC methods use it for runs of
 * blocks that also advance the base's chaining vector FCV.
 */
#include "ksDcpSerpent.h"

#include <nettle/serpent.h>

#include "ksDcpNettle.h"
#include "ksDcpVectors.h"

namespace {

// nettle's CBC takes an untyped context, so the typed block functions are wrapped instead of cast
// to another function type.
nettle_cipher_func* const kEncrypt = &KsNettleBlocks<serpent_ctx, &serpent_encrypt>;
nettle_cipher_func* const kDecrypt = &KsNettleBlocks<serpent_ctx, &serpent_decrypt>;

// NESSIE, set 1, vector 0 of the 128 and the 256-bit keys.
const TKsCipherVector<16> kVectors[] = {
    {{0x80},
     128,
     {0},
     {0x26, 0x4E, 0x54, 0x81, 0xEF, 0xF4, 0x2A, 0x46, 0x06, 0xAB, 0xDA, 0x06, 0xC0, 0xBF, 0xDA, 0x3D}},
    {{0x80},
     256,
     {0},
     {0xA2, 0x23, 0xAA, 0x12, 0x88, 0x46, 0x3C, 0x0E, 0x2B, 0xE3, 0x8E, 0xBD, 0x82, 0x56, 0x16, 0xC0}},
};

} // namespace

TDCP_serpent::TDCP_serpent() : FSchedule(std::make_unique<serpent_ctx>())
{
    KsWipeSecret(FSchedule.get(), 0, sizeof(serpent_ctx));
}

TDCP_serpent::~TDCP_serpent()
{
    // The wipe must come before the members are destroyed, as it writes through FSchedule.
    WipeKey();
}

bool TDCP_serpent::RunSelfCheck() const
{
    return KsCheckVectors<TDCP_serpent, 16>(kVectors);
}

void TDCP_serpent::ExpandKey(const void* Key, unsigned Bits)
{
    // Bits must be at most 256, the size of this buffer.
    uint8_t key[SERPENT_MAX_KEY_SIZE] = {};
    const size_t bytes = Bits / 8;
    std::memcpy(key, Key, bytes);
    // A 16-byte key gets 0x01 at key[16] and zeros after it; a 32-byte key has no room for the
    // mark and needs none. The mark keeps a short key distinct from the same key with zero bytes
    // appended.
    if (bytes < sizeof key) {
        key[bytes] = 0x01;
    }
    serpent_set_key(FSchedule.get(), sizeof key, key);
    KsWipeSecret(key, 0, sizeof key);
}

void TDCP_serpent::WipeKey()
{
    KsWipeSecret(FSchedule.get(), 0, sizeof(serpent_ctx));
    TDCP_blockcipher128::WipeKey();
}

void TDCP_serpent::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    serpent_encrypt(FSchedule.get(), 16, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_serpent::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    serpent_decrypt(FSchedule.get(), 16, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_serpent::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcEncrypt(FSchedule.get(), kEncrypt, 16, FCV, In, Out, Count);
}

void TDCP_serpent::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcDecrypt(FSchedule.get(), kDecrypt, 16, FCV, In, Out, Count);
}
