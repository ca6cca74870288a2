#pragma once
// The console's main window: the state of one server on five pages (home page, object tree,
// operations history, activity chart, server logs), the actions that manage its objects, and
// the status bar with the hint and the server's statistics. The login hands it the session
// (SetSession), which starts the session watchdog; its destruction stops the watchdog, then
// closes the session and the session's pooled connections.
//
// Everything runs on the GUI thread but the watchdog's tick, which runs on the watchdog's
// timer thread: it reads Server.Settings and Server.Session (set before the thread starts,
// never changed while it runs) and StatsEnabled (atomic), and hands the statistics it received to the GUI
// thread queued, never waiting for it. So stopping the watchdog, which waits for a running
// tick, never waits on a GUI thread that itself waits for the tick.
// The home page's periodic reload runs on a loader of its own (THomePageLoader), which touches
// nothing of the window: the GUI thread looks at it every step and takes what it gathered once
// it ended.

#include <QMainWindow>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ksNorvexViewRules.h"
#include "ksServerModel.h"
#include "ksSessionGuard.h"
#include "ksTreeModel.h"
#include "liblinkgateintf.h"
#include "profilerecords.h"

class QAction;
class QChartView;
class QComboBox;
class QLabel;
class QMenuBar;
class QStatusBar;
class QTabWidget;
class QTimer;
class QToolBar;
class QTreeView;
class QWidget;
class TKsLinkLabel;
class TKsTimerThread;
class THomePageLoader;
class TServerMainViewLoader;
class THistorySheet;
class TServerLogsSheet;

inline constexpr uint32_t kWatchdogPeriodMs = 20000;
// How long the home page waits, while it is shown, from the end of one of its reloads to the
// start of the next: a minute. An alert read from the history (a restore that failed, then
// succeeded) is then at most a minute and a load behind the server, and a server with many
// users and backups, each of which a reload asks for, is asked for them at most once a minute
// by each console left on its home page.
inline constexpr uint32_t kHomeReloadPeriodMs = 60000;
// The box of a reload whose session the server no longer knows and that could not be opened
// again.
inline constexpr char kSessionLostText[] =
    "La session avec le serveur de sauvegarde a \xE9t\xE9 perdue (le serveur a red\xE9marr\xE9 ou la session a "
    "expir\xE9) et n'a pas pu \xEAtre rouverte. Les informations du serveur ne sont plus affich\xE9\x65s : "
    "fermez la console et reconnectez-vous.";

// The server requests of the watchdog's tick and of the window's end: linkgate's exports,
// unless a test records or holds them. They may be called on the watchdog's thread.
struct TKsSessionCalls {
    std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)> WatchDog;
    std::function<uint32_t(const TKsConnectionSettings& Settings, TKsServerStatsStruct* Stats, int64_t Session)>
        GetServerStats;
    std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)> CloseSession;
    std::function<uint32_t(const TKsConnectionSettings& Settings, int64_t Session)> DisconnectSockets;
    // A new session for User, as an administrator; Settings takes what the open changed.
    // Unset, no session can be opened again.
    std::function<uint32_t(TKsConnectionSettings& Settings, const TKsUserSettings& User, int64_t& Session)> OpenSession;
    // The server's public record, whose StartDate tells a restart. Unset, no restart is looked
    // for.
    std::function<uint32_t(const TKsConnectionSettings& Settings, TKsServerPublicInfos* Info)> GetPublicInfo;

    static TKsSessionCalls Exports();
};

// The end of the line under the home page's title while the window shows nothing of the
// server, after why (the reload failed).
inline constexpr char kServerNotShownText[] =
    "Les informations du serveur ne sont pas affich\xE9\x65s : le dernier chargement a \xE9\x63hou\xE9.";
// What the home page says, after why, while the keep-alive finds no server: it is looked for at
// each tick, and the window logs in again and reloads once it answers.
inline constexpr char kServerGoneText[] =
    "Les informations du serveur ne sont plus affich\xE9\x65s : la console se reconnectera et les rechargera "
    "d\xE8s qu'il r\xE9pondra.";
// What the home page says, after why, when its periodic reload was refused while the server
// answers: what it shows stays, and the next period tries again.
inline constexpr char kHomeKeptText[] =
    "Les informations affich\xE9\x65s sont celles du dernier chargement r\xE9ussi : la page les rechargera "
    "d'elle-m\xEAme.";
// The end of the box of a reload that could not reach the server.
inline constexpr char kReloadAdviceText[] =
    "Aucune information du serveur n'est affich\xE9\x65 : v\xE9rifiez que le service de sauvegarde est d\xE9marr\xE9 "
    "et joignable, puis cliquez sur le bouton \"Mettre \xE0 jour la vue\" de la barre d'outils.";

// What a keep-alive tick found of the server: it answers for the session, it cannot be reached,
// or it answers but no longer knows the session (it restarted, or the session expired).
enum class TKsKeepAlive { Alive, Unreachable, SessionLost };

// The window is the console's session keeper while it lives (TKsSessionKeeper): pages and
// dialogs whose session the server lost get a new one from it.
class TAppMainForm : public QMainWindow, public TKsSessionKeeper {
    Q_OBJECT
public:
    using TObjectsModel = TKsTreeModel<TNorvexNode>;
    using TObjectNode = TObjectsModel::TNode;
    using TAlertsModel = TKsTreeModel<TKsHomeAlert>;

    explicit TAppMainForm(TKsSessionCalls Calls = TKsSessionCalls::Exports(), QWidget* Parent = nullptr);
    ~TAppMainForm() override;

    // Keeps copies of the three and starts the watchdog with WatchdogPeriodMs; a lost session
    // may be opened again with UserSettings even after a refused renewal.
    void SetSession(const TKsConnectionSettings& Settings, const TKsUserSettings& UserSettings, int64_t Session,
                    uint32_t WatchdogPeriodMs = kWatchdogPeriodMs);
    // The full reload: the object tree (its state kept), the home page and the statistics.
    // When the server no longer knows the session, a new one is opened with the same
    // credentials (once) and the reload run again; when that fails, the window says the
    // session is lost and shows no figures (SessionLost).
    // When the server cannot be reached (or refuses a list), the window says so, which server
    // and why, and shows no counter, node, alert or statistics (LoadFailed).
    void RefreshServerView();
    // The toolbar's reload: the full reload, then, when it succeeded, the history fetched again.
    void ReloadEverything();
    // The page "Gestion des objets" brought to the front: the full reload, so that its sizes
    // count the runs made since the last one; not after a reload that failed, whose box said
    // why and which the toolbar's reload tries again.
    void ObjectsPageShown();
    // The home page brought to the front: the history read again, whose runs its alerts follow
    // (a restore that failed, then one that succeeded since, leaves no alert); not before the
    // first reload nor after a failed one, as above.
    void HomePageShown();
    // The home page follows the server while it is shown: every HomeReloadPeriod after the
    // end of its last reload, while the page is the current one, the window is shown and not
    // minimized, and the window shows the server (not before the first reload, nor after one
    // that failed, nor while the server is gone or the session lost), it reloads what it
    // shows (THomePageLoader: the lists, the server's record and the history, as the toolbar's
    // reload does) off the GUI thread, with no wait window and no box, and shows it keeping
    // the alert selected and the list's scroll. One reload at a time: the next period starts
    // when one ends. Hidden, or as the window leaves the server, the period stops and a
    // reload under way is given up (its requests broken) and dropped; so is one that a full
    // reload overtakes. A reload that ends while a dialog or a wait is open is dropped too (the
    // dialog may hold the tree's nodes), and the next period tries again. Past the console's
    // bound on a server's answer (ServerAnswerWaitMs) the reload is given up. A server that
    // cannot be reached, or that lost the session, is met as the keep-alive meets it
    // (KeepAliveAnswered): the page says it, no box; one that refused a list leaves what is
    // shown, and the page says that it is the last one loaded (kHomeKeptText).
    // The period is kHomeReloadPeriodMs unless set otherwise (a test's); it applies from the
    // next period.
    void SetHomeReloadPeriod(uint32_t PeriodMs);
    // The next period runs.
    bool HomeReloadArmed() const;
    // A reload of the home page is under way (dropped ones included).
    bool HomeReloading() const;
    // How many reloads of the home page started.
    int HomeReloadCount() const { return FHomeReloadCount; }
    // The size column as wide as the longest size text of the tree, collapsed nodes included
    // ("3,23 Go (2,22 Go ...)" whole), and never narrower than at the start.
    void FitSizeColumn();
    bool SessionLost() const { return FSessionLost; }
    bool LoadFailed() const { return FLoadFailed; }
    // TKsSessionKeeper, on the GUI thread.
    bool RenewSession(TKsConnectionSettings& Settings, int64_t& Session) override;
    // Shows what a loader gathered (its lists are taken) and the server's public information
    // (nullptr when it could not be read): the tree, the counters and the alerts.
    void ShowServerView(TServerMainViewLoader& Loaded, const TKsServerPublicInfos* Info);

    // The watchdog: its first tick comes a period after the start. StopWatchdog breaks the
    // requests of a running tick (a server that stopped answering would hold it for as long)
    // and waits for the tick to end; what that tick found is dropped.
    void StartWatchdog(uint32_t PeriodMs);
    void StopWatchdog();
    // The keep-alive request of Server.Session (once more after a dropped connection, which the
    // pool connects again), then, while the server answers and StatsEnabled, the statistics;
    // what it found goes to KeepAliveAnswered, queued, unless Timer was asked to stop. On the
    // watchdog's thread.
    void WatchdogTick(const TKsTimerThread& Timer);
    // A tick's finding, on the GUI thread; a tick of a session replaced since is ignored, and
    // while a dialog or a wait is open (its objects in use) the finding waits for the next tick.
    // Unreachable: the home page says that the server cannot be reached and why, and no counter,
    // node, alert or figure of the status bar stays (no box: the page tells it). SessionLost:
    // one login with the window's credentials, then the full reload and the history; refused,
    // the page says the session is lost. Alive after Unreachable: the full reload and the
    // history, once. Alive otherwise: Stats (when given) into the status bar.
    // StartDate (0: not read) is the server's start a tick read: one other than the start the
    // home page shows means that the server restarted since (a dialog may have logged in
    // again meanwhile, so that no tick found it gone), and the window reloads everything.
    void KeepAliveAnswered(int64_t Session, TKsKeepAlive Found, const std::string& Reason,
                           const TKsServerStatsStruct* Stats, int64_t StartDate = 0);
    // A tick found the server unreachable, and none found it back since.
    bool ServerGone() const { return FServerGone; }
    // Panels 1 to 5 from Stats.
    void RefreshStatusBar();
    std::string StatusPanelText(int Panel) const;

    // The expanded and selected state of every node, as lines "<path>=<expanded>|<selected>",
    // and back onto the tree as it is now.
    void SaveTreeState(std::vector<std::string>& List) const;
    void RestoreTreeState(const std::vector<std::string>& List);
    // The first selected node in tree order; nullptr when none is.
    TObjectNode* FirstSelectedNode() const;
    void EditNode(TObjectNode* Node);
    // Asks first (ConfirmDeletion), the default answer No; then deletes on the server and
    // takes the node out of the tree.
    void DeleteNode(TObjectNode* Node);
    // The question that names Node before its deletion; true when answered Yes, or when no
    // question applies (a root, a deletion refused anyway, one with its own warning).
    bool ConfirmDeletion(const TObjectNode& Node);
    // True, said, when the user of Data is the last who can administer the server, as the
    // server's users are now (a deletion the server would refuse); false when it cannot tell.
    bool IsLastAdministratorShown(const TNorvexNode& Data);
    // The node of the tree whose path (column-0 texts, each followed by ":") is Path.
    TObjectNode* FindNode(const std::string& Path) const;
    TObjectsModel& ObjectsModel() { return FObjects; }
    const std::vector<TKsHomeAlert>& Alerts() const { return FAlerts; }
    // How many full reloads ran.
    int ReloadCount() const { return FReloadCount; }

    // The activity chart of every operation of History, for the chosen value and granularity.
    void RedrawStatsChart();
    // Opens the dialog of the backup BackupID as UserID sees it; true when it was accepted
    // (the window then reloads). Set by the backup dialog's owner; unset, nothing opens.
    std::function<bool(int64_t BackupID, int64_t UserID)> OnShowBackup;

    // The window's state. The pages read the server's part of it.
    TKsServerModel Server;
    TKsServerStatsStruct Stats{};
    TKsStorageAccountStructs Accounts;
    // False once a reload's statistics request failed: the ticks then ask no more.
    std::atomic<bool> StatsEnabled{true};
    TKsBackupStructs Backups;
    TKsBackupExStructs BackupsEx;

    QMenuBar* ActionMainMenuBar;
    QToolBar* MainActionToolbar;
    QTabWidget* pcMain;
    QStatusBar* sbBottom;
    std::array<QLabel*, 6> sbPanels{};

    QWidget* tsHome;
    TKsLinkLabel* lblNVHeader;
    QLabel* lblNVSubText;
    QLabel* lblServerState; // shown while the window shows nothing of the server
    QLabel* lblServerUptime;
    QLabel* lblGroupsCount;
    QLabel* lblUsersCount;
    QLabel* lblStorageAccounts;
    QLabel* lblBackupsCount;
    TKsLinkLabel* lblConfigureBackupServerLink;
    QTreeView* lwAlerts;

    QWidget* tsMainSheet;
    QTreeView* TreeObjectsList;
    THistorySheet* tsLogSheet;
    QWidget* tsStats;
    QComboBox* cmbStatsViewMode;
    QComboBox* cmbGranularity;
    QChartView* ServerStatsChart;
    TServerLogsSheet* tsServerLogs;

    QAction* actAddStorageAccount;
    QAction* actAddGroup;
    QAction* actAddUser;
    QAction* actUpdate;
    QAction* actDeleteSelected;
    QAction* actEditCurrentObject;
    QAction* actConfigServer;
    QAction* actAbout;
    QAction* actSoftwareUpdate;
    QAction* actQuit;

protected:
    void showEvent(QShowEvent* Event) override;
    void hideEvent(QHideEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    bool event(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void MakeActions();
    void MakeMenuAndToolbar();
    QWidget* MakeHomePage();
    QWidget* MakeObjectsPage();
    QWidget* MakeStatsPage();
    void FormShow();
    void FormResize();
    void ApplicationEventsHint(const QString& Hint);
    // The nodes of the loader's list, in one model reset.
    void BuildTree(const TServerMainViewLoader& Loader);
    // The backups line and the alerts of the home page, and the object tree's backup icons,
    // from one HomeBackups of the lists shown and the history as loaded (its last runs tell
    // which backups are validated): again whenever the history is.
    void ShowBackups();
    // The alerts of Home; unchanged, the list is left as it is, else the alert selected stays
    // selected (found again by its text) and the list keeps its scroll.
    void FillAlerts(const std::vector<TKsHomeBackup>& Home);
    // Sets each backup node's Validated from Home, so that the tree draws a backup as the home
    // page counts it.
    void MarkTreeBackups(const std::vector<TKsHomeBackup>& Home);
    // Drops the backup BackupID, deleted on the server, from the lists the home page counts,
    // then shows the home page's figures and alerts again.
    void ForgetBackup(int64_t BackupID);
    void TreeObjectsListDblClick();
    void actAddStorageAccountExecute();
    void actAddGroupExecute();
    void actAddUserExecute();
    void actConfigServerExecute();
    void actEditCurrentObjectExecute();
    void actDeleteSelectedExecute();
    void actAboutExecute();
    void actSoftwareUpdateExecute();
    void lblConfigureBackupServerLinkLinkClick();
    // Shows an error box of the window; always false.
    bool ShowError(const std::string& Text);
    // A new session with UserSettings in place of the lost one; false when it is refused.
    // Once the server refused it (not when it could not be reached), none is tried again until
    // SetSession: the credentials open no session, and the server's login back-off makes each
    // refused login wait longer.
    bool ReopenSession();
    // No counter, alert, node or statistics: none would be the server's. Then the box Text;
    // State and kServerNotShownText under the home page's title.
    void ShowNothingOfTheServer(const std::string& Text, const std::string& State);
    // No counter, alert, node or figure of the status bar; State under the home page's title.
    // The tree's state is kept for the next reload.
    void ClearServerView(const std::string& State);
    // Whether the home page follows the server now (HomePageShown's conditions, the page
    // current and the window shown).
    bool HomePageFollows() const;
    // The period armed when the page follows the server and no reload runs; stopped, and the
    // reload under way dropped, when it does not.
    void FollowServerOnHomePage();
    // The reload under way, if any, given up and dropped.
    void DropHomeReload();
    // The period's end: a reload started (none while a dialog or a wait is open: the next
    // period then).
    void StartHomeReload();
    // Every kWaitStepMs while a reload runs: a dropped one, or one past its bound, broken
    // again; an ended one joined and shown (ShowHomeReload) unless dropped.
    void HomeReloadStep();
    void ShowHomeReload(THomePageLoader& Loaded);

    const TKsSessionCalls FCalls;
    TObjectsModel FObjects;
    TAlertsModel FAlertsModel;
    std::vector<TKsHomeAlert> FAlerts;
    // The server's clock at the last reload, local seconds; 0 when it could not be read.
    int64_t FServerClock = 0;
    // The server's start the home page shows, local seconds; 0 when it could not be read.
    int64_t FServerStartDate = 0;
    std::unique_ptr<TKsTimerThread> FWatchdog;
    // The system's id of the watchdog's thread once it ticked, for StopWatchdog to break its
    // requests; written by that thread.
    std::atomic<int64_t> FWatchdogThread{0};
    int FReloadCount = 0;
    uint32_t FWatchdogPeriodMs = kWatchdogPeriodMs;
    bool FSessionLost = false;
    bool FRenewalRefused = false; // ReopenSession's login was refused; reset by SetSession
    bool FLoadFailed = false;
    bool FServerGone = false;
    // The tree's state when a keep-alive cleared it, for the reload that fills it again.
    std::vector<std::string> FClearedTreeState;
    // The home page's periodic reload (FollowServerOnHomePage), GUI thread: the period (single
    // shot), the steps of the reload under way, the reload itself, when it started (it is
    // given up once ServerAnswerWaitMs passed since), and whether it was dropped.
    uint32_t FHomeReloadPeriodMs = kHomeReloadPeriodMs;
    QTimer* FHomeReloadTimer;
    QTimer* FHomeReloadStepTimer;
    std::unique_ptr<THomePageLoader> FHomeLoader;
    std::chrono::steady_clock::time_point FHomeReloadStart;
    bool FHomeReloadDropped = false;
    int FHomeReloadCount = 0;
    const TKsSessionKeeperScope FKeeperScope{this};
};
