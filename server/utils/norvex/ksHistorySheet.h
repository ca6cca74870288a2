#pragma once
// The page "Historique des opérations" of the main window: every operation the server
// recorded for all users, grouped by day, newest first, with a period filter, a failures-only
// switch and a text filter. The history is fetched once (and again on "&Recharger...") into
// the server model's History; each filter change refills the list from it without asking the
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
struct TKsServerModel;

// What the page says when the history could not be read: none was ever read, or the one shown
// is the last one read.
inline constexpr char kHistoryNotLoadedText[] =
    "L'historique des op\xE9rations n'a pas pu \xEAtre charg\xE9 : aucune op\xE9ration n'est affich\xE9\x65.";
inline constexpr char kHistoryKeptText[] =
    "(historique du dernier chargement r\xE9ussi : le serveur n'a pas pu le renvoyer)";

class THistorySheet : public QWidget {
    Q_OBJECT
public:
    using THistoryModel = TKsTreeModel<THistoryNode>;

    // Server: the model whose History, Users, Groups and session the page uses; it outlives
    // the page.
    THistorySheet(TKsServerModel& Server, QWidget* Parent);

    // Fetches the history, with the users and groups that name its operations, when Force is
    // set or none was fetched yet. A session the server lost is opened again once (the session
    // keeper); a fetch that fails keeps the history and the names shown before, says why in a
    // box and marks the page (HistoryFailure of the model).
    void LoadHistory(bool Force);
    // The list refilled for the chosen period and the two other filters (the history fetched
    // first if it never was), then OnHistoryShown.
    void RefreshHistoryView();
    // Fills the list from the main window's History, in one model reset.
    void FillHistory(const std::string& Filter, bool OnlyFaulty, std::optional<TDateTime> Since);
    // The double click's work on an operation node: its report, then its backup.
    void ShowOperation(const THistoryNode& Node);

    THistoryModel& Model() { return FModel; }
    // The clock of the periods; the local clock unless a test sets one.
    std::function<TDateTime()> Clock = [] { return Now(); };
    // Called each time the list was refilled (the activity chart follows the history).
    std::function<void()> OnHistoryShown;
    // Called when the report of an operation asked to see its backup.
    std::function<void(int64_t BackupID, int64_t UserID)> OnShowBackup;

    QComboBox* cmbFilter;
    QPushButton* btnReloadHistory;
    QCheckBox* rbOnlyFailure;
    QTreeView* HistoryTree;
    QLabel* lblDisplayedEventsCount;
    QLineEdit* lbeHistoryFilterText;

private:
    void HistoryTreeDblClick();

    TKsServerModel& FServer;
    THistoryModel FModel;
};
