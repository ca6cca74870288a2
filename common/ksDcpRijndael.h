#pragma once
// Rijndael with 128-bit blocks (AES): id 9, "Rijndael", keys of up to 256 bits. The key is
// copied into 32 zero bytes and its length in whole bytes chooses the schedule: up to 16
// bytes AES-128 (10 rounds), up to 24 AES-192 (12 rounds), more AES-256 (14 rounds). A
// 20-byte key (a SHA-1 digest) therefore runs as AES-192 with four zero bytes appended.
// The block transforms are OpenSSL's single-block AES.

#include "ksDcpBlockCiphers.h"

struct evp_cipher_ctx_st;

class TDCP_rijndael : public TDCP_blockcipher128 {
public:
    TDCP_rijndael();
    ~TDCP_rijndael() override;

    int AlgorithmId() const override { return 9; }
    std::string AlgorithmName() const override { return "Rijndael"; }
    int MaxKeyBits() const override { return 256; }
    // One known block enciphered and deciphered under a 128, a 192 and a 256-bit key.
    bool RunSelfCheck() const override;

    void ExpandKey(const void* Key, unsigned Bits) override;
    // Drops both schedules and the round count, then the base wipe.
    void WipeKey() override;
    void EncipherBlock(const void* In, void* Out) override;
    void DecipherBlock(const void* In, void* Out) override;

    // 10, 12 or 14 once keyed, 0 before.
    int Rounds() const { return FRounds; }

protected:
    void DecipherBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;

private:
    evp_cipher_ctx_st* FEncipher = nullptr; // owned; the enciphering schedule
    evp_cipher_ctx_st* FDecipher = nullptr; // owned; the deciphering schedule
    int FRounds = 0;
};
