#include "ksBlockCipherIntercept.h"

#include <cstring>

#include "ksText.h"

void TKsBlockCipherIntercept::Send(const uint8_t* Data, size_t Size, std::string& Wire)
{
    Wire.reserve(Wire.size() + (Size + kDataPerBlock - 1) / kDataPerBlock * kBlockSize);
    for (size_t done = 0; done < Size; done += kDataPerBlock) {
        const size_t count = Size - done < kDataPerBlock ? Size - done : kDataPerBlock;
        uint8_t block[kBlockSize] = {};
        std::memcpy(block, Data + done, count);
        block[kBlockSize - 1] = static_cast<uint8_t>(count);
        EncryptBlock(block);
        Wire.append(reinterpret_cast<const char*>(block), kBlockSize);
    }
}

void TKsBlockCipherIntercept::Receive(const uint8_t* Data, size_t Size, std::string& Clear)
{
    FPending.append(reinterpret_cast<const char*>(Data), Size);
    size_t done = 0;
    while (FPending.size() - done >= kBlockSize) {
        uint8_t block[kBlockSize];
        std::memcpy(block, FPending.data() + done, kBlockSize);
        done += kBlockSize;
        DecryptBlock(block);
        const uint8_t count = block[kBlockSize - 1];
        if (count == 0 || count >= kBlockSize) {
            FPending.erase(0, done);
            throw EKsNetworkError(Format("Incorrect length in received block (%d)", static_cast<int>(count)));
        }
        Clear.append(reinterpret_cast<const char*>(block), count);
    }
    FPending.erase(0, done);
}
