#include "ksFileTimes.h"

#include <algorithm>
#include <ctime>

namespace {

// The zone offset (seconds east of UTC) in force at the UTC instant Time.
int64_t ZoneOffsetAt(int64_t Time)
{
    const auto instant = static_cast<std::time_t>(Time);
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

} // namespace

int64_t FileTimeToLocalSeconds(int64_t FileTime)
{
    return FileTime + ZoneOffsetAt(FileTime);
}

int64_t LocalSecondsToFileTime(int64_t LocalSeconds)
{
    // The offsets in force a day around the value cover any change of the zone near it: an
    // instant t is a reading of LocalSeconds when t plus its own offset gives it back.
    const int64_t before = ZoneOffsetAt(LocalSeconds - kSecondsPerDay);
    const int64_t after = ZoneOffsetAt(LocalSeconds + kSecondsPerDay);
    const int64_t first = LocalSeconds - std::max(before, after);
    const int64_t second = LocalSeconds - std::min(before, after);
    if (ZoneOffsetAt(first) == LocalSeconds - first) {
        return first;
    }
    if (ZoneOffsetAt(second) == LocalSeconds - second) {
        return second;
    }
    return LocalSeconds - before;
}

int64_t LatestLocalSecondsUntil(int64_t FileTime)
{
    const int64_t reading = FileTimeToLocalSeconds(FileTime);
    int64_t before = FileTime - kSecondsPerDay;
    const int64_t offsetBefore = ZoneOffsetAt(before);
    if (offsetBefore <= ZoneOffsetAt(FileTime)) {
        return reading;
    }
    // The last instant still on the earlier offset: the clock showed its reading just before
    // it was put back.
    int64_t after = FileTime;
    while (after - before > 1) {
        const int64_t middle = before + (after - before) / 2;
        (ZoneOffsetAt(middle) == offsetBefore ? before : after) = middle;
    }
    return std::max(reading, before + offsetBefore);
}

TDateTime LatestLocalNow()
{
    return LocalSecondsToDateTime(LatestLocalSecondsUntil(std::time(nullptr)));
}

TDateTime FileTimeToDateTime(int64_t FileTime)
{
    return LocalSecondsToDateTime(FileTimeToLocalSeconds(FileTime));
}

timespec DateTimeToFileTime(TDateTime Value)
{
    timespec time{};
    time.tv_sec = static_cast<time_t>(LocalSecondsToFileTime(DateTimeToLocalSeconds(Value)));
    return time;
}
