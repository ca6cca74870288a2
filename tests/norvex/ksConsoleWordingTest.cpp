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

namespace {

// A name and the console's own text meet in one line: each piece reads as itself.
TEST(ConsoleWordingTest, FormatShownConvertsEachPieceAtItsOwnEdge)
{
    const char* const pattern = "La sauvegarde \"%s\" n'est pas valid\xE9\x65 (%d).";
    struct TCase {
        const char* Name;
        std::string Argument;
        std::string Expected;
    } const cases[] = {
        // Nothing to convert: the text keeps the system's own form.
        {"ASCII name", "Compta", "La sauvegarde \"Compta\" n'est pas valid\xE9\x65 (3)."},
        {"Latin-1 name", "Donn\xE9\x65s", "La sauvegarde \"Donn\xE9\x65s\" n'est pas valid\xE9\x65 (3)."},
        // A UTF-8 name: the whole line becomes UTF-8, the pattern converted once.
        {"UTF-8 name", "Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9",
         "La sauvegarde \"Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9\" n'est pas valid\xC3\xA9\x65 (3)."},
        {"name beyond Latin-1", "\xC5\x81\xC3\xB3\x64\xC5\xBA", // Łódź
         "La sauvegarde \"\xC5\x81\xC3\xB3\x64\xC5\xBA\" n'est pas valid\xC3\xA9\x65 (3)."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string shown = FormatShown(pattern, c.Argument, 3);
        EXPECT_EQ(shown, c.Expected);
        // Whatever its form, the display reads the name whole.
        EXPECT_NE(TextToUtf8(shown).find(TextToUtf8(c.Argument)), std::string::npos);
    }
    // Two names of both encodings in one text: each is converted on its own.
    EXPECT_EQ(FormatShown("%s (%s)", std::string("Donn\xC3\xA9\x65s"), std::string("/srv/\xE9t\xE9")),
              "Donn\xC3\xA9\x65s (/srv/\xC3\xA9t\xC3\xA9)");
}

} // namespace
