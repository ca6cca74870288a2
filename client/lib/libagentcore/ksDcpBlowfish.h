#pragma once
// Blowfish (as published in 1993, 16 rounds) on the 64-bit block base: id 5, "Blowfish",
// keys of 8 to 448 bits counted in whole bytes. Each 32-bit half of a block is big-endian.
// The block transforms are nettle's; a key shorter than nettle takes (8 bytes) is repeated
// whole first, which is what the schedule's cycling over the key bytes does anyway. Weak keys
// are used as they are.

#include <memory>

#include "ksDcpBlockCiphers.h"

struct blowfish_ctx;

class TDCP_blowfish : public TDCP_blockcipher64 {
public:
    TDCP_blowfish();
    ~TDCP_blowfish() override;

    int AlgorithmId() const override { return 5; }
    std::string AlgorithmName() const override { return "Blowfish"; }
    int MaxKeyBits() const override { return 448; }
    // The author's vectors for an 8-byte and a 20-byte key.
    bool RunSelfCheck() const override;

    // EDCP_cipher "Invalid key size" for a key without a whole byte.
    void ExpandKey(const void* Key, unsigned Bits) override;
    // Fills the schedule with 0xFF, then the base wipe.
    void WipeKey() override;
    void EncipherBlock(const void* In, void* Out) override;
    void DecipherBlock(const void* In, void* Out) override;

protected:
    void EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;
    void DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;

private:
    std::unique_ptr<blowfish_ctx> FSchedule; // owned, never null
};
