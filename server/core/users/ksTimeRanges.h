#pragma once
// The passive-backup windows of one user: ranges of the week in which backups that the
// server schedules for the user may run. A user without any range may run at all times.
//
// Moments are local-clock seconds since 1970 (the wire's form); only their time of day and
// day of the week count. Days are numbered Monday 0 ... Sunday 6.

#include <cstdint>
#include <vector>

#include "ksClock.h"
#include "ksLockObject.h"
#include "ksUserRecords.h"

inline constexpr int32_t kKsDaysPerWeek = 7;

// The time of day of a local-clock moment, in seconds 0 to 86399 (also before 1970).
int32_t LocalSecondOfDay(int64_t Seconds);
// The day of the week of a local-clock moment: Monday 0 ... Sunday 6.
int32_t LocalDayOfWeek(int64_t Seconds);
// The day set of the catalog's day flags: bit d is day d; bits above 6 are dropped.
uint8_t DbFlagsToDaySet(int32_t Flags);

// One window: a set of days and a time of day at which it starts and ends.
class TKsTimeRange {
public:
    // Start and End are local-clock moments of which only the time of day counts.
    TKsTimeRange(uint8_t Days, int64_t Start, int64_t End, int64_t Id);

    // Whether the time of day SecondOfDay on day DayIndex lies in the window. A window whose
    // start hour is after its end hour runs past midnight and excludes both of its bounds;
    // any other window includes them. The day is the moment's own day, also for the part of
    // a window that lies after midnight. A day index outside 0 to 6 is never in the set.
    bool Contains(int32_t DayIndex, int32_t SecondOfDay) const;

    int64_t Id() const { return FId; }
    uint8_t Days() const { return FDays; }
    int32_t StartSecond() const { return FStart; }
    int32_t EndSecond() const { return FEnd; }

private:
    uint8_t FDays;
    int32_t FStart; // seconds of the day
    int32_t FEnd;
    int64_t FId;
};

// The ranges sorted by id; an id is held once.
class TKsTimeRangesBase {
public:
    // False, adding nothing, when the id is present.
    bool Add(const TKsTimeRange& Range);
    void Clear() { FItems.clear(); }
    size_t Count() const { return FItems.size(); }
    const TKsTimeRange& Item(size_t Index) const { return FItems[Index]; }
    // The first range, in id order, that holds the moment; nullptr when none.
    const TKsTimeRange* FindMatchingTimeRange(int32_t DayIndex, int32_t SecondOfDay) const;

private:
    std::vector<TKsTimeRange> FItems;
};

// One user's ranges. Every operation holds the object's lock for its whole run.
class TKsTimeRanges : public TKsLockObject {
public:
    // Adds the catalog records in order (DbFlagsToDaySet of Day, StartHour, EndHour, ID); a
    // record whose id is already held is skipped.
    void LoadFromStructs(const TKsTimeRangeStructs& Items);
    // The ranges become exactly those of the records, in one hold of the lock, so a reader
    // sees either the old set or the new one.
    void Replace(const TKsTimeRangeStructs& Items);
    bool AddRange(uint8_t Days, int64_t Start, int64_t End, int64_t Id);
    void Clear();
    size_t Count();

    // True when there is no range or some range holds the moment.
    bool IsAllowed(int32_t DayIndex, TDateTime Time);
    // The same for a local-clock moment in seconds since 1970.
    bool IsAllowedAt(int64_t LocalSeconds);

private:
    // Lock held.
    void AddStructs(const TKsTimeRangeStructs& Items) KS_REQUIRES(this);
    bool IsAllowedNoLock(int32_t DayIndex, int32_t SecondOfDay) const KS_REQUIRES(this);

    TKsTimeRangesBase FRanges KS_GUARDED_BY(this);
};
