/*
 * Builds a complete site for a test and checks the server's work from outside. Catalog rows are
 * written first, the server then starts on them, and logins and uploads go over TCP. Results can
 * be read through a second catalog driver, the files in the backup folders and the main log. That
 * driver and its row cache belong to the current site, so both are emptied before the site is
 * replaced.
 */
#include "ksAdminContentFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ksLogger.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerPaths.h"
#include "ksStoragePaths.h"
#include "ksText.h"
#include "ksUtils.h"

void TKsAdminContentTest::NewSite()
{
    CloseSite();
    FSite = std::make_unique<TKsTestSite>();
    FStorage = FSite->StoragePath();
    FAccount = FSite->AccountID();
    FGroup = FSite->GroupID();
    FAlice = FSite->AddUser("alice");
    FBob = FSite->AddUser("bob");
    FCarol = FSite->AddUser("carol", kKsTestRightsAll & ~kKsTestRightDelete);
    FRoot = FSite->AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
    PrepareCatalog(FSite->Db());
    // Commits the rows and disconnects before the server starts; uncommitted rows would be
    // invisible to it.
    FSite->CloseDb();

    FServer = FSite->StartServer();
    ASSERT_TRUE(FServer->Active());
}

void TKsAdminContentTest::CloseSite()
{
    // The site goes last because the server and the driver work on its catalog. Parts that were
    // never created are skipped, so NewSite can call this on a fresh fixture.
    if (FServer) {
        FServer->SetActive(false);
        FServer.reset();
    }
    if (FDb) {
        FDb->EndTransactionAndDisconnect(0);
        FDb.reset();
    }
    FCache.Clear();
    FSite.reset();
}

TKsTestLogin TKsAdminContentTest::Login(const std::string& Name)
{
    TKsTestLogin login;
    login.Connection = TestLogin(FServer->BoundPort(), Name + "@corp", login.Session, kKsTestPassHash, 20000);
    return login;
}

int64_t TKsAdminContentTest::BackupWithFiles(TKsTestLogin& Login, const std::string& Name, int Count, int64_t* RootId)
{
    TKsUploadClient client(*Login, Login.Session);
    const int64_t backupId = client.CreateBackup(Name);
    const int64_t rootId = client.AddRoot(backupId, "C:\\Data");
    if (Count > 0) {
        client.UploadSmallFiles(backupId, rootId, Count);
    }
    if (RootId != nullptr) {
        *RootId = rootId;
    }
    return backupId;
}

// Each call also commits what the test wrote through the previous one. The reference is good until
// CloseSite, which destroys the driver.
TKsServerDbDriver& TKsAdminContentTest::Db()
{
    if (!FDb) {
        FDb = std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1,
                                                  FSite->Catalog().Settings());
        EXPECT_TRUE(FDb->ConnectAndStart()) << FDb->LastError();
    }
    // A fresh snapshot (a retaining commit would keep the old one) and no cached rows: the
    // server changed the catalog meanwhile.
    FDb->EndTransactionAndRestart(kKsEndCommit);
    FCache.Clear();
    return *FDb;
}

std::string TKsAdminContentTest::BackupDir(int64_t BackupId) const
{
    std::string dir;
    GetBackupDirectory(FStorage, QueryLocalWriterUID(), dir, BackupId);
    return dir;
}

std::string TKsAdminContentTest::StoredFile(int64_t BackupId, int64_t StorageId) const
{
    return GetStorageDir(BackupDir(BackupId)) + "/" + GetStoredRelativeName(StorageId);
}

std::vector<std::string> TKsAdminContentTest::StoredFiles(int64_t BackupId) const
{
    std::vector<std::string> found;
    const std::string dir = BackupDir(BackupId);
    // Checked first because recursive_directory_iterator throws on an empty path or a folder that
    // is gone.
    if (dir.empty() || !std::filesystem::exists(dir)) {
        return found;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with('S')) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

bool TKsAdminContentTest::LogHas(const std::string& Text) const
{
    // Reads the whole file again on each poll, since the server may still be appending; a log that
    // cannot be opened yet counts as empty text.
    return WaitUntil([&] {
        std::ifstream file(LogFolderFile(kMainLogFileName), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str().find(Text) != std::string::npos;
    });
}
