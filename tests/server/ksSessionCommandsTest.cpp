// Sessions over real TCP: logins and their refusals, the session record, network
// information, explicit ends, expiry, the per-session gate and the stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "ksLogger.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerPaths.h"
#include "ksServerSocket.h"
#include "ksSessionDigest.h"
#include "ksText.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

TKsFakeUser MakeUser(int64_t Id, const std::string& Login, bool Admin = false, bool Enabled = true)
{
    TKsFakeUser user;
    user.Id = Id;
    user.Login = Login;
    user.Domain = "office";
    user.PassHash = "hash-" + Login;
    user.Administrator = Admin;
    user.Enabled = Enabled;
    return user;
}

// The protocol error a StartSession ends in (code 0 and "" when it succeeded).
TKsErrorReply LoginError(TKsConnection& Connection, const std::string& UserName, const std::string& PassHash,
                         uint32_t Options = 0)
{
    try {
        StartSession(Connection, UserName, PassHash, Options);
    } catch (const EKsProtocolError& E) {
        return {E.Code(), E.what()};
    }
    return {0, ""};
}

} // namespace

TEST(SessionCommands, TheBuiltInUserOpensASessionWithAnyPassword)
{
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestServer server(config);
    auto client = server.Connect();
    const TKsOpenSessionResult result = StartSession(*client, "kestrum@kestrum", "whatever");
    EXPECT_GT(+result.SessionID, 0);
    EXPECT_TRUE(result.LoggedAsSysAdmin);
    EXPECT_EQ(+result.SessionAutoCloseInterval, 70000);
    EXPECT_EQ(+result.ProtocolVersion, 8);
    EXPECT_STREQ(result.ServerSoftware, "Halvern KestrumBackup Server (Linux)");
    EXPECT_EQ(+result.SessionOptions, 0);
    EXPECT_EQ(server.Users().SessionCount(kKsSystemUserId), 1u);
    EXPECT_EQ(server.Users().LastAddress(kKsSystemUserId), "127.0.0.1");
    // The log names the session by its digest: the id is a bearer token.
    EXPECT_TRUE(server.LogHas(Format("<kestrum@kestrum:%s> Now connected to the backup server "
                                     "(User-agent=server tests).",
                                     SessionDigest(result.SessionID))));
    EXPECT_EQ(server.LogText().find(std::to_string(result.SessionID)), std::string::npos);
}

// The built-in user logs in from the server's own machine only: a loopback address, of any
// form (the refusal from another address is tested against vaultrun listening on every
// address, tests/e2e).
TEST(SessionCommands, TheBuiltInUserIsForLoopbackAddressesOnly)
{
    struct TCase {
        const char* Address;
        bool Loopback;
    };
    const TCase cases[] = {
        {"127.0.0.1", true},        {"127.1.2.3", true},  {"::1", true},        {"::ffff:127.0.0.1", true},
        {"192.0.2.2", false},       {"10.0.0.1", false},  {"0.0.0.0", false},   {"::", false},
        {"::ffff:10.0.0.1", false}, {"fd00::2", false},   {"128.0.0.1", false}, {"", false},
        {"localhost", false},       {"127.0.0.1 ", false},
    };
    for (const TCase& test : cases) {
        EXPECT_EQ(KsIsLoopbackAddress(test.Address), test.Loopback) << "\"" << test.Address << "\"";
    }
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestServer server(config);
    auto other = server.ConnectFrom("127.0.0.2");
    EXPECT_GT(+StartSession(*other, "kestrum@kestrum").SessionID, 0);
}

TEST(SessionCommands, PublicInformationTellsWhetherTheServerWasEverConfigured)
{
    TKsTestServer server;
    for (const bool onlySystemUser : {true, false}) {
        server.Server().SetOnlySystemUser(onlySystemUser);
        auto client = server.Connect();
        SendQuery(*client, "GetServerPublicInfos", -1);
        TKsServerPublicInfos infos{};
        TKsGatewayStack::ReadGetServerPublicInfosResponse(*client, infos);
        EXPECT_EQ(infos.Flags, onlySystemUser ? 1u : 0u);
        EXPECT_GE(+infos.DateTime, +infos.StartDate);
        EXPECT_GT(+infos.StartDate, 0);
    }
}

TEST(SessionCommands, LoginRefusalsCarryTheirCodes)
{
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestServer server(config);
    server.Users().AddUser(MakeUser(1, "alice"));
    server.Users().AddUser(MakeUser(2, "carol", false, false));
    struct Case {
        const char* UserName;
        const char* PassHash;
        uint32_t Options;
        uint16_t Code;
        const char* Text;
    };
    const Case cases[] = {
        {"kestrum", "", 0, 528, "Malformed user name (\"kestrum\") (528)"},
        {"nobody@office", "x", 0, 520, "User nobody@office not found in the database. (520)"},
        {"alice@office", "wrong", 0, 521, "Login refused for user alice@office. (521)"},
        {"carol@office", "hash-carol", 0, 523, "User carol@office is not enabled. (523)"},
        {"alice@office", "hash-alice", 0x4, 568, "Invalid object - or the object is not owned by you. (568)"},
        {"ALICE@Office", "HASH-ALICE", 0, 0, ""},
    };
    for (const Case& c : cases) {
        auto client = server.Connect();
        const TKsErrorReply reply = LoginError(*client, c.UserName, c.PassHash, c.Options);
        EXPECT_EQ(reply.Code, c.Code) << c.UserName;
        EXPECT_EQ(reply.Text, c.Text) << c.UserName;
        // The connection stays usable after a refusal.
        SendQuery(*client, "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*client));
    }
}

// A login request that does not decode is the peer's fault: refused, logged as a warning, and
// never recorded as a failure of the server (whose stack trace costs the server far more than
// the request cost the peer).
TEST(SessionCommands, ALoginThatDoesNotDecodeIsRefusedWithoutAFailureRecord)
{
    TKsTestServer server;
    const std::string failures = server.Server().FailureLogger().FileName();
    const char* const requests[] = {
        "<Query StartSession>\nPassHash:x\n\n\n",                 // no user name
        "<Query StartSession>\nUserName:a@b\nOptions:many\n\n\n", // a number that is not one
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        auto client = server.Connect();
        client->Write(request);
        const TKsErrorReply reply = ReadErrorReply(*client);
        EXPECT_NE(reply.Code, 0);
        SendQuery(*client, "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*client));
    }
    EXPECT_TRUE(server.LogHas("Error while executing command \"StartSession\""));
    std::error_code error;
    EXPECT_TRUE(!std::filesystem::exists(failures, error) || std::filesystem::file_size(failures, error) == 0)
        << failures;
}

TEST(SessionCommands, LoopbackLoginsSkipThePasswordOnlyWhenTrusted)
{
    struct TCase {
        const char* Name;
        bool NameKey;
        bool Key;
        bool Trusted;
    };
    const TCase cases[] = {
        {"TrustLoopbackLogins=1", true, true, true},
        {"TrustLoopbackLogins=0", true, false, false},
        {"the key not named: not trusted", false, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool trusted = c.Trusted;
        TKsTestServerConfig config;
        config.NameTrustKey = c.NameKey;
        config.TrustLoopbackLogins = c.Key;
        TKsTestServer server(config);
        server.Users().AddUser(MakeUser(1, "alice"));
        auto client = server.Connect();
        const uint64_t tableReads = LoopbackPeerOwnerTableReads();
        const TKsErrorReply reply = LoginError(*client, "alice@office", "not her password");
        // The test's own socket belongs to the server's own user.
        EXPECT_EQ(reply.Code, trusted ? 0 : 521) << reply.Text;
        // The kernel named the owner of this one socket: the table of every socket was not read.
        EXPECT_EQ(LoopbackPeerOwnerTableReads(), tableReads);
    }
}

TEST(SessionCommands, ConnectionLimitsRefuseFurtherLogins)
{
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    config.MaxSessionsPerUser = 2;
    config.MaxUsersConnected = 2;
    TKsTestServer server(config);
    server.Users().AddUser(MakeUser(1, "alice"));
    server.Users().AddUser(MakeUser(2, "bob"));
    server.Users().AddUser(MakeUser(3, "dave"));
    std::vector<std::unique_ptr<TKsClientConnection>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(server.Connect());
        ASSERT_EQ(LoginError(*clients.back(), "alice@office", "hash-alice").Code, 0);
    }
    // Each refusal names its limit, which a client waits on.
    auto third = server.Connect();
    const auto sessions = LoginError(*third, "alice@office", "hash-alice");
    EXPECT_EQ(sessions.Code, 521);
    EXPECT_EQ(sessions.Text, "Login refused for user alice@office: the server's limit of 2 sessions per user "
                             "(MaxSessionsPerUser) is reached. A place frees up when one of the user's sessions "
                             "ends. (521)");
    auto bob = server.Connect();
    ASSERT_EQ(LoginError(*bob, "bob@office", "hash-bob").Code, 0);
    auto dave = server.Connect();
    const auto users = LoginError(*dave, "dave@office", "hash-dave");
    EXPECT_EQ(users.Code, 521);
    EXPECT_NE(users.Text.find("the server's limit of 2 connected users (MaxUsersConnected) is reached."),
              std::string::npos)
        << users.Text;
}

TEST(SessionCommands, MaintenanceAdmitsOneAdministrator)
{
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestServer server(config);
    server.Users().AddUser(MakeUser(1, "alice"));
    server.Users().AddUser(MakeUser(2, "root", true));
    server.Users().AddUser(MakeUser(3, "admin2", true));
    server.Server().SetServerState(kKsServerDisabling);
    auto alice = server.Connect();
    EXPECT_EQ(LoginError(*alice, "alice@office", "hash-alice").Text, "Server in maintenance mode. Retry later. (524)");
    auto root = server.Connect();
    EXPECT_EQ(LoginError(*root, "root@office", "hash-root").Code, 0);
    auto second = server.Connect();
    EXPECT_EQ(LoginError(*second, "admin2@office", "hash-admin2").Text,
              "Server in maintenance mode and another administrator connected. Retry later. (525)");
    // An administrator who already has a session gets another one.
    auto rootAgain = server.Connect();
    EXPECT_EQ(LoginError(*rootAgain, "root@office", "hash-root").Code, 0);
}

TEST(SessionCommands, ASecondStartSessionOnOneConnectionIsRefused)
{
    TKsTestServer server;
    auto client = server.Connect();
    const int64_t first = StartSession(*client, "kestrum@kestrum").SessionID;
    const TKsErrorReply reply = LoginError(*client, "kestrum@kestrum", "");
    EXPECT_EQ(reply.Text, "Session already started. (527)");
    SendQuery(*client, "GetNetworkInfos", first);
    TKsNetworkInfosStruct infos{};
    EXPECT_NO_THROW(TKsGatewayStack::ReadGetNetworkInfosResponse(*client, infos));
}

TEST(SessionCommands, SessionIdsAreRandomPositiveAndDistinct)
{
    TKsTestServer server;
    std::set<int64_t> ids;
    std::vector<std::unique_ptr<TKsClientConnection>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(server.Connect());
        const int64_t id = StartSession(*clients.back(), "kestrum@kestrum").SessionID;
        EXPECT_GT(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 8u);
    // Not a counter: the ids are spread over the 63-bit range.
    EXPECT_GT(*ids.rbegin(), int64_t{1} << 40);
}

TEST(SessionCommands, NetworkInformationComesFromTheConfiguration)
{
    TKsTestServer server;
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    SendQuery(*client, "GetNetworkInfos", session);
    TKsNetworkInfosStruct infos{};
    TKsGatewayStack::ReadGetNetworkInfosResponse(*client, infos);
    EXPECT_STREQ(infos.NetworkName, "Test network");
    EXPECT_STREQ(infos.Company, "Halvern");
    EXPECT_STREQ(infos.AdminName, "Ada Admin");
    EXPECT_STREQ(infos.AdminMail, "admin@example.org");
    EXPECT_EQ(+infos.ProtocolID, 8);
}

TEST(SessionCommands, TerminateSessionEndsTheSession)
{
    TKsTestServer server;
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    SendQuery(*client, "TerminateSession", session);
    EXPECT_NO_THROW(ReadOk(*client));
    EXPECT_EQ(server.Users().SessionCount(kKsSystemUserId), 0u);
    EXPECT_EQ(server.Server().SessionManager().GetCount(), 0);
    SendQuery(*client, "GetNetworkInfos", session);
    const TKsErrorReply reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Text, Format("Error when analyzing command: Invalid session ID: %d. (506)", session));
    EXPECT_TRUE(server.LogHas("Session explicitely closed by the peer."));
    // A new session on the same connection.
    EXPECT_GT(+StartSession(*client, "kestrum@kestrum").SessionID, 0);
}

TEST(SessionCommands, AnIdleSessionExpires)
{
    TKsServerOptions options;
    options.SessionTickMs = 20;
    options.SessionMaxIdleTicks = 2;
    TKsTestServer server({}, options);
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    // The line comes last, once the session has left its user and its connections.
    ASSERT_TRUE(server.LogHas(
        Format("Session %s automatically unregistered by the server (MT=2, TTL = 0s).", SessionDigest(session))));
    EXPECT_EQ(server.LogText().find(std::to_string(session)), std::string::npos);
    EXPECT_EQ(server.Server().SessionManager().GetCount(), 0);
    EXPECT_EQ(server.Users().SessionCount(kKsSystemUserId), 0u);
    SendQuery(*client, "GetNetworkInfos", session);
    const TKsErrorReply reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 501);
    EXPECT_NE(reply.Text.find("(506)"), std::string::npos) << reply.Text;
}

TEST(SessionCommands, StoppingRemovesEverySession)
{
    auto server = std::make_unique<TKsTestServer>();
    std::vector<std::unique_ptr<TKsClientConnection>> clients;
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(server->Connect());
        ids.push_back(+StartSession(*clients.back(), "kestrum@kestrum").SessionID);
    }
    server->Server().SetActive(false);
    EXPECT_EQ(server->Server().SessionManager().GetCount(), 0);
    EXPECT_EQ(server->Users().SessionCount(kKsSystemUserId), 0u);
    const std::string log = server->LogText();
    for (const int64_t id : ids) {
        EXPECT_NE(log.find(Format("Session %s automatically unregistered by the server", SessionDigest(id))),
                  std::string::npos);
        EXPECT_EQ(log.find(std::to_string(id)), std::string::npos);
    }
    EXPECT_NE(log.find("KestrumBackup server stopped."), std::string::npos);
}

TEST(SessionCommands, AFailedRegistrationLeavesTheUserWithoutSession)
{
    TKsTestServer server;
    server.Server().SessionManager().SetActive(false);
    auto client = server.Connect();
    const TKsErrorReply reply = LoginError(*client, "kestrum@kestrum", "");
    EXPECT_EQ(reply.Code, 500);
    EXPECT_EQ(reply.Text, "Session list is not active.");
    EXPECT_EQ(server.Users().SessionCount(kKsSystemUserId), 0u);
}

// Commands of one session run one at a time, in arrival order; when the session ends, the
// commands still waiting are refused with 511.
class SessionGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        FServer.Server().Commands().RegisterSessionCommand("HoldOn", 0, [this](TKsClientTracker& Context, int64_t) {
            TKsStackBase::SkipToMessageEnd(Context.Connection());
            ++FEntered;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!FRelease.load() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            TKsStackBase::SendOK(Context.Connection());
        });
    }

    TKsTestServer FServer;
    std::atomic<int> FEntered{0};
    std::atomic<bool> FRelease{false};
};

TEST_F(SessionGate, CommandsOfOneSessionWaitForEachOther)
{
    auto first = FServer.Connect();
    const int64_t session = StartSession(*first, "kestrum@kestrum").SessionID;
    const auto data = FServer.Server().SessionManager().FindSessionData(session);
    ASSERT_TRUE(data);
    // A second connection of the same owner and address works for the same session.
    auto second = FServer.Connect();
    SendQuery(*first, "HoldOn", session);
    ASSERT_TRUE(WaitUntil([&] { return FEntered.load() == 1; }));
    SendQuery(*second, "HoldOn", session);
    ASSERT_TRUE(WaitUntil([&] { return data->Serializer().WaitingCount() == 1; }));
    EXPECT_EQ(FEntered.load(), 1);
    FRelease.store(true);
    EXPECT_NO_THROW(ReadOk(*first));
    EXPECT_NO_THROW(ReadOk(*second));
    EXPECT_EQ(FEntered.load(), 2);
    EXPECT_TRUE(FServer.LogHas("Command \"HoldOn\" has been serialized."));
}

TEST_F(SessionGate, ABusySessionDoesNotExpireAndAnIdleOneDoes)
{
    // The expiry passes are driven by the test: the timer's own tick never comes.
    TKsServerOptions options;
    options.SessionTickMs = 600000;
    options.SessionMaxIdleTicks = 2;
    TKsTestServer server({}, options);
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    server.Server().Commands().RegisterSessionCommand("HoldOn", 0, [&](TKsClientTracker& Context, int64_t) {
        TKsStackBase::SkipToMessageEnd(Context.Connection());
        entered.store(true);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!release.load() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        TKsStackBase::SendOK(Context.Connection());
    });
    TKsSessionManager& sessions = server.Server().SessionManager();
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    SendQuery(*client, "HoldOn", session);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    // Far more passes than the idle limit while the command runs.
    for (int i = 0; i < 10; ++i) {
        sessions.SweepExpired();
    }
    EXPECT_EQ(sessions.GetCount(), 1);
    release.store(true);
    EXPECT_NO_THROW(ReadOk(*client));
    SendQuery(*client, "GetNetworkInfos", session);
    TKsNetworkInfosStruct infos{};
    EXPECT_NO_THROW(TKsGatewayStack::ReadGetNetworkInfosResponse(*client, infos));
    // Once free (the reply goes out just before the command lets go of the session), the
    // same passes end it.
    EXPECT_TRUE(WaitUntil([&] {
        sessions.SweepExpired();
        return sessions.GetCount() == 0;
    }));
}

TEST_F(SessionGate, CommandsWaitingWhenTheSessionEndsAreRefused)
{
    auto first = FServer.Connect();
    const int64_t session = StartSession(*first, "kestrum@kestrum").SessionID;
    const auto data = FServer.Server().SessionManager().FindSessionData(session);
    ASSERT_TRUE(data);
    auto ender = FServer.Connect();
    auto late = FServer.Connect();
    SendQuery(*first, "HoldOn", session);
    ASSERT_TRUE(WaitUntil([&] { return FEntered.load() == 1; }));
    SendQuery(*ender, "TerminateSession", session);
    ASSERT_TRUE(WaitUntil([&] { return data->Serializer().WaitingCount() == 1; }));
    SendQuery(*late, "HoldOn", session);
    ASSERT_TRUE(WaitUntil([&] { return data->Serializer().WaitingCount() == 2; }));
    FRelease.store(true);
    EXPECT_NO_THROW(ReadOk(*first));
    EXPECT_NO_THROW(ReadOk(*ender));
    const TKsErrorReply reply = ReadErrorReply(*late);
    EXPECT_EQ(reply.Text, "Error when analyzing command: Cannot start command. (511)");
    EXPECT_EQ(FEntered.load(), 1);
    EXPECT_EQ(FServer.Server().SessionManager().GetCount(), 0);
}

TEST(LoopbackPeerOwner, TheClientSocketIsFoundByBothEnds)
{
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:07C1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:D431 0100007F:07C1 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
        "   2: 0100007F:07C1 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
        "   3: 0100007F:D433 0100007F:07C1 06 00000000:00000000 03:00000F5A 00000000     0        0 0 3\n";
    uint32_t uid = 0;
    ASSERT_TRUE(FindSocketOwnerInTable(table, "127.0.0.1", 0xD431, "127.0.0.1", 0x07C1, uid));
    EXPECT_EQ(uid, 1000u);
    EXPECT_FALSE(FindSocketOwnerInTable(table, "127.0.0.1", 0xD432, "127.0.0.1", 0x07C1, uid));
    EXPECT_FALSE(FindSocketOwnerInTable(table, "10.0.0.1", 0xD431, "127.0.0.1", 0x07C1, uid));
    // A closed client's socket waiting out its last packets is listed as root's.
    EXPECT_FALSE(FindSocketOwnerInTable(table, "127.0.0.1", 0xD433, "127.0.0.1", 0x07C1, uid));
}

TEST(LoopbackPeerOwner, TheKernelNamesTheOwnerOfALiveClientSocketOnly)
{
    TKsServerSocket listener("127.0.0.1", 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(listener.Port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
    auto accepted = listener.Accept(10000);
    ASSERT_NE(accepted, nullptr);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
    const uint16_t clientPort = ntohs(own.sin_port);
    const uint64_t tableReads = LoopbackPeerOwnerTableReads();

    struct Case {
        uint16_t PeerPort;
        uint16_t LocalPort;
        bool Found;
    };
    const Case cases[] = {
        {clientPort, listener.Port(), true},
        {clientPort, static_cast<uint16_t>(listener.Port() + 1), false},
        {static_cast<uint16_t>(clientPort + 1), listener.Port(), false},
    };
    for (const Case& c : cases) {
        uint32_t uid = 0xFFFFFFFFu;
        EXPECT_EQ(FindLoopbackPeerOwner("127.0.0.1", c.PeerPort, "127.0.0.1", c.LocalPort, uid), c.Found)
            << c.PeerPort << " -> " << c.LocalPort;
        if (c.Found) {
            EXPECT_EQ(uid, static_cast<uint32_t>(::geteuid()));
        }
    }
    // Once the client has closed, its socket lingers with no owner: it must not pass for root's.
    ::close(client);
    EXPECT_TRUE(WaitUntil([&] {
        uint32_t uid = 0;
        return !FindLoopbackPeerOwner("127.0.0.1", clientPort, "127.0.0.1", listener.Port(), uid);
    }));
    EXPECT_EQ(LoopbackPeerOwnerTableReads(), tableReads);
}

TEST(SessionCommands, TheEndOfTheLastSessionsCompletesMaintenanceOrStop)
{
    struct Case {
        uint8_t State;
        uint8_t StateAfter;
        bool StopAsked;
    };
    const Case cases[] = {
        {kKsServerDisabling, kKsServerDisabled, false},
        {kKsServerStopping, kKsServerStopping, true},
        {kKsServerRunning, kKsServerRunning, false},
    };
    for (const Case& c : cases) {
        TKsTestServer server;
        std::atomic<int> stops{0};
        server.Server().SetStopRequestHook([&] { ++stops; });
        server.Users().AddUser(MakeUser(1, "alice"));
        server.Users().AddUser(MakeUser(2, "bob"));
        auto admin = server.Connect();
        auto alice = server.Connect();
        auto bob = server.Connect();
        const int64_t adminSession = StartSession(*admin, "kestrum@kestrum").SessionID;
        const int64_t aliceSession = StartSession(*alice, "alice@office", "hash-alice").SessionID;
        StartSession(*bob, "bob@office", "hash-bob");
        server.Server().SetServerState(c.State);
        // Two user sessions are still open: nothing happens yet.
        SendQuery(*alice, "TerminateSession", aliceSession);
        ReadOk(*alice);
        EXPECT_EQ(server.Server().ServerState(), c.State);
        // The administrator leaves with one other session left: the last sessions have ended.
        SendQuery(*admin, "TerminateSession", adminSession);
        ReadOk(*admin);
        EXPECT_EQ(server.Server().ServerState(), c.StateAfter);
        EXPECT_EQ(stops.load(), c.StopAsked ? 1 : 0);
    }
}
