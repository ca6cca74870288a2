/*
 * Enciphers and deciphers a connection's blocks in place, keying the cipher only when a block
 * first needs it. The block methods leave the data untouched while inactive, and otherwise take
 * the lock, see that a key is set and advance one shared CBC chain, so the order of calls decides
 * the result.
 */
#include "ksInterceptCipher.h"

#include <algorithm>

#include "ksDcpSha1.h"

TKsInterceptCipher::TKsInterceptCipher(const std::string& KeyText) : FKeyText(KeyText)
{
    FCipher.SetCipherMode(TDCP_ciphermode::cmCBC);
}

TKsInterceptCipher::~TKsInterceptCipher()
{
    std::fill(FKeyText.begin(), FKeyText.end(), '\0');
}

void TKsInterceptCipher::KeyFrom(const std::string& Text)
{
    FCipher.SetupKeyFromText(Text, &TDCP_sha1::Create);
}

void TKsInterceptCipher::EnsureKey()
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Keying a keyed cipher again would restart the chain in mid-connection and lose step with the
    // peer.
    if (!FCipher.Initialized()) {
        KeyFrom(FKeyText);
    }
}

void TKsInterceptCipher::SetupKeyFromText()
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    DropPending();
    KeyFrom(FKeyText);
}

void TKsInterceptCipher::Burn()
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    DropPending();
    FCipher.WipeKey();
}

void TKsInterceptCipher::EncryptOutgoing(uint8_t* Block)
{
    if (!IsActive()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // EnsureKey takes FLock a second time, which only a re-entrant mutex allows.
    EnsureKey();
    FCipher.EncryptData(Block, Block, kBlockSize);
}

void TKsInterceptCipher::DecryptIncoming(uint8_t* Block)
{
    if (!IsActive()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(FLock);
    EnsureKey();
    FCipher.DecryptData(Block, Block, kBlockSize);
}

void TKsInterceptCipher::EncryptBlocks(uint8_t* Blocks, size_t Count)
{
    if (!IsActive() || Count == 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(FLock);
    EnsureKey();
    // The cipher counts bytes: 3 blocks are 48.
    FCipher.EncryptData(Blocks, Blocks, Count * kBlockSize);
}

void TKsInterceptCipher::DecryptBlocks(uint8_t* Blocks, size_t Count)
{
    if (!IsActive() || Count == 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(FLock);
    EnsureKey();
    FCipher.DecryptData(Blocks, Blocks, Count * kBlockSize);
}
