#include <gtest/gtest.h>

#include <QAction>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <QItemSelectionModel>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AboutFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "ksConsoleUtils.h"
#include "ksDialogs.h"
#include "ksHistorySheet.h"
#include "ksLinkLabel.h"
#include "ksMainFormTestSupport.h"
#include "ksNorvexTestSupport.h"
#include "ksPolling.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksServerMainViewLoader.h"
#include "ksTempFolder.h"
#include "ksText.h"

namespace {

// The session requests as the window made them, in order, from any thread.
class TCallLog {
public:
    void Add(const std::string& Call)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FCalls.push_back(Call);
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FCalls;
    }
    size_t Count(const std::string& Call) const
    {
        const auto calls = Calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), Call));
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FCalls;
};

// Recording calls; statistics succeed with Stats unless StatsFail.
TKsSessionCalls RecordingCalls(const std::shared_ptr<TCallLog>& Log, TKsServerStatsStruct Stats, bool StatsFail = false)
{
    TKsSessionCalls calls;
    calls.WatchDog = [Log](const TKsConnectionSettings&, int64_t Session) {
        Log->Add("watchdog " + std::to_string(Session));
        return 0x80000000u;
    };
    calls.GetServerStats = [Log, Stats, StatsFail](const TKsConnectionSettings&, TKsServerStatsStruct* Out, int64_t) {
        Log->Add("stats");
        if (StatsFail) {
            return 1000u;
        }
        *Out = Stats;
        return 0x80000000u;
    };
    calls.CloseSession = [Log](const TKsConnectionSettings&, int64_t) {
        Log->Add("close");
        return 0x80000000u;
    };
    calls.DisconnectSockets = [Log](const TKsConnectionSettings&, int64_t) {
        Log->Add("disconnect");
        return 0x80000000u;
    };
    return calls;
}

TKsServerStatsStruct SampleStats()
{
    TKsServerStatsStruct stats{};
    stats.ConnectedUsers = 3;
    stats.OpenedSessions = 5;
    stats.MemoryLoad = 42;
    stats.TotalVirtual = 4LL * 1073741824;
    stats.AvailVirtual = 3LL * 1073741824;
    return stats;
}

TNorvexNode Node(uint8_t Kind, const char* Name)
{
    TNorvexNode node;
    node.Kind = Kind;
    switch (Kind) {
    case kNodeGroup:
        std::strcpy(node.Group.GroupDomain, Name);
        break;
    case kNodeUser:
        std::strcpy(node.User.UserName, Name);
        break;
    case kNodeAccount:
        std::strcpy(node.Account.Name, Name);
        break;
    case kNodeBackup:
        std::strcpy(node.Backup.Name, Name);
        node.Backup.BackupSucceeded = true;
        break;
    default:
        break;
    }
    return node;
}

class NorvexMainFormTest : public TKsQtTest {
protected:
    NorvexMainFormTest() : Scope(Dialogs) {}

    // The tree as a reload would build it: accounts, then groups with users and backups.
    // GroupName names the first group.
    void FillTree(TAppMainForm& Form, const char* GroupName)
    {
        auto& model = Form.ObjectsModel();
        model.Fill([&] {
            auto* accounts = model.AddChild(nullptr, Node(kNodeAccountsRoot, ""));
            model.AddChild(accounts, Node(kNodeAccount, "Principal"));
            auto* users = model.AddChild(nullptr, Node(kNodeUsersRoot, ""));
            auto* group = model.AddChild(users, Node(kNodeGroup, GroupName));
            auto* anne = model.AddChild(group, Node(kNodeUser, "anne"));
            model.AddChild(anne, Node(kNodeBackup, "Documents"));
            model.AddChild(anne, Node(kNodeBackup, "Photos"));
            auto* other = model.AddChild(users, Node(kNodeGroup, "Direction"));
            model.AddChild(other, Node(kNodeUser, "bruno"));
            model.AddChild(users, Node(kNodeGroup, "NORVEX"));
        });
    }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    std::shared_ptr<TCallLog> Log = std::make_shared<TCallLog>();
};

TEST_F(NorvexMainFormTest, MenusToolbarPagesAndStatusPanelsInTheirOrder)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats()));
    std::vector<std::string> menus;
    for (QAction* menu : form.ActionMainMenuBar->actions()) {
        std::string entry = ShownText(menu->text()) + ":";
        for (QAction* item : menu->menu()->actions()) {
            entry += " " + (item->isSeparator() ? std::string("|") : item->objectName().toStdString());
        }
        menus.push_back(entry);
    }
    EXPECT_EQ(menus,
              (std::vector<std::string>{"&Connexion: actUpdate | actQuit",
                                        "&Serveur: actAddStorageAccount actAddGroup actAddUser | actDeleteSelected "
                                        "actEditCurrentObject | actConfigServer",
                                        "&Aide: actAbout actSoftwareUpdate"}));
    std::string toolbar;
    for (QAction* item : form.MainActionToolbar->actions()) {
        toolbar += (item->isSeparator() ? std::string("|") : item->objectName().toStdString()) + " ";
    }
    EXPECT_EQ(toolbar, "actAddStorageAccount actAddGroup actAddUser | actUpdate | actDeleteSelected "
                       "actEditCurrentObject | actSoftwareUpdate ");
    for (QAction* action : form.MainActionToolbar->actions()) {
        if (action->isSeparator()) {
            continue;
        }
        auto* button = qobject_cast<QToolButton*>(form.MainActionToolbar->widgetForAction(action));
        ASSERT_NE(button, nullptr);
        const bool captioned = action == form.actAddStorageAccount || action == form.actEditCurrentObject;
        EXPECT_EQ(button->toolButtonStyle() == Qt::ToolButtonTextBesideIcon, captioned)
            << action->objectName().toStdString();
    }
    EXPECT_EQ(ShownText(form.actDeleteSelected->text()), "&Suppr. selectionn\xE9");
    EXPECT_EQ(ShownText(form.actAddUser->statusTip()), "Ajouter un nouvel utilisateur au service de sauvegarde");

    ASSERT_EQ(form.pcMain->count(), 5);
    const char* const pages[] = {"Accueil", "Gestion des objets", "Historique des op\xE9rations",
                                 "Statistiques d'activit\xE9", "Journaux serveur"};
    for (int page = 0; page < 5; ++page) {
        EXPECT_EQ(ShownText(form.pcMain->tabText(page)), pages[page]);
    }
    EXPECT_EQ(form.pcMain->widget(1), form.tsMainSheet);
    EXPECT_EQ(form.lblNVHeader->Caption(), " <b>Orvalis</b> Norvex");

    // Panel 0 takes what the five others leave, never less than nothing; the hints land there.
    form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 9, 600000);
    form.show();
    form.resize(1000, 700);
    EXPECT_EQ(form.sbPanels[0]->width(), 350);
    EXPECT_EQ(form.sbPanels[1]->width(), 120);
    EXPECT_GE(form.sbPanels[5]->width(), 50);
    form.resize(400, 300); // the window keeps the width its content needs
    EXPECT_EQ(form.sbPanels[0]->width(), std::max(0, form.width() - 650));
    QStatusTipEvent hint(QStringLiteral("Quitte le logiciel"));
    QCoreApplication::sendEvent(&form, &hint);
    EXPECT_EQ(form.StatusPanelText(0), "Quitte le logiciel");
}

// The update action shows only where the updater is installed beside the server.
TEST_F(NorvexMainFormTest, UpdateActionOnlyWithTheUpdater)
{
    TKsTempFolder bin;
    const char* previous = std::getenv("VAULT_BIN_DIR");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("VAULT_BIN_DIR", bin.Path().c_str(), 1);
    {
        TAppMainForm form(RecordingCalls(Log, SampleStats()));
        EXPECT_FALSE(form.actSoftwareUpdate->isVisible());
    }
    std::ofstream(bin.File("renewer")) << "#!/bin/sh\n";
    {
        TAppMainForm form(RecordingCalls(Log, SampleStats()));
        EXPECT_TRUE(form.actSoftwareUpdate->isVisible());
    }
    if (saved) {
        ::setenv("VAULT_BIN_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("VAULT_BIN_DIR");
    }
}

// Each tick sends the watchdog request and, while statistics are enabled, the statistics
// request, whose answer reaches the status bar; the end closes the session after the ticks.
TEST_F(NorvexMainFormTest, WatchdogTicksAndStatusBar)
{
    auto form = std::make_unique<TAppMainForm>(RecordingCalls(Log, SampleStats()));
    form->SetSession(ClosedPortSettings(), TKsUserSettings{}, 77, 50);
    ASSERT_TRUE(WaitForGui([&] { return form->StatusPanelText(1) == TextToUtf8("Util. connect\xE9s: 3"); }));
    EXPECT_EQ(form->StatusPanelText(2), "Sessions ouvertes: 5");
    EXPECT_EQ(form->StatusPanelText(3), TextToUtf8("Util. m\xE9m. phys.: 42%"));
    ASSERT_TRUE(WaitUntil([&] { return Log->Count("watchdog 77") >= 3; }));
    {
        // Every tick so far: the watchdog request, then the statistics.
        const auto calls = Log->Calls();
        for (size_t i = 0; i + 1 < calls.size(); i += 2) {
            EXPECT_EQ(calls[i], "watchdog 77");
            EXPECT_EQ(calls[i + 1], "stats");
        }
    }

    form->StatsEnabled.store(false);
    const size_t before = Log->Count("watchdog 77");
    ASSERT_TRUE(WaitUntil([&] { return Log->Count("watchdog 77") >= before + 3; }));
    form.reset();
    const auto calls = Log->Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[calls.size() - 2], "close");
    EXPECT_EQ(calls[calls.size() - 1], "disconnect");
    // The last two ticks before the end asked no statistics (a tick under way when the flag
    // changed may still have).
    EXPECT_EQ(calls[calls.size() - 3], "watchdog 77");
    EXPECT_EQ(calls[calls.size() - 4], "watchdog 77");
}

// Closing the window while a tick is held waits for that tick before the session is closed.
TEST_F(NorvexMainFormTest, ClosingWaitsForTheTickUnderWay)
{
    std::atomic<bool> closing{false};
    std::atomic<bool> entered{false};
    class TClosingForm final : public TAppMainForm {
    public:
        TClosingForm(TKsSessionCalls Calls, std::atomic<bool>& Closing)
            : TAppMainForm(std::move(Calls)), FClosing(Closing)
        {
        }
        ~TClosingForm() override { FClosing.store(true); }

    private:
        std::atomic<bool>& FClosing;
    };
    TKsSessionCalls calls = RecordingCalls(Log, SampleStats());
    calls.WatchDog = [this, &closing, &entered](const TKsConnectionSettings&, int64_t) {
        if (entered.exchange(true)) {
            return 0x80000000u; // only the first tick is held
        }
        Log->Add("tick held");
        EXPECT_TRUE(WaitUntil([&] { return closing.load(); }));
        Log->Add("tick ends");
        return 0x80000000u;
    };
    auto form = std::make_unique<TClosingForm>(calls, closing);
    form->SetSession(ClosedPortSettings(), TKsUserSettings{}, 5, 50);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    form.reset();
    const auto recorded = Log->Calls();
    const auto at = [&](const std::string& Call) {
        return std::find(recorded.begin(), recorded.end(), Call) - recorded.begin();
    };
    ASSERT_EQ(Log->Count("tick ends"), 1u);
    ASSERT_EQ(Log->Count("close"), 1u);
    EXPECT_LT(at("tick held"), at("tick ends"));
    EXPECT_LT(at("tick ends"), at("close"));
    EXPECT_LT(at("close"), at("disconnect"));
}

// A reload of a server that cannot be reached is not an empty server: the box names the
// server and the system's reason, no counter, node, alert or figure of the status bar is
// left (the stale ones of an earlier reload included), and the home page says nothing of the
// server is shown. The failure log's read fails the same way.
TEST_F(NorvexMainFormTest, UnreachableServerIsSaidAndShowsNoCounts)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats(), true));
    form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 9, 600000);
    // What an earlier reload and a tick showed.
    form.Stats = SampleStats();
    form.RefreshStatusBar();
    form.lblUsersCount->setText(QStringLiteral("3 utilisateur(s)."));
    ASSERT_EQ(form.StatusPanelText(1), TextToUtf8("Util. connect\xE9s: 3"));
    form.show();
    EXPECT_EQ(ShownText(form.windowTitle()), GetApplicationTitle());
    EXPECT_EQ(form.ReloadCount(), 1);
    EXPECT_TRUE(form.LoadFailed());
    EXPECT_FALSE(form.SessionLost());
    EXPECT_EQ(form.pcMain->currentIndex(), 0);
    EXPECT_EQ(form.ObjectsModel().TopLevelCount(), 0);
    for (QLabel* counter : {form.lblServerUptime, form.lblGroupsCount, form.lblUsersCount, form.lblStorageAccounts,
                            form.lblBackupsCount}) {
        EXPECT_TRUE(counter->isHidden());
        EXPECT_TRUE(counter->text().isEmpty());
    }
    EXPECT_TRUE(form.Alerts().empty());
    for (int panel = 1; panel <= 5; ++panel) {
        EXPECT_EQ(form.StatusPanelText(panel), "") << panel;
    }
    EXPECT_FALSE(form.lblServerState->isHidden());
    const std::string state = ShownText(form.lblServerState->text());
    EXPECT_TRUE(SaysServerUnreachable(state)) << state;
    EXPECT_EQ(state.substr(state.size() - std::strlen(kServerNotShownText)), kServerNotShownText);
    // No statistics were asked of a server that is not there.
    EXPECT_EQ(Log->Count("stats"), 0u);
    // Nor its history: the page says it could not be read, not that there is none.
    EXPECT_EQ(ShownText(form.tsLogSheet->lblDisplayedEventsCount->text()), kHistoryNotLoadedText);
    // The reload's box, then the failure log's.
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    const std::string text = Dialogs.Calls()[0].Text;
    EXPECT_TRUE(SaysServerUnreachable(text)) << text;
    EXPECT_NE(text.find(kReloadAdviceText), std::string::npos) << text;
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[1].Text)) << Dialogs.Calls()[1].Text;

    // The toolbar's reload says it again, and does not ask for the history of a server it
    // could not reach.
    form.actUpdate->trigger();
    EXPECT_EQ(form.ReloadCount(), 2);
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[2].Text));

    // Delete and Enter with nothing in the tree do nothing.
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Return);
    form.actEditCurrentObject->trigger();
    EXPECT_EQ(Dialogs.Calls().size(), 3u);
}

// A renewal refused by the server's login check is not tried again for the next request that
// finds the session lost, until a login succeeds (SetSession); one that found no server is.
TEST_F(NorvexMainFormTest, ARefusedRenewalIsNotTriedAgainUntilALogin)
{
    const struct {
        const char* Name;
        uint32_t Result;
        bool TriedAgain;
    } cases[] = {
        {"refused by the server", 530u, false},
        {"no connection", KSB_NO_CONNECTION, true},
        {"exchange broken", KSB_EXCHANGE_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TKsSessionCalls calls = RecordingCalls(Log, SampleStats());
        calls.OpenSession = [this, &c](TKsConnectionSettings&, const TKsUserSettings&, int64_t&) {
            Log->Add("open");
            return c.Result;
        };
        TAppMainForm form(calls);
        form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 9, 600000);
        const size_t before = Log->Count("open");
        for (int request = 0; request < 2; ++request) {
            TKsConnectionSettings settings = form.Server.Settings;
            int64_t session = form.Server.Session;
            EXPECT_FALSE(form.RenewSession(settings, session));
            EXPECT_EQ(session, 9);
        }
        EXPECT_EQ(Log->Count("open"), before + (c.TriedAgain ? 2u : 1u));
        form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 10, 600000);
        TKsConnectionSettings settings = form.Server.Settings;
        int64_t session = form.Server.Session;
        EXPECT_FALSE(form.RenewSession(settings, session));
        EXPECT_EQ(Log->Count("open"), before + (c.TriedAgain ? 3u : 2u));
    }
}

// The state of the tree across a rebuild: an expanded group and a selected backup are kept;
// a renamed group loses its state (and its children theirs).
TEST_F(NorvexMainFormTest, TreeStateSurvivesARebuild)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats()));
    FillTree(form, "Compta");
    for (const char* path : {"Utilisateurs et groupes:", "Utilisateurs et groupes:Compta:",
                             "Utilisateurs et groupes:Compta:anne:", "Utilisateurs et groupes:Direction:"}) {
        ExpandTreeNode(form, path);
    }
    SelectTreeNode(form, "Utilisateurs et groupes:Compta:anne:Photos:");

    std::vector<std::string> state;
    form.SaveTreeState(state);
    EXPECT_EQ(state.size(), 10u); // every node, collapsed ones' children included
    EXPECT_EQ(state[0], "Comptes de stockage:=0|0");
    EXPECT_NE(std::find(state.begin(), state.end(), "Utilisateurs et groupes:Compta:anne:Photos:=0|-1"), state.end());

    FillTree(form, "Compta");
    form.RestoreTreeState(state);
    EXPECT_TRUE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Compta:"));
    EXPECT_TRUE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Compta:anne:"));
    EXPECT_FALSE(IsTreeNodeExpanded(form, "Comptes de stockage:"));
    ASSERT_NE(form.FirstSelectedNode(), nullptr);
    EXPECT_EQ(form.FirstSelectedNode(), form.FindNode("Utilisateurs et groupes:Compta:anne:Photos:"));

    FillTree(form, "Comptabilit\xE9");
    form.RestoreTreeState(state);
    EXPECT_FALSE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Comptabilit\xE9:"));
    EXPECT_TRUE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Direction:"));
    EXPECT_EQ(form.FirstSelectedNode(), nullptr);
}

// The size column fits its longest text, that of a backup under a collapsed user among them,
// once the tree is filled ("0 octets (0 octets stock\xE9s)" already passes the width it starts
// with); it never gets narrower than that width.
TEST_F(NorvexMainFormTest, TheSizeColumnShowsEverySizeWhole)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats()));
    const int initial = form.TreeObjectsList->columnWidth(1);
    EXPECT_EQ(initial, 100);
    FillTree(form, "Compta");
    form.FitSizeColumn();
    EXPECT_GE(form.TreeObjectsList->columnWidth(1), initial);
    const TAppMainForm::TObjectNode* empty = form.FindNode("Utilisateurs et groupes:Compta:anne:Photos:");
    ASSERT_NE(empty, nullptr);
    EXPECT_GT(form.TreeObjectsList->columnWidth(1),
              QFontMetrics(form.TreeObjectsList->font()).horizontalAdvance(TextToQString(NodeText(empty->Data, 1))));

    auto& model = form.ObjectsModel();
    model.Fill([&] {
        auto* users = model.AddChild(nullptr, Node(kNodeUsersRoot, ""));
        auto* group = model.AddChild(users, Node(kNodeGroup, "Compta"));
        TNorvexNode anne = Node(kNodeUser, "anne");
        anne.Size = 3468186091LL;
        anne.StoredSize = 2383681126LL;
        auto* user = model.AddChild(group, anne);
        TNorvexNode backup = Node(kNodeBackup, "Documents");
        backup.Size = 3468186091LL;
        backup.StoredSize = 2383681126LL;
        model.AddChild(user, backup);
    });
    form.FitSizeColumn();
    const TAppMainForm::TObjectNode* node = form.FindNode("Utilisateurs et groupes:Compta:anne:Documents:");
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Compta:anne:"));
    const QString text = TextToQString(NodeText(node->Data, 1));
    EXPECT_TRUE(text.startsWith(QStringLiteral("3,23 Go (2,22 Go"))) << text.toStdString();
    EXPECT_GT(form.TreeObjectsList->columnWidth(1),
              QFontMetrics(form.TreeObjectsList->font()).horizontalAdvance(text));
}

// The home page is reloaded every period while it is shown: alerts that come back the same
// leave the list as it is; alerts that changed keep the one selected (found by its text) and
// the list's scroll.
TEST_F(NorvexMainFormTest, AReloadKeepsTheAlertSelectedAndTheScroll)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats()));
    form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 9, 600000);
    form.resize(1000, 500);
    form.show(); // its reload fails: the lists below stand for the reloads that follow
    // A reload whose accounts "Compte <First>" to "Compte 39" are each short of space.
    const auto reload = [&form](int First) {
        TServerMainViewLoader loaded(ClosedPortSettings(), 9);
        for (int number = First; number < 40; ++number) {
            TKsStorageAccountStruct account{};
            CopyToCharArray(account.Name, "Compte " + std::to_string(number));
            account.TotalSize = 100LL * 1073741824;
            account.FreeSpace = 1024;
            loaded.Accounts.push_back(account);
        }
        form.ShowServerView(loaded, nullptr);
    };
    const auto selected = [&form] {
        const QModelIndex current = form.lwAlerts->currentIndex();
        return current.isValid() ? form.Alerts().at(static_cast<size_t>(current.row())).Text : std::string();
    };
    reload(0);
    ASSERT_EQ(form.Alerts().size(), 40u);
    QScrollBar* scroll = form.lwAlerts->verticalScrollBar();
    // The list lays itself out at its next events.
    ASSERT_TRUE(WaitForGui([scroll] { return scroll->maximum() > 0; })) << "the list must scroll";
    form.lwAlerts->setCurrentIndex(form.lwAlerts->model()->index(20, 0));
    const std::string chosen = selected();
    ASSERT_NE(chosen.find("\"Compte 20\""), std::string::npos) << chosen;
    scroll->setValue(scroll->maximum() / 2);
    const int scrolled = scroll->value();
    QSignalSpy resets(form.lwAlerts->model(), &QAbstractItemModel::modelReset);

    reload(0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(selected(), chosen);
    EXPECT_EQ(scroll->value(), scrolled);

    // "Compte 0" has room again: its alert goes, the one selected moves up a row.
    reload(1);
    EXPECT_EQ(resets.count(), 1);
    ASSERT_EQ(form.Alerts().size(), 39u);
    EXPECT_EQ(selected(), chosen);
    EXPECT_EQ(form.lwAlerts->currentIndex().row(), 19);
    EXPECT_TRUE(form.lwAlerts->selectionModel()->isRowSelected(19, QModelIndex()));
    EXPECT_EQ(scroll->value(), scrolled);
}

// Deletions that stop before any request: a group with users, a user with backups, and the
// administrators' group when the warning is answered No.
TEST_F(NorvexMainFormTest, DeletionsRefusedOrDeclinedKeepTheNode)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats()));
    form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 9, 600000);
    FillTree(form, "Compta");

    SelectTreeNode(form, "Utilisateurs et groupes:Compta:");
    form.actDeleteSelected->trigger();
    SelectTreeNode(form, "Utilisateurs et groupes:Compta:anne:");
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    SelectTreeNode(form, "Utilisateurs et groupes:NORVEX:");
    form.actDeleteSelected->trigger();

    const auto& calls = Dialogs.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(calls[0].Text, "Impossible de supprimer un groupe non vide.\r\n"
                             "Supprimez les utilisateurs du groupe, puis recommencez.");
    EXPECT_EQ(calls[1].Text, "Impossible de supprimer un utilisateur qui poss\xE8"
                             "de des sauvegardes.\r\n"
                             "Supprimez les sauvegardes de l'utilisateur, puis recommencez.");
    EXPECT_EQ(calls[2].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(calls[2].Buttons, TKsMessageButtons::YesNo);
    EXPECT_EQ(calls[2].Text, "Vous supprimez le groupe d'administrateurs du service de sauvegarde.\r\nContinuer ?");
    EXPECT_EQ(calls[2].Caption, GetApplicationTitle());
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:Compta:"), nullptr);
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:Compta:anne:"), nullptr);
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:NORVEX:"), nullptr);

    // A server that cannot be reached is said as such: the error, the node kept.
    SelectTreeNode(form, "Comptes de stockage:Principal:");
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form.actDeleteSelected->trigger();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].Text, "Etes vous s\xFBr de vouloir supprimer le compte de stockage \"Principal\" ?");
    const std::string refusal = "Impossible de supprimer ce compte de stockage.\r\n";
    ASSERT_EQ(calls[4].Text.rfind(refusal, 0), 0u) << calls[4].Text;
    EXPECT_TRUE(SaysServerUnreachable(calls[4].Text.substr(refusal.size()))) << calls[4].Text;
    EXPECT_NE(form.FindNode("Comptes de stockage:Principal:"), nullptr);
}

// Delete asks first, naming the object, and No is the default: a key press, or two, deletes
// nothing unless the question is answered Yes.
TEST_F(NorvexMainFormTest, DeleteAsksFirstNamingTheObject)
{
    TAppMainForm form(RecordingCalls(Log, SampleStats()));
    form.SetSession(ClosedPortSettings(), TKsUserSettings{}, 9, 600000);
    FillTree(form, "Compta");
    const auto& calls = Dialogs.Calls();
    struct Case {
        const char* Path;
        const char* Question;
    };
    const Case cases[] = {
        {"Utilisateurs et groupes:Compta:anne:Photos:",
         "Etes vous s\xFBr de vouloir supprimer la sauvegarde \"Photos\" et toutes ses donn\xE9\x65s ?"},
        {"Utilisateurs et groupes:Direction:bruno:", "Etes vous s\xFBr de vouloir supprimer l'utilisateur \"bruno\" ?"},
        {"Comptes de stockage:Principal:",
         "Etes vous s\xFBr de vouloir supprimer le compte de stockage \"Principal\" ?"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Path);
        SelectTreeNode(form, test.Path);
        const size_t before = calls.size();
        QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete); // unanswered: the default, No
        QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
        ASSERT_EQ(calls.size(), before + 2) << "a question per press, and nothing else";
        for (size_t i = before; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].Kind, TKsMessageKind::Warning);
            EXPECT_EQ(calls[i].Buttons, TKsMessageButtons::YesNo);
            EXPECT_EQ(calls[i].Caption, GetApplicationTitle());
            EXPECT_EQ(calls[i].Text, test.Question);
        }
        EXPECT_NE(form.FindNode(test.Path), nullptr);
    }
}

TEST_F(NorvexMainFormTest, AboutBox)
{
    TAboutForm form;
    EXPECT_EQ(ShownText(form.windowTitle()), GetApplicationTitle());
    EXPECT_EQ(ShownText(form.lblPackageName->text()), GetApplicationTitle());
    EXPECT_EQ(form.lblHeader->Caption(), " <b>Orvalis</b> Norvex");
    EXPECT_EQ(form.lblCopyright->LinkCount(), 1);
    EXPECT_NE(form.lblCopyright->Caption().find("Copyright"), std::string::npos);
    emit form.lblCopyright->LinkClicked(0);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Request, TKsDialogRequest::OpenWebAddress);
    EXPECT_EQ(Dialogs.Calls()[0].Text, kMakerWebAddress);
    AnswerNextModal(
        [](QWidget& Window) { QTest::mouseClick(dynamic_cast<TAboutForm&>(Window).btnOK, Qt::LeftButton); });
    TAboutForm::Execute(nullptr);
}

} // namespace
