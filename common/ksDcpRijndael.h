#pragma once
// Rijndael with 128-bit blocks (AES): id 9, "Rijndael", keys of up to 256 bits. The key is
// copied into 32 zero bytes and its length in whole bytes chooses the schedule: up to 16
// bytes AES-128 (10 rounds), up to 24 AES-192 (12 rounds), more AES-256 (14 rounds). A
// 20-byte key (a SHA-1 digest) therefore runs as AES-192 with four zero bytes appended.
// The block transforms are OpenSSL's AES: single blocks for the modes, and the whole blocks of
// a CBC call handed to OpenSSL's CBC in one call (the same bytes without a call per block).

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
    void EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;
    void DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;

private:
    // Owned; keyed together by ExpandKey. Single blocks (ECB) each way, and CBC each way,
    // whose vector is set from FCV at each call.
    evp_cipher_ctx_st* FEncipher = nullptr;
    evp_cipher_ctx_st* FDecipher = nullptr;
    evp_cipher_ctx_st* FCbcEncipher = nullptr;
    evp_cipher_ctx_st* FCbcDecipher = nullptr;
    int FRounds = 0;
};
