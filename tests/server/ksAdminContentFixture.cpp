/*
 * Builds a throwaway site for a test: a home folder, a catalog seeded with a group and four users,
 * and a server on the loopback address. NewSite sets these up and CloseSite takes them down in
 * reverse. Tests act over TCP through Login and BackupWithFiles, then check the result behind the
 * server's back through Db, StoredFiles and LogHas. The server and the fixture's own database
 * connection share one catalog, so each sees the other's changes only once they are committed.
 */
#include "ksAdminContentFixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ksCatalogSeed.h"
#include "ksLogger.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksServerPaths.h"
#include "ksStoragePaths.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// Seeded for the users and sent again by Login, so both must use this one constant.
constexpr const char* kPassHash = "0123456789ABCDEF";

int64_t AddTestUser(TKsServerDbDriver& Db, const std::string& Name, int64_t GroupId, int32_t Rights)
{
    return KsSeedUser(Db, Name, kPassHash, GroupId, Rights);
}

} // namespace

void TKsAdminContentTest::NewSite()
{
    CloseSite();
    FHome = std::make_unique<TKsTempHome>();
    FCatalog = std::make_unique<TKsTempCatalog>();
    ::mkdir(FHome->File("etc").c_str(), 0750);
    FStorage = FHome->File("storage");
    std::filesystem::create_directories(FStorage);
    // ListenPort=0 lets the system pick a free port, which is why Login asks the server for
    // BoundPort.
    WriteTextFile(FHome->File("etc/vaultd.ini"),
                  Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=0\r\n[DBAccess]\r\nFilePath=%s\r\n"
                         "[LogSettings]\r\nLogLevel=4\r\n",
                         FCatalog->FilePath()));
    TKsServerDbDriver& db = Db();
    const TKsSeededGroup seeded = KsSeedCorpGroup(db, FStorage);
    FAccount = seeded.AccountID;
    FGroup = seeded.GroupID;
    FAlice = AddTestUser(db, "alice", FGroup, kKsTestRightsAll);
    FBob = AddTestUser(db, "bob", FGroup, kKsTestRightsAll);
    FCarol = AddTestUser(db, "carol", FGroup, kKsTestRightsAll & ~kKsTestRightDelete);
    FRoot = AddTestUser(db, "root", FGroup, kKsTestRightsAll | kKsTestRightAdmin);
    // The subclass hook runs before the commit below, so its rows are in the catalog when the
    // server starts.
    PrepareCatalog(db);
    db.CommitAndRestart();

    FServer = std::make_unique<TKsContentTestServer>(TKsServerOptions{});
    FServer->SetActive(true);
    ASSERT_TRUE(FServer->Active());
}

void TKsAdminContentTest::CloseSite()
{
    // The server stops first, then the fixture's connection closes, and only then do the catalog
    // and home they use go away.
    if (FServer) {
        FServer->SetActive(false);
        FServer.reset();
    }
    if (FDb) {
        FDb->EndTransactionAndDisconnect(0);
        FDb.reset();
    }
    FCache.Clear();
    FCatalog.reset();
    FHome.reset();
}

TKsTestLogin TKsAdminContentTest::Login(const std::string& Name)
{
    TKsTestLogin login;
    login.Connection = std::make_unique<TKsClientConnection>();
    login.Connection->Connect("127.0.0.1", FServer->BoundPort());
    login.Connection->SetReadTimeout(20000);
    login.Session = StartSession(*login.Connection, Name + "@corp", kPassHash).SessionID;
    return login;
}

// With Count 0 the backup has a root but no files; RootId may be null when the caller does not
// need it.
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

TKsServerDbDriver& TKsAdminContentTest::Db()
{
    // Connects on first use. Each call also commits what was written through an earlier reference,
    // so a bare Db() publishes pending changes to the server.
    if (!FDb) {
        FDb = std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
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
    if (dir.empty() || !std::filesystem::exists(dir)) {
        return found;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // rfind at position 0 is a prefix test: "S12" counts, "xS12" does not.
        if (entry.is_regular_file() && entry.path().filename().string().rfind("S", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

bool TKsAdminContentTest::LogHas(const std::string& Text) const
{
    // Rereads the whole file on each poll, since the line may be written after the reply; a file
    // not there yet reads as empty.
    return WaitUntil([&] {
        std::ifstream file(LogFolderFile(kMainLogFileName), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str().find(Text) != std::string::npos;
    });
}
