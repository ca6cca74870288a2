// The catalog attachments that sessions borrow and give back: on a real catalog, what a
// borrower gets and what comes back into the pool (nothing uncommitted, nothing broken, no
// attachment older than a clear), and over TCP, logins and logouts that reuse attachments,
// the pool's size setting, and a catalog restore that leaves no old attachment serving.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksCatalogPool.h"
#include "ksFbClient.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksTempCatalog.h"
#include "ksTestSite.h"
#include "ksText.h"

namespace {

// One catalog file serves the whole suite, while gtest builds a new fixture object, and so a new
// FCache, for each test. Groups added here stay uncommitted, so the shared file carries nothing
// from one test to the next. Pools are locals of the test bodies and therefore end before the
// FCache they were given.
class TKsCatalogPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FCatalog = new TKsTempCatalog(); }
    static void TearDownTestSuite()
    {
        delete FCatalog;
        FCatalog = nullptr;
    }

    static const TKsDBSettings& Settings() { return FCatalog->Settings(); }

    // Nothing is committed here: the insert leaves the driver's transaction open, and the first
    // test relies on that to see whether the pool rolls it back.
    static int64_t AddGroup(TKsServerDbDriver& Driver, const std::string& Name)
    {
        TKsGroupStruct group{};
        CopyToCharArray(group.GroupDomain, Name);
        CopyToCharArray(group.Description, "group " + Name);
        return Driver.AddGroup(group);
    }

    static TKsTempCatalog* FCatalog;
    TKsCacheEngine FCache;
};

TKsTempCatalog* TKsCatalogPoolTest::FCatalog = nullptr;

TEST_F(TKsCatalogPoolTest, ABorrowerGetsAReadyDriverUnderItsOwnIdAndTheNextOneTakesItBackClean)
{
    TKsCatalogPool pool(FCache, TKsTempCatalog::ClientLibrary(), 2);
    auto first = pool.Borrow(Settings(), 11);
    ASSERT_TRUE(first->Database().Connected());
    EXPECT_FALSE(first->InTransaction()) << "its first statement starts the transaction";
    EXPECT_EQ(first->OwnerId(), 11);
    EXPECT_FALSE(first->Retaining);
    EXPECT_EQ(first->LockTimeout, kKsServerDriverLockTimeout);
    EXPECT_EQ(pool.LentCount(), 1u);

    // Left uncommitted by the first borrower.
    const int64_t groupId = AddGroup(*first, "left-behind");
    ASSERT_TRUE(first->GroupExists(groupId));
    // Ownership moves into the pool on the next line, so this raw pointer is what later tells a
    // reused attachment from a new one. It can be followed only while the pool keeps the driver.
    TKsServerDbDriver* const kept = first.get();
    pool.Return(std::move(first));
    EXPECT_EQ(pool.IdleCount(), 1u);
    EXPECT_EQ(pool.LentCount(), 0u);
    EXPECT_FALSE(kept->InTransaction()) << "an idle attachment holds no transaction";

    auto second = pool.Borrow(Settings(), 12);
    EXPECT_EQ(second.get(), kept) << "the attachment is reused";
    EXPECT_EQ(second->OwnerId(), 12);
    // This has to be asked before GroupExists, whose query starts a transaction of its own.
    EXPECT_FALSE(second->InTransaction());
    EXPECT_FALSE(second->GroupExists(groupId)) << "the first borrower's work was rolled back";
    // The second driver is still lent and nothing is idle, so this borrow must attach anew. Not
    // seeing the group from a separate attachment shows that it was not committed on the way back
    // either.
    auto other = pool.Borrow(Settings(), 13);
    EXPECT_NE(other.get(), kept);
    EXPECT_FALSE(other->GroupExists(groupId));
    pool.Return(std::move(second));
    pool.Return(std::move(other));
    EXPECT_EQ(pool.IdleCount(), 2u);
}

// Whether a driver given back is kept for the next borrower.
TEST_F(TKsCatalogPoolTest, OnlyAWorkingDriverLentSinceTheLastClearIsKeptWhileThereIsRoom)
{
    struct TCase {
        const char* Name;
        std::function<void(TKsCatalogPool&, TKsServerDbDriver&)> BeforeReturn;
        bool Kept;
    };
    // BeforeReturn runs between the borrow and the return, so each row changes either the driver
    // or the pool while the driver is out. Capacity is 2 and one driver is lent, so room is
    // lacking only in the row that sets the capacity to 0.
    const TCase cases[] = {
        {"a working driver", [](TKsCatalogPool&, TKsServerDbDriver&) {}, true},
        {"an open transaction and cursor",
         [](TKsCatalogPool&, TKsServerDbDriver& D) {
             // RDB$RELATIONS is a Firebird system table, so the query works on any catalog. The
             // cursor is left open on purpose: the return has to end both it and its transaction,
             // and still keep the driver.
             D.SetSQL("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS");
             D.Open();
         },
         true},
        {"its connection lost", [](TKsCatalogPool&, TKsServerDbDriver& D) { D.Disconnect(); }, false},
        {"lent before a clear (a restore)", [](TKsCatalogPool& P, TKsServerDbDriver&) { P.Clear(); }, false},
        {"lent before the pool closed", [](TKsCatalogPool& P, TKsServerDbDriver&) { P.Close(); }, false},
        {"no room left", [](TKsCatalogPool& P, TKsServerDbDriver&) { P.SetCapacity(0); }, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new pool for each row, since Clear, Close and SetCapacity would otherwise carry over
        // into the following ones.
        TKsCatalogPool pool(FCache, TKsTempCatalog::ClientLibrary(), 2);
        auto driver = pool.Borrow(Settings(), 7);
        c.BeforeReturn(pool, *driver);
        pool.Return(std::move(driver));
        EXPECT_EQ(pool.IdleCount(), c.Kept ? 1u : 0u);
        // A driver that is dropped still counts as given back, so the lent count falls to 0 in the
        // refused rows too.
        EXPECT_EQ(pool.LentCount(), 0u);
    }
}

TEST_F(TKsCatalogPoolTest, IdleDriversStayWithinTheCapacityAndOnTheSettingsAskedFor)
{
    TKsCatalogPool pool(FCache, TKsTempCatalog::ClientLibrary(), 2);
    // Three drivers are out at once from a pool of capacity 2: the capacity bounds what is kept
    // idle, not what may be lent. Of the three given back, two stay.
    std::unique_ptr<TKsServerDbDriver> lent[3];
    for (int i = 0; i < 3; ++i) {
        lent[i] = pool.Borrow(Settings(), i + 1);
    }
    for (auto& driver : lent) {
        pool.Return(std::move(driver));
    }
    EXPECT_EQ(pool.IdleCount(), 2u);
    // Lowering the capacity takes effect at once on drivers already idle, without waiting for the
    // next return: 2 become 1.
    pool.SetCapacity(1);
    EXPECT_EQ(pool.IdleCount(), 1u);

    // Another catalog: the idle driver is not handed out on it, and one lent on the old
    // settings is not kept once the new ones are in use.
    auto old = pool.Borrow(Settings(), 4);
    TKsTempCatalog otherCatalog;
    auto driver = pool.Borrow(otherCatalog.Settings(), 5);
    EXPECT_EQ(driver->Database().DatabaseName, otherCatalog.FilePath());
    // The borrow of old emptied the pool and the capacity is 1, so there is room for this driver.
    // It is dropped because the latest borrow was on other settings; the driver returned next, on
    // those settings, is kept.
    pool.Return(std::move(old));
    EXPECT_EQ(pool.IdleCount(), 0u);
    pool.Return(std::move(driver));
    EXPECT_EQ(pool.IdleCount(), 1u);
    // otherCatalog was declared after the pool and is destroyed before it, so the idle attachment
    // to that file has to be let go here first.
    pool.Clear();
    EXPECT_EQ(pool.IdleCount(), 0u);

    pool.Close();
    EXPECT_THROW(pool.Borrow(Settings(), 6), EKsDatabaseError);
}

// The pool's attaching, held at its start for as long as a test likes: an attach in progress
// that other borrowers meet. Calls that are not held attach at once.
class TKsHeldAttach {
public:
    explicit TKsHeldAttach(TKsCacheEngine& Cache) : FCache(Cache) {}

    TKsCatalogPool::TAttach Function()
    {
        // The function captures this object, so a TKsHeldAttach must outlive the pool it is given
        // to. The test declares it before the pool for that reason.
        return [this](const TKsDBSettings& Settings, int64_t OwnerId) { return Run(Settings, OwnerId); };
    }
    // The next call waits at its start until Release; then it fails when Fail.
    void HoldNext(bool Fail)
    {
        std::lock_guard guard(FLock);
        FHoldNext = true;
        FFail = Fail;
    }
    void Release()
    {
        std::lock_guard guard(FLock);
        // FReleased is not reset, so an object holds at most one call. A release that comes before
        // the wait, or a second one, does no harm: the wait's condition is then already true.
        FReleased = true;
        FChanged.notify_all();
    }
    bool Holding()
    {
        std::lock_guard guard(FLock);
        return FHolding;
    }
    int Calls()
    {
        std::lock_guard guard(FLock);
        return FCalls;
    }

private:
    // The lock covers the counters and the hold, not the attach itself, so other calls can attach,
    // and the test can ask Holding and Calls, meanwhile. Waiting on FChanged also gives FLock up.
    // The failure flag is copied out under the lock and acted on after it.
    std::unique_ptr<TKsServerDbDriver> Run(const TKsDBSettings& Settings, int64_t OwnerId)
    {
        bool fail = false;
        {
            std::unique_lock lock(FLock);
            ++FCalls;
            if (FHoldNext) {
                // Cleared before waiting, so a call arriving during the hold goes straight
                // through. The waiter's own attach needs this when the held one fails.
                FHoldNext = false;
                FHolding = true;
                FChanged.wait(lock, [this] { return FReleased; });
                FHolding = false;
                fail = FFail;
            }
        }
        if (fail) {
            throw EKsDatabaseError("the held attach failed");
        }
        return TKsCatalogPool::Attach(FCache, TKsTempCatalog::ClientLibrary(), Settings, OwnerId);
    }

    TKsCacheEngine& FCache;
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FHoldNext = false;
    bool FFail = false;
    bool FHolding = false;
    bool FReleased = false;
    int FCalls = 0;
};

TEST_F(TKsCatalogPoolTest, ABorrowerMeetingAnAttachInProgressWaitsForItOrForADriverGivenBack)
{
    enum class TOutcome { TheReturnedDriver, ItsOwnAttach, Refused };
    struct TCase {
        const char* Name;
        // What happens while the second borrower waits; Returned is the pool's only other driver.
        std::function<void(TKsCatalogPool&, TKsHeldAttach&, std::unique_ptr<TKsServerDbDriver>& Returned)> Event;
        bool HeldAttachFails;
        TOutcome Outcome;
        int Calls; // attaches asked of the pool's attaching in all
    };
    // Calls counts the first borrow (1) and the held attach (2). A waiter served by the returned
    // driver, or refused, adds none; one whose awaited attach failed makes a third.
    const TCase cases[] = {
        {"a driver given back goes to the waiter, not to the detach a full pool would do",
         [](TKsCatalogPool& P, TKsHeldAttach&, std::unique_ptr<TKsServerDbDriver>& R) { P.Return(std::move(R)); },
         false, TOutcome::TheReturnedDriver, 2},
        {"the attach in progress fails: the waiter attaches on its own",
         [](TKsCatalogPool&, TKsHeldAttach& A, std::unique_ptr<TKsServerDbDriver>&) { A.Release(); }, true,
         TOutcome::ItsOwnAttach, 3},
        {"the pool closes: the waiter is refused",
         [](TKsCatalogPool& P, TKsHeldAttach&, std::unique_ptr<TKsServerDbDriver>&) { P.Close(); }, false,
         TOutcome::Refused, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TKsHeldAttach attach(FCache);
        // No room: without a waiter, a driver given back would be detached.
        TKsCatalogPool pool(FCache, TKsTempCatalog::ClientLibrary(), 0, attach.Function());
        auto returned = pool.Borrow(Settings(), 1);
        TKsServerDbDriver* const first = returned.get();

        // Set after the first borrow, so that the hold falls on the second one, made by the
        // attaching thread.
        attach.HoldNext(c.HeldAttachFails);
        // The two threads write these results and the test reads them only after both joins, so
        // they need no lock.
        std::unique_ptr<TKsServerDbDriver> attached;
        std::unique_ptr<TKsServerDbDriver> waited;
        bool attachRefused = false;
        bool waitRefused = false;
        std::thread attaching([&] {
            try {
                attached = pool.Borrow(Settings(), 2);
            } catch (const EKsDatabaseError&) {
                attachRefused = true;
            }
        });
        std::thread waiting;
        {
            // Whatever fails below, both threads end before the pool goes.
            struct TEnd {
                TKsHeldAttach& Attach;
                TKsCatalogPool& Pool;
                std::thread& One;
                std::thread& Two;
                // Runs on the normal path and when an ASSERT returns early, because destroying a
                // joinable std::thread ends the process. The release comes first so that One can
                // finish its attach; the close then frees Two if it still waits. joinable() skips
                // a thread already joined or not yet started.
                ~TEnd()
                {
                    Attach.Release();
                    if (One.joinable()) {
                        One.join();
                    }
                    Pool.Close();
                    if (Two.joinable()) {
                        Two.join();
                    }
                }
            } end{attach, pool, attaching, waiting};
            ASSERT_TRUE(WaitUntil([&] { return attach.Holding(); }, std::chrono::seconds(60)));
            waiting = std::thread([&] {
                try {
                    waited = pool.Borrow(Settings(), 3);
                } catch (const EKsDatabaseError&) {
                    waitRefused = true;
                }
            });
            // The event must find the second borrower already waiting; fired earlier, the returned
            // driver would meet a full pool and be detached.
            ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 1; }, std::chrono::seconds(60)));
            EXPECT_EQ(attach.Calls(), 2) << "no second attach while one is in progress";
            c.Event(pool, attach, returned);
            // Joined before the release, so in the first and last rows the waiter is shown to be
            // served or refused while the attach is still held. Releasing first would let the
            // finished attach hide that.
            waiting.join();
            attach.Release();
            attaching.join();
        }
        EXPECT_EQ(attach.Calls(), c.Calls);
        EXPECT_EQ(attachRefused, c.HeldAttachFails);
        // In the closing row too, the attach that was under way when the pool closed still reaches
        // its borrower; only the waiter is turned away.
        EXPECT_EQ(attached != nullptr, !c.HeldAttachFails);
        switch (c.Outcome) {
        case TOutcome::TheReturnedDriver:
            ASSERT_TRUE(waited);
            EXPECT_EQ(waited.get(), first);
            EXPECT_EQ(waited->OwnerId(), 3);
            break;
        case TOutcome::ItsOwnAttach:
            ASSERT_TRUE(waited);
            EXPECT_NE(waited.get(), first);
            EXPECT_TRUE(waited->Database().Connected());
            EXPECT_EQ(waited->OwnerId(), 3);
            break;
        case TOutcome::Refused:
            EXPECT_TRUE(waitRefused);
            EXPECT_FALSE(waited);
            break;
        }
        EXPECT_EQ(pool.IdleCount(), 0u);
    }
}

// ---- Over TCP: the server's sessions.

// Waits until every attachment lent to a session came back (a session's data goes with the
// last command that holds it, just after the reply).
bool AllReturned(TKsServerHost& Server)
{
    return WaitUntil([&] { return Server.CatalogPool().LentCount() == 0; }, std::chrono::seconds(30));
}

void Logout(TKsConnection& Connection, int64_t Session)
{
    SendQuery(Connection, "TerminateSession", Session);
    ReadOk(Connection);
}

TEST(CatalogPoolSessions, LoginsBorrowAttachmentsAndGiveThemBackAsTheSettingAllows)
{
    struct TCase {
        const char* Settings;
        size_t Idle; // after the logins, one at a time
    };
    const TCase cases[] = {{"", 1u}, {"CatalogPoolSize=0\r\n", 0u}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Settings);
        TKsTestSiteConfig config;
        config.TrustLoopbackLogins = false;
        config.ExtraSystemSettings = c.Settings;
        TKsTestSite site(config);
        site.AddUser("alice");
        site.CloseDb();
        auto server = site.StartServer();
        ASSERT_TRUE(server);
        // With one login at a time, the idle count stays at c.Idle after all three rounds. Without
        // reuse, the first row would grow past 1.
        for (int round = 0; round < 3; ++round) {
            int64_t session = -1;
            auto connection = TestLogin(server->BoundPort(), "alice@corp", session);
            SendQuery(*connection, "GetBackupListForUser", session, {{"UserID", "-1"}});
            TKsBackupStructs backups;
            TKsGatewayStack::ReadBackupListResponse(*connection, backups);
            Logout(*connection, session);
            ASSERT_TRUE(AllReturned(*server));
            EXPECT_EQ(server->CatalogPool().IdleCount(), c.Idle);
        }
        // A refused login gives its attachment back as well.
        int64_t refused = -1;
        EXPECT_THROW(TestLogin(server->BoundPort(), "alice@corp", refused, "not the hash"), EKsProtocolError);
        ASSERT_TRUE(AllReturned(*server));
        EXPECT_EQ(server->CatalogPool().IdleCount(), c.Idle);
        // Two sessions at once hold two attachments.
        int64_t one = -1;
        int64_t two = -1;
        auto first = TestLogin(server->BoundPort(), "alice@corp", one);
        auto second = TestLogin(server->BoundPort(), "alice@corp", two);
        EXPECT_EQ(server->CatalogPool().LentCount(), 2u);
        Logout(*first, one);
        Logout(*second, two);
        ASSERT_TRUE(AllReturned(*server));
        // Two overlapping sessions needed two attachments, so the first row now keeps 2 and the
        // second 0.
        EXPECT_EQ(server->CatalogPool().IdleCount(), 2 * c.Idle);
        server->SetActive(false);
        EXPECT_EQ(server->CatalogPool().IdleCount(), 0u) << "a stopped server holds no attachment";
    }
}

TEST(CatalogPoolSessions, ACatalogRestoreLeavesNoAttachmentOfTheOldFileServing)
{
    TKsTestSiteConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestSite site(config);
    site.AddUser("alice");
    site.AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
    site.CloseDb();
    auto server = site.StartServer();
    ASSERT_TRUE(server);
    {
        // The logins overlap on purpose: one after the other, they would share a single attachment
        // and leave 1 idle instead of 2.
        int64_t one = -1;
        int64_t two = -1;
        auto first = TestLogin(server->BoundPort(), "alice@corp", one);
        auto second = TestLogin(server->BoundPort(), "alice@corp", two);
        Logout(*first, one);
        Logout(*second, two);
    }
    ASSERT_TRUE(AllReturned(*server));
    ASSERT_EQ(server->CatalogPool().IdleCount(), 2u);

    int64_t session = -1;
    auto root = TestLogin(server->BoundPort(), "root@corp", session);
    TKsAdminStack::WriteChangeServerStateRequest(*root, session, 1);
    ReadOk(*root);
    TKsDatabaseBackupRequest backup{};
    CopyToCharArray(backup.Filename, "pool.fbk");
    TKsAdminStack::WriteBackupDatabaseRequest(*root, session, backup);
    ReadOk(*root);
    // Of the 2 idle attachments, the root session borrowed one at login, which leaves 1.
    EXPECT_EQ(server->CatalogPool().IdleCount(), 1u) << "a backup leaves the attachments alone";
    TKsDatabaseRestoreRequest restore{};
    CopyToCharArray(restore.Filename, "pool.fbk");
    TKsAdminStack::WriteRestoreDatabaseRequest(*root, session, restore);
    ASSERT_NO_THROW(ReadOk(*root)) << site.MainLog();
    // The restore drops the remaining idle attachment itself, before any later borrow could be
    // handed it.
    EXPECT_EQ(server->CatalogPool().IdleCount(), 0u);
    TKsAdminStack::WriteChangeServerStateRequest(*root, session, 0);
    ReadOk(*root);
    // The session's own attachment serves until its end, and is not kept after it.
    Logout(*root, session);
    ASSERT_TRUE(AllReturned(*server));
    // The root session borrowed its attachment before the restore, so its return is refused
    // although the pool is empty.
    EXPECT_EQ(server->CatalogPool().IdleCount(), 0u);

    // The next sessions work on the restored catalog.
    int64_t again = -1;
    auto alice = TestLogin(server->BoundPort(), "alice@corp", again);
    SendQuery(*alice, "GetBackupListForUser", again, {{"UserID", "-1"}});
    TKsBackupStructs backups;
    EXPECT_NO_THROW(TKsGatewayStack::ReadBackupListResponse(*alice, backups));
    Logout(*alice, again);
    ASSERT_TRUE(AllReturned(*server));
    // This one was attached after the restore, so it is kept: the pool goes on working as before.
    EXPECT_EQ(server->CatalogPool().IdleCount(), 1u);
}

} // namespace
