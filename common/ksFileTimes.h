#pragma once
// File times and the local clock. A file time is what stat gives: UTC seconds since
// 1970-01-01. The kernel keeps and sends local-clock seconds (ksClock.h), so each file time
// is converted with the zone offset in force at its own instant, not the offset of now.

#include <cstdint>
#include <ctime>

#include "ksClock.h"

// Local-clock seconds cannot tell apart the two readings of the hour repeated when summer
// time ends: such a value goes back to the first (earlier) instant. A value inside the hour
// skipped when summer time begins is read with the offset in force before the change. Every
// other instant round-trips exactly.
int64_t FileTimeToLocalSeconds(int64_t FileTime);
int64_t LocalSecondsToFileTime(int64_t LocalSeconds);

// A file time as a date of the local clock, and such a date back as the file time that
// utimensat takes (whole seconds).
TDateTime FileTimeToDateTime(int64_t FileTime);
timespec DateTimeToFileTime(TDateTime Value);

// The latest local-clock seconds the clock has shown up to the instant FileTime: its reading
// then, except while it repeats an hour it has shown already (it was put back during the day
// before), when it is the last second of that hour's first reading. What is dated by the local
// clock and already happened is dated no later than this, whichever reading of the hour it
// took.
int64_t LatestLocalSecondsUntil(int64_t FileTime);
// The same as a date, up to now.
TDateTime LatestLocalNow();
