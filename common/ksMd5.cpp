#include "ksMd5.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "ksScopeExit.h"
#include "ksStreams.h"

namespace {

// Puts the stream back where the caller had it, whatever happens in between.
class TPositionKeeper {
public:
    explicit TPositionKeeper(TKsStream& Stream) : FStream(Stream), FPosition(Stream.Position()) {}
    ~TPositionKeeper()
    {
        try {
            FStream.SetPosition(FPosition);
        } catch (...) {
            // A stream that cannot seek back has already failed the read before.
        }
    }

private:
    TKsStream& FStream;
    int64_t FPosition;
};

// The digest as the default provider implements it, looked up once: EVP_md5() makes every
// start of a digest look it up again, which costs more than hashing a small block.
const EVP_MD* Md5Digest()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
}

} // namespace

TKsMd5Hasher::TKsMd5Hasher() : FContext(EVP_MD_CTX_new())
{
    if (FContext == nullptr) {
        throw std::runtime_error("MD5 digest could not be started");
    }
    // The destructor does not run for an object whose constructor raised.
    TScopeFailure freeOnFailure([this] { EVP_MD_CTX_free(FContext); });
    Restart();
}

TKsMd5Hasher::~TKsMd5Hasher()
{
    EVP_MD_CTX_free(FContext);
}

void TKsMd5Hasher::Restart()
{
    if (EVP_DigestInit_ex(FContext, Md5Digest(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest could not be started");
    }
}

void TKsMd5Hasher::Add(const void* Buffer, size_t Size)
{
    if (Size > 0 && EVP_DigestUpdate(FContext, Buffer, Size) != 1) {
        throw std::runtime_error("MD5 digest could not be updated");
    }
}

void TKsMd5Hasher::Finish(TKsMd5Digest& Digest)
{
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(FContext, Digest.data(), &length) != 1 || length != Digest.size()) {
        throw std::runtime_error("MD5 digest could not be finished");
    }
    Restart();
}

std::string TKsMd5Hasher::FinishHex()
{
    TKsMd5Digest digest{};
    Finish(digest);
    return Md5DigestToHex(digest);
}

void ComputeStreamMd5(TKsStream& Stream, TKsMd5Digest& Digest)
{
    TKsMd5Hasher context;
    {
        TPositionKeeper keeper(Stream);
        const int64_t size = Stream.Size();
        Stream.SetPosition(0);
        uint8_t buffer[4096];
        int64_t total = 0;
        while (total < size) {
            const int64_t got = Stream.Read(buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            context.Add(buffer, static_cast<size_t>(got));
            total += got;
        }
    }
    context.Finish(Digest);
}

std::string Md5DigestToHex(const TKsMd5Digest& Digest)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(32);
    for (const uint8_t byte : Digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string Md5OfBuffer(const void* Buffer, size_t Size)
{
    TKsMd5Hasher context;
    context.Add(Buffer, Size);
    return context.FinishHex();
}

std::string Md5OfStream(TKsStream& Stream)
{
    TKsMd5Digest digest{};
    ComputeStreamMd5(Stream, digest);
    return Md5DigestToHex(digest);
}

std::string Md5OfFile(const std::string& FileName)
{
    TKsFileStream stream(FileName, TKsFileStream::Mode::OpenRead);
    return Md5OfStream(stream);
}
