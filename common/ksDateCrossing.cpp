/*
 * Converts dates between one side's clock and a session's frame. A scope object installs a
 * crossing in a thread-local pointer, and the KsSessionDate functions send each known date through
 * it. The client's crossing holds one zone offset, fixed at login, and goes by way of the UTC
 * instant in both directions.
 */
#include "ksDateCrossing.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "ksFileTimes.h"

namespace {

thread_local const TKsDateCrossing* GCrossing = nullptr;

// Whole seconds since 1970 at or before Value.
int64_t FloorSeconds(TDateTime Value)
{
    // A whole second stored as a fraction of a day can come out a hair low, say 99.9999997; the
    // added microsecond keeps floor from giving 98 or 99 where 100 is meant.
    return static_cast<int64_t>(std::floor((Value - kUnixDateDelta) * static_cast<double>(kSecondsPerDay) + 1e-6));
}

int64_t ZoneOffsetAt(int64_t Instant)
{
    return FileTimeToLocalSeconds(Instant) - Instant;
}

} // namespace

TKsDateCrossingScope::TKsDateCrossingScope(const TKsDateCrossing* Crossing) : FPrevious(GCrossing)
{
    GCrossing = Crossing;
}

TKsDateCrossingScope::~TKsDateCrossingScope()
{
    // Scopes on a thread must end in the reverse order of their making, or an outer crossing is
    // put back too early.
    GCrossing = FPrevious;
}

const TKsDateCrossing* TKsDateCrossingScope::Current()
{
    return GCrossing;
}

int64_t KsSessionDateToWire(int64_t Seconds)
{
    return GCrossing == nullptr || Seconds <= 0 ? Seconds : GCrossing->ToWire(Seconds);
}

int64_t KsSessionDateFromWire(int64_t Seconds)
{
    return GCrossing == nullptr || Seconds <= 0 ? Seconds : GCrossing->FromWire(Seconds);
}

TDateTime KsSessionDateToWire(TDateTime Value)
{
    if (GCrossing == nullptr || Value <= kUnixDateDelta) {
        return Value;
    }
    return LocalSecondsToDateTime(GCrossing->ToWire(FloorSeconds(Value)));
}

TDateTime KsSessionDateFromWire(TDateTime Value)
{
    if (GCrossing == nullptr || Value <= kUnixDateDelta) {
        return Value;
    }
    return LocalSecondsToDateTime(GCrossing->FromWire(FloorSeconds(Value)));
}

TKsClientDateFrame TKsClientDateFrame::OfLoginReading(int64_t LoginReading)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The offsets in force a day around the reading cover any change of the zone near it.
    const int64_t candidates[] = {LoginReading - ZoneOffsetAt(LoginReading - kSecondsPerDay),
                                  LoginReading - ZoneOffsetAt(LoginReading + kSecondsPerDay)};
    bool found = false;
    int64_t nearest = 0;
    for (const int64_t instant : candidates) {
        // Each candidate is checked by reading the zone back at that instant. When clocks go from
        // +7200 to +3600, a reading in the repeated hour passes with both offsets, giving instants
        // 3600 seconds apart, and the one closer to now wins.
        if (FileTimeToLocalSeconds(instant) != LoginReading) {
            continue;
        }
        if (!found || std::llabs(instant - now) < std::llabs(nearest - now)) {
            nearest = instant;
            found = true;
        }
    }
    return TKsClientDateFrame(found ? LoginReading - nearest : ZoneOffsetAt(now));
}

TKsClientDateFrame TKsClientDateFrame::OfNow()
{
    return TKsClientDateFrame(ZoneOffsetAt(static_cast<int64_t>(std::time(nullptr))));
}

int64_t TKsClientDateFrame::ToWire(int64_t Seconds) const
{
    if (Seconds <= 0) {
        return Seconds;
    }
    // With a login offset of 7200, a winter reading of 12:00 taken at +3600 is 11:00 UTC and
    // travels as 13:00; FromWire takes 7200 off again and reads 12:00.
    return LocalSecondsToFileTime(Seconds) + FZoneOffset;
}

int64_t TKsClientDateFrame::FromWire(int64_t Seconds) const
{
    if (Seconds <= 0) {
        return Seconds;
    }
    return FileTimeToLocalSeconds(Seconds - FZoneOffset);
}
