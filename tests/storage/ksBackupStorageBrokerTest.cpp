/*
 * Runs a storage broker through whole transactions on a temporary backup folder and checks the
 * files on disk, the return values and the log. An upload starts as a numbered incoming file,
 * becomes a transaction file under its storage id when validated, and takes its stored name in
 * StoreValidated or Commit. Deletions are only queued until Commit, so a rollback can still keep
 * the old files. Freeing a broker that was not committed rolls it back. Many tests depend on that
 * order, and on no existing file being written over.
 */
#include "ksBackupStorageBroker.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "ksStoragePaths.h"
#include "ksStorageTestHelpers.h"
#include "ksTempFolder.h"
#include "ksText.h"

namespace fs = std::filesystem;

namespace {

// The system's text for an error number, as the broker logs it beside its own text.
std::string Cause(int Error)
{
    return std::generic_category().message(Error);
}

// Dir is built from Temp, so Temp has to be declared before it. Tests create the broker after the
// fixture; it is then destroyed first, while the folder and the log that its rollback may use
// still exist.
struct TBrokerFixture {
    TKsTempFolder Temp;
    TKsLogRecorder Log;
    std::string Dir = Temp.File("BW_7");

    std::unique_ptr<TKsBackupStorageBroker> Make(uint8_t Kind = tkBackup)
    {
        return std::make_unique<TKsBackupStorageBroker>(Log.Logger(), Kind, 7, 7, "Docs", "W", Dir);
    }
    // These three paths are the stages of one upload: Incoming goes by the number the broker hands
    // out, Validated and Stored by the storage id.
    std::string Stored(int64_t Id) const { return GetStorageDir(Dir) + "/" + GetStoredRelativeName(Id); }
    std::string Validated(int64_t Id) const { return GetStorageDir(Dir) + "/" + GetTransactionRelativeName(Id); }
    std::string Incoming(int64_t N) const { return GetStorageDir(Dir) + "/" + GetIncomingTempName(N); }
    void PutStored(int64_t Id, const std::string& Text)
    {
        // The file is written past the broker, so it stands for one that was there before the
        // transaction. Its sub-folder depends on the id and may not exist yet.
        fs::create_directories(fs::path(Stored(Id)).parent_path());
        WriteTextFile(Stored(Id), Text);
    }
    // An incoming file of Text validated as StorageId.
    void Validate(TKsBackupStorageBroker& Broker, int64_t StorageId, const std::string& Text)
    {
        int64_t incoming = 0;
        TKsStoredFileInfo info = EmptyStoredFileInfo();
        // A value other than 0 proves that CreateIncomingFile clears the field itself.
        info.Reserved = 9;
        std::unique_ptr<TKsFileStream> file;
        ASSERT_TRUE(Broker.CreateIncomingFile(incoming, info, file, EmptyAlgorithmField()));
        EXPECT_EQ(info.Reserved, 0);
        file->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
        // The stream has to be closed before the file is moved, so that its bytes are written and
        // no handle is left on the old name.
        file.reset();
        ASSERT_TRUE(fs::exists(Incoming(incoming)));
        ASSERT_TRUE(Broker.FinishIncoming(TKsBackupStorageBroker::kFinishValidate, StorageId, incoming));
        EXPECT_FALSE(fs::exists(Incoming(incoming)));
    }
};

} // namespace

TEST(BackupStorageBrokerTest, PrepareMakesTheFolderAndRemovesBrokenFiles)
{
    TBrokerFixture f;
    fs::create_directories(GetStorageDir(f.Dir) + "/~old/keep");
    // Three cases for the clean-up: an incoming file at the top, a file beginning with "~" inside
    // a sub-folder, and an ordinary name inside a folder that itself begins with "~".
    WriteTextFile(f.Incoming(1), "x");
    WriteTextFile(GetStorageDir(f.Dir) + "/~old/~a.part", "x");
    WriteTextFile(GetStorageDir(f.Dir) + "/~old/b.part", "x");
    f.PutStored(3, "s");

    // A broker made for a restore must change nothing in the folder: the broken file stays and no
    // backupinfos.bsys is written.
    auto restore = f.Make(tkRestore);
    EXPECT_TRUE(fs::exists(f.Incoming(1)));
    EXPECT_FALSE(fs::exists(f.Dir + "/backupinfos.bsys"));
    restore.reset();

    // A backup broker prepares the folder as it is constructed. It looks at the name of each file,
    // not of its folder, which is why "~old/b.part" survives while "~old/~a.part" goes.
    auto broker = f.Make();
    EXPECT_TRUE(fs::is_directory(GetSystemDir(f.Dir)));
    EXPECT_FALSE(fs::exists(f.Incoming(1)));
    EXPECT_FALSE(fs::exists(GetStorageDir(f.Dir) + "/~old/~a.part"));
    EXPECT_TRUE(fs::exists(GetStorageDir(f.Dir) + "/~old/b.part"));
    EXPECT_TRUE(fs::exists(f.Stored(3)));
    std::string writer;
    std::string name;
    int64_t id = 0;
    ASSERT_TRUE(ReadBackupInfos(f.Dir, writer, id, name));
    EXPECT_EQ(writer, "W");
    EXPECT_EQ(id, 7);
    EXPECT_EQ(name, "Docs");
}

TEST(BackupStorageBrokerTest, CommitTurnsValidatedFilesIntoStoredOnes)
{
    TBrokerFixture f;
    auto broker = f.Make();
    f.PutStored(1, "old");
    f.Validate(*broker, 1234567, "new");
    EXPECT_TRUE(fs::exists(f.Validated(1234567)));
    // Marking only queues the id. The file has to exist now, but it is removed no earlier than the
    // commit.
    EXPECT_TRUE(broker->MarkFileForDeletion(1));

    EXPECT_TRUE(broker->Commit());
    EXPECT_TRUE(broker->IsTerminated());
    EXPECT_EQ(ReadTextFile(f.Stored(1234567)), "new");
    EXPECT_FALSE(fs::exists(f.Validated(1234567)));
    EXPECT_FALSE(fs::exists(f.Stored(1)));

    // A terminated transaction stays closed: a second Commit is logged and refused, and a Rollback
    // is refused as well, so it cannot touch files already stored.
    EXPECT_FALSE(broker->Commit());
    EXPECT_TRUE(f.Log.Contains("Storage error for backup #7: cannot commit an already terminated transaction."));
    EXPECT_FALSE(broker->Rollback());
}

TEST(BackupStorageBrokerTest, StoreValidatedRenamesBeforeTheDeletions)
{
    TBrokerFixture f;
    auto broker = f.Make();
    f.PutStored(1, "old");
    f.Validate(*broker, 2, "new");
    ASSERT_TRUE(broker->MarkFileForDeletion(1));

    std::vector<std::pair<TKsCommitStep, int64_t>> steps;
    // The probe reports each finished step with its storage id, which shows the order of the work
    // and not just its result.
    broker->SetCommitProbe([&](TKsCommitStep Step, int64_t Id) { steps.emplace_back(Step, Id); });
    // StoreValidated is the first half of a commit. It gives new files their stored names but
    // deletes nothing and leaves the transaction open, so old and new versions exist side by side
    // until Commit.
    EXPECT_TRUE(broker->StoreValidated());
    EXPECT_EQ(ReadTextFile(f.Stored(2)), "new");
    EXPECT_TRUE(fs::exists(f.Stored(1)));
    EXPECT_FALSE(broker->IsTerminated());

    EXPECT_TRUE(broker->Commit());
    EXPECT_FALSE(fs::exists(f.Stored(1)));
    EXPECT_EQ(ReadTextFile(f.Stored(2)), "new");
    // File 2 appears once: the later Commit finds no validated file left in the queue and only
    // carries out the deletion of 1.
    const std::vector<std::pair<TKsCommitStep, int64_t>> expected = {{TKsCommitStep::Stored, 2},
                                                                     {TKsCommitStep::Deleted, 1}};
    EXPECT_EQ(steps, expected);
}

TEST(BackupStorageBrokerTest, RollbackKeepsMarkedStoredFiles)
{
    TBrokerFixture f;
    auto broker = f.Make();
    f.PutStored(1, "old");
    f.Validate(*broker, 5, "new");
    ASSERT_TRUE(broker->MarkFileForDeletion(1));
    // Rollback removes the transaction file and drops the deletion mark, so file 1 keeps its old
    // content.
    EXPECT_TRUE(broker->Rollback());
    EXPECT_TRUE(broker->IsTerminated());
    EXPECT_FALSE(fs::exists(f.Validated(5)));
    EXPECT_FALSE(fs::exists(f.Stored(5)));
    EXPECT_EQ(ReadTextFile(f.Stored(1)), "old");
}

TEST(BackupStorageBrokerTest, FreedWithoutCommitRollsBack)
{
    TBrokerFixture f;
    auto broker = f.Make();
    f.Validate(*broker, 5, "new");
    // The destructor has to roll back by itself, or a session that ends early would leave
    // transaction files behind.
    broker.reset();
    EXPECT_FALSE(fs::exists(f.Validated(5)));
    EXPECT_FALSE(fs::exists(f.Stored(5)));
}

TEST(BackupStorageBrokerTest, CommitWithAMissingValidatedFile)
{
    TBrokerFixture f;
    auto broker = f.Make();
    f.PutStored(1, "old");
    f.Validate(*broker, 5, "five");
    f.Validate(*broker, 6, "six");
    ASSERT_TRUE(broker->MarkFileForDeletion(1));
    // The transaction file is taken away behind the broker's back while id 5 is still queued.
    fs::remove(f.Validated(5));

    // One missing file does not stop the rest: 6 is stored and 1 is deleted, but the result is
    // false and the transaction does not count as terminated.
    EXPECT_FALSE(broker->Commit());
    EXPECT_FALSE(broker->IsTerminated());
    EXPECT_EQ(ReadTextFile(f.Stored(6)), "six");
    EXPECT_FALSE(fs::exists(f.Stored(1)));
    EXPECT_TRUE(f.Log.Contains("Storage error for backup #7: cannot validate storage file \"" + f.Validated(5) +
                               "\", the file does not exists: " + Cause(ENOENT) + "."));
    broker.reset(); // the queues are empty: nothing more goes
    EXPECT_EQ(ReadTextFile(f.Stored(6)), "six");
}

TEST(BackupStorageBrokerTest, ClearingTheContent)
{
    TBrokerFixture f;
    auto broker = f.Make(tkReinitialise);
    f.PutStored(1, "old");
    f.Validate(*broker, 5, "new");
    // Clearing takes precedence over the queues. Id 5 is validated and still not renamed; it goes
    // with the whole storage folder at Commit. The backupinfos.bsys file lies outside that folder
    // and stays.
    EXPECT_TRUE(broker->MarkContentForClearing());
    EXPECT_TRUE(broker->StoreValidated()); // nothing to rename: everything goes
    EXPECT_TRUE(broker->Commit());
    EXPECT_FALSE(fs::exists(GetStorageDir(f.Dir)));
    EXPECT_TRUE(fs::exists(f.Dir + "/backupinfos.bsys"));
}

TEST(BackupStorageBrokerTest, FailuresAreLogged)
{
    TBrokerFixture f;
    auto broker = f.Make();
    // Incoming number 9 was never created, so reverting and validating it both fail, each with its
    // own text.
    EXPECT_FALSE(broker->FinishIncoming(TKsBackupStorageBroker::kFinishRevert, 0, 9));
    EXPECT_FALSE(broker->FinishIncoming(TKsBackupStorageBroker::kFinishValidate, 3, 9));
    // An unknown finish code is refused without a log line, so it has no entry in the expected
    // list below.
    EXPECT_FALSE(broker->FinishIncoming(7, 3, 9));
    EXPECT_FALSE(broker->MarkFileForDeletion(4));
    // A system file that is not there is no failure; one that cannot be removed (a folder
    // holding a file in its place) is.
    EXPECT_TRUE(broker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileContent));
    EXPECT_TRUE(broker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileMetadata));
    for (const std::string& path : {GetBackupFatFilePath(f.Dir), GetBackupMetadataFilePath(f.Dir)}) {
        fs::create_directories(path);
        WriteTextFile(path + "/inside", "x");
    }
    EXPECT_FALSE(broker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileContent));
    EXPECT_FALSE(broker->DeleteSystemFile(TKsBackupStorageBroker::kSystemFileMetadata));
    // The folders are removed again so that nothing blocks the system files when the broker is
    // freed.
    fs::remove_all(GetBackupFatFilePath(f.Dir));
    fs::remove_all(GetBackupMetadataFilePath(f.Dir));
    std::unique_ptr<TKsFileStream> file;
    EXPECT_FALSE(broker->OpenStoredFile(TKsFileStream::Mode::OpenRead, EmptyStoredFileInfo(), file, 4));
    // A system file that cannot be opened gives false but adds no log line, so the last line is
    // still the one about stored file 4.
    EXPECT_FALSE(broker->OpenSystemFile(1, TKsFileStream::Mode::OpenRead, file));

    const std::string prefix = "Storage error for backup #7: ";
    const std::vector<std::string> expected = {
        prefix + "cannot revert unvalidated incoming file \"" + f.Incoming(9) + "\": " + Cause(ENOENT) + ".",
        prefix + "cannot validate incoming file \"" + f.Incoming(9) + "\" (file not exists).",
        prefix + "cannot mark the file \"" + f.Stored(4) + "\" to be deleted (file not found).",
        "Storage error: cannot delete backup FAT file",
        "Storage error: cannot delete backup metadata file",
    };
    const std::vector<std::string> lines = f.Log.Lines();
    // Eight calls above returned false but only six logged: the unknown finish code and the system
    // file that could not be opened stay silent.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]);
    }
    // Only the start is compared, since the text in the brackets is the system's or the stream's
    // own. Searching backwards from position 0 can match nowhere but at the start.
    EXPECT_EQ(lines.back().rfind(prefix + "cannot open file \"" + f.Stored(4) + "\" (", 0), 0u) << lines.back();
    for (int level : f.Log.Levels()) {
        EXPECT_EQ(level, 3);
    }

    f.PutStored(4, "s");
    // The same call succeeds once the file is there, so its absence was the only reason for the
    // failure above.
    EXPECT_TRUE(broker->OpenStoredFile(TKsFileStream::Mode::OpenRead, EmptyStoredFileInfo(), file, 4));
}

TEST(BackupStorageBrokerTest, AnIncomingFileThatCannotBeMovedIsDeletedAtOnce)
{
    TBrokerFixture f;
    auto broker = f.Make();
    // A folder in the T file's place: nothing is put in its place.
    fs::create_directories(f.Validated(5));
    WriteTextFile(f.Validated(5) + "/inside", "x");
    int64_t incoming = 0;
    TKsStoredFileInfo info = EmptyStoredFileInfo();
    std::unique_ptr<TKsFileStream> file;
    ASSERT_TRUE(broker->CreateIncomingFile(incoming, info, file, EmptyAlgorithmField()));
    file->WriteBuffer("data", 4);
    file.reset();

    // The broker refuses the move before trying it. The upload is deleted at once because no queue
    // would hold it, so neither a commit nor a rollback would deal with it later.
    EXPECT_FALSE(broker->FinishIncoming(TKsBackupStorageBroker::kFinishValidate, 5, incoming));
    EXPECT_FALSE(fs::exists(f.Incoming(incoming)));
    EXPECT_TRUE(fs::exists(f.Validated(5) + "/inside"));
    const std::vector<std::string> expected = {"Storage error for backup #7: cannot validate incoming file \"" +
                                               f.Incoming(incoming) +
                                               "\" as storage id 5: a file of that id exists and is not written over."};
    EXPECT_EQ(f.Log.Lines(), expected);
    // Nothing was queued: the commit has nothing of it to store.
    EXPECT_TRUE(broker->Commit());
    EXPECT_FALSE(fs::exists(f.Stored(5)));
}

// A move the system refuses is logged with the file and the system's own reason, whatever
// the fixed text supposes.
TEST(BackupStorageBrokerTest, AMoveTheSystemRefusesIsLoggedWithItsCause)
{
    // Block and Text are functions because the paths they need exist only once each case has made
    // its own fixture.
    struct TCase {
        const char* Name;
        // Blocks the move of storage id 5; Validated: the incoming file was validated before.
        std::function<void(TBrokerFixture&)> Block;
        bool Validated;
        int Error; // the system's, logged after the text; 0 when the broker refused the move
        std::function<std::string(TBrokerFixture&)> Text;
    };
    const std::vector<TCase> cases = {
        {"a file where the sub-folder of the T file goes",
         [](TBrokerFixture& F) {
             // The folder meant to hold the T file is a plain file here, so the path runs through
             // something that is not a folder and the system answers ENOTDIR.
             const fs::path folder = fs::path(F.Validated(5)).parent_path();
             fs::create_directories(folder.parent_path());
             WriteTextFile(folder.string(), "x");
         },
         false,
         ENOTDIR,
         [](TBrokerFixture& F) {
             // The text assumes that the first incoming file of a new broker has number 1; the run
             // below asserts this before it compares.
             return "cannot validate incoming file \"" + F.Incoming(1) + "\" (cannot be moved as \"" + F.Validated(5) +
                    "\")";
         }},
        {"a folder in the S file's place",
         [](TBrokerFixture& F) {
             fs::create_directories(F.Stored(5));
             WriteTextFile(F.Stored(5) + "/inside", "x");
         },
         true, 0,
         [](TBrokerFixture& F) {
             return "cannot store file \"" + F.Validated(5) + "\": the stored file \"" + F.Stored(5) +
                    "\" exists and is not written over";
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBrokerFixture f;
        auto broker = f.Make();
        // The block has to follow the validation here. A folder already in the stored file's place
        // would make the validation itself fail, and Commit would have nothing to move.
        if (c.Validated) {
            f.Validate(*broker, 5, "five");
            c.Block(f);
            EXPECT_FALSE(broker->Commit());
        } else {
            c.Block(f);
            int64_t incoming = 0;
            TKsStoredFileInfo info = EmptyStoredFileInfo();
            std::unique_ptr<TKsFileStream> file;
            ASSERT_TRUE(broker->CreateIncomingFile(incoming, info, file, EmptyAlgorithmField()));
            ASSERT_EQ(incoming, 1);
            file.reset();
            EXPECT_FALSE(broker->FinishIncoming(TKsBackupStorageBroker::kFinishValidate, 5, incoming));
        }
        // Error 0: the broker refused the move itself, and says why.
        EXPECT_TRUE(f.Log.Contains("Storage error for backup #7: " + c.Text(f) +
                                   (c.Error != 0 ? ": " + Cause(c.Error) : std::string()) + "."))
            << testing::PrintToString(f.Log.Lines());
    }
}

// A stored file that the catalog no longer names (restored from an earlier backup) may hold
// the only copy of what was stored after it: no new file is put in its place, neither when an
// upload is validated nor when the transaction files take their stored names.
TEST(BackupStorageBrokerTest, NoFileIsWrittenOverAndTheHighestIdOnDiskIsKnown)
{
    TBrokerFixture f;
    auto broker = f.Make();
    // With no stored file the highest id is 0.
    EXPECT_EQ(broker->HighestStorageIdOnDisk(), 0);
    f.PutStored(5, "stored after the catalog backup");
    // This id lies in another sub-folder than 5, so the search has to go through the whole tree
    // and not only the first folder.
    f.PutStored(1234567, "the highest");
    EXPECT_EQ(broker->HighestStorageIdOnDisk(), 1234567);
    EXPECT_TRUE(broker->StorageIdTaken(5));
    // Id 6 lies below the highest one and is still free: an id is taken when a file of it exists,
    // not because a higher one does.
    EXPECT_FALSE(broker->StorageIdTaken(6));

    // Validated over an existing stored file: refused, the incoming file dropped.
    int64_t incoming = 0;
    TKsStoredFileInfo info = EmptyStoredFileInfo();
    std::unique_ptr<TKsFileStream> file;
    ASSERT_TRUE(broker->CreateIncomingFile(incoming, info, file, EmptyAlgorithmField()));
    file->WriteBuffer("new", 3);
    file.reset();
    EXPECT_FALSE(broker->FinishIncoming(TKsBackupStorageBroker::kFinishValidate, 5, incoming));
    EXPECT_FALSE(fs::exists(f.Incoming(incoming)));
    EXPECT_FALSE(fs::exists(f.Validated(5)));
    EXPECT_TRUE(f.Log.Contains(Format("Storage error for backup #7: cannot validate incoming file \"%s\" as storage "
                                      "id 5: a file of that id exists and is not written over.",
                                      f.Incoming(incoming))));
    // A transaction file (validated in this transaction) takes its id too.
    f.Validate(*broker, 6, "six");
    EXPECT_TRUE(broker->StorageIdTaken(6));
    EXPECT_EQ(broker->HighestStorageIdOnDisk(), 1234567);

    // A stored file that appears under a validated one before the commit stays as it was.
    f.PutStored(6, "appeared meanwhile");
    // The stored name is checked again at the rename, because the check at validation can be out
    // of date by now.
    EXPECT_FALSE(broker->StoreValidated());
    EXPECT_EQ(ReadTextFile(f.Stored(6)), "appeared meanwhile");
    EXPECT_EQ(ReadTextFile(f.Stored(5)), "stored after the catalog backup");
    EXPECT_TRUE(f.Log.Contains(Format("Storage error for backup #7: cannot store file \"%s\": the stored file \"%s\" "
                                      "exists and is not written over.",
                                      f.Validated(6), f.Stored(6))));
    // The failed commit's rollback removes the transaction file it could not store, while the
    // folder is still on the lock list: closed, the backup leaves none for a start to miss.
    broker.reset();
    EXPECT_FALSE(fs::exists(f.Validated(6)));
    EXPECT_EQ(ReadTextFile(f.Stored(6)), "appeared meanwhile");
}

// After the catalog committed (the second half alone), a file that cannot take its stored name
// holds a committed version's bytes: neither the failed commit nor the rollback at the end
// removes it.
TEST(BackupStorageBrokerTest, AFileThatCannotTakeItsNameAfterTheCatalogCommitStays)
{
    TBrokerFixture f;
    auto broker = f.Make();
    f.Validate(*broker, 5, "five");
    // From here on the broker treats the catalog as committed, which changes what a later failure
    // may remove. In the test before, StoreValidated itself failed and the transaction file was
    // rolled back.
    ASSERT_TRUE(broker->StoreValidated());
    // Id 6 is validated after the first half, so it is still in the queue and Commit has to rename
    // it.
    f.Validate(*broker, 6, "six");
    f.PutStored(6, "appeared meanwhile");
    EXPECT_FALSE(broker->Commit());
    // The rollback in the destructor must leave T file 6 alone, since it may be the only copy of
    // those bytes.
    broker.reset();
    EXPECT_EQ(ReadTextFile(f.Validated(6)), "six");
    EXPECT_EQ(ReadTextFile(f.Stored(6)), "appeared meanwhile");
    EXPECT_EQ(ReadTextFile(f.Stored(5)), "five");
}

TEST(BackupStorageBrokerTest, FileRefListIsFirstInFirstOut)
{
    TKsFileRefList list;
    // An empty list answers 0, so 0 means that nothing is left and cannot serve as a queued id.
    EXPECT_EQ(list.Pop(), 0);
    list.Push(3);
    list.Push(1);
    list.Push(2);
    // The ids were pushed as 3, 1, 2. Getting 3 and then 1 rules out both a sorted list and a
    // stack.
    EXPECT_EQ(list.Pop(), 3);
    EXPECT_EQ(list.Pop(), 1);
    EXPECT_EQ(list.Count(), 1u);
}
