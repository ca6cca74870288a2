/*
 * Checks the connection classes over real loopback sockets: reading lines and raw bytes,
 * time-outs, closing and shutdown, listening and connecting, keep-alive, and the bound on a peer's
 * silence. Both kinds of read share one buffer on the receiving side, so several tests send more
 * than a single read takes and check that the rest is still there for the next one. Where a call
 * would block its own thread, a second thread writes, reads or shuts down, and is joined before
 * the objects it refers to go away.
 */
#include "ksConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksSocketPair.h"

TEST(ConnectionTest, LinesEndAtLfWithCrDroppedAndMixWithRawBytes)
{
    TKsSocketPair pair = MakeSocketPair();
    EXPECT_EQ(pair.Server->PeerAddress(), "127.0.0.1");
    EXPECT_EQ(pair.Client->PeerPort(), pair.Server->LocalPort());

    // The writes do not match the reads: "ra" ends this one and "w", a NUL and LF follow in the
    // next. ReadBytes must first take what ReadLn left in the buffer, then go on to the socket.
    pair.Client->Write("abc\nwith cr\r\n\n\r\n  blanks kept \r\nra");
    // The length is given because the text holds a NUL, where a plain literal would end.
    pair.Client->Write(std::string("w\0\n", 3));
    // The CR is dropped even when its LF comes in a later write.
    pair.Client->Write("tail\r");
    pair.Client->Write("\n");
    struct Step {
        bool Line;
        std::string Expected;
    };
    const Step steps[] = {
        {true, "abc"},  {true, "with cr"},        {true, ""},
        {true, ""},     {true, "  blanks kept "}, {false, std::string("raw\0\n", 5)},
        {true, "tail"},
    };
    for (const Step& s : steps) {
        if (s.Line) {
            EXPECT_EQ(pair.Server->ReadLn(), s.Expected);
        } else {
            std::string bytes(s.Expected.size(), '?');
            pair.Server->ReadBytes(bytes.data(), bytes.size());
            EXPECT_EQ(bytes, s.Expected);
        }
    }
    EXPECT_EQ(pair.Server->BufferedBytes(), 0u);
}

TEST(ConnectionTest, LineLengthIsBounded)
{
    TKsSocketPair pair = MakeSocketPair();
    // Written from a second thread, since a long line may fill the socket's buffers and block
    // until somebody reads.
    std::thread writer([&] {
        try {
            pair.Client->Write(std::string(kKsMaxLineLength, 'x') + "\r\n");
            pair.Client->Write(std::string(kKsMaxLineLength + 1, 'y') + "\n");
        } catch (const EKsNetworkError&) {
            // The reader may close before everything is sent.
        }
    });
    // A line of exactly kKsMaxLineLength passes, its CR not counted against it. One character more
    // throws and closes the connection, as the rest of that line could not be told from a new one.
    EXPECT_EQ(pair.Server->ReadLn().size(), kKsMaxLineLength);
    EXPECT_THROW(pair.Server->ReadLn(), EKsNetworkError);
    EXPECT_FALSE(pair.Server->Connected());
    writer.join();
}

TEST(ConnectionTest, FailuresOfReadsAndWrites)
{
    TKsSocketPair pair = MakeSocketPair();

    // A time-out leaves the connection open and usable, unlike a line too long.
    pair.Server->SetReadTimeout(50);
    EXPECT_EQ(pair.Server->ReadTimeout(), 50);
    EXPECT_THROW(pair.Server->ReadLn(), EKsReadTimeout);
    EXPECT_TRUE(pair.Server->Connected());

    // A partial line and then the peer's close.
    pair.Client->Write("partial");
    pair.Client->Close();
    // Long enough for the peer's close, not the time-out, to end the read. The partial line is not
    // returned.
    pair.Server->SetReadTimeout(10000);
    try {
        pair.Server->ReadLn();
        FAIL() << "no exception";
    } catch (const EKsConnectionClosed& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    // The end that closed itself gives a different message from the end that saw its peer close.
    try {
        pair.Client->Write("late");
        FAIL() << "no exception";
    } catch (const EKsConnectionClosed& e) {
        EXPECT_STREQ(e.what(), "Not Connected.");
    }
    uint8_t byte = 0;
    EXPECT_THROW(pair.Client->ReadBytes(&byte, 1), EKsConnectionClosed);
}

TEST(ConnectionTest, ShutdownWakesABlockedRead)
{
    TKsSocketPair pair = MakeSocketPair(20000);
    std::thread reader([&] { EXPECT_THROW(pair.Server->ReadLn(), EKsNetworkError); });
    // Gives the reader time to be waiting in ReadLn when the shutdown comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.Server->Shutdown();
    reader.join();
}

TEST(ConnectionTest, ListenerAndConnectFailures)
{
    uint16_t port = 0;
    {
        // Port 0 lets the system choose a free port, which Port() then tells.
        TKsListener listener("127.0.0.1", 0);
        port = listener.Port();
        EXPECT_NE(port, 0);
        EXPECT_EQ(listener.Accept(20), nullptr);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            listener.Shutdown();
        });
        // Accept gives null for a shutdown just as for a time-out, so a caller cannot tell them
        // apart by the result.
        EXPECT_EQ(listener.Accept(20000), nullptr);
        stopper.join();
    }
    TKsClientConnection client;
    // The listener went away with the block above, so nothing listens on this port any more.
    EXPECT_THROW(client.Connect("127.0.0.1", port, 2000), EKsNetworkError);
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Connect("no-such-host.invalid", 1985, 2000), EKsNetworkError);
    EXPECT_THROW(TKsListener("not an address", 0), EKsNetworkError);
}

namespace {

// The keep-alive options of a socket: SO_KEEPALIVE, idle, interval, count.
std::vector<int> KeepAliveOf(int Handle)
{
    std::vector<int> values;
    // The order of these pairs is the order of the values returned.
    for (const auto& [level, name] : std::vector<std::pair<int, int>>{{SOL_SOCKET, SO_KEEPALIVE},
                                                                      {IPPROTO_TCP, TCP_KEEPIDLE},
                                                                      {IPPROTO_TCP, TCP_KEEPINTVL},
                                                                      {IPPROTO_TCP, TCP_KEEPCNT}}) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(Handle, level, name, &value, &size), 0);
        values.push_back(value);
    }
    return values;
}

// The socket of the connection's client end: the descriptor whose local port is Port.
int HandleWithLocalPort(uint16_t Port)
{
    // Starts past the three standard streams. A descriptor that is closed or is no socket fails
    // getsockname and is passed over. The accepted end has the listener's port as its local one,
    // so it is not mistaken for the client's.
    for (int handle = 3; handle < 1024; ++handle) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == Port) {
            return handle;
        }
    }
    return -1;
}

} // namespace

TEST(ConnectionTest, KeepAliveReachesTheOpenSocketAndTheNextOne)
{
    TKsListener listener("127.0.0.1", 0);
    TKsClientConnection client;
    // With no socket yet, the values are kept and applied by Connect, as the options read back
    // below show.
    EXPECT_TRUE(client.SetKeepAlive(60, 10, 6)) << "set before connecting: kept for the connect";
    client.Connect("127.0.0.1", listener.Port());
    auto accepted = listener.Accept(10000);
    ASSERT_NE(accepted, nullptr);
    const int handle = HandleWithLocalPort(client.LocalPort());
    ASSERT_GE(handle, 0);
    EXPECT_EQ(KeepAliveOf(handle), (std::vector<int>{1, 60, 10, 6}));

    EXPECT_TRUE(client.SetKeepAlive(30, 5, 3)) << "changed on the open socket";
    EXPECT_EQ(KeepAliveOf(handle), (std::vector<int>{1, 30, 5, 3}));
}

TEST(ConnectionTest, TheSilenceBoundEndsEveryWaitForThePeerWhateverTheReadTimeOut)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsClientConnection& client = *pair.Client;
    // The bound is in milliseconds, and the name given here is the one the error messages use for
    // the peer.
    client.SetSilenceBound(1000, "server");
    EXPECT_EQ(client.SilenceBound(), 1000);
    // A reply that stops after its first bytes, under the infinite time-out and under a scope's
    // longer one alike.
    pair.Server->Write("<Response Start>\nCount:");
    EXPECT_EQ(client.ReadLn(), "<Response Start>");
    // Both time-outs are longer than the bound of 1000 ms, so the bound ends the wait and words
    // the error.
    for (const int timeout : {kKsInfiniteTimeout, 60000}) {
        client.SetReadTimeout(timeout);
        try {
            TKsReadTimeoutScope longer(client, timeout);
            client.ReadLn();
            ADD_FAILURE() << "no time-out under " << timeout;
        } catch (const EKsReadTimeout& E) {
            EXPECT_STREQ(E.what(), "the server sent nothing for 1 s");
        }
    }
    // A shorter read time-out keeps its own word.
    client.SetReadTimeout(50);
    try {
        client.ReadLn();
        ADD_FAILURE() << "no time-out";
    } catch (const EKsReadTimeout& E) {
        EXPECT_STREQ(E.what(), "Read timed out.");
    }
    // Bytes that come in time are read, the bound counted from each wait.
    client.SetReadTimeout(kKsInfiniteTimeout);
    // "Count:" arrived before the three time-outs above and stayed in the buffer, so these bytes
    // complete it to "Count:12".
    pair.Server->Write("12\n");
    EXPECT_EQ(client.ReadLn(), "Count:12");

    // A peer that reads nothing: once the socket's buffers are full, the write fails.
    const std::string chunk(1024 * 1024, 'x');
    try {
        // Far more than the socket's buffers are expected to hold, so a write has to block well
        // before the last round. The bound covers writes too, whatever the read time-out.
        for (int written = 0; written < 256; ++written) {
            client.Write(chunk);
        }
        ADD_FAILURE() << "256 MiB went to a peer that reads nothing";
    } catch (const EKsNetworkError& E) {
        EXPECT_STREQ(E.what(), "the server took nothing for 1 s");
    }

    // 0 takes the bound away.
    client.SetSilenceBound(0, "server");
    EXPECT_EQ(client.SilenceBound(), 0);
}
