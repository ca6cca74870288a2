#pragma once
// The callbacks of the encryption modules: the block is encrypted or decrypted in place in
// CBC mode, keyed from the pass phrase (the SHA-1 digest of its bytes, cut to the cipher's
// largest key, starting vector E(0)), without padding: a final partial cipher block is XORed
// with the encryption of the last chaining value. One EncryptData over the whole block gives
// the bytes of the 8192-byte chunks of EncryptStream.
//
// The keyed cipher is the calling thread's (TKsModuleWorkspace::KeyedCipher): its chain is
// restarted before each block, which gives the bytes of a cipher keyed afresh.

#include <span>

#include "ksAlgoRegistry.h"

struct TKsEncryptModuleEntry {
    const char* Name;
    TKsCipherProc Encrypt;
    TKsCipherProc Decrypt;
};

// The kernel's encryption modules in registration order: "blowfish", "rijndael", "serpent",
// "des", "3des", "rc6", "twofish".
std::span<const TKsEncryptModuleEntry> KsEncryptModules();
