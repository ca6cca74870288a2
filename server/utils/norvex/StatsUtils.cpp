#include "StatsUtils.h"

#include <QBarCategoryAxis>
#include <QChart>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <map>

#include "ksClockFormat.h"
#include "ksConsoleWording.h"
#include "ksQtText.h"
#include "ksText.h"

namespace {

TDateTime StartOf(const TKsActionsHistoryStruct& Item)
{
    return LocalSecondsToDateTime(Item.StartDate);
}

std::string PointLabel(TDateTime D)
{
    return FormatFrenchDateTime("dd/mm/yyyy", D);
}

// The day's number since 1899-12-30 (a Saturday), the time of day dropped.
int64_t DayNumber(TDateTime D)
{
    return static_cast<int64_t>(std::floor(D));
}

// A step of 1, 2 or 5 times a power of ten, whole, giving about five ticks up to Top.
double WholeTickStep(double Top)
{
    const double rough = Top / 5;
    if (rough <= 1) {
        return 1;
    }
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= rough) {
            return factor * power;
        }
    }
    return 10 * power;
}

} // namespace

bool AcceptHistoryItem(const TKsActionsHistoryStruct& Item, const THistoryFilter& Filter)
{
    bool accept = true;
    if (Filter) {
        Filter(Item, accept);
    }
    return accept;
}

bool IsDoneOperation(const TKsActionsHistoryStruct& Item)
{
    return Item.TransactionEnd != kTransactionAborted;
}

int64_t HistoryItemValue(uint8_t ValueKind, const TKsActionsHistoryStruct& Item)
{
    if (!IsDoneOperation(Item)) {
        return 0;
    }
    switch (ValueKind) {
    case kChartOperations:
        return 1;
    case kChartFilesHandled:
        return Item.Deleted + Item.Updated + Item.Erroneous;
    case kChartFilesUpdated:
        // A restore's updated files are files written back on the client, not files added.
        return Item.ActionClass == kBackupOperation ? Item.Updated : 0;
    case kChartFilesDeleted:
        return Item.Deleted;
    case kChartFilesInError:
        return Item.Erroneous;
    default:
        return 0;
    }
}

int IsoWeekNumber(TDateTime D)
{
    const int64_t day = DayNumber(D);
    // 1 Monday ... 7 Sunday; day 0 was a Saturday. The week belongs to the year of its Thursday.
    const int64_t weekDay = ((day % 7) + 7 + 5) % 7 + 1;
    const int64_t thursday = day + (4 - weekDay);
    const TKsDateTimeParts parts = DecodeDateTime(static_cast<TDateTime>(thursday));
    const int64_t firstOfYear = DayNumber(EncodeDateTime({parts.Year, 1, 1, 0, 0, 0, 0}));
    return static_cast<int>((thursday - firstOfYear) / 7 + 1);
}

bool SamePeriod(uint8_t Granularity, TDateTime A, TDateTime B)
{
    switch (Granularity) {
    case kChartDays: {
        const double dayStart = std::floor(A);
        return B >= dayStart && B < dayStart + 1;
    }
    case kChartWeeks:
        return IsoWeekNumber(A) == IsoWeekNumber(B);
    default:
        return false;
    }
}

TDateTime NextPeriod(uint8_t Granularity, TDateTime D)
{
    switch (Granularity) {
    case kChartDays:
        return D + 1;
    case kChartWeeks:
        return D + 7;
    default:
        return D;
    }
}

bool FindAcceptedItem(const TKsActionsHistoryStructs& History, const THistoryFilter& Filter, ptrdiff_t& Index)
{
    while (!AcceptHistoryItem(History[static_cast<size_t>(Index)], Filter)) {
        if (Index == 0) {
            return false;
        }
        --Index;
    }
    return true;
}

std::vector<TKsChartPoint> ActivityChartPoints(const TKsActionsHistoryStructs& History, uint8_t Granularity,
                                               const THistoryFilter& Filter, uint8_t ValueKind)
{
    std::vector<TKsChartPoint> points;
    auto at = [&History](ptrdiff_t Index) -> const TKsActionsHistoryStruct& {
        return History[static_cast<size_t>(Index)];
    };
    ptrdiff_t index = static_cast<ptrdiff_t>(History.size()) - 1;
    while (index >= 0) {
        if (!FindAcceptedItem(History, Filter, index)) {
            break;
        }
        int64_t sum = HistoryItemValue(ValueKind, at(index));
        TDateTime d = StartOf(at(index));
        while (index - 1 >= 0 && AcceptHistoryItem(at(index - 1), Filter) &&
               SamePeriod(Granularity, d, StartOf(at(index - 1)))) {
            --index;
            sum += HistoryItemValue(ValueKind, at(index));
            d = StartOf(at(index));
        }
        points.push_back({PointLabel(d), static_cast<double>(sum)});

        --index;
        if (index < 0 || !FindAcceptedItem(History, Filter, index)) {
            break;
        }
        const TDateTime next = StartOf(at(index));
        // Walking forward from d never reaches the period of an older operation, nor any
        // period when periods are unknown: no zero points then, rather than no end.
        const bool reachable = (Granularity == kChartDays || Granularity == kChartWeeks) && next >= d;
        while (reachable && !SamePeriod(Granularity, d, next)) {
            d = NextPeriod(Granularity, d);
            if (SamePeriod(Granularity, d, next)) {
                break;
            }
            points.push_back({PointLabel(d), 0});
        }
    }
    return points;
}

std::vector<std::string> DistinctChartLabels(const std::vector<TKsChartPoint>& Points)
{
    std::vector<std::string> labels;
    labels.reserve(Points.size());
    std::map<std::string, int> seen;
    for (const TKsChartPoint& point : Points) {
        const int count = ++seen[point.Label];
        labels.push_back(count == 1 ? point.Label : FormatShown("%s (%d)", point.Label, count));
    }
    return labels;
}

void FillActivityChart(QChart* Chart, const TKsActionsHistoryStructs& History, uint8_t Granularity,
                       const THistoryFilter& Filter, uint8_t ValueKind)
{
    const std::vector<TKsChartPoint> points = ActivityChartPoints(History, Granularity, Filter, ValueKind);

    Chart->removeAllSeries();
    // The axes stay from one fill to the next, their labels and range replaced.
    QBarCategoryAxis* categories = nullptr;
    QValueAxis* counts = nullptr;
    for (QAbstractAxis* axis : Chart->axes()) {
        if (categories == nullptr && (categories = qobject_cast<QBarCategoryAxis*>(axis)) != nullptr) {
            continue;
        }
        if (counts == nullptr && (counts = qobject_cast<QValueAxis*>(axis)) != nullptr) {
            continue;
        }
        Chart->removeAxis(axis);
        delete axis;
    }
    if (categories == nullptr) {
        categories = new QBarCategoryAxis(Chart);
        // Upright, a date has the chart's height for itself: across, a day's narrow column
        // cuts it to "09/...".
        categories->setLabelsAngle(-90);
        Chart->addAxis(categories, Qt::AlignBottom);
    }
    if (counts == nullptr) {
        counts = new QValueAxis(Chart);
        counts->setTickType(QValueAxis::TicksDynamic);
        counts->setTickAnchor(0);
        counts->setLabelFormat(QStringLiteral("%d"));
        Chart->addAxis(counts, Qt::AlignLeft);
    }

    auto* series = new QLineSeries(Chart);
    series->setName(QStringLiteral("Lala"));
    // A line needs two periods: the points show the activity of a single one too (a new
    // server's first day).
    series->setPointsVisible(true);
    QList<QPointF> values;
    QStringList labels;
    values.reserve(static_cast<qsizetype>(points.size()));
    labels.reserve(static_cast<qsizetype>(points.size()));
    double top = 0;
    for (const TKsChartPoint& point : points) {
        values.append(QPointF(static_cast<double>(values.size()), point.Value));
        top = std::max(top, point.Value);
    }
    // The axis keeps one category per distinct label: a day split in two points must not give
    // its second point a category of the first's, which would draw it off the plot.
    for (const std::string& label : DistinctChartLabels(points)) {
        labels.append(TextToQString(label));
    }
    // One replace: the chart redraws once for the whole line.
    series->replace(values);
    Chart->addSeries(series);
    for (QLegendMarker* marker : Chart->legend()->markers(series)) {
        marker->setVisible(false);
    }
    // With its one line left out the legend would be an empty frame.
    Chart->legend()->setVisible(false);

    // An empty list given to setCategories changes nothing that is drawn: the dates of the
    // criterion shown before would stay under an empty line. Cleared first, they go.
    categories->clear();
    categories->setCategories(labels);
    if (!labels.isEmpty()) {
        categories->setRange(labels.front(), labels.back());
    }
    series->attachAxis(categories);
    // The top of the axis is a whole step above the highest point: a point on the plot's edge
    // has half its mark drawn outside it.
    const double step = WholeTickStep(std::max(top, 1.0));
    counts->setRange(0, (std::floor(std::max(top, 1.0) / step) + 1) * step);
    counts->setTickInterval(step);
    series->attachAxis(counts);
}
