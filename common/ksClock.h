#pragma once
// Dates of the system. Two forms:
// - TDateTime, the catalog's and the reports' form: days since 1899-12-30 as a double, the
//   fraction being the time of day;
// - local-clock seconds, the wire's and the export files' form: 64-bit seconds since
//   1970-01-01 00:00 of the local clock (time() plus the zone offset; nothing here converts
//   them between zones).
// Both are local-clock values, so converting between them is plain arithmetic. Which clock a
// stored date was read on is for its owner to say: the catalog keeps UTC instants, and an
// export names the clock of its run dates (ksBackupsExporter.h).

#include <cstdint>
#include <string>

using TDateTime = double;

// 1970-01-01 as a TDateTime.
inline constexpr double kUnixDateDelta = 25569.0;
inline constexpr int64_t kSecondsPerDay = 86400;

struct TKsDateTimeParts {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

// The local clock now.
int64_t LocalNowSeconds();
TDateTime Now();
// The clock now as UTC, in the same form (the catalog's dates of runs): no hour repeats and no
// change of zone moves it.
TDateTime UtcNow();

// (Value - 25569) * 86400, rounded to the nearest second; and back as Seconds / 86400 + 25569.
int64_t DateTimeToLocalSeconds(TDateTime Value);
TDateTime LocalSecondsToDateTime(int64_t Seconds);

// Calendar parts of a date-time and back (the proleptic Gregorian calendar; the time of a
// date before 1899-12-30 is the absolute fraction, as in the original).
TKsDateTimeParts DecodeDateTime(TDateTime Value);
TDateTime EncodeDateTime(const TKsDateTimeParts& Parts);

// "dd/mm/yyyy hh:nn:ss", the time left out at exactly midnight: the one default date and
// time text of the system.
std::string FormatDateTimeDefault(TDateTime Value);
