// The commit of a backup transaction makes its stored files durable before the catalog names
// them: the transaction files take their stored names, one sync of the storage puts them on
// the disk, and only then does the catalog commit; a sync that fails fails the commit, which
// the client is told, and the catalog names none of the files.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksExceptions.h"
#include "ksStorageSync.h"
#include "ksText.h"
#include "ksUploadClient.h"

namespace {

// The storage's syncs go through Proc while the object lives.
class TKsSyncSeam {
public:
    explicit TKsSyncSeam(TKsStorageSyncProc Proc) { SetStorageSyncProc(std::move(Proc)); }
    ~TKsSyncSeam() { SetStorageSyncProc(nullptr); }
    TKsSyncSeam(const TKsSyncSeam&) = delete;
    TKsSyncSeam& operator=(const TKsSyncSeam&) = delete;
};

class TKsDurableCommitTest : public TKsAdminContentTest {
protected:
    // Versions of the backup that the catalog holds, read by a connection of the test's own.
    int64_t CommittedVersions(int64_t BackupId)
    {
        auto driver = FSite->Catalog().NewDriver(-1, false);
        driver->SetSQL(Format("SELECT COUNT(*) AS N FROM TVERSIONS V JOIN TFILES F ON F.ID = V.FILEID "
                              "JOIN TROOTS R ON R.ID = F.ROOTID WHERE R.BACKUPID = %d",
                              BackupId));
        driver->Open();
        const int64_t count = driver->GetFieldInt64("N");
        driver->EndTransactionAndDisconnect(kKsEndRollback);
        return count;
    }

    void PutThreeFiles(TKsUploadClient& Client, int64_t BackupId, int64_t RootId)
    {
        Client.StartTransaction(BackupId);
        Client.SetCurrentRoot(RootId);
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            const std::string text = std::string("content of ") + name;
            ASSERT_TRUE(Client.PutFile(name, {std::vector<uint8_t>(text.begin(), text.end())}));
        }
    }
};

TEST_F(TKsDurableCommitTest, TheStoredFilesAreSyncedAfterTheirRenamesAndBeforeTheCatalogCommits)
{
    TKsTestLogin alice = Login("alice");
    TKsUploadClient client(*alice, alice.Session);
    const int64_t backup = client.CreateBackup("Docs");
    const int64_t root = client.AddRoot(backup, "C:\\Docs");
    PutThreeFiles(client, backup, root);

    std::atomic<int> syncs{0};
    size_t storedAtSync = 0;
    int64_t versionsAtSync = -1;
    {
        TKsSyncSeam seam([&](TKsSyncKind Kind, const std::string& Path, std::string& Error) {
            if (Kind == TKsSyncKind::FileSystem && syncs++ == 0) {
                storedAtSync = StoredFiles(backup).size();
                versionsAtSync = CommittedVersions(backup);
            }
            return KsSyncNow(Kind, Path, Error);
        });
        client.Commit();
    }
    EXPECT_EQ(syncs.load(), 1);
    EXPECT_EQ(storedAtSync, 3u);  // renamed before the sync
    EXPECT_EQ(versionsAtSync, 0); // the catalog had not committed yet
    EXPECT_EQ(CommittedVersions(backup), 3);
}

TEST_F(TKsDurableCommitTest, AFailedSyncFailsTheCommitAndTheCatalogNamesNoFile)
{
    TKsTestLogin alice = Login("alice");
    TKsUploadClient client(*alice, alice.Session);
    const int64_t backup = client.CreateBackup("Docs");
    const int64_t root = client.AddRoot(backup, "C:\\Docs");
    PutThreeFiles(client, backup, root);
    {
        TKsSyncSeam seam([](TKsSyncKind Kind, const std::string& Path, std::string& Error) {
            if (Kind == TKsSyncKind::FileSystem) {
                Error = "the disk went away";
                return false;
            }
            return KsSyncNow(Kind, Path, Error);
        });
        try {
            client.Commit();
            ADD_FAILURE() << "the commit was reported as a success";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 560);
        }
    }
    EXPECT_EQ(CommittedVersions(backup), 0);
    EXPECT_TRUE(LogHas("cannot make the stored files durable (the disk went away)"));

    // The session goes on: the same files commit once the disk is back.
    PutThreeFiles(client, backup, root);
    client.Commit();
    EXPECT_EQ(CommittedVersions(backup), 3);
}

} // namespace
