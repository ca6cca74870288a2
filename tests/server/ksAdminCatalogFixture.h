#pragma once
// A backup server as the programs run it, on a catalog of the test's own, for the tests of
// the administration commands over TCP: one storage account, the group "corp" with the users
// alice and bob and the administrator root (password hash kKsFixturePassHash, checked: the
// loopback is not trusted), and one backup of alice's. The fixture logs alice and root in.
// With FEmptyCatalog the catalog stays empty and nobody is logged in.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksKestrumServer.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksTempCatalog.h"
#include "ksTempHome.h"
#include "ksText.h"
#include "ksUserRecords.h"
#include "ksUtils.h"

inline constexpr const char* kKsFixturePassHash = "0123456789ABCDEF";

class TKsAdminCatalogServer : public TKsKestrumServer {
public:
    explicit TKsAdminCatalogServer(const TKsServerOptions& Options) : TKsKestrumServer(Options)
    {
        SetTransactionCatalog(&CacheEngine());
    }
};

class TKsAdminCatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(FHome.File("etc").c_str(), 0750);
        FStorage = FHome.File("storage");
        std::filesystem::create_directories(FStorage);
        WriteTextFile(FHome.File("etc/vaultd.ini"),
                      Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=0\r\nTrustLoopbackLogins=0\r\n"
                             "[DBAccess]\r\nFilePath=%s\r\n[LogSettings]\r\nLogLevel=4\r\n",
                             FCatalog.FilePath()));
        if (FEmptyCatalog) {
            FServer = std::make_unique<TKsAdminCatalogServer>(TKsServerOptions{});
            FServer->SetActive(true);
            ASSERT_TRUE(FServer->Active());
            return;
        }
        TKsCacheEngine cache;
        TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FCatalog.Settings());
        ASSERT_TRUE(db.ConnectAndStart()) << db.LastError();
        const TKsSeededGroup seeded = KsSeedCorpGroup(db, FStorage);
        FAccount = seeded.AccountID;
        FGroup = seeded.GroupID;
        FAlice = AddUserRow(db, "alice", FGroup);
        FBob = AddUserRow(db, "bob", FGroup);
        FRoot = AddUserRow(db, "root", FGroup, 0x20);
        TKsBackupStruct backup{};
        CopyToCharArray(backup.Name, "Alice's");
        backup.AccountID = FAccount;
        backup.StorageOptions = 0x400;
        FAliceBackup = db.AddBackup(backup, FAlice);
        FAliceAssoc = db.AddUserBackupAssociation(true, false, false, false, FAliceBackup, FAlice);
        PrepareCatalog(db);
        db.CommitAndRestart();
        db.EndTransactionAndDisconnect(0);

        FServer = std::make_unique<TKsAdminCatalogServer>(TKsServerOptions{});
        FServer->SetActive(true);
        ASSERT_TRUE(FServer->Active());
        FAliceConnection = Login("alice@corp", FAliceSession);
        FRootConnection = Login("root@corp", FRootSession);
    }

    void TearDown() override
    {
        FAliceConnection.reset();
        FRootConnection.reset();
        if (FServer) {
            FServer->SetActive(false);
        }
    }

    // More rows for one test family, in the set-up's transaction.
    virtual void PrepareCatalog(TKsServerDbDriver&) {}

    static int64_t AddUserRow(TKsServerDbDriver& Db, const std::string& Name, int64_t GroupId, int32_t ExtraRights = 0)
    {
        return KsSeedUser(Db, Name, kKsFixturePassHash, GroupId, 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | ExtraRights);
    }

    std::unique_ptr<TKsClientConnection> Login(const std::string& Name, int64_t& SessionId,
                                               const std::string& PassHash = kKsFixturePassHash)
    {
        auto connection = std::make_unique<TKsClientConnection>();
        connection->Connect("127.0.0.1", FServer->BoundPort());
        connection->SetReadTimeout(10000);
        SessionId = StartSession(*connection, Name, PassHash).SessionID;
        return connection;
    }

    // A query whose properties are a record's encoding.
    template <typename Encode>
    static void SendRecord(TKsConnection& Connection, const std::string& Command, int64_t SessionId, Encode EncodeTo)
    {
        TKsMessage message;
        message.Status.Kind = stQuery;
        message.Status.Text = Command;
        message.Status.SessionID = SessionId;
        EncodeTo(message);
        TKsStackBase::WriteMessage(Connection, message);
    }

    static TKsMessage ReadReply(TKsConnection& Connection)
    {
        TKsMessage reply;
        TKsStackBase::ReadResponse(Connection, reply);
        return reply;
    }

    static int64_t ReadId(TKsConnection& Connection, const std::string& Key)
    {
        return TKsStackBase::GetInt64Property(ReadReply(Connection), Key, -1, true);
    }

    TKsConnection& Alice() { return *FAliceConnection; }
    TKsConnection& Root() { return *FRootConnection; }

    // Set by a derived constructor: a catalog without any row and nobody logged in, as a
    // server is before its first configuration.
    bool FEmptyCatalog = false;
    TKsTempHome FHome;
    TKsTempCatalog FCatalog;
    std::string FStorage;
    int64_t FAccount = -1;
    int64_t FGroup = -1;
    int64_t FAlice = -1;
    int64_t FBob = -1;
    int64_t FRoot = -1;
    int64_t FAliceBackup = -1;
    int64_t FAliceAssoc = -1;
    std::unique_ptr<TKsAdminCatalogServer> FServer;
    std::unique_ptr<TKsClientConnection> FAliceConnection;
    std::unique_ptr<TKsClientConnection> FRootConnection;
    int64_t FAliceSession = -1;
    int64_t FRootSession = -1;
};
