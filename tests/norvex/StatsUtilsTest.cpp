/*
 * Checks how a history of operations becomes the activity chart. The history, newest first, is
 * grouped by day or ISO week into points ordered oldest first, with empty periods filled in with
 * zero; those points are then labelled and drawn as one line on a Qt chart. The early tests check
 * the points and the period arithmetic as plain values, while the later ones fill a real chart and
 * read back its series and axes. Operations are built from short tuples, so the position of each
 * number in a case matters.
 */
#include <gtest/gtest.h>

#include <QBarCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <string>
#include <vector>

#include "StatsUtils.h"
#include "ksClock.h"
#include "ksQtTestSupport.h"

namespace {

// Cases fill this by position: {2024, 3, 1, 9, 3, 10, 2} is 1 March 2024 at 9:00 with 3 files
// deleted, 10 updated and 2 in error, by user 1. A ninth field left out means user 1, so a case
// that needs another user must write the three counts first.
struct TOp {
    int Year, Month, Day, Hour;
    int64_t Deleted = 0, Updated = 0, Erroneous = 0;
    int64_t UserID = 1;
};

TKsActionsHistoryStruct Operation(const TOp& Op)
{
    // Value initialisation leaves ActionClass and TransactionEnd at 0, which the figures count as
    // a completed backup; a test that needs another outcome sets these fields afterwards.
    TKsActionsHistoryStruct item{};
    // The hour is a local one, so the day an operation falls on does not depend on the time zone
    // of the machine running the tests.
    item.StartDate = DateTimeToLocalSeconds(EncodeDateTime({Op.Year, Op.Month, Op.Day, Op.Hour, 0, 0, 0}));
    item.EndDate = item.StartDate + 60;
    item.Deleted = Op.Deleted;
    item.Updated = Op.Updated;
    item.Erroneous = Op.Erroneous;
    item.UserID = Op.UserID;
    return item;
}

// The history as the history view keeps it: newest first.
TKsActionsHistoryStructs NewestFirst(const std::vector<TOp>& Ops)
{
    TKsActionsHistoryStructs history;
    for (const TOp& op : Ops) {
        history.push_back(Operation(op));
    }
    // Cases may list operations in reading order, since the order the chart code expects is made
    // here. Operations with the same start have no fixed order among themselves.
    std::sort(history.begin(), history.end(), [](const auto& A, const auto& B) { return A.StartDate > B.StartDate; });
    return history;
}

// A filter answers through Accept, and both of these set it whatever it held before. A null
// filter, used in most cases, accepts every operation.
const THistoryFilter kUserOne = [](const TKsActionsHistoryStruct& Item, bool& Accept) { Accept = Item.UserID == 1; };
const THistoryFilter kNone = [](const TKsActionsHistoryStruct&, bool& Accept) { Accept = false; };

TEST(StatsUtilsTest, PointsOfTheHistory)
{
    // Expected points run oldest first, the reverse of the history. Filling happens only between
    // accepted operations: two on 1 March and one on 4 March give 2, 0, 0, 1, while rejected
    // operations at either end add no points. A period whose operations have a value of zero still
    // keeps its point, as in the month's end case, which also crosses 29 February. In the weekly
    // case, 4 and 5 updated files add up to 9 under 07/03, the newest date of that week.
    const struct {
        const char* Name;
        std::vector<TOp> Ops;
        uint8_t Granularity;
        THistoryFilter Filter;
        uint8_t ValueKind;
        std::vector<TKsChartPoint> Expected;
    } cases[] = {
        {"empty history", {}, kChartDays, nullptr, kChartOperations, {}},
        {"nothing accepted", {{2024, 3, 1, 9}, {2024, 3, 4, 9}}, kChartDays, kNone, kChartOperations, {}},
        {"two days with no operation between",
         {{2024, 3, 1, 9}, {2024, 3, 1, 17}, {2024, 3, 4, 10}},
         kChartDays,
         nullptr,
         kChartOperations,
         {{"01/03/2024", 2}, {"02/03/2024", 0}, {"03/03/2024", 0}, {"04/03/2024", 1}}},
        {"files handled add up",
         {{2024, 3, 1, 9, 3, 10, 2}},
         kChartDays,
         nullptr,
         kChartFilesHandled,
         {{"01/03/2024", 15}}},
        {"a month's end",
         {{2024, 2, 28, 23}, {2024, 3, 1, 0}},
         kChartDays,
         nullptr,
         kChartFilesInError,
         {{"28/02/2024", 0}, {"29/02/2024", 0}, {"01/03/2024", 0}}},
        // Weeks 10 and 13 of 2024; the empty weeks count from the newest operation of week 10.
        {"empty weeks seven days apart",
         {{2024, 3, 4, 9, 0, 4}, {2024, 3, 7, 9, 0, 5}, {2024, 3, 26, 9, 0, 1}},
         kChartWeeks,
         nullptr,
         kChartFilesUpdated,
         {{"07/03/2024", 9}, {"14/03/2024", 0}, {"21/03/2024", 0}, {"26/03/2024", 1}}},
        // Week 10 of 2023, then week 13 of 2024: the filling stops at week 13 of 2023.
        {"a weekly gap longer than a year",
         {{2023, 3, 8, 9}, {2024, 3, 27, 9}},
         kChartWeeks,
         nullptr,
         kChartOperations,
         {{"08/03/2023", 1}, {"15/03/2023", 0}, {"22/03/2023", 0}, {"27/03/2024", 1}}},
        // A rejected operation between two accepted ones of the same day ends the group.
        {"a rejected item splits a day",
         {{2024, 3, 1, 8, 1}, {2024, 3, 1, 9, 0, 0, 0, 2}, {2024, 3, 1, 10, 2}, {2024, 3, 2, 10, 4}},
         kChartDays,
         kUserOne,
         kChartFilesDeleted,
         {{"01/03/2024", 1}, {"01/03/2024", 2}, {"02/03/2024", 4}}},
        {"rejected at both ends",
         {{2024, 3, 1, 8, 0, 0, 0, 2}, {2024, 3, 2, 9}, {2024, 3, 5, 9, 0, 0, 0, 2}},
         kChartDays,
         kUserOne,
         kChartOperations,
         {{"02/03/2024", 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActivityChartPoints(NewestFirst(c.Ops), c.Granularity, c.Filter, c.ValueKind), c.Expected) << c.Name;
    }
}

TEST(StatsUtilsTest, ValueKindsAndPeriods)
{
    const TKsActionsHistoryStruct item = Operation({2024, 3, 1, 9, 3, 10, 2});
    // Indexed by value kind: one operation, 3 + 10 + 2 = 15 files handled, 10 updated, 3 deleted,
    // 2 in error. The sixth entry is a kind that does not exist, which must count 0.
    const int64_t expected[] = {1, 15, 10, 3, 2, 0};
    for (uint8_t kind = 0; kind < 6; ++kind) {
        EXPECT_EQ(HistoryItemValue(kind, item), expected[kind]) << int(kind);
    }

    // ISO weeks start on Monday and belong to the year that holds their Thursday. So Sunday 3
    // January 2021 is still in week 53 of 2020, and Monday 30 December 2024 is already in week 1
    // of 2025.
    const struct {
        TKsDateTimeParts Date;
        int Week;
    } weeks[] = {
        {{2021, 1, 3}, 53},   {{2021, 1, 4}, 1},  {{2024, 12, 30}, 1},
        {{2026, 12, 31}, 53}, {{2024, 3, 4}, 10}, {{1970, 1, 1}, 1},
    };
    for (const auto& w : weeks) {
        EXPECT_EQ(IsoWeekNumber(EncodeDateTime(w.Date)), w.Week)
            << w.Date.Year << "-" << w.Date.Month << "-" << w.Date.Day;
    }

    // 4 March 2024 is a Monday, so its week runs to Sunday the 10th, and the 11th opens the next
    // one.
    const TDateTime monday = EncodeDateTime({2024, 3, 4, 9, 5, 0, 0});
    EXPECT_TRUE(SamePeriod(kChartDays, monday, EncodeDateTime({2024, 3, 4, 0, 0, 0, 0})));
    EXPECT_FALSE(SamePeriod(kChartDays, monday, EncodeDateTime({2024, 3, 5, 0, 0, 0, 0})));
    EXPECT_TRUE(SamePeriod(kChartWeeks, monday, EncodeDateTime({2024, 3, 10, 23, 0, 0, 0})));
    EXPECT_FALSE(SamePeriod(kChartWeeks, monday, EncodeDateTime({2024, 3, 11, 0, 0, 0, 0})));
    // With an unknown granularity a moment is not even in the same period as itself, and the next
    // period is the same date again. A loop that steps until it reaches a period would therefore
    // never arrive by itself; the next test covers that.
    EXPECT_FALSE(SamePeriod(2, monday, monday));
    EXPECT_EQ(NextPeriod(2, monday), monday);
}

// Neither a history out of order nor an unknown granularity may keep the walk from ending.
TEST(StatsUtilsTest, AWalkThatCannotReachTheNextPeriodEnds)
{
    TKsActionsHistoryStructs reversed = NewestFirst({{2024, 3, 1, 9}, {2024, 3, 4, 9}});
    // The oldest operation is now where the newest should be. The walk meets 4 March first and
    // cannot reach 1 March by stepping forward, so it gives both points with no filling between
    // them.
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(ActivityChartPoints(reversed, kChartDays, nullptr, kChartOperations),
              (std::vector<TKsChartPoint>{{"04/03/2024", 1}, {"01/03/2024", 1}}));

    // Under granularity 7 no two operations share a period, so the two of 1 March stay separate
    // points and the days up to 4 March are not filled.
    const auto history = NewestFirst({{2024, 3, 1, 9}, {2024, 3, 1, 10}, {2024, 3, 4, 9}});
    EXPECT_EQ(ActivityChartPoints(history, 7, nullptr, kChartOperations),
              (std::vector<TKsChartPoint>{{"01/03/2024", 1}, {"01/03/2024", 1}, {"04/03/2024", 1}}));
}

TEST(StatsUtilsTest, FillActivityChartDrawsOneHiddenLine)
{
    QChart chart;
    const auto history = NewestFirst({{2024, 3, 1, 9}, {2024, 3, 1, 17}, {2024, 3, 4, 10}});
    // A second fill replaces the first line and its axes.
    FillActivityChart(&chart, history, kChartWeeks, nullptr, kChartOperations);
    // The first fill used weeks, so anything left over from it would show up as a second series,
    // extra axes or other labels in the checks below.
    FillActivityChart(&chart, history, kChartDays, nullptr, kChartOperations);

    ASSERT_EQ(chart.series().size(), 1);
    auto* series = qobject_cast<QLineSeries*>(chart.series().front());
    ASSERT_NE(series, nullptr);
    EXPECT_EQ(series->name(), QStringLiteral("Lala"));
    // The series name is not meant for the user, so its legend marker must stay hidden.
    for (QLegendMarker* marker : chart.legend()->markers(series)) {
        EXPECT_FALSE(marker->isVisible());
    }
    // x is the position of the point in the list, not a date; the category axis supplies the date
    // for each position.
    const QList<QPointF> expected = {{0, 2}, {1, 0}, {2, 0}, {3, 1}};
    EXPECT_EQ(series->points(), expected);

    ASSERT_EQ(chart.axes(Qt::Horizontal).size(), 1);
    auto* labels = qobject_cast<QBarCategoryAxis*>(chart.axes(Qt::Horizontal).front());
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels->categories(), (QStringList{"01/03/2024", "02/03/2024", "03/03/2024", "04/03/2024"}));
    ASSERT_EQ(chart.axes(Qt::Vertical).size(), 1);
    auto* counts = qobject_cast<QValueAxis*>(chart.axes(Qt::Vertical).front());
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->tickInterval(), 1.0);
    EXPECT_GE(counts->max(), 2.0);

    // An empty history still leaves one series on the chart, with no points in it.
    FillActivityChart(&chart, {}, kChartDays, nullptr, kChartOperations);
    ASSERT_EQ(chart.series().size(), 1);
    EXPECT_EQ(qobject_cast<QLineSeries*>(chart.series().front())->count(), 0);
    // Nothing of the chart shown before stays: no date under the empty line.
    EXPECT_TRUE(labels->categories().isEmpty());
    EXPECT_EQ(labels->count(), 0);
}

// The highest point is drawn inside the plot, below the axis's top, whether or not it falls
// on a tick.
TEST(StatsUtilsTest, TheHighestPointIsDrawnInsideThePlot)
{
    // The top is the first multiple of the step strictly above the highest point. With 5
    // operations and a step of 1 it is 6; with 10 and a step of 2 the point falls on a tick, so
    // the axis goes on to 12.
    struct TCase {
        int Operations; // on one day
        double Step;
        double Top;
    } const cases[] = {
        {1, 1, 2}, {5, 1, 6}, {6, 2, 8}, {7, 2, 8}, {10, 2, 12}, {50, 10, 60},
    };
    for (const TCase& c : cases) {
        // Identical operations on one day merge into a single point whose height is their number.
        const std::vector<TOp> days(static_cast<size_t>(c.Operations), TOp{2024, 3, 1, 9});
        QChart chart;
        FillActivityChart(&chart, NewestFirst(days), kChartDays, nullptr, kChartOperations);
        ASSERT_EQ(chart.axes(Qt::Vertical).size(), 1);
        auto* counts = qobject_cast<QValueAxis*>(chart.axes(Qt::Vertical).front());
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts->tickInterval(), c.Step) << c.Operations;
        EXPECT_EQ(counts->max(), c.Top) << c.Operations;
        EXPECT_GT(counts->max(), static_cast<double>(c.Operations)) << c.Operations;
    }
}

// What the figures count is what was done, under its name: an attempt the server refused (or a
// run rolled back whole) is no transaction and kept no file, and a restore's files written
// back are not files added.
TEST(StatsUtilsTest, FiguresCountWhatWasDone)
{
    struct TCase {
        const char* Name;
        uint8_t ActionClass;
        int32_t TransactionEnd;
        int64_t Expected[5]; // per value kind
    };
    // All cases share the same counts, 3 deleted, 10 updated and 2 in error, so only the class and
    // the outcome change the figures. A restore or a deletion shows 0 files updated yet still 15
    // handled, and a failed backup counts like a completed one; only the aborted outcome brings
    // every kind down to 0.
    const TCase cases[] = {
        {"a backup completed", 0, 0, {1, 15, 10, 3, 2}},
        {"a backup failed", 0, 1, {1, 15, 10, 3, 2}},
        {"an attempt refused", 0, kTransactionAborted, {0, 0, 0, 0, 0}},
        {"a restore", 1, 0, {1, 15, 0, 3, 2}},
        {"a restore refused", 1, kTransactionAborted, {0, 0, 0, 0, 0}},
        {"a deletion", 3, 0, {1, 15, 0, 3, 2}},
    };
    for (const TCase& c : cases) {
        // The item is built afresh for each case, so no class or outcome carries over from the one
        // before.
        TKsActionsHistoryStruct item = Operation({2024, 3, 1, 9, 3, 10, 2});
        item.ActionClass = c.ActionClass;
        item.TransactionEnd = c.TransactionEnd;
        for (uint8_t kind = 0; kind < 5; ++kind) {
            EXPECT_EQ(HistoryItemValue(kind, item), c.Expected[kind]) << c.Name << ", kind " << int(kind);
        }
    }

    // Seven runs opened over two days and two refused attempts: seven transactions.
    TKsActionsHistoryStructs history = NewestFirst({{2024, 3, 1, 8},
                                                    {2024, 3, 1, 9},
                                                    {2024, 3, 1, 10},
                                                    {2024, 3, 1, 11},
                                                    {2024, 3, 2, 8},
                                                    {2024, 3, 2, 9},
                                                    {2024, 3, 2, 10},
                                                    {2024, 3, 2, 11},
                                                    {2024, 3, 2, 12}});
    // Indexes count from the newest: 0 is 2 March at 12:00 and 5 is 1 March at 11:00. That takes
    // one operation from each day, leaving 4 of 5 and 3 of 4.
    history[0].TransactionEnd = kTransactionAborted;
    history[5].TransactionEnd = kTransactionAborted;
    EXPECT_EQ(ActivityChartPoints(history, kChartDays, nullptr, kChartOperations),
              (std::vector<TKsChartPoint>{{"01/03/2024", 3}, {"02/03/2024", 4}}));
}

// A day split by another user's run gives two points of one date: the axis names them apart,
// and every point is drawn inside the plot.
TEST(StatsUtilsTest, ASplitDayDrawsEveryPointInsideThePlot)
{
    // User 2's runs are rejected by the filter and cut the day into groups. In the second case 1
    // March gives three points, for 8:00, for 10:00 and for 12:00 with 13:00; two empty days and 4
    // March bring the total to six.
    const struct {
        const char* Name;
        std::vector<TOp> Ops;
        QStringList Categories;
    } cases[] = {
        {"one split",
         {{2024, 3, 1, 8}, {2024, 3, 1, 9, 0, 0, 0, 2}, {2024, 3, 1, 10}, {2024, 3, 2, 10}},
         {"01/03/2024", "01/03/2024 (2)", "02/03/2024"}},
        {"a day split twice, then days without a run",
         {{2024, 3, 1, 8},
          {2024, 3, 1, 9, 0, 0, 0, 2},
          {2024, 3, 1, 10},
          {2024, 3, 1, 11, 0, 0, 0, 2},
          {2024, 3, 1, 12},
          {2024, 3, 1, 13},
          {2024, 3, 4, 10},
          {2024, 3, 4, 11}},
         {"01/03/2024", "01/03/2024 (2)", "01/03/2024 (3)", "02/03/2024", "03/03/2024", "04/03/2024"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto history = NewestFirst(c.Ops);
        const std::vector<TKsChartPoint> points = ActivityChartPoints(history, kChartDays, kUserOne, kChartOperations);
        // Each point needs a label of its own, because QBarCategoryAxis drops repeated categories;
        // the axis would then have fewer places than the line has points, and the last points
        // would fall outside the plot.
        ASSERT_EQ(static_cast<qsizetype>(DistinctChartLabels(points).size()), c.Categories.size());

        // The view takes ownership of the chart, so both go at the end of each case.
        QChartView view(new QChart);
        view.resize(640, 420);
        FillActivityChart(view.chart(), history, kChartDays, kUserOne, kChartOperations);
        view.show();
        QChart& chart = *view.chart();
        // Positions mean nothing until the chart has been laid out, which happens once the view is
        // shown and events are processed.
        ASSERT_TRUE(WaitForGui([&chart] { return chart.plotArea().width() > 10 && chart.plotArea().height() > 10; }));
        auto* labels = qobject_cast<QBarCategoryAxis*>(chart.axes(Qt::Horizontal).front());
        ASSERT_NE(labels, nullptr);
        EXPECT_EQ(labels->categories(), c.Categories);
        auto* series = qobject_cast<QLineSeries*>(chart.series().front());
        ASSERT_NE(series, nullptr);
        ASSERT_EQ(series->count(), c.Categories.size());
        // A point on the plot's edge is inside it; half a pixel of rounding is allowed.
        const QRectF plot = chart.plotArea().adjusted(-0.5, -0.5, 0.5, 0.5);
        for (const QPointF& point : series->points()) {
            // Converts the point from axis values to chart coordinates, the same ones plotArea
            // uses.
            const QPointF at = chart.mapToPosition(point, series);
            EXPECT_TRUE(plot.contains(at)) << "point " << point.x() << " drawn at " << at.x() << "," << at.y()
                                           << " outside " << plot.left() << ".." << plot.right();
        }
    }
    // Repeats are counted over the whole list, not just between neighbours: the second 01/03/2024
    // gets its number although another date stands between them.
    EXPECT_EQ(DistinctChartLabels({{"01/03/2024", 1}, {"02/03/2024", 0}, {"01/03/2024", 2}}),
              (std::vector<std::string>{"01/03/2024", "02/03/2024", "01/03/2024 (2)"}));
}

// A new server's first day: every operation in one period is one point, which shows as a
// point (a line needs two); the date is written upright, whole.
TEST(StatsUtilsTest, OnePeriodShowsAsAPointWithItsWholeDate)
{
    QChart chart;
    // The two operations share 3 September, so they make one point at position 0 with height 2.
    FillActivityChart(&chart, NewestFirst({{2024, 9, 3, 9}, {2024, 9, 3, 17}}), kChartDays, nullptr, kChartOperations);
    ASSERT_EQ(chart.series().size(), 1);
    auto* series = qobject_cast<QLineSeries*>(chart.series().front());
    ASSERT_NE(series, nullptr);
    EXPECT_EQ(series->points(), (QList<QPointF>{{0, 2}}));
    EXPECT_TRUE(series->pointsVisible());
    auto* labels = qobject_cast<QBarCategoryAxis*>(chart.axes(Qt::Horizontal).front());
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels->categories(), QStringList{"03/09/2024"});
    // At -90 degrees the label takes its length from the height of the chart rather than from the
    // width of its category.
    EXPECT_EQ(labels->labelsAngle(), -90);
}

} // namespace
