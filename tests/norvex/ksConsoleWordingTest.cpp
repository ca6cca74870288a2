#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksConsoleWording.h"

namespace {

TDateTime At(int Year, int Month, int Day, int Hour, int Minute = 0, int Second = 0)
{
    return EncodeDateTime({Year, Month, Day, Hour, Minute, Second, 0});
}

constexpr double kSecond = 1.0 / 86400.0;

struct TAgoCase {
    const char* Name;
    TDateTime Then;
    TDateTime Now;
    std::string Expected;
};

TEST(ConsoleWordingTest, FormatTimeAgo)
{
    const TDateTime now = At(2024, 3, 14, 10);
    const TAgoCase cases[] = {
        {"same instant", now, now, "Il y a moins d'une minute"},
        {"59 s", now - 59 * kSecond, now, "Il y a moins d'une minute"},
        {"60 s", now - 60 * kSecond, now, "Il y a environ 1 minute(s)"},
        {"90 s, half to even", now - 90 * kSecond, now, "Il y a environ 2 minute(s)"},
        {"150 s, half to even", now - 150 * kSecond, now, "Il y a environ 2 minute(s)"},
        {"3599 s", now - 3599 * kSecond, now, "Il y a environ 60 minute(s)"},
        {"3 h 59", now - (3 * 3600 + 59 * 60) * kSecond, now, "Il y a environ 3 heure(s)"},
        {"5 min ahead", now + 300 * kSecond, now, "Il y a environ 5 minute(s)"},
        {"05:00 same day", At(2024, 3, 14, 5), now, "Aujourd'hui"},
        {"6 h ahead", now + 6 * 3600 * kSecond, now, "Aujourd'hui"},
        {"23:00 the day before", At(2024, 3, 13, 23), now, "Hier"},
        {"midnight itself", At(2024, 3, 14, 0), At(2024, 3, 14, 23), "Hier"},
        {"08:00 two days before", At(2024, 3, 12, 8), now, "Avant hier"},
        {"08:00 three days before", At(2024, 3, 11, 8), now, "Il y a environ 3 jour(s)"},
        {"across a month", At(2024, 2, 28, 12), now, "Il y a environ 15 jour(s)"},
    };
    for (const TAgoCase& c : cases) {
        EXPECT_EQ(FormatTimeAgo(c.Then, c.Now), c.Expected) << c.Name;
    }
}

TEST(ConsoleWordingTest, YesNoText)
{
    EXPECT_EQ(YesNoText(true), "Oui");
    EXPECT_EQ(YesNoText(false), "Non");
}

// The dates the wrappers send: the console's date-time as the gateway's local seconds.
TEST(ConsoleWordingTest, DateTimeToGatewaySeconds)
{
    const struct {
        TDateTime Value;
        int64_t Seconds;
    } cases[] = {
        {25569.0, 0},
        {25569.0 + kSecond, 1},
        {25569.0 - kSecond, -1},
        {At(2024, 3, 14, 10), 1710410400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeToLocalSeconds(c.Value), c.Seconds) << c.Value;
        EXPECT_EQ(DateTimeToLocalSeconds(LocalSecondsToDateTime(c.Seconds)), c.Seconds);
    }
}

} // namespace
