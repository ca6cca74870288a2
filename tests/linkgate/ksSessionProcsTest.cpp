#include "ksSessionProcs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ksCacheSocketEngine.h"
#include "ksClock.h"
#include "ksLinkgateTestSupport.h"
#include "ksScopedEnvironment.h"
#include "ksTempFolder.h"
#include "profilestore.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Points the profile store at a temporary configuration folder for the test's life.
class TConfigFolder {
public:
    TConfigFolder()
    {
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        if (previous != nullptr) {
            FPrevious = previous;
            FHadPrevious = true;
        }
        ::setenv("XDG_CONFIG_HOME", FFolder.Path().c_str(), 1);
        std::filesystem::create_directories(FFolder.Path() + "/vault");
    }
    ~TConfigFolder()
    {
        if (FHadPrevious) {
            ::setenv("XDG_CONFIG_HOME", FPrevious.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    void WriteBackupIni(const std::string& Text) { WriteTextFile(FFolder.Path() + "/vault/backup.ini", Text); }

private:
    TKsTempFolder FFolder;
    std::string FPrevious;
    bool FHadPrevious = false;
};

TKsOpenSessionSettings Request()
{
    TConfigFolder config;
    TKsOpenSessionSettings request{};
    ksbInitOpenSessionSettings(&request, "admin@group", "secret", -1, 0);
    return request;
}

std::string HashOf(const std::string& Password)
{
    char buffer[256] = {};
    ksbHashObject(Password.c_str(), static_cast<int32_t>(Password.size()), buffer, 254);
    return buffer;
}

} // namespace

TEST(SessionProcsTest, InitOpenSessionSettings)
{
    TConfigFolder config;
    TKsOpenSessionSettings request;
    std::memset(&request, 0x5A, sizeof request);
    const int64_t before = LocalNowSeconds();
    ksbInitOpenSessionSettings(&request, "admin@group", "secret", 42, 0x21);
    EXPECT_STREQ(request.UserAgent, "Kestrum Halvern Native Client");
    EXPECT_STREQ(request.UserName, "admin@group");
    EXPECT_EQ(std::string(request.PassHash), HashOf("secret"));
    EXPECT_EQ(+request.SessionBID, 42);
    EXPECT_EQ(+request.Options, 0x21u); // no backup.ini: no recipients
    EXPECT_GE(+request.UserDateTime, before);
    EXPECT_LE(+request.UserDateTime, LocalNowSeconds());
    EXPECT_STREQ(request.ReportRecipientsMailAddresses, "");
    // The record was zeroed first: nothing of the old bytes is left past the texts.
    EXPECT_EQ(request.UserName[sizeof request.UserName - 1], '\0');
    EXPECT_EQ(request.ReportRecipientsMailAddresses[63], '\0');

    config.WriteBackupIni("[Backup]\nReportRecipients = " + std::string(80, 'r') + "\n");
    ksbInitOpenSessionSettings(&request, "a", "", 42, 0x1);
    EXPECT_EQ(std::string(request.ReportRecipientsMailAddresses), std::string(63, 'r'));
    EXPECT_EQ(+request.Options, 0x11u);
    EXPECT_EQ(std::string(request.PassHash), HashOf(""));
    EXPECT_EQ(std::string(request.PassHash).size(), 64u);

    // Without a session backup the recipients stay out, whatever the configuration holds.
    ksbInitOpenSessionSettings(&request, nullptr, nullptr, -1, 0x1);
    EXPECT_STREQ(request.ReportRecipientsMailAddresses, "");
    EXPECT_EQ(+request.Options, 0x1u);
    EXPECT_STREQ(request.UserName, "");

    config.WriteBackupIni("[Backup]\nReportRecipients=\n");
    ksbInitOpenSessionSettings(&request, "a", "b", 42, 0);
    EXPECT_EQ(+request.Options, 0u);

    ksbInitOpenSessionSettings(nullptr, "a", "b", 1, 0); // does nothing
}

TEST(SessionProcsTest, OpenSessionWritesTheQueryAndReadsTheReply)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    CopyToCharArray(settings.RedirectHost, "stale");
    settings.RedirectPort = 5;
    std::memset(settings.Profile0, 0xA5, sizeof settings.Profile0);
    const TKsConnectionSettings original = settings;
    const TKsOpenSessionSettings request = Request();
    int64_t session = 0;
    EXPECT_EQ(ksbOpenSession(&settings, request, &session), 0x80000000u);
    EXPECT_EQ(session, 77);
    EXPECT_STREQ(settings.RedirectHost, "");
    EXPECT_EQ(+settings.RedirectPort, 0);
    EXPECT_EQ(std::memcmp(settings.Profile0, original.Profile0, sizeof settings.Profile0), 0);

    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string expected = std::string("<Query StartSession @-1>\n") + "UserName:admin@group\n" +
                                 "ReportRecipientsMailAddresses:\n" + "PassHash:" + request.PassHash + "\n" +
                                 "UserAgent:\"Kestrum Halvern Native Client\"\n" + "Options:0\n" + "SessionBID:-1\n" +
                                 "UserDateTime:" + std::to_string(request.UserDateTime) + "\n\r\n\r\n";
    EXPECT_EQ(requests[0].Raw, expected);

    // The socket that opened the session serves its first request.
    EXPECT_EQ(ksbWatchDog(settings, session), 0x80000000u);
    EXPECT_EQ(peer.AcceptedCount(), 1u);
    EXPECT_EQ(peer.Requests().at(1).Raw, "<Query WatchDogSeq @77>\n");

    TKsOpenSessionResult result;
    std::memset(&result, 0xEE, sizeof result);
    ksbOpenSessionEx(&result, &settings, request);
    EXPECT_EQ(result.Success, 1);
    EXPECT_EQ(+result.SessionID, 77);
    EXPECT_TRUE(result.LoggedAsSysAdmin);
    EXPECT_EQ(+result.SessionAutoCloseInterval, 70000);
    EXPECT_EQ(+result.ProtocolVersion, 3);
    EXPECT_STREQ(result.ServerSoftware, "Scripted Peer 1.0");
    EXPECT_EQ(+result.SessionOptions, 4);
    EXPECT_EQ(+result.ErrorCode, 0);
}

TEST(SessionProcsTest, ErrorReplyToStartSession)
{
    TKsScriptedPeer peer(
        [](const TKsPeerRequest&) { return TKsPeerReply::Error(512, "Server is in shutdown, command aborted."); });
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    int64_t session = 5;
    EXPECT_EQ(ksbOpenSession(&settings, Request(), &session), 0x00000200u);
    EXPECT_EQ(session, 5);
    TKsOpenSessionResult result{};
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(result.Success, 0);
    EXPECT_EQ(+result.ErrorCode, 512);
    // An Error reply leaves the connection usable: both opens went over one.
    EXPECT_EQ(peer.AcceptedCount(), 1u);
}

TEST(SessionProcsTest, GarbledReplyFailsWith1001AndDropsTheConnection)
{
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Notification(101, "Starting"); });
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsOpenSessionResult result{};
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(result.Success, 0);
    EXPECT_EQ(+result.ErrorCode, 1001);
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(+result.ErrorCode, 1001);
    EXPECT_EQ(peer.AcceptedCount(), 2u);
}

TEST(SessionProcsTest, UnreachableServer)
{
    TKsConnectionSettings settings = PeerSettings(ClosedPort());
    TKsOpenSessionResult result;
    std::memset(&result, 0, sizeof result);
    result.ErrorCode = 99;
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(result.Success, 0);
    EXPECT_EQ(+result.ErrorCode, 0);
    EXPECT_NE(settings.Flags & KSB_FLAG_CONNECT_FAILED, 0u);

    settings.Flags = 0;
    int64_t session = 0;
    EXPECT_EQ(ksbOpenSession(&settings, Request(), &session), 1000u);
    EXPECT_NE(settings.Flags & KSB_FLAG_CONNECT_FAILED, 0u);

    // The record the failed open updated makes the next request try once only.
    TKsCachedSocketSystem& pool = TKsCachedSocketSystem::Instance();
    uint64_t before = pool.ConnectAttempts();
    EXPECT_EQ(ksbWatchDog(settings, 3), 1000u);
    EXPECT_EQ(pool.ConnectAttempts() - before, 1u);
    settings.Flags = 0;
    before = pool.ConnectAttempts();
    EXPECT_EQ(ksbWatchDog(settings, 3), 1000u);
    EXPECT_EQ(pool.ConnectAttempts() - before, 3u);

    EXPECT_EQ(ksbTestConnection(settings), 1000u);
    TKsServerPublicInfos infos{};
    EXPECT_EQ(ksbGetServerPublicInformation(settings, &infos), 1000u);
}

// The calling thread's last failure in words: the system's reason for a refused connect, the
// server's text of its Error reply, what ended a garbled exchange; nothing after a success, and
// another thread's failures are its own.
TEST(SessionProcsTest, LastFailureTextSaysWhyOnItsOwnThread)
{
    const auto lastFailure = [] {
        char buffer[512] = {};
        const uint32_t length = ksbGetLastFailureText(buffer, sizeof buffer);
        EXPECT_EQ(length, std::strlen(buffer));
        return std::string(buffer);
    };
    const TKsConnectionSettings closed = PeerSettings(ClosedPort());
    EXPECT_EQ(ksbWatchDog(closed, 3), 1000u);
    EXPECT_NE(lastFailure().find("Connection refused"), std::string::npos) << lastFailure();
    TKsConnectionSettings opening = closed;
    int64_t session = 0;
    EXPECT_EQ(ksbOpenSession(&opening, Request(), &session), 1000u);
    EXPECT_NE(lastFailure().find("Connection refused"), std::string::npos) << lastFailure();

    std::atomic<bool> garble{false};
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        if (Request.Status.Text == "WatchDogSeq" && garble.load()) {
            return TKsPeerReply::Notification(101, "Starting");
        }
        if (Request.Status.Text == "WatchDogSeq") {
            return TKsPeerReply::Error(501, "Error when analyzing command: Invalid session ID: 9. (501)");
        }
        return ServerLikeReply(Request);
    });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    EXPECT_EQ(ksbWatchDog(settings, 9), 501u);
    EXPECT_EQ(lastFailure(), "Error when analyzing command: Invalid session ID: 9. (501)");
    garble = true;
    EXPECT_EQ(ksbWatchDog(settings, 9), 1001u);
    EXPECT_FALSE(lastFailure().empty());

    // Another thread's refused connect leaves this thread's text alone.
    EXPECT_EQ(ksbTestConnection(settings), 0x80000000u);
    EXPECT_EQ(lastFailure(), "");
    std::string otherText;
    std::thread other([&] {
        EXPECT_EQ(ksbWatchDog(closed, 3), 1000u);
        otherText = lastFailure();
    });
    other.join();
    EXPECT_NE(otherText.find("Connection refused"), std::string::npos);
    EXPECT_EQ(lastFailure(), "");

    // Cut to the buffer; the length is the whole text's; no buffer, only the length.
    EXPECT_EQ(ksbWatchDog(closed, 3), 1000u);
    const std::string whole = lastFailure();
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(ksbGetLastFailureText(small, sizeof small), whole.size());
    EXPECT_EQ(std::string(small), whole.substr(0, 4));
    EXPECT_EQ(ksbGetLastFailureText(nullptr, 0), whole.size());
}

TEST(SessionProcsTest, NilRecords)
{
    EXPECT_EQ(ksbOpenSession(nullptr, Request(), nullptr), 1002u);
    TKsConnectionSettings settings = PeerSettings(ClosedPort());
    ksbOpenSessionEx(nullptr, &settings, Request());
    TKsOpenSessionResult result{};
    result.ErrorCode = 7;
    ksbOpenSessionEx(&result, nullptr, Request());
    EXPECT_EQ(+result.ErrorCode, 7);
    EXPECT_EQ(+settings.Flags, 0u); // nothing was tried
}

TEST(SessionProcsTest, TestConnectionWatchDogAndPublicInformation)
{
    std::atomic<bool> refuseEcho{false};
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        if (Request.Status.Text == "Echo" && refuseEcho.load()) {
            return TKsPeerReply::Error(504, "Command not understood.");
        }
        return ServerLikeReply(Request);
    });
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    EXPECT_EQ(ksbTestConnection(settings), 0x80000000u);
    refuseEcho = true;
    EXPECT_EQ(ksbTestConnection(settings), 0u);

    TKsServerPublicInfos infos{};
    EXPECT_EQ(ksbGetServerPublicInformation(settings, &infos), 0x80000000u);
    EXPECT_EQ(infos.Flags, 1u);
    EXPECT_EQ(+infos.StartDate, 1700000000);
    EXPECT_EQ(+infos.DateTime, 1700000100);
    EXPECT_EQ(ksbGetServerPublicInformation(settings, nullptr), 1001u);

    EXPECT_EQ(ksbWatchDog(settings, 12), 0x80000000u);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].Raw, "<Query Echo>\n");
    EXPECT_EQ(requests[1].Raw, "<Query Echo>\n");
    EXPECT_EQ(requests[2].Raw, "<Query GetServerPublicInfos @-1>\n\r\n\r\n");
    EXPECT_EQ(requests[4].Raw, "<Query WatchDogSeq @12>\n");
}

TEST(SessionProcsTest, CloseSessionThenGracefulDisconnectLeavesNoSocket)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    int64_t session = 0;
    ASSERT_EQ(ksbOpenSession(&settings, Request(), &session), 0x80000000u);
    EXPECT_EQ(ksbWatchDog(settings, session), 0x80000000u);
    EXPECT_EQ(ksbCloseSession(settings, session), 0x80000000u);
    EXPECT_EQ(peer.Requests().back().Raw, "<Query TerminateSession @77>\n\r\n\r\n");
    // The session's one socket carried the open, the watchdog and the close, which
    // disconnected it: nothing free is left to drop.
    EXPECT_EQ(ksbGracefullyDisconnectSockets(settings, session), 0u);
    EXPECT_EQ(peer.AcceptedCount(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return peer.OpenCount() == 0; }));
}

TEST(SessionProcsTest, WatchDogAfterAServerRestartReconnects)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    EXPECT_EQ(ksbWatchDog(settings, 31), 0x80000000u);
    peer.CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return peer.OpenCount() == 0; }));
    EXPECT_EQ(ksbWatchDog(settings, 31), 0x80000000u);
    EXPECT_EQ(peer.AcceptedCount(), 2u);
}

TEST(SessionProcsTest, RedirectionFollowedOnlyWhenAllowed)
{
    TKsScriptedPeer second(ServerLikeReply);
    TKsScriptedPeer first([&](const TKsPeerRequest&) {
        return TKsPeerReply::Response(
            {{"Redirected", "1"}, {"RedirectedHost", "localhost"}, {"RedirectedPort", std::to_string(second.Port())}});
    });
    TKsConnectionSettings settings = PeerSettings(first.Port());
    int64_t session = 0;
    EXPECT_EQ(ksbOpenSession(&settings, Request(), &session), 1001u);
    EXPECT_STREQ(settings.RedirectHost, "");
    EXPECT_EQ(+settings.RedirectPort, 0);
    EXPECT_EQ(second.AcceptedCount(), 0u);

    settings.Flags = KSB_FLAG_ALLOW_REDIRECT;
    EXPECT_EQ(ksbOpenSession(&settings, Request(), &session), 0x80000000u);
    EXPECT_EQ(session, 77);
    EXPECT_STREQ(settings.RedirectHost, "localhost");
    EXPECT_EQ(+settings.RedirectPort, second.Port());
    EXPECT_EQ(ksbWatchDog(settings, session), 0x80000000u);
    EXPECT_EQ(second.Requests().back().Raw, "<Query WatchDogSeq @77>\n");
    EXPECT_EQ(first.Requests().size(), 2u);
}

TEST(SessionProcsTest, RedirectionBudget)
{
    uint16_t port = 0;
    TKsScriptedPeer loop([&](const TKsPeerRequest&) {
        return TKsPeerReply::Response(
            {{"Redirected", "1"}, {"RedirectedHost", "127.0.0.1"}, {"RedirectedPort", std::to_string(port)}});
    });
    port = loop.Port();
    TKsConnectionSettings settings = PeerSettings(port, "localhost");
    settings.Flags = KSB_FLAG_ALLOW_REDIRECT;
    TKsOpenSessionResult result{};
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(result.Success, 0);
    EXPECT_EQ(+result.ErrorCode, 0);
    EXPECT_EQ(+result.SessionID, -1);
    EXPECT_EQ(loop.Requests().size(), 16u); // the first answer and 15 redirections followed
    EXPECT_STREQ(settings.RedirectHost, "127.0.0.1");
}

TEST(SessionProcsTest, ChannelKeyOnTwoSuccessiveConnections)
{
    TKsScriptedPeer peer(ServerLikeReply, "shared network key");
    TKsConnectionSettings settings = PeerSettings(peer.Port(), "127.0.0.1", "shared network key");
    EXPECT_EQ(ksbTestConnection(settings), 0x80000000u);
    EXPECT_EQ(ksbGracefullyDisconnectSockets(settings, -1), 1u);
    EXPECT_EQ(ksbTestConnection(settings), 0x80000000u);
    const auto received = peer.ReceivedBytes();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "<Query Echo>\n");
    EXPECT_EQ(received[1], "<Query Echo>\n");

    TKsConnectionSettings wrong = PeerSettings(peer.Port(), "127.0.0.1", "another key");
    EXPECT_EQ(ksbTestConnection(wrong), 0u);
}

// The exports from 16 threads, 500 requests each over 4 sessions: one acknowledgement per
// request, and every request arrives whole on the connection it was written to.
TEST(SessionProcsTest, ManyThreadsOfWatchDogs)
{
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Ok(); });
    constexpr int kThreads = 16;
    constexpr int kRequests = 500;
    std::atomic<int> succeeded{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const TKsConnectionSettings settings = PeerSettings(peer.Port());
            for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < deadline; ++i) {
                if (ksbWatchDog(settings, 200 + (t + i) % 4) == 0x80000000u) {
                    ++succeeded;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), kThreads * kRequests);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRequests));
    int malformed = 0;
    for (const TKsPeerRequest& request : requests) {
        const std::string expected = Format("<Query WatchDogSeq @%d>\n", request.Status.SessionID);
        if (request.Raw != expected || request.Status.SessionID < 200 || request.Status.SessionID > 203) {
            ++malformed;
        }
    }
    EXPECT_EQ(malformed, 0);
    ksbGracefullyDisconnectSockets(PeerSettings(peer.Port()), 200);
}

// A request that waits on a server holding its answer is broken from another thread: it fails
// with 1001 at once, only the requests of the thread named are reached, and the session's next
// request connects anew.
TEST(SessionProcsTest, AbortThreadRequestsBreaksOnlyThatThreadsWait)
{
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> held{0};
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        if (Request.Connection == 0) {
            held.fetch_add(1);
            std::unique_lock guard(lock);
            released.wait_for(guard, std::chrono::seconds(60), [&] { return release; });
        }
        return ServerLikeReply(Request);
    });
    const TKsConnectionSettings settings = PeerSettings(peer.Port());
    std::atomic<int64_t> thread{0};
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
        thread = ::gettid();
        result = ksbWatchDog(settings, 44);
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load() == 1; }));
    EXPECT_EQ(ksbAbortThreadRequests(::gettid()), 0u);
    EXPECT_EQ(ksbAbortThreadRequests(thread.load()), 1u);
    waiter.join();
    EXPECT_EQ(result.load(), 1001u);
    EXPECT_EQ(ksbAbortThreadRequests(thread.load()), 0u);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    released.notify_all();

    EXPECT_EQ(ksbWatchDog(settings, 44), 0x80000000u);
    EXPECT_EQ(peer.AcceptedCount(), 2u);
    ksbGracefullyDisconnectSockets(settings, 44);
}

namespace {

// The server's answer to a connection it refused for a connection limit, then its close.
TKsPeerReply LimitRefusal()
{
    TKsPeerReply reply = TKsPeerReply::Error(
        529, "Too many connections from 127.0.0.1: the server's limit of 2 connections from one address "
             "(MaxConnectionsPerAddress) is reached. (529)");
    reply.CloseAfter = true;
    return reply;
}

} // namespace

// A request or a login whose connection the server refused for a connection limit is made again
// on a fresh connection after a pause, without the refusal showing once it went through; past
// the wait for room it fails with the refusal, and an abort of its thread ends the wait at once.
TEST(SessionProcsTest, ARequestRefusedForAConnectionLimitWaitsForRoom)
{
    std::atomic<size_t> refusedUpTo{2}; // connections below this index are refused
    TKsScriptedPeer peer([&](const TKsPeerRequest& Request) {
        return Request.Connection < refusedUpTo.load() ? LimitRefusal() : ServerLikeReply(Request);
    });
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    EXPECT_EQ(ksbWatchDog(settings, 61), 0x80000000u);
    EXPECT_EQ(peer.AcceptedCount(), 3u);
    ksbGracefullyDisconnectSockets(settings, 61);

    refusedUpTo = peer.AcceptedCount() + 1;
    TKsOpenSessionResult result{};
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(result.Success, 1);
    EXPECT_EQ(+result.ErrorCode, 0);
    EXPECT_EQ(peer.AcceptedCount(), 5u);
    ksbGracefullyDisconnectSockets(settings, +result.SessionID);

    // Room never comes: the abort of the waiting thread ends its wait (or its exchange, when it
    // comes before the refusal was read) and the request fails.
    refusedUpTo = 1000;
    std::atomic<int64_t> thread{0};
    std::atomic<uint32_t> refused{0};
    std::atomic<bool> done{false};
    std::string reason;
    std::thread waiter([&] {
        thread = ::gettid();
        refused = ksbWatchDog(settings, 62);
        char text[512] = {};
        ksbGetLastFailureText(text, sizeof text);
        reason = text;
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return peer.AcceptedCount() >= 6 && thread.load() != 0; }));
    // An abort that reaches the exchange after the refusal was read leaves the pause to come:
    // the thread is aborted until its request has ended.
    EXPECT_TRUE(WaitUntil([&] {
        ksbAbortThreadRequests(thread.load());
        return done.load();
    }));
    waiter.join();
    EXPECT_TRUE(refused.load() == 529u || refused.load() == 1001u) << refused.load();
    if (refused.load() == 529u) {
        EXPECT_NE(reason.find("MaxConnectionsPerAddress"), std::string::npos) << reason;
    }
}

// A caller that waits for room itself (the kernel's runs) hears the refusal of a connection
// limit at once, from one connection, and makes nothing again: a request, a probe and a login.
TEST(SessionProcsTest, ACallerThatWaitsForRoomItselfHearsTheRefusalAtOnce)
{
    TKsScriptedPeer peer([&](const TKsPeerRequest&) { return LimitRefusal(); });
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    settings.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
    const auto reason = [] {
        char text[512] = {};
        ksbGetLastFailureText(text, sizeof text);
        return std::string(text);
    };
    EXPECT_EQ(ksbWatchDog(settings, 63), 529u);
    EXPECT_NE(reason().find("(MaxConnectionsPerAddress)"), std::string::npos) << reason();
    EXPECT_EQ(peer.AcceptedCount(), 1u);

    EXPECT_EQ(ksbTestConnection(settings), 0u);
    EXPECT_NE(reason().find("(529)"), std::string::npos) << reason();
    EXPECT_EQ(peer.AcceptedCount(), 2u);

    TKsOpenSessionResult result{};
    ksbOpenSessionEx(&result, &settings, Request());
    EXPECT_EQ(result.Success, 0);
    EXPECT_EQ(+result.ErrorCode, 529);
    EXPECT_NE(reason().find("(MaxConnectionsPerAddress)"), std::string::npos) << reason();
    EXPECT_EQ(peer.AcceptedCount(), 3u);
    // The flag is the caller's: the open leaves it as it was.
    EXPECT_NE(settings.Flags & KSB_FLAG_CALLER_WAITS_FOR_ROOM, 0u);
}

// A date of a session the gateway opened is shown as the client's clock read at its moment:
// the server sends it on the clock as it read at the login (winter here), and a run of the
// summer before is shown at its summer reading. Once the session is closed its dates pass as
// they come.
TEST(SessionProcsTest, ASessionsDatesAreShownAsTheClockReadAtTheirMomentUntilItsClose)
{
    const TKsScopedZone zone("Europe/Paris");
    constexpr int64_t kSummerRun = 1729764000;           // 24 October 2024, 10:00 UTC: 12:00 in Paris
    constexpr int64_t kWinterLogin = 1733050800 + 3600; // 1 December 2024, 12:00 in Paris
    TKsScriptedPeer peer([](const TKsPeerRequest& Request) {
        if (Request.Status.Text == "GetBackupVersionsList") {
            // The run on the session's clock: its instant at the login's offset.
            return TKsPeerReply::Response({{"Count", "1"},
                                           {"ID[0]", "5"},
                                           {"ClientStartDate[0]", std::to_string(kSummerRun + 3600)},
                                           {"ClientEndDate[0]", "0"},
                                           {"CountAddedFiles[0]", "1"},
                                           {"CountRemovedFiles[0]", "0"},
                                           {"CountAddedAmount[0]", "1"},
                                           {"CountRemovedAmount[0]", "0"}});
        }
        return ServerLikeReply(Request);
    });
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsOpenSessionSettings request = Request();
    request.UserDateTime = kWinterLogin;
    int64_t session = 0;
    ASSERT_EQ(ksbOpenSession(&settings, request, &session), 0x80000000u);
    const auto runStart = [&] {
        struct TMemory {
            static void* KSB_CALL Alloc(int32_t Size) { return std::malloc(static_cast<size_t>(Size)); }
            static void KSB_CALL Free(void* P) { std::free(P); }
        };
        TKsBackupVersionStruct* items = nullptr;
        int32_t count = 0;
        EXPECT_EQ(ksbGetBackupVersionsList(settings, {&TMemory::Alloc, nullptr, &TMemory::Free}, 12, &items, &count,
                                           session),
                  0x80000000u);
        const int64_t start = count == 1 ? static_cast<int64_t>(items[0].ClientStartDate) : -1;
        std::free(items);
        return start;
    };
    EXPECT_EQ(runStart(), kSummerRun + 7200);
    EXPECT_EQ(ksbCloseSession(settings, session), 0x80000000u);
    EXPECT_EQ(runStart(), kSummerRun + 3600);
}
