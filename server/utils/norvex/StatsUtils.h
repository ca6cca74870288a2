#pragma once
// The activity chart: one line of activity per day or per week over the operations history,
// drawn for every operation on the main window's statistics page and for one user's in the
// user dialog (through a filter). The points come from ActivityChartPoints, a plain function
// over the records (any thread); FillActivityChart draws them (GUI thread).
//
// The history must be sorted newest first (index 0), as the history view keeps it; the chart
// runs from the oldest period on the left to the newest on the right.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksHistoryView.h"
#include "liblinkgateintf.h"

class QChart;

// Granularity.
inline constexpr uint8_t kChartDays = 0;
inline constexpr uint8_t kChartWeeks = 1;

// Value kinds, in the order of the statistics page's list: operations counted, files handled
// (deleted + updated + in error), files added or changed, files deleted, files in error.
inline constexpr uint8_t kChartOperations = 0;
inline constexpr uint8_t kChartFilesHandled = 1;
inline constexpr uint8_t kChartFilesUpdated = 2;
inline constexpr uint8_t kChartFilesDeleted = 3;
inline constexpr uint8_t kChartFilesInError = 4;

// The history's ActionClass of a backup.
inline constexpr uint8_t kBackupOperation = 0;

// Called with Accept preset to true; clearing it leaves the item out. An empty filter
// accepts every item.
using THistoryFilter = std::function<void(const TKsActionsHistoryStruct& Item, bool& Accept)>;

struct TKsChartPoint {
    std::string Label; // "dd/mm/yyyy"
    double Value = 0;

    bool operator==(const TKsChartPoint&) const = default;
};

bool AcceptHistoryItem(const TKsActionsHistoryStruct& Item, const THistoryFilter& Filter);
// Whether the operation did something that stays: not abandoned (kTransactionAborted: an
// attempt the server refused before it opened, or a run rolled back whole).
bool IsDoneOperation(const TKsActionsHistoryStruct& Item);
// An operation's value for ValueKind; 0 for an unknown kind and for an abandoned operation
// (it is no transaction, and its files were not kept). Files added count a backup's updated
// files only.
int64_t HistoryItemValue(uint8_t ValueKind, const TKsActionsHistoryStruct& Item);
// Days: B lies on A's calendar day. Weeks: A and B have the same ISO 8601 week number (the
// years are not compared). Any other granularity: false.
bool SamePeriod(uint8_t Granularity, TDateTime A, TDateTime B);
// D plus one day, or plus seven; D itself for any other granularity.
TDateTime NextPeriod(uint8_t Granularity, TDateTime D);
// Walks Index down to the nearest accepted item at or below it: false when none is.
bool FindAcceptedItem(const TKsActionsHistoryStructs& History, const THistoryFilter& Filter, ptrdiff_t& Index);
// The ISO 8601 week number of D's date, 1 to 53.
int IsoWeekNumber(TDateTime D);

// The chart's points, oldest period first. Accepted operations of one period add up into one
// point labelled with the date of the newest of them; a rejected item ends the group, so
// accepted items of the same period after it make a second point with the same label. The
// periods without an operation between two points give points of 0, labelled one period
// apart from the older point's date. For weeks the filling stops at the first date whose week
// number is the newer point's, which across a gap of more than a year comes before that week.
// A history out of order, or an unknown granularity, gives no zero points where the walk
// would never reach the next operation's period.
std::vector<TKsChartPoint> ActivityChartPoints(const TKsActionsHistoryStructs& History, uint8_t Granularity,
                                               const THistoryFilter& Filter, uint8_t ValueKind);

// The category labels of Points, one per point and no two alike: the second point of a label
// gets " (2)" after it, the third " (3)".
std::vector<std::string> DistinctChartLabels(const std::vector<TKsChartPoint>& Points);

// Draws the points on Chart: every series of the chart removed, one line series titled
// "Lala", its points shown (one period is a point), left out of the legend, the points added
// at once, a category axis of their distinct labels (DistinctChartLabels), written upright,
// spanning every point, and whole-number ticks on the value axis.
void FillActivityChart(QChart* Chart, const TKsActionsHistoryStructs& History, uint8_t Granularity,
                       const THistoryFilter& Filter, uint8_t ValueKind);
