#include "ksFileTimes.h"

#include <gtest/gtest.h>

TEST(FileTimes, FileTimesTakeTheOffsetOfTheirOwnInstant)
{
    // Under Europe/Paris (the tests' zone): +1 h in winter, +2 h in summer; 2024-10-27 02:30
    // is read twice (00:30 and 01:30 UTC) and 2024-03-31 02:30 never happens.
    struct Case {
        const char* Name;
        int64_t FileTime;
        int64_t LocalSeconds;
        int64_t BackTo; // the file time the local seconds convert back to
    };
    const Case cases[] = {
        {"winter", 1705320000, 1705320000 + 3600, 1705320000},
        {"summer", 1721044800, 1721044800 + 7200, 1721044800},
        {"repeated hour, first reading", 1729989000, 1729989000 + 7200, 1729989000},
        {"repeated hour, second reading", 1729992600, 1729992600 + 3600, 1729989000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToLocalSeconds(c.FileTime), c.LocalSeconds) << c.Name;
        EXPECT_EQ(LocalSecondsToFileTime(c.LocalSeconds), c.BackTo) << c.Name;
    }
    // A skipped local time is read with the winter offset: 02:30 local is 01:30 UTC.
    EXPECT_EQ(LocalSecondsToFileTime(1711852200), 1711848600);
}

TEST(FileTimes, TheLatestReadingOfTheClockIsTheEndOfARepeatedHoursFirstPass)
{
    // Europe/Paris: summer time ends 2024-10-27 at 01:00 UTC, when the clock goes from 03:00
    // back to 02:00; its first pass of 02:00-03:00 is 00:00-01:00 UTC.
    constexpr int64_t kEnd = 1729990800;                  // 01:00 UTC
    constexpr int64_t kLastOfFirstPass = kEnd - 1 + 7200; // 02:59:59 local
    struct Case {
        const char* Name;
        int64_t FileTime;
        int64_t Latest;
    };
    const Case cases[] = {
        {"a winter day", 1705320000, 1705320000 + 3600},
        {"a summer day", 1721044800, 1721044800 + 7200},
        {"the first pass", kEnd - 1800, kEnd - 1800 + 7200},
        {"the first second of the second pass", kEnd, kLastOfFirstPass},
        {"the second pass", kEnd + 1800, kLastOfFirstPass},
        {"the last second of the second pass", kEnd + 3599, kLastOfFirstPass},
        {"after the repeated hour", kEnd + 3600, kEnd + 3600 + 3600},
        {"later that day", kEnd + 20 * 3600, kEnd + 20 * 3600 + 3600},
        // Summer time beginning skips an hour: nothing is repeated.
        {"after the skipped hour", 1711850400, 1711850400 + 7200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LatestLocalSecondsUntil(c.FileTime), c.Latest) << c.Name;
    }
}
