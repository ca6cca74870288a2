// norvex_shots [<folder>]: opens each window of the console with sample content and saves what
// it shows as <folder>/<FormClass>[-<page>].png (by default <build>/screenshots). Runs under
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "AboutFormUnit.h"
#include "ConfigNorvexFormUnit.h"
#include "ConnectFormUnit.h"
#include "DatabaseSettingsFormUnit.h"
#include "DisableServerWaitFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "SelectUserFormUnit.h"
#include "SplashFormUnit.h"
#include "StorageAccountFormUnit.h"
#include "UserBackupPropertiesFormUnit.h"
#include "ksClock.h"
#include "ksCmdLineReader.h"
#include "ksLatin1Edit.h"
#include "ksScreenshots.h"
#include "ksServerMainViewLoader.h"
#include "liblinkgateintf.h"

namespace {

TKsUserStruct SampleUser(int64_t UserID, const char* UserName, const char* GroupDomain)
{
    TKsUserStruct user{};
    user.UserID = UserID;
    std::strncpy(user.UserName, UserName, sizeof(user.UserName) - 1);
    std::strncpy(user.GroupDomain, GroupDomain, sizeof(user.GroupDomain) - 1);
    return user;
}

// Users of two groups, in the order LoadAllUsers gives them.
TKsUserStructs SampleUsers()
{
    return {SampleUser(1, "anne", "Comptabilit\xE9"), SampleUser(2, "bruno", "Comptabilit\xE9"),
            SampleUser(3, "c\xE9line", "Direction"), SampleUser(4, "root", "norvex"), SampleUser(5, "scanner", "")};
}

TKsStorageAccountStruct SampleAccount()
{
    TKsStorageAccountStruct account{};
    account.AccountID = 3;
    std::strncpy(account.Name, "Compte de sauvegarde par d\xE9\x66\x61ut", sizeof(account.Name) - 1);
    std::strncpy(account.Path, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=srv/backups;s=;sm=df;",
                 sizeof(account.Path) - 1);
    std::strncpy(account.DisplayLocation, "/srv/backups/", sizeof(account.DisplayLocation) - 1);
    account.TotalSize = 2000LL * 1073741824;
    account.FreeSpace = 150LL * 1073741824;
    return account;
}

// What a reload of a small server gathers: two accounts (one short of space), three groups,
// a backup linked to two users, one not validated, one cleared and one past its schedule.
void FillSampleView(TServerMainViewLoader& Loaded, int64_t Now)
{
    auto add = [&](int Parent, TNorvexNode Node) {
        Loaded.Nodes.push_back({Parent, std::move(Node)});
        return static_cast<int>(Loaded.Nodes.size()) - 1;
    };
    auto account = [&](int Parent, TKsStorageAccountStruct Account) {
        TNorvexNode node;
        node.Kind = kNodeAccount;
        node.Account = Account;
        node.Location = Account.DisplayLocation;
        Loaded.Accounts.push_back(Account);
        add(Parent, node);
    };
    auto group = [&](int Parent, const char* Name, const char* Description) {
        TNorvexNode node;
        node.Kind = kNodeGroup;
        std::strncpy(node.Group.GroupDomain, Name, sizeof(node.Group.GroupDomain) - 1);
        std::strncpy(node.Group.Description, Description, sizeof(node.Group.Description) - 1);
        Loaded.Groups.push_back(node.Group);
        return add(Parent, node);
    };
    auto user = [&](int Parent, TKsUserStruct User, const char* FullName, int64_t Stored) {
        TNorvexNode node;
        node.Kind = kNodeUser;
        node.User = User;
        std::strncpy(node.User.UserFullName, FullName, sizeof(node.User.UserFullName) - 1);
        node.StoredSize = Stored;
        Loaded.Users.push_back(node.User);
        ++Loaded.UsersCount;
        return add(Parent, node);
    };
    auto backup = [&](int Parent, const char* Name, const char* Category, bool Succeeded, bool Cleared, uint32_t Delay,
                      int64_t LastRun, int64_t Stored) {
        TNorvexNode node;
        node.Kind = kNodeBackup;
        std::strncpy(node.Backup.Name, Name, sizeof(node.Backup.Name) - 1);
        std::strncpy(node.Backup.CategoryName, Category, sizeof(node.Backup.CategoryName) - 1);
        node.Backup.BackupSucceeded = Succeeded;
        node.Backup.Cleared = Cleared;
        node.Backup.Delay = Delay;
        node.StoredSize = Stored;
        TKsBackupExStruct ex{};
        ex.BackupDate = LastRun;
        Loaded.Backups.push_back(node.Backup);
        Loaded.BackupsEx.push_back(ex);
        ++Loaded.BackupsCount;
        Loaded.NotValidatedCount += Succeeded ? 0 : 1;
        add(Parent, node);
    };

    TNorvexNode root;
    root.Kind = kNodeAccountsRoot;
    const int accounts = add(-1, root);
    account(accounts, SampleAccount());
    TKsStorageAccountStruct nas = SampleAccount();
    nas.AccountID = 4;
    std::strncpy(nas.Name, "NAS du sous-sol", sizeof(nas.Name) - 1);
    std::strncpy(nas.DisplayLocation, "/mnt/nas/sauvegardes/", sizeof(nas.DisplayLocation) - 1);
    nas.TotalSize = 500LL * 1073741824;
    nas.FreeSpace = 21LL * 1073741824;
    account(accounts, nas);
    root.Kind = kNodeUsersRoot;
    const int users = add(-1, root);
    const auto users4 = SampleUsers();
    const int compta = group(users, "Comptabilit\xE9", "Service comptable");
    const int anne = user(compta, users4[0], "Anne Martin", 12LL * 1073741824);
    backup(anne, "Documents", "Bureautique", true, false, 1440, Now - 3600, 9LL * 1073741824);
    backup(anne, "Messagerie", "", false, false, 0, Now - 86400, 3LL * 1073741824);
    const int bruno = user(compta, users4[1], "", 9LL * 1073741824);
    backup(bruno, "Documents", "Bureautique", true, false, 1440, Now - 3 * 86400, 9LL * 1073741824);
    const int direction = group(users, "Direction", "Direction g\xE9n\xE9rale");
    const int celine = user(direction, users4[2], "C\xE9line Durand", 0);
    backup(celine, "Ancien poste", "", true, true, 0, Now - 200 * 86400, 0);
    const int admins = group(users, "norvex", "Utilisateurs du syst\xE8me de sauvegarde");
    user(admins, users4[3], "Administrateur du syst\xE8me de sauvegarde", 0);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KS_SCREENSHOTS_DIR);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    TKsShots shots(folder);

    TSplashForm* splash = TSplashForm::ShowSplash("Chargement des objets serveur...");
    shots.Take(*splash, QStringLiteral("TSplashForm"));
    TSplashForm::HideSplash(splash);

    {
        TSelectUserForm form(SampleUsers());
        form.show();
        form.UsersTree->setCurrentIndex(form.UsersTree->model()->index(2, 0));
        shots.Take(form, QStringLiteral("TSelectUserForm"));
    }
    {
        TUserBackupPropertiesForm form(true, false, true);
        shots.Take(form, QStringLiteral("TUserBackupPropertiesForm"));
    }
    {
        const TKsCmdLineReader noSwitches("norvex_shots");
        SetLoginCommandLine(&noSwitches);
        TConnectForm form(true);
        form.LoadSettings();
        shots.Take(form, QStringLiteral("TConnectForm-tsDefaultLocalConnection"));
        form.pcConnectionSettings->setCurrentWidget(form.tsConnectionParams);
        shots.Take(form, QStringLiteral("TConnectForm-tsConnectionParams"));
        SetLoginCommandLine(nullptr);
    }
    {
        TConfigNorvexForm form(1985, "127.0.0.1");
        form.lbeStorageAccount->SetText("/srv/backups");
        shots.Take(form, QStringLiteral("TConfigNorvexForm"));
    }
    {
        const TKsStorageAccountStruct account = SampleAccount();
        TStorageAccountForm form(TKsConnectionSettings{}, &account, -1);
        shots.Take(form, QStringLiteral("TStorageAccountForm-tsGeneral"));
        form.pcStorage->setCurrentWidget(form.tsStorageOccupation);
        shots.Take(form, QStringLiteral("TStorageAccountForm-tsStorageOccupation"));
        form.pcStorage->setCurrentWidget(form.tsAdvanced);
        shots.Take(form, QStringLiteral("TStorageAccountForm-tsAdvanced"));
    }
    {
        // A configuration of its own: the window reads and shows it, and writes nothing.
        QTemporaryDir home;
        const std::string config = home.filePath(QStringLiteral("vaultd.ini")).toStdString();
        std::ofstream(config) << "[DBAccess]\r\nUserName=vault\r\nPassword=secret\r\nServer=db.example.org\r\n"
                                 "FilePath=/var/lib/vault/db/catalog.fdb\r\n";
        TDatabaseSettingsForm form;
        form.SetConfigFileName(config);
        form.show();
        shots.Take(form, QStringLiteral("TDatabaseSettingsForm-DbPathSheet"));
        form.DbConnectionParametersBtn->click();
        shots.Take(form, QStringLiteral("TDatabaseSettingsForm-DbConnectionSheet"));
        form.DbAccessKindBtn->click();
        shots.Take(form, QStringLiteral("TDatabaseSettingsForm-DbAccessSheet"));
    }
    {
        TDisableServerWaitForm form;
        shots.Take(form, QStringLiteral("TDisableServerWaitForm"));
    }
    {
        // Without a session the window's own reload reaches nothing; the sample follows.
        TAppMainForm form;
        form.resize(1100, 720);
        form.show();
        const int64_t now = LocalNowSeconds();
        TServerMainViewLoader loaded(TKsConnectionSettings{}, -1);
        FillSampleView(loaded, now);
        TKsServerPublicInfos info{};
        info.DateTime = now;
        info.StartDate = now - 3 * 86400 - 4 * 3600;
        form.ShowServerView(loaded, &info);
        form.Stats.ConnectedUsers = 3;
        form.Stats.OpenedSessions = 5;
        form.Stats.MemoryLoad = 42;
        form.Stats.TotalVirtual = 16LL * 1073741824;
        form.Stats.AvailVirtual = 11LL * 1073741824;
        form.RefreshStatusBar();
        shots.Take(form, QStringLiteral("TAppMainForm-tsHome"));
        form.pcMain->setCurrentWidget(form.tsMainSheet);
        form.TreeObjectsList->expandAll();
        form.TreeObjectsList->setCurrentIndex(form.TreeObjectsList->model()->index(0, 0));
        shots.Take(form, QStringLiteral("TAppMainForm-tsMainSheet"));
    }
    {
        TAboutForm form;
        shots.Take(form, QStringLiteral("TAboutForm"));
    }
    return shots.Failures() == 0 ? 0 : 1;
}
