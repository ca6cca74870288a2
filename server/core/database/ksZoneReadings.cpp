#include "ksZoneReadings.h"

#include <algorithm>
#include <ctime>

#include "ksClock.h"

namespace {

int64_t ZoneOffsetAt(int64_t Instant)
{
    const auto seconds = static_cast<std::time_t>(Instant);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local.tm_gmtoff;
}

} // namespace

std::vector<TKsZonePeriod> ZonePeriods(int64_t From, int64_t To)
{
    // Zones change their offset at most every few hours: an hourly walk meets each change,
    // which a halving then finds to the second.
    std::vector<TKsZonePeriod> periods{{0, ZoneOffsetAt(From)}};
    for (int64_t at = From; at < To;) {
        const int64_t next = std::min(To, at + 3600);
        if (ZoneOffsetAt(next) != periods.back().Offset) {
            int64_t before = at; // same offset as the period
            int64_t after = next;
            while (after - before > 1) {
                const int64_t middle = before + (after - before) / 2;
                (ZoneOffsetAt(middle) == periods.back().Offset ? before : after) = middle;
            }
            periods.back().End = after + periods.back().Offset;
            periods.push_back({0, ZoneOffsetAt(after)});
        }
        at = next;
    }
    return periods;
}

int64_t ZoneOffsetOfReading(const std::vector<TKsZonePeriod>& Periods, int64_t Reading)
{
    for (size_t index = 0; index + 1 < Periods.size(); ++index) {
        if (Reading < Periods[index].End) {
            return Periods[index].Offset;
        }
    }
    return Periods.back().Offset;
}

int64_t LocalReadingToInstant(int64_t Reading)
{
    // A reading is less than a day from its instant in any zone.
    return Reading - ZoneOffsetOfReading(ZonePeriods(Reading - kSecondsPerDay, Reading + kSecondsPerDay), Reading);
}
