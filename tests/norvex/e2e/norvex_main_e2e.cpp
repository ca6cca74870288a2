// The console's main window against a real server seeded through linkgate: two storage
// accounts (one unused), two groups, two users, a backup of one user linked to the other and
// a backup whose run was aborted. The reload, the home page, the status bar, the tree's state
// and the deletions, with the boxes answered by the recording dialogs.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BackupFormUnit.h"
#include "EventDetailsFormUnit.h"
#include "GroupFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "ServerConfigFormUnit.h"
#include "UserFormUnit.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksDialogs.h"
#include "ksHistorySheet.h"
#include "ksMainFormTestSupport.h"
#include "ksNorvexViewRules.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksScopedEnvironment.h"
#include "ksServerLogsSheet.h"
#include "ksServerPaths.h"
#include "ksServiceVerbs.h"
#include "ksScopeExit.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksThreadLoaders.h"
#include "ksUploadClient.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

constexpr char kAnnePassword[] = "anne pw";

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::strncpy(Field, Text.c_str(), N - 1);
    Field[N - 1] = '\0';
}

class NorvexMainE2E : public TKsQtTest {
protected:
    NorvexMainE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));

        const int64_t principal = AddAccount("Principal", "storage");
        AddAccount("Libre", "free");
        const int64_t compta = AddGroup("Compta", principal);
        AddGroup("NORVEX", principal);
        AddUser("anne", "Compta", compta, kAnnePassword);
        const int64_t bruno = AddUser("bruno", "Compta", compta, "bruno pw");

        // Anne's backups, made and run as her client would.
        TKsOpenSessionSettings anne;
        ksbInitOpenSessionSettings(&anne, "anne@Compta", kAnnePassword, -1, 0);
        int64_t anneSession = -1;
        ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, anne, &anneSession)));
        {
            TKsLoopbackUpload upload(Server.Port(), anneSession);
            TKsUploadClient& client = upload.Client();
            Documents = client.CreateBackup("Documents");
            client.UploadSmallFiles(Documents, client.AddRoot(Documents, "/home/anne"), 3);
            const int64_t aborted = client.CreateBackup("Rate");
            client.StartTransaction(aborted);
            client.Rollback();
        }
        ksbCloseSession(Settings, anneSession);
        ksbGracefullyDisconnectSockets(Settings, anneSession);

        ASSERT_NE(KsShareBackup(Settings, Session, bruno, Documents, true), -1);
    }

    int64_t AddAccount(const std::string& Name, const std::string& Folder)
    {
        return KsAddStorageAccount(Settings, Session, Name, Server.File(Folder));
    }

    int64_t AddGroup(const std::string& Name, int64_t AccountID)
    {
        return KsAddGroup(Settings, Session, Name, AccountID);
    }

    int64_t AddUser(const std::string& Name, const std::string& Group, int64_t GroupID, const std::string& Password)
    {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, (Name + "@" + Group).c_str(), Password.c_str(), -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        PutText(user.UserName, Name);
        PutText(user.PasswordHash, login.PassHash);
        PutText(user.GroupDomain, Group);
        user.GroupID = GroupID;
        // The first user ends the built-in user and its session: it is an administrator, and
        // the set-up goes on in its session, as after the console's first run.
        const bool first = !UserMade;
        user.Rights = first ? 0x3F : 0x1F;
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateUser(Settings, &user, &id, Session))) << Name;
        UserMade = true;
        if (first) {
            ksbGracefullyDisconnectSockets(Settings, Session);
            EXPECT_TRUE(IsSuccess(ksbOpenSession(&Settings, login, &Session))) << Name;
        }
        return id;
    }

    // Shows Form logged in as anne, in the fixture's session, so that it can log in again as
    // her when the server loses that session. The keep-alive ticks every WatchdogPeriodMs: by
    // default too seldom to meet a test, whose steps then say alone when the window logs in
    // again.
    void ShowAsAnne(TAppMainForm& Form, uint32_t WatchdogPeriodMs = 3600000)
    {
        TKsUserSettings anne{};
        PutText(anne.UserName, "anne@Compta");
        PutText(anne.Password, kAnnePassword);
        Form.SetSession(Settings, anne, Session, WatchdogPeriodMs);
        Form.show();
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    int64_t Documents = -1;
    bool UserMade = false;
};

TEST_F(NorvexMainE2E, ReloadShowsTheServerAndDeletionsActOnIt)
{
    // The window owns the session from here and closes it at its end.
    TAppMainForm form;
    form.SetSession(Settings, TKsUserSettings{}, Session);
    // A server that never failed has no failure log: the window's first look at the logs
    // shows it empty, with no box (the checks of Dialogs below).
    ASSERT_FALSE(std::filesystem::exists(Server.File("log/sysfailures.log")));
    form.show();
    ASSERT_EQ(form.ReloadCount(), 1);

    // The tree: accounts first; the linked backup under both of its users.
    auto& model = form.ObjectsModel();
    ASSERT_EQ(model.TopLevelCount(), 2);
    EXPECT_EQ(NodeText(model.TopLevel(0)->Data, 0), "Comptes de stockage");
    for (const char* path : {
             "Comptes de stockage:Libre:",
             "Comptes de stockage:Principal:",
             "Utilisateurs et groupes:Compta:anne:Documents:",
             "Utilisateurs et groupes:Compta:anne:Rate:",
             "Utilisateurs et groupes:Compta:bruno:Documents:",
             "Utilisateurs et groupes:NORVEX:",
         }) {
        EXPECT_NE(form.FindNode(path), nullptr) << path;
    }
    const TAppMainForm::TObjectNode* stored = form.FindNode("Utilisateurs et groupes:Compta:anne:Documents:");
    ASSERT_NE(stored, nullptr);
    EXPECT_GT(stored->Data.StoredSize, 0);
    EXPECT_EQ(NodeImageIndex(form.FindNode("Utilisateurs et groupes:Compta:anne:Rate:")->Data, 0),
              kTreeImageBackupNotValidated);

    // The home page counts the linked backup once, and the aborted one as not validated.
    EXPECT_EQ(ShownText(form.lblUsersCount->text()), "2 utilisateur(s).");
    EXPECT_EQ(ShownText(form.lblGroupsCount->text()), "2 groupe(s) d'utilisateur.");
    EXPECT_EQ(ShownText(form.lblStorageAccounts->text()).rfind("2 compte(s) de stockage, occupation moyenne: ", 0), 0u);
    EXPECT_EQ(ShownText(form.lblBackupsCount->text()),
              "2 sauvegardes exploit\xE9\x65s, dont 1 n'est pas valid\xE9\x65 correctement.");
    EXPECT_TRUE(form.lblServerUptime->isVisible());
    EXPECT_EQ(ShownText(form.lblServerUptime->text()).rfind("Le serveur est d\xE9marr\xE9 depuis ", 0), 0u);
    const auto& alerts = form.Alerts();
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                            [](const TKsHomeAlert& Alert) {
                                return Alert.Text == "La sauvegarde \"Rate\" n'est pas valid\xE9\x65 correctement.";
                            }),
              1);

    // The status bar: the server's own figures.
    TKsServerStatsStruct stats{};
    ASSERT_TRUE(IsSuccess(ksbGetServerStats(Settings, &stats, Session)));
    EXPECT_TRUE(form.StatsEnabled.load());
    EXPECT_EQ(form.StatusPanelText(1), TextToUtf8(StatusPanelTexts(stats)[0]));
    EXPECT_EQ(form.StatusPanelText(2), TextToUtf8(StatusPanelTexts(stats)[1]));

    // A reload keeps the expanded group and the selected backup.
    ExpandTreeNode(form, "Utilisateurs et groupes:");
    ExpandTreeNode(form, "Utilisateurs et groupes:Compta:");
    ExpandTreeNode(form, "Utilisateurs et groupes:Compta:bruno:");
    SelectTreeNode(form, "Utilisateurs et groupes:Compta:bruno:Documents:");
    form.actUpdate->trigger();
    ASSERT_EQ(form.ReloadCount(), 2);
    EXPECT_TRUE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Compta:"));
    EXPECT_FALSE(IsTreeNodeExpanded(form, "Utilisateurs et groupes:Compta:anne:"));
    EXPECT_EQ(form.FirstSelectedNode(), form.FindNode("Utilisateurs et groupes:Compta:bruno:Documents:"));
    EXPECT_TRUE(Dialogs.Calls().empty());

    // The unused account goes, on the server and in the tree, once the question naming it is
    // answered Yes; the one a group uses stays.
    SelectTreeNode(form, "Comptes de stockage:Libre:");
    form.actDeleteSelected->trigger(); // the default answer: No
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Etes vous s\xFBr de vouloir supprimer le compte de stockage \"Libre\" ?");
    EXPECT_NE(form.FindNode("Comptes de stockage:Libre:"), nullptr);
    TKsStorageAccountStructs accounts;
    ASSERT_EQ(LoadStorageAccounts(Settings, accounts, Session), 2);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form.actDeleteSelected->trigger();
    EXPECT_EQ(form.FindNode("Comptes de stockage:Libre:"), nullptr);
    ASSERT_EQ(LoadStorageAccounts(Settings, accounts, Session), 1);
    EXPECT_STREQ(accounts[0].Name, "Principal");
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    SelectTreeNode(form, "Comptes de stockage:Principal:");
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form.actDeleteSelected->trigger();
    ASSERT_EQ(Dialogs.Calls().size(), 4u);
    EXPECT_EQ(Dialogs.Calls()[3].Kind, TKsMessageKind::Error);
    // The server's reason, and what to do about an account still in use.
    EXPECT_EQ(
        Dialogs.Calls()[3].Text,
        "Impossible de supprimer ce compte de stockage.\r\n"
        "Le serveur a refus\xE9 (code 569) : Impossible de supprimer cet objet (Cannot delete the requested "
        "object).\r\n"
        "Le compte de stockage est encore utilis\xE9 : des sauvegardes y sont stock\xE9\x65s ou des groupes l'ont "
        "pour compte par d\xE9\x66\x61ut. Liez-les \xE0 un autre compte, puis recommencez.");
    EXPECT_NE(form.FindNode("Comptes de stockage:Principal:"), nullptr);
    EXPECT_EQ(LoadStorageAccounts(Settings, accounts, Session), 1);

    // Delete on a root does nothing.
    form.pcMain->setCurrentWidget(form.tsMainSheet);
    SelectTreeNode(form, "Utilisateurs et groupes:");
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    EXPECT_EQ(Dialogs.Calls().size(), 4u);
    EXPECT_EQ(model.TopLevelCount(), 2);

    // A backup: Delete asks, naming it; unanswered (No) twice, it stays, on the server too.
    ExpandTreeNode(form, "Utilisateurs et groupes:Compta:anne:");
    SelectTreeNode(form, "Utilisateurs et groupes:Compta:anne:Rate:");
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    ASSERT_EQ(Dialogs.Calls().size(), 6u);
    EXPECT_EQ(Dialogs.Calls()[5].Text,
              "Etes vous s\xFBr de vouloir supprimer la sauvegarde \"Rate\" et toutes ses donn\xE9\x65s ?");
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:Compta:anne:Rate:"), nullptr);
    TKsBackupStructs backups;
    EXPECT_EQ(LoadBackupsOfUser(Settings, backups,
                                form.FindNode("Utilisateurs et groupes:Compta:anne:")->Data.User.UserID, Session),
              2);
    // Yes deletes it on the server and in the tree, and the home page no longer counts it nor
    // alerts about it.
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    ASSERT_EQ(Dialogs.Calls().size(), 7u);
    EXPECT_EQ(form.FindNode("Utilisateurs et groupes:Compta:anne:Rate:"), nullptr);
    EXPECT_EQ(LoadBackupsOfUser(Settings, backups,
                                form.FindNode("Utilisateurs et groupes:Compta:anne:")->Data.User.UserID, Session),
              1);
    EXPECT_EQ(ShownText(form.lblBackupsCount->text()), BackupsCountText(1, 0));
    EXPECT_TRUE(std::none_of(form.Alerts().begin(), form.Alerts().end(), [](const TKsHomeAlert& Alert) {
        return Alert.Text.find("\"Rate\"") != std::string::npos;
    }));

    // The administrators' group: its own warning only; No keeps it, Yes deletes it.
    TKsGroupStructs groups;
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    SelectTreeNode(form, "Utilisateurs et groupes:NORVEX:");
    QTest::keyClick(form.TreeObjectsList, Qt::Key_Delete);
    ASSERT_EQ(Dialogs.Calls().size(), 8u);
    EXPECT_EQ(Dialogs.Calls()[7].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[7].Text,
              "Vous supprimez le groupe d'administrateurs du service de sauvegarde.\r\nContinuer ?");
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:NORVEX:"), nullptr);
    EXPECT_EQ(LoadGroups(Settings, groups, Session), 2);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    form.actDeleteSelected->trigger();
    EXPECT_EQ(Dialogs.Calls().size(), 9u);
    EXPECT_EQ(form.FindNode("Utilisateurs et groupes:NORVEX:"), nullptr);
    ASSERT_EQ(LoadGroups(Settings, groups, Session), 1);
    EXPECT_STREQ(groups[0].GroupDomain, "Compta");
}

// Anne is the only administrator: her deletion is refused before any question, saying why;
// once bruno administers too, her deletion meets only the usual refusals (her backups).
TEST_F(NorvexMainE2E, TheLastAdministratorIsNotOfferedForDeletion)
{
    TAppMainForm form;
    form.SetSession(Settings, TKsUserSettings{}, Session);
    form.show();
    ASSERT_EQ(form.ReloadCount(), 1);
    const size_t before = Dialogs.Calls().size();
    SelectTreeNode(form, "Utilisateurs et groupes:Compta:anne:");
    form.actDeleteSelected->trigger();
    ASSERT_EQ(Dialogs.Calls().size(), before + 1);
    EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls().back().Text, Format(kLastAdministratorDeleteText, "anne"));
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:Compta:anne:"), nullptr);
    EXPECT_TRUE(KsLogsIn(Settings, "anne@Compta", kAnnePassword));

    TKsUserStruct bruno = form.FindNode("Utilisateurs et groupes:Compta:bruno:")->Data.User;
    ASSERT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &bruno, bruno.UserID, Session)));
    bruno.Rights = 0x3F;
    int64_t id = bruno.UserID;
    ASSERT_TRUE(IsSuccess(ksbUpdateUser(Settings, &bruno, &id, Session)));
    form.actDeleteSelected->trigger();
    ASSERT_EQ(Dialogs.Calls().size(), before + 2);
    EXPECT_EQ(Dialogs.Calls().back().Text.rfind("Impossible de supprimer un utilisateur qui poss\xE8\x64\x65 des "
                                                "sauvegardes.",
                                                0),
              0u)
        << Dialogs.Calls().back().Text;
}

// A session the server no longer knows (here the server restarted; an expired session is the
// same): the reload opens a new one with the same credentials and shows the server as it is;
// when that is refused, it says the session is lost and shows no figures, never an empty
// server.
TEST_F(NorvexMainE2E, ALostSessionIsOpenedAgainOrSaidLost)
{
    TAppMainForm form;
    ShowAsAnne(form);
    ASSERT_EQ(form.ReloadCount(), 1);
    const std::string users = ShownText(form.lblUsersCount->text());
    EXPECT_EQ(users, "2 utilisateur(s).");

    // The server restarts: it knows the session no more.
    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    form.actUpdate->trigger();
    ASSERT_EQ(form.ReloadCount(), 2);
    EXPECT_FALSE(form.SessionLost());
    EXPECT_NE(form.Server.Session, Session);
    EXPECT_EQ(ShownText(form.lblUsersCount->text()), users);
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:Compta:anne:Documents:"), nullptr);
    EXPECT_TRUE(form.StatsEnabled.load());
    EXPECT_FALSE(form.StatusPanelText(1).empty());
    EXPECT_TRUE(Dialogs.Calls().empty());

    // Restarted again, and the credentials no longer open a session.
    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    PutText(form.Server.UserSettings.Password, "not the password");
    form.actUpdate->trigger();
    ASSERT_EQ(form.ReloadCount(), 3);
    EXPECT_TRUE(form.SessionLost());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[0].Text, kSessionLostText);
    for (QLabel* counter : {form.lblGroupsCount, form.lblUsersCount, form.lblStorageAccounts, form.lblBackupsCount}) {
        EXPECT_TRUE(counter->isHidden());
        EXPECT_TRUE(counter->text().isEmpty());
    }
    EXPECT_EQ(form.ObjectsModel().TopLevelCount(), 0);
    EXPECT_TRUE(form.Alerts().empty());
    EXPECT_FALSE(form.StatsEnabled.load());
    for (int panel = 1; panel <= 5; ++panel) {
        EXPECT_EQ(form.StatusPanelText(panel), "") << panel;
    }
}

// A server that is stopped is not an empty server: the reload names it with the system's
// reason and shows no counts, no tree and no stale status figures. Started again (it knows the
// session no more), every page logs in again once: the history's reload shows the operations
// listed before, the log page reads its log, the toolbar reload refreshes the history too, and
// a dialog saved with the lost session saves.
TEST_F(NorvexMainE2E, AStoppedServerIsSaidAndRestartedPagesLogInAgain)
{
    TAppMainForm form;
    ShowAsAnne(form);
    ASSERT_FALSE(form.LoadFailed());
    const TKsStorageAccountStructs accounts = form.Accounts;
    form.tsLogSheet->cmbFilter->setCurrentIndex(kHistoryAllTime);
    const std::string listed = ShownText(form.tsLogSheet->lblDisplayedEventsCount->text());
    // The aborted run of "Rate" is a failure listed.
    ASSERT_EQ(listed, "1 \xE9v\xE8nements affich\xE9s.");
    EXPECT_FALSE(form.StatusPanelText(1).empty());
    ASSERT_TRUE(Dialogs.Calls().empty());

    ASSERT_GE(Server.Stop(), 0);
    form.actUpdate->trigger();
    EXPECT_TRUE(form.LoadFailed());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    const std::string said = Dialogs.Calls()[0].Text;
    EXPECT_EQ(said.rfind("Le serveur de sauvegarde 127.0.0.1:" + std::to_string(Server.Port()) +
                             " ne r\xE9pond pas : Socket error # 111 (connect): Connection refused.",
                         0),
              0u)
        << said;
    for (QLabel* counter : {form.lblGroupsCount, form.lblUsersCount, form.lblStorageAccounts, form.lblBackupsCount}) {
        EXPECT_TRUE(counter->isHidden());
    }
    EXPECT_EQ(form.ObjectsModel().TopLevelCount(), 0);
    for (int panel = 1; panel <= 5; ++panel) {
        EXPECT_EQ(form.StatusPanelText(panel), "") << panel;
    }
    // The history's reload while it is stopped keeps what it listed, and says so.
    form.tsLogSheet->btnReloadHistory->click();
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(ShownText(form.tsLogSheet->lblDisplayedEventsCount->text()), listed + " " + kHistoryKeptText);

    // Started again: the history's reload logs in again and lists what it listed.
    ASSERT_TRUE(Server.Start());
    const int64_t lost = form.Server.Session;
    form.tsLogSheet->btnReloadHistory->click();
    EXPECT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_NE(form.Server.Session, lost);
    EXPECT_EQ(ShownText(form.tsLogSheet->lblDisplayedEventsCount->text()), listed);

    // Again: the log page reads its log with a new session, no box.
    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    const int64_t lostAgain = form.Server.Session;
    form.tsServerLogs->cmbSelectLog->setCurrentIndex(2);
    EXPECT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_NE(form.Server.Session, lostAgain);
    EXPECT_GT(form.tsServerLogs->Model().TopLevelCount(), 0);

    // Again: a group dialog opened before saves with the session the window opens again.
    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    {
        TGroupForm group(form.Server.Settings, accounts, nullptr, form.Server.Session);
        group.show();
        TypeText(*group.lbeGroupDomain, QStringLiteral("Ventes"));
        QTest::mouseClick(group.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(group.Saved());
        EXPECT_EQ(Dialogs.Calls().size(), 2u) << Dialogs.Calls().back().Text;
    }
    // The toolbar's reload shows the server again, and the history with it: what the page
    // kept is dropped first, so that only a history fetched by the reload can list it again.
    form.Server.History.clear();
    form.tsLogSheet->RefreshHistoryView();
    ASSERT_EQ(ShownText(form.tsLogSheet->lblDisplayedEventsCount->text()), "0 \xE9v\xE8nements affich\xE9s.");
    form.tsLogSheet->cmbFilter->setCurrentIndex(0);
    form.actUpdate->trigger();
    EXPECT_FALSE(form.LoadFailed());
    EXPECT_EQ(ShownText(form.lblGroupsCount->text()), "3 groupe(s) d'utilisateur.");
    EXPECT_FALSE(form.Server.History.empty());
    EXPECT_EQ(form.Server.HistoryFailure, "");
    form.tsLogSheet->cmbFilter->setCurrentIndex(kHistoryAllTime);
    EXPECT_EQ(ShownText(form.tsLogSheet->lblDisplayedEventsCount->text()), listed);
    EXPECT_FALSE(form.lblServerState->isVisible());
    EXPECT_EQ(Dialogs.Calls().size(), 2u);

    // Restarted, and the credentials no longer open a session: the save says the session was
    // lost, not a bare code.
    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    PutText(form.Server.UserSettings.Password, "not the password");
    TGroupForm group(form.Server.Settings, accounts, nullptr, form.Server.Session);
    group.show();
    TypeText(*group.lbeGroupDomain, QStringLiteral("Achats"));
    QTest::mouseClick(group.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(group.Saved());
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Text, kSaveSessionLostText);
}

// The user and full name of every operation the history page lists, in its order.
std::vector<std::string> HistoryUsers(TAppMainForm& Form)
{
    std::vector<std::string> users;
    THistorySheet::THistoryModel& model = Form.tsLogSheet->Model();
    for (int day = 0; day < model.TopLevelCount(); ++day) {
        for (const auto& operation : model.TopLevel(day)->Children) {
            users.push_back(operation->Data.Text1 + " / " + operation->Data.Text2);
        }
    }
    return users;
}

// When the server stops, the keep-alive says so on the home page, with the system's reason,
// and no figure of the server stays, with no box and before any reload. Meanwhile the history
// keeps the names of its operations, through a failed reload and a failed history reload, and
// its filter by user name finds them. Once the server answers again (restarted, it knows the
// session no more) the window logs in again once by itself and shows it, the status bar with
// the new session's figures.
TEST_F(NorvexMainE2E, TheKeepAliveSaysTheServerIsGoneAndLogsInAgainWhenItIsBack)
{
    TAppMainForm form;
    ShowAsAnne(form, 300);
    ASSERT_FALSE(form.LoadFailed());
    form.tsLogSheet->cmbFilter->setCurrentIndex(kHistoryAllTime);
    const std::string listed = ShownText(form.tsLogSheet->lblDisplayedEventsCount->text());
    const std::vector<std::string> names = HistoryUsers(form);
    ASSERT_EQ(names, std::vector<std::string>{"anne@Compta / "});
    ASSERT_FALSE(form.StatusPanelText(1).empty());
    const int reloads = form.ReloadCount();
    const auto nothingOfTheServer = [&form] {
        for (QLabel* counter :
             {form.lblGroupsCount, form.lblUsersCount, form.lblStorageAccounts, form.lblBackupsCount}) {
            EXPECT_TRUE(counter->isHidden());
        }
        EXPECT_EQ(form.ObjectsModel().TopLevelCount(), 0);
        EXPECT_TRUE(form.Alerts().empty());
        for (int panel = 1; panel <= 5; ++panel) {
            EXPECT_EQ(form.StatusPanelText(panel), "") << panel;
        }
    };

    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(WaitForGui([&] { return form.ServerGone(); }, 60000));
    const std::string state = ShownText(form.lblServerState->text());
    EXPECT_EQ(state, "Le serveur de sauvegarde 127.0.0.1:" + std::to_string(Server.Port()) +
                         " ne r\xE9pond pas : Socket error # 111 (connect): Connection refused. " + kServerGoneText);
    EXPECT_TRUE(form.lblServerState->isVisibleTo(&form));
    nothingOfTheServer();
    EXPECT_EQ(form.ReloadCount(), reloads);
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;

    // A reload and a history reload that fail say so, and the names stay.
    form.actUpdate->trigger();
    form.tsLogSheet->btnReloadHistory->click();
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(HistoryUsers(form), names);
    form.tsLogSheet->lbeHistoryFilterText->setText(QStringLiteral("ANNE"));
    EXPECT_EQ(HistoryUsers(form), names);
    form.tsLogSheet->lbeHistoryFilterText->clear();

    ASSERT_TRUE(Server.Start());
    const int64_t lost = form.Server.Session;
    ASSERT_TRUE(WaitForGui([&] { return !form.ServerGone() && form.ReloadCount() > reloads + 1; }, 60000));
    EXPECT_NE(form.Server.Session, lost);
    EXPECT_FALSE(form.LoadFailed());
    EXPECT_TRUE(form.lblServerState->isHidden());
    EXPECT_EQ(ShownText(form.lblUsersCount->text()), "2 utilisateur(s).");
    EXPECT_NE(form.FindNode("Utilisateurs et groupes:Compta:anne:Documents:"), nullptr);
    EXPECT_EQ(ShownText(form.tsLogSheet->lblDisplayedEventsCount->text()), listed);
    EXPECT_EQ(HistoryUsers(form), names);
    TKsServerStatsStruct stats{};
    ASSERT_TRUE(IsSuccess(ksbGetServerStats(form.Server.Settings, &stats, form.Server.Session)));
    EXPECT_EQ(form.StatusPanelText(2), "Sessions ouvertes: " + std::to_string(stats.OpenedSessions));
    EXPECT_EQ(Dialogs.Calls().size(), 2u) << Dialogs.Calls().back().Text;
}

// The home page follows the server only while it is shown and the window shows the server:
// another page, or the window hidden, stops its period and drops the reload under way; shown
// again it goes on. A server that refuses connections, or one that takes them and answers
// nothing (past the console's bound), is said on the page as the keep-alive says it, once, with
// no box, and the page stops reloading until a reload shows the server again.
TEST_F(NorvexMainE2E, TheHomePageFollowsTheServerOnlyWhileShownAndReachable)
{
    // Declared before the window, so that the server goes on only once the window has ended.
    const TScopeExit goOn([this] {
        Server.Signal(SIGCONT);
        SetServerAnswerWaitMs(0);
    });
    TAppMainForm form;
    // The test's period; it waits for what the page does, never for the period.
    form.SetHomeReloadPeriod(100);
    ShowAsAnne(form);
    ASSERT_FALSE(form.LoadFailed());
    ASSERT_TRUE(WaitForGui([&form] { return form.HomeReloadCount() >= 2; }, 60000));
    const auto stopped = [&form] { return !form.HomeReloadArmed() && !form.HomeReloading(); };
    const auto following = [&form] { return form.HomeReloadArmed() || form.HomeReloading(); };

    const struct {
        const char* Name;
        std::function<void()> Leave;
        std::function<void()> Back;
    } hidden[] = {
        {"another page", [&form] { form.pcMain->setCurrentWidget(form.tsLogSheet); },
         [&form] { form.pcMain->setCurrentWidget(form.tsHome); }},
        {"the window hidden", [&form] { form.hide(); }, [&form] { form.show(); }},
    };
    for (const auto& c : hidden) {
        SCOPED_TRACE(c.Name);
        c.Leave();
        // A reload under way is broken, then dropped as it ends.
        ASSERT_TRUE(WaitForGui(stopped, 60000));
        const int seen = form.HomeReloadCount();
        c.Back();
        EXPECT_TRUE(following());
        ASSERT_TRUE(WaitForGui([&] { return form.HomeReloadCount() >= seen + 2; }, 60000));
    }

    const std::string server =
        "Le serveur de sauvegarde 127.0.0.1:" + std::to_string(Server.Port()) + " ne r\xE9pond pas : ";
    const struct {
        const char* Name;
        std::function<void()> Stop;
        std::function<void()> Resume;
        std::string Reason; // empty: the system's, which depends on where the stop met the reload
    } gone[] = {
        {"stopped", [this] { ASSERT_GE(Server.Stop(), 0); }, [this] { ASSERT_TRUE(Server.Start()); }, ""},
        {"silent",
         [this] {
             SetServerAnswerWaitMs(kMinServerAnswerWaitMs);
             Server.Signal(SIGSTOP);
         },
         [this] {
             Server.Signal(SIGCONT);
             SetServerAnswerWaitMs(0);
         },
         "pas de r\xE9ponse en " + std::to_string(kMinServerAnswerWaitMs / 1000) + " secondes."},
    };
    for (const auto& c : gone) {
        SCOPED_TRACE(c.Name);
        const int reloads = form.ReloadCount();
        c.Stop();
        ASSERT_TRUE(WaitForGui([&form] { return form.ServerGone(); }, 60000));
        const std::string state = ShownText(form.lblServerState->text());
        if (!c.Reason.empty()) {
            EXPECT_EQ(state, server + c.Reason + " " + kServerGoneText);
        }
        EXPECT_EQ(state.rfind(server, 0), 0u) << state;
        EXPECT_EQ(state.substr(state.size() - std::min(state.size(), std::strlen(kServerGoneText))), kServerGoneText);
        EXPECT_TRUE(form.Alerts().empty());
        EXPECT_TRUE(stopped());
        EXPECT_EQ(form.ReloadCount(), reloads);
        EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;

        // Back, the toolbar's reload shows it (logging in again after a restart), and the page
        // follows it again.
        c.Resume();
        form.actUpdate->trigger();
        ASSERT_FALSE(form.LoadFailed());
        EXPECT_FALSE(form.ServerGone());
        EXPECT_TRUE(form.lblServerState->isHidden());
        EXPECT_TRUE(following());
        const int seen = form.HomeReloadCount();
        ASSERT_TRUE(WaitForGui([&] { return form.HomeReloadCount() >= seen + 2; }, 60000));
        EXPECT_FALSE(form.ServerGone());
        EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
    }
}

// A server that stops answering (stopped, not killed: its port still takes connections) holds
// neither the keep-alive tick under way nor the window's end: closing breaks the tick's wait, and
// the session's close is given up past the console's bound (a few seconds here). Nothing is said
// of the tick that was broken.
TEST_F(NorvexMainE2E, ClosingOnAStoppedServerDoesNotWaitForIt)
{
    // The tick's requests: how many are under way, when the stop came, and whether one began
    // after it. A tick under way at the stop may itself be the one that waits on the server:
    // the next tick begins only once it ends.
    std::atomic<int> underWay{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> begunAfterStop{false};
    const auto watched = [&](auto Call) {
        return [&, Call](auto&&... Args) {
            underWay.fetch_add(1);
            if (stopped.load()) {
                begunAfterStop.store(true);
            }
            const TScopeExit done([&underWay] { underWay.fetch_sub(1); });
            return Call(std::forward<decltype(Args)>(Args)...);
        };
    };
    TKsSessionCalls calls = TKsSessionCalls::Exports();
    calls.WatchDog = watched(calls.WatchDog);
    calls.GetServerStats = watched(calls.GetServerStats);
    calls.GetPublicInfo = watched(calls.GetPublicInfo);
    // Declared before the window, so that the server goes on only once the window has ended.
    const TScopeExit goOn([this] {
        Server.Signal(SIGCONT);
        SetServerAnswerWaitMs(0);
    });
    {
        TAppMainForm form(calls);
        ShowAsAnne(form, 300);
        ASSERT_FALSE(form.LoadFailed());

        Server.Signal(SIGSTOP);
        SetServerAnswerWaitMs(kMinServerAnswerWaitMs);
        const auto stopAt = std::chrono::steady_clock::now();
        stopped.store(true);
        // A tick's request waits on the server: one begun after the stop, or one under way since
        // before it that is still unanswered seconds later.
        ASSERT_TRUE(WaitForGui(
            [&] {
                return begunAfterStop.load() ||
                       (underWay.load() > 0 && std::chrono::steady_clock::now() - stopAt >= std::chrono::seconds(5));
            },
            60000));
    }
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;

    // The server goes on and serves a new session.
    Server.Signal(SIGCONT);
    int64_t session = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "anne@Compta", kAnnePassword, session));
    ksbCloseSession(Settings, session);
}

// A restart while a dialog is open: the ticks wait for the dialog, which logs in again by
// itself, so that no tick finds the server gone; the new start time tells the restart, and the
// window reloads the home page and the status bar once the dialog is closed.
TEST_F(NorvexMainE2E, ARestartSeenThroughADialogReloadsTheHomePage)
{
    TAppMainForm form;
    ShowAsAnne(form, 300);
    ASSERT_FALSE(form.LoadFailed());
    TKsServerPublicInfos before{};
    ASSERT_TRUE(IsSuccess(ksbGetServerPublicInformation(Settings, &before)));
    const std::string uptime = ShownText(form.lblServerUptime->text());
    ASSERT_EQ(uptime, ShownText(TextToQString(ServerUptimeText(before.StartDate))));

    QDialog dialog(&form);
    dialog.setModal(true);
    dialog.show();
    ASSERT_TRUE(WaitForGui([] { return QApplication::activeModalWidget() != nullptr; }));
    const int reloads = form.ReloadCount();
    ASSERT_GE(Server.Stop(), 0);
    // The start is kept to the second: the new one must be another second.
    const int64_t started = before.StartDate;
    ASSERT_TRUE(WaitForGui([&] { return DateTimeToLocalSeconds(Now()) > started; }, 10000));
    ASSERT_TRUE(Server.Start());
    // What a dialog's request does after a restart: the window logs in again.
    TKsConnectionSettings renewed = form.Server.Settings;
    int64_t session = form.Server.Session;
    ASSERT_TRUE(form.RenewSession(renewed, session));
    TKsServerPublicInfos after{};
    ASSERT_TRUE(IsSuccess(ksbGetServerPublicInformation(Settings, &after)));
    ASSERT_NE(+after.StartDate, +before.StartDate);
    EXPECT_EQ(form.ReloadCount(), reloads);
    EXPECT_FALSE(form.ServerGone());

    dialog.close();
    ASSERT_TRUE(WaitForGui([&] { return form.ReloadCount() > reloads; }, 60000));
    EXPECT_FALSE(form.LoadFailed());
    EXPECT_EQ(ShownText(form.lblServerUptime->text()), ShownText(TextToQString(ServerUptimeText(after.StartDate))));
    EXPECT_EQ(ShownText(form.lblUsersCount->text()), "2 utilisateur(s).");
    ASSERT_TRUE(WaitForGui([&] { return !form.StatusPanelText(2).empty(); }, 60000));
    EXPECT_EQ(form.StatusPanelText(2).rfind("Sessions ouvertes: ", 0), 0u) << form.StatusPanelText(2);
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
}

// What the dialogs read from the server when they open, after the server restarted (it knows
// the window's session no more): each logs in again once through the window and shows what the
// server has, with no box. Restarted when the credentials no longer open a session: each says
// the session is lost and shows nothing it could not read as empty, and nothing is unlinked.
// An operation's report likewise: the box says why it is not shown.
TEST_F(NorvexMainE2E, DialogLoadsLogInAgainOrSayTheSessionIsLost)
{
    TAppMainForm form;
    ShowAsAnne(form);
    ASSERT_FALSE(form.LoadFailed());
    const TKsStorageAccountStructs accounts = form.Accounts;
    const auto compta =
        std::find_if(form.Server.Groups.begin(), form.Server.Groups.end(),
                     [](const TKsGroupStruct& Group) { return CharArrayToString(Group.GroupDomain) == "Compta"; });
    ASSERT_NE(compta, form.Server.Groups.end());
    const TKsGroupStruct group = *compta;
    TKsUserStructs members;
    ASSERT_EQ(LoadUsersOfGroup(Settings, members, group.GroupID, Session), 2);
    const TKsUserStruct anneUser = members[0];
    ASSERT_STREQ(anneUser.UserName, "anne");
    TKsBackupStruct backup{};
    TKsBackupExStruct extended{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, Documents, &backup, Session)));
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformationEx(Settings, anneUser.UserID, Documents, &extended, Session)));

    // Each dialog opened in the window's session: what it shows of what it read, "?" for what
    // it could not read. Loads says whether its modal window is to open.
    struct TCase {
        const char* Name;
        std::function<std::string(bool Loads)> Open;
        std::string Shown;  // in a session opened again
        std::string Unread; // when no session can be opened
    };
    const TCase cases[] = {
        {"group members",
         [&](bool) {
             TGroupForm dialog(form.Server.Settings, accounts, &group, form.Server.Session);
             dialog.show();
             return dialog.MembersKnown() ? std::to_string(dialog.Members().size()) : "?";
         },
         "2", "?"},
        {"backup links and folder",
         [&](bool) {
             TBackupForm dialog(nullptr, extended, backup, accounts, form.Server.Session, form.Server.Settings);
             dialog.show();
             const bool folder =
                 dialog.lblStorageLocation->text() != QStringLiteral("(Adresse de stockage indisponible)");
             std::string shown =
                 dialog.UsersLinked->isEnabled() ? std::to_string(dialog.UsersModel().TopLevelCount()) : "?";
             shown += dialog.UsersModel().TopLevelCount() > 0 ? " " + dialog.UsersModel().TopLevel(0)->Data.Login : "";
             shown += folder ? " folder" : " ?";
             return shown + " " + ShownText(dialog.lblSummarry->text()).substr(0, 11);
         },
         "2 anne@Compta folder 1 racine(s)", "? ? (Non dispon"},
        {"user figures",
         [&](bool) {
             TUserForm dialog(form.Server.Settings, form.Server.Groups, &anneUser, {}, form.Server.Session);
             dialog.show();
             return ShownText(dialog.lblFileCount->text());
         },
         "Nombre de fichiers stock\xE9s : 3", "Nombre de fichiers stock\xE9s : (Non disponible)"},
        {"groups of a new user",
         [&](bool Loads) {
             bool opened = false;
             if (Loads) {
                 AnswerNextModal([&opened](QWidget& Window) {
                     opened = true;
                     QTest::keyClick(&Window, Qt::Key_Escape);
                 });
             }
             EXPECT_FALSE(TUserForm::ExecuteNew(form.Server.Settings, form.Server.Session));
             return std::string(opened ? "opened" : "?");
         },
         "opened", "?"},
        {"server configuration",
         [&](bool Loads) {
             bool opened = false;
             if (Loads) {
                 AnswerNextModal([&opened](QWidget& Window) {
                     opened = true;
                     QTest::keyClick(&Window, Qt::Key_Escape);
                 });
             }
             EditServerConfig(form.Server.Settings, form.Server.Session);
             return std::string(opened ? "opened" : "?");
         },
         "opened", "?"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_GE(Server.Stop(), 0);
        ASSERT_TRUE(Server.Start());
        const int64_t lost = form.Server.Session;
        EXPECT_EQ(c.Open(true), c.Shown);
        EXPECT_NE(form.Server.Session, lost);
        EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().back().Text;
    }
    // The report of an operation the server does not know, asked in a session opened again:
    // the box names the server's refusal, not a lost session.
    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    const int64_t lost = form.Server.Session;
    bool showBackup = false;
    EXPECT_FALSE(ShowOperationReport(form.Server.Settings, 987654321, showBackup, form.Server.Session));
    EXPECT_NE(form.Server.Session, lost);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text.rfind(std::string(kReportNotShownText) +
                                                "\r\nLe serveur de sauvegarde a refus\xE9 le chargement (code 566)",
                                            0),
              0u)
        << Dialogs.Calls()[0].Text;

    ASSERT_GE(Server.Stop(), 0);
    ASSERT_TRUE(Server.Start());
    PutText(form.Server.UserSettings.Password, "not the password");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t boxes = Dialogs.Calls().size();
        EXPECT_EQ(c.Open(false), c.Unread);
        ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
        const std::string said = Dialogs.Calls().back().Text;
        EXPECT_EQ(Dialogs.Calls().back().Kind, TKsMessageKind::Error);
        EXPECT_EQ(said.size() - said.rfind(kLoadSessionLostText), std::strlen(kLoadSessionLostText)) << said;
    }
    EXPECT_FALSE(ShowOperationReport(form.Server.Settings, 987654321, showBackup, form.Server.Session));
    ASSERT_FALSE(Dialogs.Calls().empty());
    EXPECT_EQ(Dialogs.Calls().back().Text, std::string(kReportNotShownText) + "\r\n" + kLoadSessionLostText);

    // The links the backup dialog could not read are still on the server.
    int64_t session = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "anne@Compta", kAnnePassword, session));
    TKsUsersBackupsAssociations links;
    EXPECT_EQ(LoadUsersOfBackup(Settings, links, session, Documents), 2);
}

// "Voir sauvegarde" of an operation whose backup was deleted since: the box says the backup no
// longer exists.
TEST_F(NorvexMainE2E, ABackupDeletedSinceSaysItNoLongerExists)
{
    ASSERT_TRUE(IsSuccess(ksbDeleteBackup(Settings, Documents, Session)));
    EXPECT_FALSE(TBackupForm::ExecuteEdit(Settings, {}, Documents, 1, Session));
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[0].Text, Format(kBackupGoneText, Documents));
}

// A reset of the local configuration while this server runs is refused, naming its lock;
// stopped, the question names the folders it would move.
TEST_F(NorvexMainE2E, AResetIsRefusedWhileTheServerRuns)
{
    const TKsScopedEnvironment home("VAULT_HOME", Server.Home());
    EXPECT_FALSE(ResetServerConfig());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    const std::string refused = Dialogs.Calls()[0].Text;
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_NE(
        refused.find("son programme d\xE9tient le verrou \"" + Server.Home() + "/etc/" + kKsServerLockFileName + "\")"),
        std::string::npos)
        << refused;
    EXPECT_TRUE(std::filesystem::exists(Server.File("etc")));
    EXPECT_TRUE(std::filesystem::exists(Server.File("db")));
    // The server still takes logins: its catalog was not moved.
    int64_t session = -1;
    EXPECT_TRUE(KsOpenSession(Settings, "anne@Compta", kAnnePassword, session));

    ASSERT_GE(Server.Stop(), 0);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    EXPECT_TRUE(ResetServerConfig());
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Buttons, TKsMessageButtons::YesNo);
    EXPECT_NE(Dialogs.Calls()[1].Text.find("son catalogue des sauvegardes (\"" + Server.Home() + "/db\")"),
              std::string::npos)
        << Dialogs.Calls()[1].Text;
    EXPECT_TRUE(std::filesystem::exists(Server.File("db")));
}

} // namespace
