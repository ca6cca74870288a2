#pragma once
// The bases of the block ciphers: the starting and chaining vectors and the five chaining
// modes over the cipher's EncipherBlock and DecipherBlock, written once for any block size.
// TDCP_blockcipher64 carries Blowfish, DES and Triple DES (client kernel);
// TDCP_blockcipher128 carries TDCP_rijndael here and Serpent, RC6 and Twofish in the kernel.
//
// Modes, for Size bytes, B the block size, E the block enciphering and CV the chaining
// vector; the output has exactly Size bytes, no padding is ever added:
// - CBC: whole blocks chain as usual; a final partial block in both directions is
//   CV := E(CV), out := in XOR CV over its bytes.
// - CFB-8: per byte, out := in XOR first byte of E(CV), then CV shifts left by one byte with
//   the ciphertext byte appended.
// - CFB-block: whole blocks as usual; a final partial block is CV := E(CV), out := in XOR CV.
// - OFB: CV := E(CV), out := in XOR CV, for whole and partial blocks alike.
// - CTR: K := E(CV), CV += 1 as a big-endian counter of B bytes (wrapping to zeros),
//   out := in XOR K.
// In and Out may be the same buffer.

#include "ksDcpCrypt.h"

template <size_t BlockBytes>
class TDCP_blockcipherModes : public TDCP_blockcipher {
public:
    static constexpr size_t kBlock = BlockBytes;

    int BlockBits() const override { return static_cast<int>(BlockBytes * 8); }

    // The base checks, then ExpandKey; IV (B bytes) is the starting vector when given,
    // otherwise the all-zero block enciphered once with the new key. The chain starts there.
    // A failing ExpandKey leaves the cipher not keyed.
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
    // Count whole blocks of CBC starting from FCV, FCV left at the last ciphertext block;
    // In and Out may be the same. The cipher is known to be keyed. A cipher whose library
    // runs CBC itself overrides these: the per-block call is most of the cost of a fast one.
    virtual void EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count);
    virtual void DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count);
    // EDCP_blockcipher "Cipher not initialized" when not keyed.
    void CheckInitialized() const;

    // Aligned to their size: the CBC loop reads and writes the chaining vector once per
    // block, and a vector straddling two cache lines made Blowfish's CBC 11% slower.
    alignas(kBlock) uint8_t FIV[kBlock] = {};
    alignas(kBlock) uint8_t FCV[kBlock] = {};
};

extern template class TDCP_blockcipherModes<8>;
extern template class TDCP_blockcipherModes<16>;

class TDCP_blockcipher64 : public TDCP_blockcipherModes<8> {};

class TDCP_blockcipher128 : public TDCP_blockcipherModes<16> {};
