#include <gtest/gtest.h>

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <cstring>
#include <string>
#include <vector>

#include "EventDetailsFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "ksDialogs.h"
#include "ksHistorySheet.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"

namespace {

constexpr int64_t kHour = 3600;
const TDateTime kNow = EncodeDateTime({2024, 3, 4, 9, 5, 0, 0});
const int64_t kNowSeconds = DateTimeToLocalSeconds(kNow);

TKsActionsHistoryStruct Operation(int64_t ActionID, int64_t UserID, const char* Backup, int64_t Start, int32_t End,
                                  int64_t Errors)
{
    TKsActionsHistoryStruct item{};
    item.ActionID = ActionID;
    item.BackupID = 100 + ActionID;
    item.UserID = UserID;
    std::strncpy(item.BackupName, Backup, sizeof(item.BackupName) - 1);
    item.StartDate = Start;
    item.EndDate = Start + 30;
    item.TransactionEnd = End;
    item.Erroneous = Errors;
    return item;
}

class HistorySheetTest : public TKsQtTest {
protected:
    HistorySheetTest() : Scope(Dialogs)
    {
        TKsGroupStruct group{};
        group.GroupID = 7;
        std::strcpy(group.GroupDomain, "Compta");
        Form.Server.Groups = {group};
        TKsUserStruct anne = MakeUser(1, "anne", "Compta");
        anne.GroupID = 7;
        TKsUserStruct root = MakeUser(2, "rootadmin", "Compta");
        root.GroupID = 7;
        Form.Server.Users = {anne, root};
        // Newest first, as the loader leaves it; already fetched, so no request is made.
        Form.Server.History = {Operation(3, 1, "Docs", kNowSeconds - 1 * kHour, 0, 0),
                               Operation(2, 2, "Serveur", kNowSeconds - 23 * kHour, 1, 0),
                               Operation(1, 1, "Docs", kNowSeconds - 25 * kHour, 0, 2)};
        Form.Server.HistoryLoaded = true;
        Form.Server.Settings = ClosedPortSettings();
        Sheet.Clock = [] { return kNow; };
    }

    std::string Count() const { return ShownText(Sheet.lblDisplayedEventsCount->text()); }
    int Operations()
    {
        int count = 0;
        for (int day = 0; day < Sheet.Model().TopLevelCount(); ++day) {
            count += static_cast<int>(Sheet.Model().TopLevel(day)->Children.size());
        }
        return count;
    }
    int ChartPoints() const
    {
        const auto series = Form.ServerStatsChart->chart()->series();
        return series.size() == 1 ? static_cast<int>(qobject_cast<QLineSeries*>(series.front())->count()) : -1;
    }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TAppMainForm Form;
    THistorySheet& Sheet = *Form.tsLogSheet;
};

TEST_F(HistorySheetTest, FiltersRefillFromTheKeptHistory)
{
    EXPECT_TRUE(Sheet.rbOnlyFailure->isChecked());
    Sheet.cmbFilter->setCurrentIndex(kHistoryAllTime);
    EXPECT_EQ(Count(), "2 \xE9v\xE8nements affich\xE9s.");
    Sheet.rbOnlyFailure->click();
    EXPECT_EQ(Count(), "3 \xE9v\xE8nements affich\xE9s.");
    ASSERT_EQ(Sheet.Model().TopLevelCount(), 2);
    EXPECT_TRUE(Sheet.HistoryTree->isExpanded(Sheet.Model().IndexOf(Sheet.Model().TopLevel(0))));
    EXPECT_TRUE(Sheet.HistoryTree->isExpanded(Sheet.Model().IndexOf(Sheet.Model().TopLevel(1))));

    Sheet.cmbFilter->setCurrentIndex(kHistoryLast24Hours);
    EXPECT_EQ(Operations(), 2);

    // Each keystroke refilters; the history stays as it was fetched.
    Sheet.cmbFilter->setCurrentIndex(kHistoryAllTime);
    TypeText(*Sheet.lbeHistoryFilterText, QStringLiteral("ROOT"));
    EXPECT_EQ(Count(), "1 \xE9v\xE8nements affich\xE9s.");
    ASSERT_EQ(Sheet.Model().TopLevelCount(), 1);
    EXPECT_EQ(HistoryNodeText(Sheet.Model().TopLevel(0)->Children.front()->Data, 4), "rootadmin@Compta");
    TypeText(*Sheet.lbeHistoryFilterText, QStringLiteral("zz"));
    EXPECT_EQ(Count(), "0 \xE9v\xE8nements affich\xE9s.");
    EXPECT_EQ(Sheet.Model().TopLevelCount(), 0);
    EXPECT_EQ(Form.Server.History.size(), 3u);
    EXPECT_TRUE(Form.Server.HistoryLoaded);
    EXPECT_TRUE(Dialogs.Calls().empty());
}

TEST_F(HistorySheetTest, ChartRedrawnAfterEachRefreshAndEachChoice)
{
    Sheet.RefreshHistoryView();
    // Three operations over two days: a point a day.
    EXPECT_EQ(ChartPoints(), 2);
    // The list's nodes point into the history: emptied before it changes.
    Sheet.Model().Clear();
    Form.Server.History.push_back(Operation(0, 1, "Docs", kNowSeconds - 96 * kHour, 0, 0));
    Form.cmbGranularity->setCurrentIndex(1);
    EXPECT_EQ(ChartPoints(), 2);
    Form.cmbGranularity->setCurrentIndex(0);
    EXPECT_EQ(ChartPoints(), 5);
    Form.Server.History.clear();
    Sheet.RefreshHistoryView();
    EXPECT_EQ(ChartPoints(), 0);
}

// A reload that cannot reach the server counts as loaded (the filters do not ask again), keeps
// the history shown before, says why in a box, and the page says which history it shows.
TEST_F(HistorySheetTest, ReloadThatFailsKeepsTheHistoryAndSaysSo)
{
    Sheet.cmbFilter->setCurrentIndex(kHistoryAllTime);
    bool asked = false;
    Form.OnShowBackup = [&asked](int64_t, int64_t) { return asked = true; };
    // The server cannot be reached: no report, which the box says, so no backup dialog.
    Sheet.ShowOperation(Sheet.Model().TopLevel(0)->Children.front()->Data);
    EXPECT_FALSE(asked);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    const std::string report = Dialogs.Calls()[0].Text;
    EXPECT_EQ(report.rfind(std::string(kReportNotShownText) + "\r\n", 0), 0u) << report;
    EXPECT_TRUE(SaysServerUnreachable(report.substr(std::strlen(kReportNotShownText) + 2))) << report;

    const size_t shown = Form.Server.History.size();
    ASSERT_GT(shown, 0u);
    const std::string count = Count();
    QTest::mouseClick(Sheet.btnReloadHistory, Qt::LeftButton);
    EXPECT_TRUE(Form.Server.HistoryLoaded);
    EXPECT_EQ(Form.Server.History.size(), shown);
    EXPECT_EQ(Count(), count + " " + kHistoryKeptText);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[1].Text)) << Dialogs.Calls()[1].Text;
    EXPECT_NE(Dialogs.Calls()[1].Text.find(kHistoryKeptText), std::string::npos);
    // The filters refill the list from it without asking again.
    Sheet.rbOnlyFailure->click();
    EXPECT_EQ(Dialogs.Calls().size(), 2u);

    // None ever read: nothing is listed, and the page says the history could not be read,
    // not that there is none; so does the chart.
    Sheet.Model().Clear();
    Form.Server.History.clear();
    Form.Server.HistoryLoaded = false;
    Sheet.RefreshHistoryView();
    EXPECT_EQ(Count(), kHistoryNotLoadedText);
    EXPECT_EQ(Sheet.Model().TopLevelCount(), 0);
    EXPECT_EQ(ShownText(Form.ServerStatsChart->chart()->title()), kHistoryNotLoadedText);
}

} // namespace
