#include "ksMd5.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "ksStreams.h"

namespace {

struct TMdContextFree {
    void operator()(EVP_MD_CTX* Context) const { EVP_MD_CTX_free(Context); }
};

// One MD5 computation; the context is wiped when it goes.
class TMd5Context {
public:
    TMd5Context() : FContext(EVP_MD_CTX_new())
    {
        if (!FContext || EVP_DigestInit_ex(FContext.get(), EVP_md5(), nullptr) != 1) {
            throw std::runtime_error("MD5 digest could not be started");
        }
    }

    void Add(const void* Buffer, size_t Size)
    {
        if (Size > 0 && EVP_DigestUpdate(FContext.get(), Buffer, Size) != 1) {
            throw std::runtime_error("MD5 digest could not be updated");
        }
    }

    void Finish(TKsMd5Digest& Digest)
    {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(FContext.get(), Digest.data(), &length) != 1 || length != Digest.size()) {
            throw std::runtime_error("MD5 digest could not be finished");
        }
    }

private:
    std::unique_ptr<EVP_MD_CTX, TMdContextFree> FContext;
};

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

} // namespace

void ComputeStreamMd5(TKsStream& Stream, TKsMd5Digest& Digest)
{
    TMd5Context context;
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
    TMd5Context context;
    context.Add(Buffer, Size);
    TKsMd5Digest digest{};
    context.Finish(digest);
    return Md5DigestToHex(digest);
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
