// The time range and passive scheduling commands over TCP: a user's windows listed, made,
// changed and deleted within the user's rights, the limit of 64 windows, and the two
// passive-backup questions, whose answers follow a change at once.

#include <string>

#include <gtest/gtest.h>

#include "ksAdminCatalogFixture.h"
#include "ksClock.h"
#include "ksGatewayStack.h"
#include "ksTimeRanges.h"

namespace {

// A Monday, 10:00 on the local clock (1970-01-05 is a Monday).
constexpr int64_t kMonday10 = 4 * 86400 + 10 * 3600;
constexpr int64_t kHour = 3600;

// Three backups of alice's differ in what the schedule question looks at: a delay with files, a
// delay without files, and no delay. UpdateRange only sends its command, so the caller must read
// the reply, by ReadId or ReadErrorReply, before the next command on that connection; IsInWindow
// and CanSchedule read their own.
class TKsTimeRangeCommandsTest : public TKsAdminCatalogTest {
protected:
    void PrepareCatalog(TKsServerDbDriver& Db) override
    {
        // One record serves all three backups, so what is not set again carries over: "Cleared"
        // keeps the delay of 30 and the 0x400, and "Never" changes only its name and delay.
        TKsBackupStruct backup{};
        CopyToCharArray(backup.Name, "Scheduled");
        backup.AccountID = FAccount;
        backup.Delay = 30;
        backup.StorageOptions = 0x400;
        FScheduled = Db.AddBackup(backup, FAlice);
        Db.AddUserBackupAssociation(true, false, false, false, FScheduled, FAlice);
        Db.SetBackupEmpty(false, FScheduled); // it holds files: the delay counts
        CopyToCharArray(backup.Name, "Cleared");
        FCleared = Db.AddBackup(backup, FAlice);
        Db.AddUserBackupAssociation(true, false, false, false, FCleared, FAlice);
        CopyToCharArray(backup.Name, "Never");
        // No delay does not mean due at once: the tests expect CanSchedule to be false for this
        // backup, even a day after the last run.
        backup.Delay = 0;
        FNever = Db.AddBackup(backup, FAlice);
        Db.AddUserBackupAssociation(true, false, false, false, FNever, FAlice);
    }

    // An Id of -1 makes a new window and an existing id changes that window. A UserId of -1 stands
    // for the session's own user.
    void UpdateRange(TKsConnection& Connection, int64_t SessionId, int64_t Id, int64_t UserId, int32_t Days,
                     int64_t Start, int64_t End)
    {
        TKsTimeRangeStruct range{};
        range.ID = Id;
        range.UserID = UserId;
        range.Day = Days;
        range.StartHour = Start;
        range.EndHour = End;
        SendRecord(Connection, "UpdateTimeRange", SessionId,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeTimeRangeStruct(range, M, -1); });
    }

    bool IsInWindow(int64_t Moment)
    {
        SendQuery(Alice(), "IsInPassiveTimerange", FAliceSession,
                  {{"UserID", "-1"}, {"DateTime", std::to_string(Moment)}});
        return TKsStackBase::GetBoolProperty(ReadReply(Alice()), "InValidTimeRange", false, true);
    }

    // The moment travels in the command, so a test steps across a delay of 30 minutes without
    // waiting for it.
    bool CanSchedule(int64_t BackupId, int64_t Moment)
    {
        SendQuery(Alice(), "CanSchedulePassiveBackup", FAliceSession,
                  {{"UserID", "-1"}, {"DateTime", std::to_string(Moment)}, {"BackupID", std::to_string(BackupId)}});
        return TKsStackBase::GetBoolProperty(ReadReply(Alice()), "Possible", false, true);
    }

    int64_t FScheduled = -1;
    int64_t FNever = -1;
    int64_t FCleared = -1;
};

TEST_F(TKsTimeRangeCommandsTest, WindowsAreEditedByTheirUserAndLimitedTo64)
{
    // Every day 08:00 to 09:00, made by alice for herself.
    UpdateRange(Alice(), FAliceSession, -1, -1, 0x7f, 8 * kHour, 9 * kHour);
    const int64_t first = ReadId(Alice(), "TimeRangeID");
    ASSERT_GT(first, 0);
    // With the window above, these 63 make 64. Each lasts 30 seconds and starts on its own minute
    // (120 to 150, then 180 to 210), so no two overlap.
    for (int i = 2; i <= 64; ++i) {
        UpdateRange(Alice(), FAliceSession, -1, -1, 0x1, i * 60, i * 60 + 30);
        ASSERT_GT(ReadId(Alice(), "TimeRangeID"), 0) << i;
    }
    // The 65th window, 0 to 30, overlaps none of the others, so only their number can be the
    // reason for 578.
    UpdateRange(Alice(), FAliceSession, -1, -1, 0x1, 0, 30);
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 578);

    SendQuery(Alice(), "GetTimeRangesList", FAliceSession, {{"UserID", "-1"}});
    TKsTimeRangeStructs ranges;
    TKsGatewayStack::ReadGetTimeRangesListResponse(Alice(), ranges);
    // The refused window left no row behind.
    EXPECT_EQ(ranges.size(), 64u);

    // Another user's windows are out of reach for alice, also through a record naming her.
    UpdateRange(Root(), FRootSession, -1, FBob, 0x7f, 0, kHour);
    const int64_t bobs = ReadId(Root(), "TimeRangeID");
    struct TCase {
        const char* Name;
        int64_t Id;
        int64_t User;
        int32_t Code;
    };
    // 568 answers a window or user that exists but is not alice's, 566 an id that does not exist.
    // Alice still holds 64 windows here, yet none of these answers is the limit's 578.
    const TCase cases[] = {
        {"another user's new window", -1, FBob, 568},
        {"another user's window under her own name", bobs, -1, 568},
        {"unknown window", 999999, -1, 566},
    };
    for (const TCase& test : cases) {
        UpdateRange(Alice(), FAliceSession, test.Id, test.User, 0x7f, 0, kHour);
        EXPECT_EQ(ReadErrorReply(Alice()).Code, test.Code) << test.Name;
    }
    SendQuery(Alice(), "GetTimeRangesList", FAliceSession, {{"UserID", std::to_string(FBob)}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 568);
    SendQuery(Alice(), "GetTimeRangesList", FAliceSession, {{"UserID", "999999"}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 566);
    SendQuery(Alice(), "DeleteTimeRange", FAliceSession, {{"TimeRangeID", std::to_string(bobs)}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 568);

    SendQuery(Alice(), "DeleteTimeRange", FAliceSession, {{"TimeRangeID", std::to_string(first)}});
    ReadOk(Alice());
    // The second delete of the same id finds nothing, so it gets 566 like an id that never
    // existed.
    SendQuery(Alice(), "DeleteTimeRange", FAliceSession, {{"TimeRangeID", std::to_string(first)}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 566);
    SendQuery(Root(), "GetTimeRangesList", FRootSession, {{"UserID", std::to_string(FAlice)}});
    TKsGatewayStack::ReadGetTimeRangesListResponse(Root(), ranges);
    // 64 less the deleted one. The list still held 64 entries from the first read, so the reader
    // must replace them, not append.
    EXPECT_EQ(ranges.size(), 63u);
}

TEST_F(TKsTimeRangeCommandsTest, PassiveQuestionsFollowTheWindowsAndTheDelay)
{
    // No window: always inside.
    EXPECT_TRUE(IsInWindow(kMonday10));
    EXPECT_FALSE(CanSchedule(FNever, kMonday10));

    // An administrator's change reaches alice's answers at once.
    UpdateRange(Root(), FRootSession, -1, FAlice, 0x7f, 9 * kHour, 11 * kHour);
    const int64_t range = ReadId(Root(), "TimeRangeID");
    EXPECT_TRUE(IsInWindow(kMonday10));
    // 10:00 plus two hours is 12:00, past the window's end at 11:00.
    EXPECT_FALSE(IsInWindow(kMonday10 + 2 * kHour));
    // Passing the id moves the same window. Had a second one been added, 10:00 would still lie
    // inside the old one and the next check would fail.
    UpdateRange(Root(), FRootSession, range, FAlice, 0x7f, 12 * kHour, 13 * kHour);
    // The id is not needed, but the reply must be taken off the connection before root's next
    // command.
    ReadId(Root(), "TimeRangeID");
    EXPECT_FALSE(IsInWindow(kMonday10));
    EXPECT_TRUE(IsInWindow(kMonday10 + 2 * kHour + 60));

    // The delay counts from alice's last run of the backup, in whole minutes either way.
    TKsBackupExStruct ext{};
    // The last run's date is read back from the server, since the bounds below are exact to the
    // second.
    SendQuery(Alice(), "GetBackupInfosExt", FAliceSession,
              {{"BackupID", std::to_string(FScheduled)}, {"UserID", "-1"}});
    TKsGatewayStack::ReadGetBackupInfosExtResponse(Alice(), ext);
    const int64_t last = ext.BackupDate;
    // The windows count in CanSchedule too. The one from 12:00 to 13:00 has to go first, or the
    // answers would depend on the time of day of the last run.
    SendQuery(Root(), "DeleteTimeRange", FRootSession, {{"TimeRangeID", std::to_string(range)}});
    ReadOk(Root());
    // 1799 seconds are 29 whole minutes, short of the delay of 30; 1800 seconds reach it, after
    // the run or before it.
    EXPECT_FALSE(CanSchedule(FScheduled, last + 30 * 60 - 1));
    EXPECT_TRUE(CanSchedule(FScheduled, last + 30 * 60));
    EXPECT_TRUE(CanSchedule(FScheduled, last - 30 * 60));
    EXPECT_FALSE(CanSchedule(FNever, last + 86400));
    // A cleared backup has nothing to wait for.
    EXPECT_TRUE(CanSchedule(FCleared, last + 60));

    // Asking about another user needs more rights than alice has, in both questions; root's same
    // question about bob is answered below.
    SendQuery(Alice(), "IsInPassiveTimerange", FAliceSession,
              {{"UserID", std::to_string(FBob)}, {"DateTime", std::to_string(kMonday10)}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 568);
    SendQuery(Alice(), "CanSchedulePassiveBackup", FAliceSession,
              {{"UserID", std::to_string(FBob)}, {"DateTime", "0"}, {"BackupID", std::to_string(FScheduled)}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 568);
    // An administrator passes the association check; bob never ran the backup, so his
    // windows alone decide (he has none).
    SendQuery(Root(), "CanSchedulePassiveBackup", FRootSession,
              {{"UserID", std::to_string(FBob)},
               {"DateTime", std::to_string(last + 3600)},
               {"BackupID", std::to_string(FScheduled)}});
    EXPECT_TRUE(TKsStackBase::GetBoolProperty(ReadReply(Root()), "Possible", false, true));
}

} // namespace
