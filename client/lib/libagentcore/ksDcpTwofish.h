#pragma once
// Twofish (16 rounds) on the 128-bit block base: id 6, "Twofish", at most 256 key bits
// counted in whole bytes; little-endian words. A key shorter than 128, 192 or 256 bits is
// extended with zero bytes to the next of these lengths (a 160-bit key works as a 192-bit
// one). The block transforms are nettle's.

#include <memory>

#include "ksDcpBlockCiphers.h"

struct twofish_ctx;

class TDCP_twofish : public TDCP_blockcipher128 {
public:
    TDCP_twofish();
    ~TDCP_twofish() override;

    int AlgorithmId() const override { return 6; }
    std::string AlgorithmName() const override { return "Twofish"; }
    int MaxKeyBits() const override { return 256; }
    // The algorithm paper's vectors of a 128, a 192 and a 256-bit key.
    bool RunSelfCheck() const override;

    void ExpandKey(const void* Key, unsigned Bits) override;
    // Fills the schedule with 0xFF, then the base wipe.
    void WipeKey() override;
    void EncipherBlock(const void* In, void* Out) override;
    void DecipherBlock(const void* In, void* Out) override;

protected:
    void EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;
    void DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;

private:
    std::unique_ptr<twofish_ctx> FSchedule; // owned, never null
};
