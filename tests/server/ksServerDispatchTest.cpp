// The dispatcher over real TCP: answers to every kind of query, refusals that keep the
// client in step, connection limits and many clients at once.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "ksInterceptCipher.h"
#include "ksLogger.h"
#include "ksPolling.h"
#include "ksServerBase.h"
#include "ksServerFixture.h"
#include "ksSessionDigest.h"
#include "ksText.h"

namespace {

TKsFakeUser MakeUser(int64_t Id, const std::string& Login, bool Admin = false)
{
    TKsFakeUser user;
    user.Id = Id;
    user.Login = Login;
    user.Domain = "office";
    user.PassHash = "hash-" + Login;
    user.Administrator = Admin;
    return user;
}

} // namespace

TEST(ServerDispatch, EchoIsAcknowledgedWhateverTheCaseOfItsName)
{
    TKsTestServer server;
    auto client = server.Connect();
    for (const char* name : {"Echo", "echo", "ECHO", "eChO"}) {
        SendQuery(*client, name, -1);
        EXPECT_NO_THROW(ReadOk(*client)) << name;
    }
    // The bare form a connection test sends: the query line alone.
    client->Write("<Query Echo>\n");
    EXPECT_NO_THROW(ReadOk(*client));
    EXPECT_TRUE(server.LogHas("Ping received, answered."));
}

TEST(ServerDispatch, UnknownCommandGetsOneReplyAndTheConnectionStaysInStep)
{
    TKsTestServer server;
    auto client = server.Connect();
    SendQuery(*client, "FlyToTheMoon", -1, {{"Speed", "9"}, {"Target", "\"the moon\""}, {"Fuel", "1"}});
    const TKsErrorReply reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 501);
    EXPECT_EQ(reply.Text, "Error when analyzing command: Command not understood. (504)");
    SendQuery(*client, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*client));
}

TEST(ServerDispatch, MessagesThatAreNotQueriesGet501)
{
    TKsTestServer server;
    auto client = server.Connect();
    client->Write("<Response>\nCount:1\n\r\n\r\n");
    TKsErrorReply reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 501);
    // A status text ends at its first ">", so the quoted line arrives cut there.
    EXPECT_EQ(reply.Text, "Error when analyzing command: Invalid status type read: \"<Response");
    SendQuery(*client, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*client));
}

TEST(ServerDispatch, QueriesNamingUnknownOrForeignSessionsAreRefused)
{
    TKsTestServer server;
    server.Users().AddUser(MakeUser(1, "alice"));
    server.Users().AddUser(MakeUser(2, "bob"));
    auto alice = server.Connect();
    auto bob = server.Connect();
    const int64_t aliceSession = StartSession(*alice, "alice@office", "hash-alice").SessionID;
    const int64_t bobSession = StartSession(*bob, "bob@office", "hash-bob").SessionID;
    ASSERT_GT(aliceSession, 0);
    ASSERT_GT(bobSession, 0);
    ASSERT_NE(aliceSession, bobSession);

    // Alice's connection naming Bob's session: refused, and the request is read to its end.
    SendQuery(*alice, "GetNetworkInfos", bobSession);
    TKsErrorReply reply = ReadErrorReply(*alice);
    EXPECT_EQ(reply.Code, 501);
    EXPECT_NE(reply.Text.find("(508)"), std::string::npos) << reply.Text;
    EXPECT_NE(reply.Text.find("User=alice@office/bob@office"), std::string::npos) << reply.Text;

    // A fresh connection naming an id that was never issued.
    auto stranger = server.Connect();
    const int64_t neverIssued = aliceSession ^ 0x5A5A5A5A5A5A;
    SendQuery(*stranger, "GetNetworkInfos", neverIssued > 0 ? neverIssued : 77);
    reply = ReadErrorReply(*stranger);
    EXPECT_EQ(reply.Code, 501);
    EXPECT_NE(reply.Text.find("(506)"), std::string::npos) << reply.Text;
    // What every client meets after a restart is logged as a refusal, not as a fault.
    ASSERT_TRUE(server.LogHas("Invalid session ID"));
    std::istringstream log(server.LogText());
    for (std::string line; std::getline(log, line);) {
        if (line.find("Invalid session ID") != std::string::npos) {
            EXPECT_EQ(line.find("CRITICAL"), std::string::npos) << line;
            EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
        }
    }

    // Alice's connection still works for Alice.
    SendQuery(*alice, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*alice));
}

// A session the server ended by its stop is, after the next start, a session the server ended
// itself: a console still open on it meets an unknown session, logged as information, not as
// its error; an id the server never issued stays a warning. The stop keeps no session id.
TEST(ServerDispatch, ASessionEndedByAStopIsNoErrorOfItsClientAfterTheNextStart)
{
    TKsTestServer server;
    server.Users().AddUser(MakeUser(1, "alice"));
    auto alice = server.Connect();
    const int64_t aliceSession = StartSession(*alice, "alice@office", "hash-alice").SessionID;
    ASSERT_GT(aliceSession, 0);
    server.Server().SetActive(false);
    server.Server().SetActive(true);

    struct TCase {
        const char* What;
        int64_t Session;
        int Level;
    };
    const TCase cases[] = {
        {"the session the stop ended", aliceSession, kLogInformation},
        {"an id never issued", aliceSession ^ 0x3C3C3C3C3C3C, kLogWarning},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        auto client = server.Connect();
        SendQuery(*client, "WatchDogSeq", c.Session);
        const TKsErrorReply reply = ReadErrorReply(*client);
        EXPECT_EQ(reply.Code, 501);
        EXPECT_NE(reply.Text.find("(506)"), std::string::npos) << reply.Text;
        const std::string digest = SessionDigest(c.Session);
        ASSERT_TRUE(WaitUntil([&] { return server.LogText().find(digest) != std::string::npos; }))
            << server.LogText();
        std::istringstream log(server.LogText());
        for (std::string line; std::getline(log, line);) {
            if (line.find(digest) != std::string::npos && line.find("WatchDogSeq") != std::string::npos) {
                EXPECT_EQ(LogLineLevel(line), c.Level) << line;
            }
        }
    }
    EXPECT_EQ(server.LogText().find(std::to_string(aliceSession)), std::string::npos) << "no session id logged";
}

// The kernel's watchdog beats on a connection of its own, which its run cuts as it closes the
// session: a beat already written reaches the server after the close. That beat is logged as
// information; any other command on the closed session, the beat naming it from another
// peer and the beat naming an id never issued stay warnings.
TEST(ServerDispatch, TheBeatOfASessionItsClientJustClosedIsNoWarning)
{
    TKsTestServer server;
    server.Users().AddUser(MakeUser(1, "alice"));
    auto alice = server.Connect();
    const int64_t session = StartSession(*alice, "alice@office", "hash-alice").SessionID;
    ASSERT_GT(session, 0);
    // The watchdog's connection, bound by a beat of the open session.
    auto watchdog = server.Connect();
    SendQuery(*watchdog, "WatchDogSeq", session);
    ReadOk(*watchdog);
    SendQuery(*alice, "TerminateSession", session);
    ReadOk(*alice);

    struct TCase {
        const char* What;
        std::function<std::unique_ptr<TKsConnection>()> Connect;
        const char* Command;
        int64_t Session;
        const char* Peer;
        int Level;
    };
    const TCase cases[] = {
        {"the beat of the closed session", [&]() -> std::unique_ptr<TKsConnection> { return std::move(watchdog); },
         "WatchDogSeq", session, "<127.0.0.1>", kLogInformation},
        {"another command of the closed session", [&]() -> std::unique_ptr<TKsConnection> { return server.Connect(); },
         "GetNetworkInfos", session, "<127.0.0.1>", kLogWarning},
        {"the beat of the closed session from another peer", [&] { return server.ConnectFrom("127.0.0.2"); },
         "WatchDogSeq", session, "<127.0.0.2>", kLogWarning},
        {"the beat of an id never issued", [&]() -> std::unique_ptr<TKsConnection> { return server.Connect(); },
         "WatchDogSeq", session ^ 0x3C3C3C3C3C3C, "<127.0.0.1>", kLogWarning},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const size_t before = server.LogText().size();
        auto client = c.Connect();
        ASSERT_TRUE(client);
        SendQuery(*client, c.Command, c.Session);
        const TKsErrorReply reply = ReadErrorReply(*client);
        EXPECT_EQ(reply.Code, 501);
        EXPECT_NE(reply.Text.find("(506)"), std::string::npos) << reply.Text;
        // The line of this request: the peer's, naming the command and the session.
        const std::string digest = SessionDigest(c.Session);
        std::string found;
        ASSERT_TRUE(WaitUntil([&] {
            std::istringstream log(server.LogText().substr(before));
            for (std::string line; std::getline(log, line);) {
                if (line.find(digest) != std::string::npos && line.find(c.Command) != std::string::npos &&
                    line.find(c.Peer) != std::string::npos) {
                    found = line;
                    return true;
                }
            }
            return false;
        })) << server.LogText();
        EXPECT_EQ(LogLineLevel(found), c.Level) << found;
    }
}

TEST(ServerDispatch, RefusalsBeforeTheHandlerAnswerTheirCodes)
{
    TKsTestServer server;
    server.Users().AddUser(MakeUser(1, "alice"));
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "alice@office", "hash-alice").SessionID;

    // A session-less command sent with a session id.
    SendQuery(*client, "GetServerPublicInfos", session);
    TKsErrorReply reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 504);
    EXPECT_EQ(reply.Text, "Command not understood.");

    // A transaction command without the transaction it needs.
    SendQuery(*client, "GetFile", session, {{"FileID", "5"}});
    reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 503);
    EXPECT_EQ(reply.Text, "Insufficient privileges to execute this command.");

    // An administrator-only command from a user.
    SendQuery(*client, "GetUsersList", session, {{"GroupID", "-1"}});
    reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 502);
    EXPECT_EQ(reply.Text, "Error while decoding the command: Admin rights are needed to execute this command. (510)");

    // The same with a file after the query: the file is read and dropped too.
    client->Write("<Query SetServerConfig @" + IntToStr(session) + ">\n11\r\n[Broken]\r\nX");
    reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 502);

    SendQuery(*client, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*client));
}

// Every refusal and failure answered before a command read its request reads the rest of
// the message first: the client gets exactly one reply, never one 501 per leftover line, and
// its next query is the next thing the server reads.
TEST(ServerDispatch, ARequestRefusedBeforeItWasReadGetsExactlyOneReply)
{
    TKsTestServer server;
    server.Users().AddUser(MakeUser(1, "alice"));
    server.Users().AddUser(MakeUser(2, "bob"));
    TKsCommandHandlers& table = server.Server().Commands();
    // Commands that fail at each point of their request: before reading it, and between
    // its block and the sized transfer after it.
    table.RegisterSessionless("FailAtOnce", 0,
                              [](TKsClientTracker&, int64_t) { throw EKsLocalException("Failed at once."); });
    table.RegisterSessionless(
        "FailAfterBlock", 0,
        [](TKsClientTracker& Context, int64_t) {
            TKsMessage message;
            TKsStackBase::ReadPropertyBlock(Context.Connection(), message);
            throw EKsLocalException("Failed after the block.");
        },
        rfBlockThenSized);
    table.RegisterSessionCommand("SessionFailAtOnce", 0,
                                 [](TKsClientTracker&, int64_t) { throw EKsLocalException("Failed at once."); });

    auto alice = server.Connect();
    auto bob = server.Connect();
    auto admin = server.Connect();
    auto stranger = server.Connect();
    const int64_t aliceSession = StartSession(*alice, "alice@office", "hash-alice").SessionID;
    const int64_t bobSession = StartSession(*bob, "bob@office", "hash-bob").SessionID;
    const int64_t adminSession = StartSession(*admin, "kestrum@kestrum").SessionID;
    ASSERT_GT(aliceSession, 0);
    ASSERT_GT(bobSession, 0);
    ASSERT_GT(adminSession, 0);
    // Property lines that would each be answered if read as commands, and a transfer whose
    // bytes hold a whole query.
    const std::string block = "GroupID:abc\nBackupID:7\nName:\"two words\"\nFlags:3\n\r\n\r\n";
    const std::string hidden = "<Query Echo>\n\r\n\r\n";
    const std::string transfer = IntToStr(static_cast<int64_t>(hidden.size())) + "\r\n" + hidden;

    struct TCase {
        const char* Name;
        TKsClientConnection* Client;
        std::string Request;
        uint16_t Code; // 0: no reply at all
        const char* TextPart;
    };
    auto query = [](const std::string& Command, int64_t Session) {
        return "<Query " + Command + (Session > 0 ? " @" + IntToStr(Session) : std::string()) + ">\n";
    };
    const TCase cases[] = {
        {"unknown command", alice.get(), query("FlyToTheMoon", -1) + block, 501, "(504)"},
        {"session never issued", stranger.get(), query("GetNetworkInfos", 987654321) + block, 501, "(506)"},
        {"another user's session", alice.get(), query("GetNetworkInfos", bobSession) + block, 501, "(508)"},
        {"session-less command with a session", alice.get(), query("StartSession", aliceSession) + block, 504,
         "Command not understood."},
        {"transaction command outside a transaction", alice.get(), query("GetFile", aliceSession) + block, 503,
         "Insufficient privileges"},
        {"administration by a user", alice.get(), query("GetUsersList", aliceSession) + block, 502, "(510)"},
        {"administration by a user, with a transfer", alice.get(), query("SetServerConfig", aliceSession) + transfer,
         502, "(510)"},
        // A session command whose request does not decode, or whose handler fails before
        // reading it, is answered by the dispatcher: its session goes on with the next query.
        {"request that does not decode", admin.get(), query("GetUsersList", adminSession) + block, 502,
         "Error while decoding the command: The requested property (\"GroupID\") has a value of the wrong type."},
        {"session command failing before it read", alice.get(), query("SessionFailAtOnce", aliceSession) + block, 502,
         "Error while decoding the command: Failed at once."},
        {"failure before the request was read", alice.get(), query("FailAtOnce", -1) + block, 502, "Failed at once."},
        // Commands whose request is the query line alone, sent with a block all the same.
        {"server configuration without a session", stranger.get(), query("GetServerConfig", -1) + block, 504,
         "Command not understood."},
        {"server statistics without a session", stranger.get(), query("GetServerStats", -1) + block, 504,
         "Command not understood."},
        {"server statistics by a user", alice.get(), query("GetServerStats", aliceSession) + block, 502, "(510)"},
        {"failure between the block and the transfer", alice.get(), query("FailAfterBlock", -1) + block + transfer, 502,
         "Failed after the block."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The request and the next query in one write: a leftover line would be answered
        // before the Echo.
        c.Client->Write(c.Request + query("Echo", -1) + "\r\n\r\n");
        if (c.Code != 0) {
            const TKsErrorReply reply = ReadErrorReply(*c.Client);
            EXPECT_EQ(reply.Code, c.Code);
            EXPECT_NE(reply.Text.find(c.TextPart), std::string::npos) << reply.Text;
        }
        EXPECT_NO_THROW(ReadOk(*c.Client));
    }
}

TEST(ServerDispatch, AdministrationWithoutCatalogAnswers500)
{
    TKsTestServer server;
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    SendQuery(*client, "GetAccountStats", session, {{"AccountID", "1"}});
    const TKsErrorReply reply = ReadErrorReply(*client);
    EXPECT_EQ(reply.Code, 500);
    EXPECT_EQ(reply.Text, "The session has no catalog access.");
    SendQuery(*client, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*client));
}

// The connection over the cap is answered with the limit it met, then closed.
TEST(ServerDispatch, ConnectionsOverTheCapAreClosedAtOnce)
{
    TKsTestServerConfig config;
    config.MaxConnections = 2;
    TKsTestServer server(config);
    auto first = server.Connect();
    auto second = server.Connect();
    for (auto* client : {first.get(), second.get()}) {
        SendQuery(*client, "Echo", -1);
        ASSERT_NO_THROW(ReadOk(*client));
    }
    auto third = server.Connect();
    try {
        SendQuery(*third, "Echo", -1);
        ReadOk(*third);
        ADD_FAILURE() << "the connection over the cap was served";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), kKsConnectionLimitCode);
        EXPECT_EQ(std::string(E.what()),
                  "Too many connections: the server's limit of 2 connections (MaxConnections) is reached. (529)");
    }
    EXPECT_THROW(ReadOk(*third), EKsNetworkError);
    // Once one connection leaves, a new one is served.
    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCount() < 2; }));
    auto fourth = server.Connect();
    SendQuery(*fourth, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*fourth));
}

TEST(ServerDispatch, ALineLongerThanTheLimitClosesTheConnection)
{
    TKsTestServer server;
    auto client = server.Connect();
    client->Write("<Query StartSession>\nUserName:" + std::string(kKsMaxLineLength + 10, 'x') + "\n\r\n\r\n");
    EXPECT_THROW(ReadOk(*client), EKsNetworkError);
    auto next = server.Connect();
    SendQuery(*next, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*next));
}

TEST(ServerDispatch, ManyClientsEachGetExactlyOneReplyPerQuery)
{
    // Half of the clients never log in and all come from the loopback address at once, past
    // the bound on connections without a login: none waits long for its request, so none is
    // closed for it.
    TKsTestServer server;
    server.Users().AddUser(MakeUser(1, "alice"));
    constexpr int kClients = 50;
    constexpr int kQueries = 200;
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            try {
                auto client = server.Connect();
                // Half of the clients work inside a session of their own.
                const int64_t session = c % 2 == 0 ? StartSession(*client, "alice@office", "hash-alice").SessionID : -1;
                for (int q = 0; q < kQueries; ++q) {
                    if (session > 0 && q % 2 == 1) {
                        SendQuery(*client, "GetNetworkInfos", session);
                        TKsMessage reply;
                        TKsStackBase::ReadResponse(*client, reply);
                        if (TKsStackBase::GetStringProperty(reply, "NetworkName", "", true) != "Test network") {
                            ++failures;
                        }
                    } else {
                        SendQuery(*client, "Echo", -1);
                        ReadOk(*client);
                    }
                    ++answered;
                }
                // Nothing more than one reply per query came: the next reply is the next one.
                client->SetReadTimeout(200);
                EXPECT_THROW(TKsStackBase::ReadLine(*client), EKsReadTimeout);
            } catch (const std::exception& E) {
                ++failures;
                ADD_FAILURE() << "client " << c << ": " << E.what();
            }
        });
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kQueries);
}

TEST(ServerDispatch, ANetworkKeyCiphersTheWholeConnection)
{
    TKsTestServerConfig config;
    config.ExtraSystemSettings = "Netkey=shared secret\r\n";
    TKsTestServer server(config);
    auto client = server.Connect();
    client->SetIntercept(std::make_unique<TKsInterceptCipher>("shared secret"));
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    SendQuery(*client, "GetNetworkInfos", session);
    TKsNetworkInfosStruct infos{};
    TKsGatewayStack::ReadGetNetworkInfosResponse(*client, infos);
    EXPECT_STREQ(infos.NetworkName, "Test network");
    // A client without the key is not understood and gets nothing it could read.
    auto plain = server.Connect();
    SendQuery(*plain, "Echo", -1);
    EXPECT_THROW(ReadOk(*plain), EKsNetworkError);
}

TEST(ServerDispatch, AClientThatStallsInsideACommandIsDropped)
{
    TKsServerOptions options;
    options.CommandReadTimeoutMs = 100;
    TKsTestServer server({}, options);
    auto client = server.Connect();
    // Idle between queries is fine, however long.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    SendQuery(*client, "Echo", -1);
    ASSERT_NO_THROW(ReadOk(*client));
    // A query whose property block never ends.
    client->Write("<Query StartSession>\nUserName:kestrum@kestrum\n");
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCount() == 0; }));
    EXPECT_THROW(ReadOk(*client), EKsNetworkError);
}

TEST(ServerDispatch, QueriesArrivingDuringTheStopGet512)
{
    TKsTestServer server;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    server.Server().Commands().RegisterSessionless(
        "HoldOn", 0,
        [&](TKsClientTracker& Context, int64_t) {
            entered.store(true);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release.load() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            TKsStackBase::SendOK(Context.Connection());
        },
        rfBare);
    auto holder = server.Connect();
    auto late = server.Connect();
    SendQuery(*late, "Echo", -1);
    ASSERT_NO_THROW(ReadOk(*late));
    SendQuery(*holder, "HoldOn", -1);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    std::thread stopper([&] { server.Server().SetActive(false); });
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ShuttingDown(); }));
    SendQuery(*late, "Echo", -1);
    const TKsErrorReply reply = ReadErrorReply(*late);
    EXPECT_EQ(reply.Code, 512);
    EXPECT_EQ(reply.Text, "Server is in shutdown, command aborted.");
    // The stop waits for the running command, which still answers.
    EXPECT_TRUE(server.Server().Active());
    release.store(true);
    EXPECT_NO_THROW(ReadOk(*holder));
    stopper.join();
    EXPECT_FALSE(server.Server().Active());
}

TEST(ServerDispatch, AConnectionCannotStopTheServerItRunsOn)
{
    TKsTestServer server;
    server.Server().Commands().RegisterSessionless(
        "StopNow", 0,
        [&](TKsClientTracker& Context, int64_t) {
            try {
                Context.Server().SetActive(false);
                TKsStackBase::SendOK(Context.Connection());
            } catch (const EKsLocalException& E) {
                TKsStackBase::SendError(Context.Connection(), 500, E.what());
            }
        },
        rfBare);
    auto client = server.Connect();
    SendQuery(*client, "StopNow", -1);
    EXPECT_EQ(ReadErrorReply(*client).Text, "The server cannot be stopped from one of its connections.");
    EXPECT_TRUE(server.Server().Active());
    SendQuery(*client, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*client));
}

// Threads serve one connection after another: a connection that stays open keeps its own, the
// next ones are served at once by threads that finished with earlier ones, and a stop with a
// connection still open ends it and every thread.
TEST(ServerDispatch, ThreadsServeConnectionAfterConnectionAndNoneWaitsBehindAnOpenOne)
{
    TKsTestServer server;
    auto open = server.Connect();
    SendQuery(*open, "Echo", -1);
    ASSERT_NO_THROW(ReadOk(*open));
    for (int i = 0; i < 50; ++i) {
        auto visit = server.Connect();
        SendQuery(*visit, "Echo", -1);
        ASSERT_NO_THROW(ReadOk(*visit)) << "visit " << i;
    }
    // Two at once beside the open one, each answered while the others stay open.
    auto second = server.Connect();
    auto third = server.Connect();
    for (auto* client : {third.get(), second.get(), open.get()}) {
        SendQuery(*client, "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*client));
    }
    second.reset();
    third.reset();
    EXPECT_TRUE(WaitUntil([&] { return server.Server().ConnectionCount() == 1; }));

    server.Server().SetActive(false);
    EXPECT_EQ(server.Server().ConnectionCount(), 0);
    EXPECT_THROW(
        {
            SendQuery(*open, "Echo", -1);
            ReadOk(*open);
        },
        EKsNetworkError);
}
