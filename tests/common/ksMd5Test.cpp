/*
 * Checks MD5 digests taken from a buffer, a stream, a file and a hasher fed in pieces, all
 * compared as uppercase hex. The published vectors settle the values; the other tests then show
 * that the ways of feeding the data agree with each other. They also pin down state: a stream
 * keeps its position, and a hasher is ready for the next digest once one is finished.
 */
#include "ksMd5.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "ksStreams.h"
#include "ksTempFolder.h"

TEST(Md5Test, Rfc1321Vectors)
{
    struct Case {
        const char* Text;
        const char* Digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        const std::string text = c.Text;
        EXPECT_EQ(Md5OfBuffer(text.data(), text.size()), c.Digest) << text;
        TKsMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(Md5OfStream(stream), c.Digest) << text;
    }
}

TEST(Md5Test, StreamPositionIsKeptAndFilesDigestWhole)
{
    // Larger than one 4096-byte chunk, not a multiple of it.
    std::vector<uint8_t> bytes(10000);
    // The cast keeps the low byte: i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    TKsMemoryStream stream(bytes);
    // The digest must cover the stream from its first byte although the position is in the middle,
    // and must put the position back.
    stream.SetPosition(1234);
    TKsMd5Digest digest{};
    ComputeStreamMd5(stream, digest);
    EXPECT_EQ(stream.Position(), 1234);
    EXPECT_EQ(Md5DigestToHex(digest), Md5OfBuffer(bytes.data(), bytes.size()));

    TKsTempFolder folder;
    WriteTextFile(folder.File("block"), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(Md5OfFile(folder.File("block")), Md5DigestToHex(digest));
    // A missing file is an error, not the digest of empty input.
    EXPECT_THROW(Md5OfFile(folder.File("missing")), EStreamError);
}

TEST(Md5Test, HasherTakesPiecesAndServesOneDigestAfterAnother)
{
    const std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    TKsMd5Hasher hasher;
    // Pieces of every size up to past one 64-byte MD5 block give the digest of the whole.
    for (size_t piece = 1; piece <= 70; piece += 23) {
        // The sizes tried are 1, 24, 47 and 70. min shortens the last piece: the 80 bytes go in as
        // 24, 24, 24 and 8, or as 70 and 10.
        for (size_t at = 0; at < text.size(); at += piece) {
            hasher.Add(text.data() + at, std::min(piece, text.size() - at));
        }
        EXPECT_EQ(hasher.FinishHex(), "57EDF4A22BE3C955AC49DA2E2107B67A") << piece;
    }
    // A finished digest starts the next one afresh; Restart drops what was added.
    EXPECT_EQ(hasher.FinishHex(), "D41D8CD98F00B204E9800998ECF8427E");
    // If Restart kept these bytes, the digest below would be that of "xyzabc".
    hasher.Add("xyz", 3);
    hasher.Restart();
    hasher.Add("abc", 3);
    TKsMd5Digest digest{};
    hasher.Finish(digest);
    EXPECT_EQ(Md5DigestToHex(digest), "900150983CD24FB0D6963F7D28E17F72");
}
