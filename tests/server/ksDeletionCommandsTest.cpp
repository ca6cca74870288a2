// DeleteRoot and DeleteBackup over TCP on content uploaded as a client would: the catalog
// rows and the stored files go, a detached backup leaves its folder, the last root's
// deletion marks the backup Cleared, and the refusals (rights, ownership, unknown ids, a
// backup in use) delete nothing.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ksAdminContentFixture.h"
#include "ksBackupStack.h"
#include "ksBlockStack.h"
#include "ksClock.h"
#include "ksMd5.h"
#include "ksServerFixture.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

// Each test logs in over its own connection, uploads content, sends delete commands and reads the
// answer to each before sending the next on that connection. The outcome is then checked from
// outside the command: catalog rows through Db(), files on disk through StoredFiles and BackupDir,
// and in some tests the server's log.
class TKsDeletionCommandsTest : public TKsAdminContentTest {};

// Only sends the command. The caller must read the answer with ReadOk or ReadErrorReply, or the
// next read on this connection would take this answer for its own.
void DeleteBackup(TKsTestLogin& Login, int64_t BackupId, bool Detach)
{
    SendQuery(*Login, "DeleteBackup", Login.Session,
              {{"BackupID", std::to_string(BackupId)}, {"Detach", Detach ? "1" : "0"}});
}

// Sends without reading, like DeleteBackup, so the same call serves both the accepted and the
// refused cases.
void DeleteRoot(TKsTestLogin& Login, int64_t RootId)
{
    SendQuery(*Login, "DeleteRoot", Login.Session, {{"RootID", std::to_string(RootId)}});
}

TEST_F(TKsDeletionCommandsTest, ABackupDeletedLosesItsRowsAndItsFolderUnlessDetached)
{
    // Both passes lose the catalog rows; only the disk differs. Without detach the folder and its
    // 3 files go, with detach the folder stays and still holds all 3.
    for (const bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "deleted");
        TKsTestLogin alice = Login("alice");
        int64_t rootId = -1;
        const int64_t backupId = BackupWithFiles(alice, detach ? "Kept" : "Gone", 3, &rootId);
        ASSERT_EQ(StoredFiles(backupId).size(), 3u);

        DeleteBackup(alice, backupId, detach);
        ReadOk(*alice);
        EXPECT_FALSE(Db().BackupExists(backupId));
        EXPECT_FALSE(Db().RootExists(rootId));
        EXPECT_EQ(std::filesystem::exists(BackupDir(backupId)), detach);
        EXPECT_EQ(StoredFiles(backupId).size(), detach ? 3u : 0u);
        EXPECT_TRUE(LogHas(Format("Backup #%d deleted by the user.", backupId)));
        EXPECT_TRUE(LogHas(Format("Backup #%d deleted by the peer.", backupId)));
    }
}

TEST_F(TKsDeletionCommandsTest, DeletingTheLastRootMarksTheBackupCleared)
{
    TKsTestLogin alice = Login("alice");
    int64_t firstRoot = -1;
    // The roots get different file counts, 2 and 3, so the totals tell which root's files went: 5
    // before, 3 after the first root is deleted, none after the second.
    const int64_t backupId = BackupWithFiles(alice, "Two roots", 2, &firstRoot);
    TKsUploadClient client(*alice, alice.Session);
    const int64_t secondRoot = client.AddRoot(backupId, "D:\\More");
    client.UploadSmallFiles(backupId, secondRoot, 3, "more");
    ASSERT_EQ(StoredFiles(backupId).size(), 5u);

    DeleteRoot(alice, firstRoot);
    ReadOk(*alice);
    EXPECT_FALSE(Db().RootExists(firstRoot));
    EXPECT_EQ(StoredFiles(backupId).size(), 3u);
    EXPECT_EQ(Db().CountFilesOfBackup(backupId), 3);
    TKsBackupStruct record{};
    Db().GetBackupInfo(record, backupId);
    // One root is left, so the backup must not be marked yet.
    EXPECT_FALSE(record.Cleared);

    DeleteRoot(alice, secondRoot);
    ReadOk(*alice);
    EXPECT_TRUE(StoredFiles(backupId).empty());
    // The backup's own row outlives its last root, so it can still be read here; the record is
    // filled again because the earlier read predates the second deletion.
    Db().GetBackupInfo(record, backupId);
    EXPECT_TRUE(record.Cleared);
    EXPECT_TRUE(LogHas(Format("Root #%d deleted by the peer.", secondRoot)));
}

TEST_F(TKsDeletionCommandsTest, RefusedDeletionsLeaveEverything)
{
    TKsTestLogin alice = Login("alice");
    TKsTestLogin bob = Login("bob");
    TKsTestLogin carol = Login("carol");
    int64_t bobRoot = -1;
    const int64_t bobBackup = BackupWithFiles(bob, "Bob's", 2, &bobRoot);
    const int64_t carolBackup = BackupWithFiles(carol, "Carol's", 1);

    // Root chooses the command, and with it whether Id is a root's or a backup's id.
    struct TCase {
        const char* Name;
        TKsTestLogin* Who;
        bool Root;
        int64_t Id;
        int Code;
    };
    // Carol owns the backup she tries to delete, so her 559 comes from the missing right and not
    // from ownership, which answers 568. An id that matches no root gets its own code, 566.
    const TCase cases[] = {
        {"another user's backup", &alice, false, bobBackup, 568},
        {"another user's root", &alice, true, bobRoot, 568},
        {"an unknown root", &alice, true, 999999, 566},
        {"without the delete right", &carol, false, carolBackup, 559},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Root) {
            DeleteRoot(*c.Who, c.Id);
        } else {
            DeleteBackup(*c.Who, c.Id, false);
        }
        // The first star reaches the login behind the pointer, the second its connection.
        EXPECT_EQ(ReadErrorReply(**c.Who).Code, c.Code);
    }
    // Checked after the whole loop, so a deletion carried out in spite of its error reply would
    // show here.
    EXPECT_TRUE(Db().BackupExists(bobBackup));
    EXPECT_TRUE(Db().RootExists(bobRoot));
    EXPECT_TRUE(Db().BackupExists(carolBackup));
    EXPECT_EQ(StoredFiles(bobBackup).size(), 2u);

    // A backup with a client transaction open is refused as in use; the session answers on.
    TKsUploadClient bobClient(*bob, bob.Session);
    // An open transaction is enough to hold the backup; nothing is uploaded in it.
    bobClient.StartTransaction(bobBackup);
    TKsTestLogin root = Login("root");
    DeleteBackup(root, bobBackup, false);
    // Root has the right to delete this backup, as the accepted deletion further down shows, so
    // this refusal is due to Bob's transaction alone.
    const TKsErrorReply inUse = ReadErrorReply(*root);
    EXPECT_EQ(inUse.Code, 500);
    EXPECT_EQ(inUse.Text, "Backup currently in use.");
    DeleteRoot(root, bobRoot);
    EXPECT_EQ(ReadErrorReply(*root).Code, 500);
    // Ends the transaction that holds the backup; the administrator's deletion below depends on
    // it.
    bobClient.Rollback();
    EXPECT_EQ(StoredFiles(bobBackup).size(), 2u);
    EXPECT_TRUE(Db().RootExists(bobRoot));

    // The administrator, once the transaction is over, deletes any backup.
    DeleteBackup(root, bobBackup, false);
    ReadOk(*root);
    EXPECT_FALSE(Db().BackupExists(bobBackup));
    EXPECT_FALSE(std::filesystem::exists(BackupDir(bobBackup)));
}

TEST_F(TKsDeletionCommandsTest, AReadOnlyBackupKeepsItsRootsButCanBeDetached)
{
    TKsTestLogin alice = Login("alice");
    int64_t rootId = -1;
    const int64_t backupId = BackupWithFiles(alice, "Locked", 2, &rootId);
    {
        TKsServerDbDriver& db = Db();
        // The flag is written straight to the catalog, not through a server command, and must be
        // committed before other connections can see it.
        db.SetBackupReadOnly(true, backupId);
        db.CommitAndRestart();
    }
    // The row changed without the server taking part, so anything it cached about the backup
    // beforehand could still show it as writable.
    FServer->ClearCatalogCache();

    DeleteRoot(alice, rootId);
    EXPECT_EQ(ReadErrorReply(*alice).Code, 539);
    DeleteBackup(alice, backupId, false);
    EXPECT_EQ(ReadErrorReply(*alice).Code, 539);
    EXPECT_TRUE(Db().RootExists(rootId));
    EXPECT_EQ(StoredFiles(backupId).size(), 2u);

    // Same user and same backup as the refused call above; only the detach flag differs. The rows
    // go while both files stay on disk.
    DeleteBackup(alice, backupId, true);
    ReadOk(*alice);
    EXPECT_FALSE(Db().BackupExists(backupId));
    EXPECT_EQ(StoredFiles(backupId).size(), 2u);
}

TEST_F(TKsDeletionCommandsTest, DeletionsRefusedBesideAnUploadLeaveItsIncomingFileAlone)
{
    TKsTestLogin alice = Login("alice");
    int64_t rootId = -1;
    const int64_t backupId = BackupWithFiles(alice, "Busy", 1, &rootId);
    TKsUploadClient client(*alice, alice.Session);
    client.StartTransaction(backupId);
    client.SetCurrentRoot(rootId);

    // An upload left after its first block: the server writes it into an incoming file.
    const std::vector<std::vector<uint8_t>> blocks = {std::vector<uint8_t>(70000, 'a'),
                                                      std::vector<uint8_t>(30000, 'b')};
    TKsPutFileInfos infos;
    infos.Item.RelativePath = "big.bin";
    infos.Item.FileHash = Md5OfBuffer(blocks[0].data(), blocks[0].size());
    infos.Item.Size = 100000;
    infos.Item.Modification = Now();
    TKsBackupStack::WritePutFileRequest(*alice, alice.Session, 1, 1, infos, -1, false);
    TKsPutFileReply reply;
    TKsBackupStack::ReadPutFileResponse(*alice, reply);
    ASSERT_EQ(reply.PutType, TKsPutType::SendFile);
    TKsBlockStack::WriteFileHeader(*alice, TKsUploadClient::kBlockSize, alice.Session);
    // Sends one block in the protocol's order: header, wait for the go-ahead, then data. The
    // last-block flag is true for index 1 only, since 1 + 1 equals the 2 blocks. A failed ASSERT
    // in here leaves the lambda, not the test.
    auto sendBlock = [&](size_t Index) {
        const std::vector<uint8_t>& block = blocks[Index];
        const auto size = static_cast<int32_t>(block.size());
        ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(*alice, size, Index + 1 == blocks.size(),
                                                    Md5OfBuffer(block.data(), block.size()), size));
        TKsBlockStack::ReadGoAhead(*alice);
        ASSERT_TRUE(TKsBlockStack::SendBlockData(*alice, block.data(), block.size()));
    };
    // From here Alice's connection is in the middle of a file, so the deletions have to come from
    // another session.
    sendBlock(0);

    TKsTestLogin root = Login("root");
    DeleteBackup(root, backupId, false);
    const TKsErrorReply backupRefused = ReadErrorReply(*root);
    EXPECT_EQ(backupRefused.Code, 500);
    EXPECT_EQ(backupRefused.Text, "Backup currently in use.");
    DeleteRoot(root, rootId);
    EXPECT_EQ(ReadErrorReply(*root).Text, "Backup currently in use.");

    // Completing the file after both refusals shows that the upload was not disturbed. The answer
    // read next is for the whole file, and only then is the transaction committed.
    sendBlock(1);
    ReadOk(*alice);
    client.Commit();

    // The file comes back whole.
    client.StartTransaction(backupId, tkRestore);
    client.SetCurrentRoot(rootId);
    TKsVersionsListParams params;
    // A moment past the present, so that the version just committed falls within the requested
    // date.
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(*alice, alice.Session, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(*alice, items);
    // The root also holds the file uploaded at the start, so the version is searched by path; -1
    // remains if it is not listed.
    int64_t versionId = -1;
    for (const TKsFileVersionItem& item : items) {
        if (item.RelativePath == "big.bin") {
            versionId = item.VersionID;
        }
    }
    ASSERT_NE(versionId, -1);
    TKsBackupStack::WriteGetFileRequest(*alice, alice.Session, versionId, 0);
    TKsGetFileResponse response;
    TKsBlockStack::ReadGetFileResponse(*alice, response);
    ASSERT_EQ(response.BlocksCount, 2);
    // The roles are now reversed: the client reads each header, gives the go-ahead and receives
    // the data. The blocks must match in order, 70000 bytes of 'a' sent before the refusals, then
    // 30000 of 'b' sent after them.
    for (const std::vector<uint8_t>& block : blocks) {
        std::string hash;
        int32_t original = 0;
        int32_t size = 0;
        bool last = false;
        ASSERT_TRUE(TKsBlockStack::ReadBlockHeader(*alice, hash, original, size, last));
        TKsBlockStack::WriteGoAhead(*alice);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        size_t received = data.size();
        ASSERT_TRUE(TKsBlockStack::ReceiveBlockData(*alice, data.data(), received));
        EXPECT_EQ(data, block);
    }
    client.Rollback();
}

} // namespace
