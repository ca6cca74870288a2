#pragma once
// Readings of the server's local clock and the instants they name in this process's zone. The
// catalog kept such readings before structure 20, and so did the exports written then: the
// upgrade and the import turn them into instants by one rule, period by period of the zone, a
// reading of an hour the clock repeats (summer time ending) taken as its first pass and one of
// an hour it skips (summer time starting) by the offset after the change.
//
// Readings and instants are whole seconds since 1970-01-01 00:00, a reading counted as if it
// were UTC.

#include <cstdint>
#include <vector>

// One period of the zone: a reading before End (and at or after the End of the period before)
// is Offset seconds ahead of UTC. The last period of a list has no end (End unused).
struct TKsZonePeriod {
    int64_t End = 0;
    int64_t Offset = 0;
};

// The periods of this process's zone over the instants [From, To], in order; at least one.
std::vector<TKsZonePeriod> ZonePeriods(int64_t From, int64_t To);

// The offset of Reading by Periods: that of the first period whose End it is before, else the
// last one's. Periods must span the reading's instant (see LocalReadingToInstant).
int64_t ZoneOffsetOfReading(const std::vector<TKsZonePeriod>& Periods, int64_t Reading);

// The instant Reading names in this process's zone.
int64_t LocalReadingToInstant(int64_t Reading);
