// Who holds a backup on the real vaultrun, over TCP, and what a refused client is told: a
// co-user's restore transaction that does no work of its own keeps the owner out no longer
// than the idle limit, whatever its session sends meanwhile, and the owner is told who holds
// it; a login refused by the connected users' limit waits for a place, and past the wait says
// which limit and when a place frees up; the administrators get in beyond the users' limit,
// and no user's login takes their places, however many come at once or however often.

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksPolling.h"
#include "ksStackBase.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "ksVaultrunSite.h"
#include "linkgate.h"

namespace {

constexpr uint32_t kSuccess = 0x80000000u;


int64_t OpenSession(TKsVaultrunSite& Site, const std::string& Login, const std::string& Password)
{
    TKsConnectionSettings settings = Site.Settings();
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, Login.c_str(), Password.c_str(), -1, 0);
    int64_t session = -1;
    EXPECT_EQ(ksbOpenSession(&settings, request, &session), kSuccess) << Login;
    return session;
}

// The refusal of a start of a transaction of Kind on BackupId; code 0 when it was admitted.
EKsProtocolError RefusedStart(TKsUploadClient& Client, int64_t BackupId, TKsTransactionKind Kind = tkBackup)
{
    try {
        Client.StartTransaction(BackupId, Kind);
    } catch (const EKsProtocolError& E) {
        return E;
    }
    return EKsProtocolError(0, "");
}

} // namespace

TEST(VaultrunSessions, ACoUserWhoseRestoreDoesNoWorkKeepsTheOwnerOutNoLongerThanTheIdleLimit)
{
    TKsVaultrunSite site;
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Shared");
    const int64_t root = site.AddRoot(backup, "/data/shared");
    site.UploadFiles(backup, root, 2);
    site.AddSharingUser("bob", "bob secret 1", backup, false, true, false);

    const int64_t bobSession = OpenSession(site, "bob@corp", "bob secret 1");
    auto bobConnection = site.Connect();
    TKsUploadClient bob(*bobConnection, bobSession);
    bob.StartTransaction(backup, tkRestore);

    const int64_t ownerSession = OpenSession(site, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
    auto ownerConnection = site.Connect();
    TKsUploadClient owner(*ownerConnection, ownerSession);
    const EKsProtocolError first = RefusedStart(owner, backup);
    EXPECT_EQ(first.Code(), 550);
    EXPECT_NE(std::string(first.what()).find("Backup currently in use. It is held by a restore of user \"bob@corp\"."),
              std::string::npos)
        << first.what();

    // Bob's session stays alive with a command now and then, one of them refused; his
    // transaction does nothing. The idle limit is the product's (about 70 s).
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int round = 0;
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        TKsMessage watchdog;
        watchdog.Status.Kind = stQuery;
        watchdog.Status.Text = "WatchDogSeq";
        watchdog.Status.SessionID = bobSession;
        TKsStackBase::WriteMessage(*bobConnection, watchdog);
        TKsStackBase::ReadNotificationExpecting(*bobConnection, {100});
        if (++round % 10 == 0) {
            try {
                bob.SetCurrentRoot(root + 1000);
            } catch (const EKsProtocolError&) {
                // Refused, as meant: it is no work of the transaction.
            }
        }
        const EKsProtocolError refused = RefusedStart(owner, backup);
        ASSERT_TRUE(refused.Code() == 0 || refused.Code() == 550) << refused.what();
        admitted = refused.Code() == 0;
    }
    ASSERT_TRUE(admitted) << site.Server().Output();
    owner.Commit();
    const std::string output = site.Server().Output();
    // One warning for the end: the restore's failed-run line, with why it ended.
    EXPECT_NE(output.find("by user \"bob@corp\" failed: interrupted: "), std::string::npos) << output;
    // Bob's session lives on, without a transaction, and his client hears why it ended.
    try {
        bob.SetCurrentRoot(root);
        ADD_FAILURE() << "a root was selected in an ended transaction";
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 537) << E.what();
        EXPECT_NE(std::string(E.what()).find("was ended by the server"), std::string::npos) << E.what();
    }
}

// A login refused for the connected users' limit waits for a place (the kernel's runs meet the
// limit when an office starts more of them at once than it lets in): it goes through once one
// frees up, and past the wait it fails naming the limit and when a place frees up. A wrong
// password learns nothing of the server's users and is not made again.
TEST(VaultrunSessions, ALoginRefusedByTheUsersLimitWaitsForAPlaceAndPastTheWaitSaysWhichLimit)
{
    TKsVaultrunConfig config;
    config.ExtraSystemSettings = "MaxUsersConnected=2\n";
    // Each refusal for the limit is an information line, which the log then keeps.
    config.LogLevel = 3;
    TKsVaultrunSite site(config);
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Limited");
    site.AddSharingUser("bob", "bob secret 1", backup, true, true, false);
    site.AddSharingUser("carl", "carl secret 1", backup, true, true, false);
    // The site's user is connected; the administrator makes two.
    const int64_t keeper = OpenSession(site, TKsVaultrunSite::kKeeperLogin, TKsVaultrunSite::kKeeperPassword);
    TKsConnectionSettings settings = site.Settings();
    const auto login = [&site](const char* Name, const char* Password, int64_t& Session, std::string& Failure) {
        TKsConnectionSettings own = site.Settings();
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, Name, Password, -1, 0);
        const uint32_t result = ksbOpenSession(&own, request, &Session);
        char text[1024] = {};
        ksbGetLastFailureText(text, sizeof text);
        Failure = text;
        return result;
    };
    const auto refusals = [&site](const std::string& Text) {
        const std::string output = site.Server().Output();
        size_t count = 0;
        for (size_t at = output.find(Text); at != std::string::npos; at = output.find(Text, at + 1)) {
            ++count;
        }
        return count;
    };

    int64_t session = -1;
    std::string failure;
    EXPECT_NE(login("bob@corp", "not bob's", session, failure), kSuccess);
    EXPECT_EQ(failure, "Login refused for user bob@corp. (521)");

    // The right password waits; a place freed once the server refused it, it goes through.
    const std::string bobFull = "Login refused for user bob@corp: the server's limit of 2 connected users "
                                "(MaxUsersConnected) is reached.";
    uint32_t bobResult = 0;
    int64_t bobSession = -1;
    std::string bobFailure;
    std::thread bob([&] { bobResult = login("bob@corp", "bob secret 1", bobSession, bobFailure); });
    EXPECT_TRUE(WaitUntil([&] { return refusals(bobFull) >= 1; }, std::chrono::seconds(60)));
    ksbCloseSession(settings, keeper);
    ksbGracefullyDisconnectSockets(settings, keeper);
    bob.join();
    EXPECT_EQ(bobResult, kSuccess) << bobFailure;
    EXPECT_GT(bobSession, 0);

    // No place frees up (the site's user and bob): past the wait the login fails, saying why.
    EXPECT_NE(login("carl@corp", "carl secret 1", session, failure), kSuccess);
    EXPECT_NE(failure.find("Login refused for user carl@corp: the server's limit of 2 connected users "
                           "(MaxUsersConnected) is reached. A place frees up when a connected user's last session "
                           "ends; an idle session is removed within "),
              std::string::npos)
        << failure;
    EXPECT_GT(refusals("Login refused for user carl@corp:"), 1u);
    // The server's log echo comes a little after its answer; by now, a wrong password made again
    // after a pause would show twice.
    EXPECT_TRUE(WaitUntil([&] { return refusals("Login refused for user bob@corp.") >= 1; }));
    EXPECT_EQ(refusals("Login refused for user bob@corp."), 1u) << site.Server().Output();
    ksbCloseSession(settings, bobSession);
}

// The administrators always get in: with the connected users' limit full of users' sessions,
// and the address holding as many connections as those users' runs hold at most, an
// administrator's login takes one of the places kept above the limit, while a user's login is
// refused however often it comes. Once the administrators took every place kept, the next one
// is refused too, naming the limit and the places kept, until one of them leaves.
TEST(VaultrunSessions, TheAdministratorsGetIntoAServerItsUsersFill)
{
    constexpr int kAdministratorPlaces = 3; // the README's count
    constexpr int kConnectionsPerRun = 10;  // what one run of the kernel holds at most
    TKsVaultrunConfig config;
    config.ExtraSystemSettings = "MaxUsersConnected=2\nPreLoginTimeout=600\n";
    TKsVaultrunSite site(config);
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Full");
    site.AddSharingUser("bob", "bob secret 1", backup, true, true, false);
    site.AddSharingUser("carl", "carl secret 1", backup, true, true, false);
    for (int index = 1; index <= kAdministratorPlaces; ++index) {
        site.AddAdministrator("root" + std::to_string(index), "root secret " + std::to_string(index));
    }
    // A login that waits for no place: the refusal comes at once.
    const auto login = [&site](const std::string& Name, const std::string& Password, int64_t& Session,
                               std::string& Failure) {
        TKsConnectionSettings own = site.Settings();
        own.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, Name.c_str(), Password.c_str(), -1, 0);
        Session = -1;
        const uint32_t result = ksbOpenSession(&own, request, &Session);
        char text[1024] = {};
        ksbGetLastFailureText(text, sizeof text);
        Failure = text;
        return result;
    };
    const std::string usersFull = "the server's limit of 2 connected users (MaxUsersConnected) is reached.";

    // The site's user (its session just used) and bob fill the users' limit, and the address
    // holds their runs' connections.
    EXPECT_FALSE(site.BackupIDs().empty());
    const int64_t bob = OpenSession(site, "bob@corp", "bob secret 1");
    std::vector<std::unique_ptr<TKsClientConnection>> held;
    for (int index = 0; index < 2 * kConnectionsPerRun; ++index) {
        held.push_back(site.Connect());
        TKsMessage echo;
        echo.Status.Kind = stQuery;
        echo.Status.Text = "Echo";
        echo.Status.SessionID = -1;
        TKsStackBase::WriteMessage(*held.back(), echo);
        ASSERT_NO_THROW(TKsStackBase::ExpectOk(*held.back())) << index;
    }

    // A user is refused, however often he asks.
    int64_t session = -1;
    std::string failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EQ(login("carl@corp", "carl secret 1", session, failure), 521u);
        EXPECT_NE(failure.find(usersFull), std::string::npos) << failure;
    }
    // Every administrator's place is taken, by the site's keeper and two more.
    const std::vector<std::pair<std::string, std::string>> keepers = {
        {TKsVaultrunSite::kKeeperLogin, TKsVaultrunSite::kKeeperPassword},
        {"root1@corp", "root secret 1"},
        {"root2@corp", "root secret 2"}};
    std::vector<int64_t> administrators;
    for (const auto& [name, password] : keepers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(login(name, password, session, failure), kSuccess) << failure;
        administrators.push_back(session);
        EXPECT_EQ(login("carl@corp", "carl secret 1", session, failure), 521u);
    }
    EXPECT_EQ(login("root3@corp", "root secret 3", session, failure), 521u);
    EXPECT_NE(failure.find("Login refused for user root3@corp: the server's limit of 2 connected users "
                           "(MaxUsersConnected) and the 3 places kept for administrators are taken."),
              std::string::npos)
        << failure;
    // An administrator who leaves gives his place to the next administrator, not to a user.
    const TKsConnectionSettings settings = site.Settings();
    EXPECT_EQ(ksbCloseSession(settings, administrators.back()), kSuccess);
    administrators.pop_back();
    EXPECT_EQ(login("carl@corp", "carl secret 1", session, failure), 521u);
    EXPECT_NE(failure.find(usersFull), std::string::npos) << failure;
    EXPECT_EQ(login("root3@corp", "root secret 3", session, failure), kSuccess) << failure;
    administrators.push_back(session);

    for (const int64_t administrator : administrators) {
        ksbCloseSession(settings, administrator);
    }
    ksbCloseSession(settings, bob);
}

// No user's login takes an administrator's place, however it comes: many users racing for the
// users' last place get it once between them; with the limit full, a connected user who logs in
// over and over and keeps his session busy, and another user doing the same, are refused every
// time while the administrators take the places kept, and users racing for a place an
// administrator left get none of them.
TEST(VaultrunSessions, NoUsersLoginTakesAnAdministratorsPlaceHoweverItComes)
{
    constexpr int kRacers = 8;
    TKsVaultrunConfig config;
    config.ExtraSystemSettings = "MaxUsersConnected=2\nPreLoginTimeout=600\n";
    TKsVaultrunSite site(config);
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Raced for");
    std::vector<std::string> racers;
    for (int index = 0; index < kRacers; ++index) {
        racers.push_back("racer" + std::to_string(index));
        site.AddSharingUser(racers.back(), racers.back() + " secret", backup, true, true, false);
    }
    for (int index = 1; index <= 3; ++index) {
        site.AddAdministrator("root" + std::to_string(index), "root secret " + std::to_string(index));
    }
    const std::string usersFull = "the server's limit of 2 connected users (MaxUsersConnected) is reached.";
    // A login that waits for no place; the session when accepted, else -1 and the refusal.
    const auto login = [&site](const std::string& Name, const std::string& Password, std::string& Failure) {
        TKsConnectionSettings own = site.Settings();
        own.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, Name.c_str(), Password.c_str(), -1, 0);
        int64_t session = -1;
        if (ksbOpenSession(&own, request, &session) != kSuccess) {
            char text[1024] = {};
            ksbGetLastFailureText(text, sizeof text);
            Failure = text;
            return int64_t{-1};
        }
        return session;
    };
    // Every racer but Skip logs in at once; the sessions of those let in.
    const auto race = [&](const std::string& Skip) {
        std::atomic<bool> go{false};
        std::vector<int64_t> sessions(racers.size(), -1);
        std::vector<std::string> failures(racers.size());
        std::vector<std::thread> threads;
        for (size_t index = 0; index < racers.size(); ++index) {
            if (racers[index] == Skip) {
                continue;
            }
            threads.emplace_back([&, index] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                sessions[index] = login(racers[index] + "@corp", racers[index] + " secret", failures[index]);
            });
        }
        go.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::vector<int64_t> admitted;
        for (size_t index = 0; index < racers.size(); ++index) {
            if (sessions[index] > 0) {
                admitted.push_back(sessions[index]);
            } else if (racers[index] != Skip) {
                EXPECT_NE(failures[index].find(usersFull), std::string::npos) << failures[index];
            }
        }
        return admitted;
    };
    const TKsConnectionSettings settings = site.Settings();

    // The site's user holds one place (its session just used); the racers share the other.
    EXPECT_FALSE(site.BackupIDs().empty());
    const int64_t siteSession = site.Session();
    std::vector<int64_t> admitted = race("");
    ASSERT_EQ(admitted.size(), 1u);
    const int64_t winner = admitted.front();
    for (const std::string& racer : racers) {
        std::string ignored;
        const int64_t again = login(racer + "@corp", racer + " secret", ignored);
        EXPECT_EQ(again, -1) << racer;
    }

    // Two racers log in over and over, and the winner's session and the site's are kept busy
    // between their tries.
    std::atomic<bool> stop{false};
    std::atomic<int> tries{0};
    std::atomic<int> letIn{0};
    std::thread pushy([&] {
        while (!stop.load()) {
            for (const std::string& racer : {racers[0], racers[1]}) {
                std::string ignored;
                const int64_t session = login(racer + "@corp", racer + " secret", ignored);
                if (session > 0) {
                    ++letIn;
                    ksbCloseSession(settings, session);
                }
                ++tries;
            }
            ksbWatchDog(settings, winner);
            ksbWatchDog(settings, siteSession);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return tries.load() >= 10; }, std::chrono::seconds(60)));
    const std::vector<std::pair<std::string, std::string>> administrators = {
        {TKsVaultrunSite::kKeeperLogin, TKsVaultrunSite::kKeeperPassword},
        {"root1@corp", "root secret 1"},
        {"root2@corp", "root secret 2"}};
    std::vector<int64_t> kept;
    for (const auto& [name, password] : administrators) {
        std::string failure;
        kept.push_back(login(name, password, failure));
        EXPECT_GT(kept.back(), 0) << name << ": " << failure;
    }
    std::string failure;
    EXPECT_EQ(login("root3@corp", "root secret 3", failure), -1);
    EXPECT_NE(failure.find("and the 3 places kept for administrators are taken."), std::string::npos) << failure;
    // An administrator leaves: the racers, at once and over and over, do not take his place.
    EXPECT_EQ(ksbCloseSession(settings, kept.back()), kSuccess);
    kept.pop_back();
    EXPECT_TRUE(race("").empty());
    const int before = tries.load();
    ASSERT_TRUE(WaitUntil([&] { return tries.load() >= before + 10; }, std::chrono::seconds(60)));
    const int64_t last = login("root3@corp", "root secret 3", failure);
    EXPECT_GT(last, 0) << failure;
    kept.push_back(last);
    stop.store(true);
    pushy.join();
    EXPECT_EQ(letIn.load(), 0);

    for (const int64_t session : kept) {
        ksbCloseSession(settings, session);
    }
    ksbCloseSession(settings, winner);
}

// A test's results are read after runs that may outlast the idle limit on a busy machine: the
// site's requests log its user in again once the server removed the site's idle session, and
// read as before.
// The kernel's watchdog beats on a connection of its own, which the run cuts as it closes its
// session: a beat on its way then reaches the server after the close. It is an information
// line, and no warning at the default level.
TEST(VaultrunSessions, AWatchdogBeatThatFollowsItsSessionsCloseIsNoWarning)
{
    TKsVaultrunConfig config;
    config.LogLevel = 3;
    TKsVaultrunSite site(config);
    ASSERT_TRUE(site.Ready());
    const int64_t session = OpenSession(site, TKsVaultrunSite::kUserLogin, TKsVaultrunSite::kUserPassword);
    ASSERT_GT(session, 0);
    auto watchdog = site.Connect();
    TKsStackBase::SendBareQuery(*watchdog, "WatchDogSeq", session);
    TKsStackBase::ExpectOk(*watchdog);
    TKsConnectionSettings settings = site.Settings();
    ASSERT_EQ(ksbCloseSession(settings, session), kSuccess);

    TKsStackBase::SendBareQuery(*watchdog, "WatchDogSeq", session);
    try {
        TKsStackBase::ExpectOk(*watchdog);
        ADD_FAILURE() << "the beat of a closed session was acknowledged";
    } catch (const EKsProtocolError& E) {
        EXPECT_NE(std::string(E.what()).find("(506)"), std::string::npos) << E.what();
    }
    // The log file names each line's level.
    const std::string logFile = site.Server().File("log/kslog.log");
    ASSERT_TRUE(WaitUntil([&] { return ReadTextFile(logFile).find("which its client had closed") != std::string::npos; }))
        << ReadTextFile(logFile);
    std::istringstream log(ReadTextFile(logFile));
    size_t beats = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("WatchDogSeq") != std::string::npos) {
            ++beats;
            EXPECT_EQ(LogLineLevel(line), kLogInformation) << line;
            EXPECT_NE(line.find("which its client had closed"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(beats, 1u);
    ksbGracefullyDisconnectSockets(settings, session);
}

TEST(VaultrunSessions, TheSitesRequestsOutliveTheRemovalOfItsIdleSession)
{
    TKsVaultrunConfig config;
    config.LogLevel = 3;          // the information lines too
    config.SessionTickMs = 1000; // an idle session is removed after seven of them
    TKsVaultrunSite site(config);
    ASSERT_TRUE(site.Ready());
    const int64_t backup = site.CreateBackup("Outlived");
    const int64_t first = site.Session();
    ASSERT_TRUE(WaitUntil(
        [&] { return site.Server().Output().find("automatically unregistered by the server") != std::string::npos; },
        std::chrono::seconds(60)))
        << site.Server().Output();
    EXPECT_TRUE(site.History().empty());
    EXPECT_NE(site.Session(), first);
    TKsBackupStruct record{};
    EXPECT_TRUE(site.BackupInformation(backup, record));
}
