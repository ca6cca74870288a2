#include "ksToolHome.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "ksCacheEngine.h"
#include "ksClock.h"
#include "ksFbClient.h"
#include "ksKestrumDbDriver.h"
#include "ksKestrumDbFiles.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksStoragePaths.h"
#include "ksText.h"

namespace {

TKsDBSettings SettingsOf(const std::string& DatabaseFile)
{
    TKsDBSettings settings;
    settings.FilePath = DatabaseFile;
    return settings;
}

// The catalog every home starts from, made once per process: from the DDL, then run once
// under vaultrun, stopped by the end of its input.
class TKsTemplateCatalog {
public:
    TKsTemplateCatalog()
    {
        const uint16_t port = FreeLoopbackPort();
        ::mkdir(FHome.File("etc").c_str(), 0750);
        ::mkdir(FHome.File("log").c_str(), 0750);
        WriteTextFile(FHome.File("etc/vaultd.ini"),
                      Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n[DBAccess]\r\nFilePath=%s\r\n",
                             port, FCatalog.FilePath()));
        TKsProgramRun server({KS_VAULTRUN_PATH}, FHome.Path());
        const bool started = WaitUntil([port] { return EchoAnswered(port); }, std::chrono::seconds(60));
        server.CloseInput();
        int code = -1;
        const bool stopped = server.WaitExit(code);
        Ready = started && stopped && code == 0;
        if (!Ready) {
            ADD_FAILURE() << "vaultrun did not run on the template catalog:\n" << server.Output();
        }
    }

    const std::string& FilePath() const { return FCatalog.FilePath(); }
    bool Ready = false;

private:
    TKsTempFolder FHome;
    TKsTempCatalog FCatalog;
};

const TKsTemplateCatalog& TemplateCatalog()
{
    static TKsTemplateCatalog instance;
    return instance;
}

} // namespace

TKsToolHome::TKsToolHome(uint16_t Port)
{
    ::mkdir(FHome.File("etc").c_str(), 0750);
    ::mkdir(FHome.File("log").c_str(), 0750);
    ::mkdir(FHome.File("db").c_str(), 0750);
    ::mkdir(StoragePath().c_str(), 0750);
    FSettings.FilePath = FHome.File("db/catalog.fdb");
    const TKsTemplateCatalog& source = TemplateCatalog();
    EXPECT_TRUE(source.Ready);
    std::filesystem::copy_file(source.FilePath(), FSettings.FilePath);
    WriterUID = QueryValue(FSettings.FilePath, "SELECT WRITERUID FROM DBVERSION", "WRITERUID");
    EXPECT_FALSE(WriterUID.empty()) << "vaultrun wrote no writer identity";
    std::string ini;
    if (Port != 0) {
        ini += Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n", Port);
    }
    // No password in the file: the tools take it from the environment.
    ini += Format("[DBAccess]\r\nUserName=SYSDBA\r\nFilePath=%s\r\n[LogSettings]\r\nLogLevel=2\r\n",
                  FSettings.FilePath);
    WriteTextFile(FHome.File("etc/vaultd.ini"), ini);
    ::setenv("VAULT_DB_PASSWORD", kTestDbPassword, 1);
    Fill();
}

void TKsToolHome::Fill()
{
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FSettings);
    db.Retaining = false;
    ASSERT_TRUE(db.ConnectAndStart()) << db.LastError();

    TKsStorageAccountStruct account{};
    CopyToCharArray(account.Name, "main");
    CopyToCharArray(account.Path, StoragePath());
    const int64_t accountId = db.AddAccount(account);
    TKsGroupStruct group{};
    CopyToCharArray(group.GroupDomain, "office");
    group.DefaultStorageAccount = accountId;
    group.DefaultUserMask = 0x0E;
    const int64_t groupId = db.AddGroup(group);
    TKsUserStruct user{};
    CopyToCharArray(user.UserName, "alice");
    user.GroupID = groupId;
    user.Rights = 0x3F;
    const int64_t userId = db.AddUser(user);

    TKsBackupStruct backup{};
    backup.ID = -1;
    CopyToCharArray(backup.Name, "Documents");
    BackupWithFiles = db.AddBackup(backup, userId);
    CopyToCharArray(backup.Name, "Mail");
    SecondBackupWithFiles = db.AddBackup(backup, userId);
    CopyToCharArray(backup.Name, "Nothing yet");
    BackupWithoutFiles = db.AddBackup(backup, userId);
    for (const int64_t id : {BackupWithFiles, SecondBackupWithFiles, BackupWithoutFiles}) {
        db.AddUserBackupAssociation(true, false, false, false, id, userId);
        std::string folder;
        ASSERT_TRUE(GetBackupDirectory(StoragePath(), WriterUID, folder, id));
        ::mkdir(folder.c_str(), 0750);
    }

    TKsDbFileVersions files(db);
    int64_t storageId = 1;
    struct TRootPlan {
        int64_t BackupId;
        std::string Path;
        int Files;
        std::vector<int64_t>* Ids;
    };
    for (const TRootPlan& plan : {TRootPlan{BackupWithFiles, "/home/alice/letters", 3, &StorageIds},
                                  TRootPlan{BackupWithFiles, "/home/alice/photos", 3, &StorageIds},
                                  TRootPlan{SecondBackupWithFiles, "/home/alice/mail", 2, &SecondStorageIds}}) {
        const int64_t run = files.AddBackupVersion(Now(), plan.BackupId);
        TKsRootOfBackupStruct root{};
        root.BackupID = plan.BackupId;
        CopyToCharArray(root.LocalPath, plan.Path);
        root.Recursive = true;
        const int64_t rootId = db.AddRoot(root);
        for (int i = 0; i < plan.Files; ++i) {
            TKsDbOperationGuard guard(db);
            const int64_t fileId = files.FindOrAddFile(Format("file%d.txt", i), false, rootId);
            TKsFileVersionItem item;
            item.FileHash = "0123456789ABCDEF0123456789ABCDEF";
            item.Size = 100 + i;
            item.StoredSize = 100 + i;
            item.Modification = Now();
            files.InsertFileVersion(item, "", 0, "", storageId, run, fileId);
            plan.Ids->push_back(storageId);
            std::string folder;
            GetBackupDirectory(StoragePath(), WriterUID, folder, plan.BackupId);
            WriteTextFile(GetStorageFilePath(folder, GetStoredRelativeName(storageId)), "stored blocks");
            storageId += 1001; // spread over several sub-folders
        }
    }
    db.EndTransactionAndDisconnect(kKsEndCommit);
}

std::string TKsToolHome::BackupFolder(int64_t BackupId) const
{
    std::string folder;
    GetBackupDirectory(StoragePath(), WriterUID, folder, BackupId);
    return folder;
}

std::string TKsToolHome::StoredFile(int64_t BackupId, int64_t StorageId) const
{
    return GetStorageDir(BackupFolder(BackupId)) + "/" + GetStoredRelativeName(StorageId);
}

void TKsToolHome::Execute(const std::string& Sql) const
{
    TKsDbDriver driver(FSettings, -1, TKsTempCatalog::ClientLibrary());
    ASSERT_TRUE(driver.ConnectAndStart()) << driver.LastError();
    driver.SetSQL(Sql);
    driver.Execute();
    driver.EndTransactionAndDisconnect(kKsEndCommit);
}

TKsToolRun TKsToolHome::Run(const std::vector<std::string>& Arguments, const std::string& Input,
                            const std::string& Program) const
{
    std::vector<std::string> arguments{Program};
    arguments.insert(arguments.end(), Arguments.begin(), Arguments.end());
    TKsToolRun result;
    TKsProgramRun run(arguments, Path());
    if (!Input.empty()) {
        run.WriteInput(Input);
    }
    run.CloseInput();
    EXPECT_TRUE(run.WaitExit(result.Code, std::chrono::seconds(120)));
    result.Output = run.Output();
    EXPECT_EQ(result.Output.find(kTestDbPassword), std::string::npos) << "the password was written";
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
    std::vector<std::string> tables;
    driver.SetSQL("SELECT TRIM(RDB$RELATION_NAME) AS NAME FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 AND "
                  "RDB$VIEW_BLR IS NULL ORDER BY RDB$RELATION_NAME");
    for (driver.Open(); !driver.Eof(); driver.Next()) {
        tables.push_back(driver.GetFieldString("NAME"));
    }
    for (const std::string& table : tables) {
        driver.SetSQL("SELECT COUNT(*) AS CNT FROM " + table);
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
    const std::string value = driver.Eof() ? "" : driver.GetFieldString(Column);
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
    int code = -1;
    EXPECT_TRUE(run.WaitExit(code, std::chrono::seconds(120)));
    Output = run.Output();
    return code;
}
