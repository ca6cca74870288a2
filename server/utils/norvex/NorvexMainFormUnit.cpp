/*
 * Runs the administration console's main window, where the server's accounts, groups, users and
 * backups are shown, added, edited and deleted. RefreshServerView loads them while the user waits,
 * a THomePageLoader does so in the background while the home page is in view, and both end in
 * ShowServerView. A watchdog thread questions the server and posts its finding to the GUI thread,
 * where KeepAliveAnswered reloads, clears the view or logs in again. These paths share Server,
 * FLoadFailed, FSessionLost and FServerGone. The watchdog reads Server too, so it is stopped
 * before the session is replaced or closed.
 */
#include "NorvexMainFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "AboutFormUnit.h"
#include "BackupFormUnit.h"
#include "GroupFormUnit.h"
#include "ServerConfigFormUnit.h"
#include "StatsUtils.h"
#include "StorageAccountFormUnit.h"
#include "UserFormUnit.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksGuiThreadCalls.h"
#include "ksHistorySheet.h"
#include "ksHomePageLoader.h"
#include "ksLinkLabel.h"
#include "ksQtText.h"
#include "ksScopeExit.h"
#include "ksServerLogsSheet.h"
#include "ksServerMainViewLoader.h"
#include "ksServerPaths.h"
#include "ksText.h"
#include "ksThreadLoaders.h"
#include "ksThreads.h"
#include "serverpaths.h"

namespace {

// UpdaterInstalled looks for this name and actSoftwareUpdateExecute starts it, so a change here
// reaches both.
constexpr char kUpdaterFileName[] = "renewer";
constexpr char kLoadingText[] = "Chargement des objets serveur...";
// Panel 0 shows the hints, and RefreshStatusBar writes the server's figures from panel 1 on. The
// number must leave room for every text StatusPanelTexts returns, plus one.
constexpr int kStatusPanelCount = 6;

// Caption and Hint are single-byte French text and go through TextToQString, while Name is plain
// ASCII. The status tip comes back as a QStatusTipEvent, which event() sends to panel 0. A null
// Hint leaves both tips at Qt's defaults.
QAction* MakeAction(QObject* Owner, const char* Name, const char* Caption, const char* Hint, const char* Picture)
{
    auto* action = new QAction(TextToQString(Caption), Owner);
    action->setObjectName(QLatin1String(Name));
    if (Hint != nullptr) {
        action->setToolTip(TextToQString(Hint));
        action->setStatusTip(TextToQString(Hint));
    }
    action->setIcon(QIcon(ConsolePicture(Picture)));
    return action;
}

QLabel* MakeLabel(QWidget* Parent, const char* Name, const std::string& Text = "")
{
    auto* label = new QLabel(TextToQString(Text), Parent);
    label->setObjectName(QLatin1String(Name));
    return label;
}

void SetPixelSize(QWidget* Widget, int Pixels)
{
    QFont font = Widget->font();
    font.setPixelSize(Pixels);
    Widget->setFont(font);
}

// Whether the updater lies in the server's program folder; false when the folder is unknown.
bool UpdaterInstalled()
{
    try {
        // F_OK tests that the file exists, not that it may be run. The answer is asked for once,
        // in the constructor, so an updater installed later shows up at the next start.
        return ::access((IncludeTrailingPathDelimiter(QueryServerBinDir()) + kUpdaterFileName).c_str(), F_OK) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The size column's width at least; a reload widens it to its longest text (FitSizeColumn).
constexpr int kSizeColumnWidth = 100;

// Calls Visit(Node, Path) for every node under Nodes, depth first, parents before children;
// Visit returns false to stop. False when stopped.
template <typename TNodes, typename TVisit>
bool VisitNodes(const TNodes& Nodes, const std::string& ParentPath, TVisit& Visit)
{
    // A false from Visit is passed up through the recursive calls and ends the whole walk, not
    // just the current branch. Callers give the children of a top-level node and handle that node
    // themselves.
    for (const auto& node : Nodes) {
        const std::string path = ChildNodePath(ParentPath, NodeText(node->Data, 0));
        if (!Visit(*node, path) || !VisitNodes(node->Children, path, Visit)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Binds the window's session calls to the gateway's functions. GetPublicInfo and OpenSession may
// be left empty, as they are tested before use; the four others are called without a test and must
// be set.
TKsSessionCalls TKsSessionCalls::Exports()
{
    TKsSessionCalls calls;
    calls.WatchDog = [](const TKsConnectionSettings& Settings, int64_t Session) {
        return ksbWatchDog(Settings, Session);
    };
    calls.GetServerStats = [](const TKsConnectionSettings& Settings, TKsServerStatsStruct* Stats, int64_t Session) {
        return ksbGetServerStats(Settings, Stats, Session);
    };
    calls.CloseSession = [](const TKsConnectionSettings& Settings, int64_t Session) {
        return ksbCloseSession(Settings, Session);
    };
    calls.DisconnectSockets = [](const TKsConnectionSettings& Settings, int64_t Session) {
        return ksbGracefullyDisconnectSockets(Settings, Session);
    };
    calls.GetPublicInfo = [](const TKsConnectionSettings& Settings, TKsServerPublicInfos* Info) {
        return ksbGetServerPublicInformation(Settings, Info);
    };
    calls.OpenSession = [](TKsConnectionSettings& Settings, const TKsUserSettings& User, int64_t& Session) {
        TKsOpenSessionSettings request;
        ksbInitOpenSessionSettings(&request, User.UserName, User.Password, -1, 0);
        TKsOpenSessionResult opened{};
        ksbOpenSessionEx(&opened, &Settings, request);
        if (opened.Success == 0) {
            // A failure that came without a code is given one, since ReopenSession judges by the
            // returned code alone. Session is left untouched on both failure returns.
            return opened.ErrorCode != 0 ? opened.ErrorCode : KSB_EXCHANGE_FAILED;
        }
        if (opened.LoggedAsSysAdmin == 0) {
            // The console is for administrators only, as at the login.
            ksbCloseSession(Settings, opened.SessionID);
            return KSB_EXCHANGE_FAILED;
        }
        Session = opened.SessionID;
        return KSB_SUCCESS;
    };
    return calls;
}

TAppMainForm::TAppMainForm(TKsSessionCalls Calls, QWidget* Parent) : QMainWindow(Parent), FCalls(std::move(Calls))
{
    setObjectName(QStringLiteral("AppMainForm"));
    // The backup dialog, for the object tree's backup nodes and the history's "Voir sauvegarde".
    OnShowBackup = [this](int64_t BackupID, int64_t UserID) {
        return TBackupForm::ExecuteEdit(Server.Settings, Accounts, BackupID, UserID, Server.Session);
    };
    QFont small = font();
    small.setPointSize(8);
    setFont(small);
    MakeActions();
    MakeMenuAndToolbar();
    // The first timer, a single shot, measures the pause before the next background reload; the
    // second polls a reload under way. Both must exist before the window is shown, because
    // showEvent reaches them through FollowServerOnHomePage.
    FHomeReloadTimer = new QTimer(this);
    FHomeReloadTimer->setSingleShot(true);
    connect(FHomeReloadTimer, &QTimer::timeout, this, [this] { StartHomeReload(); });
    FHomeReloadStepTimer = new QTimer(this);
    connect(FHomeReloadStepTimer, &QTimer::timeout, this, [this] { HomeReloadStep(); });

    pcMain = new QTabWidget(this);
    pcMain->setObjectName(QStringLiteral("pcMain"));
    tsHome = MakeHomePage();
    tsMainSheet = MakeObjectsPage();
    tsLogSheet = new THistorySheet(Server, pcMain);
    tsLogSheet->OnHistoryShown = [this] {
        RedrawStatsChart();
        // The last runs as the history records them decide which backups are validated.
        if (!lblBackupsCount->isHidden()) {
            // ClearServerView hides this label, and the counts and alerts must then stay empty
            // until a load shows them again. Without the test, a history refresh would fill them
            // for a server that is not shown.
            ShowBackups();
        }
    };
    tsLogSheet->OnShowBackup = [this](int64_t BackupID, int64_t UserID) {
        if (OnShowBackup && OnShowBackup(BackupID, UserID)) {
            RefreshServerView();
        }
    };
    tsStats = MakeStatsPage();
    tsServerLogs = new TServerLogsSheet(Server, pcMain);
    pcMain->addTab(tsHome, QStringLiteral("Accueil"));
    pcMain->addTab(tsMainSheet, QStringLiteral("Gestion des objets"));
    pcMain->addTab(tsLogSheet, TextToQString("Historique des op\xE9rations"));
    pcMain->addTab(tsStats, TextToQString("Statistiques d'activit\xE9"));
    pcMain->addTab(tsServerLogs, QStringLiteral("Journaux serveur"));
    setCentralWidget(pcMain);
    // Connected once the pages are in, so that adding the first one, which makes it current, does
    // not run this. FollowServerOnHomePage is called whichever page was chosen: leaving the home
    // page is what stops its timer and drops its reload.
    connect(pcMain, &QTabWidget::currentChanged, this, [this](int Index) {
        if (pcMain->widget(Index) == tsMainSheet) {
            ObjectsPageShown();
        } else if (pcMain->widget(Index) == tsHome) {
            HomePageShown();
        }
        FollowServerOnHomePage();
    });

    sbBottom = statusBar();
    sbBottom->setObjectName(QStringLiteral("sbBottom"));
    sbBottom->setSizeGripEnabled(false);
    for (int panel = 0; panel < kStatusPanelCount; ++panel) {
        sbPanels[static_cast<size_t>(panel)] = MakeLabel(sbBottom, "");
        sbPanels[static_cast<size_t>(panel)]->setObjectName(QStringLiteral("sbPanel%1").arg(panel));
        sbBottom->addWidget(sbPanels[static_cast<size_t>(panel)], panel == kStatusPanelCount - 1 ? 1 : 0);
    }
    // The last panel runs to the window's edge, as a status bar's last part does.
    sbPanels[0]->setFixedWidth(400);
    // These widths last until the first resize, when FormResize sets its own.
    for (int panel = 1; panel < kStatusPanelCount - 1; ++panel) {
        sbPanels[static_cast<size_t>(panel)]->setFixedWidth(50);
    }
    sbPanels[kStatusPanelCount - 1]->setMinimumWidth(50);

    actSoftwareUpdate->setVisible(UpdaterInstalled());
}

TAppMainForm::~TAppMainForm()
{
    // The home page's reload, then the last tick, end before the session they use is closed;
    // the reload is broken again until it ends, as a loader given up is.
    if (FHomeLoader) {
        FHomeLoader->GiveUp(TKsWaitEnd::Cancelled);
        // WaitDone gives up after one step, and the loader is broken again before the next wait.
        // The object is destroyed once its thread has ended, since that thread still uses it.
        while (!FHomeLoader->WaitDone(kWaitStepMs)) {
            FHomeLoader->GiveUp(TKsWaitEnd::Cancelled);
        }
        FHomeLoader.reset();
    }
    StopWatchdog();
    if (Server.Session != -1) {
        // Bounded: a server that stopped answering would otherwise hold the console's end.
        RunBoundedRequests(
            [this] {
                FCalls.CloseSession(Server.Settings, Server.Session);
                FCalls.DisconnectSockets(Server.Settings, Server.Session);
            },
            ServerAnswerWaitMs());
    }
}

// The actions must be made before MakeMenuAndToolbar, which puts them in place. The tree's keys,
// its double click and the home page's link trigger these actions instead of calling the methods,
// so there is one path to each dialog.
void TAppMainForm::MakeActions()
{
    actAddStorageAccount = MakeAction(this, "actAddStorageAccount", "Ajouter s&tockage...",
                                      "Ajouter un compte de stockage", "act-add-account.png");
    actAddGroup =
        MakeAction(this, "actAddGroup", "Ajouter &groupe...", "Ajouter un groupe d'utilisateurs", "act-add-group.png");
    actAddUser = MakeAction(this, "actAddUser", "Ajouter &utilisateur...",
                            "Ajouter un nouvel utilisateur au service de sauvegarde", "act-add-user.png");
    actUpdate = MakeAction(this, "actUpdate", "Mise \xE0 &jour", "Mettre \xE0 jour la vue", "act-update.png");
    actDeleteSelected = MakeAction(this, "actDeleteSelected", "&Suppr. selectionn\xE9",
                                   "Supprimer l'objet s\xE9lectionn\xE9", "act-delete.png");
    actEditCurrentObject = MakeAction(this, "actEditCurrentObject", "&Edit. s\xE9lectionn\xE9",
                                      "Editer l'objet s\xE9lectionn\xE9", "act-edit.png");
    actConfigServer = MakeAction(this, "actConfigServer", "C&onfigurer le serveur", nullptr, "act-config.png");
    actAbout = MakeAction(this, "actAbout", "&A propos", "Affiche des informations sur le logiciel", "act-about.png");
    actSoftwareUpdate = MakeAction(this, "actSoftwareUpdate", "&V\xE9rifier les mises \xE0 jour...",
                                   "V\xE9rifie si une nouvelle version est disponible", "act-software-update.png");
    actQuit = MakeAction(this, "actQuit", "&Quitter", "Quitte le logiciel", "act-quit.png");

    connect(actAddStorageAccount, &QAction::triggered, this, [this] { actAddStorageAccountExecute(); });
    connect(actAddGroup, &QAction::triggered, this, [this] { actAddGroupExecute(); });
    connect(actAddUser, &QAction::triggered, this, [this] { actAddUserExecute(); });
    connect(actConfigServer, &QAction::triggered, this, [this] { actConfigServerExecute(); });
    connect(actUpdate, &QAction::triggered, this, [this] { ReloadEverything(); });
    connect(actDeleteSelected, &QAction::triggered, this, [this] { actDeleteSelectedExecute(); });
    connect(actEditCurrentObject, &QAction::triggered, this, [this] { actEditCurrentObjectExecute(); });
    connect(actAbout, &QAction::triggered, this, [this] { actAboutExecute(); });
    connect(actSoftwareUpdate, &QAction::triggered, this, [this] { actSoftwareUpdateExecute(); });
    connect(actQuit, &QAction::triggered, this, [this] { close(); });
}

void TAppMainForm::MakeMenuAndToolbar()
{
    ActionMainMenuBar = menuBar();
    ActionMainMenuBar->setObjectName(QStringLiteral("ActionMainMenuBar"));
    QMenu* connection = ActionMainMenuBar->addMenu(QStringLiteral("&Connexion"));
    connection->addAction(actUpdate);
    connection->addSeparator();
    connection->addAction(actQuit);
    QMenu* server = ActionMainMenuBar->addMenu(QStringLiteral("&Serveur"));
    server->addAction(actAddStorageAccount);
    server->addAction(actAddGroup);
    server->addAction(actAddUser);
    server->addSeparator();
    server->addAction(actDeleteSelected);
    server->addAction(actEditCurrentObject);
    server->addSeparator();
    server->addAction(actConfigServer);
    QMenu* help = ActionMainMenuBar->addMenu(QStringLiteral("&Aide"));
    help->addAction(actAbout);
    help->addAction(actSoftwareUpdate);

    MainActionToolbar = addToolBar(QStringLiteral("MainActionToolbar"));
    MainActionToolbar->setObjectName(QStringLiteral("MainActionToolbar"));
    MainActionToolbar->setMovable(false);
    MainActionToolbar->setIconSize(QSize(32, 32));
    MainActionToolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    MainActionToolbar->addAction(actAddStorageAccount);
    MainActionToolbar->addAction(actAddGroup);
    MainActionToolbar->addAction(actAddUser);
    MainActionToolbar->addSeparator();
    MainActionToolbar->addAction(actUpdate);
    MainActionToolbar->addSeparator();
    MainActionToolbar->addAction(actDeleteSelected);
    MainActionToolbar->addAction(actEditCurrentObject);
    MainActionToolbar->addSeparator();
    MainActionToolbar->addAction(actSoftwareUpdate);
    // The toolbar shows icons alone, and these two buttons override that with their caption beside
    // the icon. widgetForAction knows an action once it has been added, so the loop comes last.
    for (QAction* captioned : {actAddStorageAccount, actEditCurrentObject}) {
        if (auto* button = qobject_cast<QToolButton*>(MainActionToolbar->widgetForAction(captioned))) {
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        }
    }
}

QWidget* TAppMainForm::MakeHomePage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("tsHome"));
    // Without this Qt would not paint the page's own background, and the white set in the palette
    // below would not show.
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Qt::white);
    page->setPalette(palette);

    lblNVHeader = new TKsLinkLabel(page);
    lblNVHeader->setObjectName(QStringLiteral("lblNVHeader"));
    lblNVHeader->SetCaption(" <b>Orvalis</b> Norvex");
    SetPixelSize(lblNVHeader, 24);
    lblNVSubText = MakeLabel(page, "lblNVSubText", "   Bienvenue.");
    SetPixelSize(lblNVSubText, 19);
    lblServerState = MakeLabel(page, "lblServerState");
    lblServerState->setWordWrap(true);
    lblServerState->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    lblServerState->setVisible(false);
    lblServerUptime = MakeLabel(page, "lblServerUptime");
    lblGroupsCount = MakeLabel(page, "lblGroupsCount");
    lblUsersCount = MakeLabel(page, "lblUsersCount");
    lblStorageAccounts = MakeLabel(page, "lblStorageAccounts");
    lblStorageAccounts->setToolTip(TextToQString(kStorageOccupationHint));
    lblBackupsCount = MakeLabel(page, "lblBackupsCount");
    auto* configureLine =
        MakeLabel(page, "lblConfigureBackupServer",
                  "Pour modifier les param\xE8tres syst\xE8me du serveur de sauvegarde, cliquez ici :");
    lblConfigureBackupServerLink = new TKsLinkLabel(page);
    lblConfigureBackupServerLink->setObjectName(QStringLiteral("lblConfigureBackupServerLink"));
    lblConfigureBackupServerLink->SetCaption("<link>Configuration du serveur de sauvegarde.</link>");
    auto* alertsTitle = MakeLabel(page, "lblAlertsTitle", "Alertes serveur :");
    QFont bold = alertsTitle->font();
    bold.setBold(true);
    alertsTitle->setFont(bold);

    lwAlerts = new QTreeView(page);
    lwAlerts->setObjectName(QStringLiteral("lwAlerts"));
    FAlertsModel.SetColumns({"Description :"});
    // The images are found by their kAlertImage index, so each of those constants must stay below
    // 5. An index without a picture keeps an empty icon.
    std::vector<QIcon> alertImages(5);
    alertImages[kAlertImageShortOfSpace] = QIcon(ConsolePicture("alert-warning.png"));
    alertImages[kAlertImageNotValidated] = QIcon(ConsolePicture("alert-error.png"));
    alertImages[kAlertImageNotRunForMonths] = QIcon(ConsolePicture("alert-old.png"));
    FAlertsModel.SetImages(std::move(alertImages));
    FAlertsModel.OnGetText = [](const TAlertsModel::TNode& Node, int) { return Node.Data.Text; };
    FAlertsModel.OnGetImageIndex = [](const TAlertsModel::TNode& Node, int) { return Node.Data.ImageIndex; };
    lwAlerts->setModel(&FAlertsModel);
    lwAlerts->setRootIsDecorated(false);
    lwAlerts->setIconSize(QSize(16, 16));
    lwAlerts->setSelectionBehavior(QAbstractItemView::SelectRows);
    lwAlerts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lwAlerts->setUniformRowHeights(true);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(lblNVHeader);
    layout->addWidget(lblNVSubText);
    layout->addWidget(lblServerState);
    layout->addSpacing(12);
    for (QLabel* counter : {lblServerUptime, lblGroupsCount, lblUsersCount, lblStorageAccounts, lblBackupsCount}) {
        layout->addWidget(counter);
    }
    layout->addSpacing(12);
    auto* configure = new QHBoxLayout;
    configure->addWidget(configureLine);
    configure->addWidget(lblConfigureBackupServerLink);
    configure->addStretch();
    layout->addLayout(configure);
    layout->addSpacing(12);
    layout->addWidget(alertsTitle);
    layout->addWidget(lwAlerts, 1);

    connect(lblConfigureBackupServerLink, &TKsLinkLabel::LinkClicked, this,
            [this] { lblConfigureBackupServerLinkLinkClick(); });
    return page;
}

QWidget* TAppMainForm::MakeObjectsPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("tsMainSheet"));
    TreeObjectsList = new QTreeView(page);
    TreeObjectsList->setObjectName(QStringLiteral("TreeObjectsList"));
    FObjects.SetColumns({"", "", ""});
    std::vector<QIcon> images(kTreeImageCount);
    images[kTreeImageRoot] = QIcon(ConsolePicture("tree-root.png"));
    images[kTreeImageGroup] = QIcon(ConsolePicture("tree-group.png"));
    images[kTreeImageAccount] = QIcon(ConsolePicture("tree-account.png"));
    images[kTreeImageUser] = QIcon(ConsolePicture("tree-user.png"));
    images[kTreeImageBackup] = QIcon(ConsolePicture("tree-backup.png"));
    images[kTreeImageBackupCleared] = QIcon(ConsolePicture("tree-backup-cleared.png"));
    images[kTreeImageBackupNotValidated] = QIcon(ConsolePicture("tree-backup-failed.png"));
    FObjects.SetImages(std::move(images));
    FObjects.OnGetText = [](const TObjectNode& Node, int Column) { return NodeText(Node.Data, Column); };
    FObjects.OnGetImageIndex = [](const TObjectNode& Node, int Column) { return NodeImageIndex(Node.Data, Column); };
    FObjects.OnPaintText = [](const TObjectNode& Node, int, QFont& Font) { Font.setBold(NodeFont(Node.Data).Bold); };
    FObjects.OnGetTextColor = [](const TObjectNode& Node, int) {
        switch (NodeFont(Node.Data).Color) {
        case TKsNodeColor::Blue:
            return QColor(Qt::blue);
        case TKsNodeColor::Red:
            return QColor(Qt::red);
        default:
            // An invalid QColor stands for a node without a colour of its own.
            return QColor();
        }
    };
    TreeObjectsList->setModel(&FObjects);
    TreeObjectsList->setHeaderHidden(true);
    TreeObjectsList->setIconSize(QSize(48, 48));
    TreeObjectsList->setUniformRowHeights(true);
    TreeObjectsList->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows can be selected, yet editing and deleting go through FirstSelectedNode and act
    // on one node, the first selected in tree order.
    TreeObjectsList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TreeObjectsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeObjectsList->setAllColumnsShowFocus(true);
    TreeObjectsList->header()->setStretchLastSection(false);
    TreeObjectsList->setColumnWidth(0, 350);
    TreeObjectsList->setColumnWidth(1, kSizeColumnWidth);
    TreeObjectsList->setColumnWidth(2, 400);
    TreeObjectsList->installEventFilter(this);
    connect(TreeObjectsList, &QTreeView::doubleClicked, this, [this] { TreeObjectsListDblClick(); });

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(TreeObjectsList);
    return page;
}

QWidget* TAppMainForm::MakeStatsPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("tsStats"));
    cmbStatsViewMode = new QComboBox(page);
    cmbStatsViewMode->setObjectName(QStringLiteral("cmbStatsViewMode"));
    // The order matters: RedrawStatsChart passes the index of the chosen entry to
    // FillActivityChart as the kind of figure to draw. In the box below, likewise, index 0 means
    // days and a higher one weeks.
    for (const char* item : {"Transactions", "Activit\xE9 (fichiers trait\xE9s)", "Fichiers ajout\xE9s",
                             "Fichiers supprim\xE9s", "Erreurs sur fichiers"}) {
        cmbStatsViewMode->addItem(TextToQString(item));
    }
    cmbGranularity = new QComboBox(page);
    cmbGranularity->setObjectName(QStringLiteral("cmbGranularity"));
    cmbGranularity->addItem(QStringLiteral("Jours"));
    cmbGranularity->addItem(QStringLiteral("Semaines"));
    auto* choices = new QHBoxLayout;
    choices->addWidget(MakeLabel(page, "lblStatsViewMode", "Voir les statistiques pour :"));
    choices->addWidget(cmbStatsViewMode);
    choices->addSpacing(24);
    choices->addWidget(MakeLabel(page, "lblGranularity", "Granularit\xE9 :"));
    choices->addWidget(cmbGranularity);
    choices->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addLayout(choices);
    ServerStatsChart = new QChartView(new QChart, page);
    ServerStatsChart->setObjectName(QStringLiteral("ServerStatsChart"));
    ServerStatsChart->setRenderHint(QPainter::Antialiasing);
    layout->addWidget(ServerStatsChart, 1);
    // Connected last. The first addItem moves an empty box from index -1 to 0, and a slot
    // connected before would redraw through ServerStatsChart before that view was made.
    connect(cmbStatsViewMode, &QComboBox::currentIndexChanged, this, [this] { RedrawStatsChart(); });
    connect(cmbGranularity, &QComboBox::currentIndexChanged, this, [this] { RedrawStatsChart(); });
    return page;
}

// The watchdog's tick reads Server from its own thread without a lock, so it is stopped before the
// members change and started again after them. A new session also lifts the refusal that keeps
// ReopenSession from trying. The period is kept because ReopenSession passes it here again.
void TAppMainForm::SetSession(const TKsConnectionSettings& NewSettings, const TKsUserSettings& NewUserSettings,
                              int64_t NewSession, uint32_t WatchdogPeriodMs)
{
    StopWatchdog();
    Server.Settings = NewSettings;
    Server.UserSettings = NewUserSettings;
    Server.Session = NewSession;
    FRenewalRefused = false;
    FWatchdogPeriodMs = WatchdogPeriodMs;
    StartWatchdog(WatchdogPeriodMs);
}

void TAppMainForm::showEvent(QShowEvent* Event)
{
    QMainWindow::showEvent(Event);
    // A spontaneous event comes from the window system, for instance when a minimized window
    // returns, and needs no reload. A show made by the program runs the loads of FormShow.
    if (!Event->spontaneous()) {
        FormShow();
    }
    FollowServerOnHomePage();
}

void TAppMainForm::hideEvent(QHideEvent* Event)
{
    QMainWindow::hideEvent(Event);
    FollowServerOnHomePage();
}

void TAppMainForm::changeEvent(QEvent* Event)
{
    QMainWindow::changeEvent(Event);
    if (Event->type() == QEvent::WindowStateChange) {
        FollowServerOnHomePage(); // minimized, or shown again
    }
}

// Runs the loads in order: the objects first, then the history, which names its operations with
// the users and groups just read, and last the log. Each step still runs when the one before it
// failed.
void TAppMainForm::FormShow()
{
    setWindowTitle(TextToQString(GetApplicationTitle()));
    RefreshServerView();
    pcMain->setCurrentIndex(0);
    // The history step: the first period. A server the reload could not reach is not asked
    // again for its history: the page says it could not be read, and the reload's box why.
    {
        // The box's signal is held back while it returns to its first entry, because the refresh
        // is called explicitly below, whether or not the index changed.
        const QSignalBlocker once(tsLogSheet->cmbFilter);
        tsLogSheet->cmbFilter->setCurrentIndex(0);
    }
    if (FLoadFailed && !Server.HistoryLoaded) {
        Server.HistoryLoaded = true;
        Server.HistoryFailure = kServerNotShownText;
    }
    tsLogSheet->RefreshHistoryView();
    // The log step: the failure log, read as "&Actualiser" reads it.
    {
        const QSignalBlocker once(tsServerLogs->cmbSelectLog);
        tsServerLogs->cmbSelectLog->setCurrentIndex(0);
    }
    tsServerLogs->btnRefreshLog->click();
}

void TAppMainForm::RedrawStatsChart()
{
    // An empty box has the index -1, which cast to uint8_t would become 255; the maximum turns it
    // into 0, the first kind of figure.
    FillActivityChart(ServerStatsChart->chart(), Server.History,
                      cmbGranularity->currentIndex() > 0 ? kChartWeeks : kChartDays, nullptr,
                      static_cast<uint8_t>(std::max(0, cmbStatsViewMode->currentIndex())));
    // An empty chart of a history that could not be read would read as no activity.
    ServerStatsChart->chart()->setTitle(
        Server.HistoryFailure.empty() || !Server.History.empty() ? QString() : TextToQString(kHistoryNotLoadedText));
}

void TAppMainForm::resizeEvent(QResizeEvent* Event)
{
    QMainWindow::resizeEvent(Event);
    FormResize();
}

void TAppMainForm::FormResize()
{
    lwAlerts->setColumnWidth(0, std::max(0, lwAlerts->width() - 50));
    tsServerLogs->ServerLogTree->setColumnWidth(0, std::max(0, width() - 100));
    // In a window 1000 pixels wide, panel 0 gets 350 and panels 1 to 4 take 480, which leaves 170
    // for the last panel and the gaps. At 650 or less, panel 0 shrinks to 0.
    for (int panel = 1; panel <= 4; ++panel) {
        sbPanels[static_cast<size_t>(panel)]->setFixedWidth(120);
    }
    // A window narrower than the five panels leaves the hint no room, never a negative one.
    sbPanels[0]->setFixedWidth(std::max(0, width() - 650));
}

bool TAppMainForm::event(QEvent* Event)
{
    // The hints go to panel 0; the status bar's own message would hide the panels.
    if (Event->type() == QEvent::StatusTip) {
        ApplicationEventsHint(static_cast<QStatusTipEvent*>(Event)->tip());
        return true;
    }
    return QMainWindow::event(Event);
}

void TAppMainForm::ApplicationEventsHint(const QString& Hint)
{
    sbPanels[0]->setText(Hint);
}

bool TAppMainForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == TreeObjectsList && Event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(Event)->key();
        if (key == Qt::Key_Delete) {
            actDeleteSelected->trigger();
            return true;
        }
        // The key is consumed even with nothing selected or on a node with children, where no
        // dialog opens, so the tree view does not act on it either. Qt reports the keypad's key as
        // Key_Enter and the main one as Key_Return.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            TObjectNode* node = FirstSelectedNode();
            if (node != nullptr && node->Children.empty()) {
                actEditCurrentObject->trigger();
            }
            return true;
        }
    }
    return QMainWindow::eventFilter(Watched, Event);
}

// Empties the lists, loads them again behind a wait cursor, then shows either the new view or a
// cleared one with the reason. The tree is rebuilt, so node pointers taken before the call are
// dead after it; callers such as EditNode do not touch their node again.
void TAppMainForm::RefreshServerView()
{
    // A reload of the home page under way would show older lists after this one's.
    DropHomeReload();
    // Runs on each return below. By then the flags tell how the load ended, so the home page's
    // timer is either armed again or stopped.
    const TScopeExit follow([this] { FollowServerOnHomePage(); });
    // The users and groups stay until a load replaces them: the history names its operations
    // with them, and a failed load knows no better ones.
    Backups.clear();
    BackupsEx.clear();
    Accounts.clear();
    std::vector<std::string> state;
    SaveTreeState(state);
    // An empty tree has no state to save. After a failed load or a cleared view, the state from
    // before lies in FClearedTreeState, and the next load that works puts that one back.
    if (FObjects.TopLevelCount() == 0) {
        state = std::move(FClearedTreeState);
    }
    FClearedTreeState.clear();

    // Puts the tree and the cursor back however the reload ends.
    class TTreeUpdate {
    public:
        explicit TTreeUpdate(QTreeView* Tree) : FTree(Tree)
        {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            FTree->setAnimated(false);
            FTree->setUpdatesEnabled(false);
        }
        ~TTreeUpdate()
        {
            FTree->setUpdatesEnabled(true);
            FTree->setAnimated(true);
            QApplication::restoreOverrideCursor();
        }
        TTreeUpdate(const TTreeUpdate&) = delete;
        TTreeUpdate& operator=(const TTreeUpdate&) = delete;

    private:
        QTreeView* FTree;
    };
    TKsRequestOutcome failure;
    {
        // Ends with this block, so the cursor and the tree's updates are back before an error box
        // opens further down.
        TTreeUpdate update(TreeObjectsList);
        FObjects.Clear();
        const auto loader = RunSessionLoader(
            Server.Settings, Server.Session,
            [](const TKsConnectionSettings& Settings, int64_t Session) {
                return std::make_unique<TServerMainViewLoader>(Settings, Session);
            },
            kLoadingText, this);
        failure = loader->Outcome;
        FSessionLost = failure.SessionLost;
        FLoadFailed = failure.Failed();
        if (!FLoadFailed) {
            FServerGone = false;
            // This information is optional: when it cannot be read, the view is still shown,
            // without the uptime and without the alerts that need the server's clock.
            TKsServerPublicInfos info{};
            uint32_t result = 0;
            RunServerCall([&] { result = ksbGetServerPublicInformation(Server.Settings, &info); });
            const bool informed = IsSuccess(result);
            ShowServerView(*loader, informed ? &info : nullptr);
            RestoreTreeState(state);
        }
    }
    // Failed reloads count too. The value tells the page handlers and HomePageFollows that the
    // window's first reload is over.
    ++FReloadCount;
    if (FLoadFailed) {
        // The tree is empty now. What was expanded and selected is kept here until a later load
        // can restore it.
        FClearedTreeState = std::move(state);
    }
    // Tested before the general failure, because a lost session has its own text, while the other
    // message adds the advice to reload.
    if (FSessionLost) {
        ShowNothingOfTheServer(kSessionLostText, kSessionLostText);
        return;
    }
    if (FLoadFailed) {
        const std::string why = LoadFailureText(Server.Settings, failure);
        ShowNothingOfTheServer(why + "\r\n" + kReloadAdviceText, why);
        return;
    }
    lblServerState->clear();
    lblServerState->setVisible(false);

    TKsServerStatsStruct stats{};
    uint32_t result = 0;
    RunServerCall([&] { result = FCalls.GetServerStats(Server.Settings, &stats, Server.Session); });
    if (IsSuccess(result)) {
        Stats = stats;
        RefreshStatusBar();
    } else {
        // The figures are an extra: when the server does not give them, the ticks stop asking and
        // the view stays. ReopenSession switches them on again with a new session.
        StatsEnabled.store(false);
    }
}

// The history is asked for after a load that worked; after a failed one the server would be asked
// again for nothing, and the reload has already said why.
void TAppMainForm::ReloadEverything()
{
    RefreshServerView();
    if (!FLoadFailed) {
        tsLogSheet->LoadHistory(true);
        tsLogSheet->RefreshHistoryView();
    }
}

void TAppMainForm::ObjectsPageShown()
{
    // Before the window's first reload there is nothing to bring up to date.
    if (FReloadCount == 0 || FLoadFailed || FSessionLost || FServerGone) {
        return;
    }
    RefreshServerView();
}

void TAppMainForm::HomePageShown()
{
    if (FReloadCount == 0 || FLoadFailed || FSessionLost || FServerGone) {
        return;
    }
    // The history view is filled again too, and its end shows the backups' verdicts anew.
    tsLogSheet->LoadHistory(true);
    tsLogSheet->RefreshHistoryView();
}

// Settings and Session are the caller's own copies and are brought up to the window's. A caller
// still holding session 7 while Server.Session is 9 gets 9 without a login; one holding 9 makes
// ReopenSession log in. On false both copies stay as they were.
bool TAppMainForm::RenewSession(TKsConnectionSettings& Settings, int64_t& Session)
{
    // Another page already opened the session that replaces this one.
    if (Session == Server.Session && !ReopenSession()) {
        return false;
    }
    Settings = Server.Settings;
    Session = Server.Session;
    return true;
}

// Logs in again with the user settings kept from SetSession. False can mean two things, which
// FRenewalRefused tells apart: set, the server refused and no further try is made until a new
// SetSession; clear, the server could not be reached and a later call tries again.
bool TAppMainForm::ReopenSession()
{
    if (!FCalls.OpenSession || FRenewalRefused) {
        return false;
    }
    // Work on copies, since OpenSession takes the settings by a reference it may write to, and a
    // failed login must leave Server as it is.
    TKsConnectionSettings settings = Server.Settings;
    int64_t session = -1;
    uint32_t result = 0;
    RunServerCall([&] {
        result = FCalls.OpenSession(settings, Server.UserSettings, session);
        if (IsSuccess(result)) {
            // The lost session's pooled sockets serve no one any more.
            FCalls.DisconnectSockets(Server.Settings, Server.Session);
        }
    });
    if (!IsSuccess(result)) {
        // A server that could not be reached may take the login next time; one that refused
        // it would again, each time after a longer wait.
        FRenewalRefused = !IsServerUnreachable(result);
        return false;
    }
    // SetSession ends the old watchdog before it replaces the session, then starts one for the new
    // session. The statistics, which a lost session or a failed request had switched off, are
    // asked for again from here.
    SetSession(settings, Server.UserSettings, session, FWatchdogPeriodMs);
    StatsEnabled.store(true);
    return true;
}

// The view is cleared before the box opens, so the old figures do not stand behind the message.
// State stays on the home page after the box is closed, with a remark added unless the session was
// lost.
void TAppMainForm::ShowNothingOfTheServer(const std::string& Text, const std::string& State)
{
    ClearServerView(FSessionLost ? State : State + " " + kServerNotShownText);
    ShowError(Text);
}

void TAppMainForm::ClearServerView(const std::string& State)
{
    if (FSessionLost) {
        StatsEnabled.store(false); // the ticks' session is gone
    }
    // A tree that is already empty keeps the state saved earlier. Saving again would replace it
    // with nothing, and after two clearings in a row the next load could not restore what was
    // open.
    if (FObjects.TopLevelCount() > 0) {
        FClearedTreeState.clear();
        SaveTreeState(FClearedTreeState);
        FObjects.Clear();
    }
    for (QLabel* counter : {lblServerUptime, lblGroupsCount, lblUsersCount, lblStorageAccounts, lblBackupsCount}) {
        counter->clear();
        counter->setVisible(false);
    }
    FAlerts.clear();
    FAlertsModel.Clear();
    // Starts at 1, because panel 0 belongs to the hints and holds nothing of the server.
    for (int panel = 1; panel < kStatusPanelCount; ++panel) {
        sbPanels[static_cast<size_t>(panel)]->clear();
    }
    lblServerState->setText(TextToQString(State));
    lblServerState->setVisible(true);
    // The callers set FLoadFailed, FSessionLost or FServerGone before they come here, so this call
    // stops the home page's timer and drops a reload under way.
    FollowServerOnHomePage();
}

// The single condition for background reloads, tested before the timer is armed, when it fires and
// again before a result is shown. It holds while the page is in view and the last contact with the
// server was good.
bool TAppMainForm::HomePageFollows() const
{
    return FReloadCount > 0 && !FLoadFailed && !FSessionLost && !FServerGone && pcMain->currentWidget() == tsHome &&
           isVisible() && !isMinimized();
}

// Takes effect the next time the timer is armed; a timer already running keeps its old period.
void TAppMainForm::SetHomeReloadPeriod(uint32_t PeriodMs)
{
    FHomeReloadPeriodMs = PeriodMs;
}

bool TAppMainForm::HomeReloadArmed() const
{
    return FHomeReloadTimer->isActive();
}

// Also true for a dropped reload whose thread has not ended yet, as the loader is kept until then.
bool TAppMainForm::HomeReloading() const
{
    return FHomeLoader != nullptr;
}

// Called after page, show, hide and window state changes and at the end of a reload. Repeated
// calls do no harm to the rhythm: a running timer is left alone, so they do not push the next
// reload back.
void TAppMainForm::FollowServerOnHomePage()
{
    if (!HomePageFollows()) {
        FHomeReloadTimer->stop();
        DropHomeReload();
        return;
    }
    // A reload under way arms the period as it ends (a dropped one too).
    if (!FHomeLoader && !FHomeReloadTimer->isActive()) {
        FHomeReloadTimer->start(static_cast<int>(FHomeReloadPeriodMs));
    }
}

// Marks the reload and breaks its request without waiting for the thread, so the GUI is not held
// up. HomeReloadStep repeats the break, frees the loader when it ends and ignores its result. A
// second call changes nothing.
void TAppMainForm::DropHomeReload()
{
    if (FHomeLoader && !FHomeReloadDropped) {
        FHomeReloadDropped = true;
        FHomeLoader->GiveUp(TKsWaitEnd::Cancelled);
    }
}

void TAppMainForm::StartHomeReload()
{
    // The page may have been left since the timer was armed, or a dropped loader may still be
    // ending; in both cases no second loader is started.
    if (!HomePageFollows() || FHomeLoader) {
        FollowServerOnHomePage();
        return;
    }
    // A dialog or a wait may hold the tree's nodes or be logging in itself: the next period.
    if (QApplication::activeModalWidget() != nullptr) {
        FHomeReloadTimer->start(static_cast<int>(FHomeReloadPeriodMs));
        return;
    }
    ++FHomeReloadCount;
    FHomeReloadDropped = false;
    // The loader keeps the session it was made for, and HomeReloadStep compares it with
    // Server.Session to reject a result that belongs to a replaced session. The step timer then
    // polls, so the window stays usable meanwhile.
    FHomeLoader = std::make_unique<THomePageLoader>(Server.Settings, Server.Session);
    FHomeReloadStart = std::chrono::steady_clock::now();
    FHomeLoader->Start();
    FHomeReloadStepTimer->start(static_cast<int>(kWaitStepMs));
}

// Polls the loader. While the thread runs, this step does no more than break it when it was
// dropped or took too long; once it has ended, the result is shown or thrown away and the next
// period is armed.
void TAppMainForm::HomeReloadStep()
{
    if (!FHomeLoader) {
        FHomeReloadStepTimer->stop();
        return;
    }
    if (!FHomeLoader->Terminated()) {
        // Again at every step: a request the loader makes after the last break is not reached
        // by it.
        if (FHomeReloadDropped) {
            FHomeLoader->GiveUp(TKsWaitEnd::Cancelled);
        } else if (std::chrono::steady_clock::now() - FHomeReloadStart >=
                   std::chrono::milliseconds(ServerAnswerWaitMs())) {
            // The limit runs from the start of the whole reload, not of its current request. From
            // then on the break is repeated at each step until the thread has ended.
            FHomeLoader->GiveUp(TKsWaitEnd::Unanswered);
        }
        return;
    }
    FHomeReloadStepTimer->stop();
    // Taken out of FHomeLoader first, because showing the result may itself reload the window or
    // log in, and FollowServerOnHomePage arms the timer again when it finds no loader. The local
    // pointer keeps the object alive until this method returns.
    const std::unique_ptr<THomePageLoader> loaded = std::move(FHomeLoader);
    loaded->WaitFor();
    // Dropped, or loaded for a session replaced since; a dialog or a wait opened meanwhile may
    // hold the tree's nodes.
    const bool dropped = FHomeReloadDropped || loaded->Session != Server.Session;
    // Cleared for the next reload, after its value went into dropped.
    FHomeReloadDropped = false;
    if (!dropped && QApplication::activeModalWidget() == nullptr && HomePageFollows()) {
        ShowHomeReload(*loaded);
    }
    FollowServerOnHomePage();
}

// A lost session and an unreachable server are handed to KeepAliveAnswered, so they have the same
// effect as when a tick finds them. A failure of another kind leaves the lists on show. The
// loader's lists are moved out, so it must not be used for them afterwards.
void TAppMainForm::ShowHomeReload(THomePageLoader& Loaded)
{
    const TKsRequestOutcome& outcome = Loaded.Outcome();
    if (outcome.SessionLost) {
        KeepAliveAnswered(Server.Session, TKsKeepAlive::SessionLost, outcome.Reason, nullptr);
        return;
    }
    if (IsServerUnreachable(outcome.Result)) {
        KeepAliveAnswered(Server.Session, TKsKeepAlive::Unreachable, outcome.Reason, nullptr);
        return;
    }
    if (outcome.Failed()) {
        // The figures of the last good reload stay visible under this text, and the next period
        // tries again.
        lblServerState->setText(TextToQString(LoadFailureText(Server.Settings, outcome) + " " + kHomeKeptText));
        lblServerState->setVisible(true);
        return;
    }
    lblServerState->clear();
    lblServerState->setVisible(false);
    // The history first: ShowServerView reads the alerts from it.
    Server.History = std::move(Loaded.History.Items);
    Server.HistoryLoaded = true;
    Server.HistoryFailure.clear();
    // Saved just before the tree is rebuilt, so that a reload nobody asked for keeps the nodes the
    // administrator has opened and selected.
    std::vector<std::string> state;
    SaveTreeState(state);
    ShowServerView(Loaded.View, Loaded.Informed ? &Loaded.Info : nullptr);
    RestoreTreeState(state);
    // The history page and the activity chart follow it, as after the history's own reload.
    tsLogSheet->RefreshHistoryView();
}

// Moves the lists out of Loaded; the tree and the user count still come from its Nodes and
// UsersCount, which are not moved. Server.History must be up to date before the call, as
// ShowBackups judges the backups by it. A null Info means that the server's public information
// could not be read.
void TAppMainForm::ShowServerView(TServerMainViewLoader& Loaded, const TKsServerPublicInfos* Info)
{
    Server.Groups = std::move(Loaded.Groups);
    Server.Users = std::move(Loaded.Users);
    Backups = std::move(Loaded.Backups);
    BackupsEx = std::move(Loaded.BackupsEx);
    Accounts = std::move(Loaded.Accounts);
    BuildTree(Loaded);

    // 0 stands for an unknown start; KeepAliveAnswered then does not look for a restart.
    FServerStartDate = Info != nullptr && Info->StartDate > 0 ? Info->StartDate : 0;
    if (Info != nullptr && Info->StartDate > 0) {
        lblServerUptime->setText(TextToQString(ServerUptimeText(Info->StartDate)));
        lblServerUptime->setVisible(true);
    } else {
        lblServerUptime->setVisible(false);
    }
    for (QLabel* counter : {lblGroupsCount, lblUsersCount, lblStorageAccounts, lblBackupsCount}) {
        counter->setVisible(true);
    }
    lblUsersCount->setText(TextToQString(UsersCountText(Loaded.UsersCount)));
    lblGroupsCount->setText(TextToQString(GroupsCountText(Server.Groups.size())));
    lblStorageAccounts->setText(
        TextToQString(StorageAccountsText(Accounts.size(), AverageOccupation(Accounts), UnreadAccounts(Accounts))));
    // Without the server's clock the two date rules are skipped.
    FServerClock = Info != nullptr ? Info->DateTime : 0;
    ShowBackups();
}

// Works out the verdicts once and gives the same list to the count, the alerts and the tree, so
// the three agree. Called after a load, after the history was shown and after a backup was
// deleted, since each of these can change a verdict.
void TAppMainForm::ShowBackups()
{
    const std::vector<TKsHomeBackup> home = HomeBackups(Backups, BackupsEx, Server.History);
    const TKsBackupsTally tally = TallyBackups(home);
    lblBackupsCount->setText(TextToQString(BackupsCountText(tally.Count, tally.NotValidated, tally.Empty)));
    FillAlerts(home);
    MarkTreeBackups(home);
}

void TAppMainForm::MarkTreeBackups(const std::vector<TKsHomeBackup>& Home)
{
    std::unordered_map<int64_t, bool> validated; // a backup's id -> its home page verdict
    for (const TKsHomeBackup& backup : Home) {
        // Ids copied out of the packed wire records: no reference may bind to their members.
        const int64_t id = Backups[backup.Index].ID;
        validated.emplace(id, backup.Validated);
    }
    auto visit = [&](const TObjectNode& Node, const std::string&) {
        if (Node.Data.Kind == kNodeBackup) {
            const int64_t id = Node.Data.Backup.ID;
            const auto found = validated.find(id);
            // A backup missing from the home page's list counts as not validated. The visitor is
            // handed const nodes, but they belong to this window's own model, hence the cast.
            const_cast<TObjectNode&>(Node).Data.Validated = found != validated.end() && found->second;
        }
        return true;
    };
    // The walk begins below the top-level nodes, which are not backups themselves. No paths are
    // needed here, so an empty one is passed.
    for (int row = 0; row < FObjects.TopLevelCount(); ++row) {
        VisitNodes(FObjects.TopLevel(row)->Children, "", visit);
    }
    // Data was changed behind the model's back, without a change signal, so the view has to be
    // told to paint again.
    TreeObjectsList->viewport()->update();
}

// Goes from the end, so an erase does not shift the records still to be looked at, and does not
// stop at the first match, because a backup has a record for each of its users. With the ids 5, 8,
// 5 and BackupID 5, index 2 goes first, then index 0, and 8 remains.
void TAppMainForm::ForgetBackup(int64_t BackupID)
{
    // Backups and BackupsEx go in step, one record each per backup of a user.
    for (size_t i = Backups.size(); i-- > 0;) {
        if (Backups[i].ID != BackupID) {
            continue;
        }
        Backups.erase(Backups.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < BackupsEx.size()) {
            BackupsEx.erase(BackupsEx.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    ShowBackups();
}

// Loader.Nodes is a flat list in which a node names its parent by index, a negative one meaning
// the top level. Parents must come before their children, since made holds null for a node not
// added yet. Parents -1, 0, 1 give a root, its child and its grandchild.
void TAppMainForm::BuildTree(const TServerMainViewLoader& Loader)
{
    FObjects.Fill([this, &Loader] {
        std::vector<TObjectNode*> made(Loader.Nodes.size(), nullptr);
        for (size_t i = 0; i < Loader.Nodes.size(); ++i) {
            const auto& node = Loader.Nodes[i];
            made[i] = FObjects.AddChild(node.Parent < 0 ? nullptr : made[static_cast<size_t>(node.Parent)], node.Data);
        }
    });
    FitSizeColumn();
}

void TAppMainForm::FitSizeColumn()
{
    // Every node's size text, collapsed ones included, so that expanding a user shows his
    // backups' sizes whole: the view's own measure reads the rows shown only.
    const QFontMetrics metrics(TreeObjectsList->font());
    int widest = 0;
    auto visit = [&](const TObjectNode& Node, const std::string&) {
        widest = std::max(widest, metrics.horizontalAdvance(TextToQString(NodeText(Node.Data, 1))));
        return true;
    };
    for (int row = 0; row < FObjects.TopLevelCount(); ++row) {
        VisitNodes(FObjects.TopLevel(row)->Children, "", visit);
    }
    // The cell's text margins on both sides (the style's focus frame margin and one pixel
    // each), and room to spare.
    const int margins =
        2 * (TreeObjectsList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, TreeObjectsList) + 1) + 8;
    // With a focus margin of 2, margins is 2 * (2 + 1) + 8 = 14. A widest text of 95 pixels then
    // gives a column of 109, while one of 80 gives 94 and the column stays at 100.
    TreeObjectsList->setColumnWidth(1, std::max(kSizeColumnWidth, widest + margins));
}

void TAppMainForm::FillAlerts(const std::vector<TKsHomeBackup>& Home)
{
    std::vector<TKsHomeAlert> alerts = BuildHomeAlerts(Accounts, Backups, Home, FServerClock);
    // The home page's reload comes back every period: what the administrator selected or
    // scrolled to does not move under him.
    if (alerts == FAlerts) {
        return;
    }
    // The selected alert is remembered by its text, copied before Fill replaces the nodes, because
    // the pointer and the row number mean nothing afterwards.
    const TAlertsModel::TNode* current = FAlertsModel.NodeAt(lwAlerts->currentIndex());
    const std::optional<std::string> selected =
        current != nullptr ? std::optional<std::string>(current->Data.Text) : std::nullopt;
    const int scrolled = lwAlerts->verticalScrollBar()->value();
    // FAlerts keeps what the list shows, for the comparison above at the next call.
    FAlerts = std::move(alerts);
    FAlertsModel.Fill([this] {
        for (const TKsHomeAlert& alert : FAlerts) {
            FAlertsModel.AddChild(nullptr, alert);
        }
    });
    // Stops at the first alert with the same text. When the alert is gone, nothing is selected.
    for (int row = 0; selected && row < FAlertsModel.TopLevelCount(); ++row) {
        if (FAlertsModel.TopLevel(row)->Data.Text == *selected) {
            lwAlerts->selectionModel()->setCurrentIndex(FAlertsModel.IndexOf(FAlertsModel.TopLevel(row)),
                                                        QItemSelectionModel::ClearAndSelect |
                                                            QItemSelectionModel::Rows);
            break;
        }
    }
    // Set after the selection, since making a row current can scroll the view to it. Qt limits the
    // value to the new range when the list has become shorter.
    lwAlerts->verticalScrollBar()->setValue(scrolled);
}

// 0 means that no tick has run yet, so StopWatchdog has no thread whose requests it could abort.
// The store comes before the thread starts, or it could wipe the id of a first tick.
void TAppMainForm::StartWatchdog(uint32_t PeriodMs)
{
    FWatchdogThread.store(0);
    FWatchdog = std::make_unique<TKsTimerThread>(PeriodMs, true, [this](TKsTimerThread& Timer) { WatchdogTick(Timer); });
}

// Holds the GUI thread until the tick has ended; after it, no tick reads Server any more. This
// cannot lock up on the tick's answer, because the tick queues it and does not wait for the GUI.
// Does nothing when no watchdog runs.
void TAppMainForm::StopWatchdog()
{
    if (!FWatchdog) {
        return;
    }
    FWatchdog->RequestStop();
    // Again until the tick ends: a request still connecting, or the tick's next one, is not
    // reached by one break.
    while (!FWatchdog->Terminated()) {
        if (const int64_t thread = FWatchdogThread.load(); thread != 0) {
            ksbAbortThreadRequests(thread);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FWatchdog.reset();
}

// Runs on the timer's thread, so it touches no widget and leaves its finding to KeepAliveAnswered.
// The thread's id is stored first, for StopWatchdog to abort the requests made here.
void TAppMainForm::WatchdogTick(const TKsTimerThread& Timer)
{
    FWatchdogThread.store(::gettid());
    // The answer travels with the session it was asked for, and KeepAliveAnswered drops it when
    // another session has taken its place.
    const int64_t session = Server.Session;
    uint32_t answer = FCalls.WatchDog(Server.Settings, session);
    // A pooled connection that the server dropped (it restarted) fails one exchange; the next
    // connects again.
    if (!IsSuccess(answer) && (answer & 0xFFFFu) == KSB_EXCHANGE_FAILED) {
        // Tried once more, not in a loop: the second answer counts, whatever it is.
        answer = FCalls.WatchDog(Server.Settings, session);
    }
    TKsKeepAlive found = TKsKeepAlive::Alive;
    std::string reason;
    if (IsSessionRefused(answer)) {
        found = TKsKeepAlive::SessionLost;
    } else if (IsServerUnreachable(answer)) {
        found = TKsKeepAlive::Unreachable;
        // Read here, on the thread whose request failed, because the gateway's text of a failure
        // is kept there.
        reason = LastFailureText();
    } else if (!IsSuccess(answer)) {
        return; // a refusal that says nothing of the server or the session
    }
    std::optional<TKsServerStatsStruct> stats;
    int64_t started = 0;
    if (found == TKsKeepAlive::Alive) {
        TKsServerStatsStruct received{};
        // Missing figures do not change the verdict: the server still counts as alive, and the
        // status bar keeps its last figures.
        if (StatsEnabled.load() && IsSuccess(FCalls.GetServerStats(Server.Settings, &received, session))) {
            stats = received;
        }
        TKsServerPublicInfos info{};
        if (FCalls.GetPublicInfo && IsSuccess(FCalls.GetPublicInfo(Server.Settings, &info))) {
            started = info.StartDate;
        }
    }
    if (Timer.StopRequested()) {
        return; // its requests may have been broken by the stop: nothing it found is the server's
    }
    // Queued: a window being destroyed drops it, and the tick never waits for the GUI.
    PostToGuiThread(this, [this, session, found, reason, stats, started] {
        // The values are captured by copy, since the tick's locals are gone by the time the queued
        // call runs.
        KeepAliveAnswered(session, found, reason, stats ? &*stats : nullptr, started);
    });
}

// Acts on what a tick or a home page reload found out about the server. The common case, a server
// alive as before, just updates the status bar; a return, a restart, a break and a lost session
// each change the whole view. Runs on the GUI thread.
void TAppMainForm::KeepAliveAnswered(int64_t Session, TKsKeepAlive Found, const std::string& Reason,
                                     const TKsServerStatsStruct* Stats, int64_t StartDate)
{
    if (Session != Server.Session) {
        return;
    }
    // A restart shows as a start date other than the one noted at the last load, for example 5000
    // where 1000 was noted. Both must be known, so a 0 on either side is not taken for a restart.
    const bool restarted = Found == TKsKeepAlive::Alive && StartDate > 0 && FServerStartDate > 0 &&
                           StartDate != FServerStartDate && !FLoadFailed;
    if (Found == TKsKeepAlive::Alive && !FServerGone && !restarted) {
        if (Stats != nullptr) {
            // The parameter hides the member of the same name, hence this->.
            this->Stats = *Stats;
            RefreshStatusBar();
        }
        return;
    }
    // A dialog or a wait may hold the tree's nodes or be logging in itself.
    if (QApplication::activeModalWidget() != nullptr) {
        // The finding is dropped, not kept. While the state lasts, a later tick finds it again and
        // gets here once the dialog is closed.
        return;
    }
    switch (Found) {
    case TKsKeepAlive::Alive:
        // Back after a break, with its session, or restarted while a dialog was open: the
        // start, the figures, the tree and the status bar are the new server's.
        FServerGone = false;
        // FServerGone is cleared before the reload; a failed reload then leaves FLoadFailed set
        // and its own message.
        ReloadEverything();
        break;
    case TKsKeepAlive::Unreachable:
        // Set before the view is cleared, so the home page's timer stops with it. The ticks go on,
        // and the first one that finds the server alive reloads the window.
        FServerGone = true;
        ClearServerView(ServerUnreachableText(Server.Settings, Reason) + " " + kServerGoneText);
        break;
    case TKsKeepAlive::SessionLost:
        if (FSessionLost && FRenewalRefused) {
            break; // said already; only a new login helps
        }
        // Three ways on: a new session reloads the window; a refused login leaves the session lost
        // for good, with FRenewalRefused stopping further tries; a server out of reach counts as
        // gone, and a later tick tries the login again.
        if (ReopenSession()) {
            FServerGone = false;
            ReloadEverything();
        } else if (FRenewalRefused) {
            FSessionLost = true;
            ClearServerView(kSessionLostText);
        } else {
            FServerGone = true;
            ClearServerView(ServerUnreachableText(Server.Settings, "") + " " + kServerGoneText);
        }
        break;
    }
}

// Shifted by one, as panel 0 holds the hints: text 0 goes to panel 1, text 4 to panel 5.
void TAppMainForm::RefreshStatusBar()
{
    const auto texts = StatusPanelTexts(Stats);
    for (size_t i = 0; i < texts.size(); ++i) {
        sbPanels[i + 1]->setText(TextToQString(texts[i]));
    }
}

std::string TAppMainForm::StatusPanelText(int Panel) const
{
    return QStringToText(sbPanels.at(static_cast<size_t>(Panel))->text());
}

// Appends one line for each node, with its path, whether it is expanded and whether its row is
// selected; List is not emptied first. The path is made of the shown names, so after a rename an
// object's old line no longer matches it.
void TAppMainForm::SaveTreeState(std::vector<std::string>& List) const
{
    const QItemSelectionModel* selection = TreeObjectsList->selectionModel();
    auto visit = [&](const TObjectNode& Node, const std::string& Path) {
        const QModelIndex index = FObjects.IndexOf(&Node);
        List.push_back(TreeStateLine(Path, TreeObjectsList->isExpanded(index),
                                     selection->isRowSelected(index.row(), index.parent())));
        return true;
    };
    for (int row = 0; row < FObjects.TopLevelCount(); ++row) {
        const TObjectNode* top = FObjects.TopLevel(row);
        const std::string path = ChildNodePath("", NodeText(top->Data, 0));
        visit(*top, path);
        VisitNodes(top->Children, path, visit);
    }
}

// Meant for a tree just filled: it expands and selects what List says, but does not collapse or
// deselect. A node whose path is not in List, such as a new object, stays as it was built.
void TAppMainForm::RestoreTreeState(const std::vector<std::string>& List)
{
    const TKsTreeStateLookup lookup(List);
    QItemSelection selected;
    auto visit = [&](const TObjectNode& Node, const std::string& Path) {
        bool expanded = false;
        bool isSelected = false;
        if (lookup.Find(Path, expanded, isSelected)) {
            const QModelIndex index = FObjects.IndexOf(&Node);
            if (expanded) {
                TreeObjectsList->setExpanded(index, true);
            }
            if (isSelected) {
                // The range runs to the last column, because isRowSelected, used by SaveTreeState
                // and FirstSelectedNode, wants the whole row selected.
                selected.select(index, FObjects.IndexOf(&Node, FObjects.columnCount() - 1));
            }
        }
        return true;
    };
    for (int row = 0; row < FObjects.TopLevelCount(); ++row) {
        const TObjectNode* top = FObjects.TopLevel(row);
        const std::string path = ChildNodePath("", NodeText(top->Data, 0));
        visit(*top, path);
        VisitNodes(top->Children, path, visit);
    }
    if (!selected.isEmpty()) {
        // The rows are selected in one go after the walk, so the view gets a single selection
        // change, and Select adds them to what is selected already.
        TreeObjectsList->selectionModel()->select(selected, QItemSelectionModel::Select);
    }
}

// The first in tree order, parents before children, not the first one clicked: with a user and his
// group both selected, the group is returned. Null when nothing is selected.
TAppMainForm::TObjectNode* TAppMainForm::FirstSelectedNode() const
{
    const QItemSelectionModel* selection = TreeObjectsList->selectionModel();
    if (!selection->hasSelection()) {
        return nullptr;
    }
    TObjectNode* found = nullptr;
    auto visit = [&](const TObjectNode& Node, const std::string&) {
        const QModelIndex index = FObjects.IndexOf(&Node);
        if (selection->isRowSelected(index.row(), index.parent())) {
            found = const_cast<TObjectNode*>(&Node);
            return false;
        }
        return true;
    };
    // The lambda's false stops the walk inside a branch, and the test of found stops the loop over
    // the top-level nodes.
    for (int row = 0; row < FObjects.TopLevelCount() && found == nullptr; ++row) {
        const TObjectNode* top = FObjects.TopLevel(row);
        if (visit(*top, "")) {
            VisitNodes(top->Children, "", visit);
        }
    }
    return found;
}

// Path is made of the shown names, joined as ChildNodePath does it. Of two nodes with the same
// path the first in tree order is returned, and null when none fits.
TAppMainForm::TObjectNode* TAppMainForm::FindNode(const std::string& Path) const
{
    TObjectNode* found = nullptr;
    auto visit = [&](const TObjectNode& Node, const std::string& NodePath) {
        if (NodePath == Path) {
            found = const_cast<TObjectNode*>(&Node);
            return false;
        }
        return true;
    };
    for (int row = 0; row < FObjects.TopLevelCount() && found == nullptr; ++row) {
        const TObjectNode* top = FObjects.TopLevel(row);
        const std::string path = ChildNodePath("", NodeText(top->Data, 0));
        if (visit(*top, path)) {
            VisitNodes(top->Children, path, visit);
        }
    }
    return found;
}

void TAppMainForm::TreeObjectsListDblClick()
{
    // A node with children was toggled by the view itself.
    TObjectNode* node = FObjects.NodeAt(TreeObjectsList->currentIndex());
    if (node != nullptr && node->Children.empty()) {
        actEditCurrentObject->trigger();
    }
}

void TAppMainForm::actEditCurrentObjectExecute()
{
    if (TObjectNode* node = FirstSelectedNode()) {
        EditNode(node);
    }
}

void TAppMainForm::actDeleteSelectedExecute()
{
    if (TObjectNode* node = FirstSelectedNode()) {
        DeleteNode(node);
    }
}

// Node stays valid while a dialog is open, because the home page's reload and KeepAliveAnswered
// hold back as long as a modal window is active. After RefreshServerView it is dead, so the
// branches that reload do not use it again. Accounts and groups are edited as copies and put into
// the node after a save, without a reload.
void TAppMainForm::EditNode(TObjectNode* Node)
{
    if (Node == nullptr) {
        return;
    }
    switch (Node->Data.Kind) {
    case kNodeAccount: {
        TKsStorageAccountStruct account = Node->Data.Account;
        if (TStorageAccountForm::ExecuteEdit(Server.Settings, account, Server.Session)) {
            Node->Data.Account = account;
            // The location text is derived from the account, so it has to be made anew with it.
            Node->Data.Location = AccountFolderText(account);
            TreeObjectsList->viewport()->update();
        }
        break;
    }
    case kNodeBackup:
        // Under its user only: the dialog shows the backup's figures as that user sees them.
        if (Node->Parent != nullptr && Node->Parent->Data.Kind == kNodeUser && OnShowBackup &&
            OnShowBackup(Node->Data.Backup.ID, Node->Parent->Data.User.UserID)) {
            RefreshServerView();
        }
        break;
    case kNodeGroup: {
        TKsGroupStruct group = Node->Data.Group;
        if (TGroupForm::ExecuteEdit(Server.Settings, Accounts, group, Server.Session)) {
            Node->Data.Group = group;
            TreeObjectsList->viewport()->update();
        }
        break;
    }
    case kNodeUser: {
        TKsUserStruct user = Node->Data.User;
        // A user deleted from another console leaves the tree once the refusal is said.
        bool gone = false;
        if (TUserForm::ExecuteEdit(Server.Settings, user, Server.Groups, Server.History, Server.Session, &gone) ||
            gone) {
            RefreshServerView();
        }
        break;
    }
    default:
        // The roots have no dialog.
        break;
    }
}

bool TAppMainForm::ShowError(const std::string& Text)
{
    KsDialogs().MessageBox(this, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(), Text);
    return false;
}

// True without a question means that DeleteNode itself will refuse or ask. A group that still has
// users is let through here, for instance, and gets the refusal there rather than a question
// first.
bool TAppMainForm::ConfirmDeletion(const TObjectNode& Node)
{
    // A refusal that follows anyway (a group with users, a user with backups) asks nothing;
    // the administrators' group and the default administrator have their own warning.
    const TNorvexNode& data = Node.Data;
    const char* question = nullptr;
    switch (data.Kind) {
    case kNodeBackup:
        question = "Etes vous s\xFBr de vouloir supprimer la sauvegarde \"%s\" et toutes ses donn\xE9\x65s ?";
        break;
    case kNodeGroup:
        if (!Node.Children.empty() || IsAdministratorsGroup(CharArrayToString(data.Group.GroupDomain))) {
            return true;
        }
        question = "Etes vous s\xFBr de vouloir supprimer le groupe \"%s\" ?";
        break;
    case kNodeUser:
        if (!Node.Children.empty() || IsDefaultAdministrator(data.User)) {
            return true;
        }
        question = "Etes vous s\xFBr de vouloir supprimer l'utilisateur \"%s\" ?";
        break;
    case kNodeAccount:
        question = "Etes vous s\xFBr de vouloir supprimer le compte de stockage \"%s\" ?";
        break;
    // The roots are let through as well; DeleteNode returns for them without doing anything.
    default:
        return true;
    }
    return KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                  FormatShown(question, NodeText(data, 0))) == TKsMessageAnswer::Yes;
}

// True means that the refusal has been shown and the deletion must stop. The user's own rights are
// looked at first, so the server is asked for its users when an administrator is to be deleted,
// and not for others.
bool TAppMainForm::IsLastAdministratorShown(const TNorvexNode& Data)
{
    const TKsUserStruct& User = Data.User;
    if (!CanAdministerServer(User)) {
        return false;
    }
    // The users as the server has them now: another console may have made an administrator.
    TKsUserStructs everyone;
    const TKsRequestOutcome all = RunSessionLoad(
        Server.Settings, Server.Session, [&](const TKsConnectionSettings& Settings, int64_t Session, uint32_t* Result) {
            LoadAllUsers(Settings, everyone, Session, Result);
        });
    // When the users cannot be read, the answer is false, and the deletion goes on to its question
    // and its request.
    if (all.Failed() || !IsLastAdministrator(everyone, User.UserID)) {
        return false;
    }
    ShowError(FormatShown(kLastAdministratorDeleteText, NodeText(Data, 0)));
    return true;
}

// Goes through the last administrator's check, the question, the refusals that the tree alone can
// decide, and then the request. The tree and the backup lists change after the server has carried
// out the deletion, so a refusal leaves them untouched.
void TAppMainForm::DeleteNode(TObjectNode* Node)
{
    if (Node == nullptr) {
        return;
    }
    // A copy: the loader that deletes reads it while the window goes on.
    const TNorvexNode data = Node->Data;
    if (data.Kind == kNodeUser && IsLastAdministratorShown(data)) {
        return;
    }
    if (!ConfirmDeletion(*Node)) {
        return;
    }
    // Each deletion runs and is judged on the loader's thread, where the gateway's text of its
    // failure is; a refusal says the server's reason and what to do.
    TKsRequestOutcome outcome;
    // Runs one deletion, keeps its result in outcome and tells whether it worked. The helper
    // refused builds its message from that same outcome, so it must be called after this one.
    // TKsWaitBound::None leaves the wait without a limit.
    const auto deleted = [&](const std::function<uint32_t()>& Delete) {
        RunServerCall([&] { outcome.Take(Delete(), Server.Settings, Server.Session); }, "", TKsWaitBound::None);
        return !outcome.Failed();
    };
    const auto refused = [&](const std::string& What, const std::string& InUse) {
        ShowError(DeleteFailureText(Server.Settings, outcome, What, InUse));
    };
    switch (data.Kind) {
    case kNodeBackup:
        if (!deleted([&] { return ksbDeleteBackup(Server.Settings, data.Backup.ID, Server.Session); })) {
            refused("Impossible de supprimer la sauvegarde. Celle-ci est sans doute en cours d'usage\r\n"
                    "par le service de sauvegarde. Retentez ult\xE9rieurement.",
                    "");
            return;
        }
        break;
    case kNodeGroup:
        // The tree's own children decide here, without asking the server. A group that looks empty
        // may have members made from another console; the request below then fails, and the text
        // for a group in use is given.
        if (!Node->Children.empty()) {
            ShowError("Impossible de supprimer un groupe non vide.\r\n"
                      "Supprimez les utilisateurs du groupe, puis recommencez.");
            return;
        }
        if (IsAdministratorsGroup(CharArrayToString(data.Group.GroupDomain)) &&
            KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                   "Vous supprimez le groupe d'administrateurs du service de sauvegarde.\r\n"
                                   "Continuer ?") != TKsMessageAnswer::Yes) {
            return;
        }
        if (!deleted([&] { return ksbDeleteGroup(Server.Settings, data.Group.GroupID, Server.Session); })) {
            refused("Impossible de supprimer le groupe.",
                    "Le groupe a encore des membres sur le serveur : cliquez sur \"Mettre \xE0 jour la vue\", "
                    "supprimez-les ou d\xE9placez-les, puis recommencez.");
            return;
        }
        break;
    case kNodeUser:
        if (!Node->Children.empty()) {
            ShowError("Impossible de supprimer un utilisateur qui poss\xE8"
                      "de des sauvegardes.\r\n"
                      "Supprimez les sauvegardes de l'utilisateur, puis recommencez.");
            return;
        }
        if (IsDefaultAdministrator(data.User) &&
            KsDialogs().MessageBox(this, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                   "Vous supprimez l'administrateur par d\xE9"
                                   "faut du service de sauvegarde.\r\n"
                                   "Continuer ?") != TKsMessageAnswer::Yes) {
            return;
        }
        if (!deleted([&] { return ksbDeleteUser(Server.Settings, data.User.UserID, Server.Session); })) {
            refused("Impossible de supprimer cet utilisateur.",
                    "L'utilisateur est encore li\xE9 \xE0 des sauvegardes sur le serveur : cliquez sur \"Mettre \xE0 "
                    "jour la vue\", d\xE9tachez-les ou supprimez-les, puis recommencez.");
            return;
        }
        break;
    case kNodeAccount:
        if (!deleted(
                [&] { return ksbDeleteStorageAccount(Server.Settings, data.Account.AccountID, Server.Session); })) {
            refused("Impossible de supprimer ce compte de stockage.",
                    "Le compte de stockage est encore utilis\xE9 : des sauvegardes y sont stock\xE9\x65s ou des "
                    "groupes l'ont pour compte par d\xE9\x66\x61ut. Liez-les \xE0 un autre compte, puis recommencez.");
            return;
        }
        break;
    default:
        return;
    }
    // Reached after a successful request, since each refusal, each failure and the default branch
    // have returned. Node is gone after this call, so the kind and the id below come from the
    // copy.
    FObjects.RemoveNode(Node);
    if (data.Kind == kNodeBackup) {
        ForgetBackup(data.Backup.ID);
    }
}

void TAppMainForm::actAddStorageAccountExecute()
{
    if (TStorageAccountForm::ExecuteNew(Server.Settings, Server.Session)) {
        RefreshServerView();
    }
}

void TAppMainForm::actAddGroupExecute()
{
    if (TGroupForm::ExecuteNew(Server.Settings, Accounts, Server.Session)) {
        RefreshServerView();
    }
}

void TAppMainForm::actAddUserExecute()
{
    // The group selected in the tree, or the group of the user or backup selected there.
    int64_t groupId = -1;
    for (const TObjectNode* node = FirstSelectedNode(); node != nullptr && groupId < 0; node = node->Parent) {
        // Climbs from the selected node until a group gives its id: from a backup to its user,
        // then to the group. With nothing selected, or outside a group, groupId stays -1 and the
        // dialog gets no group.
        if (node->Data.Kind == kNodeGroup) {
            groupId = node->Data.Group.GroupID;
        }
    }
    if (TUserForm::ExecuteNew(Server.Settings, Server.Session, groupId)) {
        RefreshServerView();
    }
}

void TAppMainForm::actConfigServerExecute()
{
    EditServerConfig(Server.Settings, Server.Session);
}

void TAppMainForm::actAboutExecute()
{
    TAboutForm::Execute(this);
}

void TAppMainForm::actSoftwareUpdateExecute()
{
    ksbServerRunBin(nullptr, kUpdaterFileName, nullptr, 4);
}

void TAppMainForm::lblConfigureBackupServerLinkLinkClick()
{
    actConfigServer->trigger();
}
