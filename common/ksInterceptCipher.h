#pragma once
// The channel cipher: every 16-byte block of a connection's framing (TKsBlockCipherIntercept)
// enciphered with Rijndael in CBC mode, keyed by the SHA-1 digest of the network key text,
// with the default starting vector (the zero block enciphered under that key). There is no
// handshake: a peer with another key fails on the count byte.
//
// One cipher serves both directions, so the blocks of a connection form one CBC chain in the
// order this endpoint processes them, sent and received interleaved. The line protocol
// alternates, so both peers see the same order.
//
// The key text comes from the caller (the server's configuration, the client's connection
// settings); it is never logged.

#include <mutex>
#include <string>

#include "ksBlockCipherIntercept.h"
#include "ksDcpRijndael.h"

class TKsInterceptCipher : public TKsBlockCipherIntercept {
public:
    explicit TKsInterceptCipher(const std::string& KeyText);
    ~TKsInterceptCipher() override;

    // Enabled and the key text is not empty: only then are blocks enciphered and deciphered
    // (an inactive intercept frames in the clear both ways).
    bool IsActive() const { return FEnabled && !FKeyText.empty(); }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }

    // Keys the cipher from the key text on first use; never again afterwards. The server's
    // connections key themselves this way, on their first block.
    void EnsureKey();
    // Keys the cipher afresh from its key text (new key schedule, chaining vector back to its
    // start) and drops received bytes that did not make a whole block yet. A client
    // connection calls it each time it opens, so that it starts where the server's new
    // connection starts.
    void SetupKeyFromText();
    // Wipes the key schedule and the chaining state; a client connection calls it each time
    // it closes. A later block keys the cipher again (EnsureKey).
    void Burn();
    // Under the lock, when active: EnsureKey, then the block in place (CBC over 16 bytes).
    void EncryptOutgoing(uint8_t* Block);
    void DecryptIncoming(uint8_t* Block);

    // The lock that makes keying and each block atomic against the other direction
    // (re-entrant).
    void Lock() { FLock.lock(); }
    void Unlock() { FLock.unlock(); }

protected:
    void EncryptBlock(uint8_t* Block) override { EncryptOutgoing(Block); }
    void DecryptBlock(uint8_t* Block) override { DecryptIncoming(Block); }
    // A run of blocks under one lock and in one CBC call: the same chain as block by block.
    void EncryptBlocks(uint8_t* Blocks, size_t Count) override;
    void DecryptBlocks(uint8_t* Blocks, size_t Count) override;

private:
    void KeyFrom(const std::string& Text);

    std::recursive_mutex FLock; // guards FCipher, FKeyText and FEnabled
    // The cipher and its chaining vector.
    TDCP_rijndael FCipher;
    std::string FKeyText;
    bool FEnabled = true;
};
