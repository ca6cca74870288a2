/*
 * Holds what the ciphers share: the key size check, keying from a text's digest, Base64 text
 * forms, and enciphering of streams in chunks. Data calls on a block cipher are sent to the mode
 * pair chosen by FCipherMode, while its text calls go straight to CFB-8. All of them move the same
 * chaining vector, so the order of calls affects the result.
 */
#include "ksDcpCrypt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ksDcpBase64.h"
#include "ksStreams.h"

void TDCP_cipher::SetupKey(const void* /*Key*/, unsigned Bits, const void* /*IV*/)
{
    if (FInitialized) {
        WipeKey();
    }
    const int maxBits = MaxKeyBits();
    // The test for a negative maximum comes before the cast: -1 as unsigned would be larger than
    // any Bits and let every size through.
    if (Bits == 0 || (Bits % 4) != 0 || maxBits < 0 || Bits > static_cast<unsigned>(maxBits)) {
        throw EDCP_cipher("Invalid key size");
    }
    // Set before a derived class has expanded the key, so an override that fails afterwards has to
    // call WipeKey itself.
    FInitialized = true;
}

std::string TDCP_cipher::EncryptToText(const std::string& Text)
{
    std::string data(Text.size(), '\0');
    EncryptData(Text.data(), data.data(), Text.size());
    return Base64EncodeStr(data);
}

std::string TDCP_cipher::DecryptFromText(const std::string& Text)
{
    std::string data = Base64DecodeStr(Text);
    DecryptData(data.data(), data.data(), data.size());
    return data;
}

void TDCP_cipher::SetupKeyFromText(const std::string& Text, TDCP_hashclass HashClass)
{
    // Done before hashing, so that a failure in the digest does not leave the earlier key in
    // force.
    if (FInitialized) {
        WipeKey();
    }
    // Declared outside the try block so that the handler can overwrite it as well.
    std::vector<uint8_t> digest;
    try {
        std::unique_ptr<TDCP_hash> hash = HashClass();
        hash->StartDigest();
        hash->AddText(Text);
        digest.assign(static_cast<size_t>(hash->HashSize() / 8), 0);
        hash->FinishDigest(digest.data());

        const unsigned digestBits = static_cast<unsigned>(hash->HashSize());
        const unsigned maxBits = static_cast<unsigned>(MaxKeyBits());
        // A 160-bit digest keys a 256-bit cipher with all 20 bytes; a 512-bit one is cut to its
        // first 32. This is a virtual call, so a block cipher also builds its schedule and derives
        // its starting vector.
        SetupKey(digest.data(), digestBits <= maxBits ? digestBits : maxBits, nullptr);
    } catch (...) {
        std::fill(digest.begin(), digest.end(), uint8_t{0xFF});
        throw EDCP_cipher("Unable to allocate sufficient memory for hash digest");
    }
    std::fill(digest.begin(), digest.end(), uint8_t{0xFF});
}

namespace {

// Fills Chunk from Source as far as it goes: a short chunk in the middle would break the
// chain into pieces that are not whole blocks.
size_t ReadChunk(TKsStream& Source, uint8_t* Chunk, size_t Size)
{
    size_t done = 0;
    while (done < Size) {
        // Read may return fewer bytes than asked for without being at the end, so only a result of
        // 0 or less stops the loop.
        const int64_t got = Source.Read(Chunk + done, static_cast<int64_t>(Size - done));
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

template <typename Transform>
int64_t TransformStream(TKsStream& Source, TKsStream& Dest, int64_t Size, Transform&& Run)
{
    uint8_t chunk[TDCP_cipher::kStreamChunk];
    int64_t total = 0;
    while (total < Size) {
        // A Size of 20000 runs as 8192, 8192 and 3616 bytes. The full chunk is a multiple of both
        // 8 and 16, so only the last can hold a partial block. A Size of 0 or less reads nothing
        // and returns 0.
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(Size - total, sizeof chunk));
        const size_t got = ReadChunk(Source, chunk, wanted);
        if (got == 0) {
            break;
        }
        Run(chunk, got);
        Dest.WriteBuffer(chunk, static_cast<int64_t>(got));
        total += static_cast<int64_t>(got);
        // ReadChunk comes back short only when the source has ended; the chain may already have
        // taken a partial block and must not go on.
        if (got < wanted) {
            break;
        }
    }
    return total;
}

} // namespace

int64_t TDCP_cipher::EncryptStream(TKsStream& Source, TKsStream& Dest, int64_t Size)
{
    return TransformStream(Source, Dest, Size,
                           [this](uint8_t* Chunk, size_t Count) { EncryptData(Chunk, Chunk, Count); });
}

int64_t TDCP_cipher::DecryptStream(TKsStream& Source, TKsStream& Dest, int64_t Size)
{
    return TransformStream(Source, Dest, Size,
                           [this](uint8_t* Chunk, size_t Count) { DecryptData(Chunk, Chunk, Count); });
}

void TDCP_blockcipher::EncryptData(const void* In, void* Out, size_t Size)
{
    // There is no default case: a mode added to the enum without a case here would leave Out
    // unwritten.
    switch (FCipherMode) {
    case TDCP_ciphermode::cmCBC:
        EncryptCbcMode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmCFB8bit:
        EncryptCfb8Mode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmCFBblock:
        EncryptCfbBlockMode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmOFB:
        EncryptOfbMode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmCTR:
        EncryptCtrMode(In, Out, Size);
        break;
    }
}

void TDCP_blockcipher::DecryptData(const void* In, void* Out, size_t Size)
{
    // Each case has to name the counterpart of the one in EncryptData.
    switch (FCipherMode) {
    case TDCP_ciphermode::cmCBC:
        DecryptCbcMode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmCFB8bit:
        DecryptCfb8Mode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmCFBblock:
        DecryptCfbBlockMode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmOFB:
        DecryptOfbMode(In, Out, Size);
        break;
    case TDCP_ciphermode::cmCTR:
        DecryptCtrMode(In, Out, Size);
        break;
    }
}

std::string TDCP_blockcipher::EncryptToText(const std::string& Text)
{
    std::string data(Text.size(), '\0');
    // The chain is not restarted here, so a second call with the same Text normally gives another
    // result. DecryptFromText needs the chain at the point where this call began, for example
    // after RestartChain on both sides.
    EncryptCfb8Mode(Text.data(), data.data(), Text.size());
    return Base64EncodeStr(data);
}

std::string TDCP_blockcipher::DecryptFromText(const std::string& Text)
{
    std::string data = Base64DecodeStr(Text);
    // Deciphering in place works because DecryptCfb8Mode keeps each ciphertext byte before
    // overwriting it.
    DecryptCfb8Mode(data.data(), data.data(), data.size());
    return data;
}
