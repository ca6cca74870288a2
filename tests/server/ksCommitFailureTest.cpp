// Commands whose catalog commit fails: the client gets the command's error instead of its
// reply, the catalog and the server's memory (users, time ranges) are as they were before the
// command, and the connection stays in step. The commit fails on demand through a database
// trigger: a transaction that changed a table named in TTESTFAILCOMMIT cannot commit.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminCatalogFixture.h"
#include "ksAdminRecords.h"
#include "ksClock.h"
#include "ksGatewayStack.h"
#include "ksStreams.h"
#include "ksTimeRanges.h"
#include "ksUploadClient.h"

namespace {

// A Monday, 10:00 on the local clock (1970-01-05 is a Monday).
constexpr int64_t kMonday10 = 4 * 86400 + 10 * 3600;

class TKsCommitFailureTest : public TKsAdminCatalogTest {
protected:
    void PrepareCatalog(TKsServerDbDriver& Db) override
    {
        const std::vector<std::string> tables = {"TUSERS", "TBACKUPS", "TROOTS", "TTIMERANGES"};
        std::vector<std::string> script = {
            "CREATE TABLE TTESTFAILCOMMIT (TABLENAME VARCHAR(31) NOT NULL)",
            "CREATE EXCEPTION ETESTCOMMIT 'commit refused by the test'",
            "CREATE TRIGGER TTESTCOMMIT ON TRANSACTION COMMIT AS BEGIN "
            "IF (EXISTS(SELECT 1 FROM TTESTFAILCOMMIT F WHERE "
            "RDB$GET_CONTEXT('USER_TRANSACTION', 'TOUCHED_' || F.TABLENAME) = '1')) THEN EXCEPTION ETESTCOMMIT; END",
            // A statement refused inside a command, after the command's first writes.
            "CREATE EXCEPTION ETESTREFUSE 'link refused by the test'",
            "CREATE TRIGGER TTESTREFUSELINK FOR TUSERSBACKUPS BEFORE INSERT AS BEGIN "
            "IF (EXISTS(SELECT 1 FROM TTESTFAILCOMMIT WHERE TABLENAME = 'REFUSE_LINK')) THEN EXCEPTION ETESTREFUSE; "
            "END",
        };
        for (const std::string& table : tables) {
            script.push_back(Format("CREATE TRIGGER TTESTTOUCH_%s FOR %s AFTER INSERT OR UPDATE OR DELETE AS BEGIN "
                                    "RDB$SET_CONTEXT('USER_TRANSACTION', 'TOUCHED_%s', '1'); END",
                                    table, table, table));
        }
        for (const std::string& statement : script) {
            Db.SetSQL(statement);
            Db.Execute();
        }
    }

    // One statement on the catalog from a connection of the test's own, committed.
    void Execute(const std::string& Sql)
    {
        auto driver = FSite->Catalog().NewDriver(-1, false);
        driver->SetSQL(Sql);
        driver->Execute();
        driver->EndTransactionAndDisconnect(kKsEndCommit);
    }

    int64_t Count(const std::string& Sql)
    {
        auto driver = FSite->Catalog().NewDriver(-1, false);
        driver->SetSQL(Sql);
        driver->Open();
        const int64_t count = driver->GetFieldInt64("N");
        driver->EndTransactionAndDisconnect(kKsEndRollback);
        return count;
    }

    bool IsInWindow(int64_t Moment)
    {
        SendQuery(Alice(), "IsInPassiveTimerange", FAliceSession,
                  {{"UserID", "-1"}, {"DateTime", std::to_string(Moment)}});
        return TKsStackBase::GetBoolProperty(ReadReply(Alice()), "InValidTimeRange", false, true);
    }

    // Alice's UpdateBackupInfos creating a backup named Name, linked to her; the reply is the
    // caller's to read.
    void SendNewBackup(const std::string& Name) { TKsUploadClient(Alice(), FAliceSession).SendCreateBackup(Name); }

    void ExpectInStep(TKsConnection& Connection)
    {
        TKsStackBase::SendQueryLine(Connection, "Echo", false, true, -1);
        EXPECT_TRUE(TKsStackBase::ReadEchoReply(Connection));
    }
};

TEST_F(TKsCommitFailureTest, AFailedCommitIsAnsweredAsAnErrorAndChangesNothing)
{
    struct TCase {
        std::string Command;
        std::string Table;          // whose change makes the commit fail
        std::function<void()> Send; // the command, by alice or root
        TKsConnection* Connection;
        std::string Rows;                    // SELECT COUNT(*) AS N of what the command would change
        std::function<std::string()> Memory; // what the server's memory shows of the change
    };
    // Alice's backup as an export of its settings alone: importing it makes a second backup.
    TKsExportBackupRequest exportRequest;
    exportRequest.BackupID = FAliceBackup;
    exportRequest.Options = 1;
    TKsAdminStack::WriteExportBackupRequest(Root(), FRootSession, exportRequest);
    TKsMemoryStream exported;
    ASSERT_TRUE(TKsAdminStack::ReadExportBackupResponse(Root(), exported));
    const std::string exportText = exported.AsString();
    const std::vector<TCase> cases = {
        {"UpdateUser", "TUSERS",
         [&] {
             TKsUserStruct user{};
             user.UserID = -1;
             CopyToCharArray(user.UserName, "carol");
             CopyToCharArray(user.PasswordHash, "C0FFEE");
             user.GroupID = FGroup;
             user.Rights = 0x3;
             SendRecord(Root(), "UpdateUser", FRootSession,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeUserStruct(user, M, -1); });
         },
         &Root(), "SELECT COUNT(*) AS N FROM TUSERS WHERE USERNAME = 'carol'",
         [&] { return std::to_string(FServer->TransactionUsers()->ExistsLogin("carol", "corp")); }},
        {"UpdateBackupInfos", "TBACKUPS", [&] { SendNewBackup("Fresh"); }, &Alice(),
         "SELECT COUNT(*) AS N FROM TBACKUPS WHERE BACKUPNAME = 'Fresh'", nullptr},
        {"UpdateRoot", "TROOTS",
         [&] {
             TKsRootOfBackupStruct root{};
             root.ID = -1;
             root.BackupID = FAliceBackup;
             CopyToCharArray(root.LocalPath, "C:\\Planned");
             SendRecord(Alice(), "UpdateRoot", FAliceSession,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeRootOfBackupStruct(root, M, -1); });
         },
         &Alice(), "SELECT COUNT(*) AS N FROM TROOTS WHERE LOCALPATH = 'C:\\Planned'", nullptr},
        {"DeleteBackup", "TBACKUPS",
         [&] {
             SendQuery(Alice(), "DeleteBackup", FAliceSession,
                       {{"BackupID", std::to_string(FAliceBackup)}, {"Detach", "1"}});
         },
         &Alice(), Format("SELECT 1 - COUNT(*) AS N FROM TBACKUPS WHERE ID = %d", FAliceBackup), nullptr},
        {"UpdateTimeRange", "TTIMERANGES",
         [&] {
             TKsTimeRangeStruct range{};
             range.ID = -1;
             range.UserID = FAlice;
             range.Day = 0x7F;
             range.StartHour = 8 * 3600;
             range.EndHour = 18 * 3600;
             SendRecord(Alice(), "UpdateTimeRange", FAliceSession,
                        [&](TKsMessage& M) { TKsGatewayStack::EncodeTimeRangeStruct(range, M, -1); });
         },
         &Alice(), "SELECT COUNT(*) AS N FROM TTIMERANGES",
         [&] { return std::to_string(IsInWindow(kMonday10)) + std::to_string(IsInWindow(kMonday10 + 10 * 3600)); }},
        // A reply followed by a stream: both wait for the commit, and both go when it fails.
        {"ImportBackup", "TBACKUPS",
         [&] {
             TKsImportBackupRequest request;
             request.ParentUserID = FAlice;
             request.NewAccessStrKeys = FStorage;
             request.Options = 1;
             TKsAdminStack::WriteImportBackupRequest(Root(), FRootSession, request);
             TKsMemoryStream text(std::vector<uint8_t>(exportText.begin(), exportText.end()));
             ASSERT_TRUE(TKsStackBase::SendStream(Root(), text, true, 0));
         },
         &Root(), "SELECT COUNT(*) - 1 AS N FROM TBACKUPS", nullptr},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Command);
        const std::string memoryBefore = test.Memory ? test.Memory() : "";
        Execute(Format("INSERT INTO TTESTFAILCOMMIT (TABLENAME) VALUES ('%s')", test.Table));
        test.Send();
        const TKsErrorReply error = ReadErrorReply(*test.Connection);
        EXPECT_EQ(error.Code, 500);
        EXPECT_NE(error.Text.find("commit refused by the test"), std::string::npos) << error.Text;
        Execute("DELETE FROM TTESTFAILCOMMIT");
        EXPECT_EQ(Count(test.Rows), 0);
        if (test.Memory) {
            EXPECT_EQ(test.Memory(), memoryBefore);
        }
        ExpectInStep(*test.Connection);
    }
}

// A command refused after part of its catalog work keeps none of it: here a new backup whose
// link to its owner was refused.
TEST_F(TKsCommitFailureTest, ACommandRefusedHalfwayKeepsNothingOfItsWork)
{
    Execute("INSERT INTO TTESTFAILCOMMIT (TABLENAME) VALUES ('REFUSE_LINK')");
    SendNewBackup("Halfway");
    EXPECT_NE(ReadErrorReply(Alice()).Code, 0);
    Execute("DELETE FROM TTESTFAILCOMMIT");
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TBACKUPS WHERE BACKUPNAME = 'Halfway'"), 0);
    ExpectInStep(Alice());
}

TEST_F(TKsCommitFailureTest, TheReplyOfACommandLeavesOnlyOnceItsChangeIsCommitted)
{
    // Another session reads the change as soon as the answer came: the commit came first.
    TKsUserStruct user{};
    user.UserID = -1;
    CopyToCharArray(user.UserName, "dave");
    CopyToCharArray(user.PasswordHash, "D0D0");
    user.GroupID = FGroup;
    user.Rights = 0x3;
    SendRecord(Root(), "UpdateUser", FRootSession,
               [&](TKsMessage& M) { TKsGatewayStack::EncodeUserStruct(user, M, -1); });
    EXPECT_GT(ReadId(Root(), "UserID"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TUSERS WHERE USERNAME = 'dave'"), 1);
    EXPECT_TRUE(FServer->TransactionUsers()->ExistsLogin("dave", "corp"));
}

} // namespace
