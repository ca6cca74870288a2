#pragma once
// The page "Historique des opérations" of the main window: every operation the server
// recorded for all users, grouped by day, newest first, with a period filter, a failures-only
// switch and a text filter. The history is fetched once (and again on "&Recharger...") into
// the main window's History; each filter change refills the list from it without asking the
// server. A double click shows the operation's report, and from it the operation's backup.
//
// GUI thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "ksClock.h"
#include "ksHistoryView.h"
#include "ksTreeModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class TAppMainForm;

class THistorySheet : public QWidget {
    Q_OBJECT
public:
    using THistoryModel = TKsTreeModel<THistoryNode>;

    // Form: the main window whose History, Users, Groups and session the page uses.
    THistorySheet(TAppMainForm& Form, QWidget* Parent);

    // Fetches the history when Force is set or none was fetched yet.
    void LoadHistory(bool Force);
    // The list refilled for the chosen period and the two other filters (the history fetched
    // first if it never was), then the activity chart redrawn.
    void RefreshHistoryView();
    // Fills the list from the main window's History, in one model reset.
    void FillHistory(const std::string& Filter, bool OnlyFaulty, std::optional<TDateTime> Since);
    // The double click's work on an operation node: its report, then its backup.
    void ShowOperation(const THistoryNode& Node);

    THistoryModel& Model() { return FModel; }
    // The clock of the periods; the local clock unless a test sets one.
    std::function<TDateTime()> Clock = [] { return Now(); };

    QComboBox* cmbFilter;
    QPushButton* btnReloadHistory;
    QCheckBox* rbOnlyFailure;
    QTreeView* HistoryTree;
    QLabel* lblDisplayedEventsCount;
    QLineEdit* lbeHistoryFilterText;

private:
    void HistoryTreeDblClick();

    TAppMainForm& FForm;
    THistoryModel FModel;
};
