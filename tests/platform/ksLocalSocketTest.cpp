/*
 * Connects a TKsLocalConnection to Unix sockets that the test process itself listens on, so one
 * thread plays both client and server. Socket paths lie in a temporary folder. The result of
 * Connect is checked first, then what reads and writes report once the other end has gone.
 */
#include "ksLocalSocket.h"

#include "ksTempFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// A listening socket of this process at Path; closed when the object goes.
class TListener {
public:
    explicit TListener(const std::string& Path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address supplies the terminating null, so Path has to be shorter than
        // sun_path, which holds 108 bytes on Linux.
        std::memcpy(address.sun_path, Path.data(), Path.size());
        FHandle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(FHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(FHandle, 4), 0);
    }
    ~TListener() { Close(); }
    int Accept() { return ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC); }
    void Close()
    {
        if (FHandle >= 0) {
            ::close(FHandle);
            FHandle = -1;
        }
    }

private:
    int FHandle = -1;
};

} // namespace

TEST(LocalSocketTest, ConnectTellsNoServerFromFailure)
{
    TKsTempFolder folder;
    TKsLocalConnection connection;
    std::string error;
    EXPECT_EQ(connection.Connect(folder.File("missing"), error), TKsLocalConnect::NoServer);
    EXPECT_NE(error.find(folder.File("missing")), std::string::npos) << error;

    // A socket file left behind by a server that ended.
    TListener stale(folder.File("stale"));
    // Closing a listener does not unlink its path: the socket file stays, and a connect to it is
    // refused.
    stale.Close();
    EXPECT_EQ(connection.Connect(folder.File("stale"), error), TKsLocalConnect::NoServer);

    // The 120 characters alone exceed sun_path, so this fails however short the folder's path is.
    EXPECT_EQ(connection.Connect(folder.File(std::string(120, 'n')), error), TKsLocalConnect::Failed);
    EXPECT_EQ(connection.Connect("", error), TKsLocalConnect::Failed);
    EXPECT_FALSE(connection.Connected());
    EXPECT_TRUE(TrustedLocalPeer(0));
    EXPECT_TRUE(TrustedLocalPeer(::geteuid()));
}

TEST(LocalSocketTest, AServerThatGoesAwayIsAnOrdinaryFailure)
{
    TKsTempFolder folder;
    TListener listener(folder.File("socket"));
    TKsLocalConnection connection;
    std::string error;
    // The kernel completes the connection from the listen backlog, so Connect returns before
    // Accept is called and one thread is enough.
    ASSERT_EQ(connection.Connect(folder.File("socket"), error), TKsLocalConnect::Connected) << error;
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "ab", 2, 0), 2);
    ::close(peer);

    // Less than asked for when the server closes; then writes fail instead of raising SIGPIPE.
    char reply[4] = {};
    EXPECT_EQ(connection.ReadUpTo(reply, sizeof reply), 2u);
    EXPECT_EQ(std::string(reply, 2), "ab");
    const std::string request(4096, 'r');
    EXPECT_FALSE(connection.WriteAll(request.data(), request.size()));
    connection.Close();
    EXPECT_FALSE(connection.WriteAll(request.data(), request.size()));
    EXPECT_EQ(connection.ReadUpTo(reply, sizeof reply), 0u);
}
