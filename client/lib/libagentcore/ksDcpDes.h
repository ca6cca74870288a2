#pragma once
// DES (FIPS 46-3) and Triple DES on the 64-bit block base, through TDCP_customdes, which
// lays a key of any allowed size into the fixed key buffer of each. Keys count in whole
// bytes; parity bits are ignored and weak or semi-weak keys are used as they are, so that
// stored blocks keyed by any pass phrase read back. The block transforms are nettle's.
//
// - TDCP_des: id 23, "DES", at most 64 bits; the key bytes go into 8 zero bytes.
// - TDCP_3des: id 24, "3DES", at most 192 bits; the key bytes go into 24 zero bytes,
//   K1 = bytes 0-7, K2 = bytes 8-15, K3 = bytes 16-23 for a key of more than 128 bits, else
//   K3 = K1 (a 16-byte key is two-key Triple DES). Enciphering is E(K1), D(K2), E(K3).

#include <memory>

#include "ksDcpBlockCiphers.h"

struct des_ctx;
struct des3_ctx;

class TDCP_customdes : public TDCP_blockcipher64 {
protected:
    // The Bits / 8 whole bytes of Key at the start of Size zero bytes of Buffer.
    static void FillKeyBuffer(const void* Key, unsigned Bits, uint8_t* Buffer, size_t Size);
};

class TDCP_des : public TDCP_customdes {
public:
    TDCP_des();
    ~TDCP_des() override;

    int AlgorithmId() const override { return 23; }
    std::string AlgorithmName() const override { return "DES"; }
    int MaxKeyBits() const override { return 64; }
    // The example of FIPS 81 and the all-zero (weak) key.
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
    std::unique_ptr<des_ctx> FSchedule; // owned, never null
};

class TDCP_3des : public TDCP_customdes {
public:
    TDCP_3des();
    ~TDCP_3des() override;

    int AlgorithmId() const override { return 24; }
    std::string AlgorithmName() const override { return "3DES"; }
    int MaxKeyBits() const override { return 192; }
    // The example of SP 800-67 (three keys).
    bool RunSelfCheck() const override;

    void ExpandKey(const void* Key, unsigned Bits) override;
    // Zeroes the three schedules, then the base wipe.
    void WipeKey() override;
    void EncipherBlock(const void* In, void* Out) override;
    void DecipherBlock(const void* In, void* Out) override;

protected:
    void EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;
    void DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count) override;

private:
    std::unique_ptr<des3_ctx> FSchedule; // owned, never null
};
