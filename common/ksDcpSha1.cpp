/*
 * Computes SHA-1 through one OpenSSL digest context that is reused from digest to digest. The
 * order is StartDigest, any number of AddData calls, then FinishDigest, which also clears the
 * context, so the next digest has to start again.
 */
#include "ksDcpSha1.h"

#include <cstring>
#include <new>

#include <openssl/evp.h>

TDCP_sha1::TDCP_sha1() : FContext(EVP_MD_CTX_new())
{
    if (FContext == nullptr) {
        throw std::bad_alloc();
    }
}

TDCP_sha1::~TDCP_sha1()
{
    EVP_MD_CTX_free(FContext);
}

std::unique_ptr<TDCP_hash> TDCP_sha1::Create()
{
    return std::make_unique<TDCP_sha1>();
}

bool TDCP_sha1::RunSelfCheck() const
{
    static const uint8_t kDigest1[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                         0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    static const uint8_t kDigest2[20] = {0x84, 0x98, 0x3E, 0x44, 0x1C, 0x3B, 0xD2, 0x6E, 0xBA, 0xAE,
                                         0x4A, 0xA1, 0xF9, 0x51, 0x29, 0xE5, 0xE5, 0x46, 0x70, 0xF1};
    try {
        // Hashing in a separate object keeps a digest in progress here intact; the second round
        // also shows that an object can be restarted after FinishDigest.
        TDCP_sha1 hash;
        uint8_t digest[20];
        hash.StartDigest();
        hash.AddText("abc");
        hash.FinishDigest(digest);
        const bool first = std::memcmp(digest, kDigest1, sizeof digest) == 0;
        hash.StartDigest();
        hash.AddText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
        hash.FinishDigest(digest);
        return first && std::memcmp(digest, kDigest2, sizeof digest) == 0;
    } catch (...) {
        return false;
    }
}

void TDCP_sha1::StartDigest()
{
    WipeState();
    if (EVP_DigestInit_ex(FContext, EVP_sha1(), nullptr) != 1) {
        throw EDCP_hash("SHA1 digest could not be started");
    }
    // Set only once OpenSSL has accepted the start, as AddData and FinishDigest rely on it.
    FInitialized = true;
}

void TDCP_sha1::FinishDigest(void* Digest)
{
    if (!FInitialized) {
        throw EDCP_hash("Hash not initialized");
    }
    unsigned int length = 0;
    const int done = EVP_DigestFinal_ex(FContext, static_cast<unsigned char*>(Digest), &length);
    // Wipes before the result is tested, so a failed finish leaves no state behind either. Digest
    // must have room for 20 bytes.
    WipeState();
    if (done != 1) {
        throw EDCP_hash("SHA1 digest could not be finished");
    }
}

void TDCP_sha1::WipeState()
{
    EVP_MD_CTX_reset(FContext);
    TDCP_hash::WipeState();
}

void TDCP_sha1::AddData(const void* Buffer, size_t Size)
{
    if (!FInitialized) {
        throw EDCP_hash("Hash not initialized");
    }
    // An empty piece never reaches OpenSSL, so Buffer may be null when Size is 0.
    if (Size > 0 && EVP_DigestUpdate(FContext, Buffer, Size) != 1) {
        throw EDCP_hash("SHA1 digest could not be updated");
    }
}
