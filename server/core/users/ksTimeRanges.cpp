/*
 * Decides whether a moment of the local week falls into one of a user's windows. Moments are
 * reduced to a weekday and a second of the day, and each window is tested against that pair. The
 * unlocked collection keeps windows sorted by id, and the class around it adds the lock and the
 * rule that no windows means no restriction.
 */
#include "ksTimeRanges.h"

#include <algorithm>

namespace {

constexpr int64_t kSecondsPerHour = 3600;

// 1970-01-01 was a Thursday (day 3 when Monday is 0).
constexpr int64_t kEpochDayOfWeek = 3;

// C++ division truncates toward zero, which would put moments before 1970 on the wrong day. For -1
// / 86400 the quotient is 0 with remainder -1, and the correction makes it -1.
int64_t FloorDiv(int64_t Value, int64_t Divisor)
{
    int64_t quotient = Value / Divisor;
    if ((Value % Divisor) != 0 && ((Value < 0) != (Divisor < 0))) {
        --quotient;
    }
    return quotient;
}

} // namespace

int32_t LocalSecondOfDay(int64_t Seconds)
{
    // For -1 this gives -1 + 86400 = 86399, the last second of the day before the epoch.
    return static_cast<int32_t>(Seconds - FloorDiv(Seconds, kSecondsPerDay) * kSecondsPerDay);
}

int32_t LocalDayOfWeek(int64_t Seconds)
{
    const int64_t day = FloorDiv(Seconds, kSecondsPerDay);
    const int64_t index = (day + kEpochDayOfWeek) % kKsDaysPerWeek;
    // The remainder keeps the sign of a negative day: day -4 gives (-4 + 3) % 7 = -1, which
    // becomes 6, a Sunday.
    return static_cast<int32_t>(index < 0 ? index + kKsDaysPerWeek : index);
}

uint8_t DbFlagsToDaySet(int32_t Flags)
{
    return static_cast<uint8_t>(Flags & 0x7F);
}

TKsTimeRange::TKsTimeRange(uint8_t Days, int64_t Start, int64_t End, int64_t Id)
    : FDays(static_cast<uint8_t>(Days & 0x7F)), FStart(LocalSecondOfDay(Start)), FEnd(LocalSecondOfDay(End)), FId(Id)
{
}

bool TKsTimeRange::Contains(int32_t DayIndex, int32_t SecondOfDay) const
{
    bool inside;
    // Only the hours are compared. For 22:00 to 06:00, 22 > 6 selects the wrapping test: 23:00
    // (82800 > 79200) and 02:00 (7200 < 21600) are inside, 12:00 is not.
    if (FStart / kSecondsPerHour > FEnd / kSecondsPerHour) {
        inside = SecondOfDay < FEnd || SecondOfDay > FStart;
    } else {
        inside = FStart <= SecondOfDay && SecondOfDay <= FEnd;
    }
    // The index must be checked before it is used as a shift count below, since a negative shift
    // is undefined.
    if (!inside || DayIndex < 0 || DayIndex >= kKsDaysPerWeek) {
        return false;
    }
    return ((FDays >> DayIndex) & 1u) != 0;
}

bool TKsTimeRangesBase::Add(const TKsTimeRange& Range)
{
    // Finds the first item whose id is not smaller, which is either the duplicate or the place
    // where inserting keeps the order.
    const auto position = std::lower_bound(FItems.begin(), FItems.end(), Range.Id(),
                                           [](const TKsTimeRange& Item, int64_t Id) { return Item.Id() < Id; });
    if (position != FItems.end() && position->Id() == Range.Id()) {
        return false;
    }
    FItems.insert(position, Range);
    return true;
}

const TKsTimeRange* TKsTimeRangesBase::FindMatchingTimeRange(int32_t DayIndex, int32_t SecondOfDay) const
{
    for (const TKsTimeRange& range : FItems) {
        if (range.Contains(DayIndex, SecondOfDay)) {
            // The pointer leads into the vector, so it holds only until the ranges next change.
            return &range;
        }
    }
    return nullptr;
}

void TKsTimeRanges::AddStructs(const TKsTimeRangeStructs& Items)
{
    for (const TKsTimeRangeStruct& item : Items) {
        FRanges.Add(TKsTimeRange(DbFlagsToDaySet(item.Day), item.StartHour, item.EndHour, item.ID));
    }
}

void TKsTimeRanges::LoadFromStructs(const TKsTimeRangeStructs& Items)
{
    TKsLockGuard guard(*this);
    AddStructs(Items);
}

void TKsTimeRanges::Replace(const TKsTimeRangeStructs& Items)
{
    // The new set is built before the lock is taken, so readers wait only for the move. Of records
    // sharing an id, the first wins.
    TKsTimeRangesBase ranges;
    for (const TKsTimeRangeStruct& item : Items) {
        ranges.Add(TKsTimeRange(DbFlagsToDaySet(item.Day), item.StartHour, item.EndHour, item.ID));
    }
    TKsLockGuard guard(*this);
    FRanges = std::move(ranges);
}

bool TKsTimeRanges::AddRange(uint8_t Days, int64_t Start, int64_t End, int64_t Id)
{
    TKsLockGuard guard(*this);
    return FRanges.Add(TKsTimeRange(Days, Start, End, Id));
}

void TKsTimeRanges::Clear()
{
    TKsLockGuard guard(*this);
    FRanges.Clear();
}

size_t TKsTimeRanges::Count()
{
    TKsLockGuard guard(*this);
    return FRanges.Count();
}

bool TKsTimeRanges::IsAllowedNoLock(int32_t DayIndex, int32_t SecondOfDay) const
{
    return FRanges.Count() == 0 || FRanges.FindMatchingTimeRange(DayIndex, SecondOfDay) != nullptr;
}

bool TKsTimeRanges::IsAllowed(int32_t DayIndex, TDateTime Time)
{
    // Only the time of day is taken from Time; the weekday is whatever the caller passes in
    // DayIndex.
    const int32_t second = LocalSecondOfDay(DateTimeToLocalSeconds(Time));
    TKsLockGuard guard(*this);
    return IsAllowedNoLock(DayIndex, second);
}

bool TKsTimeRanges::IsAllowedAt(int64_t LocalSeconds)
{
    const int32_t day = LocalDayOfWeek(LocalSeconds);
    const int32_t second = LocalSecondOfDay(LocalSeconds);
    TKsLockGuard guard(*this);
    return IsAllowedNoLock(day, second);
}
