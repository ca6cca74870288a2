#pragma once
// SHA-1 (FIPS 180-1) as a TDCP_hash: id 2, "SHA1", 160 bits. It keys the channel cipher and
// the block ciphers of the backups from their key texts.

#include <memory>

#include "ksDcpCrypt.h"

struct evp_md_ctx_st;

class TDCP_sha1 : public TDCP_hash {
public:
    TDCP_sha1();
    ~TDCP_sha1() override;

    // A fresh instance, for TDCP_cipher::SetupKeyFromText.
    static std::unique_ptr<TDCP_hash> Create();

    int AlgorithmId() const override { return 2; }
    std::string AlgorithmName() const override { return "SHA1"; }
    int DigestBits() const override { return 160; }
    // The digests of "abc" and of the 56-character test string against the standard's.
    bool RunSelfCheck() const override;

    void StartDigest() override;
    void FinishDigest(void* Digest) override;
    void WipeState() override;
    void AddData(const void* Buffer, size_t Size) override;

private:
    evp_md_ctx_st* FContext = nullptr; // owned
};
