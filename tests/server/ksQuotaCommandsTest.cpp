// Quotas, statistics, history, reports and client events over TCP on content uploaded as a
// client would: the purge plan in isolation, ClearQuotas only in maintenance and the larger
// backup first, a user's quotas and a root's statistics for their owner, the history and
// the stored report of an operation, the events a client reports and the record a flush
// writes.

#include <string>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksBackupRecords.h"
#include "ksBackupServer.h"
#include "ksEventRecords.h"
#include "ksQuotaPurge.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksStreams.h"
#include "ksText.h"
#include "ksUserRecords.h"
#include "ksUsersManager.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

TKsPurgeEntry Entry(int64_t Id, int64_t Versions, int64_t Stored, int64_t Total)
{
    TKsPurgeEntry entry;
    entry.Backup.ID = Id;
    entry.Ext.Complete.VersionCount = Versions;
    entry.Ext.Complete.StoredSize = Stored;
    entry.Ext.Complete.TotalSize = Total;
    return entry;
}

std::vector<int64_t> Ids(const TKsPurgePlan& Plan)
{
    std::vector<int64_t> ids;
    for (const TKsBackupStruct& backup : Plan.Backups) {
        ids.push_back(backup.ID);
    }
    return ids;
}

TEST(TKsQuotaPurgeTest, PlansClearTheLargestFirstAndEachBackupOnce)
{
    // Backup 1: many versions, little stored; 2: few versions, much stored; 3: small.
    const TKsPurgeEntries entries = {Entry(1, 50, 100, 200), Entry(2, 10, 900, 1000), Entry(3, 5, 10, 20)};
    struct TCase {
        const char* Name;
        int64_t VersionSoft;
        int64_t SizeSoft;
        std::vector<int64_t> Cleared;
        int64_t Versions;
        int64_t Size;
    };
    const TCase cases[] = {
        {"within both limits", 100, 5000, {}, 0, 0},
        {"versions only: the most versions first", 20, 0, {1}, 50, 100},
        {"size only: the largest first", 0, 500, {2}, 10, 900},
        // The versions pass clears 1; the size pass then still needs 2 and never takes 1
        // again.
        {"both passes, each backup once", 20, 50, {1, 2}, 60, 1000},
        {"limits not set purge nothing", 0, 0, {}, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TKsPurgePlan plan = PlanQuotaPurge(entries, c.VersionSoft, c.SizeSoft);
        EXPECT_EQ(Ids(plan), c.Cleared);
        EXPECT_EQ(plan.PurgedVersions, c.Versions);
        EXPECT_EQ(plan.PurgedSize, c.Size);
    }
    // A backup listed twice counts once.
    const TKsPurgePlan twice = PlanQuotaPurge({Entry(7, 30, 300, 300), Entry(7, 30, 300, 300)}, 10, 0);
    EXPECT_EQ(Ids(twice), std::vector<int64_t>{7});
    EXPECT_EQ(twice.PurgedVersions, 30);
}

class TKsQuotaCommandsTest : public TKsAdminContentTest {
protected:
    // Alice's limits in the catalog: 4 versions, a grace of 1000 hours.
    void PrepareCatalog(TKsServerDbDriver& Db) override
    {
        TKsUserStruct alice{};
        Db.ReadUser(alice, FAlice);
        alice.VQSoft = 4;
        alice.GraceTime = 1000;
        Db.UpdateUser(alice);
    }

    TKsUserQuotas& AliceQuotas()
    {
        TKsUserPtr user = FServer->TransactionUsers()->LockUser(false, FAlice);
        EXPECT_TRUE(user);
        return user->Quotas();
    }

    // The uploads of a test would pass the soft limit and be turned away: the limits in
    // memory are off while content is put on the server, and back (with an exceed date)
    // afterwards.
    void SuspendAliceLimits() { AliceQuotas().SetLimits(0, 0, 0, 0); }
    void RestoreAliceLimits(int64_t ExceedDate)
    {
        AliceQuotas().SetLimits(4, 0, 0, 0);
        AliceQuotas().SetGracePeriod(1000);
        AliceQuotas().SetExceedDate(ExceedDate);
    }

    static void ClearQuotas(TKsTestLogin& Login, int64_t UserId, bool Force)
    {
        SendQuery(*Login, "ClearQuotas", Login.Session,
                  {{"UserID", std::to_string(UserId)}, {"ForcePurge", Force ? "1" : "0"}});
    }

    static std::pair<int64_t, int64_t> ReadCleared(TKsConnection& Connection)
    {
        TKsMessage reply;
        TKsStackBase::ReadResponse(Connection, reply);
        return {TKsStackBase::GetInt64Property(reply, "VersionsCount", -1, true),
                TKsStackBase::GetInt64Property(reply, "Amount", -1, true)};
    }

    TKsActionsHistoryStructs History(TKsTestLogin& Login, int64_t UserId)
    {
        TKsEventsHistoryRequest request;
        request.UserID = UserId;
        request.Options = 1;
        TKsGatewayStack::WriteGetUserEventsHistoryRequest(*Login, Login.Session, request);
        TKsActionsHistoryStructs history;
        TKsGatewayStack::ReadGetUserEventsHistoryResponse(*Login, history);
        return history;
    }
};

TEST_F(TKsQuotaCommandsTest, ClearQuotasRunsOnlyInMaintenanceAndPurgesTheLargerBackupFirst)
{
    TKsTestLogin alice = Login("alice");
    TKsTestLogin root = Login("root");
    SuspendAliceLimits();
    const int64_t small = BackupWithFiles(alice, "Small", 3);
    const int64_t large = BackupWithFiles(alice, "Large", 5);
    const int64_t largeStored = [&] {
        TKsContentCounters complete{};
        TKsContentCounters partial{};
        Db().GetBackupStats(complete, partial, large);
        return complete.StoredSize + partial.StoredSize;
    }();
    // Past the soft limit of 4 versions for an hour only, of a grace of 1000 hours.
    RestoreAliceLimits(DateTimeToLocalSeconds(Now()) - 3600);

    ClearQuotas(root, FAlice, true);
    EXPECT_EQ(ReadErrorReply(*root).Code, 570);

    FServer->SetServerState(kKsServerDisabled);
    // Administrators only: the command layer refuses the others.
    ClearQuotas(alice, FAlice, true);
    const TKsErrorReply refused = ReadErrorReply(*alice);
    EXPECT_EQ(refused.Code, 502);
    EXPECT_NE(refused.Text.find("Admin rights are needed to execute this command."), std::string::npos);
    ClearQuotas(root, 999999, true);
    EXPECT_EQ(ReadErrorReply(*root).Code, 566);
    // Within the grace period nothing goes unless forced.
    ClearQuotas(root, FAlice, false);
    EXPECT_EQ(ReadCleared(*root), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(StoredFiles(large).size(), 5u);

    ClearQuotas(root, FAlice, true);
    EXPECT_EQ(ReadCleared(*root), std::make_pair(int64_t{5}, largeStored));
    EXPECT_TRUE(StoredFiles(large).empty());
    EXPECT_EQ(StoredFiles(small).size(), 3u);
    EXPECT_EQ(Db().CountFilesOfBackup(large), 0);
    TKsBackupStruct record{};
    Db().GetBackupInfo(record, large);
    EXPECT_TRUE(record.Cleared);
    EXPECT_TRUE(LogHas(Format("Quotas control executed for user #%d.", FAlice)));
}

TEST_F(TKsQuotaCommandsTest, QuotasAndRootStatisticsGoToTheirOwnerOrAnAdministrator)
{
    TKsTestLogin alice = Login("alice");
    TKsTestLogin root = Login("root");
    int64_t aliceRoot = -1;
    SuspendAliceLimits();
    const int64_t backupId = BackupWithFiles(alice, "Stats", 4, &aliceRoot);
    RestoreAliceLimits(0);

    TKsGatewayStack::WriteGetUserQuotasRequest(*alice, alice.Session, -1);
    TKsUserQuotasStruct quotas{};
    TKsGatewayStack::ReadGetUserQuotasResponse(*alice, quotas);
    EXPECT_EQ(+quotas.VersionCountSoftLimit, 4);
    EXPECT_EQ(+quotas.CountVersions, 4);
    struct TCase {
        const char* Name;
        TKsTestLogin* Who;
        int64_t UserId;
        int Code;
    };
    const TCase refusals[] = {
        {"another user", &alice, FBob, 568},
        {"an unknown user", &root, 999999, 566},
    };
    for (const TCase& c : refusals) {
        SCOPED_TRACE(c.Name);
        TKsGatewayStack::WriteGetUserQuotasRequest(**c.Who, c.Who->Session, c.UserId);
        EXPECT_EQ(ReadErrorReply(**c.Who).Code, c.Code);
    }
    TKsGatewayStack::WriteGetUserQuotasRequest(*root, root.Session, FAlice);
    TKsGatewayStack::ReadGetUserQuotasResponse(*root, quotas);
    EXPECT_EQ(+quotas.CountVersions, 4);

    SendQuery(*alice, "GetRootStat", alice.Session, {{"RootID", std::to_string(aliceRoot)}});
    TKsRootStatStruct stats{};
    TKsGatewayStack::ReadGetRootStatResponse(*alice, stats);
    EXPECT_EQ(stats.Complete.FileCount, 4);
    EXPECT_EQ(stats.Complete.VersionCount, 4);
    EXPECT_GT(stats.Complete.TotalSize, 0);
    EXPECT_EQ(stats.Partial.VersionCount, 0);
    TKsTestLogin bob = Login("bob");
    SendQuery(*bob, "GetRootStat", bob.Session, {{"RootID", std::to_string(aliceRoot)}});
    EXPECT_EQ(ReadErrorReply(*bob).Code, 568);
    SendQuery(*bob, "GetRootStat", bob.Session, {{"RootID", "999999"}});
    EXPECT_EQ(ReadErrorReply(*bob).Code, 566);

    // The extended backup record carries the same counters, under index 1 (the gateway
    // reader leaves them out; the wire has them).
    SendQuery(*alice, "GetBackupInfosExt", alice.Session, {{"BackupID", std::to_string(backupId)}});
    TKsMessage ext;
    TKsStackBase::ReadResponse(*alice, ext);
    EXPECT_EQ(TKsStackBase::GetInt64Property(ext, "FileCount[1]", -1, true), 4);
    EXPECT_EQ(TKsStackBase::GetInt64Property(ext, "VersionCount[1]", -1, true), 4);
}

TEST_F(TKsQuotaCommandsTest, HistoryAndReportsOfAUsersOperations)
{
    TKsTestLogin alice = Login("alice");
    TKsTestLogin bob = Login("bob");
    TKsTestLogin root = Login("root");
    const int64_t backupId = BackupWithFiles(alice, "Reported", 2);
    // The report of the run is stored with its record when the session ends.
    SendQuery(*alice, "TerminateSession", alice.Session);
    ReadOk(*alice);
    alice = Login("alice");

    const TKsActionsHistoryStructs history = History(alice, -1);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(+history[0].BackupID, backupId);
    EXPECT_EQ(CharArrayToString(history[0].BackupName), "Reported");
    TKsEventsHistoryRequest later;
    later.UserID = -1;
    later.StartDate = Now() + 1;
    TKsGatewayStack::WriteGetUserEventsHistoryRequest(*alice, alice.Session, later);
    TKsActionsHistoryStructs none;
    TKsGatewayStack::ReadGetUserEventsHistoryResponse(*alice, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(History(root, -2).size(), 1u);
    TKsEventsHistoryRequest everyone;
    everyone.UserID = -2;
    TKsGatewayStack::WriteGetUserEventsHistoryRequest(*alice, alice.Session, everyone);
    EXPECT_EQ(ReadErrorReply(*alice).Code, 568);

    TKsGatewayStack::WriteGetOperationReportRequest(*alice, alice.Session, history[0].ActionID);
    TKsMemoryStream report;
    ASSERT_TRUE(TKsGatewayStack::ReadGetOperationReportResponse(*alice, report));
    const std::string xml = report.AsString();
    EXPECT_NE(xml.find("<?xml"), std::string::npos);
    EXPECT_NE(xml.find("Reported"), std::string::npos);
    // The report starts when its session did: StartSession records it.
    const size_t start = xml.find("StartDate=\"");
    ASSERT_NE(start, std::string::npos) << xml;
    EXPECT_NE(xml.compare(start, 14, "StartDate=\"-1\""), 0) << xml.substr(0, 400);
    TKsGatewayStack::WriteGetOperationReportRequest(*bob, bob.Session, history[0].ActionID);
    EXPECT_EQ(ReadErrorReply(*bob).Code, 568);
    TKsGatewayStack::WriteGetOperationReportRequest(*bob, bob.Session, 999999);
    EXPECT_EQ(ReadErrorReply(*bob).Code, 566);
}

TEST_F(TKsQuotaCommandsTest, ClientEventsCountInTheTransactionAndAFlushWritesARecord)
{
    TKsTestLogin alice = Login("alice");
    int64_t rootId = -1;
    const int64_t backupId = BackupWithFiles(alice, "Events", 1, &rootId);
    TKsUploadClient client(*alice, alice.Session);
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);
    const auto notify = [&](int32_t Class, const std::string& Content) {
        TKsClientEventRequest event;
        event.Class = Class;
        event.Content = Content;
        event.ClientDate = DateTimeToLocalSeconds(Now());
        TKsGatewayStack::WriteNotifyClientEventRequest(*alice, alice.Session, event);
        ReadOk(*alice);
    };
    notify(6, "locked.txt");   // a file error of the root
    notify(19, "a failure");   // counts in the errors total
    notify(13, "skipped.txt"); // no error
    client.Commit();
    TKsActionsHistoryStructs history = History(alice, -1);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(+history[1].Erroneous, 2);

    // A flush from a session whose last transaction was on the backup.
    TKsFlushEventLogRequest flush;
    flush.BackupID = backupId;
    flush.OriginalTransactionClass = 3;
    TKsTestLogin bob = Login("bob");
    TKsGatewayStack::WriteFlushEventLogRequest(*bob, bob.Session, flush);
    EXPECT_EQ(ReadErrorReply(*bob).Code, 568);
    flush.OriginalTransactionClass = 0;
    TKsGatewayStack::WriteFlushEventLogRequest(*bob, bob.Session, flush);
    EXPECT_EQ(ReadErrorReply(*bob).Code, 568);

    TKsTestLogin fresh = Login("alice");
    TKsClientEventRequest event;
    event.Class = 5;
    event.Content = "X:\\Gone";
    event.ClientDate = DateTimeToLocalSeconds(Now());
    TKsGatewayStack::WriteNotifyClientEventRequest(*fresh, fresh.Session, event);
    ReadOk(*fresh);
    TKsGatewayStack::WriteFlushEventLogRequest(*fresh, fresh.Session, flush);
    ReadOk(*fresh);
    // The session's next command runs once the flush is committed.
    history = History(fresh, -1);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(+history[2].TransactionEnd, 2);
    EXPECT_EQ(CharArrayToString(history[2].BackupName), "Events");
    EXPECT_EQ(+history[2].Erroneous, 1);
    EXPECT_TRUE(LogHas(Format("Flushed event log for backup #%d.", backupId)));
}

} // namespace
