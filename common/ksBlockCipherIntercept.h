#pragma once
// The 16-byte framing under the channel cipher. Every write is cut into chunks of up to 15
// bytes; each chunk goes into a 16-byte block (the unused bytes zero) whose byte 15 holds the
// chunk's length, and the block is handed to EncryptBlock before it is sent. Received bytes
// are gathered until 16 are there; each block is handed to DecryptBlock, then its count byte
// says how many of its first bytes the reader gets. A count of 0 or of 16 and more raises
// EKsNetworkError "Incorrect length in received block (%d)".
//
// Used by one connection, whose thread calls Send and Receive; a subclass that is also
// driven from elsewhere locks its own state.

#include "ksConnection.h"

class TKsBlockCipherIntercept : public TKsConnectionIntercept {
public:
    static constexpr size_t kBlockSize = 16;
    static constexpr size_t kDataPerBlock = kBlockSize - 1;

    void Send(const uint8_t* Data, size_t Size, std::string& Wire) override;
    void Receive(const uint8_t* Data, size_t Size, std::string& Clear) override;

    // Received bytes that do not make a whole block yet.
    size_t PendingBytes() const { return FPending.size(); }

protected:
    // Forgets received bytes that do not make a whole block yet (a new connection starts
    // with none).
    void DropPending() { FPending.clear(); }
    // Enciphers one outgoing block in place, count byte included.
    virtual void EncryptBlock(uint8_t* Block) = 0;
    // Deciphers one incoming block in place, before its count byte is read.
    virtual void DecryptBlock(uint8_t* Block) = 0;
    // Count consecutive blocks, in order, as EncryptBlock and DecryptBlock would one by one;
    // a cipher that does runs faster overrides these.
    virtual void EncryptBlocks(uint8_t* Blocks, size_t Count);
    virtual void DecryptBlocks(uint8_t* Blocks, size_t Count);

private:
    std::string FPending;
};
