/*
 * Runs SHA-1 over published vectors and checks that a digest has to be started before it is fed or
 * finished. The call order is StartDigest, any number of AddData or AddText calls, then
 * FinishDigest, which leaves the object uninitialised until the next start.
 */
#include "ksDcpSha1.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Writes the high four bits of a byte first, then the low four: 0xa9 becomes "a9". The digits are
// lower case to match the vectors below.
std::string HexOf(const uint8_t* Bytes, size_t Size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < Size; ++i) {
        text += kDigits[Bytes[i] >> 4];
        text += kDigits[Bytes[i] & 15];
    }
    return text;
}

} // namespace

TEST(Sha1Test, Fips1801Vectors)
{
    struct Case {
        std::string Text;
        const char* Digest;
    };
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    // One object serves all four cases, so StartDigest must clear whatever the previous message
    // left.
    TDCP_sha1 hash;
    for (const Case& c : cases) {
        uint8_t digest[20];
        hash.StartDigest();
        // Fed in two pieces: the digest does not depend on how the data is cut.
        hash.AddData(c.Text.data(), c.Text.size() / 3);
        // "abc" is cut into 1 and 2 bytes, the million into 333333 and 666667, and the empty text
        // into two calls of length 0.
        hash.AddData(c.Text.data() + c.Text.size() / 3, c.Text.size() - c.Text.size() / 3);
        hash.FinishDigest(digest);
        EXPECT_EQ(HexOf(digest, 20), c.Digest) << c.Text.size();
        EXPECT_FALSE(hash.Initialized());
    }
    EXPECT_TRUE(hash.RunSelfCheck());
    EXPECT_EQ(hash.Id(), 2);
    EXPECT_EQ(hash.Algorithm(), "SHA1");
    EXPECT_EQ(hash.HashSize(), 160);
}

TEST(Sha1Test, UseBeforeStartIsRefused)
{
    TDCP_sha1 hash;
    uint8_t digest[20];
    for (int step = 0; step < 2; ++step) {
        try {
            if (step == 0) {
                hash.AddText("abc");
            } else {
                hash.FinishDigest(digest);
            }
            ADD_FAILURE() << "no exception at step " << step;
        } catch (const EDCP_hash& e) {
            EXPECT_STREQ(e.what(), "Hash not initialized");
        }
    }
    hash.StartDigest();
    hash.FinishDigest(digest);
    // The first FinishDigest ended the digest, so a second one without a new start is refused.
    EXPECT_THROW(hash.FinishDigest(digest), EDCP_hash);
}
