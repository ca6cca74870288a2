/*
 * Runs the chaining modes over a cipher's single-block operations, for blocks of 8 and 16 bytes.
 * SetupKey has to come first: it expands the key and fixes the starting vector FIV, from which the
 * running vector FCV is copied. Every mode call then advances FCV, so the next call continues the
 * same chain, until RestartChain or LoadChainVector sets it anew.
 */
#include "ksDcpBlockCiphers.h"

#include <algorithm>
#include <cstring>

#include "ksScopeExit.h"

namespace {

void XorInto(uint8_t* Out, const uint8_t* In, const uint8_t* Key, size_t Size)
{
    // Each byte is read before its place is written, so Out may be the same buffer as In or Key.
    for (size_t i = 0; i < Size; ++i) {
        Out[i] = static_cast<uint8_t>(In[i] ^ Key[i]);
    }
}

} // namespace

template <size_t B>
void TDCP_blockcipherModes<B>::CheckInitialized() const
{
    if (!FInitialized) {
        throw EDCP_blockcipher("Cipher not initialized");
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::SetupKey(const void* Key, unsigned Bits, const void* IV)
{
    // The base call comes first because it wipes an earlier key and checks Bits; from its return
    // the cipher counts as keyed, hence the guard below for a failing ExpandKey.
    TDCP_blockcipher::SetupKey(Key, Bits, IV);
    // A key half set up is no key: nothing of it stays behind.
    TScopeFailure wipeOnFailure([this] { WipeKey(); });
    ExpandKey(Key, Bits);
    if (IV != nullptr) {
        std::memcpy(FIV, IV, B);
    } else {
        std::memset(FIV, 0, B);
        // Needs the expanded key, so it cannot move above ExpandKey. The starting vector then
        // depends on the key alone: the same key without an IV starts the same chain each time.
        EncipherBlock(FIV, FIV);
    }
    std::memcpy(FCV, FIV, B);
}

template <size_t B>
void TDCP_blockcipherModes<B>::WipeKey()
{
    std::memset(FIV, 0xFF, B);
    std::memset(FCV, 0xFF, B);
    TDCP_blockcipher::WipeKey();
}

template <size_t B>
void TDCP_blockcipherModes<B>::RestartChain()
{
    CheckInitialized();
    std::memcpy(FCV, FIV, B);
}

template <size_t B>
void TDCP_blockcipherModes<B>::LoadChainVector(const void* Vector)
{
    CheckInitialized();
    // The starting vector is replaced too, so a later RestartChain returns to Vector and not to
    // the one SetupKey made.
    std::memcpy(FIV, Vector, B);
    std::memcpy(FCV, FIV, B);
}

template <size_t B>
void TDCP_blockcipherModes<B>::StoreChainVector(void* Vector)
{
    CheckInitialized();
    // Gives the running vector, not the starting one; passing it to LoadChainVector later resumes
    // the chain at this block boundary.
    std::memcpy(Vector, FCV, B);
}

template <size_t B>
void TDCP_blockcipherModes<B>::EncryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        uint8_t block[B];
        // The XOR goes to a local block, which leaves In unchanged when Out is another buffer.
        XorInto(block, In + i * B, FCV, B);
        EncipherBlock(block, Out + i * B);
        std::memcpy(FCV, Out + i * B, B);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::DecryptCbcBlocks(const uint8_t* In, uint8_t* Out, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        // Kept aside first: Out may be In.
        uint8_t cipherText[B];
        std::memcpy(cipherText, In + i * B, B);
        DecipherBlock(cipherText, Out + i * B);
        // FCV still holds the previous ciphertext block here; it may be replaced only after this
        // XOR.
        XorInto(Out + i * B, Out + i * B, FCV, B);
        std::memcpy(FCV, cipherText, B);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::EncryptCbcMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    // With blocks of 8, a Size of 20 gives 16 bytes in whole blocks and a tail of 4.
    const size_t whole = Size / B * B;
    if (whole > 0) {
        EncryptCbcBlocks(in, out, whole / B);
    }
    if (whole < Size) {
        // The tail is XORed with a key stream made from the last ciphertext block. FCV is left
        // holding that key stream and not ciphertext, so a partial block can only end a message.
        EncipherBlock(FCV, FCV);
        XorInto(out + whole, in + whole, FCV, Size - whole);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::DecryptCbcMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    const size_t whole = Size / B * B;
    if (whole > 0) {
        DecryptCbcBlocks(in, out, whole / B);
    }
    if (whole < Size) {
        // Enciphers although this is decryption: the same key stream as in EncryptCbcMode is
        // needed to undo its XOR.
        EncipherBlock(FCV, FCV);
        XorInto(out + whole, in + whole, FCV, Size - whole);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::EncryptCfb8Mode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t i = 0; i < Size; ++i) {
        uint8_t key[B];
        // One block operation per byte: 16 bytes cost 16 of them, with only the first byte of each
        // result used.
        EncipherBlock(FCV, key);
        const uint8_t cipherByte = static_cast<uint8_t>(in[i] ^ key[0]);
        // The ranges overlap, so memmove is required.
        std::memmove(FCV, FCV + 1, B - 1);
        FCV[B - 1] = cipherByte;
        out[i] = cipherByte;
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::DecryptCfb8Mode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t i = 0; i < Size; ++i) {
        uint8_t key[B];
        EncipherBlock(FCV, key);
        // Taken before out[i] is written, since the buffers may be the same and the chain needs
        // the ciphertext byte.
        const uint8_t cipherByte = in[i];
        std::memmove(FCV, FCV + 1, B - 1);
        FCV[B - 1] = cipherByte;
        out[i] = static_cast<uint8_t>(cipherByte ^ key[0]);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::EncryptCfbBlockMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    size_t done = 0;
    for (; done + B <= Size; done += B) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, B);
        // The ciphertext just written becomes the input of the next block's key stream.
        std::memcpy(FCV, out + done, B);
    }
    if (done < Size) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, Size - done);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::DecryptCfbBlockMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    size_t done = 0;
    for (; done + B <= Size; done += B) {
        uint8_t cipherText[B];
        // The copy keeps the ciphertext for the chain, as the XOR below overwrites it when Out is
        // In.
        std::memcpy(cipherText, in + done, B);
        EncipherBlock(FCV, FCV);
        XorInto(out + done, cipherText, FCV, B);
        std::memcpy(FCV, cipherText, B);
    }
    if (done < Size) {
        EncipherBlock(FCV, FCV);
        XorInto(out + done, in + done, FCV, Size - done);
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::EncryptOfbMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t done = 0; done < Size; done += B) {
        EncipherBlock(FCV, FCV);
        // Only the last step can be shorter than a block; FCV still advances by a whole one.
        XorInto(out + done, in + done, FCV, std::min(B, Size - done));
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::DecryptOfbMode(const void* In, void* Out, size_t Size)
{
    // The key stream does not depend on the data, so the same XOR both enciphers and deciphers.
    EncryptOfbMode(In, Out, Size);
}

template <size_t B>
void TDCP_blockcipherModes<B>::EncryptCtrMode(const void* In, void* Out, size_t Size)
{
    CheckInitialized();
    const auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    for (size_t done = 0; done < Size; done += B) {
        uint8_t key[B];
        EncipherBlock(FCV, key);
        // Adds one from the last byte upwards, carrying while a byte wraps: an ending of 00 FF
        // becomes 01 00. The key stream was already taken into its own buffer, so the XOR below
        // uses the counter's value from before the step.
        for (size_t i = B; i-- > 0;) {
            if (++FCV[i] != 0) {
                break;
            }
        }
        XorInto(out + done, in + done, key, std::min(B, Size - done));
    }
}

template <size_t B>
void TDCP_blockcipherModes<B>::DecryptCtrMode(const void* In, void* Out, size_t Size)
{
    EncryptCtrMode(In, Out, Size);
}

// The method bodies are visible only here, so another block size needs its own line here and a
// matching extern declaration in the header.
template class TDCP_blockcipherModes<8>;
template class TDCP_blockcipherModes<16>;
