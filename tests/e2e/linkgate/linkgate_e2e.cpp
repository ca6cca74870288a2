// linkgate_e2e: the gateway library against the real server. It loads liblinkgate.so and uses
// only what linkgate.h declares; it starts vaultrun in a temporary home, on a free port of
// 127.0.0.1, over an empty catalog made from the DDL, with loopback logins not trusted, and
// stops it at the end of each suite.

#include "linkgate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSuccess = 0x80000000u;
constexpr char kBuiltInLogin[] = "kestrum@kestrum";
constexpr char kServerSoftware[] = "Halvern KestrumBackup Server (Linux)";

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreePort()
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (handle >= 0 && ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (handle >= 0) {
        ::close(handle);
    }
    return port;
}

TKsConnectionSettings Settings(uint16_t Port, const std::string& ChannelKey = "")
{
    TKsConnectionSettings settings;
    std::memset(&settings, 0, sizeof settings);
    std::strncpy(settings.Host, "127.0.0.1", sizeof settings.Host - 1);
    settings.Port = Port;
    std::strncpy(settings.ChannelKey, ChannelKey.c_str(), sizeof settings.ChannelKey - 1);
    return settings;
}

// Runs a program with VAULT_HOME set and its output in a file; returns its exit code, or -1.
int RunToEnd(const std::vector<std::string>& Arguments, const std::string& Home, const std::string& Output)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("VAULT_HOME", Home.c_str(), 1);
        const int out = ::open(Output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& argument : Arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// vaultrun in a home of its own, started by the constructor and stopped by the destructor.
class TVaultrun {
public:
    explicit TVaultrun(const std::string& Netkey = "")
    {
        char pattern[] = "/tmp/linkgate_e2e_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            ADD_FAILURE() << "no temporary home";
            return;
        }
        FHome = made;
        std::filesystem::create_directories(FHome + "/etc");
        std::filesystem::create_directories(FHome + "/db");
        FPort = FreePort();
        const std::string catalog = FHome + "/db/catalog.fdb";
        {
            std::ofstream ini(FHome + "/etc/vaultd.ini");
            ini << "[SystemSettings]\nListenIP=127.0.0.1\nListenPort=" << FPort
                << "\nTrustLoopbackLogins=0\nNetkey=" << Netkey << "\n[DBAccess]\nFilePath=" << catalog
                << "\n[LogSettings]\nLogLevel=2\n";
        }
        std::filesystem::permissions(FHome + "/etc/vaultd.ini", std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
        if (RunToEnd({KS_MKCATALOG_PATH, catalog}, FHome, FHome + "/mkcatalog.out") != 0) {
            ADD_FAILURE() << "the empty catalog could not be made";
            return;
        }
        Start();
        // Ready once it answers the probe (bounded: a minute).
        const TKsConnectionSettings probe = Settings(FPort, Netkey);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ksbTestConnection(probe) == kSuccess) {
                FReady = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!FReady) {
            ADD_FAILURE() << "vaultrun did not answer on port " << FPort;
        }
    }

    ~TVaultrun()
    {
        Stop();
        if (!FHome.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(FHome, ignored);
        }
    }

    bool Ready() const { return FReady; }
    uint16_t Port() const { return FPort; }

private:
    void Start()
    {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        const std::string output = FHome + "/vaultrun.out";
        FPid = ::fork();
        if (FPid == 0) {
            ::setenv("VAULT_HOME", FHome.c_str(), 1);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(input[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            char program[] = KS_VAULTRUN_PATH;
            char* argv[] = {program, nullptr};
            ::execv(program, argv);
            ::_exit(127);
        }
        ::close(input[0]);
        // Kept open: vaultrun stops at the end of its input.
        FInput = input[1];
    }

    void Stop()
    {
        if (FPid <= 0) {
            return;
        }
        ::kill(FPid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(FPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(FPid, SIGKILL);
                ::waitpid(FPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FPid = -1;
        if (FInput >= 0) {
            ::close(FInput);
        }
    }

    std::string FHome;
    uint16_t FPort = 0;
    pid_t FPid = -1;
    int FInput = -1;
    bool FReady = false;
};

TKsOpenSessionSettings BuiltInRequest()
{
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, kBuiltInLogin, "", -1, 0);
    return request;
}

// Probe, public information, open, watchdog, close, and the watchdog of a closed session.
void RunSessionScenario(uint16_t Port, const std::string& ChannelKey)
{
    TKsConnectionSettings settings = Settings(Port, ChannelKey);
    EXPECT_EQ(ksbTestConnection(settings), kSuccess);

    TKsServerPublicInfos infos;
    std::memset(&infos, 0, sizeof infos);
    ASSERT_EQ(ksbGetServerPublicInformation(settings, &infos), kSuccess);
    EXPECT_NE(infos.Flags & 1u, 0u) << "an empty catalog is a server never configured";
    EXPECT_GT(infos.DateTime, 0);

    TKsOpenSessionResult result;
    std::memset(&result, 0, sizeof result);
    ksbOpenSessionEx(&result, &settings, BuiltInRequest());
    ASSERT_EQ(result.Success, 1) << "error code " << result.ErrorCode;
    EXPECT_EQ(result.ErrorCode, 0);
    EXPECT_TRUE(result.LoggedAsSysAdmin);
    EXPECT_EQ(result.SessionAutoCloseInterval, 70000);
    EXPECT_STREQ(result.ServerSoftware, kServerSoftware);
    EXPECT_STREQ(settings.RedirectHost, "");
    EXPECT_EQ(settings.Flags & KSB_FLAG_CONNECT_FAILED, 0u);
    const int64_t session = result.SessionID;
    EXPECT_GT(session, 0);

    EXPECT_EQ(ksbWatchDog(settings, session), kSuccess);
    EXPECT_EQ(ksbCloseSession(settings, session), kSuccess);
    const uint32_t closed = ksbWatchDog(settings, session);
    EXPECT_EQ(closed & kSuccess, 0u);
    EXPECT_GE(closed, 500u) << "the server's own code";
    EXPECT_LT(closed, 1000u) << "the server's own code";
    ksbGracefullyDisconnectSockets(settings, session);
}

} // namespace

TEST(LinkgateE2E, SessionsOnAPlainServer)
{
    TVaultrun server;
    ASSERT_TRUE(server.Ready());
    RunSessionScenario(server.Port(), "");

    TKsConnectionSettings nowhere = Settings(FreePort());
    EXPECT_EQ(ksbTestConnection(nowhere), KSB_NO_CONNECTION);

    int64_t session = 0;
    TKsConnectionSettings settings = Settings(server.Port());
    EXPECT_EQ(ksbOpenSession(&settings, BuiltInRequest(), &session), kSuccess);
    EXPECT_GT(session, 0);
    EXPECT_EQ(ksbCloseSession(settings, session), kSuccess);
}

TEST(LinkgateE2E, SessionsThroughTheChannelCipher)
{
    const std::string key = "e2e network key";
    TVaultrun server(key);
    ASSERT_TRUE(server.Ready());
    RunSessionScenario(server.Port(), key);

    EXPECT_EQ(ksbTestConnection(Settings(server.Port(), "another key")), 0u);
}
