// Names from Linux through the console and the kernel: an administrator makes in the console a
// storage account on a folder with accents, and a user with an accented login and password; a
// Linux client (kshost, the backup kernel) logs in as that user and backs up files with UTF-8
// names onto that account; the console then shows the names as they are on the client.
// The runs of a Linux client as the console shows them: a backup shared with a second user and
// run whole, one never run and one whose only folder is missing, counted on the home page, told
// in the backup dialog and drawn in the object tree as the history records them.
// The restores of a Linux client as the home page follows them: shown again, or left shown.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BackupFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "StorageAccountFormUnit.h"
#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksHistorySheet.h"
#include "ksHostRun.h"
#include "ksNorvexTestSupport.h"
#include "ksNorvexViewRules.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace fs = std::filesystem;

namespace {

constexpr char kAnnePassword[] = "anne pw";

// What the administrator types, as the console sends it (UTF-8).
constexpr char kLogin[] = "\xC3\xA9lo\xC3\xAF\x73\x65 \xC3\xA7"; // "éloïse ç"
constexpr char kPassword[] = "m\xC3\xB6t de p\xC3\xA4sse";       // "möt de pässe"
constexpr char kFullName[] = "\xC3\x89lo\xC3\xAF\x73\x65 Fran\xC3\xA7ois";
constexpr char kBackupName[] = "Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9";

// The texts of the file tree's nodes under Parent, children after their parent.
void CollectNames(TBackupForm::TFilesModel& Model, const QModelIndex& Parent, std::vector<QString>& Names)
{
    for (int row = 0; row < Model.rowCount(Parent); ++row) {
        const QModelIndex index = Model.index(row, 0, Parent);
        Names.push_back(Model.data(index, Qt::DisplayRole).toString());
        CollectNames(Model, index, Names);
    }
}

// A backup Name of the user of Session with one root, the folder Folder, and the report
// options ReportOptions; its id, or -1 after a failed expectation.
int64_t AddBackupWithRoot(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Name,
                          const std::string& Folder, uint32_t ReportOptions = 0)
{
    TKsBackupStruct backup{};
    backup.ID = -1;
    CopyToCharArray(backup.Name, Name);
    backup.Multiple = true;
    backup.ReportOptions = ReportOptions;
    int64_t backupId = -1;
    EXPECT_TRUE(IsSuccess(ksbUpdateBackupSettings(Settings, Session, &backup, -1, 1, &backupId))) << Name;
    TKsRootOfBackupStruct root{};
    root.ID = -1;
    root.BackupID = backupId;
    CopyToCharArray(root.LocalPath, Folder + "/");
    root.Recursive = true;
    int64_t rootId = -1;
    EXPECT_TRUE(IsSuccess(ksbUpdateRoot(Settings, &root, &rootId, Session))) << Name;
    return backupId;
}

class NorvexKernelE2E : public TKsQtTest {
protected:
    NorvexKernelE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
    }

    void TearDown() override
    {
        if (Session != -1) {
            ksbCloseSession(Settings, Session);
            ksbGracefullyDisconnectSockets(Settings, Session);
        }
        TKsQtTest::TearDown();
    }

    // kshost's backup of BackupID as Login; its exit code (a test failure but Expected).
    int RunBackup(const std::string& Login, const std::string& Password, int64_t BackupID, int Expected = 0)
    {
        const THostRun run =
            RunKshost({"--op", "backup", "--server", "127.0.0.1:" + std::to_string(Server.Port()), "--user", Login,
                       "--password", Password, "--backup-id", std::to_string(BackupID)},
                      Client.Path(), Client.File("config"), Client.File("run"));
        EXPECT_EQ(run.ExitCode, Expected) << run.Output;
        return run.ExitCode;
    }

    // Anne, an administrator, in whose session the test goes on, and her backup "Lettres" of
    // one file, run once; false after a failed assertion.
    bool MakeLettres()
    {
        const int64_t accountId = KsAddStorageAccount(Settings, Session, "Principal", Server.File("storage"));
        const int64_t compta = KsAddGroup(Settings, Session, "Compta", accountId);
        EXPECT_GT(compta, 0);
        const int64_t anne = KsAddUser(Settings, Session, "anne", kAnnePassword, compta, 0x3F);
        EXPECT_GT(anne, 0);
        ksbGracefullyDisconnectSockets(Settings, Session);
        EXPECT_TRUE(KsOpenSession(Settings, "anne@Compta", kAnnePassword, Session));

        const std::string documents = Client.File("Documents");
        fs::create_directories(documents);
        WriteTextFile(documents + "/lettre.txt", "bonjour");
        Lettres = AddBackupWithRoot(Settings, Session, "Lettres", documents);
        if (Lettres == -1 || RunBackup("anne@Compta", kAnnePassword, Lettres) != 0) {
            return false;
        }
        TKsRootsOfBackupStructs roots;
        if (LoadRootsOfBackup(Settings, roots, Session, Lettres) != 1) {
            ADD_FAILURE() << "Lettres has not one root";
            return false;
        }
        LettresRoot = roots[0].ID;
        WriteTextFile(Client.File("blocked"), "a file, not a folder");
        return true;
    }

    // kshost's restore of Lettres into Target; one into a folder that cannot be made (a file has
    // its name) fails its file.
    THostRun RestoreLettres(const std::string& Target)
    {
        return RunKshost({"--op", "restore", "--server", "127.0.0.1:" + std::to_string(Server.Port()), "--user",
                          "anne@Compta", "--password", kAnnePassword, "--backup-id", std::to_string(Lettres),
                          "--target", std::to_string(LettresRoot) + ":" + Target},
                         Client.Path(), Client.File("config"), Client.File("run"));
    }
    THostRun FailRestoreLettres() { return RestoreLettres(Client.File("blocked") + "/here"); }

    // Shows Form logged in as Anne, in the fixture's session, which it owns from then on.
    void ShowAsAnne(TAppMainForm& Form)
    {
        TKsUserSettings user{};
        CopyToCharArray(user.UserName, "anne@Compta");
        CopyToCharArray(user.Password, kAnnePassword);
        Form.SetSession(Settings, user, Session);
        Session = -1;
        Form.show();
    }

    // The row of Form's home page alert that the last restore of Lettres failed; -1 when none.
    static int LettresRestoreAlertRow(const TAppMainForm& Form)
    {
        const std::string alert = "La derni\xE8re restauration de la sauvegarde \"Lettres\" n'a pas abouti";
        const auto found =
            std::find_if(Form.Alerts().begin(), Form.Alerts().end(),
                         [&alert](const TKsHomeAlert& Alert) { return Alert.Text.rfind(alert, 0) == 0; });
        return found == Form.Alerts().end() ? -1 : static_cast<int>(found - Form.Alerts().begin());
    }
    static bool LettresRestoreAlerted(const TAppMainForm& Form) { return LettresRestoreAlertRow(Form) >= 0; }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    TKsTempFolder Client;
    int64_t Lettres = -1;     // MakeLettres's backup
    int64_t LettresRoot = -1; // and its root
};

TEST_F(NorvexKernelE2E, AnAccentedLoginMadeInTheConsoleBacksUpThroughTheKernel)
{
    // The storage account, on a folder with accents, through "Ajout manuel".
    const std::string storage = Server.File("r\xC3\xA9serve \xC3\xA9t\xC3\xA9");
    fs::create_directories(storage);
    int64_t accountId = -1;
    {
        TStorageAccountForm form(Settings, nullptr, Session);
        form.show();
        TypeText(*form.lbeStorageAccountName, QString::fromUtf8("R\xC3\xA9serve"));
        Dialogs.AnswerValue(storage + "/");
        QTest::mouseClick(form.btnManuelAdd, Qt::LeftButton);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved()) << (Dialogs.Calls().empty() ? "" : Dialogs.Calls().back().Text);
        accountId = form.Account().AccountID;
        EXPECT_EQ(CharArrayToString(form.Account().Name), "R\xC3\xA9serve");
    }
    ASSERT_GT(KsAddGroup(Settings, Session, "Bureau", accountId), 0);
    TKsGroupStructs groups;
    LoadGroups(Settings, groups, Session);
    const auto bureau = std::find_if(groups.begin(), groups.end(), [](const TKsGroupStruct& Group) {
        return CharArrayToString(Group.GroupDomain) == "Bureau";
    });
    ASSERT_NE(bureau, groups.end());

    // The user, typed: the login with its accents and blank, the password at the prompt; an
    // administrator.
    int64_t userId = -1;
    {
        Dialogs.AnswerMessage(TKsMessageAnswer::Ok);
        Dialogs.AnswerValue(kPassword);
        Dialogs.AnswerValue(kPassword);
        TUserForm form(Settings, groups, nullptr, {}, Session);
        form.show();
        TypeText(*form.lbeFullName, QString::fromUtf8(kFullName));
        form.lbeUserName->clear();
        TypeText(*form.lbeUserName, QString::fromUtf8(kLogin));
        ASSERT_EQ(form.lbeUserName->Text(), kLogin);
        form.cmbParentGroup->setCurrentIndex(static_cast<int>(bureau - groups.begin()));
        form.cbAdminRights->setChecked(true);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved()) << (Dialogs.Calls().empty() ? "" : Dialogs.Calls().back().Text);
        userId = form.User().UserID;
    }
    // The catalog's first user ends the built-in administrator's session: the console goes on
    // as the user it made, with the typed password.
    const std::string login = std::string(kLogin) + "@Bureau";
    ksbGracefullyDisconnectSockets(Settings, Session);
    ASSERT_TRUE(KsOpenSession(Settings, login, kPassword, Session));
    EXPECT_FALSE(KsLogsIn(Settings, login, "m\xF6t de p\xE4sse")); // the Latin-1 bytes

    // The user's backup of a tree with UTF-8 names, made as the user's client would.
    const std::string tree = Client.File("Donn\xC3\xA9\x65s");
    fs::create_directories(tree + "/sous-dossier \xC3\xA0 part");
    WriteTextFile(tree + "/\xC3\xA9t\xC3\xA9.txt", "soleil");
    WriteTextFile(tree + "/sous-dossier \xC3\xA0 part/na\xC3\xAF\x76\x65.txt", "deux");
    TKsConnectionSettings userSettings = Settings;
    int64_t userSession = -1;
    ASSERT_TRUE(KsOpenSession(userSettings, login, kPassword, userSession));
    const int64_t backupId = AddBackupWithRoot(userSettings, userSession, kBackupName, tree, 1);
    ASSERT_NE(backupId, -1);
    ksbCloseSession(userSettings, userSession);
    ksbGracefullyDisconnectSockets(userSettings, userSession);

    // The kernel logs in with the same UTF-8 password and stores onto the accented folder.
    ASSERT_EQ(RunBackup(login, kPassword, backupId), 0);
    size_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(storage)) {
        stored += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GT(stored, 0u);

    // The console shows the names as the client has them, and the run as whole.
    TKsBackupExStruct extended{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformationEx(Settings, userId, backupId, &extended, Session)));
    TKsBackupStruct backup{};
    ASSERT_TRUE(IsSuccess(ksbGetBackupInformation(Settings, backupId, &backup, Session)));
    TKsStorageAccountStructs accounts;
    LoadStorageAccounts(Settings, accounts, Session);
    TBackupForm form(nullptr, extended, backup, accounts, Session, Settings);
    form.show();
    EXPECT_EQ(ShownText(form.lblBackupStatut->text()), "Sauvegarde OK.");
    form.btnShowFilesForBackupClick();
    std::vector<QString> names;
    CollectNames(form.FilesModel(), QModelIndex(), names);
    for (const char* name : {"\xC3\xA9t\xC3\xA9.txt", "sous-dossier \xC3\xA0 part", "na\xC3\xAF\x76\x65.txt"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), QString::fromUtf8(name)), names.end()) << name;
    }
}

// The home page counts a backup shared with a second user once, and a backup never run and one
// whose only folder is missing as not validated, each with its one alert; the missing folder's
// dialog says that its run did not end whole, and the object tree draws each backup as the home
// page counts it, again after the backup never run has run and the view is reloaded.
TEST_F(NorvexKernelE2E, TheHomePageAndTheDialogShowTheRunsAsTheHistoryRecordsThem)
{
    const int64_t accountId = KsAddStorageAccount(Settings, Session, "Principal", Server.File("storage"));
    const int64_t compta = KsAddGroup(Settings, Session, "Compta", accountId);
    ASSERT_GT(compta, 0);
    // The catalog's first user, an administrator, ends the built-in one's session: the console
    // goes on as her.
    const int64_t anne = KsAddUser(Settings, Session, "anne", kAnnePassword, compta, 0x3F);
    ASSERT_GT(anne, 0);
    ksbGracefullyDisconnectSockets(Settings, Session);
    ASSERT_TRUE(KsOpenSession(Settings, "anne@Compta", kAnnePassword, Session));
    const int64_t bruno = KsAddUser(Settings, Session, "bruno", "bruno pw", compta);
    ASSERT_GT(bruno, 0);

    const std::string documents = Client.File("Documents");
    fs::create_directories(documents);
    WriteTextFile(documents + "/lettre.txt", "bonjour");
    const int64_t shared = AddBackupWithRoot(Settings, Session, "Partagee", documents);
    const int64_t never = AddBackupWithRoot(Settings, Session, "Jamais", documents);
    const int64_t missing = AddBackupWithRoot(Settings, Session, "Absente", Client.File("disque absent"));
    ASSERT_NE(KsShareBackup(Settings, Session, bruno, shared, true), -1);
    ASSERT_EQ(RunBackup("anne@Compta", kAnnePassword, shared), 0);
    // Its only folder missing, the run stored nothing: it failed, and the history says so.
    ASSERT_EQ(RunBackup("anne@Compta", kAnnePassword, missing, 2), 2);

    TKsStorageAccountStructs accounts;
    LoadStorageAccounts(Settings, accounts, Session);
    const struct {
        int64_t BackupID;
        const char* State;
    } dialogs[] = {
        {shared, "Sauvegarde OK."},
        {never, "Sauvegarde jamais ex\xE9\x63ut\xE9\x65."},
        {missing, "Sauvegarde non termin\xE9\x65 correctement."},
    };
    for (const auto& dialog : dialogs) {
        std::string state;
        std::string lastRun;
        AnswerNextModal([&](QWidget& Window) {
            auto& form = dynamic_cast<TBackupForm&>(Window);
            state = ShownText(form.lblBackupStatut->text());
            lastRun = ShownText(form.lblLastBackupDate->text());
            QTest::mouseClick(form.btnCancel, Qt::LeftButton);
        });
        EXPECT_FALSE(TBackupForm::ExecuteEdit(Settings, accounts, dialog.BackupID, anne, Session));
        EXPECT_EQ(state, dialog.State) << dialog.BackupID;
        if (dialog.BackupID == never) {
            EXPECT_EQ(lastRun, "(Non disponible)") << "no last run";
        }
    }
    // Bruno shares the backup Anne ran and never ran it himself: a link is no run.
    std::string brunoLastRun;
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TBackupForm&>(Window);
        brunoLastRun = ShownText(form.lblLastBackupDate->text());
        QTest::mouseClick(form.btnCancel, Qt::LeftButton);
    });
    EXPECT_FALSE(TBackupForm::ExecuteEdit(Settings, accounts, shared, bruno, Session));
    EXPECT_EQ(brunoLastRun, "Jamais ex\xE9\x63ut\xE9\x65 par cet utilisateur.");

    // The window owns the session from here and closes it at its end.
    TAppMainForm form;
    TKsUserSettings user{};
    CopyToCharArray(user.UserName, "anne@Compta");
    CopyToCharArray(user.Password, kAnnePassword);
    form.SetSession(Settings, user, Session);
    Session = -1;
    form.show();
    // The backup never run is counted as empty, not as a failure, and raises no alert.
    const std::string expected = "3 sauvegardes exploit\xE9\x65s, dont 1 n'est pas valid\xE9\x65 correctement et 1 "
                                 "est vide (jamais ex\xE9\x63ut\xE9\x65s ou vid\xE9\x65s).";
    WaitForGui([&] { return ShownText(form.lblBackupsCount->text()) == expected; });
    EXPECT_EQ(ShownText(form.lblBackupsCount->text()), expected);
    std::vector<std::string> backupAlerts;
    for (const TKsHomeAlert& alert : form.Alerts()) {
        if (alert.Text.rfind("La sauvegarde ", 0) == 0) {
            backupAlerts.push_back(TextToUtf8(alert.Text));
        }
    }
    std::sort(backupAlerts.begin(), backupAlerts.end());
    EXPECT_EQ(backupAlerts, (std::vector<std::string>{
                                "La sauvegarde \"Absente\" n'est pas valid\xC3\xA9\x65 correctement.",
                            }));

    // The tree, under each user of a backup: validated green, never run blue (empty), the run
    // that stored nothing red.
    struct TTreeBackup {
        std::string Path;
        int Image;
        TKsNodeColor Color;
    };
    const auto checkTree = [&form](const std::vector<TTreeBackup>& Expected) {
        for (const TTreeBackup& backup : Expected) {
            const TAppMainForm::TObjectNode* node = form.FindNode(backup.Path);
            ASSERT_NE(node, nullptr) << backup.Path;
            EXPECT_EQ(NodeImageIndex(node->Data, 0), backup.Image) << backup.Path;
            EXPECT_EQ(NodeFont(node->Data).Color, backup.Color) << backup.Path;
        }
    };
    const std::string anneTree = "Utilisateurs et groupes:Compta:anne:";
    checkTree({
        {anneTree + "Partagee:", kTreeImageBackup, TKsNodeColor::Default},
        {"Utilisateurs et groupes:Compta:bruno:Partagee:", kTreeImageBackup, TKsNodeColor::Default},
        {anneTree + "Jamais:", kTreeImageBackupCleared, TKsNodeColor::Blue},
        {anneTree + "Absente:", kTreeImageBackupNotValidated, TKsNodeColor::Red},
    });

    // Run once, the backup never run is validated on the home page and in the tree alike.
    ASSERT_EQ(RunBackup("anne@Compta", kAnnePassword, never), 0);
    form.actUpdate->trigger();
    const std::string reloaded = "3 sauvegardes exploit\xE9\x65s, dont 1 n'est pas valid\xE9\x65 correctement.";
    WaitForGui([&] { return ShownText(form.lblBackupsCount->text()) == reloaded; });
    EXPECT_EQ(ShownText(form.lblBackupsCount->text()), reloaded);
    checkTree({
        {anneTree + "Jamais:", kTreeImageBackup, TKsNodeColor::Default},
        {anneTree + "Absente:", kTreeImageBackupNotValidated, TKsNodeColor::Red},
    });
}

} // namespace

// The home page follows the last restore of a backup as the history records it: a restore
// that failed raises its alert, and one that succeeded since takes it away as soon as the home
// page is shown again, without the toolbar's reload.
TEST_F(NorvexKernelE2E, TheHomePageShownAgainFollowsTheLastRestore)
{
    ASSERT_TRUE(MakeLettres());
    const THostRun failed = FailRestoreLettres();
    EXPECT_FALSE(fs::exists(Client.File("blocked") + "/here")) << failed.Output;

    TAppMainForm form;
    ShowAsAnne(form);
    EXPECT_TRUE(WaitForGui([&form] { return LettresRestoreAlerted(form); }));

    const THostRun restored = RestoreLettres(Client.File("restored"));
    ASSERT_EQ(restored.ExitCode, 0) << restored.Output;
    EXPECT_EQ(ReadTextFile(Client.File("restored") + "/lettre.txt"), "bonjour");
    // The administrator looks at another page, then at the home page again.
    form.pcMain->setCurrentWidget(form.tsLogSheet);
    form.pcMain->setCurrentWidget(form.tsHome);
    EXPECT_TRUE(WaitForGui([&form] { return !LettresRestoreAlerted(form); }));
    EXPECT_FALSE(LettresRestoreAlerted(form));
}

// The home page left shown follows the server by itself, with no tab switch, no reload of the
// toolbar and no box: a restore that fails raises its alert, one that succeeds since takes it
// away; meanwhile the reloads that bring the same alerts leave the one the administrator
// selected selected.
TEST_F(NorvexKernelE2E, TheHomePageLeftShownFollowsTheLastRestore)
{
    ASSERT_TRUE(MakeLettres());
    TAppMainForm form;
    // Its period is the test's: the test waits for what the page shows, never for the period.
    form.SetHomeReloadPeriod(200);
    ShowAsAnne(form);
    ASSERT_FALSE(form.LoadFailed());
    const int reloads = form.ReloadCount();
    EXPECT_FALSE(LettresRestoreAlerted(form));

    const THostRun failed = FailRestoreLettres();
    EXPECT_FALSE(fs::exists(Client.File("blocked") + "/here")) << failed.Output;
    ASSERT_TRUE(WaitForGui([&form] { return LettresRestoreAlerted(form); }, 60000));

    // Selected, the alert stays so through reloads that bring it again.
    const auto alertAt = [&form](const QModelIndex& Index) {
        return Index.isValid() ? form.Alerts().at(static_cast<size_t>(Index.row())).Text : std::string();
    };
    form.lwAlerts->setCurrentIndex(form.lwAlerts->model()->index(LettresRestoreAlertRow(form), 0));
    const std::string selected = alertAt(form.lwAlerts->currentIndex());
    const int seen = form.HomeReloadCount();
    // The second reload started once the first ended: one at a time.
    ASSERT_TRUE(WaitForGui([&] { return form.HomeReloadCount() >= seen + 2; }, 60000));
    EXPECT_EQ(alertAt(form.lwAlerts->currentIndex()), selected);
    EXPECT_TRUE(form.lwAlerts->selectionModel()->isRowSelected(form.lwAlerts->currentIndex().row(), QModelIndex()));

    const THostRun restored = RestoreLettres(Client.File("restored"));
    ASSERT_EQ(restored.ExitCode, 0) << restored.Output;
    EXPECT_TRUE(WaitForGui([&form] { return !LettresRestoreAlerted(form); }, 60000));
    EXPECT_FALSE(LettresRestoreAlerted(form));

    EXPECT_EQ(form.pcMain->currentWidget(), form.tsHome);
    EXPECT_EQ(form.ReloadCount(), reloads);
    EXPECT_TRUE(form.lblServerState->isHidden());
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
}
