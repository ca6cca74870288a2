// What a peer without a session can cost the server: each of its messages has a deadline,
// its property blocks are small, and one address holds a bounded number of connections; a
// logged-in client's request has a deadline once its query line arrived. Over real TCP,
// with deadlines of a few seconds and bounded loops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ksIniFiles.h"
#include "ksPolling.h"
#include "ksServerBase.h"
#include "ksServerFixture.h"
#include "ksText.h"

namespace {

constexpr std::chrono::seconds kCloseLimit{60};

TKsTestServerConfig LimitsConfig(const std::string& Settings)
{
    TKsTestServerConfig config;
    config.ExtraSystemSettings = Settings;
    return config;
}

// Writes Text one byte at a time, Pause apart, until it is all out or a write fails.
void Drip(TKsConnection& Connection, const std::string& Text, std::chrono::milliseconds Pause)
{
    try {
        for (const char c : Text) {
            Connection.Write(&c, 1);
            std::this_thread::sleep_for(Pause);
        }
    } catch (const EKsNetworkError&) {
        // Closed by the server: what the test waits for.
    }
}

// True once the server has closed Connection: a read ends with the close, not a reply.
bool ClosedByServer(TKsConnection& Connection)
{
    Connection.SetReadTimeout(static_cast<int>(std::chrono::milliseconds(kCloseLimit).count()));
    try {
        TKsStackBase::ReadLine(Connection);
        return false;
    } catch (const EKsReadTimeout&) {
        return false;
    } catch (const EKsNetworkError&) {
        return true;
    }
}

} // namespace

TEST(OutsiderLimits, IdleAndDrippingConnectionsWithoutASessionAreClosedAtTheirDeadline)
{
    TKsTestServer server(LimitsConfig("PreLoginTimeout=5\r\n"));
    auto idle = server.Connect();
    auto dripping = server.Connect();
    // Sixty bytes a quarter of a second apart: fifteen seconds for a message that has five.
    std::thread dripper([&] {
        Drip(*dripping, "<Query StartSession>\nUserName:" + std::string(40, 'x'), std::chrono::milliseconds(250));
    });
    // Meanwhile a client that says what it has to say is served, message after message.
    auto normal = server.Connect();
    for (int i = 0; i < 3; ++i) {
        SendQuery(*normal, "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*normal));
    }
    EXPECT_TRUE(ClosedByServer(*idle));
    dripper.join();
    EXPECT_TRUE(ClosedByServer(*dripping));
}

TEST(OutsiderLimits, ARequestDrippedAfterItsQueryLineIsDroppedOnceLoggedIn)
{
    TKsTestServer server(LimitsConfig("MessageTimeout=5\r\n"));
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    ASSERT_GT(session, 0);
    client->Write("<Query GetNetworkInfos @" + IntToStr(session) + ">\n");
    Drip(*client, "Padding:" + std::string(52, 'p') + "\n\r\n\r\n", std::chrono::milliseconds(250));
    EXPECT_TRUE(ClosedByServer(*client));
    // The session itself is not harmed: another connection works in it.
    auto next = server.Connect();
    SendQuery(*next, "GetNetworkInfos", session);
    TKsMessage reply;
    EXPECT_NO_THROW(TKsStackBase::ReadResponse(*next, reply));
}

TEST(OutsiderLimits, OneAddressHoldsAtMostItsCapAndOthersAreServed)
{
    TKsTestServer server(LimitsConfig("MaxConnectionsPerAddress=3\r\n"));
    // Logged in: a connection without a session would make room for the next one.
    std::vector<std::unique_ptr<TKsClientConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(server.Connect());
        ASSERT_GT(+StartSession(*held.back(), "kestrum@kestrum").SessionID, 0);
    }
    // The connection past the cap is answered with the limit before it closes, whether the
    // client wrote its request or only waits for the answer, and the next read ends with the
    // close.
    for (const bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "request written" : "nothing written");
        auto over = server.Connect();
        over->SetReadTimeout(static_cast<int>(std::chrono::milliseconds(kCloseLimit).count()));
        try {
            if (writes) {
                SendQuery(*over, "Echo", -1);
            }
            ReadOk(*over);
            ADD_FAILURE() << "the connection past the cap was served";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), kKsConnectionLimitCode);
            EXPECT_EQ(std::string(E.what()),
                      "Too many connections from 127.0.0.1: the server's limit of 3 connections from one address "
                      "(MaxConnectionsPerAddress) is reached. (529)");
        }
        EXPECT_TRUE(ClosedByServer(*over));
    }
    // Another address is served while 127.0.0.1 holds its cap.
    auto other = server.ConnectFrom("127.0.0.2");
    SendQuery(*other, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*other));
    // A connection that leaves makes room for its address.
    held.pop_back();
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCountFrom("127.0.0.1") < 3; }));
    auto again = server.Connect();
    SendQuery(*again, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*again));
}

TEST(OutsiderLimits, PropertyBlocksBeforeLoginAreSmall)
{
    TKsTestServer server;
    auto propertyLines = [](int Count, size_t ValueSize) {
        std::string lines;
        for (int i = 0; i < Count; ++i) {
            lines += "P" + IntToStr(i) + ":" + std::string(ValueSize, 'v') + "\n";
        }
        return lines;
    };
    struct TCase {
        const char* Name;
        std::string Lines;
        bool Served;
    };
    const TCase cases[] = {
        // The user name is one of the properties.
        {"256 properties", propertyLines(255, 8), true},
        {"257 properties", propertyLines(256, 8), false},
        {"60 KiB of text", propertyLines(100, 600), true},
        {"more than 64 KiB of text", propertyLines(120, 600), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto client = server.Connect();
        try {
            client->Write("<Query StartSession>\nUserName:nobody@nowhere\n" + c.Lines + "\r\n\r\n");
        } catch (const EKsNetworkError&) {
            // The server may close before the whole block is out.
        }
        if (c.Served) {
            // Answered: the request lacks the login's other keys, which does not decode.
            EXPECT_EQ(ReadErrorReply(*client).Code, 502);
        } else {
            EXPECT_TRUE(ClosedByServer(*client));
        }
    }
    // Once logged in, the protocol's own bounds hold.
    auto client = server.Connect();
    const int64_t session = StartSession(*client, "kestrum@kestrum").SessionID;
    client->Write("<Query GetNetworkInfos @" + IntToStr(session) + ">\n" + propertyLines(2000, 600) + "\r\n\r\n");
    TKsMessage reply;
    EXPECT_NO_THROW(TKsStackBase::ReadResponse(*client, reply));
}

// The per-address limit left to the server makes room for MaxUsersConnected runs of the
// kernel at once and as many more as the administrators' places; a configured one is kept; a
// value below 1 is left to the server.
TEST(OutsiderLimits, PerAddressLimitLetsTheConnectedUsersRunsThrough)
{
    struct TCase {
        const char* Ini;
        int32_t MaxUsersConnected;
        int32_t Expected;
    };
    const TCase cases[] = {
        {"", 15, (15 + kKsAdministratorPlaces) * kKsConnectionsPerRun},
        {"", 40, (40 + kKsAdministratorPlaces) * kKsConnectionsPerRun},
        {"", 0, (1 + kKsAdministratorPlaces) * kKsConnectionsPerRun},
        {"MaxConnectionsPerAddress=0\r\n", 15, (15 + kKsAdministratorPlaces) * kKsConnectionsPerRun},
        {"MaxConnectionsPerAddress=-3\r\n", 2, (2 + kKsAdministratorPlaces) * kKsConnectionsPerRun},
        {"MaxConnectionsPerAddress=64\r\n", 15, 64},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Ini);
        TKsIniFile ini;
        ini.SetText(std::string("[SystemSettings]\r\n") + test.Ini);
        TKsServerCoreSettings settings;
        ReadServerCoreSettings(ini, settings);
        EXPECT_EQ(EffectiveConnectionsPerAddress(settings, test.MaxUsersConnected), test.Expected);
    }
}

// An address's connections without a session have a limit of their own: one more closes the one
// of them that waited longest for its request, so a client that logs in always finds a place,
// and whoever holds idle connections never holds more than that limit.
TEST(OutsiderLimits, ConnectionsWithoutASessionMakeRoomForTheNextOne)
{
    // Each idle connection is past its grace at once here.
    TKsServerOptions options;
    options.PreLoginGraceMs = 0;
    TKsTestServer server(LimitsConfig("MaxPreLoginConnectionsPerAddress=3\r\n"), options);
    std::vector<std::unique_ptr<TKsConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(server.ConnectFrom("127.0.0.1"));
    }
    // One that already asked something and waits for its next request counts as idle too.
    auto asked = server.Connect();
    SendQuery(*asked, "Echo", -1);
    ASSERT_NO_THROW(ReadOk(*asked));
    // The connections are counted once the server accepted them: the one that asked last was
    // served after the three idle ones came, so the oldest idle one made room for it.
    EXPECT_TRUE(ClosedByServer(*idle[0]));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(Format("round %d", round));
        auto next = server.Connect();
        SendQuery(*next, "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*next));
        idle.push_back(std::move(next));
    }
    EXPECT_LE(server.Server().ConnectionCountFrom("127.0.0.1"), 3);
    EXPECT_NE(server.LogText().find("Too many connections without a login from 127.0.0.1: the server's limit of 3 "
                                    "such connections from one address (MaxPreLoginConnectionsPerAddress) is reached."),
              std::string::npos)
        << server.LogText();
    // Another address has its own.
    auto other = server.ConnectFrom("127.0.0.2");
    SendQuery(*other, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*other));
}

// Clients that connect together (the kernels of an office behind one router) send their requests
// a moment after they connect: none of them is closed for the bound on connections without a
// session while it waits less than the grace. Whoever holds or keeps opening such connections
// still never fills the address: at its limit the one that waited longest makes room for a login.
TEST(OutsiderLimits, FreshConnectionsPassTheBoundAndAFullAddressStillLetsALoginIn)
{
    TKsServerOptions options;
    options.PreLoginGraceMs = 600000;
    TKsTestServer server(
        LimitsConfig("MaxConnectionsPerAddress=8\r\nMaxPreLoginConnectionsPerAddress=3\r\n"), options);
    std::vector<std::unique_ptr<TKsClientConnection>> burst;
    for (int i = 0; i < 6; ++i) {
        burst.push_back(server.Connect());
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCountFrom("127.0.0.1") == 6; }));
    for (size_t i = 0; i < burst.size(); ++i) {
        SCOPED_TRACE(Format("connection %d of the burst", static_cast<int>(i)));
        SendQuery(*burst[i], "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*burst[i]));
    }
    // The address is full of connections without a session, every one within its grace.
    for (int i = 0; i < 2; ++i) {
        burst.push_back(server.Connect());
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCountFrom("127.0.0.1") == 8; }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(Format("login %d", round));
        auto login = server.Connect();
        EXPECT_GT(+StartSession(*login, "kestrum@kestrum").SessionID, 0);
        burst.push_back(std::move(login));
    }
    EXPECT_LE(server.Server().ConnectionCountFrom("127.0.0.1"), 8);
    // The sessions keep their places: the next connection closes one without a session.
    auto next = server.Connect();
    SendQuery(*next, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*next));
    for (size_t i = burst.size() - 3; i < burst.size(); ++i) {
        SendQuery(*burst[i], "Echo", -1);
        EXPECT_NO_THROW(ReadOk(*burst[i]));
    }
    EXPECT_NE(server.LogText().find("Too many connections from 127.0.0.1: the server's limit of 8 connections from "
                                    "one address (MaxConnectionsPerAddress) is reached. The connection without a "
                                    "login that waited longest for its request is closed."),
              std::string::npos)
        << server.LogText();
}

TEST(OutsiderLimits, PreLoginLimitIsItsSettingAtMostTheAddresssLimit)
{
    struct TCase {
        const char* Ini;
        int32_t PerAddress;
        int32_t Expected;
    };
    const TCase cases[] = {
        {"", 180, 30},
        {"MaxPreLoginConnectionsPerAddress=0\r\n", 180, 30},
        {"MaxPreLoginConnectionsPerAddress=-4\r\n", 180, 30},
        {"MaxPreLoginConnectionsPerAddress=8\r\n", 180, 8},
        {"MaxPreLoginConnectionsPerAddress=500\r\n", 180, 180},
        {"", 12, 12},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Ini);
        TKsIniFile ini;
        ini.SetText(std::string("[SystemSettings]\r\n") + test.Ini);
        TKsServerCoreSettings settings;
        ReadServerCoreSettings(ini, settings);
        EXPECT_EQ(EffectivePreLoginConnectionsPerAddress(settings, test.PerAddress), test.Expected);
    }
}
