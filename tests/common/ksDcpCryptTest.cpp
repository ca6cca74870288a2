/*
 * Keys ciphers from a pass text through a hash class and compares the outcome with ciphers keyed
 * directly from known bytes. Two small hash classes replace SHA-1 where a digest longer than the
 * key, or a hash that fails, is needed. The last test follows a text through EncryptToText and
 * back.
 */
#include "ksDcpCrypt.h"

#include <cstring>

#include <gtest/gtest.h>

#include "ksDcpBase64.h"
#include "ksDcpRijndael.h"
#include "ksDcpSha1.h"

TEST(DcpCryptTest, KeyFromTextIsTheSha1DigestWithTheDefaultVector)
{
    TDCP_rijndael fromText;
    fromText.SetupKeyFromText("network key", &TDCP_sha1::Create);

    uint8_t digest[20];
    TDCP_sha1 hash;
    hash.StartDigest();
    hash.AddText("network key");
    hash.FinishDigest(digest);
    TDCP_rijndael fromDigest;
    // The 20 digest bytes make 160 key bits, which run as a 192-bit key; hence the 12 rounds
    // expected below (6 + 192 / 32).
    fromDigest.SetupKey(digest, 160, nullptr);

    EXPECT_TRUE(fromText.Initialized());
    EXPECT_EQ(fromText.Rounds(), 12);
    uint8_t a[16];
    uint8_t b[16];
    fromText.StoreChainVector(a);
    fromDigest.StoreChainVector(b);
    // Without a given vector the start vector is derived from the key, so equal vectors stand for
    // equal keys.
    EXPECT_EQ(0, std::memcmp(a, b, 16));
}

namespace {

// A digest longer than Rijndael's 256 key bits, to see the key cut to its first 256 bits.
class TLongHash : public TDCP_hash {
public:
    static std::unique_ptr<TDCP_hash> Create() { return std::make_unique<TLongHash>(); }
    int DigestBits() const override { return 320; }
    void StartDigest() override { FInitialized = true; }
    void FinishDigest(void* Digest) override
    {
        // Writes 40 bytes for the 320 bits announced. The first 32 are 0 to 31, the same key the
        // test builds by hand.
        for (int i = 0; i < 40; ++i) {
            static_cast<uint8_t*>(Digest)[i] = static_cast<uint8_t>(i);
        }
        WipeState();
    }
    void AddData(const void*, size_t) override {}
};

class TFailingHash : public TLongHash {
public:
    static std::unique_ptr<TDCP_hash> Create() { return std::make_unique<TFailingHash>(); }
    void AddData(const void*, size_t) override { throw EDCP_hash("broken"); }
};

} // namespace

TEST(DcpCryptTest, KeyFromTextCutsLongDigestsAndReportsFailures)
{
    TDCP_rijndael fromText;
    fromText.SetupKeyFromText("x", &TLongHash::Create);
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    TDCP_rijndael direct;
    direct.SetupKey(key, 256, nullptr);
    uint8_t a[16];
    uint8_t b[16];
    fromText.StoreChainVector(a);
    direct.StoreChainVector(b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));

    try {
        fromText.SetupKeyFromText("x", &TFailingHash::Create);
        FAIL() << "no exception";
    } catch (const EDCP_cipher& e) {
        EXPECT_STREQ(e.what(), "Unable to allocate sufficient memory for hash digest");
    }
    // The key set by the earlier, successful call is gone too: a failed keying does not fall back
    // to it.
    EXPECT_FALSE(fromText.Initialized());
}

TEST(DcpCryptTest, TextCipherIsCfb8AndBase64WhateverTheMode)
{
    TDCP_rijndael a;
    a.SetupKeyFromText("pass phrase", &TDCP_sha1::Create);
    const std::string text = a.EncryptToText("Hello, world");

    TDCP_rijndael b;
    b.SetupKeyFromText("pass phrase", &TDCP_sha1::Create);
    std::string raw = "Hello, world";
    b.EncryptCfb8Mode(raw.data(), raw.data(), raw.size());
    EXPECT_EQ(text, Base64EncodeStr(raw));

    TDCP_rijndael c;
    c.SetupKeyFromText("pass phrase", &TDCP_sha1::Create);
    // OFB could not undo CFB-8 text, so getting the plain text back shows that the mode set here
    // is not used.
    c.SetCipherMode(TDCP_ciphermode::cmOFB);
    EXPECT_EQ(c.DecryptFromText(text), "Hello, world");
}
