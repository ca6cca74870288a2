#pragma once
// RC6-32/20/b on the 128-bit block base: id 4, "RC6", keys of up to 2048 bits counted in
// whole bytes; blocks and keys are little-endian 32-bit words; 44 round keys. Written here
// from the algorithm's published description (no library carries it).
//
// Key schedule: the key bytes are copied into 256 zero bytes and read as c words, c the key
// bytes / 4 rounded up (at least 1); the mixing runs max(3c, 132) steps.

#include <cstdint>

#include "ksDcpBlockCiphers.h"

class TDCP_rc6 : public TDCP_blockcipher128 {
public:
    static constexpr int kRounds = 20;
    static constexpr size_t kRoundKeys = 2 * kRounds + 4;

    TDCP_rc6();
    ~TDCP_rc6() override;

    int AlgorithmId() const override { return 4; }
    std::string AlgorithmName() const override { return "RC6"; }
    int MaxKeyBits() const override { return 2048; }
    // The algorithm paper's vectors of 16, 24 and 32-byte keys.
    bool RunSelfCheck() const override;

    void ExpandKey(const void* Key, unsigned Bits) override;
    // Fills the round keys with 0xFF, then the base wipe.
    void WipeKey() override;
    void EncipherBlock(const void* In, void* Out) override;
    void DecipherBlock(const void* In, void* Out) override;

private:
    uint32_t FRoundKeys[kRoundKeys];
};
