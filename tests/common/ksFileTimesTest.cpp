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
