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

#include "ConfigNorvexFormUnit.h"
#include "ConnectFormUnit.h"
#include "DatabaseSettingsFormUnit.h"
#include "DisableServerWaitFormUnit.h"
#include "SelectUserFormUnit.h"
#include "SplashFormUnit.h"
#include "StorageAccountFormUnit.h"
#include "UserBackupPropertiesFormUnit.h"
#include "ksCmdLineReader.h"
#include "ksLatin1Edit.h"
#include "ksScreenshots.h"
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
    return shots.Failures() == 0 ? 0 : 1;
}
