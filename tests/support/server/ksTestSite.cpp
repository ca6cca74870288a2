/*
 * Prepares a home with a configuration, a storage folder and a catalog, and starts servers on it.
 * Unless the catalog is to stay empty, the constructor seeds a group and its account, and AddUser
 * puts users into that group. CloseDb commits pending rows and belongs before StartServer.
 * TestConnect and TestLogin then provide the client side.
 */
#include "ksTestSite.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ksCatalogSeed.h"
#include "ksServerFixture.h"
#include "ksServerPaths.h"
#include "ksText.h"

TKsTestSite::TKsTestSite(const TKsTestSiteConfig& Config)
{
    ::mkdir(FHome.File("etc").c_str(), 0750);
    if (Config.LogFolder) {
        ::mkdir(FHome.File("log").c_str(), 0750);
    }
    FStorage = FHome.File("storage");
    std::filesystem::create_directories(FStorage);
    // ExtraSystemSettings must end with a line break, or the [DBAccess] header would join its last
    // line; ExtraSections goes at the very end.
    WriteTextFile(FHome.File("etc/vaultd.ini"),
                  Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\n%s%s"
                         "[DBAccess]\r\nFilePath=%s\r\n[LogSettings]\r\nLogLevel=4\r\n%s",
                         static_cast<int>(Config.Port),
                         Config.TrustLoopbackLogins ? "TrustLoopbackLogins=1\r\n" : "TrustLoopbackLogins=0\r\n",
                         Config.ExtraSystemSettings, FCatalog.FilePath(), Config.ExtraSections));
    // Returns before Db() is first called, so no driver is opened and no account or group id is
    // assigned.
    if (Config.EmptyCatalog) {
        return;
    }
    const TKsSeededGroup seeded = KsSeedCorpGroup(Db(), FStorage);
    FAccountID = seeded.AccountID;
    FGroupID = seeded.GroupID;
    Db().CommitAndRestart();
}

TKsTestSite::~TKsTestSite()
{
    if (FDb) {
        FDb->EndTransactionAndDisconnect(0);
    }
}

std::string TKsTestSite::StartLog() const
{
    return ReadTextFile(FHome.File(std::string("log/") + kStartLogFileName));
}

std::string TKsTestSite::MainLog() const
{
    return ReadTextFile(FHome.File(std::string("log/") + kMainLogFileName));
}

TKsServerDbDriver& TKsTestSite::Db()
{
    // Opens the driver on first use and again after CloseDb. A failed connection is recorded as a
    // test failure, but the driver is returned all the same.
    if (!FDb) {
        FDb = std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog.Settings());
        EXPECT_TRUE(FDb->ConnectAndStart()) << FDb->LastError();
    }
    return *FDb;
}

void TKsTestSite::CloseDb()
{
    if (FDb) {
        // Commits first, so rows added since the last commit are kept however the disconnect ends
        // the open transaction.
        FDb->CommitAndRestart();
        FDb->EndTransactionAndDisconnect(0);
        FDb.reset();
    }
}

int64_t TKsTestSite::AddUser(const std::string& Name, int32_t Rights, int64_t VersionsHard, int64_t SizeHard,
                             const std::string& PassHash)
{
    return KsSeedUser(Db(), Name, PassHash, FGroupID, Rights, VersionsHard, SizeHard);
}

std::unique_ptr<TKsServerHost> TKsTestSite::StartServer(const TKsServerOptions& Options)
{
    auto server = std::make_unique<TKsServerHost>(Options);
    server->SetActive(true);
    EXPECT_TRUE(server->Active());
    return server;
}

std::unique_ptr<TKsClientConnection> TestConnect(uint16_t Port, int ReadTimeoutMs)
{
    auto connection = std::make_unique<TKsClientConnection>();
    connection->Connect("127.0.0.1", Port);
    connection->SetReadTimeout(ReadTimeoutMs);
    return connection;
}

std::unique_ptr<TKsClientConnection> TestLogin(uint16_t Port, const std::string& Login, int64_t& SessionId,
                                               const std::string& PassHash, int ReadTimeoutMs)
{
    auto connection = TestConnect(Port, ReadTimeoutMs);
    // A refused login raises EKsProtocolError, which leaves SessionId unchanged and destroys the
    // connection.
    SessionId = StartSession(*connection, Login, PassHash).SessionID;
    return connection;
}
