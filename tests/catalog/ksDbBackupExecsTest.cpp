/*
 * Checks how the records of backup executions are written, given their report later, listed and
 * purged, all through one TKsDbBackupExecs over the fixture's driver. SetUp empties the table
 * first, which lets the tests expect exact row counts. Add writes a record together with its
 * report, and ReportOf reads a report back as text. The purge commits its work, so its test has to
 * remove the row it leaves.
 */
#include "ksDbBackupExecs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksServerDbFixture.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class KestrumDbExecs : public TKsServerDbTest {
protected:
    void SetUp() override
    {
        TKsServerDbTest::SetUp();
        Execs = std::make_unique<TKsDbBackupExecs>(Db());
        Run("DELETE FROM TBACKUPEXECS WHERE ID>:ID", "ID", 0); // rolled back with the test
    }

    static TDateTime At(int Day, int Hour) { return EncodeDateTime({2025, 4, Day, Hour, 0, 0, 0}); }

    // Start is a count of days, so 1.0 / 24 puts the end one hour later; in the call the end goes
    // before the start. The backup id is 42 in each record made here.
    int64_t Add(int64_t UserID, TDateTime Start, int32_t Options = 0, const std::string& Report = "")
    {
        TKsMemoryStream report(std::vector<uint8_t>(Report.begin(), Report.end()));
        report.SetPosition(report.Size()); // the whole stream is stored, wherever its position
        return Execs->AddBackupExec("Backup " + std::to_string(UserID), 1, Options, report, 3, 4, 5, Start + 1.0 / 24,
                                    Start, 1, 42, UserID);
    }

    std::string ReportOf(int64_t ExecID)
    {
        TKsMemoryStream stream;
        Execs->GetBackupExecReport(stream, ExecID);
        return stream.AsString();
    }

    std::unique_ptr<TKsDbBackupExecs> Execs;
};

TEST_F(KestrumDbExecs, RecordsAreWrittenWithOrWithoutTheirReport)
{
    const int64_t with = Add(7, At(1, 10), 1, "<report>caf\xE9</report>");
    const int64_t without =
        Execs->AddBackupExecWithoutReport(std::string(63, 'n'), 3, 2, 0, 0, 0, At(1, 12), At(1, 11), 0, 43, 8);
    EXPECT_TRUE(Db().BackupExecExists(with));
    EXPECT_EQ(ReportOf(with), "<report>caf\xE9</report>");
    EXPECT_EQ(ReportOf(without), "");

    int64_t backup = 0;
    Execs->GetBackupExecBackup(backup, without);
    EXPECT_EQ(backup, 43);

    TKsActionsHistoryStructs list;
    Execs->GetBackupExecs(true, list, 0, 8);
    ASSERT_EQ(list.size(), 1u);
    const TKsActionsHistoryStruct& row = list[0];
    EXPECT_EQ(+row.ActionID, without);
    EXPECT_EQ(+row.UserID, 8);
    EXPECT_EQ(+row.BackupID, 43);
    EXPECT_EQ(CharArrayToString(row.BackupName), std::string(63, 'n'));
    EXPECT_EQ(row.ActionClass, 3);
    EXPECT_EQ(+row.StartDate, DateTimeToLocalSeconds(At(1, 11)));
    EXPECT_EQ(+row.EndDate, DateTimeToLocalSeconds(At(1, 12)));
    EXPECT_EQ(+row.TransactionEnd, 0);
    EXPECT_EQ(+row.Options, 2);
}

TEST_F(KestrumDbExecs, StoringTheReportTurnsThePendingBitIntoTheStoredBit)
{
    struct TCase {
        int32_t Before;
        int32_t After;
    };
    // 6 is 4 + 2 and must become 4 + 1, so a bit that has no part in the exchange survives; 0 and
    // 1 show that the stored bit is set even when nothing was pending.
    for (const TCase c : {TCase{2, 1}, TCase{6, 5}, TCase{0, 1}, TCase{1, 1}}) {
        const int64_t id = Add(7, At(2, 10), c.Before);
        TKsMemoryStream report(std::vector<uint8_t>{'<', 'r', '/', '>'});
        Execs->SetBackupExecReport(report, id);
        TKsActionsHistoryStructs list;
        Execs->GetBackupExecs(true, list, 0, 7);
        ASSERT_FALSE(list.empty());
        // Records of earlier passes stay and share this start, so the one just stored must come
        // last among equal dates.
        EXPECT_EQ(+list.back().Options, c.After) << c.Before;
        EXPECT_EQ(ReportOf(id), "<r/>");
    }
}

TEST_F(KestrumDbExecs, HistoryListsOneUserOrAllOldestFirstAndStrictlyAfterTheDate)
{
    const int64_t a = Add(7, At(3, 12));
    const int64_t b = Add(8, At(3, 10));
    const int64_t c = Add(7, At(3, 8));

    TKsActionsHistoryStructs list;
    // User -2 stands for all users, and true takes the history whole, with the date left at 0.
    Execs->GetBackupExecs(true, list, 0, -2);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(+list[0].ActionID, c);
    EXPECT_EQ(+list[1].ActionID, b);
    EXPECT_EQ(+list[2].ActionID, a);

    // b started at exactly 10:00 and drops out; a, at 12:00, stays.
    Execs->GetBackupExecs(false, list, At(3, 10), -2);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(+list[0].ActionID, a);

    Execs->GetBackupExecs(false, list, At(3, 7), 7);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(+list[0].ActionID, c);
    EXPECT_EQ(+list[1].ActionID, a);
}

TEST_F(KestrumDbExecs, ThePurgeKeepsRecordsStartedAtTheThreshold)
{
    const int64_t before = Add(7, At(4, 9));
    const int64_t at = Add(7, At(4, 10));
    Execs->DeleteBackupExecsBefore(At(4, 10)); // commits: the rows of this test only
    EXPECT_FALSE(Db().BackupExecExists(before));
    EXPECT_TRUE(Db().BackupExecExists(at));
    // The purge committed the surviving row, so a rollback can no longer remove it.
    Run("DELETE FROM TBACKUPEXECS WHERE ID=:ID", "ID", at);
    Db().CommitAndRestart();
}

} // namespace
