/*
 * Prepares server homes for the tools' tests, runs programs in them and reads their databases
 * back. The first TKsToolHome of a process calls FilledHome(), which reuses or makes one filled
 * home on disk under an exclusive lock; the constructor then copies catalog and storage under a
 * shared lock and points the copy's account at its own storage. Backup ids travel from the filled
 * home's text file into the members, while storage ids and the writer identity are queried from
 * the copy. Failures are reported as GoogleTest failures, mostly without stopping the test, so
 * helpers may hand back empty or default values.
 */
#include "ksToolHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksDbDriver.h"
#include "ksFbClient.h"
#include "ksFirstConfiguration.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksStoragePaths.h"
#include "ksText.h"
#include "ksUploadClient.h"
#include "profilestore.h"

namespace fs = std::filesystem;

namespace {

// The password of the user that fills the catalog; only its hash is sent or stored.
constexpr const char* kTestUserPassword = "tools-user-Pass-4";

TKsDBSettings SettingsOf(const std::string& DatabaseFile)
{
    TKsDBSettings settings;
    settings.FilePath = DatabaseFile;
    return settings;
}

const std::string& PasswordHash()
{
    // Hashed once per process: logins and the searches for leaked secrets all use this same text.
    static const std::string hash = [] {
        char text[256] = {};
        ksbHashObject(kTestUserPassword, static_cast<int32_t>(std::strlen(kTestUserPassword)), text, 254);
        return std::string(text);
    }();
    return hash;
}

// Storage ids of the file versions of a backup, ascending.
std::vector<int64_t> StorageIdsOf(const std::string& DatabaseFile, int64_t BackupId)
{
    std::vector<int64_t> ids;
    TKsDbDriver driver(SettingsOf(DatabaseFile), -1, TKsTempCatalog::ClientLibrary());
    if (!driver.ConnectAndStart()) {
        ADD_FAILURE() << "cannot open " << DatabaseFile << ": " << driver.LastError();
        return ids;
    }
    driver.SetSQL(Format("SELECT V.STORAGEID AS SID FROM TVERSIONS V JOIN TFILES F ON F.ID = V.FILEID "
                         "JOIN TROOTS R ON R.ID = F.ROOTID WHERE R.BACKUPID = %d ORDER BY V.STORAGEID",
                         BackupId));
    for (driver.Open(); !driver.Eof(); driver.Next()) {
        ids.push_back(driver.GetFieldInt64("SID"));
    }
    // Nothing was changed, so there is nothing to commit.
    driver.EndTransactionAndDisconnect(kKsEndRollback);
    return ids;
}

// Holds an flock on a file for its life (shared or exclusive).
class TKsFileLock {
public:
    // O_CREAT lets the first process lock a file that does not exist yet. The constructor blocks
    // until the lock is granted.
    TKsFileLock(const std::string& Path, int Operation)
        : FHandle(::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_GE(FHandle, 0) << "cannot open " << Path;
        if (FHandle >= 0) {
            // A signal can interrupt the wait with EINTR; the lock is then not held and has to be
            // asked for again.
            while (::flock(FHandle, Operation) != 0 && errno == EINTR) {
            }
        }
    }
    ~TKsFileLock()
    {
        if (FHandle >= 0) {
            ::close(FHandle); // releases the lock
        }
    }
    // A copy would close the same descriptor a second time and end the lock while the other object
    // still counts on it.
    TKsFileLock(const TKsFileLock&) = delete;
    TKsFileLock& operator=(const TKsFileLock&) = delete;

private:
    // Negative when the open failed; then there is nothing to lock or close.
    int FHandle;
};

// Size and modification time of a file, as text ("" when missing).
std::string FileStamp(const std::string& Path)
{
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0) {
        return "";
    }
    // Nanoseconds are padded to nine digits: 12 s, 5 ns and 2048 bytes give "12.000000005/2048".
    return Format("%d.%09d/%d", static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec),
                  static_cast<int64_t>(info.st_size));
}

// The home every TKsToolHome copies: an empty catalog from the DDL, run under vaultrun and
// filled over TCP, then vaultrun stopped by the end of its input. Making it takes seconds
// and ctest runs each test in a process of its own, so the processes of one build share it
// through a folder beside the test program: the first that finds it missing, or made by
// other builds of the test program or of vaultrun, makes it under an exclusive lock; the
// others wait for that lock and take copies under a shared one.
class TKsFilledHome {
public:
    TKsFilledHome()
    {
        // Rebuilding either program changes its stamp and so the key, which makes the stored home
        // stale.
        const std::string key = FileStamp("/proc/self/exe") + " " + FileStamp(KS_VAULTRUN_PATH) + "\n";
        // Held from the check to the end of the constructor, so a process that waited here finds
        // the finished key and skips the making.
        TKsFileLock lock(LockPath(), LOCK_EX);
        // A matching key is not enough: without three usable ids the home is made again.
        if (ReadTextFile(File("key")) != key || !ReadIds()) {
            std::error_code ignored;
            fs::remove_all(Path(), ignored);
            if (Make()) {
                // Written before the key, so that a process stopped between the two writes leaves
                // a home that still counts as missing.
                WriteTextFile(File("ids"),
                              Format("%d %d %d\n", BackupWithFiles, SecondBackupWithFiles, BackupWithoutFiles));
                WriteTextFile(File("key"), key); // last: the home is complete
            }
        }
        // Read back from disk in both cases, so a reused home and a new one pass the same test.
        Ready = ReadTextFile(File("key")) == key && ReadIds();
        EXPECT_TRUE(Ready) << "no filled home in " << Path();
    }

    static std::string Path() { return (fs::read_symlink("/proc/self/exe").parent_path() / "filled-home").string(); }
    // Beside the folder, not in it: remove_all on the home must not delete the file that other
    // processes are waiting on.
    static std::string LockPath() { return Path() + ".lock"; }
    static std::string File(const std::string& Name) { return Path() + "/" + Name; }
    static std::string CatalogPath() { return File("db/catalog.fdb"); }
    static std::string StoragePath() { return File("storage"); }

    bool Ready = false;
    int64_t BackupWithFiles = 0;
    int64_t SecondBackupWithFiles = 0;
    int64_t BackupWithoutFiles = 0;

private:
    // Fills the three members from the text and accepts only positive ids: "4 5 6" is accepted, "4
    // 5 0" is not.
    bool ReadIds()
    {
        std::istringstream ids(ReadTextFile(File("ids")));
        ids >> BackupWithFiles >> SecondBackupWithFiles >> BackupWithoutFiles;
        return BackupWithFiles > 0 && SecondBackupWithFiles > 0 && BackupWithoutFiles > 0;
    }

    // Returns true only if the server answered, the fill threw nothing and the server then exited
    // with code 0. The caller writes the key only in that case.
    bool Make()
    {
        // The empty entry stands for the home folder itself.
        for (const char* folder : {"", "/etc", "/log", "/db", "/storage"}) {
            fs::create_directories(Path() + folder);
        }
        {
            // The block ends the temporary catalog's life before vaultrun starts; only the copy is
            // used from then on.
            TKsTempCatalog empty;
            fs::copy_file(empty.FilePath(), CatalogPath());
        }
        // Chosen before the ini is written, because the server's configuration and the client in
        // Fill must agree on it.
        const uint16_t port = FreeLoopbackPort();
        // Loopback logins are not trusted: the created user logs in with its password hash.
        WriteTextFile(File("etc/vaultd.ini"),
                      Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\nTrustLoopbackLogins=0\r\n"
                             "[DBAccess]\r\nFilePath=%s\r\n",
                             port, CatalogPath()));
        TKsProgramRun server({KS_VAULTRUN_PATH}, Path());
        const bool started = WaitUntil([port] { return EchoAnswered(port); }, std::chrono::seconds(60));
        bool filled = false;
        if (started) {
            // An exception must not leave Make here: the server still has to be stopped and its
            // output reported.
            try {
                Fill(port);
                filled = true;
            } catch (const std::exception& E) {
                ADD_FAILURE() << "filling the catalog over TCP failed: " << E.what();
            }
        }
        // Done even when the start or the fill failed, since the end of input is what tells
        // vaultrun to stop.
        server.CloseInput();
        int code = -1;
        const bool stopped = server.WaitExit(code);
        const std::string output = server.Output();
        const bool made = started && filled && stopped && code == 0;
        EXPECT_TRUE(made) << "vaultrun did not run and stop on the catalog (started " << started << ", filled " << filled
                          << ", stopped " << stopped << ", exit code " << code << "):\n"
                          << output << "\nits standard error:\n"
                          << server.ErrorOutput();
        for (const std::string& secret :
             {std::string(kTestUserPassword), PasswordHash(), std::string(kTestDbPassword)}) {
            EXPECT_EQ(output.find(secret), std::string::npos) << "vaultrun wrote a secret";
        }
        return made;
    }

    // Expects a server answering on Port, and leaves by exception when a step fails. The order
    // matters: the user must exist before its session, a backup before its roots, a root before
    // its files. The first backup gets 3 + 3 = 6 files, the second 2.
    void Fill(uint16_t Port)
    {
        // The built-in user makes the first account, group and user, as a first configuration does.
        KsConfigureFirstUser(Port, StoragePath(), "office", "alice", PasswordHash());

        // The user makes its backups and uploads their files.
        TKsClientConnection connection;
        const int64_t session = KsStartSession(connection, Port, "alice@office", PasswordHash());
        TKsUploadClient client(connection, session);
        BackupWithFiles = client.CreateBackup("Documents");
        SecondBackupWithFiles = client.CreateBackup("Mail");
        BackupWithoutFiles = client.CreateBackup("Nothing yet");
        client.UploadSmallFiles(BackupWithFiles, client.AddRoot(BackupWithFiles, "/home/alice/letters"), 3, "letter");
        client.UploadSmallFiles(BackupWithFiles, client.AddRoot(BackupWithFiles, "/home/alice/photos"), 3, "photo");
        client.UploadSmallFiles(SecondBackupWithFiles, client.AddRoot(SecondBackupWithFiles, "/home/alice/mail"), 2,
                                "mail");
        // A transaction rolled back leaves the third backup its storage folder and no version.
        client.StartTransaction(BackupWithoutFiles);
        client.Rollback();
    }
};

const TKsFilledHome& FilledHome()
{
    // Constructed on first use, once per process. A fill that ended in a reported failure is not
    // tried again by later homes of the same process.
    static TKsFilledHome instance;
    return instance;
}

} // namespace

TKsToolHome::TKsToolHome(uint16_t Port)
{
    ::mkdir(FHome.File("etc").c_str(), 0750);
    ::mkdir(FHome.File("log").c_str(), 0750);
    ::mkdir(FHome.File("db").c_str(), 0750);
    FSettings.FilePath = FHome.File("db/catalog.fdb");
    // Must come before the shared lock below. The filled home's constructor locks the same file
    // exclusively through another descriptor, and flock would make this process wait for itself.
    const TKsFilledHome& source = FilledHome();
    {
        // Several processes may copy at once, but none can remake the home meanwhile.
        TKsFileLock lock(TKsFilledHome::LockPath(), LOCK_SH);
        fs::copy_file(TKsFilledHome::CatalogPath(), FSettings.FilePath);
        fs::copy(TKsFilledHome::StoragePath(), StoragePath(), fs::copy_options::recursive);
    }
    // The ids hold for the copy too, because its catalog is a copy of the same database file.
    BackupWithFiles = source.BackupWithFiles;
    SecondBackupWithFiles = source.SecondBackupWithFiles;
    BackupWithoutFiles = source.BackupWithoutFiles;
    StorageIds = StorageIdsOf(FSettings.FilePath, BackupWithFiles);
    SecondStorageIds = StorageIdsOf(FSettings.FilePath, SecondBackupWithFiles);
    WriterUID = QueryValue(FSettings.FilePath, "SELECT WRITERUID FROM DBVERSION", "WRITERUID");
    EXPECT_FALSE(WriterUID.empty()) << "vaultrun wrote no writer identity";
    // The copy's account holds the copy's storage.
    Execute(
        Format("UPDATE TACCOUNTS SET PATH = REPLACE(PATH, '%s', '%s')", TKsFilledHome::StoragePath(), StoragePath()));
    // REPLACE leaves a path without the searched text as it was and reports no error, so the
    // result is read back.
    const std::string accountPath = QueryValue(FSettings.FilePath, "SELECT PATH FROM TACCOUNTS", "PATH");
    EXPECT_NE(accountPath.find(StoragePath()), std::string::npos) << accountPath;
    std::string ini;
    if (Port != 0) {
        ini += Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n", Port);
    }
    // No password in the file: the tools take it from the environment.
    ini +=
        Format("[DBAccess]\r\nUserName=SYSDBA\r\nFilePath=%s\r\n[LogSettings]\r\nLogLevel=2\r\n", FSettings.FilePath);
    WriteTextFile(FHome.File("etc/vaultd.ini"), ini);
    ::setenv("VAULT_DB_PASSWORD", kTestDbPassword, 1);
}

std::string TKsToolHome::BackupFolder(int64_t BackupId) const
{
    std::string folder;
    // The folder comes back through the third argument; its name depends on WriterUID, which the
    // constructor must have read by then.
    GetBackupDirectory(StoragePath(), WriterUID, folder, BackupId);
    return folder;
}

// Only composes the path from backup folder, storage directory and relative name; it does not
// check that the file exists.
std::string TKsToolHome::StoredFile(int64_t BackupId, int64_t StorageId) const
{
    return GetStorageDir(BackupFolder(BackupId)) + "/" + GetStoredRelativeName(StorageId);
}

void TKsToolHome::Execute(const std::string& Sql) const
{
    TKsDbDriver driver(FSettings, -1, TKsTempCatalog::ClientLibrary());
    // ASSERT_TRUE leaves only this function, and works here because it returns void. The calling
    // test goes on, with the statement not run.
    ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
    driver.SetSQL(Sql);
    driver.Execute();
    // Committed so that later connections, including those of the tools' processes, see the
    // change.
    driver.EndTransactionAndDisconnect(kKsEndCommit);
}

TKsToolRun TKsToolHome::Run(const std::vector<std::string>& Arguments, const std::string& Input,
                            const std::string& Program, const std::vector<std::string>& Environment) const
{
    // The program goes first, followed by its own arguments.
    std::vector<std::string> arguments{Program};
    arguments.insert(arguments.end(), Arguments.begin(), Arguments.end());
    TKsToolRun result;
    TKsProgramRun run(arguments, Path(), Environment);
    if (!Input.empty()) {
        run.WriteInput(Input);
    }
    // Closed even without input, so a tool that reads standard input meets its end instead of
    // waiting.
    run.CloseInput();
    EXPECT_TRUE(run.WaitExit(result.Code, std::chrono::seconds(120)));
    result.Output = run.Output();
    // Makes each run also a check that neither password nor the hash shows up in the captured
    // output.
    for (const std::string& secret : {std::string(kTestDbPassword), std::string(kTestUserPassword), PasswordHash()}) {
        EXPECT_EQ(result.Output.find(secret), std::string::npos) << "a secret was written";
    }
    return result;
}

std::map<std::string, int64_t> CountRows(const std::string& DatabaseFile)
{
    std::map<std::string, int64_t> counts;
    TKsDbDriver driver(SettingsOf(DatabaseFile), -1, TKsTempCatalog::ClientLibrary());
    if (!driver.ConnectAndStart()) {
        ADD_FAILURE() << "cannot open " << DatabaseFile << ": " << driver.LastError();
        return counts;
    }
    // The names are collected first because the same driver runs the count queries afterwards.
    std::vector<std::string> tables;
    // Leaves out system tables and views. TRIM removes the padding of the fixed-length name
    // column, which would otherwise end up in the map's keys.
    driver.SetSQL("SELECT TRIM(RDB$RELATION_NAME) AS NAME FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 AND "
                  "RDB$VIEW_BLR IS NULL ORDER BY RDB$RELATION_NAME");
    for (driver.Open(); !driver.Eof(); driver.Next()) {
        tables.push_back(driver.GetFieldString("NAME"));
    }
    for (const std::string& table : tables) {
        driver.SetSQL("SELECT COUNT(*) AS CNT FROM " + table);
        // COUNT(*) yields one row even for an empty table, so no Eof check is needed and such a
        // table is listed with 0.
        driver.Open();
        counts[table] = driver.GetFieldInt64("CNT");
    }
    driver.EndTransactionAndDisconnect(kKsEndRollback);
    return counts;
}

std::string QueryValue(const std::string& DatabaseFile, const std::string& Sql, const std::string& Column)
{
    TKsDbDriver driver(SettingsOf(DatabaseFile), -1, TKsTempCatalog::ClientLibrary());
    if (!driver.ConnectAndStart()) {
        ADD_FAILURE() << "cannot open " << DatabaseFile << ": " << driver.LastError();
        return "";
    }
    driver.SetSQL(Sql);
    driver.Open();
    // Only the first row is read; a query that returns more needs its own ORDER BY to be
    // predictable.
    std::string value = driver.Eof() ? "" : driver.GetFieldString(Column);
    driver.EndTransactionAndDisconnect(kKsEndRollback);
    return value;
}

int RunUtility(const std::vector<std::string>& Arguments, const std::string& Input, std::string& Output)
{
    // The utilities read FIREBIRD when they load the client library: the private root.
    PrepareFirebirdEnvironment();
    TKsProgramRun run(Arguments, "/nonexistent");
    if (!Input.empty()) {
        run.WriteInput(Input);
    }
    run.CloseInput();
    // Starts at -1 so that a run which never delivers an exit code is not taken for a success.
    int code = -1;
    EXPECT_TRUE(run.WaitExit(code, std::chrono::seconds(120)));
    Output = run.Output();
    return code;
}
