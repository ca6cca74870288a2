#pragma once
// MD5 digests (RFC 1321) of buffers, streams and files, and their text: the 16 bytes in order
// as two upper-case hexadecimal digits each, 32 characters. The server checks every uploaded
// block against the text the client sends, so both sides must produce the same text for the
// same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class TKsStream;
struct evp_md_ctx_st; // OpenSSL's digest context

using TKsMd5Digest = std::array<uint8_t, 16>;

// An MD5 computed piece by piece, for bytes that arrive in chunks (a block hashed while it is
// received). One context serves computation after computation: Finish ends one and starts the
// next, so a loop over many blocks allocates nothing per block. Raises std::runtime_error when
// the digest library fails.
class TKsMd5Hasher {
public:
    TKsMd5Hasher();
    ~TKsMd5Hasher();
    TKsMd5Hasher(const TKsMd5Hasher&) = delete;
    TKsMd5Hasher& operator=(const TKsMd5Hasher&) = delete;

    // Drops what was added since the last Finish.
    void Restart();
    void Add(const void* Buffer, size_t Size);
    void Finish(TKsMd5Digest& Digest);
    // The digest's text (see Md5DigestToHex).
    std::string FinishHex();

private:
    evp_md_ctx_st* FContext;
};

// MD5 of the whole stream from its start, read in chunks of 4096 bytes until a read returns
// nothing or the stream's size is reached. The stream's position is restored in every case,
// also when a read raises (the exception then passes on).
void ComputeStreamMd5(TKsStream& Stream, TKsMd5Digest& Digest);

// The 32-character text of a digest.
std::string Md5DigestToHex(const TKsMd5Digest& Digest);

// Digest texts of a buffer, a whole stream (position kept) and a file (EStreamError when it
// cannot be opened or read).
std::string Md5OfBuffer(const void* Buffer, size_t Size);
std::string Md5OfStream(TKsStream& Stream);
std::string Md5OfFile(const std::string& FileName);
