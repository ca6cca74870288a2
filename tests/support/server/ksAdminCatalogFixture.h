#pragma once
// A backup server as the programs run it, on a catalog of the test's own, for the tests of
// the administration commands over TCP: one storage account, the group "corp" with the users
// alice and bob and the administrator root (password hash kKsFixturePassHash, checked: the
// loopback is not trusted), and one backup of alice's. The fixture logs alice and root in.
// With FEmptyCatalog the catalog stays empty and nobody is logged in.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksServerFixture.h"
#include "ksServerHost.h"
#include "ksStackBase.h"
#include "ksTestSite.h"
#include "ksText.h"
#include "ksUserRecords.h"
#include "ksUtils.h"

inline constexpr const char* kKsFixturePassHash = kKsTestPassHash;

class TKsAdminCatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TKsTestSiteConfig config;
        config.TrustLoopbackLogins = false;
        config.EmptyCatalog = FEmptyCatalog;
        FSite = std::make_unique<TKsTestSite>(config);
        FStorage = FSite->StoragePath();
        if (FEmptyCatalog) {
            FServer = FSite->StartServer();
            ASSERT_TRUE(FServer->Active());
            return;
        }
        FAccount = FSite->AccountID();
        FGroup = FSite->GroupID();
        FAlice = FSite->AddUser("alice");
        FBob = FSite->AddUser("bob");
        FRoot = FSite->AddUser("root", kKsTestRightsAll | kKsTestRightAdmin);
        TKsServerDbDriver& db = FSite->Db();
        TKsBackupStruct backup{};
        CopyToCharArray(backup.Name, "Alice's");
        backup.AccountID = FAccount;
        backup.StorageOptions = 0x400;
        FAliceBackup = db.AddBackup(backup, FAlice);
        FAliceAssoc = db.AddUserBackupAssociation(true, false, false, false, FAliceBackup, FAlice);
        PrepareCatalog(db);
        FSite->CloseDb();

        FServer = FSite->StartServer();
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

    std::unique_ptr<TKsClientConnection> Login(const std::string& Name, int64_t& SessionId,
                                               const std::string& PassHash = kKsFixturePassHash)
    {
        return TestLogin(FServer->BoundPort(), Name, SessionId, PassHash);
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
    std::unique_ptr<TKsTestSite> FSite;
    std::string FStorage;
    int64_t FAccount = -1;
    int64_t FGroup = -1;
    int64_t FAlice = -1;
    int64_t FBob = -1;
    int64_t FRoot = -1;
    int64_t FAliceBackup = -1;
    int64_t FAliceAssoc = -1;
    std::unique_ptr<TKsServerHost> FServer;
    std::unique_ptr<TKsClientConnection> FAliceConnection;
    std::unique_ptr<TKsClientConnection> FRootConnection;
    int64_t FAliceSession = -1;
    int64_t FRootSession = -1;
};
