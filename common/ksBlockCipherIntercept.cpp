/*
 * Cuts outgoing bytes into enciphered blocks and rebuilds the clear bytes from incoming ones. Send
 * appends to Wire and enciphers there in place. Receive gathers ciphertext in FPending, the one
 * piece of state kept between calls, and deciphers its whole blocks there. Both reach the
 * subclass's block cipher through the batch loops, which a subclass may replace.
 */
#include "ksBlockCipherIntercept.h"

#include <cstring>

#include "ksText.h"

void TKsBlockCipherIntercept::EncryptBlocks(uint8_t* Blocks, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        EncryptBlock(Blocks + i * kBlockSize);
    }
}

void TKsBlockCipherIntercept::DecryptBlocks(uint8_t* Blocks, size_t Count)
{
    for (size_t i = 0; i < Count; ++i) {
        DecryptBlock(Blocks + i * kBlockSize);
    }
}

void TKsBlockCipherIntercept::Send(const uint8_t* Data, size_t Size, std::string& Wire)
{
    // Rounds up: 15 bytes need 1 block, 16 need 2, and an empty write adds nothing to Wire.
    const size_t blocks = (Size + kDataPerBlock - 1) / kDataPerBlock;
    const size_t start = Wire.size();
    Wire.resize(start + blocks * kBlockSize, '\0'); // the unused bytes of a block are zeros
    auto* out = reinterpret_cast<uint8_t*>(Wire.data() + start);
    for (size_t b = 0; b < blocks; ++b) {
        const size_t done = b * kDataPerBlock;
        const size_t count = Size - done < kDataPerBlock ? Size - done : kDataPerBlock;
        std::memcpy(out + b * kBlockSize, Data + done, count);
        out[b * kBlockSize + kBlockSize - 1] = static_cast<uint8_t>(count);
    }
    EncryptBlocks(out, blocks);
}

void TKsBlockCipherIntercept::Receive(const uint8_t* Data, size_t Size, std::string& Clear)
{
    FPending.append(reinterpret_cast<const char*>(Data), Size);
    const size_t blocks = FPending.size() / kBlockSize;
    auto* in = reinterpret_cast<uint8_t*>(FPending.data());
    DecryptBlocks(in, blocks);
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = in + b * kBlockSize;
        const uint8_t count = block[kBlockSize - 1];
        if (count == 0 || count >= kBlockSize) {
            FPending.clear(); // the stream cannot be followed past this block
            throw EKsNetworkError(Format("Incorrect length in received block (%d)", static_cast<int>(count)));
        }
        Clear.append(reinterpret_cast<const char*>(block), count);
    }
    // The tail is still ciphertext and must stay: of 40 gathered bytes, 32 go and 8 wait for the
    // next call.
    FPending.erase(0, blocks * kBlockSize);
}
