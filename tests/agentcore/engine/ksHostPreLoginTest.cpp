// Connections that never log in keep no administrator out, against vaultrun with the product's
// limits: a process on the server's own machine holds as many idle connections from 127.0.0.1
// as the server lets it, never sending a byte and reopening each one the server closes, as an
// outsider who wants the address's places would. Meanwhile administrators log in from
// 127.0.0.1 through the gateway (told at once of any refusal, not waiting for a place) and
// from another address, and an administrator's backup runs through kshost without waiting for
// a place.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksConnectFrom.h"
#include "ksConnection.h"
#include "ksGatewayStack.h"
#include "ksHostRun.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksSessionRecords.h"
#include "ksText.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
// The product's limit of the connections of one address, as the README gives it, which the
// site leaves as it is.
constexpr int kPerAddress = 180;

// Whether the server closed Handle (or answered it: a refusal, then the close).
bool AnsweredOrClosed(int Handle)
{
    char byte = 0;
    const ssize_t got = ::recv(Handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The outsider: holds up to kPerAddress connections from 127.0.0.1 that send nothing, and
// opens another in the place of each one the server closes or refuses, ten every quarter of a
// second: the server's limit of its kind is reached within a second, and it is kept at it.
class TOutsider {
public:
    explicit TOutsider(uint16_t Port) : FPort(Port), FThread([this] { Run(); }) {}
    ~TOutsider()
    {
        FStop = true;
        FThread.join();
    }
    // The connections the server closed so far.
    int Closed() const { return FClosed.load(); }

private:
    void Run()
    {
        std::vector<std::unique_ptr<TKsConnection>> held;
        while (!FStop.load()) {
            for (std::unique_ptr<TKsConnection>& connection : held) {
                if (AnsweredOrClosed(connection->Handle())) {
                    connection.reset();
                    ++FClosed;
                }
            }
            std::erase(held, nullptr);
            for (int opened = 0; opened < 10 && !FStop.load() && static_cast<int>(held.size()) < kPerAddress;
                 ++opened) {
                try {
                    // Never read: the time-out is never waited for.
                    held.push_back(ConnectFrom("127.0.0.1", FPort, 60000));
                } catch (const EKsNetworkError&) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    const uint16_t FPort;
    std::atomic<bool> FStop{false};
    std::atomic<int> FClosed{0};
    std::thread FThread;
};

class HostPreLogin : public KernelTest {
protected:
    static void SetUpTestSuite() { FSite = std::make_unique<TKsVaultrunSite>(); }
    static void TearDownTestSuite() { FSite.reset(); }
    void SetUp() override { ASSERT_TRUE(FSite != nullptr && FSite->Ready()); }

    // Lines of the server's log holding Text.
    static size_t ServerLines(const std::string& Text)
    {
        std::istringstream output(FSite->Server().Output());
        size_t count = 0;
        for (std::string line; std::getline(output, line);) {
            count += line.find(Text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    static inline std::unique_ptr<TKsVaultrunSite> FSite;
};

} // namespace

TEST_F(HostPreLogin, IdleConnectionsFromTheServersMachineKeepNoAdministratorOut)
{
    const std::string admin = "root-ops";
    const std::string password = admin + "'s secret 11";
    ASSERT_GT(FSite->AddAdministrator(admin, password), 0);
    const std::string login = admin + "@corp";
    const std::string tree = FFolder.File("admin-tree");
    fs::create_directories(tree);
    WriteTextFile(tree + "/runbook.txt", "what the administrator keeps");
    const std::vector<std::string> asAdmin = {"--server", "127.0.0.1:" + std::to_string(FSite->Port()), "--user",
                                              login, "--password", password};
    int64_t backup = -1;
    {
        std::vector<std::string> create = asAdmin;
        create.insert(create.end(), {"--op", "create", "--name", "Runbook", "--root", tree});
        const THostRun made = RunKshost(create, FFolder.Path(), ConfigHome(), RuntimeDir());
        ASSERT_EQ(made.ExitCode, 0) << made.Output << made.ErrorOutput;
        std::istringstream printed(made.Output);
        std::string word;
        ASSERT_TRUE(printed >> word >> backup && word == "BackupID") << made.Output;
    }

    const TOutsider outsider(FSite->Port());
    // The outsider holds what the server lets it hold, and no more: past it, the one that
    // waited longest is closed (past the bound of connections without a login, or, since it
    // keeps each of them less than their grace, at the address's limit).
    const std::string evicted = "that waited longest for its request is closed.";
    ASSERT_TRUE(WaitUntil([&] { return ServerLines(evicted) > 0 && outsider.Closed() > 0; },
                          std::chrono::seconds(60)))
        << FSite->Server().Output();

    // Administrators' logins from the server's machine, told at once of a refusal.
    TKsConnectionSettings settings = FSite->Settings();
    settings.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(Format("login %d from 127.0.0.1", attempt));
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, login.c_str(), password.c_str(), -1, 0);
        int64_t session = -1;
        ASSERT_EQ(ksbOpenSession(&settings, request, &session), kSuccess);
        EXPECT_EQ(ksbCloseSession(settings, session), kSuccess);
        ksbGracefullyDisconnectSockets(settings, session);
    }

    // From another address.
    {
        std::unique_ptr<TKsConnection> connection;
        ASSERT_NO_THROW(connection = ConnectFrom("127.0.0.2", FSite->Port(), 60000));
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, login.c_str(), password.c_str(), -1, 0);
        request.UserDateTime = LocalNowSeconds();
        TKsGatewayStack::WriteStartSessionRequest(*connection, request);
        TKsStartSessionReply reply;
        ASSERT_NO_THROW(TKsGatewayStack::ReadStartSessionResponse(*connection, reply));
        EXPECT_GT(+reply.Result.SessionID, 0);
    }

    // The administrator's backup, through the kernel: none of its connections waits for a place.
    {
        std::vector<std::string> run = asAdmin;
        run.insert(run.end(), {"--backup-id", std::to_string(backup), "--op", "backup", "--limit-wait", "1"});
        const THostRun backedUp = RunKshost(run, FFolder.Path(), ConfigHome(), RuntimeDir());
        EXPECT_EQ(backedUp.ExitCode, 0) << backedUp.Output << backedUp.ErrorOutput;
        EXPECT_TRUE(backedUp.LinesOf("OnSocketConnectFailed").empty()) << backedUp.Output;
    }
    // Nobody was refused for the address's limit: a connection without a login made room each time.
    EXPECT_EQ(ServerLines("connections from one address (MaxConnectionsPerAddress) is reached. Connection closed."),
              0u)
        << FSite->Server().Output();
}
