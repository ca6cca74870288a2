/*
 * Writes a date as French text in one left-to-right scan of the pattern. The value is decoded
 * once; quoted text is then copied, runs of token letters are replaced by numbers or by names from
 * the fixed tables, and other characters pass through.
 */
#include "ksClockFormat.h"

#include <algorithm>
#include <array>

#include "ksText.h"

namespace {

// Fixed French names, whatever the host's regional settings say.
const std::array<const char*, 7> kDayNames = {
    "dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi",
};
// The c and e after \xe9 are escaped too, because a hex escape would take them in as further
// digits.
const std::array<const char*, 12> kMonthNames = {
    "janvier", "f\xe9vrier", "mars",      "avril",   "mai",      "juin",
    "juillet", "ao\xfbt",    "septembre", "octobre", "novembre", "d\xe9\x63\x65mbre",
};

// 0 for Sunday.
size_t DayOfWeek(const TKsDateTimeParts& Parts)
{
    // Without its time the date encodes to a whole number, so the cast below loses nothing.
    TKsDateTimeParts midnight = Parts;
    midnight.Hour = midnight.Minute = midnight.Second = midnight.Millisecond = 0;
    // Day 0 (1899-12-30) was a Saturday.
    const auto days = static_cast<int64_t>(EncodeDateTime(midnight));
    // Day 2, 1900-01-01, gives 8 % 7 = 1, lundi. The second modulo keeps days before day 0 in
    // range: -7 gives 6, samedi.
    return static_cast<size_t>(((days + 6) % 7 + 7) % 7);
}

// The length of the run of C at Pattern[At].
size_t RunLength(const std::string& Pattern, size_t At, char C)
{
    size_t end = At;
    // Setting bit 0x20 folds ASCII capitals, so C must be passed in lower case.
    while (end < Pattern.size() && (Pattern[end] | 0x20) == C) {
        ++end;
    }
    return end - At;
}

} // namespace

std::string FormatFrenchDateTime(const std::string& Pattern, TDateTime Value)
{
    const TKsDateTimeParts p = DecodeDateTime(Value);
    std::string text;
    size_t at = 0;
    while (at < Pattern.size()) {
        const char c = Pattern[at];
        if (c == '"' || c == '\'') {
            const size_t close = Pattern.find(c, at + 1);
            // An unclosed quote runs to the end of the pattern; the position then passes the end
            // and stops the loop.
            const size_t end = close == std::string::npos ? Pattern.size() : close;
            text.append(Pattern, at + 1, end - at - 1);
            at = end + 1;
            continue;
        }
        const char token = static_cast<char>(c | 0x20);
        const size_t run = token == 'd' || token == 'm' || token == 'y' || token == 'h' || token == 'n' || token == 's'
                               ? RunLength(Pattern, at, token)
                               : 0;
        if (run == 0) {
            text += c;
            ++at;
            continue;
        }
        // Four letters name the day or the month; a longer run starts a new token after them.
        const size_t used = run >= 4 && (token == 'd' || token == 'm' || token == 'y') ? 4 : std::min<size_t>(run, 2);
        const bool wide = used >= 2;
        switch (token) {
        case 'd':
            text += used == 4 ? std::string(kDayNames[DayOfWeek(p)]) : Format(wide ? "%02d" : "%d", p.Day);
            break;
        case 'm':
            text += used == 4 ? std::string(kMonthNames[static_cast<size_t>(p.Month - 1)])
                              : Format(wide ? "%02d" : "%d", p.Month);
            break;
        case 'y':
            // A single y also writes two digits.
            text += used == 4 ? Format("%04d", p.Year) : Format("%02d", p.Year % 100);
            break;
        case 'h':
            text += Format(wide ? "%02d" : "%d", p.Hour);
            break;
        case 'n':
            text += Format(wide ? "%02d" : "%d", p.Minute);
            break;
        default:
            text += Format(wide ? "%02d" : "%d", p.Second);
            break;
        }
        // Only the letters used are skipped: "ddd" on the 4th writes "04", then "4".
        at += used;
    }
    return text;
}
