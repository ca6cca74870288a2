/*
 * Turns values into the console's short French texts and tells whether a text is UTF-8 beyond
 * plain ASCII. FormatTimeAgo goes from the shortest span to the longest, each test relying on the
 * ones before it.
 */
#include "ksConsoleWording.h"

#include <cmath>
#include <cstdint>
#include <fmt/printf.h>

#include "ksText.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerHour = 3600 * kMsPerSecond;

// Whole milliseconds between two date-times, without sign. Counting in milliseconds first
// keeps a difference of exactly 60 seconds from coming out as 59.999... seconds.
int64_t MillisecondsBetween(TDateTime A, TDateTime B)
{
    return std::llround(std::fabs(A - B) * kSecondsPerDay * kMsPerSecond);
}

} // namespace

std::string FormatTimeAgo(TDateTime Then, TDateTime Now)
{
    const int64_t ms = MillisecondsBetween(Then, Now);
    const int64_t seconds = ms / kMsPerSecond;
    const int64_t hours = ms / kMsPerHour;
    if (seconds < 60) {
        return "Il y a moins d'une minute";
    }
    if (seconds < 3600) {
        // Halves go to the even neighbour: 90 s and 150 s both give 2.
        const auto minutes = static_cast<int>(std::nearbyint(static_cast<double>(seconds) / 60.0));
        return fmt::sprintf("Il y a environ %d minute(s)", minutes);
    }
    // Below four hours the elapsed time wins over the calendar: at 01:00, 23:00 of the evening
    // before gives 2 hours, not "Hier".
    if (hours < 4) {
        return fmt::sprintf("Il y a environ %d heure(s)", static_cast<int>(hours));
    }
    // The whole part of a TDateTime is its day, so this is the midnight that began today.
    const TDateTime midnight = std::floor(Now);
    if (Then > midnight) {
        return "Aujourd'hui";
    }
    const int64_t h = MillisecondsBetween(Then, midnight) / kMsPerHour;
    if (h < 24) {
        return "Hier";
    }
    if (h < 48) {
        return "Avant hier";
    }
    // Hours run back from midnight: 10:00 three days ago is 62 hours before it, and 62 / 24 + 1
    // gives 3.
    return fmt::sprintf("Il y a environ %d jour(s)", static_cast<int>(h / 24 + 1));
}

std::string ObjectIdCaption(int64_t Id)
{
    return FormatShown(kObjectIdCaption, Id);
}

std::string YesNoText(bool Value)
{
    return Value ? "Oui" : "Non";
}

bool KsShownDetail::IsUtf8Name(std::string_view Text)
{
    bool beyondAscii = false;
    for (const char c : Text) {
        // The cast matters where char is signed: byte 0xC3 would be negative and never reach 0x80.
        beyondAscii = beyondAscii || static_cast<unsigned char>(c) >= 0x80;
    }
    // Plain ASCII gives false even though it is valid UTF-8.
    return beyondAscii && IsValidUtf8(Text);
}
