/*
 * These GoogleTest cases drive a storage manager against real folders in a temporary home and
 * check its result codes, its log lines and what is left on disk. A session goes in order: open
 * the storage, open the backup, upload or mark files, prepare the exports, store the validated
 * files, commit or roll back, then close the backup and the storage. Several tests run a first
 * session to fill the folder and a second one on top of it. The cases share a fixture type but
 * build their own instance of it, while the lock manager is a single instance for the whole
 * process. The last tests cover account queries, the checks that turn results into exceptions, and
 * failure texts.
 */
#include "ksServerStorageManager.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupLockManager.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksRecordingTraceSink.h"
#include "ksServerPaths.h"
#include "ksStoragePaths.h"
#include "ksStorageTestHelpers.h"
#include "ksTempHome.h"
#include "ksText.h"
#include "ksTrace.h"

namespace fs = std::filesystem;

namespace {

// Declaration order matters here: Account is initialised from Home and Dir from Account, so Home
// must stay first. Tests declare their managers after the fixture, so the managers are destroyed
// while the log and the temporary home still exist.
struct TManagerFixture {
    TKsTempHome Home;
    TKsLogRecorder Log;
    std::string Account = Home.File("storage");
    // A backup folder is named B, then the writer, an underscore and the backup ID, so writer W
    // with ID 7 gives BW_7. It must agree with the defaults of OpenStorage() and Record().
    std::string Dir = Account + "/BW_7";

    // Creates the account folder but not the backup folder, whose creation is part of what the
    // tests observe.
    TManagerFixture() { fs::create_directories(Account); }

    std::unique_ptr<TKsServerStorageManager> Make() { return std::make_unique<TKsServerStorageManager>(Log.Logger()); }
    int OpenStorage(TKsServerStorageManager& Manager, uint8_t Kind, bool CreateAllowed = true,
                    bool StorageOptional = false, const std::string& Writer = "W")
    {
        return Manager.OpenStorage(Kind, CreateAllowed, StorageOptional, 0, Writer, Account, "Docs", 7);
    }
    // The memset zeroes the fields not set below, so a test that needs another one, such as
    // AccountID, must set it itself. With Cleared true a new folder is accepted; with Cleared
    // false the folder must already hold readable backup information.
    static TKsBackupStruct Record(bool Cleared = true, bool ReadOnly = false, uint32_t StorageOptions = 0)
    {
        TKsBackupStruct record;
        std::memset(&record, 0, sizeof record);
        record.ID = 7;
        CopyToCharArray(record.Name, "Docs");
        record.Cleared = Cleared;
        record.ReadOnly = ReadOnly;
        record.StorageOptions = StorageOptions;
        return record;
    }
    // Path of a stored file once it is in its final place; files still in a transaction or being
    // received have other names under the same storage folder.
    std::string Stored(int64_t Id) const { return GetStorageDir(Dir) + "/" + GetStoredRelativeName(Id); }
    std::string ListFile() const { return Home.File("etc/lockslist.lock"); }
};

// Flattens each event into one string, so order and codes can be compared in a single assertion:
// an open-storage error with code 3 becomes "209:3". Close errors carry no code.
class TRecordingReport : public TKsStorageErrorReport {
public:
    std::vector<std::string> Events;
    void AddOpenStorageError(int32_t Code, TDateTime) override { Events.push_back("209:" + std::to_string(Code)); }
    void AddOpenBackupError(int32_t Code, TDateTime) override { Events.push_back("210:" + std::to_string(Code)); }
    void AddCloseBackupError(TDateTime) override { Events.push_back("211"); }
    void AddCloseStorageError(TDateTime) override { Events.push_back("212"); }
};

} // namespace

TEST(ServerStorageManagerTest, OpenStorageResults)
{
    TManagerFixture f;
    struct Case {
        std::string Access;
        bool CreateAllowed;
        bool Optional;
        int Result;
        std::string Log;
    };
    // With the backup folder absent, creation allowed or storage optional is enough to open; with
    // neither, the result is kOpenStorageNoBackupDirectory. The last row shows how an access
    // string resolves: the fv folder joined with sp=storage gives the same account folder as the
    // plain path, and the log names BW_7 under it.
    const Case cases[] = {
        {f.Account, true, false, kOpenStorageOpened, ""},
        {f.Account, false, true, kOpenStorageOpened, ""},
        {f.Account, false, false, kOpenStorageNoBackupDirectory,
         "Storage error: error while opening storage, the backup directory \"" + f.Dir + "\" does not exists."},
        {"vsa://p=win-native;fm=bydrivepath;fv=E:;sp=x;", true, false, kOpenStorageNotRecognized,
         "Storage error: error while opening storage, the access string "
         "\"vsa://p=win-native;fm=bydrivepath;fv=E:;sp=x;\" is not recognized."},
        {f.Home.File("nowhere"), true, false, kOpenStorageNoAccountFolder,
         "Storage error: error while opening storage, the directory \"" + f.Home.File("nowhere/") +
             "\" does not exists."},
        {"vsa://p=win-native;fm=bydrivepath;fv=" + f.Home.Path() + ";sp=storage;", false, false,
         kOpenStorageNoBackupDirectory,
         "Storage error: error while opening storage, the backup directory \"" + f.Home.Path() +
             "/storage/BW_7\" does not exists."},
    };
    for (const Case& c : cases) {
        // A recorder for each row keeps the exact comparison of Lines() free of messages from
        // earlier rows.
        TKsLogRecorder log;
        TKsServerStorageManager manager(log.Logger());
        EXPECT_EQ(manager.OpenStorage(tkBackup, c.CreateAllowed, c.Optional, 0, "W", c.Access, "Docs", 7), c.Result)
            << c.Access;
        if (c.Log.empty()) {
            EXPECT_TRUE(log.Lines().empty()) << c.Access;
        } else {
            EXPECT_EQ(log.Lines(), std::vector<std::string>{c.Log});
        }
    }

    auto manager = f.Make();
    ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
    // The same manager refuses a second open and keeps the first one, which is why the first
    // CloseStorage() below answers true and the second false.
    EXPECT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageAlreadyOpen);
    EXPECT_TRUE(
        f.Log.Contains("Storage error for backup #7: error while opening storage, the storage is already opened."));
    EXPECT_FALSE(fs::exists(f.Dir)); // made by OpenBackup
    EXPECT_TRUE(manager->CloseStorage());
    EXPECT_FALSE(manager->CloseStorage());
}

TEST(ServerStorageManagerTest, OpenBackupResults)
{
    TManagerFixture f;
    {
        auto manager = f.Make();
        EXPECT_EQ(manager->OpenBackup(f.Record()), kOpenBackupStorageNotOpen);
        // Once storage is optional, the same call that was refused is answered as opened, yet no
        // backup is really open. Callers that need the folder must ask IsBackupOpen() and not rely
        // on the result alone.
        manager->SetStorageOptional(true);
        EXPECT_EQ(manager->OpenBackup(f.Record()), kOpenBackupOpened);
        EXPECT_FALSE(manager->IsBackupOpen());
    }
    {
        auto manager = f.Make();
        ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
        // The order of these three opens matters. The two refusals come while the folder has no
        // backup information yet, and neither leaves the manager in a state that blocks the
        // successful open after them.
        EXPECT_EQ(manager->OpenBackup(f.Record(false)), kOpenBackupNoBackupInfos);
        EXPECT_EQ(manager->OpenBackup(f.Record(true, true)), kOpenBackupReadOnly);
        ASSERT_EQ(manager->OpenBackup(f.Record()), kOpenBackupOpened);
        EXPECT_TRUE(manager->IsBackupOpen());
        EXPECT_TRUE(fs::is_directory(GetStorageDir(f.Dir)));
        EXPECT_EQ(manager->OpenBackup(f.Record()), kOpenBackupAlreadyOpen);
        // An open backup is listed in the lock file by its folder path, one per line ending in CR
        // LF. Closing the backup takes the line out and leaves an empty file.
        EXPECT_EQ(ReadTextFile(f.ListFile()), f.Dir + "\r\n");
        EXPECT_TRUE(manager->CloseBackup());
        EXPECT_EQ(ReadTextFile(f.ListFile()), "");
        EXPECT_FALSE(manager->CloseBackup());
    }
    // The folder now says it belongs to backup 7 of writer W.
    struct Case {
        uint8_t Kind;
        std::string Writer;
        std::string Infos;
        TKsBackupStruct Record;
        int Result;
    };
    const std::string other = "[BackupInfos]\r\nWriterUID=W\r\nLocalBackupID=8\r\n";
    // The writer is in lower case on purpose: the first row opens with writer W, so the comparison
    // of writers ignores case.
    const std::string mine = "[BackupInfos]\r\nWriterUID=w\r\nLocalBackupID=7\r\n";
    // A different writer is reported as another external backup, and the same writer with a
    // different ID as another internal one. Reinitialise is held to the same ownership rule as
    // backup. Restore opens in spite of a foreign writer, a foreign ID and the read-only mark,
    // while delete is still refused on a read-only backup.
    const Case cases[] = {
        {tkBackup, "W", mine, f.Record(false), kOpenBackupOpened},
        {tkBackup, "X", mine, f.Record(), kOpenBackupOtherExternal},
        {tkBackup, "W", other, f.Record(), kOpenBackupOtherInternal},
        {tkReinitialise, "W", other, f.Record(), kOpenBackupOtherInternal},
        {tkRestore, "X", other, f.Record(false, true), kOpenBackupOpened},
        {tkDelete, "W", mine, f.Record(true, true), kOpenBackupReadOnly},
    };
    for (const Case& c : cases) {
        WriteTextFile(f.Dir + "/backupinfos.bsys", c.Infos);
        auto manager = f.Make();
        // The storage is opened below with creation refused and not optional, so the folder must
        // exist beforehand. For writer W it is already there and this call changes nothing.
        fs::create_directories(f.Account + "/B" + c.Writer + "_7");
        ASSERT_EQ(f.OpenStorage(*manager, c.Kind, false, false, c.Writer), kOpenStorageOpened);
        if (c.Writer != "W") {
            // Writer X appears in two rows, so the second copy finds the file of the first;
            // without overwrite_existing copy_file would throw. Copying after OpenStorage() is
            // early enough, because ownership is judged in OpenBackup().
            fs::copy_file(f.Dir + "/backupinfos.bsys", f.Account + "/B" + c.Writer + "_7/backupinfos.bsys",
                          fs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(manager->OpenBackup(c.Record), c.Result) << c.Writer << " " << c.Infos;
    }
    // The managers made by the fixture all log to f.Log, so these messages can be looked for after
    // the loop, including the one from the first open with Cleared false.
    EXPECT_TRUE(f.Log.Contains("Storage error: error while opening storage \"" + f.Account +
                               "/BX_7\", another external backup already exists."));
    EXPECT_TRUE(f.Log.Contains("Storage error: error while opening storage \"" + f.Dir +
                               "\", another internal backup already exists."));
    EXPECT_TRUE(f.Log.Contains("Storage error: error while opening storage \"" + f.Dir +
                               "\", the backup is marked read-only."));
    EXPECT_TRUE(f.Log.Contains("Storage error: error while opening storage \"" + f.Dir +
                               "\", unable to extract backup information."));
}

// A commit that cannot write the backup's system files fails, and at the detail level the
// console traces each file it could not write.
TEST(ServerStorageManagerTest, SystemFilesThatCannotBeWrittenFailTheCommitWithTheirTraces)
{
    for (const int threshold : {kLogDetail, kLogInformation}) {
        SCOPED_TRACE(threshold);
        // The sink is created before the manager and filters by threshold, so the same failing
        // commit leaves two lines at the detail level and none at the information level.
        TKsRecordingTraceSink sink(threshold);
        TManagerFixture f;
        TKsFakeCatalogExporter exporter;
        auto manager = f.Make();
        ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
        // The content export option is needed here: without it only the metadata file would be
        // due, and the second trace could not appear.
        ASSERT_EQ(manager->OpenBackup(f.Record(true, false, kStorageOptionKeepsContentExport)), kOpenBackupOpened);
        ASSERT_TRUE(UploadFile(*manager, 1, "one"));
        TKsCommitExport exports;
        ASSERT_TRUE(manager->PrepareCommitExport(exports, true, exporter));
        ASSERT_TRUE(manager->StoreValidatedFiles());
        // Folders where the two files go: neither can be made.
        fs::create_directories(GetBackupMetadataFilePath(f.Dir));
        fs::create_directories(GetBackupFatFilePath(f.Dir));
        // The exports were prepared and the files stored before the folders were put in the way,
        // so only the writing inside Commit() can fail. Two traces are expected, which shows that
        // a failed metadata file does not stop the attempt on the content file.
        EXPECT_FALSE(manager->Commit(exports));
        const std::vector<std::string> traced = {
            "debug: TKsBackupStorageManager.Commit/WriteBackupMetadataFile returned false",
            "debug: TKsBackupStorageManager.Commit/WriteBackupContentFile returned false"};
        EXPECT_EQ(sink.Lines(), threshold == kLogDetail ? traced : std::vector<std::string>{});
        manager->CloseBackup();
        manager->CloseStorage();
    }
}

TEST(ServerStorageManagerTest, UploadCommitAndExports)
{
    TManagerFixture f;
    TKsFakeCatalogExporter exporter;
    auto manager = f.Make();
    ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
    ASSERT_EQ(manager->OpenBackup(f.Record(true, false, kStorageOptionKeepsContentExport)), kOpenBackupOpened);
    ASSERT_TRUE(UploadFile(*manager, 1, "one"));
    ASSERT_TRUE(UploadFile(*manager, 2, "two"));
    // A cancelled upload leaves nothing.
    std::unique_ptr<TKsBlockFileStream> stream;
    int64_t incoming = 0;
    // The call fills in the incoming number, from which the temporary file name is built.
    // Cancelling needs both the stream and that number, and it also clears the caller's pointer.
    ASSERT_TRUE(manager->OpenIncomingStream(EmptyStoredFileInfo(), EmptyAlgorithmField(), incoming, stream));
    EXPECT_TRUE(manager->CancelIncomingStream(stream, incoming));
    EXPECT_EQ(stream, nullptr);
    EXPECT_FALSE(fs::exists(GetStorageDir(f.Dir) + "/" + GetIncomingTempName(incoming)));

    TKsCommitExport exports;
    ASSERT_TRUE(manager->PrepareCommitExport(exports, true, exporter));
    EXPECT_TRUE(exports.MetadataOk);
    EXPECT_TRUE(exports.ContentOk);
    EXPECT_TRUE(manager->StoreValidatedFiles());
    // Stored files are already readable at their final path after StoreValidatedFiles(), but the
    // exports are still only held in memory: the metadata file appears with Commit().
    EXPECT_EQ(ReadSingleBlock(f.Stored(1)), "one");
    EXPECT_FALSE(fs::exists(GetSystemDir(f.Dir) + "/backupmd.bsys"));
    ASSERT_TRUE(manager->Commit(exports));
    EXPECT_EQ(ReadSingleBlock(f.Stored(2)), "two");
    EXPECT_EQ(ReadTextFile(GetBackupMetadataFilePath(f.Dir)), "[K=1; O=7]\r\nN=metadata\r\n");
    EXPECT_EQ(ReadTextFile(GetBackupFatFilePath(f.Dir)), "[K=8; O=7]\r\nCSD=0\r\n");
    // A second commit with nothing left to commit answers false, even though the same exports are
    // passed again.
    EXPECT_FALSE(manager->Commit(exports));
    ASSERT_TRUE(manager->CloseBackup());
    ASSERT_TRUE(manager->CloseStorage());

    // A restore reads what was stored.
    ASSERT_EQ(f.OpenStorage(*manager, tkRestore, false), kOpenStorageOpened);
    // Cleared false is accepted this time because the first session left its backup information in
    // the folder.
    ASSERT_EQ(manager->OpenBackup(f.Record(false)), kOpenBackupOpened);
    ASSERT_TRUE(manager->OpenStoredFileStream(EmptyStoredFileInfo(), stream, 2));
    TKsMemoryStream dest;
    std::string hash;
    bool finished = false;
    // The content fits in one block, so the first read returns all of it and already sets
    // finished.
    ASSERT_TRUE(stream->ReadBlock(dest, hash, finished));
    EXPECT_EQ(dest.AsString(), "two");
    EXPECT_TRUE(finished);
    // The storage check's read finds no stored file for an id never stored.
    TKsBlockBuffer buffer;
    std::string failure;
    EXPECT_FALSE(manager->VerifyStoredFile(3, buffer, &failure));
    EXPECT_NE(failure.find(f.Stored(3)), std::string::npos) << failure;
    std::unique_ptr<TKsStream> metadata;
    ASSERT_TRUE(manager->OpenMetadataFileForRead(metadata));
    // The expected size is that of the metadata text checked above: 10 characters and CR LF,
    // twice, which is 24 bytes.
    EXPECT_EQ(metadata->Size(), 24);
    manager->CloseMetadataFile(metadata);
}

TEST(ServerStorageManagerTest, WhenTheContentExportIsDue)
{
    TManagerFixture f;
    struct Case {
        uint8_t Kind;
        uint32_t Options;
        bool ContentChanged;
        bool MetadataFails;
        bool ContentFails;
        bool Result;
        int ContentCalls;
        bool ContentOk;
    };
    // With option 0x1 a backup exports content only when it has changed. Adding 0x40, as in 0x41,
    // makes the export due even when unchanged, and for a restore too. Reinitialise gets none,
    // even with 0x41 and changed content. A failed content export still leaves the result true
    // with ContentOk false, whereas a failed metadata export makes the whole call false and the
    // content exporter is not called.
    const Case cases[] = {
        {tkBackup, 0x0, true, false, false, true, 0, false},
        {tkBackup, 0x1, true, false, false, true, 1, true},
        {tkBackup, 0x1, false, false, false, true, 0, false},
        {tkBackup, 0x41, false, false, false, true, 1, true},
        {tkRestore, 0x1, true, false, false, true, 0, false},
        {tkRestore, 0x41, false, false, false, true, 1, true},
        {tkBackup, 0x1, true, false, true, true, 1, false},
        {tkBackup, 0x1, true, true, false, false, 0, false},
        {tkReinitialise, 0x41, true, false, false, true, 0, false},
    };
    for (const Case& c : cases) {
        TKsFakeCatalogExporter exporter;
        exporter.MetadataFails = c.MetadataFails;
        exporter.ContentFails = c.ContentFails;
        // The manager goes out of scope at the end of each pass without being closed by hand, so
        // its destructor must release the backup before the next row opens the same folder. The
        // first row is a backup, which creates that folder for the rows after it.
        auto manager = f.Make();
        ASSERT_EQ(f.OpenStorage(*manager, c.Kind), kOpenStorageOpened);
        ASSERT_EQ(manager->OpenBackup(f.Record(true, false, c.Options)), kOpenBackupOpened);
        TKsCommitExport exports;
        EXPECT_EQ(manager->PrepareCommitExport(exports, c.ContentChanged, exporter), c.Result);
        EXPECT_EQ(exporter.ContentCalls, c.ContentCalls);
        EXPECT_EQ(exports.ContentOk, c.ContentOk);
        // Metadata is expected only for kinds below 2. The reinitialise row therefore succeeds
        // with both flags false: nothing was due, so nothing failed.
        EXPECT_EQ(exports.MetadataOk, c.Kind < 2 && !c.MetadataFails);
    }
}

TEST(ServerStorageManagerTest, CommitWithExportCommitsWhenNoContentExportIsDue)
{
    TManagerFixture f;
    TKsFakeCatalogExporter exporter;
    auto manager = f.Make();
    ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
    ASSERT_EQ(manager->OpenBackup(f.Record()), kOpenBackupOpened);
    ASSERT_TRUE(UploadFile(*manager, 4, "four"));
    // One call prepares the exports, stores the uploads and commits, so file 4 is readable
    // straight after it. The record has no storage options, so metadata is written and the content
    // file is not.
    EXPECT_TRUE(manager->CommitWithExport(exporter, false));
    EXPECT_EQ(ReadSingleBlock(f.Stored(4)), "four");
    EXPECT_TRUE(fs::exists(GetBackupMetadataFilePath(f.Dir)));
    EXPECT_FALSE(fs::exists(GetBackupFatFilePath(f.Dir)));

    // A direct request writes the content file even though the options do not make it due; the
    // options only steer what a commit does.
    ASSERT_TRUE(manager->WriteBackupContentFile(exporter));
    EXPECT_TRUE(fs::exists(GetBackupFatFilePath(f.Dir)));
    exporter.MetadataFails = true;
    EXPECT_FALSE(manager->WriteBackupMetadataFile(exporter));
    EXPECT_TRUE(f.Log.Contains(
        "Storage error for backup #7: error while writing backup metadata, ExportBackupMetadata() failed."));
}

TEST(ServerStorageManagerTest, ReinitialiseAndDelete)
{
    TManagerFixture f;
    TKsFakeCatalogExporter exporter;
    auto manager = f.Make();
    ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
    // Option 1 makes the first session write a content file, so that the reinitialise below has
    // one to remove.
    ASSERT_EQ(manager->OpenBackup(f.Record(true, false, 1)), kOpenBackupOpened);
    ASSERT_TRUE(UploadFile(*manager, 1, "one"));
    ASSERT_TRUE(manager->CommitWithExport(exporter, true));
    ASSERT_TRUE(manager->CloseBackup());
    ASSERT_TRUE(manager->CloseStorage());

    ASSERT_EQ(f.OpenStorage(*manager, tkReinitialise, false), kOpenStorageOpened);
    ASSERT_EQ(manager->OpenBackup(f.Record(false)), kOpenBackupOpened);
    EXPECT_TRUE(manager->MarkContentForClearing());
    EXPECT_TRUE(manager->StoreValidatedFiles());
    // Reinitialise commits with empty exports. The stored file and the content file disappear,
    // while the backup folder and its metadata file stay.
    EXPECT_TRUE(manager->Commit(TKsCommitExport{}));
    EXPECT_FALSE(fs::exists(f.Stored(1)));
    EXPECT_FALSE(fs::exists(GetBackupFatFilePath(f.Dir)));
    EXPECT_TRUE(fs::exists(GetBackupMetadataFilePath(f.Dir)));
    ASSERT_TRUE(manager->CloseBackup());
    ASSERT_TRUE(manager->CloseStorage());

    ASSERT_EQ(f.OpenStorage(*manager, tkDelete, false), kOpenStorageOpened);
    ASSERT_EQ(manager->OpenBackup(f.Record(true)), kOpenBackupOpened);
    // For a delete, the commit removes the metadata file. The folder itself goes only with
    // DeleteBackupDirectory(), called after the backup is closed and while the storage is still
    // open.
    EXPECT_TRUE(manager->Commit(TKsCommitExport{}));
    EXPECT_FALSE(fs::exists(GetBackupMetadataFilePath(f.Dir)));
    ASSERT_TRUE(manager->CloseBackup());
    EXPECT_TRUE(manager->DeleteBackupDirectory());
    EXPECT_FALSE(fs::exists(f.Dir));
    ASSERT_TRUE(manager->CloseStorage());

    // Deleting a backup that never ran: no folder, no broker, every step answers true.
    ASSERT_EQ(f.OpenStorage(*manager, tkDelete, true), kOpenStorageOpened);
    EXPECT_EQ(manager->OpenBackup(f.Record()), kOpenBackupOpened);
    EXPECT_FALSE(manager->IsBackupOpen());
    EXPECT_TRUE(manager->MarkContentForClearing());
    EXPECT_TRUE(manager->StoreValidatedFiles());
    EXPECT_TRUE(manager->Commit(TKsCommitExport{}));
    EXPECT_TRUE(manager->CloseBackup());
    EXPECT_FALSE(fs::exists(f.Dir));
    // No lock was taken, as no folder was opened, so the list file must still be empty.
    EXPECT_EQ(ReadTextFile(f.ListFile()), "");
}

TEST(ServerStorageManagerTest, RollbackKeepsMarkedFiles)
{
    TManagerFixture f;
    TKsFakeCatalogExporter exporter;
    auto manager = f.Make();
    ASSERT_EQ(f.OpenStorage(*manager, tkBackup), kOpenStorageOpened);
    ASSERT_EQ(manager->OpenBackup(f.Record()), kOpenBackupOpened);
    ASSERT_TRUE(UploadFile(*manager, 1, "one"));
    ASSERT_TRUE(manager->CommitWithExport(exporter, true));
    ASSERT_TRUE(manager->CloseBackup());
    ASSERT_TRUE(manager->CloseStorage());

    ASSERT_EQ(f.OpenStorage(*manager, tkBackup, false), kOpenStorageOpened);
    ASSERT_EQ(manager->OpenBackup(f.Record(false)), kOpenBackupOpened);
    ASSERT_TRUE(UploadFile(*manager, 2, "two"));
    // A file can be marked only if it is stored: ID 1 is there from the first session, ID 9 never
    // was.
    EXPECT_TRUE(manager->MarkFileForDeletion(0, EmptyStoredFileInfo(), 1));
    EXPECT_FALSE(manager->MarkFileForDeletion(0, EmptyStoredFileInfo(), 9));
    // Rollback undoes both kinds of pending work. The file marked for deletion keeps its content,
    // and the new upload is gone both from its final path and from its transaction name.
    EXPECT_TRUE(manager->Rollback());
    EXPECT_EQ(ReadSingleBlock(f.Stored(1)), "one");
    EXPECT_FALSE(fs::exists(f.Stored(2)));
    EXPECT_FALSE(fs::exists(GetStorageDir(f.Dir) + "/" + GetTransactionRelativeName(2)));
}

TEST(ServerStorageManagerTest, SidewayRestoresShareOneLock)
{
    TManagerFixture f;
    auto first = f.Make();
    ASSERT_EQ(f.OpenStorage(*first, tkBackup), kOpenStorageOpened);
    ASSERT_EQ(first->OpenBackup(f.Record()), kOpenBackupOpened);
    // Opening and closing is enough, with no commit: it leaves a folder that the restores below
    // can open with Cleared false and creation refused.
    ASSERT_TRUE(first->CloseBackup());
    ASSERT_TRUE(first->CloseStorage());

    auto a = f.Make();
    auto b = f.Make();
    for (auto* manager : {a.get(), b.get()}) {
        ASSERT_EQ(f.OpenStorage(*manager, tkRestore, false), kOpenStorageOpened);
        ASSERT_EQ(manager->OpenBackup(f.Record(false)), kOpenBackupOpened);
    }
    // This is a copy taken while both managers are open, so the checks on it are unaffected by
    // later releases. The lock manager is shared by the process, so a size of 1 also requires that
    // earlier tests released their locks.
    const auto locks = TKsBackupLockManager::Instance().Locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].RefCount, 2);
    EXPECT_EQ(ReadTextFile(f.ListFile()), f.Dir + "\r\n");
    // Destroying a manager without closing it gives back its share of the lock. The count goes
    // from 2 to 1, so the folder stays listed; it leaves the list when the second manager is
    // destroyed.
    a.reset();
    EXPECT_EQ(ReadTextFile(f.ListFile()), f.Dir + "\r\n");
    b.reset();
    EXPECT_EQ(ReadTextFile(f.ListFile()), "");
    EXPECT_TRUE(TKsBackupLockManager::Instance().Locks().empty());
}

TEST(ServerStorageManagerTest, AccountQuestions)
{
    TManagerFixture f;
    auto manager = f.Make();
    std::string path;
    EXPECT_TRUE(manager->GetAccountPath(f.Account, path));
    EXPECT_EQ(path, f.Account + "/");
    std::string dir;
    EXPECT_TRUE(manager->GetBackupDirectory(f.Account, dir, 12));
    // This query takes no writer, so the folder name uses the local writer UID and not the W used
    // elsewhere in these tests.
    EXPECT_EQ(dir, f.Account + "/B" + QueryLocalWriterUID() + "_12");

    int64_t freeBytes = -1;
    int64_t totalBytes = -1;
    manager->GetOccupation(f.Account, freeBytes, totalBytes);
    EXPECT_GT(totalBytes, 0);
    EXPECT_GE(freeBytes, 0);
    EXPECT_LE(freeBytes, totalBytes);
    // The total is used plus available, as df counts it: the reserve of the system user is in
    // neither. The folder's file system may change meanwhile (other tests write): read it
    // around the call and accept any total between the two readings.
    {
        struct statvfs before {};
        ASSERT_EQ(::statvfs(f.Account.c_str(), &before), 0);
        manager->GetOccupation(f.Account, freeBytes, totalBytes);
        struct statvfs after {};
        ASSERT_EQ(::statvfs(f.Account.c_str(), &after), 0);
        // With 1000 blocks, 300 free and 250 available, the used part is 700 and the total 700 +
        // 250 = 950 blocks; the 50 reserved ones are left out. At 4096 bytes each that gives
        // 3891200 bytes. Subtracting f_bfree first keeps the unsigned arithmetic from going below
        // zero.
        const auto dfTotal = [](const struct statvfs& Info) {
            return static_cast<int64_t>(Info.f_blocks - Info.f_bfree + Info.f_bavail) *
                   static_cast<int64_t>(Info.f_frsize);
        };
        // The total can move either way between the two readings, hence min and max instead of
        // before and after.
        EXPECT_GE(totalBytes, std::min(dfTotal(before), dfTotal(after)));
        EXPECT_LE(totalBytes, std::max(dfTotal(before), dfTotal(after)));
    }
    // On failure both outputs are overwritten with 0, so figures from the previous call cannot be
    // mistaken for an answer.
    manager->GetOccupation("vsa://p=x;", freeBytes, totalBytes);
    EXPECT_EQ(freeBytes, 0);
    EXPECT_EQ(totalBytes, 0);
    EXPECT_TRUE(f.Log.Contains(
        "Storage error: error while loading occupation for storage \"vsa://p=x;\", cannot get account folder path."));

    EXPECT_TRUE(manager->RegisterStoragePoint(f.Account, "Docs", "", "", false));
    EXPECT_FALSE(manager->RegisterStoragePoint(f.Home.File("none"), "Docs", "", "", false));
    EXPECT_FALSE(manager->RegisterStoragePoint("vsa://p=x;", "Docs", "", "", false));
    EXPECT_TRUE(f.Log.Contains("Storage error: error while publishing a backup, the storage directory \"" +
                               f.Home.File("none/") + "\" does not exists."));
    EXPECT_TRUE(f.Log.Contains(
        "Storage error: error while publishing a backup, the access string \"vsa://p=x;\" is not recognized."));
    EXPECT_TRUE(manager->RegisterBackupInStoragePoint("", "", "", "", 1));
    EXPECT_FALSE(manager->AcceptMissingStorage("Docs"));
}

TEST(ServerStorageManagerTest, ChecksRaiseAfterTheReportEvent)
{
    struct Case {
        int Result;
        int32_t StorageCode;
        int32_t BackupCode;
    };
    // Storage results are remapped, for example 4 becomes event code 3, while backup results 1 to
    // 8 keep their number. Results outside the known ones, such as 9, fall back to 1. 0x85 is 5
    // with the top bit set and maps just as 5 does.
    const Case cases[] = {{0, 1, 1}, {1, 5, 1}, {2, 6, 2}, {3, 2, 3}, {4, 3, 4},   {5, 4, 5},
                          {6, 1, 6}, {7, 1, 7}, {8, 1, 8}, {9, 1, 1}, {0x85, 4, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(TKsBackupStorageManager::OpenStorageEventCode(c.Result), c.StorageCode) << c.Result;
        EXPECT_EQ(TKsBackupStorageManager::OpenBackupEventCode(c.Result), c.BackupCode) << c.Result;
    }

    TRecordingReport report;
    // 6 is the result that passes for a storage and 5 the one for a backup; the two scales differ,
    // so they must not be swapped.
    TKsBackupStorageManager::CheckOpenStorageResult(6, &report, 0);
    TKsBackupStorageManager::CheckOpenBackupResult(5, &report, 0);
    TKsBackupStorageManager::CheckCloseBackupResult(true, &report, 0);
    TKsBackupStorageManager::CheckCloseStorageResult(true, &report, 0);
    EXPECT_TRUE(report.Events.empty());

    // Check has to throw. If it returns, the failure is recorded and the test goes on; an
    // exception of another type is not caught here and fails the test.
    auto expectError = [](auto&& Check, uint16_t Code, const std::string& Text) {
        try {
            Check();
            ADD_FAILURE() << "no error for " << Text;
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), Code);
            EXPECT_EQ(E.Message(), Text);
        }
    };
    expectError([&] { TKsBackupStorageManager::CheckOpenStorageResult(4, &report, 0); }, 538,
                "Error while opening the storage device. (538)");
    expectError([&] { TKsBackupStorageManager::CheckOpenBackupResult(7, &report, 0); }, 539,
                "Cannot open the backup file with the requested mode. (539)");
    expectError([&] { TKsBackupStorageManager::CheckCloseBackupResult(false, &report, 0); }, 540,
                "Error while closing the backup. (540)");
    expectError([&] { TKsBackupStorageManager::CheckCloseStorageResult(false, &report, 0); }, 538,
                "Error while closing the storage device. (538)");
    // A null report is allowed: the error is still raised and no event is added, so the list below
    // has four entries for five errors.
    expectError([&] { TKsBackupStorageManager::CheckCloseStorageResult(false, nullptr, 0); }, 538,
                "Error while closing the storage device. (538)");
    const std::vector<std::string> expected = {"209:3", "210:7", "211", "212"};
    EXPECT_EQ(report.Events, expected);

    // Any object with the four operations takes the events through the adapter.
    struct TPlainReport {
        std::vector<int32_t> Codes;
        void AddOpenStorageError(int32_t Code, TDateTime) { Codes.push_back(Code); }
        // Adding 100 tells backup codes from storage codes in one list. Storage result 1 maps to
        // 5, backup result 0 maps to 1 and is kept as 101, and the failed storage close adds 212.
        void AddOpenBackupError(int32_t Code, TDateTime) { Codes.push_back(100 + Code); }
        void AddCloseBackupError(TDateTime) { Codes.push_back(211); }
        void AddCloseStorageError(TDateTime) { Codes.push_back(212); }
    } plain;
    TKsStorageErrorReportOf<TPlainReport> adapter(plain);
    EXPECT_THROW(TKsBackupStorageManager::CheckOpenStorageResult(1, &adapter, 0), EKsProtocolError);
    EXPECT_THROW(TKsBackupStorageManager::CheckOpenBackupResult(0, &adapter, 0), EKsProtocolError);
    EXPECT_THROW(TKsBackupStorageManager::CheckCloseStorageResult(false, &adapter, 0), EKsProtocolError);
    EXPECT_EQ(plain.Codes, (std::vector<int32_t>{5, 101, 212}));
}

// The failure record of a run whose storage did not open says in words which folder is missing
// and in which account (name and folder, not its access string).
TEST(ServerStorageManagerTest, AStorageThatDidNotOpenIsSaidInWords)
{
    TManagerFixture f;
    TKsBackupStruct backup = TManagerFixture::Record(false);
    backup.AccountID = 4;
    TKsStorageAccountStruct account{};
    account.AccountID = 4;
    CopyToCharArray(account.Name, "Secours");
    // The volume part is "/", so the leading slash of the account path is dropped from sp; joined
    // again, they give the same folder. The expected texts show that folder with a trailing slash.
    CopyToCharArray(account.Path, "vsa://p=win-native;fm=bydrivepath;fv=/;sp=" + f.Account.substr(1) + ";s=;sm=df;");
    const std::string named = "storage account #4 (\"Secours\", folder \"" + f.Account + "/\")";
    // The text is built from the two structs, the result and the writer alone; no storage is
    // opened. The writer is needed to name the missing folder BW_7.
    EXPECT_EQ(StorageOpenFailureText(backup, account, kOpenStorageNoBackupDirectory, "W"),
              "The folder \"" + f.Dir + "\" of backup #7 (\"Docs\") is missing from its " + named +
                  ": its stored files are not there (was the backup moved from another storage account, or its "
                  "folder removed?).");
    EXPECT_EQ(StorageOpenFailureText(backup, account, kOpenStorageNoAccountFolder, "W"),
              "The folder of the " + named +
                  " of backup #7 (\"Docs\") does not exist (a volume not mounted, a folder removed?).");
    // A result that is not about a missing folder gets a general sentence with its number, so the
    // cause can still be looked up.
    EXPECT_EQ(StorageOpenFailureText(backup, account, kOpenStorageAlreadyOpen, "W"),
              "The storage of backup #7 (\"Docs\") could not be opened in its " + named + " (result 0).");
}
