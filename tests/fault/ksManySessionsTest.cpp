// Many sessions at once: 40 users with 3 sessions each, every session on a connection and a
// backup of its own, looping a list command and WatchDogSeq around a small upload transaction,
// while another session has asked for a long listing that it does not read yet. Every query
// gets exactly one reply, session ids are unique, the connection limits answer their code
// with every session open, and the waiting listing holds nobody up.
//
// The users limit counts the connected users before a login, the one logging in included
// when it is already connected: with 40 users connected and a limit of 41, a new session of
// any of them and a 41st user get in, a 42nd user does not.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupRecords.h"
#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksPolling.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

constexpr int kUsers = 40;
constexpr int kSessionsPerUser = 3;
constexpr int kRounds = 2;
constexpr int kListedFiles = 1400;

TEST(TKsManySessionsTest, ManyUsersLoopAtOnceAndEveryQueryGetsOneReply)
{
    TKsFaultConfig config;
    config.Users = kUsers + 2;
    config.MaxUsersConnected = kUsers + 1;
    config.MaxSessionsPerUser = kSessionsPerUser;
    // Every client here comes from the loopback address, which holds them all, and every session
    // logs in at once from it, past the bound on connections without a login: none waits long
    // for its request, so none is closed for it.
    config.ExtraSystemSettings = "MaxConnectionsPerAddress=200\r\n";
    // Sessions wait for each other here, the listing one all along: none may expire while the
    // test runs, however busy the machine (at load 44 the others took more than 90 s).
    TKsServerOptions options = TKsFaultServer::ShortOptions();
    options.SessionMaxIdleTicks = 6000;
    TKsFaultServer server(config, options);

    // The listing session is user 0's first; it asks for the versions of a root of 1400
    // files and reads nothing until every other session is done.
    auto listing = FaultConnect(server.Port(), 60000);
    const int64_t listingSession = FaultLogin(*listing, TKsFaultHome::UserName(0));
    TKsUploadClient lister(*listing, listingSession);
    const int64_t listedBackup = lister.CreateBackup("Listed");
    const int64_t listedRoot = lister.AddRoot(listedBackup, "C:\\Listed");
    lister.StartTransaction(listedBackup);
    lister.SetCurrentRoot(listedRoot);
    for (int i = 0; i < kListedFiles; ++i) {
        ASSERT_TRUE(lister.PutFile(Format("f%04d.txt", i), {{static_cast<uint8_t>(i)}}));
    }
    lister.Commit();
    lister.StartTransaction(listedBackup, tkRestore);
    lister.SetCurrentRoot(listedRoot);
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*listing, listingSession, params);

    std::mutex lock; // guards ids and failures
    std::set<int64_t> ids{listingSession};
    std::vector<std::string> failures;
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<TKsClientConnection>> connections(kUsers * kSessionsPerUser);
    std::vector<int64_t> sessions(connections.size(), -1);
    std::vector<std::thread> threads;
    // Whatever fails below, the threads are released and joined.
    struct TJoinAll {
        std::atomic<bool>& Release;
        std::vector<std::thread>& Threads;
        ~TJoinAll()
        {
            Release.store(true);
            for (std::thread& thread : Threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
    } joinAll{release, threads};
    for (int index = 1; index < kUsers * kSessionsPerUser; ++index) {
        threads.emplace_back([&, index] {
            const int user = index / kSessionsPerUser;
            try {
                connections[index] = FaultConnect(server.Port());
                TKsConnection& connection = *connections[index];
                const int64_t session = FaultLogin(connection, TKsFaultHome::UserName(user));
                sessions[index] = session;
                {
                    std::lock_guard guard(lock);
                    if (!ids.insert(session).second) {
                        failures.push_back(Format("session id %d given twice", session));
                    }
                }
                TKsUploadClient client(connection, session);
                const int64_t backup = client.CreateBackup(Format("Backup %d", index));
                const int64_t root = client.AddRoot(backup, Format("D:\\Data%d", index));
                for (int round = 0; round < kRounds; ++round) {
                    TKsMessage query;
                    query.Status.Kind = stQuery;
                    query.Status.Text = "GetBackupListForUser";
                    query.Status.SessionID = session;
                    TKsStackBase::AddInt64Property(query, "UserID", -1);
                    TKsStackBase::WriteMessage(connection, query);
                    TKsMessage list;
                    TKsStackBase::ReadResponse(connection, list);
                    // Every session of this user that got so far made a backup; at least this one.
                    const int32_t count = TKsStackBase::GetIntegerProperty(list, "Count", 0, false);
                    bool own = false;
                    for (int32_t i = 0; i < count; ++i) {
                        TKsBackupStruct item{};
                        TKsGatewayStack::DecodeBackupStruct(list, i, item);
                        own = own || item.ID == backup;
                    }
                    if (!own) {
                        std::lock_guard guard(lock);
                        failures.push_back(
                            Format("session %d does not see its backup #%d among %d", session, backup, count));
                    }
                    FaultWatchDog(connection, session);
                    if (round == 0) {
                        client.UploadSmallFiles(backup, root, 2);
                    }
                }
                // One more query, answered in step: no reply was left over.
                FaultWatchDog(connection, session);
            } catch (const std::exception& E) {
                std::lock_guard guard(lock);
                failures.push_back(Format("session %d of user %d: %s", index, user, E.what()));
            }
            ++done;
            // Every session stays open until the limits have been tried.
            WaitUntil([&] { return release.load(); }, std::chrono::seconds(240));
        });
    }
    const bool finished =
        WaitUntil([&] { return done.load() == kUsers * kSessionsPerUser - 1; }, std::chrono::seconds(200));
    EXPECT_TRUE(finished) << done.load() << " sessions done";
    {
        std::lock_guard guard(lock);
        for (const std::string& failure : failures) {
            ADD_FAILURE() << failure;
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(kUsers * kSessionsPerUser));
    }

    // Every user has all its sessions: a fourth session is refused, a 41st user gets in, a
    // 42nd does not, and neither does a wrong password.
    struct TLimitCase {
        const char* What;
        int User;
        std::string PassHash;
        int32_t Code;
    };
    const std::vector<TLimitCase> limits = {
        {"a fourth session", 5, kFaultPassHash, 521},
        {"the 41st user", kUsers, kFaultPassHash, 0},
        {"the 42nd user", kUsers + 1, kFaultPassHash, 521},
        {"a wrong password", 7, "wrong", 521},
    };
    std::vector<std::unique_ptr<TKsClientConnection>> extras;
    for (const TLimitCase& limit : limits) {
        SCOPED_TRACE(limit.What);
        extras.push_back(FaultConnect(server.Port()));
        try {
            EXPECT_GT(FaultLogin(*extras.back(), TKsFaultHome::UserName(limit.User), limit.PassHash), 0);
            EXPECT_EQ(limit.Code, 0) << "accepted";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), limit.Code) << E.what();
        }
    }

    // The listing that waited all along comes whole.
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*listing, items);
    EXPECT_EQ(items.size(), static_cast<size_t>(kListedFiles));
    FaultCommand(*listing, listingSession, "TerminateTransaction");

    release.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // User 5's sessions end; its next login is accepted again. The server's stop removes the
    // other sessions.
    for (size_t i = 5 * kSessionsPerUser; i < 6 * kSessionsPerUser; ++i) {
        if (connections[i] && sessions[i] > 0) {
            EXPECT_NO_THROW(FaultCommand(*connections[i], sessions[i], "TerminateSession"));
        }
    }
    auto again = FaultConnect(server.Port());
    EXPECT_GT(FaultLogin(*again, TKsFaultHome::UserName(5)), 0);
}

} // namespace
