/*
 * Puts nettle's DES and Triple DES behind the 64-bit block cipher base. In both classes ExpandKey
 * lays the key into a fixed, zero-padded buffer, builds the schedule in FSchedule from it and
 * wipes the buffer. Single-block calls check for a key and then use that schedule directly, while
 * CBC runs hand it to the shared helpers with an adapter and the chaining value FCV. WipeKey
 * clears the schedule, so a key must be expanded again afterwards.
 */
#include "ksDcpDes.h"

#include <algorithm>

#include <nettle/des.h>

#include "ksDcpNettle.h"
#include "ksDcpVectors.h"

namespace {

// The CBC helpers take a cipher with an untyped context, so these template instances wrap the
// typed nettle functions; calling those through a cast pointer would be undefined.
nettle_cipher_func* const kDesEncrypt = &KsNettleBlocks<des_ctx, &des_encrypt>;
nettle_cipher_func* const kDesDecrypt = &KsNettleBlocks<des_ctx, &des_decrypt>;
nettle_cipher_func* const k3desEncrypt = &KsNettleBlocks<des3_ctx, &des3_encrypt>;
nettle_cipher_func* const k3desDecrypt = &KsNettleBlocks<des3_ctx, &des3_decrypt>;

} // namespace

void TDCP_customdes::FillKeyBuffer(const void* Key, unsigned Bits, uint8_t* Buffer, size_t Size)
{
    // Zeroing first supplies the padding: 40 bits into 8 bytes gives 5 key bytes and 3 zeros. Bits
    // beyond a whole byte are dropped, and the minimum keeps a long key from running past Buffer.
    std::memset(Buffer, 0, Size);
    std::memcpy(Buffer, Key, std::min<size_t>(Bits / 8, Size));
}

TDCP_des::TDCP_des() : FSchedule(std::make_unique<des_ctx>())
{
    KsWipeSecret(FSchedule.get(), 0, sizeof(des_ctx));
}

TDCP_des::~TDCP_des()
{
    WipeKey();
}

bool TDCP_des::RunSelfCheck() const
{
    static const TKsCipherVector<8> kVectors[] = {
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         64,
         {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74},
         {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15}},
        {{0}, 64, {0}, {0x8C, 0xA6, 0x4D, 0xE9, 0xC1, 0xB1, 0x23, 0xA7}},
    };
    return KsCheckVectors<TDCP_des, 8>(kVectors);
}

void TDCP_des::ExpandKey(const void* Key, unsigned Bits)
{
    uint8_t key[DES_KEY_SIZE];
    FillKeyBuffer(Key, Bits, key, sizeof key);
    // The result only says whether the key is weak; the schedule is built either way.
    static_cast<void>(des_set_key(FSchedule.get(), key));
    KsWipeSecret(key, 0, sizeof key);
}

void TDCP_des::WipeKey()
{
    KsWipeSecret(FSchedule.get(), 0, sizeof(des_ctx));
    // The qualified name matters: WipeKey is virtual, so a plain call would come back here without
    // end.
    TDCP_customdes::WipeKey();
}

void TDCP_des::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    // Nettle takes the destination before the source, hence Out ahead of In; 8 is the length in
    // bytes, one block.
    des_encrypt(FSchedule.get(), 8, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_des::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    des_decrypt(FSchedule.get(), 8, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_des::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcEncrypt(FSchedule.get(), kDesEncrypt, 8, FCV, In, Out, Count);
}

void TDCP_des::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcDecrypt(FSchedule.get(), kDesDecrypt, 8, FCV, In, Out, Count);
}

TDCP_3des::TDCP_3des() : FSchedule(std::make_unique<des3_ctx>())
{
    KsWipeSecret(FSchedule.get(), 0, sizeof(des3_ctx));
}

TDCP_3des::~TDCP_3des()
{
    // Within a destructor the virtual call resolves to this class, so the schedules are cleared
    // before FSchedule frees them.
    WipeKey();
}

bool TDCP_3des::RunSelfCheck() const
{
    static const TKsCipherVector<8> kVectors[] = {
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
          0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23},
         192,
         {0x54, 0x68, 0x65, 0x20, 0x71, 0x75, 0x66, 0x63},
         {0xA8, 0x26, 0xFD, 0x8C, 0xE5, 0x3B, 0x85, 0x5F}},
    };
    return KsCheckVectors<TDCP_3des, 8>(kVectors);
}

void TDCP_3des::ExpandKey(const void* Key, unsigned Bits)
{
    uint8_t key[DES3_KEY_SIZE];
    FillKeyBuffer(Key, Bits, key, sizeof key);
    // Needs the filled buffer. With 128 bits, bytes 16-23 are still zero and take a copy of bytes
    // 0-7; with 192 bits they already hold the caller's third key and must stay.
    if (Bits <= 128) {
        std::memcpy(key + 16, key, 8);
    }
    // The weak-key result is dropped here too, so a 64-bit key, which leaves K2 all zero, is still
    // accepted.
    static_cast<void>(des3_set_key(FSchedule.get(), key));
    KsWipeSecret(key, 0, sizeof key);
}

void TDCP_3des::WipeKey()
{
    KsWipeSecret(FSchedule.get(), 0, sizeof(des3_ctx));
    TDCP_customdes::WipeKey();
}

void TDCP_3des::EncipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    des3_encrypt(FSchedule.get(), 8, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_3des::DecipherBlock(const void* In, void* Out)
{
    CheckInitialized();
    des3_decrypt(FSchedule.get(), 8, static_cast<uint8_t*>(Out), static_cast<const uint8_t*>(In));
}

void TDCP_3des::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcEncrypt(FSchedule.get(), k3desEncrypt, 8, FCV, In, Out, Count);
}

void TDCP_3des::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    KsNettleCbcDecrypt(FSchedule.get(), k3desDecrypt, 8, FCV, In, Out, Count);
}
