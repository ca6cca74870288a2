// Fuzzes what a peer without a session can make the server do: the input is the bytes of one
// connection, served by the backup server's own connection handler (dispatch, command table,
// session checks, the session-less commands and the refusals) until the bytes run out, with
// the limits a connection has before login. The server has no catalog and no users; it runs
// in a home of its own under the system's temporary folder, and the waits of failed logins
// are skipped.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksConnection.h"
#include "ksUsersManager.h"

namespace {

// The backup server with its connection handler reachable, never listening.
class TPreLoginServer : public TKsBackupServer {
public:
    TPreLoginServer() : TKsBackupServer(std::make_unique<TKsUsersManager>())
    {
        LoginBackoff().SetWaitHook([](std::chrono::milliseconds) {});
    }
    using TKsServerBase::HandleExecute;
};

TPreLoginServer& Server()
{
    static TPreLoginServer* server = [] {
        const std::string home = (std::filesystem::temp_directory_path() / "vault-fuzz-prelogin").string();
        std::filesystem::create_directories(home);
        ::setenv("VAULT_HOME", home.c_str(), 1);
        return new TPreLoginServer();
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TPreLoginServer& server = Server();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    // The input must fit the socket's buffer, as nothing reads while it is written; the
    // replies collect in the other direction's buffer, which nobody reads either.
    const size_t length = Size < 64 * 1024 ? Size : 64 * 1024;
    const bool written = length == 0 || ::send(ends[0], Data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    ::shutdown(ends[0], SHUT_WR);
    if (written) {
        TKsAcceptedConnection connection(ends[1]);
        TKsClientTracker tracker(server, connection);
        for (int round = 0; round < 256 && connection.Connected(); ++round) {
            try {
                server.HandleExecute(tracker);
            } catch (const EKsNetworkError&) {
                break; // the bytes ran out, or the connection was refused as a whole
            }
        }
    } else {
        ::close(ends[1]);
    }
    ::close(ends[0]);
    return 0;
}
