// One user's quotas: each limit on its own, checks that record what they let through, usage
// added, released, committed and discarded per backup, grace expiry in whole hours, and the
// atomic check under concurrent uploads.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "ksUserQuotas.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Drives a TKsUserQuotas object through its calls and compares the base, pending and used figures
// it reports afterwards. Pending usage is kept per backup id, and used is base plus pending. Check
// and AddUsage add to the pending part, CommitBackup moves it into the base and DiscardBackup
// drops it. A reload replaces the base in two steps: NoteReload gives a ticket before the catalog
// is read, and ApplyReload hands the ticket back with the figures, which are refused if a
// TKsQuotaCommit bracket was open or ended in between. A limit of 0 means that it is not set.
struct TLimits {
    int64_t VersionsSoft = 0;
    int64_t VersionsHard = 0;
    int64_t SizeSoft = 0;
    int64_t SizeHard = 0;
};

// Dates are in seconds while the grace period is in hours, so the grace cases convert with this
// factor.
constexpr int64_t kHour = 3600;

} // namespace

TEST(UserQuotas, SetLimitsStoresNonPositiveValuesAsNotSet)
{
    TKsUserQuotas quotas;
    // Just the soft size limit is positive. The -5, 0 and -1 must read back as 0, and one limit
    // that is set is enough for HasSizeLimits.
    quotas.SetLimits(-5, 0, 10, -1);
    TKsUserQuotasStruct record{};
    quotas.FillRecord(record);
    EXPECT_EQ(+record.VersionCountSoftLimit, 0);
    EXPECT_EQ(+record.VersionCountHardLimit, 0);
    EXPECT_EQ(+record.SizeSoftLimit, 10);
    EXPECT_EQ(+record.SizeHardLimit, 0);
    EXPECT_FALSE(quotas.HasVersionLimits());
    EXPECT_TRUE(quotas.HasSizeLimits());
}

TEST(UserQuotas, CheckTable)
{
    // The field order matters, because the rows below are positional. Limits reads versions soft,
    // versions hard, size soft, size hard.
    struct TCase {
        const char* Name;
        TLimits Limits;
        int64_t BaseVersions;
        int64_t BaseSize;
        int64_t VersionsDelta;
        int64_t SizeDelta;
        int32_t Result;
    };
    // A limit is passed when base plus delta is strictly greater than it: 9 + 1 against a hard
    // limit of 10 is within, 10 + 1 is refused. The overflow row adds the largest int64_t to 10; a
    // wrapped sum would be negative and would look as if it were within.
    const TCase cases[] = {
        {"no limits", {}, 1000, 1000000, 1, 500, kKsQuotaWithin},
        {"version hard reached", {0, 10, 0, 0}, 10, 0, 1, 0, kKsQuotaHardExceeded},
        {"version hard not reached", {0, 10, 0, 0}, 9, 0, 1, 0, kKsQuotaWithin},
        {"version soft below hard", {5, 10, 0, 0}, 9, 0, 1, 0, kKsQuotaSoftExceeded},
        {"version soft exactly reached", {10, 20, 0, 0}, 9, 0, 1, 0, kKsQuotaWithin},
        {"only a soft limit never refuses", {0, 0, 100, 0}, 0, 5000, 0, 1000, kKsQuotaSoftExceeded},
        {"only a hard limit never warns", {0, 0, 0, 1000}, 0, 0, 0, 1, kKsQuotaWithin},
        {"only a hard limit refuses past it", {0, 0, 0, 1000}, 0, 999, 0, 2, kKsQuotaHardExceeded},
        {"size exactly at hard", {0, 0, 0, 1000}, 0, 999, 0, 1, kKsQuotaWithin},
        {"size soft and hard", {0, 0, 500, 1000}, 0, 400, 0, 200, kKsQuotaSoftExceeded},
        {"size past hard beats version soft", {1, 0, 0, 1000}, 5, 1000, 1, 1, kKsQuotaHardExceeded},
        {"version hard with size soft passed", {0, 3, 10, 0}, 3, 100, 1, 0, kKsQuotaHardExceeded},
        {"size that overflows is past the hard limit",
         {0, 0, 0, 1000},
         0,
         10,
         0,
         std::numeric_limits<int64_t>::max(),
         kKsQuotaHardExceeded},
        {"negative delta within", {0, 0, 0, 1000}, 0, 2000, 0, -1500, kKsQuotaWithin},
    };
    for (const TCase& c : cases) {
        TKsUserQuotas quotas;
        quotas.SetLimits(c.Limits.VersionsSoft, c.Limits.VersionsHard, c.Limits.SizeSoft, c.Limits.SizeHard);
        quotas.SetBaseUsage(c.BaseVersions, c.BaseSize);
        // Check both judges the delta and, unless it refuses, records it as pending for backup 7.
        EXPECT_EQ(quotas.Check(7, c.VersionsDelta, c.SizeDelta), c.Result) << c.Name;
        int64_t versions = 0;
        int64_t size = 0;
        const bool recorded = quotas.GetBackupPending(7, versions, size);
        // A refusal must leave no entry for the backup and no change in the used figures, or an
        // upload that never happened would be charged to the user.
        if (c.Result == kKsQuotaHardExceeded) {
            EXPECT_FALSE(recorded) << c.Name;
            EXPECT_EQ(quotas.GetUsedVersions(), c.BaseVersions) << c.Name;
            EXPECT_EQ(quotas.GetUsedSize(), c.BaseSize) << c.Name;
        } else {
            // A soft verdict still lets the usage through, so it is recorded just like a verdict
            // of within.
            EXPECT_TRUE(recorded) << c.Name;
            EXPECT_EQ(versions, c.VersionsDelta) << c.Name;
            EXPECT_EQ(size, c.SizeDelta) << c.Name;
            EXPECT_EQ(quotas.GetUsedVersions(), c.BaseVersions + c.VersionsDelta) << c.Name;
        }
    }
}

TEST(UserQuotas, PendingUsageCountsAcrossBackups)
{
    TKsUserQuotas quotas;
    quotas.SetLimits(0, 0, 0, 1000);
    quotas.SetBaseUsage(0, 600);
    EXPECT_EQ(quotas.Check(1, 0, 300), kKsQuotaWithin);
    // The other backup's pending 300 bytes count: 600 + 300 + 200 is past 1000.
    EXPECT_EQ(quotas.Check(2, 0, 200), kKsQuotaHardExceeded);
    // The refused 200 bytes left no trace: 600 + 300 + 100 is exactly 1000, which is not past the
    // limit. Had they been kept, this would come to 1200 and be refused.
    EXPECT_EQ(quotas.Check(2, 0, 100), kKsQuotaWithin);
    EXPECT_EQ(quotas.GetPendingSize(), 400);
    EXPECT_EQ(quotas.GetUsedSize(), 1000);
}

TEST(UserQuotas, AddReleaseCommitDiscard)
{
    // Commit and Discard take no amounts, so their rows hold 0 for Versions and Size.
    struct TStep {
        enum { Add, Release, Commit, Discard } Op;
        int64_t Backup;
        int64_t Versions;
        int64_t Size;
        int64_t BaseVersions; // expected after the step
        int64_t BaseSize;
        int64_t PendingVersions;
        int64_t PendingSize;
    };
    // The steps build on each other. After both releases backup 1 holds 0 versions and 50 bytes,
    // and backup 2 holds -1 and -30, which gives the pending totals -1 and 20. Committing backup 1
    // moves its 50 bytes, so the base goes from 1000 to 1050 and the -1 and -30 of backup 2
    // remain.
    const TStep steps[] = {
        {TStep::Add, 1, 1, 100, 5, 1000, 1, 100},
        {TStep::Add, 1, 0, 100, 5, 1000, 1, 200},
        {TStep::Add, 2, 2, 50, 5, 1000, 3, 250},
        {TStep::Release, 1, 1, 150, 5, 1000, 2, 100},
        {TStep::Release, 2, 3, 80, 5, 1000, -1, 20}, // more than was added: negative
        {TStep::Commit, 1, 0, 0, 5, 1050, -1, -30},
        {TStep::Commit, 1, 0, 0, 5, 1050, -1, -30}, // nothing left of backup 1
        {TStep::Discard, 2, 0, 0, 5, 1050, 0, 0},
        {TStep::Add, 3, 2, 200, 5, 1050, 2, 200},
        {TStep::Discard, 3, 0, 0, 5, 1050, 0, 0},
        {TStep::Add, 3, 2, 200, 5, 1050, 2, 200},
        {TStep::Commit, 3, 0, 0, 7, 1250, 0, 0},
    };
    // One object serves the whole table, so a step cannot be moved or dropped without recomputing
    // the expected figures after it.
    TKsUserQuotas quotas;
    quotas.SetBaseUsage(5, 1000);
    int index = 0;
    for (const TStep& step : steps) {
        switch (step.Op) {
        case TStep::Add:
            quotas.AddUsage(step.Backup, step.Versions, step.Size);
            break;
        case TStep::Release:
            quotas.Release(step.Backup, step.Versions, step.Size);
            break;
        case TStep::Commit:
            quotas.CommitBackup(step.Backup);
            break;
        case TStep::Discard:
            quotas.DiscardBackup(step.Backup);
            break;
        }
        EXPECT_EQ(quotas.GetBaseVersions(), step.BaseVersions) << "step " << index;
        EXPECT_EQ(quotas.GetBaseSize(), step.BaseSize) << "step " << index;
        EXPECT_EQ(quotas.GetPendingVersions(), step.PendingVersions) << "step " << index;
        EXPECT_EQ(quotas.GetPendingSize(), step.PendingSize) << "step " << index;
        // The sum holds for negative pending usage too: after the first commit it is 1050 - 30 =
        // 1020.
        EXPECT_EQ(quotas.GetUsedSize(), step.BaseSize + step.PendingSize) << "step " << index;
        ++index;
    }
}

TEST(UserQuotas, RollbackReturnsToTheUsageBeforeTheTransaction)
{
    TKsUserQuotas quotas;
    quotas.SetLimits(0, 0, 0, 10000);
    quotas.SetBaseUsage(3, 500);
    EXPECT_EQ(quotas.Check(4, 1, 0), kKsQuotaWithin);
    EXPECT_EQ(quotas.Check(4, 0, 100), kKsQuotaWithin);
    EXPECT_EQ(quotas.Check(4, 0, 100), kKsQuotaWithin);
    // The checks on one backup add up: 500 + 100 + 100.
    EXPECT_EQ(quotas.GetUsedSize(), 700);
    // One discard drops what the three checks recorded, the version as well as the bytes.
    quotas.DiscardBackup(4);
    EXPECT_EQ(quotas.GetUsedSize(), 500);
    EXPECT_EQ(quotas.GetUsedVersions(), 3);
}

TEST(UserQuotas, ExceededEachLimitOnItsOwn)
{
    struct TCase {
        const char* Name;
        TLimits Limits;
        int64_t Versions;
        int64_t Size;
        bool Soft;
        bool Hard;
    };
    // The two verdicts are independent: 500 bytes between a soft limit of 100 and a hard one of
    // 1000 give soft alone. Reaching a limit is not passing it, so 10 versions at a soft limit of
    // 10 are fine and 11 are not.
    const TCase cases[] = {
        {"no limits", {}, 100, 100, false, false},
        {"only hard size, below", {0, 0, 0, 1000}, 0, 10, false, false},
        {"only hard size, past", {0, 0, 0, 1000}, 0, 1001, false, true},
        {"only soft size, far past", {0, 0, 1000, 0}, 0, 1000000, true, false},
        {"soft and hard size, between", {0, 0, 100, 1000}, 0, 500, true, false},
        {"soft versions at the limit", {10, 0, 0, 0}, 10, 0, false, false},
        {"soft versions past", {10, 0, 0, 0}, 11, 0, true, false},
        {"hard versions past", {0, 10, 0, 0}, 11, 0, false, true},
    };
    for (const TCase& c : cases) {
        TKsUserQuotas quotas;
        quotas.SetLimits(c.Limits.VersionsSoft, c.Limits.VersionsHard, c.Limits.SizeSoft, c.Limits.SizeHard);
        // Setting the base does not go through Check, so the usage can start out past a hard
        // limit.
        quotas.SetBaseUsage(c.Versions, c.Size);
        EXPECT_EQ(quotas.IsSoftExceeded(), c.Soft) << c.Name;
        EXPECT_EQ(quotas.IsExceeded(true), c.Hard) << c.Name;
        TKsUserQuotasStruct record{};
        quotas.FillRecord(record);
        // The flag in the record follows the soft verdict: 1001 bytes over a hard limit of 1000,
        // with no soft limit set, leave it false.
        EXPECT_EQ(record.QuotasExceeded, c.Soft) << c.Name;
        EXPECT_EQ(+record.CountVersions, c.Versions) << c.Name;
        EXPECT_EQ(+record.CountSize, c.Size) << c.Name;
    }
}

TEST(UserQuotas, GraceExpiryInWholeHours)
{
    // The current time is passed in as a fixed value, so the result does not depend on the clock.
    const int64_t now = 1'800'000'000;
    struct TCase {
        const char* Name;
        bool PastSoft;
        int64_t Grace;
        int64_t Elapsed; // seconds since the exceed date
        bool Expired;
    };
    // Elapsed time is cut to whole hours and must then be greater than the grace: 48 hours and 30
    // minutes count as 48, which is not past 48. With no grace, 3600 seconds have expired and 3599
    // have not.
    const TCase cases[] = {
        {"49 hours with 48 of grace", true, 48, 49 * kHour, true},
        {"48 hours and 30 minutes", true, 48, 48 * kHour + 30 * 60, false},
        {"48 hours exactly", true, 48, 48 * kHour, false},
        {"49 minutes are not hours", true, 48, 49 * 60, false},
        {"not past the soft limit", false, 48, 100 * kHour, false},
        {"no grace, one hour", true, 0, kHour, true},
        {"no grace, under an hour", true, 0, kHour - 1, false},
        {"exceed date in the future", true, 0, -5 * kHour, false},
    };
    for (const TCase& c : cases) {
        TKsUserQuotas quotas;
        quotas.SetLimits(0, 0, 100, 0);
        // Against the soft limit of 100, 101 bytes are past it and 100 are not, and without
        // passing it no elapsed time counts as expired.
        quotas.SetBaseUsage(0, c.PastSoft ? 101 : 100);
        quotas.SetGracePeriod(c.Grace);
        quotas.SetExceedDate(now - c.Elapsed);
        EXPECT_EQ(quotas.IsGraceExpiredAt(now), c.Expired) << c.Name;
        // The date is worked out whether or not the soft limit is passed, as the row with 100
        // bytes shows.
        EXPECT_EQ(quotas.GraceExpirationDate(), now - c.Elapsed + c.Grace * kHour) << c.Name;
    }
}

TEST(UserQuotas, ConcurrentChecksNeverPassTheLastBytesTwice)
{
    TKsUserQuotas quotas;
    // There is room for 1000 checks of 100 bytes, while the threads ask for 8 * 500 = 4000.
    quotas.SetLimits(0, 0, 0, 100000);
    quotas.SetBaseUsage(0, 0);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&quotas, &accepted, t] {
            for (int i = 0; i < 500; ++i) {
                // Threads use different backup ids, so the limit has to hold over their sum. If
                // judging and recording were separate steps, two threads could both see 99900
                // bytes used and both be let through.
                if (quotas.Check(t, 0, 100) != kKsQuotaHardExceeded) {
                    ++accepted;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Fewer than 1000 would mean that free room was refused, more that the limit was passed.
    EXPECT_EQ(accepted.load(), 1000);
    EXPECT_EQ(quotas.GetUsedSize(), 100000);
}

// A reload reads the catalog between NoteReload and ApplyReload; a commit of the user may
// land anywhere around that read. The catalog count in each case is what a snapshot begun
// after the note could hold; the commit moves 10 pending versions of backup 7.
TEST(UserQuotas, AReloadNeverUndoesNorDoublesACommitThatLandsAroundIt)
{
    // Says where the commit bracket begins and ends in relation to the note and the apply.
    enum TWhen { BeforeNote, DuringRead, OnItsWayAtApply, FailedDuringRead };
    struct TCase {
        const char* Name;
        TWhen When;
        int64_t CatalogVersions; // what the reload read
        bool Applied;
        int64_t UsedAfter; // once the commit (if any) has ended
        bool ReloadWanted;
    };
    const TCase cases[] = {
        // Committed before the note: the read holds it and replaces the base.
        {"commit before the note", BeforeNote, 10, true, 10, false},
        // The classic lost update: the read missed the commit, which ended before the apply.
        {"commit during the read", DuringRead, 0, false, 10, true},
        // The catalog committed before the read, the pending usage moves after the apply:
        // applying would count the transaction twice.
        {"commit on its way at the apply", OnItsWayAtApply, 10, false, 10, true},
        // A catalog commit that failed: nothing moved, the usage stays pending.
        {"commit failed during the read", FailedDuringRead, 0, false, 10, true},
    };
    for (const TCase& c : cases) {
        TKsUserQuotas quotas;
        quotas.SetBaseUsage(0, 0);
        quotas.AddUsage(7, 10, 0);
        // The optional lets a case destroy the bracket early. Without std::in_place it would start
        // out empty and commit->Begin would have no object.
        std::optional<TKsQuotaCommit> commit(std::in_place);
        if (c.When == BeforeNote) {
            commit->Begin(&quotas);
            commit->Finish(7);
        }
        const uint64_t ticket = quotas.NoteReload();
        if (c.When == DuringRead) {
            commit->Begin(&quotas);
            commit->Finish(7);
        } else if (c.When == OnItsWayAtApply || c.When == FailedDuringRead) {
            commit->Begin(&quotas);
        }
        // For the commit before the note, the base of 10 is replaced by the 10 that was read, not
        // added to it, so used stays 10.
        EXPECT_EQ(quotas.ApplyReload(ticket, c.CatalogVersions, 0), c.Applied) << c.Name;
        if (c.When == OnItsWayAtApply) {
            // This moves the 10 pending versions into a base still at 0. Had the apply set the
            // base to 10, used would now be 20.
            commit->Finish(7);
        }
        if (c.When == FailedDuringRead) {
            commit.reset(); // the bracket leaves its scope unfinished
        }
        EXPECT_EQ(quotas.GetUsedVersions(), c.UsedAfter) << c.Name;
        // Taking the wish for another reload also clears it, so the second call answers false.
        EXPECT_EQ(quotas.TakeReloadWanted(), c.ReloadWanted) << c.Name;
        EXPECT_FALSE(quotas.TakeReloadWanted()) << c.Name;
        // Nothing on its way any more: a reload noted now applies.
        EXPECT_TRUE(quotas.ApplyReload(quotas.NoteReload(), 10, 0)) << c.Name;
        // After the failed commit 10 versions are still pending beside this base, so used would be
        // 20 there; the base is what all cases share.
        EXPECT_EQ(quotas.GetBaseVersions(), 10) << c.Name;
    }
}

TEST(UserQuotas, AnOlderReloadNeverReplacesAFresherOne)
{
    TKsUserQuotas quotas;
    const uint64_t older = quotas.NoteReload();
    const uint64_t newer = quotas.NoteReload();
    EXPECT_TRUE(quotas.ApplyReload(newer, 4, 400));
    // The tickets order the reloads by when they were noted, so the late 3 and 300 must not
    // replace the 4 and 400.
    EXPECT_FALSE(quotas.ApplyReload(older, 3, 300));
    EXPECT_EQ(quotas.GetBaseVersions(), 4);
    EXPECT_EQ(quotas.GetBaseSize(), 400);
    // Refused for being older, not because of a commit: nothing to reload again.
    EXPECT_FALSE(quotas.TakeReloadWanted());
}

TEST(UserQuotas, ACommitBracketLeftUnfinishedEndsWithItsScope)
{
    TKsUserQuotas quotas;
    quotas.AddUsage(7, 2, 20);
    {
        TKsQuotaCommit commit;
        commit.Begin(&quotas);
        // An open bracket blocks even a reload that was noted after Begin.
        EXPECT_FALSE(quotas.ApplyReload(quotas.NoteReload(), 0, 0));
    }
    // Leaving the scope without Finish ended the bracket but moved nothing, so the usage is still
    // pending.
    EXPECT_EQ(quotas.GetPendingVersions(), 2);
    EXPECT_TRUE(quotas.ApplyReload(quotas.NoteReload(), 5, 50));
    // The base of 5 from the reload plus the 2 versions still pending.
    EXPECT_EQ(quotas.GetUsedVersions(), 7);
    TKsQuotaCommit none;
    // A bracket begun on null accepts Finish and does nothing.
    none.Begin(nullptr);
    none.Finish(7);
    EXPECT_EQ(quotas.GetPendingVersions(), 2);
}
