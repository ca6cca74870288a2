// A backup marked read-only by LockBackup refuses backup transactions over TCP whatever the
// session that asks read of the backup before or after the lock, and takes them again once
// unlocked; restores go on.

#include <string>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksBackupStack.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksValidatorRecords.h"

namespace {

class TKsReadOnlyBackupTest : public TKsAdminContentTest {
protected:
    // What a console or client reads of a backup before it starts: its details, programs and
    // extended record (each cached by the server).
    static void ReadBackup(TKsTestLogin& Login, int64_t BackupId)
    {
        const std::string id = std::to_string(BackupId);
        SendQuery(*Login, "GetBackupProgramsList", Login.Session, {{"BackupID", id}});
        TKsBackupProgramStructs programs;
        TKsGatewayStack::ReadGetBackupProgramsListResponse(*Login, programs);
        SendQuery(*Login, "GetBackupInfos", Login.Session, {{"BackupID", id}});
        TKsMessage reply;
        TKsStackBase::ReadResponse(*Login, reply);
        SendQuery(*Login, "GetBackupInfosExt", Login.Session, {{"BackupID", id}, {"UserID", "-1"}});
        TKsStackBase::ReadResponse(*Login, reply);
    }

    static void Lock(TKsTestLogin& Login, int64_t BackupId, bool Locked)
    {
        SendQuery(
            *Login, "LockBackup", Login.Session,
            {{"BackupID", std::to_string(BackupId)}, {"UserID", "-1"}, {"Options", "1"}, {"Lock", Locked ? "1" : "0"}});
        ReadOk(*Login);
    }
};

TEST_F(TKsReadOnlyBackupTest, ALockedBackupRefusesBackupTransactionsWhateverTheSessionReadBefore)
{
    TKsTestLogin alice = Login("alice");
    TKsTestLogin root = Login("root");
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "read, then locked" : "locked, then read");
        int64_t rootId = -1;
        const int64_t backupId = BackupWithFiles(alice, readFirst ? "Read first" : "Locked first", 1, &rootId);
        if (readFirst) {
            ReadBackup(alice, backupId);
            TKsBackupStruct before{};
            Db().GetBackupInfo(before, backupId);
            Lock(root, backupId, true);
            // A session whose catalog snapshot is older than the lock may cache the backup's
            // record again after the lock dropped it: the shared cache then holds the
            // unlocked copy.
            FServer->CacheEngine().PutBackupInfo(before);
        } else {
            Lock(root, backupId, true);
            ReadBackup(alice, backupId);
        }
        TKsUploadClient client(*alice, alice.Session);
        try {
            client.StartTransaction(backupId, tkBackup);
            ADD_FAILURE() << "a backup transaction was admitted on a read-only backup";
            client.Rollback();
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 539);
        }
        // Restores are what a locked backup is kept for.
        client.StartTransaction(backupId, tkRestore);
        client.Rollback();

        Lock(root, backupId, false);
        client.StartTransaction(backupId, tkBackup);
        client.SetCurrentRoot(rootId);
        ASSERT_TRUE(client.PutFile("after.txt", {{'o', 'k'}}));
        client.Commit();
        EXPECT_EQ(Db().CountFilesOfBackup(backupId), 2);
    }
}

} // namespace
