/*
 * Checks the conversions between calendar parts, TDateTime and local seconds, then the text made
 * from a date, by default and by French pattern. A TDateTime counts days from 1899-12-30 with the
 * time as a fraction, while local seconds count from 1970 on the local clock, so most checks cross
 * from one scale to the other and back.
 */
#include "ksClock.h"
#include "ksClockFormat.h"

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
    // The edges: the epoch itself, a leap day, one second before the epoch, and 2 to the 32nd,
    // which no longer fits 32 bits. At midnight the default text is the date alone.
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
    // 25569 is the number of days from 1899-12-30 to 1970-01-01.
    EXPECT_DOUBLE_EQ(LocalSecondsToDateTime(0), 25569.0);
}

TEST(ClockTest, MillisecondsDecodeWithoutSpillingIntoTheNextSecond)
{
    // One millisecond short of 1 April: a day fraction held in a double is inexact, and rounding
    // it up to a whole second would change the day and the month.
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
    // The clock is read separately on each side, so up to two seconds of difference are allowed.
    EXPECT_LE(std::llabs(LocalNowSeconds() - expected), 2);
    EXPECT_LE(std::llabs(DateTimeToLocalSeconds(Now()) - expected), 2);
}

TEST(ClockTest, FrenchDateTimePatterns)
{
    // Day, month, hour, minute and second are all single digits, so that "d" and "dd" give
    // different texts.
    const TDateTime march4 = EncodeDateTime({2024, 3, 4, 9, 5, 7, 0});
    // Minutes are "n", as "m" is the month. Letters count in either case, text in either kind of
    // quote is copied, an unclosed quote runs to the end, and "ddddd" splits into "dddd" and "d".
    const struct {
        const char* Pattern;
        const char* Expected;
    } cases[] = {
        {"dddd dd mmmm yyyy, hh\"h\" nn", "lundi 04 mars 2024, 09h 05"},
        {"dddd dd mmmm yyyy: ", "lundi 04 mars 2024: "},
        {"hh\"h\" nn", "09h 05"},
        {"dd/mm/yyyy", "04/03/2024"},
        {"dddd d mmmm yyyy, hh:nn ", "lundi 4 mars 2024, 09:05 "},
        {"d/m/yy h:n:s ss", "4/3/24 9:5:7 07"},
        {"'dd' \"mm\" DD MM", "dd mm 04 03"},
        {"ddddd", "lundi4"},
        {"\"unclosed", "unclosed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFrenchDateTime(c.Pattern, march4), c.Expected) << c.Pattern;
    }

    // The names are Latin-1 bytes. The "c" and "e" of the last one are escaped too, because a hex
    // escape swallows every hex digit after it.
    const char* const months[] = {"janvier", "f\xe9vrier", "mars",      "avril",   "mai",      "juin",
                                  "juillet", "ao\xfbt",    "septembre", "octobre", "novembre", "d\xe9\x63\x65mbre"};
    for (int month = 1; month <= 12; ++month) {
        EXPECT_EQ(FormatFrenchDateTime("mmmm", EncodeDateTime({2021, month, 15, 0, 0, 0, 0})), months[month - 1]);
    }
    // 2024-03-03 was a Sunday; the week goes on from there, and before 1899-12-30 too.
    const char* const days[] = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
    for (int day = 0; day < 7; ++day) {
        EXPECT_EQ(FormatFrenchDateTime("dddd", EncodeDateTime({2024, 3, 3 + day, 12, 0, 0, 0})), days[day]);
    }
    EXPECT_EQ(FormatFrenchDateTime("dddd dd/mm/yyyy", EncodeDateTime({1899, 12, 29, 0, 0, 0, 0})),
              "vendredi 29/12/1899");
}
