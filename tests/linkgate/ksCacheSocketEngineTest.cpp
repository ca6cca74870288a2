/*
 * Tests the pool that lends connected sockets to requests. A request acquires a socket for its
 * settings and session, talks through the socket's handler and releases it; the pool then reuses a
 * free socket that matches, or connects another. Sockets whose connection was dropped on purpose
 * stay in the pool under session -1 until a request takes them over. The tests follow this through
 * the pool's socket counts and the peer's connection counts, and move the clock by hand where idle
 * time matters. A lent socket belongs to its borrower until the release, and purging or
 * disconnecting must pass it by.
 */
#include "ksCacheSocketEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "ksLinkgateTestSupport.h"
#include "ksStackBase.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// A pool of its own for each test: no timer, and a clock the test moves.
struct TPoolFixture {
    // Milliseconds. Declared before the pool because the pool's clock reads it through this: it
    // has to exist first and be destroyed last.
    std::atomic<int64_t> Now{1000000};
    TKsCachedSocketSystem Pool{0, [this] { return Now.load(); }};
};

// Borrows a socket that the caller must release. A failure is recorded without stopping the test
// and leaves a null pointer, so callers check it where a failure is likely.
TKsCachedClientSocket* Take(TKsCachedSocketSystem& Pool, TKsConnectionSettings& Settings, int64_t Session)
{
    TKsCachedClientSocket* socket = nullptr;
    EXPECT_TRUE(Pool.AcquireConnected(Settings, socket, false, true, Session));
    return socket;
}

// One Echo exchange on the socket.
bool Echo(TKsCachedClientSocket& Socket)
{
    // The session is -1, so the line goes out without an "@" part, as "<Query Echo>\n".
    TKsStackBase::SendQueryLine(Socket.IOHandler(), "Echo", false, false, -1);
    return TKsStackBase::ReadEchoReply(Socket.IOHandler());
}

} // namespace

TEST(CacheSocketEngineTest, ConcurrentRequestsOfOneSessionGetTwoConnectionsThenReuse)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TPoolFixture f;
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsCachedClientSocket* first = Take(f.Pool, settings, 9);
    // The first socket is still lent, so the same session has to get a second connection instead
    // of sharing.
    TKsCachedClientSocket* second = Take(f.Pool, settings, 9);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(Echo(*first));
    EXPECT_TRUE(Echo(*second));
    f.Pool.Release(first);
    f.Pool.Release(second);
    EXPECT_EQ(f.Pool.SocketCountOfSession(9), 2u);
    TKsCachedClientSocket* third = Take(f.Pool, settings, 9);
    // Either of the two free sockets will do; what counts is that no third connection appears.
    EXPECT_TRUE(third == first || third == second);
    EXPECT_TRUE(Echo(*third));
    f.Pool.Release(third);
    EXPECT_EQ(peer.AcceptedCount(), 2u);
    EXPECT_EQ(f.Pool.SocketCount(), 2u);
}

// A free socket is reused only if host, port, session and channel key agree, the host without
// regard to letter case. The rule is first asked directly, one difference at a time, and then
// confirmed by a real acquire.
TEST(CacheSocketEngineTest, MatchingRule)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TPoolFixture f;
    TKsConnectionSettings lower = PeerSettings(peer.Port(), "localhost");
    TKsCachedClientSocket* socket = Take(f.Pool, lower, 3);
    f.Pool.Release(socket);

    struct Case {
        const char* Name;
        TKsConnectionSettings Settings;
        int64_t Session;
        bool Shares;
    };
    // The redirect pair names the very host and port the socket was made for, yet the settings
    // must not match, because they reach that address by way of a redirect.
    TKsConnectionSettings redirected = PeerSettings(9, "elsewhere");
    CopyToCharArray(redirected.RedirectHost, "LocalHost");
    redirected.RedirectPort = peer.Port();
    TKsConnectionSettings keyed = PeerSettings(peer.Port(), "localhost", "key");
    const Case cases[] = {
        {"host in other letter case", PeerSettings(peer.Port(), "LOCALHOST"), 3, true},
        {"other host", PeerSettings(peer.Port(), "127.0.0.1"), 3, false},
        {"other port", PeerSettings(static_cast<uint16_t>(peer.Port() + 1), "localhost"), 3, false},
        {"other session", PeerSettings(peer.Port(), "localhost"), int64_t{3} + (int64_t{1} << 40), false},
        {"other channel key", keyed, 3, false},
        {"redirect pair of a socket made for the host", redirected, 3, false},
    };
    for (const Case& c : cases) {
        // The socket has been released but may still be read, since the pool keeps it.
        EXPECT_EQ(TKsCachedSocketSystem::MatchesSettings(*socket, c.Settings, c.Session), c.Shares) << c.Name;
    }
    TKsConnectionSettings upper = PeerSettings(peer.Port(), "LOCALHOST");
    TKsCachedClientSocket* again = Take(f.Pool, upper, 3);
    EXPECT_EQ(again, socket);
    f.Pool.Release(again);
    EXPECT_TRUE(WaitUntil([&] { return peer.AcceptedCount() == 1; }));
    EXPECT_EQ(f.Pool.SocketCount(), 1u);
}

TEST(CacheSocketEngineTest, FreeSocketWhosePeerClosedIsReconnected)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TPoolFixture f;
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsCachedClientSocket* socket = Take(f.Pool, settings, 4);
    EXPECT_TRUE(Echo(*socket));
    f.Pool.Release(socket);
    // The peer closes while the socket lies free, so the pool has to discover the dead connection
    // at the next acquire and replace it without the request noticing.
    peer.CloseConnections();
    ASSERT_TRUE(WaitUntil([&] { return peer.OpenCount() == 0; }));
    TKsCachedClientSocket* again = Take(f.Pool, settings, 4);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Echo(*again));
    f.Pool.Release(again);
    EXPECT_EQ(peer.AcceptedCount(), 2u);
}

// The limit is inclusive. The clock stands at 1000000 at the release, so 1359000 (359 seconds
// idle) keeps the socket and 1360000 (360 seconds) removes it.
TEST(CacheSocketEngineTest, PurgeKeepsFiveMinutesFiftyNineAndRemovesSix)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TPoolFixture f;
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsCachedClientSocket* idle = Take(f.Pool, settings, 1);
    // Stays lent throughout and is as old as the other one, so only its being lent can save it.
    TKsCachedClientSocket* lent = Take(f.Pool, settings, 2);
    f.Pool.Release(idle);
    const int64_t released = f.Now.load();

    f.Now = released + (5 * 60 + 59) * 1000;
    f.Pool.PurgeIdle();
    EXPECT_EQ(f.Pool.SocketCount(), 2u);

    f.Now = released + 6 * 60 * 1000;
    f.Pool.PurgeIdle();
    EXPECT_EQ(f.Pool.SocketCountOfSession(1), 0u);
    // A lent socket is never removed, however old.
    EXPECT_EQ(f.Pool.SocketCountOfSession(2), 1u);
    EXPECT_TRUE(lent->Connected());
    f.Pool.Release(lent);
}

// A purge thread that cannot be had (thread creation refused on a busy machine) fails no
// request: the pool comes up, the request goes through, and a later request starts the purge.
TEST(CacheSocketEngineTest, APurgeThreadThatCannotStartFailsNoRequest)
{
    TKsScriptedPeer peer(ServerLikeReply);
    // Declared before the pool, whose thread factory refers to it.
    int refusals = 2; // the pool's own start, then the first request's
    TKsCachedSocketSystem pool(TKsCachedSocketSystem::kPurgePeriodMs, {},
                               [&refusals](uint32_t PeriodMs, TKsTimerThread::TOnTimer OnTimer) {
                                   if (refusals > 0) {
                                       --refusals;
                                       throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
                                   }
                                   return std::make_unique<TKsTimerThread>(PeriodMs, true, std::move(OnTimer));
                               });
    EXPECT_FALSE(pool.PurgeTimerRunning());
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    for (int request = 1; request <= 2; ++request) {
        SCOPED_TRACE(request);
        TKsCachedClientSocket* socket = Take(pool, settings, 4);
        ASSERT_NE(socket, nullptr);
        EXPECT_TRUE(Echo(*socket));
        pool.Release(socket);
        // Request 1 uses up the last refusal and still succeeds without a purge; request 2 gets
        // the thread.
        EXPECT_EQ(pool.PurgeTimerRunning(), request == 2);
    }
}

TEST(CacheSocketEngineTest, GracefullyDisconnectDropsFreeSocketsAndLeavesLentOnes)
{
    TKsScriptedPeer peer(ServerLikeReply);
    TPoolFixture f;
    TKsConnectionSettings settings = PeerSettings(peer.Port());
    TKsCachedClientSocket* lent = Take(f.Pool, settings, 6);
    TKsCachedClientSocket* free1 = Take(f.Pool, settings, 6);
    TKsCachedClientSocket* free2 = Take(f.Pool, settings, 6);
    f.Pool.Release(free1);
    f.Pool.Release(free2);
    // Returns the number of sockets it disconnected. They are not deleted but move to session -1,
    // so the three sockets now count as 1 and 2, and free1 can still be examined below.
    EXPECT_EQ(f.Pool.GracefullyDisconnect(settings, 6), 2u);
    EXPECT_EQ(f.Pool.SocketCountOfSession(6), 1u);
    EXPECT_EQ(f.Pool.SocketCountOfSession(-1), 2u);
    EXPECT_TRUE(lent->Connected());
    EXPECT_TRUE(Echo(*lent));
    EXPECT_FALSE(free1->Connected());
    f.Pool.Release(lent);
}

// A socket set aside under session -1 may serve a request with another peer, session and key. Its
// cipher must then come from the new settings: this one began without a key, and the keyed peer
// could not read its Echo otherwise.
TEST(CacheSocketEngineTest, SetAsideSocketTakesTheNewRequestsKey)
{
    TKsScriptedPeer plain(ServerLikeReply);
    TKsScriptedPeer keyed(ServerLikeReply, "other key");
    TPoolFixture f;
    TKsConnectionSettings plainSettings = PeerSettings(plain.Port());
    TKsCachedClientSocket* socket = Take(f.Pool, plainSettings, 10);
    f.Pool.ReleaseAndDisconnect(socket);
    EXPECT_EQ(f.Pool.SocketCountOfSession(-1), 1u);

    TKsConnectionSettings keyedSettings = PeerSettings(keyed.Port(), "127.0.0.1", "other key");
    TKsCachedClientSocket* taken = Take(f.Pool, keyedSettings, 11);
    EXPECT_EQ(taken, socket);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(Echo(*taken));
    f.Pool.Release(taken);
    // The object was reused, not joined by a second one.
    EXPECT_EQ(f.Pool.SocketCount(), 1u);
    EXPECT_EQ(keyed.ReceivedBytes().at(0), "<Query Echo>\n");
}

// The failure flag lives in the caller's settings and carries over between calls. Without it a
// request tries to connect 3 times; with it, once; a success clears it.
TEST(CacheSocketEngineTest, FailedConnectsSetTheFlagAndLimitTheNextAttempt)
{
    TPoolFixture f;
    TKsConnectionSettings settings = PeerSettings(ClosedPort());
    TKsCachedClientSocket* socket = nullptr;
    uint64_t before = f.Pool.ConnectAttempts();
    EXPECT_FALSE(f.Pool.AcquireConnected(settings, socket, false, true, 5));
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(f.Pool.ConnectAttempts() - before, 3u);
    EXPECT_NE(settings.Flags & KSB_FLAG_CONNECT_FAILED, 0u);

    before = f.Pool.ConnectAttempts();
    EXPECT_FALSE(f.Pool.AcquireConnected(settings, socket, false, true, 5));
    EXPECT_EQ(f.Pool.ConnectAttempts() - before, 1u);

    TKsScriptedPeer peer(ServerLikeReply);
    // The same settings now lead to a listening peer, with the failure flag still set from before.
    settings.Port = peer.Port();
    settings.Flags |= 0x100; // another bit, kept as it is
    EXPECT_TRUE(f.Pool.AcquireConnected(settings, socket, false, true, 5));
    // Only the failure flag was cleared: the whole value must equal the other bit.
    EXPECT_EQ(+settings.Flags, 0x100u);
    f.Pool.Release(socket);
}

// 16 threads making 500 requests each over 4 sessions: every request gets its own answer,
// and no socket is lent to two requests at once.
TEST(CacheSocketEngineTest, ManyThreadsNeverShareAConnection)
{
    // Returns the request's nonce, so a reply that reaches the wrong request can be recognised.
    TKsScriptedPeer peer([](const TKsPeerRequest& Request) {
        return TKsPeerReply::Response(
            {{"Nonce", TKsStackBase::GetStringProperty(Request.Message, "Nonce", "", false)}});
    });
    TKsCachedSocketSystem pool(0);
    constexpr int kThreads = 16;
    constexpr int kRequests = 500;
    std::mutex lentLock;
    // Sockets in use at this moment, as the threads see it, independent of the pool's own records.
    std::set<TKsCachedClientSocket*> lent; // guarded by lentLock
    std::atomic<int> answered{0};
    std::atomic<int> shared{0};
    std::atomic<int> wrong{0};
    // A slow or stalled run stops taking up new requests and then fails on the answered count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TKsConnectionSettings settings = PeerSettings(peer.Port());
            for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < deadline; ++i) {
                // Threads move through sessions 100 to 103 and so compete for the same sockets:
                // thread 1 uses 103 at i = 2 and 100 at i = 3.
                const int64_t session = 100 + (t + i) % 4;
                TKsCachedClientSocket* socket = nullptr;
                if (!pool.AcquireConnected(settings, socket, false, true, session)) {
                    ++wrong;
                    // No socket was lent, so there is nothing to release.
                    continue;
                }
                {
                    std::lock_guard guard(lentLock);
                    // The insert fails if another thread still holds this socket, which is exactly
                    // the sharing being looked for.
                    if (!lent.insert(socket).second) {
                        ++shared;
                    }
                }
                // Unique over the run: thread 0 uses 0 to 499, thread 1 starts at 500, and the
                // last value is 7999.
                const std::string nonce = std::to_string(t * kRequests + i);
                try {
                    TKsMessage query;
                    query.Status.Text = "Ping";
                    query.Status.SessionID = session;
                    TKsStackBase::AddStringProperty(query, "Nonce", nonce);
                    TKsStackBase::SendQuery(socket->IOHandler(), query, true);
                    TKsMessage reply;
                    TKsStackBase::ReadResponse(socket->IOHandler(), reply);
                    if (TKsStackBase::GetStringProperty(reply, "Nonce", "", true) == nonce) {
                        ++answered;
                    } else {
                        ++wrong;
                    }
                } catch (...) {
                    // An exception leaving a thread would end the whole program. Catching it here
                    // also lets the code below give the socket back.
                    ++wrong;
                }
                {
                    std::lock_guard guard(lentLock);
                    // Has to come before Release(): afterwards another thread could borrow the
                    // socket at once, find it still listed and report sharing that never happened.
                    lent.erase(socket);
                }
                pool.Release(socket);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 16 * 500 = 8000 answers; requests skipped at the deadline would be missing here.
    EXPECT_EQ(answered.load(), kThreads * kRequests);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(peer.Requests().size(), static_cast<size_t>(kThreads * kRequests));
    // Never more connections than the requests in flight could need in each session.
    EXPECT_LE(peer.AcceptedCount(), static_cast<size_t>(kThreads * 4));
}
