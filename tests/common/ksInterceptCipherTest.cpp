/*
 * Checks the cipher that a connection applies to its traffic, both through socket pairs and by
 * calling Send and Receive directly. Data travels in blocks of 16 bytes: up to 15 of data, zero
 * padding, and a count of the data bytes in the last one. Both directions share one cipher chain,
 * so the two ends must handle the messages in the same order.
 */
#include "ksInterceptCipher.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "ksDcpSha1.h"
#include "ksSocketPair.h"

namespace {

std::string Pattern(size_t Size)
{
    std::string data(Size, '\0');
    for (size_t i = 0; i < Size; ++i) {
        // 131 is odd, so the bytes repeat only after 256 positions (7, 138, 13 and so on), and
        // lost or swapped blocks show up.
        data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return data;
}

void Secure(TKsSocketPair& Pair, const std::string& ClientKey, const std::string& ServerKey)
{
    // An empty key leaves that end without any intercept, so nothing is framed there.
    if (!ClientKey.empty()) {
        Pair.Client->SetIntercept(std::make_unique<TKsInterceptCipher>(ClientKey));
    }
    if (!ServerKey.empty()) {
        Pair.Server->SetIntercept(std::make_unique<TKsInterceptCipher>(ServerKey));
    }
}

} // namespace

TEST(InterceptCipherTest, WritesArriveIntactBothWaysWithAndWithoutKey)
{
    for (const std::string key : {"", "s3cret network key"}) {
        TKsSocketPair pair = MakeSocketPair();
        Secure(pair, key, key);
        // 15 bytes fill one block and 16 need a second. The 1 MiB write can exceed the socket's
        // buffers and block until the other end reads, which is why it gets its own thread.
        for (const size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{30}, size_t{1} << 20}) {
            const std::string data = Pattern(size);
            // The protocol alternates: a request, then its reply.
            std::thread writer([&] { pair.Client->Write(data); });
            std::string got(size, '\0');
            pair.Server->ReadBytes(got.data(), got.size());
            writer.join();
            EXPECT_EQ(got, data) << "key \"" << key << "\", size " << size;

            pair.Server->Write("reply\n");
            EXPECT_EQ(pair.Client->ReadLn(), "reply");
        }
    }
}

TEST(InterceptCipherTest, AnotherKeyFailsOnTheCountByte)
{
    TKsSocketPair pair = MakeSocketPair();
    Secure(pair, "client key", "server key");
    pair.Client->Write(Pattern(300));
    try {
        std::string got(300, '\0');
        pair.Server->ReadBytes(got.data(), got.size());
        FAIL() << "a peer with another key was understood";
    } catch (const EKsNetworkError& e) {
        const std::string text = e.what();
        // The number in brackets comes from decrypting with the wrong key, so only the text around
        // it is compared.
        EXPECT_EQ(text.rfind("Incorrect length in received block (", 0), 0u) << text;
        EXPECT_EQ(text.back(), ')');
    }
    // The failed block also closes the receiving end.
    EXPECT_FALSE(pair.Server->Connected());
}

TEST(InterceptCipherTest, OneChainAcrossBothDirections)
{
    TKsInterceptCipher client("chain key");
    TKsInterceptCipher server("chain key");
    EXPECT_TRUE(client.IsActive());

    std::string request;
    client.Send(reinterpret_cast<const uint8_t*>("hello"), 5, request);
    std::string clear;
    server.Receive(reinterpret_cast<const uint8_t*>(request.data()), request.size(), clear);
    EXPECT_EQ(clear, "hello");
    std::string reply;
    server.Send(reinterpret_cast<const uint8_t*>("ok"), 2, reply);

    // The same blocks by hand: the first chained with E(zero block) under SHA-1 of the key,
    // the reply chained with the request's last block.
    TDCP_rijndael reference;
    reference.SetupKeyFromText("chain key", &TDCP_sha1::Create);
    uint8_t block[16] = {'h', 'e', 'l', 'l', 'o'};
    // Bytes 5 to 14 stay zero as padding, and the last byte counts the 5 characters of "hello".
    block[15] = 5;
    reference.EncryptCbcMode(block, block, 16);
    ASSERT_EQ(request.size(), 16u);
    EXPECT_EQ(0, std::memcmp(request.data(), block, 16));
    uint8_t second[16] = {'o', 'k'};
    second[15] = 2;
    // The reference is not reset in between, so this block chains on the encrypted request.
    reference.EncryptCbcMode(second, second, 16);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(0, std::memcmp(reply.data(), second, 16));

    std::string back;
    // This works only because the client's chain also moved on when it sent the request.
    client.Receive(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), back);
    EXPECT_EQ(back, "ok");
}

TEST(InterceptCipherTest, InactiveCipherFramesInTheClear)
{
    for (const bool emptyKey : {true, false}) {
        TKsInterceptCipher cipher(emptyKey ? "" : "key");
        cipher.SetEnabled(emptyKey); // enabled without a key, or keyed and disabled
        EXPECT_FALSE(cipher.IsActive());
        std::string wire;
        cipher.Send(reinterpret_cast<const uint8_t*>("abc"), 3, wire);
        // 3 data bytes, 12 zeros and the count make up 16: an inactive cipher still frames the
        // data, but does not encrypt it.
        EXPECT_EQ(wire, std::string("abc", 3) + std::string(12, '\0') + "\x03");
        std::string clear;
        cipher.Receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), clear);
        EXPECT_EQ(clear, "abc");
    }
}
