/*
 * Checks a cipher class against known answers in both directions, stopping at the first mismatch.
 */
#pragma once
// The self-checks of the kernel's ciphers: published vectors enciphered and deciphered again,
// with a fresh instance each.

#include <cstring>
#include <span>

#include "ksDcpBlockCiphers.h"

template <size_t BlockBytes>
struct TKsCipherVector {
    // A shorter key leaves the rest zero; Bits tells how much of it counts.
    uint8_t Key[32];
    unsigned Bits;
    uint8_t Plain[BlockBytes];
    uint8_t Cipher[BlockBytes];
};

template <typename Cipher, size_t BlockBytes>
bool KsCheckVectors(std::span<const TKsCipherVector<BlockBytes>> Vectors)
{
    try {
        for (const TKsCipherVector<BlockBytes>& v : Vectors) {
            Cipher cipher;
            cipher.SetupKey(v.Key, v.Bits, nullptr);
            uint8_t block[BlockBytes];
            cipher.EncipherBlock(v.Plain, block);
            if (std::memcmp(block, v.Cipher, BlockBytes) != 0) {
                return false;
            }
            // Deciphering in place also checks that the cipher allows In and Out to be the same
            // block.
            cipher.DecipherBlock(block, block);
            if (std::memcmp(block, v.Plain, BlockBytes) != 0) {
                return false;
            }
        }
        return true;
    } catch (...) {
        // A cipher that throws, for instance during key setup, counts as failed.
        return false;
    }
}
