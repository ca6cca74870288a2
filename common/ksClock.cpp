/*
 * Reads the clock and moves dates between second counts, TDateTime values and calendar parts. Now
 * and UtcNow split one reading into seconds and milliseconds and build on LocalSecondsToDateTime.
 * Decoding and encoding pass through whole days since 1970, which the two civil-date helpers turn
 * into year, month and day and back.
 */
#include "ksClock.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "ksText.h"

namespace {

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as months 10 and 11 of the previous year, which puts the leap day
    // at the year's end. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306,
    // and the result is 0.
    y -= m <= 2;
    // Integer division truncates toward zero, so negative years are shifted first to round down:
    // year -1 gives era -1 and year of era 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing: day 1460, the last of the first four
    // years, gives 1459 / 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

} // namespace

int64_t LocalNowSeconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The offset is the one in force at this instant, daylight saving included.
    return static_cast<int64_t>(now) + local.tm_gmtoff;
}

TDateTime Now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const int64_t localSeconds = static_cast<int64_t>(seconds) + local.tm_gmtoff;
    return LocalSecondsToDateTime(localSeconds) + static_cast<double>(ms) / (kSecondsPerDay * 1000.0);
}

TDateTime UtcNow()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return LocalSecondsToDateTime(ms / 1000) + static_cast<double>(ms % 1000) / (kSecondsPerDay * 1000.0);
}

int64_t DateTimeToLocalSeconds(TDateTime Value)
{
    // Rounded because most seconds have no exact fraction of a day in a double; truncation could
    // lose one.
    return static_cast<int64_t>(std::llround((Value - kUnixDateDelta) * kSecondsPerDay));
}

TDateTime LocalSecondsToDateTime(int64_t Seconds)
{
    return static_cast<double>(Seconds) / kSecondsPerDay + kUnixDateDelta;
}

TKsDateTimeParts DecodeDateTime(TDateTime Value)
{
    // Work in whole milliseconds so that 23:59:59.9995 does not decode as second 60.
    double wholeDays = std::trunc(Value);
    // The sign is dropped from the fraction: -1.25 is day -1 at 06:00, that is 1899-12-29 06:00.
    auto ms = static_cast<int64_t>(std::llround(std::fabs(Value - wholeDays) * kSecondsPerDay * 1000.0));
    // Rounding can fill a whole day: 1.999999999999 gives 86,400,000 ms, which becomes day 2 at
    // midnight.
    if (ms >= kSecondsPerDay * 1000) {
        ms -= kSecondsPerDay * 1000;
        wholeDays += Value < 0 ? -1 : 1;
    }
    TKsDateTimeParts parts;
    CivilFromDays(static_cast<int64_t>(wholeDays) - static_cast<int64_t>(kUnixDateDelta), parts.Year, parts.Month,
                  parts.Day);
    parts.Hour = static_cast<int>(ms / 3600000);
    parts.Minute = static_cast<int>(ms / 60000 % 60);
    parts.Second = static_cast<int>(ms / 1000 % 60);
    parts.Millisecond = static_cast<int>(ms % 1000);
    return parts;
}

TDateTime EncodeDateTime(const TKsDateTimeParts& Parts)
{
    const int64_t days =
        DaysFromCivil(Parts.Year, static_cast<unsigned>(Parts.Month), static_cast<unsigned>(Parts.Day)) +
        static_cast<int64_t>(kUnixDateDelta);
    const double time = (Parts.Hour * 3600000.0 + Parts.Minute * 60000.0 + Parts.Second * 1000.0 + Parts.Millisecond) /
                        (kSecondsPerDay * 1000.0);
    // Before day 0 the time is subtracted, to match DecodeDateTime: 1899-12-29 06:00 gives -1.25.
    return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

std::string FormatDateTimeDefault(TDateTime Value)
{
    const TKsDateTimeParts p = DecodeDateTime(Value);
    std::string text = Format("%02d/%02d/%04d", p.Day, p.Month, p.Year);
    // Milliseconds count here though they are not printed, so half a second past midnight still
    // shows 00:00:00.
    if (p.Hour != 0 || p.Minute != 0 || p.Second != 0 || p.Millisecond != 0) {
        text += Format(" %02d:%02d:%02d", p.Hour, p.Minute, p.Second);
    }
    return text;
}
