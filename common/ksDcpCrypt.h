#pragma once
// The base classes of the digests and ciphers: an abstract digest (TDCP_hash), an abstract
// cipher (TDCP_cipher) and the block-cipher base with its chaining modes (TDCP_blockcipher).
// The concrete classes (TDCP_sha1, TDCP_blockcipher128, TDCP_rijndael, and the kernel's own
// ciphers) override the virtual operations below; the algorithms themselves run in OpenSSL's
// EVP layer.
//
// An instance keeps its digest state or chaining vector between calls and must not be used by
// two threads at once; callers that share one lock it themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class TKsStream;

class EDCP_hash : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EDCP_cipher : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EDCP_blockcipher : public EDCP_cipher {
public:
    using EDCP_cipher::EDCP_cipher;
};

// Abstract message digest. StartDigest, then AddData any number of times, then FinishDigest,
// which writes DigestBits / 8 bytes and wipes the state. AddData and FinishDigest raise
// EDCP_hash "Hash not initialized" outside a started digest.
class TDCP_hash {
public:
    TDCP_hash() = default;
    virtual ~TDCP_hash() = default;
    TDCP_hash(const TDCP_hash&) = delete;
    TDCP_hash& operator=(const TDCP_hash&) = delete;

    // Class-level facts of the algorithm (-1, "", -1 and false for this abstract base).
    virtual int AlgorithmId() const { return -1; }
    virtual std::string AlgorithmName() const { return ""; }
    virtual int DigestBits() const { return -1; }
    virtual bool RunSelfCheck() const { return false; }

    virtual void StartDigest() = 0;
    // Digest must hold DigestBits / 8 bytes.
    virtual void FinishDigest(void* Digest) = 0;
    // Clears the state and the initialised flag.
    virtual void WipeState() { FInitialized = false; }
    virtual void AddData(const void* Buffer, size_t Size) = 0;

    // Adds the bytes of Text (no terminator).
    void AddText(const std::string& Text) { AddData(Text.data(), Text.size()); }

    int Id() const { return AlgorithmId(); }
    std::string Algorithm() const { return AlgorithmName(); }
    int HashSize() const { return DigestBits(); }
    bool Initialized() const { return FInitialized; }

protected:
    bool FInitialized = false;
};

// The class of a digest, as SetupKeyFromText takes it: a maker of a fresh instance
// (TDCP_sha1::Create).
using TDCP_hashclass = std::unique_ptr<TDCP_hash> (*)();

// Abstract cipher. SetupKey checks the key size and marks the cipher keyed; the block
// ciphers build their schedule and starting vector on top.
class TDCP_cipher {
public:
    TDCP_cipher() = default;
    virtual ~TDCP_cipher() = default;
    TDCP_cipher(const TDCP_cipher&) = delete;
    TDCP_cipher& operator=(const TDCP_cipher&) = delete;

    virtual int AlgorithmId() const { return -1; }
    virtual std::string AlgorithmName() const { return ""; }
    virtual int MaxKeyBits() const { return -1; }
    virtual bool RunSelfCheck() const { return false; }

    // Wipes an earlier key first. Bits must be above 0, a multiple of 4 and at most
    // MaxKeyBits, else EDCP_cipher "Invalid key size" (the cipher then stays not keyed).
    // IV, when not null, is the starting vector (block size bytes).
    virtual void SetupKey(const void* Key, unsigned Bits, const void* IV);
    virtual void WipeKey() { FInitialized = false; }
    virtual void RestartChain() = 0;
    // Out may be In. Exactly Size bytes are written; no padding is ever added.
    virtual void EncryptData(const void* In, void* Out, size_t Size) = 0;
    virtual void DecryptData(const void* In, void* Out, size_t Size) = 0;
    // Enciphers the bytes of Text and returns them as Base64, and the reverse.
    virtual std::string EncryptToText(const std::string& Text);
    virtual std::string DecryptFromText(const std::string& Text);

    // Keys the cipher with the digest of the bytes of Text by a new instance of HashClass,
    // cut to MaxKeyBits when longer, without a starting vector. The digest is overwritten
    // with 0xFF before it is freed. Any failure raises EDCP_cipher "Unable to allocate
    // sufficient memory for hash digest".
    void SetupKeyFromText(const std::string& Text, TDCP_hashclass HashClass);

    // Reads Size bytes from Source's position in chunks of kStreamChunk bytes (the last one
    // holding the rest), runs each through EncryptData in place and writes it to Dest. The
    // chain runs on from chunk to chunk, so the bytes equal one EncryptData over the whole.
    // Returns the number of bytes read: fewer than Size when Source ends first. Errors of the
    // streams (EStreamError) and of the cipher pass on.
    int64_t EncryptStream(TKsStream& Source, TKsStream& Dest, int64_t Size);
    // The same with DecryptData.
    int64_t DecryptStream(TKsStream& Source, TKsStream& Dest, int64_t Size);
    static constexpr size_t kStreamChunk = 8192;

    int Id() const { return AlgorithmId(); }
    std::string Algorithm() const { return AlgorithmName(); }
    int MaxKeySize() const { return MaxKeyBits(); }
    bool Initialized() const { return FInitialized; }

protected:
    bool FInitialized = false;
};

enum class TDCP_ciphermode : uint8_t { cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR };

// Block cipher with chaining modes. EncryptData and DecryptData run the mode pair that
// CipherMode names (cmCBC unless changed); EncryptToText and DecryptFromText always use the
// CFB-8 pair. Every mode operation, RestartChain, LoadChainVector and StoreChainVector raise
// EDCP_blockcipher "Cipher not initialized" on a cipher that is not keyed.
//
// The chaining vector carries over from one call to the next, so a message may be processed
// in several calls with the result of one, as long as every call but the last covers whole
// blocks (CFB-8: any length).
class TDCP_blockcipher : public TDCP_cipher {
public:
    void EncryptData(const void* In, void* Out, size_t Size) override;
    void DecryptData(const void* In, void* Out, size_t Size) override;
    std::string EncryptToText(const std::string& Text) override;
    std::string DecryptFromText(const std::string& Text) override;

    // Builds the key schedule from Bits bits of Key (already checked by SetupKey).
    virtual void ExpandKey(const void* Key, unsigned Bits) = 0;
    virtual int BlockBits() const { return -1; }
    // Sets the starting vector (block size bytes) and restarts the chain.
    virtual void LoadChainVector(const void* Vector) = 0;
    // Copies out the current chaining vector (block size bytes).
    virtual void StoreChainVector(void* Vector) = 0;
    // One block, no chaining; In and Out may be the same.
    virtual void EncipherBlock(const void* In, void* Out) = 0;
    virtual void DecipherBlock(const void* In, void* Out) = 0;

    virtual void EncryptCbcMode(const void* In, void* Out, size_t Size) = 0;
    virtual void DecryptCbcMode(const void* In, void* Out, size_t Size) = 0;
    virtual void EncryptCfb8Mode(const void* In, void* Out, size_t Size) = 0;
    virtual void DecryptCfb8Mode(const void* In, void* Out, size_t Size) = 0;
    virtual void EncryptCfbBlockMode(const void* In, void* Out, size_t Size) = 0;
    virtual void DecryptCfbBlockMode(const void* In, void* Out, size_t Size) = 0;
    virtual void EncryptOfbMode(const void* In, void* Out, size_t Size) = 0;
    virtual void DecryptOfbMode(const void* In, void* Out, size_t Size) = 0;
    virtual void EncryptCtrMode(const void* In, void* Out, size_t Size) = 0;
    virtual void DecryptCtrMode(const void* In, void* Out, size_t Size) = 0;

    int BlockSize() const { return BlockBits(); }
    TDCP_ciphermode CipherMode() const { return FCipherMode; }
    void SetCipherMode(TDCP_ciphermode Mode) { FCipherMode = Mode; }

protected:
    TDCP_ciphermode FCipherMode = TDCP_ciphermode::cmCBC;
};
