// norvex_shots [<folder>]: opens each window of the console with sample content and saves what
// it shows as <folder>/<FormClass>[-<page>].png (by default <build>/screenshots). Runs under
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AboutFormUnit.h"
#include "BackupFormUnit.h"
#include "CheckBackupStorageFormUnit.h"
#include "ConfigNorvexFormUnit.h"
#include "ConnectFormUnit.h"
#include "DatabaseSettingsFormUnit.h"
#include "DisableServerWaitFormUnit.h"
#include "EventDetailsFormUnit.h"
#include "GroupFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "SelectUserFormUnit.h"
#include "ServerConfigFormUnit.h"
#include "SplashFormUnit.h"
#include "StatsUtils.h"
#include "StorageAccountFormUnit.h"
#include "UserBackupPropertiesFormUnit.h"
#include "UserFormUnit.h"
#include "ksClock.h"
#include "ksCmdLineReader.h"
#include "ksConsoleUtils.h"
#include "ksConnection.h"
#include "ksDialogs.h"
#include "ksFindDialog.h"
#include "ksHistorySheet.h"
#include "ksLogger.h"
#include "ksProcessLock.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksScopedEnvironment.h"
#include "ksScreenshots.h"
#include "ksServerLogsSheet.h"
#include "ksServerMainViewLoader.h"
#include "ksServerPaths.h"
#include "ksServiceVerbs.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksThreadLoaders.h"
#include "ksUploadClient.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

// Builds one user from its id, login name and group. The other fields stay zero, rights and group
// id included, so the record suits a window that only displays it and not a request to a server.
TKsUserStruct SampleUser(int64_t UserID, const char* UserName, const char* GroupDomain)
{
    // The braces zero the whole record. strncpy writes no NUL when it is cut short, so each copy
    // stops one byte before the end of its field, and that last zero byte ends the text.
    TKsUserStruct user{};
    user.UserID = UserID;
    std::strncpy(user.UserName, UserName, sizeof(user.UserName) - 1);
    std::strncpy(user.GroupDomain, GroupDomain, sizeof(user.GroupDomain) - 1);
    return user;
}

// Users of two groups, in the order LoadAllUsers gives them.
TKsUserStructs SampleUsers()
{
    // Accented letters are one byte each here (\xE9), unlike the UTF-8 names of the Linux backup
    // further down. FillSampleView picks users by position, 0 to 3, so a new user goes at the end.
    // The last one has no group and is not placed in that tree.
    return {SampleUser(1, "anne", "Comptabilit\xE9"), SampleUser(2, "bruno", "Comptabilit\xE9"),
            SampleUser(3, "c\xE9line", "Direction"), SampleUser(4, "root", "norvex"), SampleUser(5, "scanner", "")};
}

// The sample account behind several windows: the main view, the storage account dialog and the
// group dialog. FillSampleView also copies it as the base of its second account, which therefore
// keeps whatever field it does not overwrite, the path among them.
TKsStorageAccountStruct SampleAccount()
{
    TKsStorageAccountStruct account{};
    account.AccountID = 3;
    // A hex escape takes in every hex digit that follows it. The f and the a after \xE9 are
    // therefore written \x66 and \x61; typed plainly they would join the escape and make a value
    // too large for a char.
    std::strncpy(account.Name, "Compte de sauvegarde par d\xE9\x66\x61ut", sizeof(account.Name) - 1);
    std::strncpy(account.Path, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=srv/backups;s=;sm=df;",
                 sizeof(account.Path) - 1);
    std::strncpy(account.DisplayLocation, "/srv/backups/", sizeof(account.DisplayLocation) - 1);
    // 1073741824 is 2 to the power 30, and the LL makes the product 64 bits wide: 2000 times that
    // does not fit in 32 bits. With 150 units free out of 2000, 7.5 % of this account is left.
    account.TotalSize = 2000LL * 1073741824;
    account.FreeSpace = 150LL * 1073741824;
    return account;
}

// What a reload of a small server gathers: two accounts (one short of space), three groups,
// a backup linked to two users, one not validated, one cleared and one past its schedule; and
// NewBackups more of Bruno's, made and never run.
void FillSampleView(TServerMainViewLoader& Loaded, int64_t Now, int NewBackups = 0)
{
    // Appends a node and returns its index in Nodes, which is what its children give as Parent; -1
    // marks a top-level node. A parent must therefore be added before its children. The node comes
    // in by value, so the caller may go on changing its own copy.
    auto add = [&](int Parent, TNorvexNode Node) {
        Loaded.Nodes.push_back({Parent, std::move(Node)});
        return static_cast<int>(Loaded.Nodes.size()) - 1;
    };
    // The account goes to two places, the flat Accounts list and the tree, which have to agree.
    // Nothing is returned, since nothing is ever hung below an account here.
    auto account = [&](int Parent, TKsStorageAccountStruct Account) {
        TNorvexNode node;
        node.Kind = kNodeAccount;
        node.Account = Account;
        node.Location = Account.DisplayLocation;
        Loaded.Accounts.push_back(Account);
        add(Parent, node);
    };
    // Fills the node's group first and then copies it to Groups, so that the list and the tree
    // carry the same texts. The index returned is the parent for the users of the group.
    auto group = [&](int Parent, const char* Name, const char* Description) {
        TNorvexNode node;
        node.Kind = kNodeGroup;
        std::strncpy(node.Group.GroupDomain, Name, sizeof(node.Group.GroupDomain) - 1);
        std::strncpy(node.Group.Description, Description, sizeof(node.Group.Description) - 1);
        Loaded.Groups.push_back(node.Group);
        return add(Parent, node);
    };
    // The full name is written into the node's copy of the user before that copy goes to Users, so
    // both have it; the record passed in has none. UsersCount is a separate figure and has to be
    // raised by hand with each user added.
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
    // Backups and BackupsEx grow by one entry each in the same call, so an index in one names the
    // same backup in the other. The date of the last run travels only in the second. A call stands
    // for one link between a user and a backup: a backup with two users is added twice.
    auto backup = [&](int Parent, int64_t ID, const char* Name, const char* Category, bool Succeeded, bool Cleared,
                      uint32_t Delay, int64_t LastRun, int64_t Stored) {
        TNorvexNode node;
        node.Kind = kNodeBackup;
        node.Backup.ID = ID;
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
        add(Parent, node);
    };

    // This one variable serves for both top-level nodes. add took a copy, so changing Kind further
    // down leaves the accounts root as it was.
    TNorvexNode root;
    root.Kind = kNodeAccountsRoot;
    const int accounts = add(-1, root);
    account(accounts, SampleAccount());
    // Starts as a copy of the first account. strncpy pads the rest of the field with NULs, so
    // nothing of the longer name stays behind the shorter one. Here 21 of 500 units are free, 4.2
    // %, against 7.5 % for the first account.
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
    // The same id 10 is given again under Bruno below, with an older date: one backup seen through
    // two links, each with its own last run.
    backup(anne, 10, "Documents", "Bureautique", true, false, 1440, Now - 3600, 9LL * 1073741824);
    backup(anne, 11, "Messagerie", "", false, false, 0, Now - 86400, 3LL * 1073741824);
    const int bruno = user(compta, users4[1], "", 9LL * 1073741824);
    backup(bruno, 10, "Documents", "Bureautique", true, false, 1440, Now - 3 * 86400, 9LL * 1073741824);
    // Ids run from 100, clear of 10, 11 and 31 used elsewhere in the tree. A last run of 0 and a
    // stored size of 0 are what make these backups new ones. The text made by Format lives until
    // the end of the call, long enough for backup to copy it.
    for (int i = 0; i < NewBackups; ++i) {
        backup(bruno, 100 + i, Format("Poste %d", i + 1).c_str(), "", true, true, 1440, 0, 0);
    }
    const int direction = group(users, "Direction", "Direction g\xE9n\xE9rale");
    const int celine = user(direction, users4[2], "C\xE9line Durand", 0);
    backup(celine, 31, "Ancien poste", "", true, true, 0, Now - 200 * 86400, 0);
    const int admins = group(users, "norvex", "Utilisateurs du syst\xE8me de sauvegarde");
    user(admins, users4[3], "Administrateur du syst\xE8me de sauvegarde", 0);
}

// A week of operations of the sample users, newest first, some failed or with errors.
TKsActionsHistoryStructs SampleHistory(int64_t Now)
{
    // One line of the table below. HoursAgo does more than date the operation: its length and its
    // file counts are computed from it too, so the table stays short and its figures are the same
    // at each run.
    struct TSample {
        int64_t UserID;
        const char* Backup;
        int64_t HoursAgo;
        uint8_t Class;
        int32_t End;
        int64_t Errors;
    };
    const TSample samples[] = {
        {1, "Documents", 2, 0, 0, 0},   {2, "Photos", 5, 0, 0, 3},     {3, "Direction", 20, 0, 1, 0},
        {1, "Documents", 26, 1, 0, 0},  {4, "Serveur", 30, 0, 2, 0},   {2, "Photos", 50, 0, 0, 0},
        {1, "Documents", 74, 0, 0, 0},  {3, "Direction", 98, 2, 0, 0}, {2, "Photos", 122, 0, 0, 1},
        {1, "Documents", 146, 0, 0, 0}, {5, "Scans", 150, 3, 0, 0},
        // Every kind with each outcome in the history's pictures: restores, reinitialisations
        // and deletions that failed, were abandoned or ended with files in error.
        {2, "Photos", 8, 1, 1, 0},      {1, "Documents", 10, 1, 0, 2}, {3, "Direction", 12, 1, 2, 0},
        {4, "Serveur", 34, 2, 1, 0},    {5, "Scans", 40, 2, 2, 0},     {4, "Serveur", 60, 3, 1, 0},
        {5, "Scans", 80, 3, 2, 0},
    };
    // Ids follow the order of the table and not the dates: the restore of 8 hours ago is number
    // 111, while the operation of 26 hours ago is number 103. Nothing should take a higher id for
    // a later operation in this sample.
    TKsActionsHistoryStructs history;
    int64_t id = 100;
    for (const TSample& sample : samples) {
        TKsActionsHistoryStruct item{};
        item.ActionID = id++;
        // Ten times the user's id: user 1 gets backup 10, which is also an id in FillSampleView,
        // while user 3 gets 30 and not the 31 of that tree. Names and ids of the two samples are
        // not meant to match beyond that.
        item.BackupID = sample.UserID * 10;
        std::strncpy(item.BackupName, sample.Backup, sizeof(item.BackupName) - 1);
        item.UserID = sample.UserID;
        item.ActionClass = sample.Class;
        item.StartDate = Now - sample.HoursAgo * 3600;
        // Lasts from 20 to 380 seconds and is never zero: 26 hours ago gives 26 % 7 = 5, so 5 * 60
        // + 20 = 320 seconds. The latest operation began 2 hours ago, so none ends after Now.
        item.EndDate = item.StartDate + (sample.HoursAgo % 7) * 60 + 20;
        item.TransactionEnd = sample.End;
        // Figures that vary from line to line without chance: 26 hours ago gives 1 deleted and 12
        // + 26 = 38 updated, 50 hours ago gives 0 deleted and 12 + 10 = 22 updated.
        item.Deleted = sample.HoursAgo % 5;
        item.Updated = 12 + sample.HoursAgo % 40;
        item.Erroneous = sample.Errors;
        history.push_back(item);
    }
    // The table is not in order of date: its second part goes back to 8 hours ago after 150. No
    // two lines share the same HoursAgo, so the order is the same at each run although std::sort
    // does not keep equal items in place.
    std::sort(history.begin(), history.end(), [](const TKsActionsHistoryStruct& A, const TKsActionsHistoryStruct& B) {
        return A.StartDate > B.StartDate;
    });
    return history;
}

// One picture per visible page of Pages, named <Form>-<page object name>.
void TakeEveryPage(TKsShots& Shots, QWidget& Form, QTabWidget& Pages, const char* FormName)
{
    // The form is shown before its pages are turned, and it is left on the last visible page. The
    // picture's name comes from the page's object name, so two pages with the same one would ask
    // for the same picture twice.
    Form.show();
    for (int i = 0; i < Pages.count(); ++i) {
        // A form may hide a page that does not apply to what it edits. Such a page still counts in
        // count(), so it has to be passed over here.
        if (!Pages.isTabVisible(i)) {
            continue;
        }
        Pages.setCurrentIndex(i);
        Shots.Take(Form, QStringLiteral("%1-%2").arg(QLatin1String(FormName), Pages.widget(i)->objectName()));
    }
}

// A storage account Name on Storage, made in Session of a running server; its id.
int64_t MakeStorageAccount(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Storage,
                           const char* Name)
{
    // Makes the folder on this machine before the server hears of it, with the parents it lacks; a
    // folder that exists already is no error. The call needs an open session with the right to
    // make accounts.
    std::filesystem::create_directories(Storage);
    TKsStorageAccountStruct account{};
    // An id of -1 asks for a new record, as in the other records sent from this program. The id
    // given by the server comes back through accountID, which stays at -1 if the call writes
    // nothing to it.
    account.AccountID = -1;
    CopyToCharArray(account.Name, Name);
    CopyToCharArray(account.Path, Storage);
    int64_t accountID = -1;
    ksbUpdateStorageAccount(Settings, &account, &accountID, Session);
    return accountID;
}

// A storage account "Principal" on Storage and a group that stores there, made in Session of a
// running server; the group's id.
int64_t MakeGroupWithAccount(const TKsConnectionSettings& Settings, int64_t Session, const std::string& Storage,
                             const char* Domain, const char* Description, int32_t UserMask)
{
    // The account comes first because the group's record has to carry its id. The account's name
    // is fixed, so a second call on the same server would make another one called the same; each
    // server started here gets one call.
    const int64_t accountID = MakeStorageAccount(Settings, Session, Storage, "Principal");
    TKsGroupStruct group{};
    group.GroupID = -1;
    CopyToCharArray(group.GroupDomain, Domain);
    CopyToCharArray(group.Description, Description);
    group.DefaultStorageAccount = accountID;
    group.DefaultUserMask = UserMask;
    int64_t groupID = -1;
    ksbUpdateGroup(Settings, &group, &groupID, Session);
    return groupID;
}

} // namespace

// The box of a recorded message as the desktop shows it (under the offscreen platform the
// console's boxes are only written out).
void TakeBox(TKsShots& Shots, const TKsDialogCall& Call, const QString& Name)
{
    // Rebuilds a box from what TKsRecordingDialogs noted: its kind gives the icon, its buttons the
    // choice offered. Any kind other than an error or a warning keeps the information icon set
    // here.
    QMessageBox::Icon icon = QMessageBox::Information;
    if (Call.Kind == TKsMessageKind::Error) {
        icon = QMessageBox::Critical;
    } else if (Call.Kind == TKsMessageKind::Warning) {
        icon = QMessageBox::Warning;
    }
    // Only YesNo gets two buttons; whatever else was recorded shows a single Ok.
    const QMessageBox::StandardButtons buttons = Call.Buttons == TKsMessageButtons::YesNo
                                                     ? QMessageBox::Yes | QMessageBox::No
                                                     : QMessageBox::StandardButtons(QMessageBox::Ok);
    // The console's texts break their lines with CR LF, and the CR is dropped because Qt needs the
    // LF alone. The box is never executed here, so nobody has to answer it and the program does
    // not stop on it.
    QMessageBox box(icon, TextToQString(Call.Caption),
                    TextToQString(Call.Text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")), buttons);
    Shots.Take(box, Name);
}

// The backup dialog on each visible page, its file tree shown, a Linux client's backup with its
// UTF-8 names, anne's user dialog on each visible page, and the storage check after a check
// that found one store gone, over a vaultrun seeded as an administrator and a client would: an
// account, a group, anne's backup of two roots with files in folders, linked to bruno as well,
// her Linux backup, and the administrator root.
void ShootBackupDialogs(TKsShots& Shots)
{
    TKsVaultrunServer server;
    // Without a server these pictures are given up with a line on stderr and the program goes on
    // with the rest. The other functions that start a vaultrun do the same.
    if (!server.Ready()) {
        std::fprintf(stderr, "vaultrun did not start: no picture of the backup dialog\n");
        return;
    }
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, "127.0.0.1");
    settings.Port = server.Port();
    // Logs in with "name@group" and returns the session, or -1 if ksbOpenSession leaves it
    // untouched. The connection settings are captured by reference because the call takes their
    // address.
    const auto open = [&settings](const char* Login, const char* Password) {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, Login, Password, -1, 0);
        int64_t session = -1;
        ksbOpenSession(&settings, login, &session);
        return session;
    };
    int64_t session = open("kestrum@kestrum", "");
    // Needs the built-in user's session, as the group has to exist before the first user can be
    // put in it. Its id is then captured by addUser.
    const int64_t groupID = MakeGroupWithAccount(settings, session, server.File("storage"), "Comptabilit\xE9",
                                                 "Postes de la comptabilit\xE9", 0xE);
    // Makes a user of the one group. ksbInitOpenSessionSettings is called here only for the hash
    // it computes: with the same login text and password that open uses later, the record stores
    // the very hash that the login will send. A different spelling of the group in one of the two
    // places could make the login fail.
    const auto addUser = [&](const char* Name, const char* FullName, const char* Password, int32_t Rights) {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, (std::string(Name) + "@Comptabilit\xE9").c_str(), Password, -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        CopyToCharArray(user.UserName, Name);
        CopyToCharArray(user.UserFullName, FullName);
        CopyToCharArray(user.PasswordHash, login.PassHash);
        CopyToCharArray(user.GroupDomain, "Comptabilit\xE9");
        user.GroupID = groupID;
        user.Rights = Rights;
        int64_t id = -1;
        ksbUpdateUser(settings, &user, &id, session);
        return id;
    };
    // The built-in user and its session end with the catalog's first user: root, whose
    // session makes the others.
    addUser("root", "Administrateur", "root", 0x3F);
    // That session is over already, so its sockets are let go instead of the session being closed,
    // and a new one is opened as root. ShootGuards goes through the same steps.
    ksbGracefullyDisconnectSockets(settings, session);
    session = open("root@Comptabilit\xE9", "root");
    const int64_t anne = addUser("anne", "Anne Martin", "anne", 0x1F);
    const int64_t bruno = addUser("bruno", "Bruno Petit", "bruno", 0x1F);
    ksbCloseSession(settings, session);

    // The backups are made in Anne's own session, as her client would do it. Root's session was
    // closed before and a new one is opened once the upload is done.
    const int64_t anneSession = open("anne@Comptabilit\xE9", "anne");
    // Declared outside the try block because the dialogs further down need both ids after the
    // upload has ended.
    int64_t backupID = -1;
    int64_t linuxBackupID = -1;
    try {
        TKsLoopbackUpload upload(server.Port(), anneSession);
        TKsUploadClient& client = upload.Client();
        backupID = client.CreateBackup("Documents");
        const int64_t docs = client.AddRoot(backupID, "C:\\Users\\anne\\Documents\\");
        const int64_t photos = client.AddRoot(backupID, "D:\\Photos\\");
        // The order matters: the roots are made first, then the transaction opens, a root is made
        // current, files are sent and Commit ends it. PutFile gets a path relative to the root and
        // no root id, so SetCurrentRoot has to come before the files of each root.
        client.StartTransaction(backupID);
        client.SetCurrentRoot(docs);
        // Two files are called janvier.pdf, in the folders of 2024 and 2025, so that the tree
        // shows the same name in two places. Paths use the backslash here and the slash in the
        // Linux backup.
        for (const char* path : {"Factures\\2024\\janvier.pdf", "Factures\\2024\\f\xE9vrier.pdf",
                                 "Factures\\2025\\janvier.pdf", "Courrier\\banque.odt", "notes.txt"}) {
            // The path is part of the text, so no two files have the same content; the 2000 spaces
            // give each one a size worth showing.
            const std::string text = std::string("the text of ") + path + std::string(2000, ' ');
            client.PutFile(path, {std::vector<uint8_t>(text.begin(), text.end())});
        }
        client.SetCurrentRoot(photos);
        client.PutFile("2024\\plage.jpg", {std::vector<uint8_t>(5000, 'p')});
        client.Commit();
        // A Linux client's backup: its names are UTF-8.
        linuxBackupID = client.CreateBackup("Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9");
        const int64_t home = client.AddRoot(linuxBackupID, "/home/anne/Donn\xC3\xA9\x65s/");
        client.StartTransaction(linuxBackupID);
        client.SetCurrentRoot(home);
        // As in the sample account, letters that are also hex digits are written as escapes when
        // they follow one: the a of "français" is \x61, since \xA7 followed by a plain a would be
        // read as one escape.
        for (const char* path : {"\xC3\xA9t\xC3\xA9 2024.txt", "r\xC3\xA9sum\xC3\xA9 fran\xC3\xA7\x61is.odt",
                                 "na\xC3\xAF\x76\x65t\xC3\xA9.pdf"}) {
            const std::string text = std::string("the text of ") + path + std::string(2000, ' ');
            client.PutFile(path, {std::vector<uint8_t>(text.begin(), text.end())});
        }
        client.Commit();
    } catch (const std::exception& error) {
        // The upload client reports a failure by throwing. Without the backups none of the dialogs
        // below has anything to show, so the function ends here.
        std::fprintf(stderr, "seeding the backup failed: %s\n", error.what());
        return;
    }
    // Closed only after the try block has ended, and with it the upload object that worked in this
    // session.
    ksbCloseSession(settings, anneSession);
    session = open("root@Comptabilit\xE9", "root");
    // Gives the backup a second user. The dialog's list of linked users gets its second row from
    // this, the one removed further down.
    TKsUserBackupAssociationStruct link{};
    link.ID = -1;
    link.UserID = bruno;
    link.BackupID = backupID;
    link.CanRestore = true;
    int64_t linkID = -1;
    ksbUpdateUserBackupAssociation(settings, &link, &linkID, session);

    TKsStorageAccountStructs accounts;
    LoadStorageAccounts(settings, accounts, session);
    // The backup dialog of Id with its file tree shown, first page, as Name; then each other
    // page when Pages.
    auto shootBackup = [&](int64_t Id, const QString& Name, bool Pages) {
        // Reads the backup in two parts: what belongs to the backup itself, then what depends on
        // the user it is seen through. Anne is the user in both calls of this lambda because both
        // backups are hers.
        TKsBackupStruct backup{};
        ksbGetBackupInformation(settings, Id, &backup, session);
        TKsBackupExStruct extended{};
        ksbGetBackupInformationEx(settings, anne, Id, &extended, session);
        TBackupForm form(nullptr, extended, backup, accounts, session, settings);
        form.resize(560, 520);
        form.show();
        // Calls the button's handler directly, so that the tree is filled before the first
        // picture.
        form.btnShowFilesForBackupClick();
        Shots.Take(form, Name);
        if (Pages) {
            // The first page is not in this list: it is the picture taken just above, under the
            // name the caller chose. The others are named from the page, as in
            // TBackupForm-tsStorage.
            for (QWidget* page : {form.tsUserAttribs, form.tsStorage, form.tsAdvanced}) {
                form.pcMain->setCurrentWidget(page);
                Shots.Take(form, QStringLiteral("TBackupForm-") + page->objectName());
            }
        }
    };
    shootBackup(backupID, QStringLiteral("TBackupForm-tsGlobal"), true);
    {
        // Escape after a co-user's link was removed, then the question before a move to
        // another storage account: both answered No, the dialog keeps what was changed.
        TKsRecordingDialogs dialogs;
        // While this object lives, the console's questions go to the recorder and are not shown.
        // It is declared before the form, so the form is destroyed first and can still ask
        // something on its way out without blocking the program.
        const TKsDialogsScope scope(dialogs);
        TKsBackupStruct backup{};
        ksbGetBackupInformation(settings, backupID, &backup, session);
        TKsBackupExStruct extended{};
        ksbGetBackupInformationEx(settings, anne, backupID, &extended, session);
        // A second account, so that there is somewhere to move the backup to. The accounts list
        // read earlier does not have it, hence the new reading into both.
        const int64_t spare = MakeStorageAccount(settings, session, server.File("secours"), "Secours");
        TKsStorageAccountStructs both;
        LoadStorageAccounts(settings, both, session);
        TBackupForm form(nullptr, extended, backup, both, session, settings);
        form.resize(560, 520);
        form.show();
        form.pcMain->setCurrentWidget(form.tsUserAttribs);
        // Row 1 is the second row, counted from 0; the whole row is selected, as the list does
        // when a user clicks it.
        form.UsersLinked->selectionModel()->select(form.UsersLinked->model()->index(1, 0),
                                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
        form.btnDeleteUserLinkedClick();
        // An answer has to be waiting before the key or the click that leads to the question,
        // because the question is answered inside that call. The message asked is then the last
        // entry of Calls().
        dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::keyClick(&form, Qt::Key_Escape);
        TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("TBackupForm-escape"));
        // The position in both is used as the position in the combo box, so the two must be in the
        // same order. If the account was not made, nothing matches and the choice stays as it was.
        for (size_t i = 0; i < both.size(); ++i) {
            if (both[i].AccountID == spare) {
                form.cmbAccounts->setCurrentIndex(static_cast<int>(i));
            }
        }
        dialogs.AnswerMessage(TKsMessageAnswer::No);
        form.btnOKClick();
        TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("TBackupForm-account-change"));
    }
    // The Linux client's backup: its file and folder names as the client has them.
    shootBackup(linuxBackupID, QStringLiteral("TBackupForm-LinuxNames"), false);
    {
        // Anne's user dialog: what her backup occupies on the server, and a week of her
        // operations in the chart.
        TKsGroupStructs groups;
        LoadGroups(settings, groups, session);
        TKsUserStruct user{};
        ksbGetUserInformation(settings, &user, anne, session);
        // The sample is dated back from the current time, which keeps it within the recent days
        // that the chart covers.
        TKsActionsHistoryStructs history = SampleHistory(LocalNowSeconds());
        for (TKsActionsHistoryStruct& item : history) {
            // The sample's user 1 becomes Anne with her real id, and the others are moved out of
            // the way. If her id were 3, the sample's user 3 would be counted as hers; moved to
            // 1003 it is not.
            item.UserID = item.UserID == 1 ? anne : item.UserID + 1000;
        }
        TUserForm form(settings, groups, &user, history, session);
        TakeEveryPage(Shots, form, *form.pgUsers, "TUserForm");
    }
    {
        // One stored file's store removed, so that the check has something to name.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server.File("storage"))) {
            // Stops at the first match: one missing store is enough, and the walk through the
            // folders does not go on after one of them was changed.
            if (entry.is_regular_file() && entry.path().extension() == ".part") {
                std::filesystem::remove(entry.path());
                break;
            }
        }
        TCheckBackupStorageForm form(nullptr, settings, session, backupID);
        form.show();
        form.btnStartTest->click();
        // The click only starts the check, which goes on while the window handles its events. The
        // picture has to wait until it has ended, within the bound given here, or it would show a
        // check under way.
        WaitForGui([&form] { return !form.TestRunning(); }, 60000);
        Shots.Take(form, QStringLiteral("TCheckBackupStorageForm"));
    }
    // Comes last, after the blocks that hold the forms have ended, since those forms work in this
    // session.
    ksbCloseSession(settings, session);
}

// Forms that refuse what cannot work, the reason beside the field; nothing reaches a server.
void ShootRefusedForms(TKsShots& Shots)
{
    // Set for the whole function: each block queues the answers its own form will need. The forms
    // get empty connection settings and -1 as session, as they are refused or cancelled before a
    // request is due.
    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    {
        // A folder whose access string the account record cannot hold.
        std::string folder = "/srv/sauvegardes";
        // Each turn adds 15 characters to the 16 of the start. After 30 turns there are 466, so a
        // 31st makes 481 and the resize cuts the text back to exactly 473. The path is built of
        // short folder names, so only its total length is unusual.
        for (int i = 0; folder.size() < 473; ++i) {
            folder += Format("/abcdefghij-%.3d", i);
        }
        folder.resize(473);
        TStorageAccountForm form(TKsConnectionSettings{}, nullptr, -1);
        form.resize(520, 420);
        form.show();
        form.lbeStorageAccountName->SetText("Archives");
        // The button asks for a folder through a dialog, and this is the answer it will find. The
        // name is filled in beforehand so that the folder is what remains to be refused.
        dialogs.AnswerValue(folder);
        form.btnManuelAdd->click();
        form.btnValidate->click();
        Shots.Take(form, QStringLiteral("TStorageAccountForm-long-folder"));
    }
    {
        // Escape after a change: the question, and No keeps what was typed.
        const TKsStorageAccountStruct account = SampleAccount();
        // Opened on an existing account, where the earlier form got nullptr and made a new one.
        // The name typed next then differs from the one the form was given, which is what makes
        // Escape ask.
        TStorageAccountForm form(TKsConnectionSettings{}, &account, -1);
        form.show();
        form.lbeStorageAccountName->SetText("Baie principale (RAID)");
        dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::keyClick(&form, Qt::Key_Escape);
        TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("TStorageAccountForm-escape"));
    }
    {
        TKsStorageAccountStructs accounts{SampleAccount()};
        TKsGroupStruct group{};
        group.GroupID = 11;
        CopyToCharArray(group.GroupDomain, "compta");
        CopyToCharArray(group.Description, "Comptabilit\xE9");
        TGroupForm form(TKsConnectionSettings{}, accounts, &group, -1);
        form.show();
        form.lbeGroupDescription->SetText("Comptabilit\xE9 et paie");
        dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::keyClick(&form, Qt::Key_Escape);
        TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("TGroupForm-escape"));
    }
    {
        TStorageAccountForm form(TKsConnectionSettings{}, nullptr, -1);
        form.show();
        // Nothing has been typed: the picture shows what an empty form answers to its button.
        form.btnValidate->click();
        Shots.Take(form, QStringLiteral("TStorageAccountForm-refused"));
    }
    {
        TKsStorageAccountStructs accounts{SampleAccount()};
        TGroupForm form(TKsConnectionSettings{}, accounts, nullptr, -1);
        form.show();
        // The domain has an accented letter and a space in it, and it is the only field filled
        // before the form is validated.
        form.lbeGroupDomain->SetText("comptabilit\xE9 paris");
        form.btnValidate->click();
        Shots.Take(form, QStringLiteral("TGroupForm-refused"));
    }
    {
        TKsGroupStructs groups(2);
        groups[0].GroupID = 11;
        CopyToCharArray(groups[0].GroupDomain, "atelier");
        CopyToCharArray(groups[0].Description, "Atelier");
        groups[1].GroupID = 12;
        CopyToCharArray(groups[1].GroupDomain, "compta");
        CopyToCharArray(groups[1].Description, "Comptabilit\xE9");
        TUserForm form(TKsConnectionSettings{}, groups, nullptr, {}, -1);
        // No user is given, so the form is for a new one, and the group is chosen by its id: 12 is
        // the second of the list, not the first.
        form.SelectGroup(12);
        form.show();
        form.lbeFullName->SetText("Poste accueil");
        form.lbeNewPassword->SetText("un mot");
        // Differs from the password by a single letter, so the two fields do not match when the
        // form is validated.
        form.lbeNewPasswordConfirm->SetText("un mit");
        form.btnValidate->click();
        Shots.Take(form, QStringLiteral("TUserForm-refused"));
    }
    {
        TKsServerSettings settings;
        // These records are filled by position, so the values follow the order in which their
        // members are declared. A member added in the middle would shift the ones after it.
        settings.MailSettings = {25, "smtp.example.org", false, "", ""};
        settings.ReportsMailSendingSettings = {0, "Rapport de sauvegarde", "sauvegarde@example.org", false};
        TServerConfigForm form(nullptr, settings, -1, TKsConnectionSettings{});
        form.show();
        form.lbeReportsFromAddr->SetText("pas-une-adresse");
        form.btnValidate->click();
        Shots.Take(form, QStringLiteral("TServerConfigForm-refused"));
    }
}

// A save in the group dialog on a server that stopped answering (stopped, not killed): the
// wait window with its "Annuler", then, past the wait's bound (a few seconds here), what the
// console says, and the dialog as it stays, with what was typed.
void ShootStoppedServer(TKsShots& Shots)
{
    TKsVaultrunServer server;
    if (!server.Ready()) {
        std::fprintf(stderr, "vaultrun did not start: no picture of the wait on a stopped server\n");
        return;
    }
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, "127.0.0.1");
    settings.Port = server.Port();
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, "kestrum@kestrum", "", -1, 0);
    int64_t session = -1;
    ksbOpenSession(&settings, login, &session);
    const int64_t groupID =
        MakeGroupWithAccount(settings, session, server.File("storage"), "compta", "Postes de la comptabilit\xE9", 0xE);
    TKsGroupStruct group{};
    // The group is read back from the server, so the dialog opens on the stored record and its new
    // description is a real change to save.
    ksbGetGroupInformation(settings, groupID, &group, session);
    TKsStorageAccountStructs accounts;
    LoadStorageAccounts(settings, accounts, session);

    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    TGroupForm form(settings, accounts, &group, session);
    form.show();
    form.lbeGroupDescription->SetText("Postes de la comptabilit\xE9 et de la paie");
    // A stopped process keeps its sockets open, so a request gets no answer where a killed one
    // would give an error. Whatever has to be read from the server, the group and the accounts
    // included, must be read before this line.
    server.Signal(SIGSTOP);
    // Set for the whole program and not for this form alone, so it is put back to 0 below;
    // otherwise the servers of the later functions would be held to the short wait as well.
    SetServerAnswerWaitMs(kMinServerAnswerWaitMs);
    bool taken = false;
    // The click further down returns only when the wait is over, too late to take a picture of the
    // wait window. A timer that fires during the wait looks for that window every 50 ms.
    QTimer camera;
    camera.setInterval(50);
    QObject::connect(&camera, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* splash = qobject_cast<TSplashForm*>(window); splash != nullptr && splash->isVisible()) {
                // Stopped before the picture is taken, so that a later tick does not take it
                // again.
                camera.stop();
                taken = Shots.Take(*splash, QStringLiteral("TSplashForm-server-stopped"));
                return;
            }
        }
    });
    camera.start();
    form.btnValidate->click();
    // For the case where the wait window never appeared and the timer is still running: it must
    // not fire later on some other splash window.
    camera.stop();
    if (!taken) {
        std::fprintf(stderr, "the wait window on a stopped server was not seen\n");
    }
    if (!dialogs.Calls().empty()) {
        TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("TGroupForm-server-stopped-box"));
    }
    Shots.Take(form, QStringLiteral("TGroupForm-server-stopped"));
    // The server has to run again before the session is closed, because closing it is a request
    // too and would otherwise wait in the same way.
    server.Signal(SIGCONT);
    SetServerAnswerWaitMs(0);
    ksbCloseSession(settings, session);
}

// One user's day split by another user's run: two points of that date, both on the plot.
void ShootSplitDayChart(TKsShots& Shots)
{
    const int64_t day = DateTimeToLocalSeconds(EncodeDateTime({2024, 3, 4, 0, 0, 0, 0}));
    // A run reduced to its start and its user. Each one gets the same length of 120 seconds below,
    // as the length plays no part in what this picture shows.
    struct TRun {
        int64_t Start;
        int64_t UserID;
    };
    // Newest first. On the fixed date, user 2's run at 11:00 stands between user 1's at 13:00 and
    // those at 10:00 and 9:00, which makes two groups of one and two runs. Two days earlier, user
    // 1's runs at 17:00 and 9:00 have nothing between them.
    const TRun runs[] = {{day + 13 * 3600, 1},           {day + 11 * 3600, 2},
                         {day + 10 * 3600, 1},           {day + 9 * 3600, 1},
                         {day - 86400 + 9 * 3600, 1},    {day - 2 * 86400 + 17 * 3600, 1},
                         {day - 2 * 86400 + 9 * 3600, 1}};
    TKsActionsHistoryStructs history;
    for (const TRun& run : runs) {
        TKsActionsHistoryStruct item{};
        item.UserID = run.UserID;
        item.StartDate = run.Start;
        item.EndDate = run.Start + 120;
        history.push_back(item);
    }
    // The view takes ownership of the chart and deletes it when it goes.
    QChartView view(new QChart);
    view.resize(560, 360);
    // The filter sets Accept for each operation, so it does not depend on the value Accept had
    // before. User 2's run is rejected here but stays in the history, where it still separates the
    // others.
    FillActivityChart(
        view.chart(), history, kChartDays,
        [](const TKsActionsHistoryStruct& Item, bool& Accept) { Accept = Item.UserID == 1; }, kChartOperations);
    Shots.Take(view, QStringLiteral("ActivityChart-split-day"));
}

// The main window of a server that cannot be reached, and its box.
void ShootUnreachableServer(TKsShots& Shots)
{
    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, "127.0.0.1");
    {
        const TKsListener free("127.0.0.1", 0); // a port where nothing listens once it goes
        // Asking for port 0 lets the system choose one, so the real number has to be read from the
        // listener while it is open.
        settings.Port = free.Port();
    }
    TAppMainForm form;
    // Session 7 is made up: no server answers, so nothing can check it. It is not -1, the value
    // that stands for no session elsewhere in this program.
    form.SetSession(settings, TKsUserSettings{}, 7);
    form.resize(1100, 720);
    form.show();
    Shots.Take(form, QStringLiteral("TAppMainForm-tsHome-unreachable"));
    if (!dialogs.Calls().empty()) {
        // The first message is the one taken, as it tells why the window has no content; others
        // may follow it.
        TakeBox(Shots, dialogs.Calls().front(), QStringLiteral("Box-unreachable-server"));
    }
}

// The home page once the keep-alive found the server gone: the reason on the page, no figure
// of the server left.
void ShootServerGone(TKsShots& Shots)
{
    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    TAppMainForm form;
    form.resize(1100, 720);
    form.show();
    const int64_t now = LocalNowSeconds();
    TServerMainViewLoader loaded(TKsConnectionSettings{}, -1);
    FillSampleView(loaded, now);
    TKsServerPublicInfos info{};
    info.DateTime = now;
    info.StartDate = now - 3 * 86400;
    // The page is first filled as that of a server that works, with its figures. Without this the
    // picture could not show that they are removed when the server is lost.
    form.ShowServerView(loaded, &info);
    form.Stats.ConnectedUsers = 2;
    form.Stats.OpenedSessions = 3;
    form.RefreshStatusBar();
    CopyToCharArray(form.Server.Settings.Host, "backup01");
    form.Server.Settings.Port = 1985;
    // Calls the handler of the keep-alive directly, with no server and no wait. It is given the
    // form's own session, so the answer counts as one for the session on display.
    form.KeepAliveAnswered(form.Server.Session, TKsKeepAlive::Unreachable,
                           "Socket error # 111 (connect): Connection refused", nullptr);
    Shots.Take(form, QStringLiteral("TAppMainForm-tsHome-server-gone"));
}

// The first run against a vaultrun never configured, typed with another name than the
// administrator it makes: the set-up, the next start's login (it offers that administrator)
// and the box of a login whose user the server does not know.
void ShootFirstRunLogin(TKsShots& Shots)
{
    TKsVaultrunServer server;
    if (!server.Ready()) {
        std::fprintf(stderr, "vaultrun did not start: no picture of the first run's login\n");
        return;
    }
    // The login cache of a console of its own, not the one of who runs the program.
    QTemporaryDir config;
    // Holds only as long as this object lives. The folder is declared before it, so the variable
    // gets its former value back before the folder is deleted.
    const TKsScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().toStdString());
    const std::string store = server.File("storage");
    std::filesystem::create_directories(store);
    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    // The address of the server reaches the login window as command-line switches. The login code
    // is given a pointer to this object, so it has to live until the pointer is set back to
    // nullptr at the end.
    const TKsCmdLineReader switches("norvex_shots -Server:127.0.0.1 -Port:" + std::to_string(server.Port()));
    SetLoginCommandLine(&switches);
    // Has to be prepared before RunLoginLoop, which does not return while a window is open. The
    // handler of the set-up window is prepared inside that of the login, because the set-up only
    // opens afterwards. The casts to a reference throw if another window turns up, so an
    // unexpected one does not go unnoticed.
    AnswerNextModal([&](QWidget& Window) {
        auto& login = dynamic_cast<TConnectForm&>(Window);
        login.lbeUser->SetText("chef@site");
        QTest::mouseClick(login.btnOk, Qt::LeftButton);
        AnswerNextModal([&](QWidget& Setup) {
            auto& form = dynamic_cast<TConfigNorvexForm&>(Setup);
            form.lbePassword->SetText("pw");
            form.lbePasswordConfirm->SetText("pw");
            form.lbeStorageAccount->SetText(store);
            Shots.Take(form, QStringLiteral("TConfigNorvexForm-first-run"));
            QTest::mouseClick(form.btnOK, Qt::LeftButton);
        });
    });
    TKsOpenedSession opened;
    // The first round may end in an open session. It is closed at once, so that the second round
    // starts with a login again.
    if (RunLoginLoop(true, opened)) {
        ksbCloseSession(opened.Settings, opened.Session);
    }
    AnswerNextModal([&](QWidget& Window) {
        auto& login = dynamic_cast<TConnectForm&>(Window);
        // Taken before anything is typed, so it shows the user that the window offers by itself.
        Shots.Take(login, QStringLiteral("TConnectForm-after-first-run"));
        login.lbeUser->SetText("chef@site");
        login.lbePassword->SetText("pw");
        QTest::mouseClick(login.btnOk, Qt::LeftButton);
        // A refused login brings the login window back, and Cancel there is what ends the loop.
        AnswerNextModal(
            [](QWidget& Next) { QTest::mouseClick(dynamic_cast<TConnectForm&>(Next).btnCancel, Qt::LeftButton); });
    });
    // The recorder already holds the messages of the first round. With the count noted here, the
    // entry at that index is the first message of the second round.
    const size_t before = dialogs.Calls().size();
    RunLoginLoop(true, opened);
    if (dialogs.Calls().size() > before) {
        TakeBox(Shots, dialogs.Calls()[before], QStringLiteral("Box-login-unknown-user"));
    }
    // The switches are local to this function, so the login code must not keep its pointer to
    // them.
    SetLoginCommandLine(nullptr);
}

// What the console and the server guard: the last administrator's right and deletion, a
// storage folder the server refuses, a port out of range beside its field, Escape over typed
// changes, a password typed twice differently, a login without the administrator right.
void ShootGuards(TKsShots& Shots)
{
    {
        TKsServerSettings settings;
        settings.MailSettings = {25, "smtp.example.org", false, "", ""};
        TServerConfigForm form(nullptr, settings, -1, TKsConnectionSettings{});
        form.show();
        form.spServerPort->setFocus();
        // The digits typed next replace the port shown because it is selected; otherwise they
        // would be added to it. 99999 is above 65535, the highest TCP port.
        form.spServerPort->selectAll();
        QTest::keyClicks(form.spServerPort, QStringLiteral("99999"));
        form.btnValidate->click();
        Shots.Take(form, QStringLiteral("TServerConfigForm-port-refused"));
        TKsRecordingDialogs dialogs;
        const TKsDialogsScope scope(dialogs);
        // The recorder starts only after the refusal was pictured, which needed no box. The value
        // typed is still in its field, and that is the change about which Escape asks.
        dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::keyClick(&form, Qt::Key_Escape);
        if (!dialogs.Calls().empty()) {
            TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("Box-escape-discard-changes"));
        }
    }
    TKsVaultrunServer server;
    if (!server.Ready()) {
        std::fprintf(stderr, "vaultrun did not start: no picture of the server's refusals\n");
        return;
    }
    TKsConnectionSettings settings{};
    CopyToCharArray(settings.Host, "127.0.0.1");
    settings.Port = server.Port();
    TKsOpenSessionSettings builtIn;
    ksbInitOpenSessionSettings(&builtIn, "kestrum@kestrum", "", -1, 0);
    int64_t session = -1;
    ksbOpenSession(&settings, builtIn, &session);
    const int64_t groupID =
        MakeGroupWithAccount(settings, session, server.File("storage"), "norvex", "Administrateurs", 0);
    TKsOpenSessionSettings rootLogin;
    // These settings serve three times: their hash is stored as the new user's password, then they
    // open the session of this function, and later the one of the main window. The stored hash and
    // the one sent at login thus come from the same place.
    ksbInitOpenSessionSettings(&rootLogin, "root@norvex", "root", -1, 0);
    TKsUserStruct root{};
    root.UserID = -1;
    CopyToCharArray(root.UserName, "root");
    CopyToCharArray(root.UserFullName, "Administrateur");
    CopyToCharArray(root.PasswordHash, rootLogin.PassHash);
    CopyToCharArray(root.GroupDomain, "norvex");
    root.GroupID = groupID;
    root.Rights = 0x3F;
    int64_t rootID = -1;
    ksbUpdateUser(settings, &root, &rootID, session);
    // The built-in user's session ended when root was made, as in ShootBackupDialogs. From here
    // on, session is root's own, and root is the only administrator: this is what the refusals
    // below rest on.
    ksbGracefullyDisconnectSockets(settings, session);
    ksbOpenSession(&settings, rootLogin, &session);

    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    TKsGroupStructs groups;
    LoadGroups(settings, groups, session);
    TKsUserStruct read{};
    // Read back from the server, so the dialog opens on the record as stored and with its real id.
    ksbGetUserInformation(settings, &read, rootID, session);
    {
        TUserForm form(settings, groups, &read, {}, session);
        form.show();
        form.pgUsers->setCurrentWidget(form.tsRights);
        form.cbAdminRights->setChecked(false);
        // Taken with the box just unticked and before the save, so the window shows the change
        // that is about to be refused.
        Shots.Take(form, QStringLiteral("TUserForm-last-administrator"));
        // The count tells a new message from an old one: a picture is taken only if the click led
        // to a message.
        const size_t before = dialogs.Calls().size();
        form.btnValidate->click();
        if (dialogs.Calls().size() > before) {
            TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("Box-last-administrator-right"));
        }
        // Two answers are queued and used in that order: the password first, then its
        // confirmation. They differ by one letter, which leads to the message pictured next.
        dialogs.AnswerValue("un mot");
        dialogs.AnswerValue("un mit");
        form.btnAttribNewPassword->click();
        TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("Box-password-confirmation-differs"));
    }
    {
        // The window owns a session of its own and closes it with its end.
        TKsConnectionSettings windowSettings = settings;
        int64_t windowSession = -1;
        ksbOpenSession(&windowSettings, rootLogin, &windowSession);
        TAppMainForm form;
        form.resize(1100, 720);
        form.SetSession(windowSettings, TKsUserSettings{}, windowSession);
        form.show();
        form.pcMain->setCurrentWidget(form.tsMainSheet);
        form.TreeObjectsList->expandAll();
        // The path is the labels from the top of the tree down to the user, each followed by a
        // colon. The result is null when no such node was loaded, and the picture is then left
        // out.
        if (TAppMainForm::TObjectNode* node = form.FindNode("Utilisateurs et groupes:norvex:root:")) {
            const QModelIndex index = form.ObjectsModel().IndexOf(node);
            // Selects the row and makes it current as well, as a click on it would, so the action
            // finds the same state as with a user.
            form.TreeObjectsList->selectionModel()->select(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            form.TreeObjectsList->setCurrentIndex(index);
            const size_t before = dialogs.Calls().size();
            form.actDeleteSelected->trigger();
            if (dialogs.Calls().size() > before) {
                TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("Box-last-administrator-delete"));
            }
        }
    }
    {
        TStorageAccountForm form(settings, nullptr, session);
        form.show();
        form.lbeStorageAccountName->SetText("Catalogue");
        // The folder is the server's own db folder, next to the storage one. Unlike the forms of
        // ShootRefusedForms, this one has a real session, so the refusal can come from the server.
        dialogs.AnswerValue(server.File("db"));
        form.btnManuelAdd->click();
        const size_t before = dialogs.Calls().size();
        form.btnValidate->click();
        if (dialogs.Calls().size() > before) {
            TakeBox(Shots, dialogs.Calls().back(), QStringLiteral("Box-storage-folder-refused"));
        }
    }
    // This message is put together by hand, with no login behind it. TakeBox reads only the kind,
    // the buttons, the caption and the text; the other values are there to complete the record.
    TakeBox(Shots,
            TKsDialogCall{TKsDialogRequest::MessageBox, TKsMessageKind::Error, TKsMessageButtons::Ok, false,
                          GetApplicationTitle(), NotAdministratorText("anne@Comptabilit\xE9"), ""},
            QStringLiteral("Box-login-not-administrator"));
    ksbCloseSession(settings, session);
}

// The reset of the local configuration: refused while the server holds its lock, the
// question, and where the folders went.
void ShootReset(TKsShots& Shots)
{
    QTemporaryDir home;
    QTemporaryDir data;
    // Both variables point to temporary folders, so the reset works on those and not on the
    // configuration of whoever runs the program. The folders are declared first and so outlast the
    // two settings.
    const TKsScopedEnvironment vaultHome("VAULT_HOME", home.path().toStdString());
    const TKsScopedEnvironment dataHome("XDG_DATA_HOME", data.path().toStdString());
    const std::string etc = home.filePath(QStringLiteral("etc")).toStdString();
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(home.filePath(QStringLiteral("db")).toStdString());
    TKsRecordingDialogs dialogs;
    const TKsDialogsScope scope(dialogs);
    {
        // Plays the part of a running server by taking the lock file in etc. The lock goes with
        // the block, which lets the second reset get further than the first.
        TKsProcessLock serverLock;
        bool busy = false;
        std::string error;
        serverLock.TryAcquire(etc + "/" + kKsServerLockFileName, busy, error);
        ResetServerConfig();
    }
    // Queued only after the first reset, which is refused before it asks anything; queued earlier,
    // the answer would be there for a question that is not asked.
    dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    ResetServerConfig();
    // The names follow the order in which the messages come: one from the first reset, two from
    // the second. The loop stops at the shorter of the two lists, so a missing message costs a
    // picture and reads nothing past the end.
    const char* names[] = {"Box-reset-refused", "Box-reset-question", "Box-reset-done"};
    for (size_t i = 0; i < dialogs.Calls().size() && i < 3; ++i) {
        TakeBox(Shots, dialogs.Calls()[i], QLatin1String(names[i]));
    }
}

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The platform is chosen while this object is built, so the variable has to be set before it.
    // The 0 passed to setenv leaves a value that was already there.
    QApplication application(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KS_SCREENSHOTS_DIR);
    // Makes the missing parents too, and succeeds when the folder exists. Without a folder there
    // is nothing to write to, so the program ends here.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    TKsShots shots(folder);

    // The caller owns the window while it is shown and hands it back to HideSplash, after which
    // splash is empty.
    std::unique_ptr<TSplashForm> splash = TSplashForm::ShowSplash("Chargement des objets serveur...");
    shots.Take(*splash, QStringLiteral("TSplashForm"));
    TSplashForm::HideSplash(std::move(splash));

    {
        TSelectUserForm form(SampleUsers());
        form.show();
        // The third row at the top level of the tree, counted from 0, so that the picture has a
        // line selected.
        form.UsersTree->setCurrentIndex(form.UsersTree->model()->index(2, 0));
        shots.Take(form, QStringLiteral("TSelectUserForm"));
    }
    {
        TUserBackupPropertiesForm form(true, false, true);
        shots.Take(form, QStringLiteral("TUserBackupPropertiesForm"));
    }
    {
        // The login form is given an empty command line, so the folder passed to this program
        // cannot be taken for a switch. The pointer is withdrawn before the object goes.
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
        TKsStorageAccountStructs accounts{SampleAccount()};
        TKsGroupStruct group{};
        group.GroupID = 12;
        CopyToCharArray(group.GroupDomain, "compta");
        CopyToCharArray(group.Description, "Postes de la comptabilit\xE9");
        // Takes the id of the one account in the list, so that the form can find the group's
        // account there.
        group.DefaultStorageAccount = accounts[0].AccountID;
        group.DefaultUserMask = 12;
        TGroupForm form(TKsConnectionSettings{}, accounts, &group, -1);
        TakeEveryPage(shots, form, *form.pgGroups, "TGroupForm");
    }
    {
        TKsServerSettings settings;
        settings.MailSettings = {25, "smtp.example.org", true, "sauvegarde", "secret"};
        settings.ReportsMailSendingSettings = {0, "Rapport de sauvegarde", "sauvegarde@example.org", false};
        settings.NetworkInfos = {"R\xE9seau de sauvegarde", "Exemple SA", "Anne Martin", "anne.martin@example.org"};
        settings.RSASettings = {"anne.martin@example.org", true, true, "sauvegarde@example.org"};
        TServerConfigForm form(nullptr, settings, -1, TKsConnectionSettings{});
        TakeEveryPage(shots, form, *form.pgServerConfig, "TServerConfigForm");
    }
    {
        // A configuration of its own: the window reads and shows it, and writes nothing.
        QTemporaryDir home;
        const std::string config = home.filePath(QStringLiteral("vaultd.ini")).toStdString();
        // The stream is a temporary: it is closed at the end of this statement, so the file is
        // complete on disk before the form reads it.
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
        // These figures are plain fields that the window does not watch, so RefreshStatusBar has
        // to be called once they are set. Out of 16 units of memory 11 are available, which leaves
        // 5 in use.
        form.Stats.ConnectedUsers = 3;
        form.Stats.OpenedSessions = 5;
        form.Stats.MemoryLoad = 42;
        form.Stats.TotalVirtual = 16LL * 1073741824;
        form.Stats.AvailVirtual = 11LL * 1073741824;
        form.RefreshStatusBar();
        shots.Take(form, QStringLiteral("TAppMainForm-tsHome"));
        {
            // Five backups just made, never run: counted apart, no alert for them.
            TAppMainForm fresh;
            fresh.resize(1100, 720);
            fresh.show();
            // A second loader and a second window, so that the five new backups do not appear in
            // the pictures taken of the first window afterwards.
            TServerMainViewLoader withNew(TKsConnectionSettings{}, -1);
            FillSampleView(withNew, now, 5);
            fresh.ShowServerView(withNew, &info);
            shots.Take(fresh, QStringLiteral("TAppMainForm-tsHome-new-backups"));
        }
        form.pcMain->setCurrentWidget(form.tsMainSheet);
        form.TreeObjectsList->expandAll();
        form.TreeObjectsList->setCurrentIndex(form.TreeObjectsList->model()->index(0, 0));
        shots.Take(form, QStringLiteral("TAppMainForm-tsMainSheet"));

        form.Server.History = SampleHistory(now);
        // Set along with the history itself, so that the window takes the history as loaded and
        // has no reason to ask a server for it when the page opens.
        form.Server.HistoryLoaded = true;
        THistorySheet& history = *form.tsLogSheet;
        history.rbOnlyFailure->setChecked(false);
        // The oldest sample operation is 150 hours old and seven days make 168, so the filter
        // leaves every one of them in. The filters are set before the page is shown.
        history.cmbFilter->setCurrentIndex(kHistoryLast7Days);
        form.pcMain->setCurrentWidget(&history);
        shots.Take(form, QStringLiteral("TAppMainForm-tsLogSheet"));
        form.pcMain->setCurrentWidget(form.tsStats);
        shots.Take(form, QStringLiteral("TAppMainForm-tsStats"));

        TServerLogsSheet& logs = *form.tsServerLogs;
        // The lines are added inside Fill, as the model expects for a change of its content; a
        // null parent puts them at the top level. The second has a stack trace, which the first
        // lacks.
        logs.Model().Fill([&logs] {
            logs.Model().AddChild(nullptr, ServerLogNodeOfLine(kFailureLog, "Text=Lien perdu|DateTime=1709283600|"));
            logs.Model().AddChild(
                nullptr,
                ServerLogNodeOfLine(kFailureLog,
                                    FormatSystemFailure("Disque plein sur /srv/backups",
                                                        "#0 TKsBlockFile::Append (ksBlockFile.cpp:212)\n"
                                                        "#1 TKsPutFile::Run (ksPutFile.cpp:88)\n"
                                                        "#2 TKsConnectionThread::Execute (ksConnection.cpp:431)\n")));
        });
        {
            // Choosing another log makes the sheet react as to a user's choice, which could
            // replace the lines just added. The signals are blocked until the end of this block,
            // and the pane is then brought up to date by hand.
            const QSignalBlocker quiet(logs.cmbSelectLog);
            logs.cmbSelectLog->setCurrentIndex(kFailureLog);
        }
        logs.UpdateStackTracePane();
        // Index 1 is the second line, the one with the stack trace. Its text is put in the pane
        // explicitly on the next line.
        logs.ServerLogTree->setCurrentIndex(logs.Model().IndexOf(logs.Model().TopLevel(1)));
        logs.MemoStackTrace->setPlainText(TextToQString(StackTracePaneText(logs.Model().TopLevel(1)->Data)));
        form.pcMain->setCurrentWidget(&logs);
        shots.Take(form, QStringLiteral("TAppMainForm-tsServerLogs"));

        // The run log: each line with the sign of its level, a refusal naming the user of
        // its session; the first line is of an older file, which named no level.
        const auto line = [](int Level, const char* Text) {
            return "[04/03/2024 09:05:07] " + LogLevelTag(Level) + Text;
        };
        const std::vector<std::string> runLog = {
            "[04/03/2024 09:04:58] <192.168.1.20> Ping received, answered.",
            line(kLogInformation, "Server started."),
            line(kLogDetail, "<anne@Compta:4f2a91c3> Current RootID now set to #12."),
            line(kLogInformation, "<anne@Compta:4f2a91c3> Now connected to the backup server (User-agent=kshost)."),
            line(kLogWarning, "<127.0.0.1> Error while executing command \"StartSession\": Login refused for user "
                              "bruno@Compta. (521)"),
            line(kLogWarning, "<anne@Compta:4f2a91c3, 192.168.1.20> Error when analyzing command \"UpdateUser\" "
                              "received: Admin rights are needed to execute this command. (510)."),
            line(kLogCritical, "<192.168.1.31> Error when analyzing command \"PutFile\" received: stream closed."),
        };
        // Both lambdas are used at once inside Fill, so capturing local variables by reference is
        // enough.
        logs.Model().Fill([&logs, &runLog] {
            for (const std::string& text : runLog) {
                logs.Model().AddChild(nullptr, ServerLogNodeOfLine(kRunLog, text));
            }
        });
        {
            const QSignalBlocker quiet(logs.cmbSelectLog);
            logs.cmbSelectLog->setCurrentIndex(kRunLog);
        }
        logs.UpdateStackTracePane();
        // Counted from 0, entry 5 of runLog is the refused UpdateUser, the line that names both
        // the user's session and an address.
        logs.ServerLogTree->setCurrentIndex(logs.Model().IndexOf(logs.Model().TopLevel(5)));
        shots.Take(form, QStringLiteral("TAppMainForm-tsServerLogs-run"));
    }
    {
        // The literal is split after \xE9 because the b that follows is a hex digit. Escapes are
        // read before neighbouring literals are joined, so the b stays a letter.
        const std::string report =
            "Rapport de sauvegarde pour \"Documents\"\r\n---------------------------------------\r\n  \r\n"
            "    D\xE9"
            "but de l'op\xE9ration: lundi 4 mars 2024, 09:05 \r\n  \r\n"
            "    Racine /home/anne: 3 fichiers mis \xE0 jour, 0 supprim\xE9, 0 erreur.\r\n  \r\n"
            "    L'op\xE9ration a pu se d\xE9rouler jusqu'\xE0 son terme.\r\n  \r\n"
            "    Fin de l'op\xE9ration: lundi 4 mars 2024, 09:07 \r\n";
        TEventDetailsForm form(nullptr, report);
        form.show();
        shots.Take(form, QStringLiteral("TEventDetailsForm"));
        // The text is set before the dialog is shown, so the picture has something to look for.
        // show() returns at once, where running it as a modal window would stop the program.
        form.FindDialog->edtFindText->setText(QStringLiteral("racine"));
        form.FindDialog->show();
        shots.Take(*form.FindDialog, QStringLiteral("TKsFindDialog"));
    }
    {
        TAboutForm form;
        shots.Take(form, QStringLiteral("TAboutForm"));
    }
    // Each of these functions sets up what it needs, its own server included, and undoes its
    // settings before it returns, so none relies on what an earlier one left.
    ShootRefusedForms(shots);
    ShootSplitDayChart(shots);
    ShootStoppedServer(shots);
    ShootUnreachableServer(shots);
    ShootServerGone(shots);
    ShootFirstRunLogin(shots);
    ShootReset(shots);
    ShootGuards(shots);
    ShootBackupDialogs(shots);
    // Only what Failures() counts decides the exit code. The functions above return nothing, so
    // one that gave up early for want of a server tells it on stderr alone.
    return shots.Failures() == 0 ? 0 : 1;
}
