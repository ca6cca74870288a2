#pragma once
// What the kernel's ciphers over nettle share: nettle's typed block functions as the untyped
// function its CBC routines take, the CBC runs over a cipher's chaining vector, and the
// wiping of key material that the compiler may not drop as a dead store.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <nettle/cbc.h>

// nettle_cipher_func for a typed nettle block function (blowfish_encrypt and the like).
template <typename Context, void (*Function)(const Context*, size_t, uint8_t*, const uint8_t*)>
void KsNettleBlocks(const void* Ctx, size_t Length, uint8_t* Dst, const uint8_t* Src)
{
    Function(static_cast<const Context*>(Ctx), Length, Dst, Src);
}

// Count whole blocks of BlockSize bytes through nettle's CBC; Vector (the chaining vector)
// is left at the last ciphertext block. In and Out may be the same.
inline void KsNettleCbcEncrypt(const void* Ctx, nettle_cipher_func* Encrypt, size_t BlockSize, uint8_t* Vector,
                               const uint8_t* In, uint8_t* Out, size_t Count)
{
    cbc_encrypt(Ctx, Encrypt, BlockSize, Vector, Count * BlockSize, Out, In);
}

inline void KsNettleCbcDecrypt(const void* Ctx, nettle_cipher_func* Decrypt, size_t BlockSize, uint8_t* Vector,
                               const uint8_t* In, uint8_t* Out, size_t Count)
{
    cbc_decrypt(Ctx, Decrypt, BlockSize, Vector, Count * BlockSize, Out, In);
}

// Fills Size bytes of key material with Value; kept even when the memory is freed next.
inline void KsWipeSecret(void* Data, int Value, size_t Size)
{
    std::memset(Data, Value, Size);
    asm volatile("" : : "r"(Data) : "memory");
}
