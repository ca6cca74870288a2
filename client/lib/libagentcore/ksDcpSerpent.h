#pragma once
// Serpent (32 rounds) on the 128-bit block base: id 26, "Serpent", at most 256 key bits
// counted in whole bytes. Block and key are little-endian 32-bit words, first word first (the
// byte order of the NESSIE vectors). A key shorter than 256 bits is extended with a single 1
// bit and zero bits before the schedule, as the algorithm defines. The block transforms are
// nettle's.

#include <memory>

#include "ksDcpBlockCiphers.h"

struct serpent_ctx;

class TDCP_serpent : public TDCP_blockcipher128 {
public:
    TDCP_serpent();
    ~TDCP_serpent() override;

    int AlgorithmId() const override { return 26; }
    std::string AlgorithmName() const override { return "Serpent"; }
    int MaxKeyBits() const override { return 256; }
    // NESSIE vectors of a 128 and a 256-bit key.
    bool RunSelfCheck() const override;

    void ExpandKey(const void* Key, unsigned Bits) override;
    // Zeroes the schedule, then the base wipe.
    void WipeKey() override;
    void EncipherBlock(const void* In, void* Out) override;
    void DecipherBlock(const void* In, void* Out) override;

protected:
    void EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;
    void DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;

private:
    std::unique_ptr<serpent_ctx> FSchedule; // owned, never null
};
