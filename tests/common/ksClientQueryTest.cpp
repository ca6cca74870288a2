/*
 * Runs the static senders and readers of TKsStackBase over a connected socket pair, checking the
 * raw bytes or the exception at the receiving end, then checks a cipher that is keyed again
 * between connections. One pair serves a whole test, so each step has to consume exactly what the
 * step before it sent: a stray byte would turn up at the head of the next read.
 */
#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksInterceptCipher.h"
#include "ksSocketPair.h"
#include "ksStackBase.h"

TEST(ClientQueryTest, QueryLinesAndFullQueries)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        bool WithSession;
        bool Terminate;
        int64_t Session;
        std::string Expected;
    };
    // The session number counts only when WithSession is set: -1 is left out of the first line but
    // written as "@-1" in the third. Terminate adds two CR LF pairs after the line's own LF.
    const Case cases[] = {
        {false, false, -1, "<Query Echo>\n"},
        {true, false, 12, "<Query Echo @12>\n"},
        {true, true, -1, "<Query Echo @-1>\n\r\n\r\n"},
    };
    for (const Case& c : cases) {
        TKsStackBase::SendQueryLine(*pair.Client, "Echo", c.WithSession, c.Terminate, c.Session);
        EXPECT_EQ(ReadRaw(*pair.Server, c.Expected.size()), c.Expected);
    }
    TKsStackBase::SendBareQuery(*pair.Client, "WatchDogSeq", 77);
    EXPECT_EQ(ReadRaw(*pair.Server, 24), "<Query WatchDogSeq @77>\n");

    // An empty query name throws before anything is written: the exact read after SendQuery below
    // would otherwise meet the remains of these two calls.
    EXPECT_THROW(TKsStackBase::SendQueryLine(*pair.Client, "", true, true, 1), EKsInvalidQueryError);
    try {
        TKsStackBase::SendBareQuery(*pair.Client, "", 1);
        FAIL();
    } catch (const EKsLocalException& e) {
        EXPECT_STREQ(e.what(), "Query string cannot be null.");
    }

    TKsMessage message;
    message.Status.Text = "GetServerPublicInfos";
    message.Status.SessionID = -1;
    TKsStackBase::SendQuery(*pair.Client, message, true);
    const std::string expected = "<Query GetServerPublicInfos @-1>\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Server, expected.size()), expected);
    // SendQuery takes the caller's message and leaves its Kind set to stQuery, which the test
    // itself never assigned.
    EXPECT_EQ(message.Status.Kind, stQuery);
}

TEST(ClientQueryTest, ExpectOkAndEchoReply)
{
    // Three ways for a reply not to be OK, each with its own exception: a status with another
    // code, an error, which carries its code, and a message that is a response.
    TKsSocketPair pair = MakeSocketPair();
    TKsStackBase::SendOK(*pair.Server);
    EXPECT_NO_THROW(TKsStackBase::ExpectOk(*pair.Client));
    TKsStackBase::SendNotification(*pair.Server, 101, "Starting binary transfert.");
    EXPECT_THROW(TKsStackBase::ExpectOk(*pair.Client), EKsInvalidStatusCode);
    TKsStackBase::SendError(*pair.Server, 506, "Invalid session ID: 4.");
    try {
        TKsStackBase::ExpectOk(*pair.Client);
        FAIL();
    } catch (const EKsProtocolError& e) {
        EXPECT_EQ(e.Code(), 506);
    }
    TKsMessage response;
    TKsStackBase::WriteResponse(*pair.Server, response);
    EXPECT_THROW(TKsStackBase::ExpectOk(*pair.Client), EKsInvalidStatusType);

    // ReadEchoReply reports an error reply as false, where ExpectOk throws.
    TKsStackBase::SendOK(*pair.Server);
    EXPECT_TRUE(TKsStackBase::ReadEchoReply(*pair.Client));
    TKsStackBase::SendError(*pair.Server, 504, "Command not understood.");
    EXPECT_FALSE(TKsStackBase::ReadEchoReply(*pair.Client));
    // Each failure read its message to the end: the next one is read whole.
    TKsStackBase::SendOK(*pair.Server);
    EXPECT_TRUE(TKsStackBase::ReadEchoReply(*pair.Client));
}

TEST(ClientQueryTest, CipherKeyedAfreshAndBurnt)
{
    // Two ciphers of one key: one plays the server's new connection each time, the other
    // the client, re-keyed between connections.
    TKsInterceptCipher client("net key");
    const std::string text = "<Query Echo>\n";
    for (int connection = 0; connection < 2; ++connection) {
        TKsInterceptCipher server("net key");
        // Burn ends each pass, so the key has to be set up again here before the client sends.
        client.SetupKeyFromText();
        std::string wire;
        client.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), wire);
        std::string clear;
        server.Receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), clear);
        EXPECT_EQ(clear, text) << "connection " << connection;
        // A half block left over from the first connection must not spoil the second.
        const uint8_t half[7] = {1, 2, 3, 4, 5, 6, 7};
        std::string ignored;
        client.Receive(half, sizeof half, ignored);
        // Seven bytes do not complete a block, so they wait as pending until Burn drops them.
        EXPECT_EQ(client.PendingBytes(), 7u);
        client.Burn();
        EXPECT_EQ(client.PendingBytes(), 0u);
    }
}
