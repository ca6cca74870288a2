#include "ksDbFileVersions.h"

#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksDbVersionRows.h"
#include "ksServerDbFixture.h"
#include "ksTempCatalog.h"
#include "ksText.h"

namespace {

// One version row as the catalog holds it.
struct TVersionState {
    int64_t CVersion = 0;
    int64_t DVersion = 0;
    bool PV = false;
    int64_t DSession = 0;
    int32_t DReason = 0;
};

class KestrumDbFiles : public TKsServerDbTest {
protected:
    void SetUp() override
    {
        TKsServerDbTest::SetUp();
        Files = std::make_unique<TKsDbFileVersions>(Db());
        Backup = MakeBackup("files");
        Root = MakeRoot(Backup, "C:\\Data");
    }

    static TDateTime Day(int DayOfMonth, int Hour = 10) { return EncodeDateTime({2025, 3, DayOfMonth, Hour, 0, 0, 0}); }

    static TKsPutFileInfos Upload(const std::string& Path, int64_t StoredSize = 100)
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = Path;
        infos.Item.FileHash = "0123456789ABCDEF0123456789ABCDEF";
        infos.Item.Size = StoredSize * 2;
        infos.Item.StoredSize = StoredSize;
        infos.Item.Attributes = 0x20;
        infos.Item.Rights = 0100644;
        infos.Item.UID = 0xFFFFFFFEu; // a 32-bit value above the signed range
        infos.Item.GID = 100;
        infos.Item.Modification = Day(1, 8);
        infos.Item.Creation = Day(1, 7);
        infos.Item.LastAccess = Day(1, 9);
        infos.Algo.CustomCompressAlgoName = "zlib";
        return infos;
    }

    // Uploads into a multiple-version backup, as the upload command does.
    TKsFileVersionResult Put(const std::string& Path, int64_t Run, bool MarkPartials = false, int64_t StorageID = 0)
    {
        TKsFileVersionResult result;
        Files->AddFileVersion(true, Upload(Path), result, 0, MarkPartials, StorageID ? StorageID : ++FStorageID, Run,
                              Root);
        return result;
    }

    TVersionState State(int64_t VersionID)
    {
        Db().SetSQL("SELECT CVERSION, DVERSION, PV, DSESSION, DREASON FROM TVERSIONS WHERE ID=:ID");
        Db().SetParamInt64("ID", VersionID);
        Db().Open();
        EXPECT_FALSE(Db().Eof()) << "version " << VersionID << " is gone";
        if (Db().Eof()) {
            return {};
        }
        return {Db().GetFieldInt64("CVERSION"), Db().GetFieldInt64("DVERSION"), Db().GetFieldBoolean("PV"),
                Db().GetFieldInt64("DSESSION"), Db().GetFieldInteger("DREASON")};
    }

    int32_t Count(const std::string& Sql)
    {
        Db().SetSQL(Sql);
        Db().SetParamInt64("BackupID", Backup);
        Db().Open();
        return Db().GetFieldInteger("CNT");
    }
    int32_t FileRows()
    {
        return Count("SELECT COUNT(*) AS CNT FROM TFILES, TROOTS WHERE TFILES.ROOTID=TROOTS.ID AND "
                     "TROOTS.BACKUPID=:BackupID");
    }
    int32_t VersionRows()
    {
        return Count("SELECT COUNT(*) AS CNT FROM TVERSIONS, TFILES, TROOTS WHERE "
                     "TVERSIONS.FILEID=TFILES.ID AND TFILES.ROOTID=TROOTS.ID AND "
                     "TROOTS.BACKUPID=:BackupID");
    }

    // The end of a committed run of a multiple-version backup, catalog steps only.
    void CommitRun(int64_t Run, TDateTime End, bool HasPartials, TKsRemovedFiles* Removed = nullptr)
    {
        Files->SetBackupVersionEndDate(End, Run);
        if (HasPartials) {
            Files->ResolvePartialVersions(Run, Backup);
        }
        TKsRemovedFiles removed;
        Files->GetMarkedVersions(removed, Backup);
        Files->DeleteMarkedRows(Backup);
        Files->DeleteFilesWithoutVersions(Backup);
        Files->DeleteUnusedBackupVersions(Backup);
        if (Removed != nullptr) {
            *Removed = removed;
        }
    }

    std::unique_ptr<TKsDbFileVersions> Files;
    int64_t Backup = 0;
    int64_t Root = 0;
    int64_t FStorageID = 0;
};

TEST_F(KestrumDbFiles, TheSamePathTwiceGivesOneFileAndTwoVersions)
{
    EXPECT_EQ(Files->GetMaxStorageID(Backup), 0);
    const int64_t run1 = Files->AddBackupVersion(Day(1) + 0.4 / 86400, Backup);
    const TKsFileVersionResult first = Put("Docs\\a.txt", run1);
    CommitRun(run1, Day(1, 11), false);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    const TKsFileVersionResult second = Put("DOCS\\A.TXT", run2); // a to z ignore case
    CommitRun(run2, Day(2, 11), false);

    EXPECT_EQ(second.FileID, first.FileID);
    EXPECT_NE(second.VersionID, first.VersionID);
    EXPECT_EQ(FileRows(), 1);
    EXPECT_EQ(VersionRows(), 2);
    EXPECT_EQ(State(first.VersionID).DVersion, run2);
    EXPECT_EQ(State(first.VersionID).CVersion, run1);
    EXPECT_EQ(State(second.VersionID).DVersion, 0);
    EXPECT_EQ(Files->GetMaxStorageID(Backup), 2);

    TKsBackupVersionStructs runs;
    Files->GetBackupVersions(runs, Backup);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ID, run2); // newest first
    EXPECT_EQ(runs[0].CountAddedFiles, 1);
    EXPECT_EQ(runs[0].CountAddedAmount, 100);
    EXPECT_EQ(runs[0].CountRemovedFiles, 1); // run 2 ended the first version
    EXPECT_EQ(runs[0].CountRemovedAmount, 100);
    EXPECT_EQ(runs[1].CountAddedFiles, 1);
    EXPECT_EQ(runs[1].CountRemovedFiles, 0);
    EXPECT_EQ(runs[1].CountRemovedAmount, 0);
    EXPECT_EQ(runs[1].ClientStartDate, DateTimeToLocalSeconds(Day(1))); // no milliseconds
    EXPECT_EQ(runs[1].ClientEndDate, DateTimeToLocalSeconds(Day(1, 11)));

    int64_t stored = 0;
    int64_t count = 0;
    Files->GetFileVersionTotals(stored, count, first.FileID);
    EXPECT_EQ(stored, 200);
    EXPECT_EQ(count, 2);
}

// The date a file was first stored outlives its first version: a backup that keeps one
// version replaces it, and the file row still says when the file was first seen.
TEST_F(KestrumDbFiles, AFileRowKeepsTheDateOfTheRunThatFirstStoredIt)
{
    const auto firstStored = [this](int64_t FileID) {
        Db().SetSQL("SELECT FIRSTSTOREDDATE FROM TFILES WHERE ID=:ID");
        Db().SetParamInt64("ID", FileID);
        Db().Open();
        return Db().FieldIsNull("FIRSTSTOREDDATE") ? std::string("none")
                                                   : FormatDateTimeDefault(Db().GetFieldDateTime("FIRSTSTOREDDATE"));
    };
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    TKsFileVersionResult single;
    Files->ReplaceFileVersion(true, Upload("single.txt"), single, 0, 11, run1, Root);
    const TKsFileVersionResult multiple = Put("multiple.txt", run1);
    CommitRun(run1, Day(1, 11), false);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    TKsFileVersionResult replaced;
    Files->ReplaceFileVersion(true, Upload("single.txt"), replaced, 0, 12, run2, Root);
    const TKsFileVersionResult later = Put("later.txt", run2);
    Put("multiple.txt", run2);
    Files->MarkEndedVersionsForDeletion(Backup);
    CommitRun(run2, Day(2, 11), false);

    ASSERT_EQ(replaced.FileID, single.FileID);
    EXPECT_EQ(VersionRows(), 3); // the versions run 2 ended are gone, the first ones of both files
    EXPECT_EQ(firstStored(single.FileID), "01/03/2025 10:00:00");
    EXPECT_EQ(firstStored(multiple.FileID), "01/03/2025 10:00:00");
    EXPECT_EQ(firstStored(later.FileID), "02/03/2025 10:00:00");
    // A row made outside a run (no such run) keeps no date rather than a wrong one.
    EXPECT_EQ(firstStored(Files->FindOrAddFile("outside.txt", false, Root)), "none");
}

TEST_F(KestrumDbFiles, PathsWithAccentedLettersAreFoundAgainInAnyCase)
{
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult first = Put("Caf\xE9\\\xE9t\xE9 \xE0 l'\xEEle.doc", run);
    const TKsFileVersionResult again = Put("CAF\xC9\\\xC9T\xC9 \xC0 L'\xCELE.DOC", run);
    EXPECT_EQ(again.FileID, first.FileID);
    const TKsFileVersionResult other = Put("Caf\xE9\\\xE9t\xE9 \xE0 l'\xEEle.do", run);
    EXPECT_NE(other.FileID, first.FileID);
    EXPECT_EQ(FileRows(), 2);
    // A backup known to be empty adds without a look-up.
    TKsFileVersionResult blind;
    Files->AddFileVersion(false, Upload("Caf\xE9\\\xE9t\xE9 \xE0 l'\xEEle.doc"), blind, 0, false, 9, run, Root);
    EXPECT_NE(blind.FileID, first.FileID);
}

TEST_F(KestrumDbFiles, PathsThatDifferOnlyInCaseAreOneFileUnlessTheBackupMatchesPathsExactly)
{
    // Each path's group: the paths that the look-up takes for the same file.
    struct TCase {
        const char* Name;
        TKsPathMatch Match;
        std::vector<int> Groups; // by path below
    };
    const std::vector<std::string> paths = {"Case.txt", "case.txt", "DIR/a", "dir/a", "dir/a ", "Caf\xE9", "CAF\xC9"};
    const TCase cases[] = {
        {"without case", TKsPathMatch::IgnoreCase, {0, 0, 2, 2, 2, 5, 5}},
        {"exact", TKsPathMatch::Exact, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int64_t root = MakeRoot(Backup, std::string("/srv/") + test.Name);
        TKsDbFileVersions files(Db(), test.Match);
        const int64_t run1 = files.AddBackupVersion(Day(1), Backup);
        const int64_t run2 = files.AddBackupVersion(Day(2), Backup);
        std::vector<TKsFileVersionResult> first;
        for (const std::string& path : paths) {
            TKsFileVersionResult result;
            files.AddFileVersion(true, Upload(path), result, 0, false, ++FStorageID, run1, root);
            first.push_back(result);
        }
        for (size_t index = 0; index < paths.size(); ++index) {
            SCOPED_TRACE(paths[index]);
            const size_t group = static_cast<size_t>(test.Groups[index]);
            EXPECT_EQ(first[index].FileID, first[group].FileID);
            // A later run finds the file of its own group again and ends that file's version.
            TKsFileVersionResult again;
            files.AddFileVersion(true, Upload(paths[index]), again, 0, false, ++FStorageID, run2, root);
            EXPECT_EQ(again.FileID, first[group].FileID);
            EXPECT_EQ(State(again.VersionID).DVersion, 0);
        }
        // Only the newest version of each file is live.
        Db().SetSQL("SELECT COUNT(DISTINCT TFILES.ID) AS FILES, COUNT(*) AS LIVE FROM TFILES, TVERSIONS WHERE "
                    "TVERSIONS.FILEID=TFILES.ID AND TVERSIONS.DVERSION=0 AND TFILES.ROOTID=:RootID");
        Db().SetParamInt64("RootID", root);
        Db().Open();
        const std::set<int> groups(test.Groups.begin(), test.Groups.end());
        EXPECT_EQ(Db().GetFieldInteger("FILES"), static_cast<int32_t>(groups.size()));
        EXPECT_EQ(Db().GetFieldInteger("LIVE"), static_cast<int32_t>(groups.size()));
    }
}

TEST_F(KestrumDbFiles, UploadedVersionsKeepTheirMetadataAndStorageInfo)
{
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    TKsFileVersionResult result;
    TKsPutFileInfos infos = Upload("x.bin", 77);
    infos.Algo.CustomEncryptAlgoName = "aes";
    Files->AddFileVersion(true, infos, result, 3, false, 4000000000LL, run, Root);

    TKsVersionStorageInfo info;
    Files->GetVersionStorageInfo(info, result.VersionID);
    EXPECT_EQ(info.CmprAlgo, "zlib");
    EXPECT_EQ(info.EncrAlgo, "aes");
    EXPECT_EQ(info.StorageOpts, 3);
    EXPECT_EQ(Files->GetMaxStorageID(Backup), 4000000000LL);

    infos.Item.FileHash = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    infos.Item.Size = 5;
    infos.Item.UID = 7;
    Files->UpdateFileVersionMetadata(infos.Item, result.VersionID);
    Db().SetSQL("SELECT HASH, FILESIZE, STOREDSIZE, UNIXUID, UNIXGID, LASTMODDATE FROM TVERSIONS "
                "WHERE ID=:ID");
    Db().SetParamInt64("ID", result.VersionID);
    Db().Open();
    EXPECT_EQ(Db().GetFieldString("HASH"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_EQ(Db().GetFieldInt64("FILESIZE"), 5);
    EXPECT_EQ(Db().GetFieldInt64("STOREDSIZE"), 77); // not part of the metadata
    EXPECT_EQ(Db().GetFieldInteger("UNIXUID"), 7);
    EXPECT_EQ(Db().GetFieldInteger("UNIXGID"), 100);
    EXPECT_DOUBLE_EQ(Db().GetFieldDateTime("LASTMODDATE"), Day(1, 8));
}

TEST_F(KestrumDbFiles, SingleVersionReplacementIsRemovedOnlyInTheSecondPhase)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    TKsFileVersionResult first;
    Files->ReplaceFileVersion(true, Upload("a.txt"), first, 0, 11, run1, Root);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    TKsFileVersionResult second;
    Files->ReplaceFileVersion(true, Upload("a.txt"), second, 0, 12, run2, Root);
    EXPECT_EQ(second.FileID, first.FileID);

    // First phase: marked, still there.
    Files->MarkEndedVersionsForDeletion(Backup);
    EXPECT_EQ(State(first.VersionID).DSession, -1);
    EXPECT_EQ(State(first.VersionID).DReason, drReplaced);
    EXPECT_EQ(State(second.VersionID).DSession, 0);
    EXPECT_EQ(VersionRows(), 2);

    TKsRemovedFiles removed;
    Files->GetMarkedVersions(removed, Backup);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].ID, first.VersionID);
    EXPECT_EQ(removed[0].StorageID, 11);
    EXPECT_EQ(removed[0].RootID, Root);
    EXPECT_EQ(removed[0].RelativePath, "a.txt");
    EXPECT_EQ(removed[0].Reason, drReplaced);

    // A row marked by another owner (session 77) is neither listed nor deleted here.
    TVersionRow foreign;
    foreign.DSession = 77;
    const int64_t othersMark = MakeVersion(first.FileID, foreign);
    TKsRemovedFiles again;
    Files->GetMarkedVersions(again, Backup);
    EXPECT_EQ(again.size(), 1u);

    // Second phase.
    Files->DeleteMarkedRows(Backup);
    EXPECT_EQ(VersionRows(), 2);
    EXPECT_EQ(State(othersMark).DSession, 77);
    EXPECT_EQ(FileRows(), 1);
}

// A commit's deletions take the file rows they leave without a version: a file deleted on the
// client whose ended version the retention marks goes, one that keeps a version (its own live
// one, or one another owner marked) stays, and another backup's files are not read.
TEST_F(KestrumDbFiles, DeletingMarkedRowsTakesTheFilesLeftWithoutAVersion)
{
    const int64_t otherRoot = MakeRoot(MakeBackup("other files"), "C:\\Other");
    const int64_t otherFile = MakeFile(otherRoot, "untouched.txt");
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult deleted = Put("deleted.txt", run1);
    const TKsFileVersionResult changed = Put("changed.txt", run1);
    const TKsFileVersionResult shared = Put("shared.txt", run1);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    Files->DeleteFileInVersion(false, deleted.FileID, run2);
    const TKsFileVersionResult newer = Put("changed.txt", run2);
    Files->DeleteFileInVersion(false, shared.FileID, run2);
    TVersionRow foreign;
    foreign.DSession = 77;
    const int64_t othersMark = MakeVersion(shared.FileID, foreign);
    Files->MarkEndedVersionsForDeletion(Backup);
    ASSERT_EQ(State(deleted.VersionID).DReason, drReplaced);

    Files->DeleteMarkedRows(Backup);
    EXPECT_FALSE(Db().FileIDExists(deleted.FileID));
    EXPECT_TRUE(Db().FileIDExists(changed.FileID));
    EXPECT_EQ(State(newer.VersionID).DSession, 0);
    EXPECT_TRUE(Db().FileIDExists(shared.FileID));
    EXPECT_EQ(State(othersMark).DSession, 77);
    EXPECT_EQ(VersionRows(), 2);
    EXPECT_TRUE(Db().FileIDExists(otherFile));
}

// A run numbers its stored files after the highest storage id its backup ever gave, in any of
// its roots: the version that held it may be gone, and another backup's ids do not count.
TEST_F(KestrumDbFiles, StoredFilesAreNumberedAfterTheHighestIdTheBackupEverGave)
{
    const int64_t second = MakeRoot(Backup, "D:\\Second");
    const int64_t otherRoot = MakeRoot(MakeBackup("other files"), "C:\\Other");
    EXPECT_EQ(Files->GetStorageIdHighWater(Backup), 0);
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    Put("kept.txt", run, false, 5);
    TKsFileVersionResult highest;
    Files->AddFileVersion(true, Upload("highest.txt"), highest, 0, false, 9, run, second);
    TKsFileVersionResult other;
    Files->AddFileVersion(true, Upload("other.txt"), other, 0, false, 50, 0, otherRoot);
    EXPECT_EQ(Files->GetMaxStorageID(Backup), 9);
    EXPECT_EQ(Files->GetStorageIdHighWater(Backup), 9);

    Files->DeleteFileEntirely(highest.FileID);
    Files->DeleteMarkedRows(Backup);
    EXPECT_EQ(Files->GetMaxStorageID(Backup), 5);
    EXPECT_EQ(Files->GetStorageIdHighWater(Backup), 9);
}

// The recount of the roots' usage rows mends each row a writer left wrong (counts too high or
// too low, a row missing, a highest storage id below a version's) and leaves the rows that
// agree alone; a second recount finds nothing.
TEST_F(KestrumDbFiles, TheUsageRecountMendsTheRowsThatDisagreeWithTheVersions)
{
    const int64_t second = MakeRoot(Backup, "D:\\Second");
    const int64_t third = MakeRoot(Backup, "E:\\Third");
    const int64_t fine = MakeRoot(Backup, "F:\\Fine");
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    Put("a.txt", run, false, 5);
    Put("b.txt", run, false, 6);
    for (const auto& [root, path, storage] : {std::tuple{second, "c.txt", 7}, std::tuple{third, "d.txt", 8},
                                              std::tuple{fine, "e.txt", 9}}) {
        TKsFileVersionResult result;
        Files->AddFileVersion(true, Upload(path), result, 0, false, storage, run, root);
    }
    Db().WriteRootUsage();
    const auto execute = [this](const std::string& Sql) {
        Db().SetSQL(Sql);
        Db().Execute();
    };
    execute(Format("UPDATE TROOTUSAGE SET VERSIONS=VERSIONS+3, FILESIZES=FILESIZES-7 WHERE ROOTID=%d", Root));
    execute(Format("UPDATE TROOTUSAGE SET MAXSTORAGEID=2 WHERE ROOTID=%d", second));
    execute(Format("DELETE FROM TROOTUSAGE WHERE ROOTID=%d", third));

    const auto mends = TKsDbVersionRows(Db()).MendUsage();
    ASSERT_EQ(mends.size(), 3u);
    EXPECT_EQ(mends[0].RootID, Root);
    EXPECT_EQ(mends[0].RowVersions, 5);
    EXPECT_EQ(mends[0].RowBytes, 400 - 7);
    EXPECT_EQ(mends[0].Versions, 2);
    EXPECT_EQ(mends[0].Bytes, 400);
    EXPECT_EQ(mends[1].RootID, second);
    EXPECT_EQ(mends[1].RowHighest, 2);
    EXPECT_EQ(mends[1].Highest, 7);
    EXPECT_EQ(mends[2].RootID, third);
    EXPECT_TRUE(mends[2].RowMissing);
    EXPECT_EQ(mends[2].Versions, 1);
    EXPECT_EQ(mends[2].Highest, 8);
    EXPECT_TRUE(TKsDbVersionRows(Db()).MendUsage().empty());
    EXPECT_EQ(Files->GetStorageIdHighWater(Backup), 9);
    Db().SetSQL(Format("SELECT VERSIONS, FILESIZES FROM TROOTUSAGE WHERE ROOTID=%d", third));
    Db().Open();
    ASSERT_FALSE(Db().Eof());
    EXPECT_EQ(Db().GetFieldInt64("VERSIONS"), 1);
    EXPECT_EQ(Db().GetFieldInt64("FILESIZES"), 200);
}

TEST_F(KestrumDbFiles, FileDeletionMarksTheFileOrEndsItsVersion)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult kept = Put("kept.txt", run1);
    const TKsFileVersionResult gone = Put("gone.txt", run1);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);

    Files->DeleteFileInVersion(false, kept.FileID, run2); // multiple-version backup
    EXPECT_EQ(State(kept.VersionID).DVersion, run2);
    Files->DeleteFileEntirely(gone.FileID); // single-version backup
    EXPECT_EQ(State(gone.VersionID).DReason, drFileDeleted);

    TKsRemovedFiles removed;
    Files->GetMarkedVersions(removed, Backup);
    ASSERT_EQ(removed.size(), 1u);
    Files->DeleteMarkedRows(Backup);
    EXPECT_EQ(FileRows(), 1); // the marked file row went with its version
    EXPECT_EQ(VersionRows(), 1);
}

TEST_F(KestrumDbFiles, APartialRunIsRevertedAndResolvedByTheNextCommit)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult a1 = Put("a.txt", run1);
    CommitRun(run1, Day(1, 11), false);

    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    const TKsFileVersionResult a2 = Put("a.txt", run2);
    // Closed as partial.
    Files->SetBackupVersionEndDate(Day(2, 11), run2);
    EXPECT_FALSE(Files->CountPartialVersions(Backup));
    Files->RevertBackupVersion(run2);
    EXPECT_EQ(State(a1.VersionID).DVersion, 0); // live again
    EXPECT_TRUE(State(a2.VersionID).PV);
    EXPECT_EQ(State(a2.VersionID).CVersion, 0);
    EXPECT_TRUE(Files->CountPartialVersions(Backup));

    // The next run commits without uploading the file.
    const int64_t run3 = Files->AddBackupVersion(Day(3), Backup);
    CommitRun(run3, Day(3, 11), true);
    EXPECT_EQ(State(a1.VersionID).DVersion, run3); // superseded
    EXPECT_FALSE(State(a2.VersionID).PV);          // complete now
    EXPECT_EQ(State(a2.VersionID).CVersion, run3);
    EXPECT_EQ(State(a2.VersionID).DVersion, 0);
    EXPECT_FALSE(Files->CountPartialVersions(Backup));
    // The partial run named no version any more and is gone.
    TKsBackupVersionStructs runs;
    Files->GetBackupVersions(runs, Backup);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ID, run3);
    EXPECT_EQ(runs[1].ID, run1);
}

TEST_F(KestrumDbFiles, AReuploadAfterAPartialRunSupersedesThePartialVersion)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult a1 = Put("a.txt", run1);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    const TKsFileVersionResult a2 = Put("a.txt", run2);
    Files->RevertBackupVersion(run2);

    const int64_t run3 = Files->AddBackupVersion(Day(3), Backup);
    const bool partials = Files->CountPartialVersions(Backup);
    ASSERT_TRUE(partials);
    const TKsFileVersionResult a3 = Put("a.txt", run3, partials);
    EXPECT_EQ(State(a2.VersionID).DReason, drPartialSuperseded);
    TKsRemovedFiles removed;
    CommitRun(run3, Day(3, 11), partials, &removed);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].ID, a2.VersionID);
    EXPECT_EQ(removed[0].Reason, drPartialSuperseded);
    EXPECT_EQ(State(a1.VersionID).DVersion, run3);
    EXPECT_EQ(State(a3.VersionID).DVersion, 0);
    EXPECT_FALSE(State(a3.VersionID).PV);
    EXPECT_EQ(VersionRows(), 2);
}

TEST_F(KestrumDbFiles, APartialRunThatSupersedesOlderPartialsMarksThem)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult a1 = Put("a.txt", run1);
    Files->RevertBackupVersion(run1); // a1 partial
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    const TKsFileVersionResult a2 = Put("a.txt", run2, false);
    // Run 2 is closed as partial too.
    Files->MarkSupersededPartialVersions(run2, Backup);
    Files->RevertBackupVersion(run2);
    EXPECT_EQ(State(a1.VersionID).DReason, drPartialSuperseded);
    EXPECT_EQ(State(a2.VersionID).DSession, 0);
    EXPECT_TRUE(State(a2.VersionID).PV);
}

TEST_F(KestrumDbFiles, RetentionByCountKeepsTheNewestVersions)
{
    std::vector<TKsFileVersionResult> versions;
    for (int day = 1; day <= 4; ++day) {
        const int64_t run = Files->AddBackupVersion(Day(day), Backup);
        versions.push_back(Put("a.txt", run));
    }
    Files->MarkSurplusVersionsForDeletion(Backup, 0); // refused: would mark every version
    EXPECT_EQ(State(versions[0].VersionID).DSession, 0);
    Files->MarkSurplusVersionsForDeletion(Backup, 2);
    EXPECT_EQ(State(versions[0].VersionID).DReason, drRetention);
    EXPECT_EQ(State(versions[1].VersionID).DReason, drRetention);
    EXPECT_EQ(State(versions[2].VersionID).DSession, 0);
    EXPECT_EQ(State(versions[3].VersionID).DSession, 0);
}

TEST_F(KestrumDbFiles, RetentionByAgeMarksOnlyVersionsEndedLongEnoughAgo)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1, 8), Backup);
    const TKsFileVersionResult old = Put("a.txt", run1);
    const int64_t run2 = Files->AddBackupVersion(Day(1, 9), Backup); // ends "old" at 9:00
    const TKsFileVersionResult recent = Put("a.txt", run2);
    const int64_t run3 = Files->AddBackupVersion(Day(1, 10) - 10.0 / 1440, Backup); // 9:50
    const TKsFileVersionResult live = Put("a.txt", run3);

    Files->MarkExpiredVersionsForDeletion(60, Backup, Day(1, 10)); // threshold 9:00, strict
    EXPECT_EQ(State(old.VersionID).DSession, 0);
    Files->MarkExpiredVersionsForDeletion(60, Backup, Day(1, 10) + 1.0 / 1440);
    EXPECT_EQ(State(old.VersionID).DReason, drRetention);
    EXPECT_EQ(State(recent.VersionID).DSession, 0); // ended at 9:50
    EXPECT_EQ(State(live.VersionID).DSession, 0);
}

// The copy stored again of a damaged live version takes that version's place: it is marked
// when its repair is stored, so the retention by count keeps the older version. A version the
// run ended without a damaged copy, and a mark taken off, are left alone.
TEST_F(KestrumDbFiles, ARepairTakesTheDamagedVersionsPlaceInTheRetentionByCount)
{
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    const TKsFileVersionResult older = Put("a.txt", run1);
    const TKsFileVersionResult sound = Put("b.txt", run1);
    const int64_t run2 = Files->AddBackupVersion(Day(2), Backup);
    const TKsFileVersionResult damaged = Put("a.txt", run2);
    Files->MarkVersionDamaged(damaged.VersionID);
    Files->MarkVersionDamaged(sound.VersionID);
    Files->ClearVersionDamaged(sound.VersionID);

    const int64_t run3 = Files->AddBackupVersion(Day(3), Backup);
    const TKsFileVersionResult repair = Put("a.txt", run3);
    Files->MarkRepairedVersions(repair.FileID, run3);
    const TKsFileVersionResult changed = Put("b.txt", run3);
    Files->MarkRepairedVersions(changed.FileID, run3);
    Files->MarkSurplusVersionsForDeletion(Backup, 2, run3);
    EXPECT_EQ(State(damaged.VersionID).DReason, drReplaced);
    EXPECT_EQ(State(older.VersionID).DSession, 0);
    EXPECT_EQ(State(repair.VersionID).DSession, 0);
    EXPECT_EQ(State(sound.VersionID).DSession, 0);
    EXPECT_EQ(State(sound.VersionID).DVersion, run3);
}

// Versions are ranked by the order they were stored, whatever the clock that dated their
// runs, and a file's live version is never marked; a run ranks only the files it changed.
TEST_F(KestrumDbFiles, RetentionByCountRanksVersionsInTheOrderTheyWereStored)
{
    // A run on a clock a day ahead, then two on a right clock.
    const int64_t ahead = Files->AddBackupVersion(Day(9), Backup);
    const TKsFileVersionResult first = Put("a.txt", ahead);
    const TKsFileVersionResult untouched = Put("b.txt", ahead);
    const int64_t run2 = Files->AddBackupVersion(Day(8), Backup);
    const TKsFileVersionResult second = Put("a.txt", run2);
    Files->MarkSurplusVersionsForDeletion(Backup, 1, run2);
    EXPECT_EQ(State(first.VersionID).DReason, drRetention);
    EXPECT_EQ(State(second.VersionID).DSession, 0);
    EXPECT_EQ(State(untouched.VersionID).DSession, 0);

    const int64_t run3 = Files->AddBackupVersion(Day(8, 11), Backup);
    const TKsFileVersionResult third = Put("a.txt", run3);
    Files->MarkSurplusVersionsForDeletion(Backup, 2, run3);
    EXPECT_EQ(State(second.VersionID).DSession, 0);
    EXPECT_EQ(State(third.VersionID).DSession, 0);
    // The whole backup ranked: the live versions stay.
    Files->MarkSurplusVersionsForDeletion(Backup, 1);
    EXPECT_EQ(State(second.VersionID).DReason, drRetention);
    EXPECT_EQ(State(third.VersionID).DSession, 0);
    EXPECT_EQ(State(untouched.VersionID).DSession, 0);
}

// A run keeps the date it is given, which no earlier run moves (the server's clock, which
// dates every run, is the only one that could read earlier: when summer time ends), and its end
// is never before its start; ages are measured on the server's clock.
TEST_F(KestrumDbFiles, RunsKeepTheirDatesAndAreAgedOnTheServersClock)
{
    const int64_t run1 = Files->AddBackupVersion(Day(2, 10), Backup, Day(2, 10));
    const TKsFileVersionResult replaced = Put("a.txt", run1);
    // The server's clock set back an hour between the two runs.
    const int64_t run2 = Files->AddBackupVersion(Day(2, 9) + 30.0 / 1440, Backup, Day(2, 10) + 1.0 / 1440);
    const TKsFileVersionResult live = Put("a.txt", run2);
    Files->SetBackupVersionEndDate(Day(2, 9), run2);
    TKsBackupVersionStructs runs;
    Files->GetBackupVersions(runs, Backup);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ID, run1);
    EXPECT_EQ(+runs[1].ClientStartDate, TruncToCardinal(DateTimeToLocalSeconds(Day(2, 9) + 30.0 / 1440)));
    EXPECT_EQ(+runs[1].ClientEndDate, +runs[1].ClientStartDate);

    // 600 minutes on the server's clock since the run that replaced it.
    const TDateTime ended = Day(2, 10) + 1.0 / 1440;
    Files->MarkExpiredVersionsForDeletion(600, Backup, ended + 599.0 / 1440);
    EXPECT_EQ(State(replaced.VersionID).DSession, 0);
    Files->MarkExpiredVersionsForDeletion(600, Backup, ended + 601.0 / 1440);
    EXPECT_EQ(State(replaced.VersionID).DReason, drRetention);
    EXPECT_EQ(State(live.VersionID).DSession, 0);

    // A run's server date goes with it.
    Files->DeleteBackupVersionsOfBackup(Backup);
    Db().SetSQL("SELECT COUNT(*) AS CNT FROM TBACKUPVERSIONSERVERDATES");
    Db().Open();
    EXPECT_EQ(Db().GetFieldInteger("CNT"), 0);
}

TEST_F(KestrumDbFiles, ClearingABackupOrARootMarksAllItsRows)
{
    const int64_t other = MakeRoot(Backup, "D:\\Other");
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    Put("a.txt", run);
    TKsFileVersionResult inOther;
    Files->AddFileVersion(true, Upload("b.txt"), inOther, 0, false, 50, run, other);

    Files->MarkRootContentForDeletion(other);
    TKsRemovedFiles removed;
    Files->GetMarkedVersions(removed, Backup);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].RootID, other);
    EXPECT_EQ(removed[0].Reason, drClear);
    Files->DeleteMarkedRows(Backup);
    EXPECT_EQ(FileRows(), 1);

    Files->MarkBackupContentForDeletion(Backup);
    Files->GetMarkedVersions(removed, Backup);
    EXPECT_EQ(removed.size(), 1u);
    Files->DeleteMarkedRows(Backup);
    Files->DeleteBackupVersionsOfBackup(Backup);
    EXPECT_EQ(FileRows(), 0);
    EXPECT_EQ(VersionRows(), 0);
    TKsBackupVersionStructs runs;
    Files->GetBackupVersions(runs, Backup);
    EXPECT_TRUE(runs.empty());
}

// The commit of a single-version backup marks its ended versions through the index on DVERSION;
// it must mark exactly the rows of the plain statement it replaces, on a catalog of every case:
// live, ended (by a run or by an imported negative id), partial, already marked, and the same
// rows in another backup.
TEST_F(KestrumDbFiles, EndedVersionsMarkedAreTheRowsOfThePlainStatement)
{
    const auto run = [this](const std::string& Sql) {
        Db().SetSQL(Sql);
        Db().Execute();
    };
    const int64_t otherBackup = MakeBackup("other files");
    const int64_t otherRoot = MakeRoot(otherBackup, "C:\\Other");
    const int64_t secondRoot = MakeRoot(Backup, "C:\\Second");
    const int64_t b = 2000000;
    int64_t version = b;
    // (CVERSION, DVERSION, PV, DSESSION) of each version of a file.
    using TVersions = std::vector<std::array<int64_t, 4>>;
    const auto file = [&](int64_t Id, int64_t RootID, const TVersions& Versions) {
        run(Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) VALUES (%d, %d, 'f%d', 0)", Id, RootID, Id));
        for (const auto& v : Versions) {
            run(Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, PV, DSESSION, STORAGEID) VALUES (%d, "
                       "%d, %d, %d, %d, %d, %d)",
                       ++version, Id, v[0], v[1], v[2], v[3], version));
        }
    };
    for (const int64_t root : {Root, secondRoot, otherRoot}) {
        const int64_t f = b + 100 * root;
        file(f + 1, root, {{b + 1, 0, 0, 0}});
        file(f + 2, root, {{b + 1, b + 2, 0, 0}, {b + 2, 0, 0, 0}});
        file(f + 3, root, {{b + 1, -5, 0, 0}});
        file(f + 4, root, {{b + 1, b + 3, 1, 0}, {0, 0, 1, 0}});
        file(f + 5, root, {{b + 1, b + 2, 0, 9}});
        file(f + 6, root, {{b + 1, b + 2, 0, 0}, {b + 2, b + 3, 0, 0}, {b + 3, 0, 0, 0}});
    }

    const auto ids = [this](const std::string& Sql, bool WithBackup) {
        Db().SetSQL(Sql);
        if (WithBackup) {
            Db().SetParamInt64("BackupID", Backup);
        } else {
            Db().SetParamInt64("SessionID", Db().OwnerId());
        }
        Db().Open();
        std::vector<int64_t> found;
        while (!Db().Eof()) {
            found.push_back(Db().GetFieldInt64("ID"));
            Db().Next();
        }
        return found;
    };
    const std::vector<int64_t> expected =
        ids("SELECT ID FROM TVERSIONS WHERE PV<>1 AND DSESSION=0 AND DVERSION<>0 AND FILEID IN (SELECT TFILES.ID "
            "FROM TFILES, TROOTS WHERE TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID) ORDER BY ID",
            true);
    ASSERT_TRUE(ids("SELECT ID FROM TVERSIONS WHERE DSESSION=:SessionID", false).empty());
    Files->MarkEndedVersionsForDeletion(Backup);
    EXPECT_EQ(ids("SELECT ID FROM TVERSIONS WHERE DSESSION=:SessionID ORDER BY ID", false), expected);
    EXPECT_EQ(expected.size(), 8u) << "the ended rows of f2, f3 and f6 (two) in each of the backup's two roots";
    for (const int64_t id : expected) {
        EXPECT_EQ(State(id).DReason, drReplaced);
    }
}

TEST_F(KestrumDbFiles, FilesWithoutVersionsAndUnusedRunsAreDeleted)
{
    const int64_t empty = MakeFile(Root, "empty.txt");
    const int64_t run1 = Files->AddBackupVersion(Day(1), Backup);
    Put("a.txt", run1);
    const int64_t idle = Files->AddBackupVersion(Day(2), Backup); // adds and ends nothing
    TKsBackupVersionStructs runs;
    Files->GetBackupVersions(runs, Backup);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ID, idle);
    EXPECT_EQ(runs[0].CountAddedFiles, 0);
    EXPECT_EQ(runs[0].CountAddedAmount, 0);

    Files->DeleteFilesWithoutVersions(Backup);
    Files->DeleteUnusedBackupVersions(Backup);
    EXPECT_FALSE(Db().FileIDExists(empty));
    EXPECT_EQ(FileRows(), 1);
    Files->GetBackupVersions(runs, Backup);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ID, run1);
}

// Every column of the rows that an upload writes, as a restore, a listing and an export read
// them: the file row when the path is new and the version row, whichever way the file row was
// found, the ids taken from the generators.
TEST_F(KestrumDbFiles, AnUploadWritesTheseRows)
{
    struct TCase {
        const char* Name;
        bool Multiple; // AddFileVersion, else ReplaceFileVersion
        bool Lookup;   // the backup may hold the path already
        TKsPathMatch Match;
    };
    const TCase cases[] = {
        {"new backup", true, false, TKsPathMatch::IgnoreCase},
        {"look-up without case", true, true, TKsPathMatch::IgnoreCase},
        {"exact look-up", true, true, TKsPathMatch::Exact},
        {"single version", false, true, TKsPathMatch::IgnoreCase},
    };
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const int64_t root = MakeRoot(Backup, std::string("/srv/rows/") + test.Name);
        TKsDbFileVersions files(Db(), test.Match);
        TKsPutFileInfos infos = Upload("Docs/Caf\xE9 r\xE9sum\xE9.odt", 4130);
        infos.Item.Size = 4096;
        infos.Algo.CustomEncryptAlgoName = "rijndael";
        TKsFileVersionResult result;
        if (test.Multiple) {
            files.AddFileVersion(test.Lookup, infos, result, 6, false, 123456789012LL, run, root);
        } else {
            files.ReplaceFileVersion(test.Lookup, infos, result, 6, 123456789012LL, run, root);
        }
        Db().SetSQL("SELECT GEN_ID(GEN_TFILES, 0) AS LASTFILE, GEN_ID(GEN_TVERSIONS, 0) AS LASTVERSION FROM "
                    "RDB$DATABASE");
        Db().Open();
        EXPECT_EQ(result.FileID, Db().GetFieldInt64("LASTFILE"));
        EXPECT_EQ(result.VersionID, Db().GetFieldInt64("LASTVERSION"));

        Db().SetSQL("SELECT * FROM TFILES WHERE ROOTID=:RootID");
        Db().SetParamInt64("RootID", root);
        Db().Open();
        ASSERT_FALSE(Db().Eof());
        EXPECT_EQ(Db().GetFieldInt64("ID"), result.FileID);
        EXPECT_EQ(Db().GetFieldString("FILEPATH"), "Docs/Caf\xE9 r\xE9sum\xE9.odt");
        EXPECT_EQ(Db().GetFieldInt64("DSESSION"), 0);
        Db().Next();
        EXPECT_TRUE(Db().Eof()) << "one file row";

        Db().SetSQL("SELECT * FROM TVERSIONS WHERE FILEID=:FileID");
        Db().SetParamInt64("FileID", result.FileID);
        Db().Open();
        ASSERT_FALSE(Db().Eof());
        EXPECT_EQ(Db().GetFieldInt64("ID"), result.VersionID);
        EXPECT_EQ(Db().GetFieldInt64("CVERSION"), run);
        EXPECT_EQ(Db().GetFieldInt64("DVERSION"), 0);
        EXPECT_EQ(Db().GetFieldString("HASH"), "0123456789ABCDEF0123456789ABCDEF");
        EXPECT_EQ(Db().GetFieldInt64("FILESIZE"), 4096);
        EXPECT_EQ(Db().GetFieldInt64("STOREDSIZE"), 4130);
        EXPECT_DOUBLE_EQ(Db().GetFieldDateTime("LASTMODDATE"), Day(1, 8));
        EXPECT_DOUBLE_EQ(Db().GetFieldDateTime("CREATDATE"), Day(1, 7));
        EXPECT_DOUBLE_EQ(Db().GetFieldDateTime("LASTACCESSDATE"), Day(1, 9));
        EXPECT_EQ(Db().GetFieldInt64("WINATTR"), 0x20);
        EXPECT_EQ(Db().GetFieldInt64("UNIXRIGHTS"), 0100644);
        EXPECT_EQ(Db().GetFieldInt64("UNIXUID"), 0xFFFFFFFELL);
        EXPECT_EQ(Db().GetFieldInt64("UNIXGID"), 100);
        EXPECT_EQ(Db().GetFieldString("CMPRALGO"), "zlib");
        EXPECT_EQ(Db().GetFieldString("ENCRALGO"), "rijndael");
        EXPECT_FALSE(Db().GetFieldBoolean("PV"));
        EXPECT_EQ(Db().GetFieldInt64("DSESSION"), 0);
        EXPECT_DOUBLE_EQ(Db().GetFieldDateTime("CDATE"), Day(1));
        EXPECT_TRUE(Db().FieldIsNull("DDATE"));
        EXPECT_EQ(Db().GetFieldInteger("STORAGEOPTS"), 6);
        EXPECT_EQ(Db().GetFieldInteger("DREASON"), 0);
        EXPECT_EQ(Db().GetFieldInt64("STORAGEID"), 123456789012LL);
        Db().Next();
        EXPECT_TRUE(Db().Eof()) << "one version row";
    }
}

// The commit's removal of files left without versions reaches every root of the backup, and
// no other backup's.
TEST_F(KestrumDbFiles, FilesWithoutVersionsAreDeletedInEveryRootOfTheBackupOnly)
{
    const int64_t second = MakeRoot(Backup, "D:\\Second");
    const int64_t otherBackup = MakeBackup("other files");
    const int64_t otherRoot = MakeRoot(otherBackup, "C:\\Other");
    const int64_t run = Files->AddBackupVersion(Day(1), Backup);
    const int64_t kept = Put("kept.txt", run).FileID;
    const int64_t empties[] = {MakeFile(Root, "empty.txt"), MakeFile(second, "empty.txt")};
    const int64_t otherEmpty = MakeFile(otherRoot, "empty.txt");

    Files->DeleteFilesWithoutVersions(Backup);
    EXPECT_TRUE(Db().FileIDExists(kept));
    for (const int64_t empty : empties) {
        EXPECT_FALSE(Db().FileIDExists(empty)) << empty;
    }
    EXPECT_TRUE(Db().FileIDExists(otherEmpty));
}

// The rows that a session deleted are removed from the catalog's pages by the session itself
// once it has committed, unless a transaction older than its commit may still read them: then
// they stay until it has ended.
TEST(KestrumDbGarbage, RowsDeletedByASessionAreCollectedOnceItCommitted)
{
    TKsTempCatalog catalog;
    TKsCacheEngine cache;
    constexpr int64_t kOwner = 5;
    const auto connect = [&](int64_t Owner) {
        auto driver =
            std::make_unique<TKsServerDbDriver>(cache, TKsTempCatalog::ClientLibrary(), Owner, catalog.Settings());
        driver->Retaining = false;
        EXPECT_TRUE(driver->ConnectAndStart()) << driver->LastError();
        return driver;
    };
    std::unique_ptr<TKsServerDbDriver> session = connect(kOwner);
    TKsServerDbDriver& db = *session;
    // The rows the engine removed (garbage collection of deleted rows) for this attachment.
    const auto expunged = [&db] {
        int64_t count = 0;
        db.RunInFreshSnapshot([&] {
            db.SetSQL("SELECT R.MON$RECORD_EXPUNGES AS EXPUNGED FROM MON$ATTACHMENTS A JOIN MON$RECORD_STATS R ON "
                      "R.MON$STAT_ID=A.MON$STAT_ID WHERE A.MON$ATTACHMENT_ID=CURRENT_CONNECTION");
            db.Open();
            count = db.GetFieldInt64("EXPUNGED");
        });
        return count;
    };
    TKsDbFileVersions files(db);
    // A backup of Files files, stored and committed, then cleared (committed).
    constexpr int kFiles = 40;
    const auto storeAndClear = [&](int64_t Backup) {
        db.SetSQL(Format("INSERT INTO TBACKUPS (ID, BACKUPNAME) VALUES (%d, 'b%d')", Backup, Backup));
        db.Execute();
        db.SetSQL(Format("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (%d, %d, '/srv/')", Backup, Backup));
        db.Execute();
        const int64_t run = files.AddBackupVersion(EncodeDateTime({2025, 3, 1, 0, 0, 0, 0}), Backup);
        for (int index = 0; index < kFiles; ++index) {
            TKsPutFileInfos infos;
            infos.Item.RelativePath = Format("f%d", index);
            TKsFileVersionResult result;
            files.AddFileVersion(false, infos, result, 0, false, index + 1, run, Backup);
        }
        db.CommitAndRestart();
        files.MarkBackupContentForDeletion(Backup);
        files.DeleteMarkedRows(Backup);
        files.DeleteBackupVersionsOfBackup(Backup);
        db.CommitAndRestart();
    };

    storeAndClear(1);
    const int64_t before = expunged();
    files.CollectDeletedRows();
    EXPECT_GE(expunged() - before, 2 * kFiles) << "each file row and its version";

    // Another session's snapshot taken before the clear's commit keeps the rows.
    std::unique_ptr<TKsServerDbDriver> older = connect(kOwner + 1);
    older->SetSQL("SELECT COUNT(*) AS CNT FROM TFILES");
    older->Open();
    storeAndClear(2);
    const int64_t kept = expunged();
    files.CollectDeletedRows();
    EXPECT_EQ(expunged(), kept);
    older->EndTransaction(kKsEndRollback, true);
    // The session's own transaction, started while the older one was open, holds the rows for
    // it too: its next command starts another.
    db.EndTransactionAndRestart(kKsEndRollback);
    files.CollectDeletedRows();
    EXPECT_GE(expunged() - kept, 2 * kFiles);
    // The session's own transaction was left as it was.
    EXPECT_TRUE(db.InTransaction());
}

} // namespace
