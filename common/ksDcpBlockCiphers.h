#pragma once
// The base of the ciphers with 128-bit blocks (TDCP_rijndael here; Serpent, RC6 and Twofish in
// the client kernel): the starting and chaining vectors and the five chaining modes over the
// cipher's EncipherBlock and DecipherBlock.
//
// Modes, for Size bytes, E the block enciphering and CV the chaining vector; the output has
// exactly Size bytes:
// - CBC: whole blocks chain as usual; a final partial block in both directions is
//   CV := E(CV), out := in XOR CV over its bytes.
// - CFB-8: per byte, out := in XOR first byte of E(CV), then CV shifts left by one byte with
//   the ciphertext byte appended.
// - CFB-128: whole blocks as usual; a final partial block is CV := E(CV), out := in XOR CV.
// - OFB: CV := E(CV), out := in XOR CV, for whole and partial blocks alike.
// - CTR: K := E(CV), CV += 1 as a 128-bit big-endian counter, out := in XOR K.

#include "ksDcpCrypt.h"

class TDCP_blockcipher128 : public TDCP_blockcipher {
public:
    int BlockBits() const override { return 128; }

    // The base checks, then ExpandKey; IV (16 bytes) is the starting vector when given,
    // otherwise the all-zero block enciphered once with the new key. The chain starts there.
    void SetupKey(const void* Key, unsigned Bits, const void* IV) override;
    // Fills both vectors with 0xFF and marks the cipher not keyed.
    void WipeKey() override;
    // The chaining vector back to the starting vector.
    void RestartChain() override;
    void LoadChainVector(const void* Vector) override;
    void StoreChainVector(void* Vector) override;

    void EncryptCbcMode(const void* In, void* Out, size_t Size) override;
    void DecryptCbcMode(const void* In, void* Out, size_t Size) override;
    void EncryptCfb8Mode(const void* In, void* Out, size_t Size) override;
    void DecryptCfb8Mode(const void* In, void* Out, size_t Size) override;
    void EncryptCfbBlockMode(const void* In, void* Out, size_t Size) override;
    void DecryptCfbBlockMode(const void* In, void* Out, size_t Size) override;
    void EncryptOfbMode(const void* In, void* Out, size_t Size) override;
    void DecryptOfbMode(const void* In, void* Out, size_t Size) override;
    void EncryptCtrMode(const void* In, void* Out, size_t Size) override;
    void DecryptCtrMode(const void* In, void* Out, size_t Size) override;

protected:
    static constexpr size_t kBlock = 16;

    // Count whole blocks deciphered without chaining; In and Out may be the same. A cipher
    // that can do many blocks in one call overrides this for the CBC deciphering path.
    virtual void DecipherBlocks(const uint8_t* In, uint8_t* Out, size_t Count);
    // EDCP_blockcipher "Cipher not initialized" when not keyed.
    void CheckInitialized() const;

    uint8_t FIV[kBlock] = {};
    uint8_t FCV[kBlock] = {};
};
