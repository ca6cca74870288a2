/*
 * Exercises the client socket and the handler beneath it against a scripted peer on the local
 * machine. The handler passes traffic through a chain of intercepts, a cipher when there is a
 * channel key and a throttler when there is a rate, and the first tests inspect that chain without
 * a connection. The others connect the socket, send an Echo through its handler, and check what
 * the socket reports after a disconnect, a close by the peer or a refused connect. The peer
 * notices connections in its own time, so tests wait for its counters before they close
 * connections from its side.
 */
#include "ksBaseSockets.h"

#include <gtest/gtest.h>

#include "ksInterceptCipher.h"
#include "ksLinkgateTestSupport.h"
#include "ksStackBase.h"

TEST(BaseSocketsTest, ChainOfTheHandler)
{
    struct Case {
        std::string Key;
        int32_t Rate;
        bool Cipher;
        bool Throttle;
    };
    // All four combinations of key and rate, with the intercepts each should produce.
    const Case cases[] = {
        {"", 0, false, false}, {"secret", 0, true, false}, {"", 800000, false, true}, {"secret", 800000, true, true}};
    for (const Case& c : cases) {
        TKsIOHandlerBase handler(c.Key, c.Rate);
        const auto& chain = handler.InterceptChain();
        // Each expected intercept adds one, so the key and rate together give 2 and neither gives
        // 0. It is fatal because back() below needs a chain that is not empty.
        ASSERT_EQ(chain.size(), size_t(c.Cipher) + size_t(c.Throttle)) << c.Key << " " << c.Rate;
        EXPECT_EQ(handler.Intercept() != nullptr, !chain.empty());
        if (c.Cipher) {
            ASSERT_NE(handler.ChannelCipher(), nullptr);
            EXPECT_TRUE(handler.ChannelCipher()->IsActive());
        }
        if (c.Throttle) {
            // The throttler is last, also when a cipher is present.
            EXPECT_NE(dynamic_cast<TKsThrottleIntercept*>(chain.back()), nullptr);
        }
        // A rate of 0 on a handler without a throttler changes nothing.
        const size_t before = chain.size();
        if (!c.Throttle) {
            handler.SetThrottle(0);
            EXPECT_EQ(handler.InterceptChain().size(), before);
        }
        // Runs for the cases without a cipher too, where the removal must find nothing and leave
        // the throttler in place.
        handler.RemoveInterceptsOfClass<TKsInterceptCipher>();
        EXPECT_EQ(handler.ChannelCipher(), nullptr);
        EXPECT_EQ(handler.InterceptChain().size(), size_t(c.Throttle));
    }
}

// A second key replaces the cipher instead of adding one, so the chain stays at 2 and does not
// grow to 3. An empty key removes the cipher and leaves the throttler, hence 1.
TEST(BaseSocketsTest, ReplacingTheKeyKeepsOneCipherAtTheHead)
{
    TKsIOHandlerBase handler("one", 1000000);
    handler.SetChannelKey("two");
    ASSERT_EQ(handler.InterceptChain().size(), 2u);
    EXPECT_NE(handler.ChannelCipher(), nullptr);
    handler.SetChannelKey("");
    ASSERT_EQ(handler.InterceptChain().size(), 1u);
    EXPECT_EQ(handler.ChannelCipher(), nullptr);
}

TEST(BaseSocketsTest, PlainAndCipheredTrafficOverTwoSuccessiveConnections)
{
    for (const std::string key : {"", "network key"}) {
        TKsScriptedPeer peer(ServerLikeReply, key);
        TKsConnectionSettings settings = PeerSettings(peer.Port(), "127.0.0.1", key);
        TKsBaseClientSocket socket(&settings, key);
        socket.SetHost("127.0.0.1");
        socket.SetPort(peer.Port());
        // The same socket object connects twice, so state left over from the first connection
        // would show as a failed Echo in round 1.
        for (int round = 0; round < 2; ++round) {
            socket.Connect();
            ASSERT_TRUE(socket.Connected());
            TKsStackBase::SendQueryLine(socket.IOHandler(), "Echo", false, false, -1);
            EXPECT_TRUE(TKsStackBase::ReadEchoReply(socket.IOHandler())) << "key '" << key << "' round " << round;
            socket.Disconnect();
            EXPECT_FALSE(socket.Connected());
        }
        EXPECT_EQ(peer.AcceptedCount(), 2u);
        const auto received = peer.ReceivedBytes();
        ASSERT_EQ(received.size(), 2u);
        // The expected text is the same with and without a key, since the peer records what it has
        // deciphered. There is one entry per connection.
        EXPECT_EQ(received[0], "<Query Echo>\n");
        EXPECT_EQ(received[1], "<Query Echo>\n");
    }
}

TEST(BaseSocketsTest, PeerCloseCountsAsNotConnected)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TKsBaseClientSocket socket(nullptr, "");
    socket.SetHost("localhost");
    socket.SetPort(peer.Port());
    socket.Connect();
    EXPECT_TRUE(socket.Connected());
    // Connect() can return before the peer has registered the connection, and closing too early
    // would miss it.
    ASSERT_TRUE(WaitUntil([&] { return peer.OpenCount() == 1; }));
    peer.CloseConnections();
    EXPECT_TRUE(WaitUntil([&] { return !socket.Connected(); }));
}

TEST(BaseSocketsTest, ConnectFailures)
{
    TKsBaseClientSocket socket(nullptr, "");
    socket.SetHost("127.0.0.1");
    socket.SetPort(ClosedPort());
    EXPECT_THROW(socket.Connect(), EKsNetworkError);
    // Above the 16-bit range: it must raise an error and not wrap to 70000 - 65536 = 4464.
    socket.SetPort(70000);
    EXPECT_THROW(socket.Connect(), EKsNetworkError);
    EXPECT_FALSE(socket.Connected());
}

// The helpers every kernel thread connects and lets go with: a connected socket keeps its
// connection, one the peer closed gets a new one, a refused connect raises.
TEST(BaseSocketsTest, EnsureConnectedConnectsOnlyWhenNotConnected)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TKsBaseClientSocket socket(nullptr, "");
    socket.SetHost("127.0.0.1");
    socket.SetPort(peer.Port());
    // Letting go of a socket that was never connected must be harmless.
    socket.DisconnectIfConnected();
    EXPECT_FALSE(socket.Connected()) << "nothing to let go of";

    EXPECT_TRUE(socket.EnsureConnected());
    // The second call also returns true; the count below shows that it opened nothing.
    EXPECT_TRUE(socket.EnsureConnected());
    ASSERT_TRUE(WaitUntil([&] { return peer.OpenCount() == 1; }));
    EXPECT_EQ(peer.AcceptedCount(), 1u) << "a connected socket keeps its connection";

    peer.CloseConnections();
    // The close takes a moment to reach this side, and until then EnsureConnected() could still
    // take the old connection for a live one.
    ASSERT_TRUE(WaitUntil([&] { return !socket.Connected(); }));
    EXPECT_TRUE(socket.EnsureConnected());
    EXPECT_TRUE(socket.Connected());
    EXPECT_TRUE(WaitUntil([&] { return peer.AcceptedCount() == 2u; })) << "a closed connection is replaced";

    socket.DisconnectIfConnected();
    EXPECT_FALSE(socket.Connected());
    EXPECT_TRUE(WaitUntil([&] { return peer.OpenCount() == 0; }));

    socket.SetPort(ClosedPort());
    EXPECT_THROW(socket.EnsureConnected(), EKsNetworkError);
    EXPECT_FALSE(socket.Connected());
}
