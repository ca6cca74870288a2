// Passive-backup windows: days of the week, inclusive and wrapping windows, their bounds to
// the second, duplicates and the reload of a user's ranges.

#include <gtest/gtest.h>

#include "ksTimeRanges.h"

namespace {

// A local-clock moment; 2026-12-14 is a Monday.
int64_t At(int Day, int Hour, int Minute = 0, int Second = 0)
{
    // The result counts seconds from midnight of 1970-01-01 on the local clock. It passes through
    // a TDateTime on the way, and the bound cases need that to be exact to the second: 07:59:59
    // and 08:00:00 get different answers.
    TKsDateTimeParts parts;
    parts.Year = 2026;
    parts.Month = 12;
    parts.Day = Day;
    parts.Hour = Hour;
    parts.Minute = Minute;
    parts.Second = Second;
    return DateTimeToLocalSeconds(EncodeDateTime(parts));
}

// Days of December 2026, to be passed to At.
constexpr int kMonday = 14;
constexpr int kTuesday = 15;
constexpr int kSunday = 20;

// A time of day on an unrelated date: only the time of day counts.
int64_t TimeOfDay(int Hour, int Minute = 0, int Second = 0)
{
    // The value is a full moment in 2001, far above 86400, so a range must cut its bounds down to
    // the second of the day. The command tests pass plain seconds since midnight, such as 8 *
    // 3600, and both forms must work.
    TKsDateTimeParts parts;
    parts.Year = 2001;
    parts.Month = 3;
    parts.Day = 7;
    parts.Hour = Hour;
    parts.Minute = Minute;
    parts.Second = Second;
    return DateTimeToLocalSeconds(EncodeDateTime(parts));
}

// The ID matters to the duplicate checks; the user id is the same in each row and no test here
// looks at it.
TKsTimeRangeStruct Row(int64_t Id, int32_t Day, int64_t Start, int64_t End)
{
    TKsTimeRangeStruct row{};
    row.ID = Id;
    row.UserID = 7;
    row.Day = Day;
    row.StartHour = Start;
    row.EndHour = End;
    return row;
}

// Bit n stands for the day that LocalDayOfWeek numbers n, Monday being 0: Tuesday is 1 << 1,
// Sunday 1 << 6.
constexpr int32_t kMondayBit = 0x01;
constexpr int32_t kTuesdayBit = 0x02;
constexpr int32_t kSundayBit = 0x40;

} // namespace

TEST(TimeRanges, DayOfWeekAndTimeOfDay)
{
    EXPECT_EQ(LocalDayOfWeek(0), 3); // 1970-01-01, a Thursday
    EXPECT_EQ(LocalDayOfWeek(At(kMonday, 0)), 0);
    EXPECT_EQ(LocalDayOfWeek(At(kMonday, 23, 59, 59)), 0);
    EXPECT_EQ(LocalDayOfWeek(At(kTuesday, 0)), 1);
    EXPECT_EQ(LocalDayOfWeek(At(kSunday, 12)), 6);
    // Moments before 1970 must round down. Plain C++ division gives -1 / 86400 = 0, which would
    // make this a Thursday, and -1 % 86400 is -1, not 86399.
    EXPECT_EQ(LocalDayOfWeek(-1), 2); // 1969-12-31, a Wednesday
    EXPECT_EQ(LocalSecondOfDay(-1), 86399);
    EXPECT_EQ(LocalSecondOfDay(At(kMonday, 10, 30, 5)), 10 * 3600 + 30 * 60 + 5);
}

TEST(TimeRanges, NoRangeAllowsEveryMoment)
{
    TKsTimeRanges ranges;
    // The zero is spelled int64_t{0} because a braced list needs one type throughout; a bare 0
    // would be an int and not compile.
    for (int64_t moment : {At(kMonday, 0), At(kTuesday, 13, 5), At(kSunday, 23, 59, 59), int64_t{0}}) {
        EXPECT_TRUE(ranges.IsAllowedAt(moment)) << moment;
    }
}

TEST(TimeRanges, TableOfMoments)
{
    struct TCase {
        const char* Name;
        int32_t Days;
        int64_t Start;
        int64_t End;
        int64_t Moment;
        bool Allowed;
    };
    // A window whose start is not after its end includes both bounds. One whose start is later
    // wraps and excludes both: a moment passes when it is after the start or before the end, on
    // the flagged day itself. So 22:00 to 06:00 on Monday leaves out Tuesday 02:00, and 10:30 to
    // 10:15 leaves out just the gap that holds 10:20.
    const TCase cases[] = {
        {"day window, inside", kMondayBit, TimeOfDay(8), TimeOfDay(18), At(kMonday, 12), true},
        {"day window, start bound", kMondayBit, TimeOfDay(8), TimeOfDay(18), At(kMonday, 8), true},
        {"day window, second before start", kMondayBit, TimeOfDay(8), TimeOfDay(18), At(kMonday, 7, 59, 59), false},
        {"day window, end bound", kMondayBit, TimeOfDay(8), TimeOfDay(18), At(kMonday, 18), true},
        {"day window, second after end", kMondayBit, TimeOfDay(8), TimeOfDay(18), At(kMonday, 18, 0, 1), false},
        {"day window, other day", kMondayBit, TimeOfDay(8), TimeOfDay(18), At(kTuesday, 10), false},
        {"wrapping, before midnight", kMondayBit, TimeOfDay(22), TimeOfDay(6), At(kMonday, 23), true},
        {"wrapping, last second of the day", kMondayBit, TimeOfDay(22), TimeOfDay(6), At(kMonday, 23, 59, 59), true},
        {"wrapping, start excluded", kMondayBit, TimeOfDay(22), TimeOfDay(6), At(kMonday, 22), false},
        {"wrapping, second after start", kMondayBit, TimeOfDay(22), TimeOfDay(6), At(kMonday, 22, 0, 1), true},
        {"wrapping, after midnight is the next day", kMondayBit, TimeOfDay(22), TimeOfDay(6), At(kTuesday, 2), false},
        {"wrapping, after midnight on its own day", kTuesdayBit, TimeOfDay(22), TimeOfDay(6), At(kTuesday, 2), true},
        {"wrapping, last second before the end", kTuesdayBit, TimeOfDay(22), TimeOfDay(6), At(kTuesday, 5, 59, 59),
         true},
        {"wrapping, end excluded", kTuesdayBit, TimeOfDay(22), TimeOfDay(6), At(kTuesday, 6), false},
        {"wrapping, midday outside", kTuesdayBit, TimeOfDay(22), TimeOfDay(6), At(kTuesday, 12), false},
        {"end minutes before start in one hour", 0x7F, TimeOfDay(10, 30), TimeOfDay(10, 15), At(kMonday, 10, 20),
         false},
        {"end minutes before start, at start", 0x7F, TimeOfDay(10, 30), TimeOfDay(10, 15), At(kMonday, 10, 30), false},
        {"Sunday is bit 6", kSundayBit, TimeOfDay(0), TimeOfDay(23, 59, 59), At(kSunday, 9), true},
        {"day flags above bit 6 dropped", 0x80, TimeOfDay(0), TimeOfDay(23, 59, 59), At(kMonday, 9), false},
        {"whole day, midnight", kMondayBit, TimeOfDay(0), TimeOfDay(23, 59, 59), At(kMonday, 0), true},
    };
    for (const TCase& c : cases) {
        // A new set for each case, since one range left from an earlier case could allow the
        // moment. A range without a usable day, as with 0x80, still counts as a range, so it
        // denies where an empty set would allow.
        TKsTimeRanges ranges;
        ranges.LoadFromStructs({Row(1, c.Days, c.Start, c.End)});
        EXPECT_EQ(ranges.IsAllowedAt(c.Moment), c.Allowed) << c.Name;
    }
}

TEST(TimeRanges, DayIndexOutsideTheWeekIsNeverInTheSet)
{
    // All seven days are set and 3600 is 01:00, inside the window, so only the day index can turn
    // the answer. As a shift count, -1 would be undefined in C++.
    TKsTimeRange range(0x7F, TimeOfDay(0), TimeOfDay(23), 1);
    EXPECT_TRUE(range.Contains(6, 3600));
    EXPECT_FALSE(range.Contains(7, 3600));
    EXPECT_FALSE(range.Contains(-1, 3600));
}

TEST(TimeRanges, IsAllowedTakesTheTimeOfADateTime)
{
    TKsTimeRanges ranges;
    ranges.AddRange(kMondayBit, TimeOfDay(8), TimeOfDay(18), 5);
    // The day comes from the first argument and the date's own weekday is ignored: this Tuesday
    // 09:00 passes as day 0 and fails as day 1.
    EXPECT_TRUE(ranges.IsAllowed(0, LocalSecondsToDateTime(At(kTuesday, 9))));
    EXPECT_FALSE(ranges.IsAllowed(1, LocalSecondsToDateTime(At(kTuesday, 9))));
    EXPECT_FALSE(ranges.IsAllowed(0, LocalSecondsToDateTime(At(kTuesday, 19))));
}

TEST(TimeRanges, AnyRangeMayAllowAndDuplicateIdsAreKeptOnce)
{
    TKsTimeRanges ranges;
    ranges.LoadFromStructs({Row(9, kTuesdayBit, TimeOfDay(8), TimeOfDay(9)),
                            Row(3, kMondayBit, TimeOfDay(8), TimeOfDay(9)),
                            Row(3, kSundayBit, TimeOfDay(0), TimeOfDay(23))});
    // Three rows but two ids: the first row with an id wins.
    EXPECT_EQ(ranges.Count(), 2u);
    EXPECT_TRUE(ranges.IsAllowedAt(At(kMonday, 8, 30)));
    EXPECT_TRUE(ranges.IsAllowedAt(At(kTuesday, 8, 30)));
    EXPECT_FALSE(ranges.IsAllowedAt(At(kSunday, 8, 30))); // the second row 3 was not kept
    // AddRange follows the same rule as the load and reports a known id by returning false.
    EXPECT_FALSE(ranges.AddRange(kSundayBit, TimeOfDay(0), TimeOfDay(23), 9));
}

TEST(TimeRanges, ReplaceAndClear)
{
    TKsTimeRanges ranges;
    ranges.LoadFromStructs({Row(1, kMondayBit, TimeOfDay(8), TimeOfDay(9))});
    ranges.Replace({Row(2, kTuesdayBit, TimeOfDay(8), TimeOfDay(9))});
    EXPECT_EQ(ranges.Count(), 1u);
    // Monday's window went with the replaced set; had the new row been added to it, this moment
    // would still be allowed.
    EXPECT_FALSE(ranges.IsAllowedAt(At(kMonday, 8, 30)));
    EXPECT_TRUE(ranges.IsAllowedAt(At(kTuesday, 8, 30)));
    ranges.Clear();
    EXPECT_EQ(ranges.Count(), 0u);
    // Monday 03:00 lay outside both earlier windows, so it can pass only because an empty set
    // restricts nothing.
    EXPECT_TRUE(ranges.IsAllowedAt(At(kMonday, 3)));
}
