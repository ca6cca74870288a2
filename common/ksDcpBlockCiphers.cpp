#include "ksDcpBlockCiphers.h"

#include <algorithm>
#include <cstring>

namespace {

void XorInto(uint8_t* Out, const uint8_t* In, const uint8_t* Key, size_t Size)
{
    for (size_t i = 0; i < Size; ++i) {
        Out[i] = static_cast<uint8_t>(In[i] ^ Key[i]);
    }
}

} // namespace

void TDCP_blockcipher128::CheckInitialized() const
{
    if (!FInitialized) {
        throw EDCP_blockcipher("Cipher not initialized");
    }
}

void TDCP_blockcipher128::SetupKey(const void* Key, unsigned Bits, const void* IV)
{
    TDCP_blockcipher::SetupKey(Key, Bits, IV);
    try {
        ExpandKey(Key, Bits);
        if (IV != nullptr) {
            std::memcpy(FIV, IV, kBlock);
        } else {
            std::memset(FIV, 0, kBlock);
            EncipherBlock(FIV, FIV);
        }
    } catch (...) {
        WipeKey();
        throw;
    }
    std::memcpy(FCV, FIV, kBlock);
}

void TDCP_blockcipher128::WipeKey()
{
    std::memset(FIV, 0xFF, kBlock);
    std::memset(FCV, 0xFF, kBlock);
    TDCP_blockcipher::WipeKey();
}

void TDCP_blockcipher128::RestartChain()
{
    CheckInitialized();
    std::memcpy(FCV, FIV, kBlock);
}

void TDCP_blockcipher128::LoadChainVector(const void* Vector)
{
    CheckInitialized();
    std::memcpy(FIV, Vector, kBlock);
    std::memcpy(FCV, FIV, kBlock);
}

void TDCP_blockcipher128::StoreChainVector(void* Vector)
{
    CheckInitialized();
    std::memcpy(Vector, FCV, kBlock);
}

void TDCP_blockcipher128::DecipherBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        DecipherBlock(In + i * kBlock, Out + i * kBlock);
    }
}

void TDCP_blockcipher128::EncryptCbcMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    size_t done = 0;
    for (; done + kBlock <= Size; done += kBlock) {
        uint8_t block[kBlock];
        XorInto(block, in + done, FCV, kBlock);
        EncipherBlock(block, out + done);
        std::memcpy(FCV, out + done, kBlock);
    }
    if (done < Size) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, Size - done);
    }
}

void TDCP_blockcipher128::DecryptCbcMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    // Runs of blocks are deciphered in one call; the ciphertext of a run is kept aside first
    // because Out may be In.
    constexpr size_t kRunBlocks = 256;
    uint8_t cipherText[kRunBlocks * kBlock];
    size_t done = 0;
    while (done + kBlock <= Size) {
        const size_t blocks = std::min(kRunBlocks, (Size - done) / kBlock);
        const size_t bytes = blocks * kBlock;
        std::memcpy(cipherText, in + done, bytes);
        DecipherBlocks(cipherText, out + done, blocks);
        XorInto(out + done, out + done, FCV, kBlock);
        XorInto(out + done + kBlock, out + done + kBlock, cipherText, bytes - kBlock);
        std::memcpy(FCV, cipherText + bytes - kBlock, kBlock);
        done += bytes;
    }
    if (done < Size) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, Size - done);
    }
}

void TDCP_blockcipher128::EncryptCfb8Mode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t i = 0; i < Size; ++i) {
        uint8_t key[kBlock];
        EncipherBlock(FCV, key);
        const uint8_t cipherByte = static_cast<uint8_t>(in[i] ^ key[0]);
        std::memmove(FCV, FCV + 1, kBlock - 1);
        FCV[kBlock - 1] = cipherByte;
        out[i] = cipherByte;
    }
}

void TDCP_blockcipher128::DecryptCfb8Mode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t i = 0; i < Size; ++i) {
        uint8_t key[kBlock];
        EncipherBlock(FCV, key);
        const uint8_t cipherByte = in[i];
        std::memmove(FCV, FCV + 1, kBlock - 1);
        FCV[kBlock - 1] = cipherByte;
        out[i] = static_cast<uint8_t>(cipherByte ^ key[0]);
    }
}

void TDCP_blockcipher128::EncryptCfbBlockMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    size_t done = 0;
    for (; done + kBlock <= Size; done += kBlock) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, kBlock);
        std::memcpy(FCV, out + done, kBlock);
    }
    if (done < Size) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, Size - done);
    }
}

void TDCP_blockcipher128::DecryptCfbBlockMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    size_t done = 0;
    for (; done + kBlock <= Size; done += kBlock) {
        uint8_t cipherText[kBlock];
        std::memcpy(cipherText, in + done, kBlock);
        EncipherBlock(FCV, FCV);
        XorInto(out + done, cipherText, FCV, kBlock);
        std::memcpy(FCV, cipherText, kBlock);
    }
    if (done < Size) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, Size - done);
    }
}

void TDCP_blockcipher128::EncryptOfbMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t done = 0; done < Size; done += kBlock) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, std::min(kBlock, Size - done));
    }
}

void TDCP_blockcipher128::DecryptOfbMode(const void* In, void* Out, size_t Size)
{
    EncryptOfbMode(In, Out, Size);
}

void TDCP_blockcipher128::EncryptCtrMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t done = 0; done < Size; done += kBlock) {
        uint8_t key[kBlock];
        EncipherBlock(FCV, key);
        for (size_t i = kBlock; i-- > 0;) {
            if (++FCV[i] != 0) {
                break;
            }
        }
        XorInto(out + done, in + done, key, std::min(kBlock, Size - done));
    }
}

void TDCP_blockcipher128::DecryptCtrMode(const void* In, void* Out, size_t Size)
{
    EncryptCtrMode(In, Out, Size);
}
