// drive_console_lists: the console's user lists at scale. Makes a home whose catalog holds
// 10,000 users in 20 groups, each user with a backup of its own, and 100,000 stored files
// spread over the backups (written straight into the catalog while the server is stopped),
// starts vaultrun on it and prints the time of LoadAllUsers through linkgate, of the sort, of
// the fill of the user picker, and the longest pause of the GUI thread's event loop (a 10 ms
// timer) while a loader runs the same request. Then the main window's full reload: the
// loader's time and request count with the longest pause meanwhile, the tree built and the
// home page shown, and the tree's state saved and restored. Last, the backup dialog's file
// tree over a backup of its own with --tree-files stored files in folders: the time from the
// click to the tree shown, and the longest pause of the GUI thread meanwhile. Besides: the
// server's start-up on the seeded catalog, and the user dialog's save of a user of a group of
// --group-members users, added for it. Run by hand, like drive_block_path. With --measure
// startup, the program stops after the server's start-up on the seeded catalog.
//
// Usage: drive_console_lists [--groups 20] [--users 10000] [--files 100000] [--tree-files 100000]
//                            [--operations 100000] [--log-lines 100000] [--group-members 10000]
//                            [--measure all|startup]

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "BackupFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "SelectUserFormUnit.h"
#include "UserFormUnit.h"
#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksClock.h"
#include "ksDbBackupExecs.h"
#include "ksDbFileVersions.h"
#include "ksFbClient.h"
#include "ksHistorySheet.h"
#include "ksKestrumDbDriver.h"
#include "ksQtText.h"
#include "ksServerHistoryLoader.h"
#include "ksServerLogsLoader.h"
#include "ksServerLogsSheet.h"
#include "ksServerMainViewLoader.h"
#include "ksText.h"
#include "ksThreadLoaders.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr char kAdminPassword[] = "console-lists";

double Milliseconds(TClock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

// The administrator's login and its password hash, as the console sends them.
TKsOpenSessionSettings AdminLogin()
{
    TKsOpenSessionSettings login;
    ksbInitOpenSessionSettings(&login, "admin@g00", kAdminPassword, -1, 0);
    return login;
}

// One backup of the user, linked to it, with Files stored files in one root.
void SeedBackup(TKsServerDbDriver& Db, TKsDbFileVersions& Versions, int64_t UserID, const std::string& Name, int Files)
{
    TKsBackupStruct backup{};
    CopyToCharArray(backup.Name, Name);
    backup.Multiple = true;
    const int64_t backupID = Db.AddBackup(backup, UserID);
    Db.AddUserBackupAssociation(true, true, true, true, backupID, UserID);
    TKsRootOfBackupStruct root{};
    root.BackupID = backupID;
    CopyToCharArray(root.LocalPath, "/home/data");
    root.Recursive = true;
    const int64_t rootID = Db.AddRoot(root);
    const int64_t run = Versions.AddBackupVersion(Now(), backupID);
    for (int f = 0; f < Files; ++f) {
        TKsFileVersionItem item;
        item.RelativePath = "file" + std::to_string(f) + ".txt";
        item.FileHash = std::string(32, '0');
        item.Size = item.StoredSize = 4096;
        item.Modification = item.Creation = item.LastAccess = Now();
        const int64_t fileID = Versions.FindOrAddFile(item.RelativePath, false, rootID);
        Versions.InsertFileVersion(item, "", 0, "", f + 1, run, fileID, rootID);
    }
}

// Operations of the last 60 days (younger than the server's start-up purge) on one backup of
// the administrator, every tenth one failed or with errors, as the history lists them.
void SeedOperations(TKsServerDbDriver& Db, int64_t UserID, int Operations)
{
    TKsBackupStruct backup{};
    CopyToCharArray(backup.Name, "b-operations");
    const int64_t backupID = Db.AddBackup(backup, UserID);
    TKsDbBackupExecs execs(Db);
    const TDateTime now = Now();
    for (int i = 0; i < Operations; ++i) {
        const TDateTime start = now - 60.0 * (Operations - i) / std::max(1, Operations);
        const int32_t end = i % 10 == 3 ? 1 : 0;
        execs.AddBackupExecWithoutReport("b-operations", i % 4, 0, i % 10 == 7 ? 2 : 0, i % 5, i % 50,
                                         start + 2.0 / 1440, start, end, backupID, UserID);
        if (i % 1000 == 999) {
            Db.CommitAndRestart();
        }
    }
    Db.CommitAndRestart();
}

// Into the server's empty catalog: groups g00.. with Users users spread over them, names in
// no order, each with a backup holding its share of Files stored files, and the
// administrator.
void SeedCatalog(const TKsDBSettings& Db, const std::string& Storage, int Groups, int Users, int Files, int Operations)
{
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, EmbeddedClientLibrary(), -1, Db);
    if (!db.ConnectAndStart()) {
        throw std::runtime_error("cannot open the new catalog: " + db.LastError());
    }
    const TKsSeededGroup corp = KsSeedCorpGroup(db, Storage);
    // The groups are added in no order of their names, the users' names in none either.
    std::mt19937 random(43);
    std::vector<int> order(static_cast<size_t>(Groups));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<int64_t> groupIds(static_cast<size_t>(Groups));
    for (const int g : order) {
        TKsGroupStruct group{};
        char name[16];
        std::snprintf(name, sizeof name, "g%02d", g);
        CopyToCharArray(group.GroupDomain, name);
        group.DefaultStorageAccount = corp.AccountID;
        group.DefaultUserMask = 0xe;
        groupIds[static_cast<size_t>(g)] = db.AddGroup(group);
    }
    TKsDbFileVersions versions(db);
    for (int u = 0; u < Users; ++u) {
        char name[24];
        std::snprintf(name, sizeof name, "user%05u", static_cast<unsigned>(random() % 100000));
        const int64_t userID =
            KsSeedUser(db, name, AdminLogin().PassHash, groupIds[static_cast<size_t>(u % Groups)], 0x1F);
        // The files go to the first backups when they do not share out evenly.
        const int files = Files / Users + (u < Files % Users ? 1 : 0);
        SeedBackup(db, versions, userID, std::string("b-") + name, files);
        if (u % 500 == 499) {
            db.CommitAndRestart();
        }
    }
    const int64_t adminID = KsSeedUser(db, "admin", AdminLogin().PassHash, groupIds[0], 0x3F);
    db.CommitAndRestart();
    SeedOperations(db, adminID, Operations);
    db.EndTransactionAndDisconnect(0);
}

// The backup of the file-tree measure: its own account, group and user, and one backup of
// two roots holding Files stored files between them, shaped like a user's folders: one flat
// folder of a fifth of them (a photo dump) and the rest 40 to a folder, up to five deep.
struct TKsTreeBackup {
    int64_t BackupID = -1;
    int64_t UserID = -1;
};

TKsTreeBackup SeedFileTreeBackup(const TKsDBSettings& Db, const std::string& Storage, int Files)
{
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, EmbeddedClientLibrary(), -1, Db);
    if (!db.ConnectAndStart()) {
        throw std::runtime_error("cannot open the catalog: " + db.LastError());
    }
    TKsStorageAccountStruct account{};
    CopyToCharArray(account.Name, "arbre");
    CopyToCharArray(account.Path, Storage);
    TKsGroupStruct group{};
    CopyToCharArray(group.GroupDomain, "arbre");
    group.DefaultStorageAccount = db.AddAccount(account);
    group.DefaultUserMask = 0xe;
    TKsTreeBackup seeded;
    seeded.UserID = KsSeedUser(db, "arbre", AdminLogin().PassHash, db.AddGroup(group), 0x1F);

    TKsBackupStruct backup{};
    CopyToCharArray(backup.Name, "arbre");
    backup.Multiple = true;
    backup.BackupSucceeded = true;
    seeded.BackupID = db.AddBackup(backup, seeded.UserID);
    // Written straight into the catalog, the backup is not known to hold files yet.
    db.SetBackupEmpty(false, seeded.BackupID);
    db.AddUserBackupAssociation(true, true, true, true, seeded.BackupID, seeded.UserID);
    TKsDbFileVersions versions(db);
    const int64_t run = versions.AddBackupVersion(Now(), seeded.BackupID);
    const int flat = Files / 5;
    int64_t storageID = 1;
    const char* const rootPaths[] = {"C:\\Users\\arbre\\Images\\", "C:\\Users\\arbre\\Documents\\"};
    for (int r = 0; r < 2; ++r) {
        TKsRootOfBackupStruct root{};
        root.BackupID = seeded.BackupID;
        CopyToCharArray(root.LocalPath, rootPaths[r]);
        root.Recursive = true;
        const int64_t rootID = db.AddRoot(root);
        const bool photos = r == 0;
        const int count = photos ? flat : Files - flat;
        for (int f = 0; f < count; ++f) {
            TKsFileVersionItem item;
            if (photos) {
                item.RelativePath = "Import\\IMG_" + std::to_string(100000 + f) + ".JPG";
            } else {
                const int folder = f / 40;
                item.RelativePath = "Projet " + std::to_string(folder % 5) + "\\Annee " +
                                    std::to_string(2000 + folder / 5 % 10) + "\\Lot " +
                                    std::to_string(folder / 50 % 10) + "\\Partie " + std::to_string(folder / 500) +
                                    "\\rapport_" + std::to_string(f % 40) + ".docx";
            }
            item.FileHash = std::string(32, '0');
            item.Size = item.StoredSize = 4096;
            item.Modification = item.Creation = item.LastAccess = Now();
            const int64_t fileID = versions.FindOrAddFile(item.RelativePath, false, rootID);
            versions.InsertFileVersion(item, "", 0, "", storageID++, run, fileID, rootID);
            if (f % 5000 == 4999) {
                db.CommitAndRestart();
            }
        }
    }
    db.CommitAndRestart();
    db.EndTransactionAndDisconnect(0);
    return seeded;
}

// The backup dialog's file tree over the seeded backup: from the click on "Afficher les
// fichiers" to the tree shown, and the GUI thread's longest pause meanwhile (a 10 ms timer).
void MeasureFileTree(const TKsConnectionSettings& Settings, int64_t Session, const TKsTreeBackup& Tree)
{
    TKsBackupStruct backup{};
    TKsBackupExStruct extended{};
    if (!IsSuccess(ksbGetBackupInformation(Settings, Tree.BackupID, &backup, Session)) ||
        !IsSuccess(ksbGetBackupInformationEx(Settings, Tree.UserID, Tree.BackupID, &extended, Session))) {
        throw std::runtime_error("the file-tree backup cannot be read");
    }
    // Where the time goes: the server's lists of the roots' files (with the wrapper's sort), the
    // sort alone, and the store built from the path lists.
    TKsRootsOfBackupStructs roots;
    LoadRootsOfBackup(Settings, roots, Session, Tree.BackupID);
    TClock::time_point start = TClock::now();
    std::vector<TKsBackupFileStructs> lists(roots.size());
    size_t files = 0;
    for (size_t r = 0; r < roots.size(); ++r) {
        files += static_cast<size_t>(LoadRootFiles(Settings, lists[r], false, Session, roots[r].ID, 0, true));
    }
    const double listsMs = Milliseconds(start);
    std::printf("LoadRootFiles: %zu files of %zu roots in %.0f ms\n", files, roots.size(), listsMs);
    // The wrappers' sort alone, over shuffled copies of the same lists.
    double sortMs = 0;
    for (const TKsBackupFileStructs& list : lists) {
        TKsBackupFileStructs shuffled = list;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        start = TClock::now();
        SortBackupFileStructs(shuffled);
        sortMs += Milliseconds(start);
    }
    std::printf("sort of %zu stored files: %.0f ms, so the server and the gateway took about %.0f ms\n", files, sortMs,
                listsMs - sortMs);
    {
        double itemsMs = 0;
        double storeMs = 0;
        TKsPathTree store;
        for (size_t r = 0; r < roots.size(); ++r) {
            TKsPathList list;
            start = TClock::now();
            BuildBackupFileItems(lists[r], list);
            itemsMs += Milliseconds(start);
            start = TClock::now();
            LoadPathsIntoTree(store, AddRootNode(store, CharArrayToString(roots[r].LocalPath), false, roots[r].ID),
                              list);
            storeMs += Milliseconds(start);
        }
        start = TClock::now();
        store.Clear();
        std::printf("path lists of %zu files: %.0f ms, store: %.0f ms, store freed: %.0f ms\n", files, itemsMs, storeMs,
                    Milliseconds(start));
    }

    TBackupForm form(nullptr, extended, backup, {}, Session, Settings);
    form.resize(520, 460);
    form.show();
    QApplication::processEvents();

    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    start = TClock::now();
    form.btnShowFilesForBackup->click();
    QApplication::processEvents();
    const double treeMs = Milliseconds(start);
    longest = std::max(longest, sinceTick.elapsed());
    ticker.stop();
    size_t nodes = 0;
    std::vector<QModelIndex> pending{QModelIndex()};
    while (!pending.empty()) {
        const QModelIndex parent = pending.back();
        pending.pop_back();
        for (int row = 0; row < form.FilesModel().rowCount(parent); ++row) {
            pending.push_back(form.FilesModel().index(row, 0, parent));
            ++nodes;
        }
    }
    std::printf("backup file tree: %zu nodes shown in %.0f ms, longest pause of the event loop %lld ms\n", nodes,
                treeMs, static_cast<long long>(longest));
}

class TAllUsersLoader final : public TThreadLoader {
public:
    using TThreadLoader::TThreadLoader;
    ~TAllUsersLoader() override { StopAndJoin(); }
    TKsUserStructs Users;

protected:
    void Execute() override
    {
        TDoneOnExit done(*this);
        LoadAllUsers(Settings, Users, Session);
    }
};

// The longest pause of the GUI thread's event loop while Run runs, seen by a 10 ms timer.
template <typename TRun>
long long LongestPause(TRun Run)
{
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    Run();
    longest = std::max(longest, sinceTick.elapsed());
    ticker.stop();
    return static_cast<long long>(longest);
}

// The operations history: the request through its loader, the sort, the fill of the page and
// the refill after one keystroke in the filter.
void MeasureHistory(TAppMainForm& Window, const TKsConnectionSettings& Settings, int64_t Session)
{
    TServerHistoryLoader loader(Settings, Session);
    TClock::time_point start = TClock::now();
    const long long pause = LongestPause([&] { RunThreadLoader(loader, "Chargement de l'historique..."); });
    std::printf("history request: %zu operations in %.0f ms (sorted), longest pause of the event loop %lld ms\n",
                loader.Items.size(), Milliseconds(start), pause);

    TKsActionsHistoryStructs shuffled = loader.Items;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    start = TClock::now();
    SortHistoryNewestFirst(shuffled);
    std::printf("sort of %zu operations: %.1f ms\n", shuffled.size(), Milliseconds(start));

    THistorySheet& sheet = *Window.tsLogSheet;
    Window.Server.History = std::move(loader.Items);
    Window.Server.HistoryLoaded = true;
    sheet.rbOnlyFailure->setChecked(false);
    {
        const QSignalBlocker quiet(sheet.cmbFilter);
        sheet.cmbFilter->setCurrentIndex(kHistoryAllTime);
    }
    start = TClock::now();
    sheet.RefreshHistoryView();
    QApplication::processEvents();
    std::printf("history page filled with %s: %.1f ms\n", QStringToText(sheet.lblDisplayedEventsCount->text()).c_str(),
                Milliseconds(start));
    start = TClock::now();
    sheet.lbeHistoryFilterText->setText(QStringLiteral("a"));
    QApplication::processEvents();
    std::printf("refill after one keystroke (%s): %.1f ms\n",
                QStringToText(sheet.lblDisplayedEventsCount->text()).c_str(), Milliseconds(start));
}

// The main log: its load through the loader, then the page's whole refresh (load and fill).
void MeasureMainLog(TAppMainForm& Window, const TKsConnectionSettings& Settings, int64_t Session)
{
    TServerLogsLoader loader(Settings, kRunLog, Session);
    TClock::time_point start = TClock::now();
    const long long pause = LongestPause([&] { RunThreadLoader(loader, "Chargement d'un journal..."); });
    std::printf("main log load: %zu lines in %.0f ms, longest pause of the event loop %lld ms\n", loader.Lines.size(),
                Milliseconds(start), pause);

    TServerLogsSheet& sheet = *Window.tsServerLogs;
    {
        const QSignalBlocker quiet(sheet.cmbSelectLog);
        sheet.cmbSelectLog->setCurrentIndex(kRunLog);
    }
    start = TClock::now();
    sheet.RefreshLogDisplay(kRunLog);
    QApplication::processEvents();
    std::printf("main log page: %d lines loaded and filled in %.0f ms\n", sheet.Model().TopLevelCount(),
                Milliseconds(start));
}

// A main log of Lines lines in the server's home before it starts; the server appends to it.
void WriteMainLog(const std::string& File, int Lines)
{
    std::ofstream log(File, std::ios::binary);
    for (int i = 0; i < Lines; ++i) {
        log << "01/03/2026 10:00:00 [Information] session " << i << " de admin@g00 : commande GetServerStats\r\n";
    }
}

// vaultrun started on the seeded catalog: from the program's start to its first Echo answer.
// The server reads every user's quota usage and time ranges while it starts.
void StartSeededServer(TKsVaultrunServer& Server, int Users)
{
    const TClock::time_point start = TClock::now();
    if (!Server.Start()) {
        throw std::runtime_error("vaultrun did not start again on the seeded catalog");
    }
    std::printf("vaultrun start-up over %d users: %.0f ms\n", Users, Milliseconds(start));
}

// SaveUser reads every member of the user's group to check that the login is unique in it:
// a group of Members users is added (while the server is stopped, so that the measures
// above keep their catalog), then one of its users is edited and saved unchanged, from the
// click on "Valider" to the dialog's answer. The member list alone is timed too.
void MeasureSaveUser(TKsVaultrunServer& Server, TKsConnectionSettings Settings, int Members)
{
    if (Server.Stop() < 0) {
        throw std::runtime_error("vaultrun did not stop before the large group was added");
    }
    {
        TKsDBSettings settings;
        settings.FilePath = Server.CatalogPath();
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, EmbeddedClientLibrary(), -1, settings);
        if (!db.ConnectAndStart()) {
            throw std::runtime_error("cannot open the catalog: " + db.LastError());
        }
        TKsStorageAccountStruct account{};
        CopyToCharArray(account.Name, "grand");
        CopyToCharArray(account.Path, Server.File("storage"));
        TKsGroupStruct group{};
        CopyToCharArray(group.GroupDomain, "grand");
        group.DefaultStorageAccount = db.AddAccount(account);
        group.DefaultUserMask = 0xe;
        const int64_t groupID = db.AddGroup(group);
        for (int m = 0; m < Members; ++m) {
            char name[24];
            std::snprintf(name, sizeof name, "membre%05d", m);
            KsSeedUser(db, name, AdminLogin().PassHash, groupID, 0x1F);
        }
        db.CommitAndRestart();
        db.EndTransactionAndDisconnect(0);
    }
    if (!Server.Start()) {
        throw std::runtime_error("vaultrun did not start again with the large group");
    }
    int64_t session = -1;
    if (!IsSuccess(ksbOpenSession(&Settings, AdminLogin(), &session))) {
        throw std::runtime_error("the administrator's login was refused after the restart");
    }
    TKsGroupStructs groups;
    LoadGroups(Settings, groups, session);
    const auto large = std::find_if(groups.begin(), groups.end(), [](const TKsGroupStruct& Group) {
        return CharArrayToString(Group.GroupDomain) == "grand";
    });
    if (large == groups.end()) {
        throw std::runtime_error("the large group is not listed");
    }
    TKsUserStructs members;
    TClock::time_point start = TClock::now();
    LoadUsersOfGroup(Settings, members, large->GroupID, session);
    const double listMs = Milliseconds(start);
    if (members.empty()) {
        throw std::runtime_error("the large group lists no member");
    }
    TKsUserStruct user = members[members.size() / 2];
    TUserForm form(Settings, groups, &user, {}, session);
    form.show();
    QApplication::processEvents();
    start = TClock::now();
    form.btnValidate->click();
    const double saveMs = Milliseconds(start);
    if (!form.Saved()) {
        throw std::runtime_error("the edited member was not saved");
    }
    std::printf("SaveUser of a user of a group of %zu users: %.0f ms (the group's member list: %.0f ms)\n",
                members.size(), saveMs, listMs);
    ksbCloseSession(Settings, session);
}

} // namespace

int main(int argc, char** argv)
{
    int groups = 20;
    int users = 10000;
    int files = 100000;
    int treeFiles = 100000;
    int operations = 100000;
    int logLines = 100000;
    int groupMembers = 10000;
    std::string measure = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--groups") == 0) {
            groups = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--users") == 0) {
            users = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--files") == 0) {
            files = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--tree-files") == 0) {
            treeFiles = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--operations") == 0) {
            operations = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--log-lines") == 0) {
            logLines = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--group-members") == 0) {
            groupMembers = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--measure") == 0) {
            measure = argv[i + 1];
        }
    }
    if (groups < 1 || users < 0 || files < 0 || treeFiles < 0 || operations < 0 || logLines < 0 || groupMembers < 1 ||
        (measure != "all" && measure != "startup")) {
        std::fprintf(stderr, "usage: drive_console_lists [--groups N>=1] [--users N>=0] [--files N>=0] "
                             "[--tree-files N>=0] [--operations N>=0] [--log-lines N>=0] "
                             "[--group-members N>=1] [--measure all|startup]\n");
        return 2;
    }
    // Each figure shows as soon as it is taken, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    try {
        // The fixture makes the home and the empty catalog; the rows go in while it is stopped.
        TKsVaultrunServer server;
        if (!server.Ready() || server.Stop() < 0) {
            throw std::runtime_error("vaultrun did not start on its empty catalog");
        }
        TKsDBSettings db;
        db.FilePath = server.CatalogPath();
        std::filesystem::create_directories(server.File("storage"));
        TClock::time_point start = TClock::now();
        SeedCatalog(db, server.File("storage"), groups, users, files, operations);
        std::printf("catalog of %d users in %d groups with %d stored files and %d operations written in %.0f ms\n",
                    users, groups, files, operations, Milliseconds(start));
        start = TClock::now();
        const TKsTreeBackup tree = SeedFileTreeBackup(db, server.File("storage"), treeFiles);
        std::printf("file-tree backup of %d stored files written in %.0f ms\n", treeFiles, Milliseconds(start));
        WriteMainLog(server.File("log/kslog.log"), logLines);
        StartSeededServer(server, users);
        if (measure == "startup") {
            return 0;
        }
        TKsConnectionSettings settings{};
        CopyToCharArray(settings.Host, "127.0.0.1");
        settings.Port = server.Port();
        int64_t session = -1;
        if (!IsSuccess(ksbOpenSession(&settings, AdminLogin(), &session))) {
            throw std::runtime_error("the administrator's login was refused");
        }

        MeasureFileTree(settings, session, tree);

        TKsUserStructs all;
        start = TClock::now();
        const int32_t count = LoadAllUsers(settings, all, session);
        std::printf("LoadAllUsers: %d users in %.1f ms\n", count, Milliseconds(start));

        TKsUserStructs shuffled = all;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        start = TClock::now();
        SortUserStructs(shuffled);
        std::printf("sort of %zu users: %.1f ms\n", shuffled.size(), Milliseconds(start));

        start = TClock::now();
        {
            TSelectUserForm form(all);
            form.show();
            QApplication::processEvents();
            std::printf("user picker shown with %d rows: %.1f ms\n", form.UsersTree->model()->rowCount(),
                        Milliseconds(start));
        }

        // The GUI thread's longest pause while a loader runs the same request.
        QElapsedTimer sinceTick;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
        TAllUsersLoader loader(settings, session);
        sinceTick.start();
        ticker.start();
        start = TClock::now();
        RunThreadLoader(loader, "Chargement des utilisateurs...");
        const double loaderMs = Milliseconds(start);
        longest = std::max(longest, sinceTick.elapsed());
        ticker.stop();
        std::printf("loader: %zu users in %.1f ms, longest pause of the event loop %lld ms\n", loader.Users.size(),
                    loaderMs, static_cast<long long>(longest));

        // The main window's full reload, step by step: the loader (its requests), the tree and
        // the home page, the tree's state. The window owns the session from here.
        TAppMainForm window;
        window.SetSession(settings, TKsUserSettings{}, session);
        window.resize(1100, 720);
        TServerMainViewLoader reload(settings, session);
        longest = 0;
        sinceTick.start();
        ticker.start();
        start = TClock::now();
        RunThreadLoader(reload, "Chargement des objets serveur...");
        const double reloadMs = Milliseconds(start);
        longest = std::max(longest, sinceTick.elapsed());
        ticker.stop();
        std::printf("reload loader: %lld requests, %d users, %d backups in %.0f ms, longest pause of the event loop "
                    "%lld ms\n",
                    static_cast<long long>(reload.RequestCount), reload.UsersCount,
                    TallyBackups(HomeBackups(reload.Backups, reload.BackupsEx, {})).Count, reloadMs,
                    static_cast<long long>(longest));
        TKsServerPublicInfos info{};
        ksbGetServerPublicInformation(settings, &info);
        const size_t nodes = reload.Nodes.size();
        start = TClock::now();
        window.ShowServerView(reload, &info);
        std::printf("tree of %zu nodes built and home page shown: %.1f ms\n", nodes, Milliseconds(start));
        window.TreeObjectsList->expandAll();
        std::vector<std::string> state;
        start = TClock::now();
        window.SaveTreeState(state);
        const double saveMs = Milliseconds(start);
        window.TreeObjectsList->collapseAll();
        start = TClock::now();
        window.RestoreTreeState(state);
        std::printf("tree state of %zu lines saved in %.1f ms, restored in %.1f ms\n", state.size(), saveMs,
                    Milliseconds(start));

        MeasureHistory(window, settings, session);
        MeasureMainLog(window, settings, session);
        MeasureSaveUser(server, settings, groupMembers);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "drive_console_lists: %s\n", error.what());
        return 1;
    }
    return 0;
}
