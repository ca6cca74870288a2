// The end watch of a transaction: at which tick of the idle removal a transaction is due to end,
// and for whom, driven tick by tick against a real list of busy backups.

#include "ksTransactionEndWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ksBusyBackups.h"

namespace {

constexpr int64_t kBackup = 40;
constexpr int64_t kUser = 1;  // the transaction's user
constexpr int64_t kOwner = 2; // the backup's owner, unless the transaction's user owns it
constexpr int64_t kOther = 3; // a user with the backup right
constexpr int32_t kMaxIdleTicks = 3;
constexpr int32_t kTickMs = 1000;
// Claims stand for as long as a case runs: only the case lets them go.
constexpr std::chrono::milliseconds kLongLapse = std::chrono::hours(1);

int64_t SessionOf(int64_t User)
{
    return 100 + User;
}

// Another user's run over the ticks, before each one: 'x' a refused try that claims the backup
// (its claim stands), 'r' a refused try that claims nothing, '.' no run waits (its claim gone).
// A refusal is remembered until a transaction is admitted on the backup, which no case does.
struct TOtherRun {
    int64_t User;
    const char* Tries;
};

// Before each tick: the other runs' tries as their rows say, then the transaction's tick.
// Ticks: '.' silent, 'w' a command without data ended since the last tick, 'c' a command in
// progress moving no data, 'd' a command in progress moving data at the real rate.
struct TWatchCase {
    const char* What;
    bool UserOwns; // the transaction's user owns the backup
    std::vector<TOtherRun> Others;
    const char* Ticks;
    int DueAt;           // the tick (from 1) that finds the transaction due; 0: none does
    int64_t DueClaimant; // for whose claim; -1: for its idleness
};

void Try(TKsBusyBackupsList& Busy, const TOtherRun& Run, char Try)
{
    if (Try != 'x') {
        Busy.DropClaimsOfSession(SessionOf(Run.User));
    }
    if (Try == 'x' || Try == 'r') {
        Busy.NoteRefusedStart(kBackup, Run.User);
    }
    if (Try == 'x') {
        Busy.NoteClaim(kBackup, Run.User, Run.User == kOwner, SessionOf(Run.User), kLongLapse);
    }
}

// Whether a command of the session is in progress at the tick.
bool Step(TKsTransactionEndWatch& Watch, char Tick)
{
    if (Tick == 'w') {
        Watch.NoteWork();
    } else if (Tick == 'd') {
        Watch.NoteDataMoved(TKsTransactionEndWatch::kKsRealRateBytesPerSecond * kTickMs / 1000);
    }
    return Tick == 'c' || Tick == 'd';
}

TEST(TransactionEndWatch, EachTickFindsTheTransactionDueWhenItsRuleSaysAndForWhom)
{
    const TWatchCase cases[] = {
        {"a silent transaction that nobody waits for stays", false, {}, "........", 0, -1},
        {"a silent transaction is due past the idle limit once another run was refused",
         false,
         {{kOther, "r......."}},
         "........",
         4,
         -1},
        {"a command in progress keeps a transaction that nobody claims",
         false,
         {{kOther, "r......."}},
         "cccccccc",
         0,
         -1},
        {"a command in progress keeps a transaction already past the idle limit",
         false,
         {{kOther, "....r..."}},
         "....cccc",
         0,
         -1},
        {"each command that ends restarts the idle count", false, {{kOther, "r......."}}, "..w.....", 6, -1},
        {"a transfer keeps its backup from a refused run that claims nothing",
         false,
         {{kOther, "rrrrrrrr"}},
         "dddddddd",
         0,
         -1},
        {"the owner's transaction is not due for another user's refused run",
         true,
         {{kOther, "r......."}},
         "........",
         0,
         -1},
        {"the owner's transaction is due once his own run was refused", true, {{kUser, "r......."}}, "........", 4, -1},
        {"the owner's transaction is never ended for another user's claim",
         true,
         {{kOther, "xxxxxxxx"}},
         "........",
         0,
         -1},
        {"a claim ends another user's transaction that moves data, after the idle limit",
         false,
         {{kOther, "xxxxxxxx"}},
         "dddddddd",
         3,
         kOther},
        {"a stalled transfer under a claim is due after the idle limit, though a command is in progress",
         false,
         {{kOther, "xxxxxxxx"}},
         "cccccccc",
         3,
         kOther},
        {"a transfer stalled before the claim came is due at the claim's first tick",
         false,
         {{kOther, "...xxxxx"}},
         "cccccccc",
         4,
         kOther},
        {"a transfer moving data before the claim came has the idle limit from the claim on",
         false,
         {{kOther, "...xxxxx"}},
         "dddddddd",
         6,
         kOther},
        {"a claim that went and came again counts from its return",
         false,
         {{kOther, "xx.xxxxx"}},
         "dddddddd",
         6,
         kOther},
        {"the claim of the transaction's own user bounds nothing", false, {{kUser, "xxxxxxxx"}}, "cccccccc", 0, -1},
        {"the owner's claim goes before another user's earlier one",
         false,
         {{kOther, "xxxxxxxx"}, {kOwner, "xxxxxxxx"}},
         "dddddddd",
         3,
         kOwner},
        {"the owner's claim ends another user's silent transaction before its idle limit",
         false,
         {{kOwner, "xxxxxxxx"}},
         "........",
         3,
         kOwner},
    };
    for (const TWatchCase& test : cases) {
        SCOPED_TRACE(test.What);
        TKsBusyBackupsList busy;
        TKsTransactionEndWatch watch;
        watch.SetBackupOwner(test.UserOwns ? kUser : kOwner, kUser);
        watch.Begin(kBackup);
        int dueAt = 0;
        const size_t ticks = std::strlen(test.Ticks);
        for (size_t tick = 0; tick < ticks && dueAt == 0; ++tick) {
            for (const TOtherRun& run : test.Others) {
                ASSERT_EQ(std::strlen(run.Tries), ticks) << "a row of another length";
                Try(busy, run, run.Tries[tick]);
            }
            const bool commandInProgress = Step(watch, test.Ticks[tick]);
            if (watch.Tick(kMaxIdleTicks, kTickMs, commandInProgress, kUser, &busy)) {
                dueAt = static_cast<int>(tick) + 1;
            }
        }
        EXPECT_EQ(dueAt, test.DueAt);
        if (dueAt != 0) {
            EXPECT_EQ(watch.TakeDueClaimant(), test.DueClaimant);
            EXPECT_EQ(watch.TakeDueClaimant(), -1) << "a due claim is taken once";
        }
    }
}

TEST(TransactionEndWatch, AnIdleEndIsWithdrawnByWorkThatCameAfterItsTickAndTellsTheSilenceItFound)
{
    TKsBusyBackupsList busy;
    busy.NoteRefusedStart(kBackup, kOther);
    TKsTransactionEndWatch watch;
    watch.SetBackupOwner(kOwner, kUser);
    watch.Begin(kBackup);
    constexpr int32_t tickMs = 2500;
    int due = 0;
    for (int tick = 1; tick <= kMaxIdleTicks + 1; ++tick) {
        if (watch.Tick(kMaxIdleTicks, tickMs, false, kUser, &busy)) {
            due = tick;
        }
    }
    ASSERT_EQ(due, kMaxIdleTicks + 1);
    EXPECT_EQ(watch.TakeDueClaimant(), -1);
    EXPECT_TRUE(watch.StillIdle());
    EXPECT_EQ(watch.SilentSeconds(), (kMaxIdleTicks + 1) * tickMs / 1000);
    watch.NoteWork();
    EXPECT_FALSE(watch.StillIdle());
}

TEST(TransactionEndWatch, ANewTransactionCarriesNoCountOfThePreviousOne)
{
    TKsBusyBackupsList busy;
    TKsTransactionEndWatch watch;
    watch.SetBackupOwner(kOwner, kUser);
    watch.Begin(kBackup);
    // The first transaction stalls and stays silent for longer than the limit while nobody asks.
    for (int tick = 1; tick <= kMaxIdleTicks + 1; ++tick) {
        ASSERT_FALSE(watch.Tick(kMaxIdleTicks, kTickMs, false, kUser, &busy));
    }
    watch.Begin(kBackup);
    busy.NoteRefusedStart(kBackup, kOther);
    busy.NoteClaim(kBackup, kOther, false, SessionOf(kOther), kLongLapse);
    for (int tick = 1; tick < kMaxIdleTicks; ++tick) {
        EXPECT_FALSE(watch.Tick(kMaxIdleTicks, kTickMs, false, kUser, &busy)) << "tick " << tick;
    }
    EXPECT_TRUE(watch.Tick(kMaxIdleTicks, kTickMs, false, kUser, &busy));
    EXPECT_EQ(watch.TakeDueClaimant(), kOther);
}

} // namespace
