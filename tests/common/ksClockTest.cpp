#include "ksClock.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

TEST(ClockTest, DateTimeAndSecondsConvert)
{
    struct Case {
        TKsDateTimeParts Parts;
        int64_t Seconds;
        const char* Text;
    };
    const Case cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 0, "01/01/1970"},
        {{2026, 12, 13, 14, 27, 37, 0}, 1797172057, "13/12/2026 14:27:37"},
        {{2000, 2, 29, 0, 0, 1, 0}, 951782401, "29/02/2000 00:00:01"},
        {{1969, 12, 31, 23, 59, 59, 0}, -1, "31/12/1969 23:59:59"},
        {{2106, 2, 7, 6, 28, 16, 0}, 4294967296LL, "07/02/2106 06:28:16"},
    };
    for (const Case& c : cases) {
        const TDateTime value = EncodeDateTime(c.Parts);
        EXPECT_EQ(DateTimeToLocalSeconds(value), c.Seconds) << c.Text;
        EXPECT_EQ(FormatDateTimeDefault(LocalSecondsToDateTime(c.Seconds)), c.Text);
        const TKsDateTimeParts back = DecodeDateTime(LocalSecondsToDateTime(c.Seconds));
        EXPECT_EQ(back.Year, c.Parts.Year);
        EXPECT_EQ(back.Second, c.Parts.Second);
    }
    EXPECT_DOUBLE_EQ(LocalSecondsToDateTime(0), 25569.0);
}

TEST(ClockTest, MillisecondsDecodeWithoutSpillingIntoTheNextSecond)
{
    const TDateTime almostMidnight = EncodeDateTime({2024, 3, 31, 23, 59, 59, 999});
    const TKsDateTimeParts parts = DecodeDateTime(almostMidnight);
    EXPECT_EQ(parts.Day, 31);
    EXPECT_EQ(parts.Second, 59);
    EXPECT_EQ(parts.Millisecond, 999);
}

TEST(ClockTest, LocalSecondsFollowTheZone)
{
    // Tests run with TZ set; the local clock is UTC time plus the zone's offset.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int64_t expected = static_cast<int64_t>(now) + local.tm_gmtoff;
    EXPECT_LE(std::llabs(LocalNowSeconds() - expected), 2);
    EXPECT_LE(std::llabs(DateTimeToLocalSeconds(Now()) - expected), 2);
}
