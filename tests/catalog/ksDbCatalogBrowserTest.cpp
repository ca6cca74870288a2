/*
 * Checks the catalog's read side: listings of a root's versions and files, single lookups and text
 * search. Test data is written through TKsDbFileVersions, or with plain SQL where a case needs
 * rows of a particular shape, and read back through TKsDbCatalogBrowser on the same driver. A
 * listing goes Open, Fetch until it returns true, Close, and holds the driver in between, so the
 * helpers close it before they return. Two tests rebuild a listing from statements over the
 * computed dates and compare the rows. The search tests extend the same fixture with a second
 * backup.
 */
#include "ksDbCatalogBrowser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksServerDbFixture.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// This is -25569 days of 86400 seconds; a version that is still current reports it as its
// OverrideDate.
constexpr int64_t kNullDateSeconds = -2209161600LL;

// Gives each test one backup with one root and the two objects that write and read it. gtest
// builds a new fixture object for each test, so FStorage starts again at 0.
class KestrumDbBrowse : public TKsServerDbTest {
protected:
    void SetUp() override
    {
        TKsServerDbTest::SetUp();
        Files = std::make_unique<TKsDbFileVersions>(Db());
        Browser = std::make_unique<TKsDbCatalogBrowser>(Db());
        Backup = MakeBackup("browse");
        Root = MakeRoot(Backup, "C:\\Data");
    }

    // Runs start at 10:00 and end at 11:00, so Day(n, 9) is a moment before run n and Day(n, 12)
    // one after it.
    static TDateTime Day(int DayOfMonth, int Hour = 10) { return EncodeDateTime({2025, 5, DayOfMonth, Hour, 0, 0, 0}); }

    // A run is created with its start and closed with its end in a second call; its start is the
    // date at which its versions are created or older ones ended, as the version tests check.
    int64_t NewRun(int DayOfMonth)
    {
        const int64_t run = Files->AddBackupVersion(Day(DayOfMonth), Backup);
        Files->SetBackupVersionEndDate(Day(DayOfMonth, 11), run);
        return run;
    }

    // The first Put of a test gets storage id 1, the next 2, and so on; tests compare these
    // numbers, so an extra call shifts them. A RootID of 0 means the fixture's own root. Putting
    // the same path in a later run ends the file's earlier version.
    TKsFileVersionResult Put(const std::string& Path, int64_t Run, int64_t RootID = 0)
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = Path;
        infos.Item.FileHash = "ABCDEF0123456789ABCDEF0123456789";
        infos.Item.Size = 10;
        infos.Item.StoredSize = 6;
        infos.Item.Rights = 0100600;
        infos.Item.UID = 1000;
        infos.Item.GID = 1001;
        infos.Item.Attributes = 0x21;
        infos.Item.Modification = Day(1, 6);
        infos.Algo.CustomCompressAlgoName = "zlib";
        TKsFileVersionResult result;
        Files->AddFileVersion(true, infos, result, 2, false, ++FStorage, Run, RootID ? RootID : Root);
        return result;
    }

    // Each fetch replaces the packet, so the rows are gathered in a second list before the next
    // one.
    TKsFileVersionItems RootVersions(TDateTime Date, bool GetPV)
    {
        TKsVersionsListParams params;
        params.Date = Date;
        params.GetPV = GetPV;
        Browser->OpenRootVersionsQuery(params, Root);
        TKsFileVersionItems all;
        TKsFileVersionItems packet;
        bool done = false;
        // The cap ends the loop if the fetch never reports the last row; 100 packets of 700 are
        // far more than the tests store.
        for (int round = 0; round < 100 && !done; ++round) {
            done = Browser->FetchRootVersions(700, packet);
            all.insert(all.end(), packet.begin(), packet.end());
        }
        Browser->CloseRootVersionsQuery();
        return all;
    }

    TKsBackupFileStructs RootFiles(bool AtDate, bool IncludePVs, TDateTime Date = 0)
    {
        Browser->OpenRootFilesQuery({Date, AtDate, IncludePVs}, Root);
        TKsBackupFileStructs files;
        Browser->FetchRootFiles(1000, files);
        Browser->CloseRootFilesQuery();
        return files;
    }

    // A catalog of every case of a root's versions: ended, partial, twice partial, added after a
    // date, dates missing, backup versions missing, marked and foreign files, several alive
    // versions. File ids are not in creation order, so that a listing's order shows.
    void MakeEveryCase()
    {
        const auto run = [this](const std::string& Sql) {
            Db().SetSQL(Sql);
            Db().Execute();
        };
        const int64_t other = MakeRoot(Backup, "C:\\Other");
        const int64_t b = 1000000;
        run(Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, '2025-05-01 10:00', '2025-05-01 11:00')", b + 1,
                   Backup));
        run(Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, '2025-05-02 10:00', '2025-05-02 11:00')", b + 2,
                   Backup));
        run(Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, '2025-05-07 10:00', '2025-05-07 11:00')", b + 3,
                   Backup));
        // Versions that this run created or ended have no date for it. The id b + 99 used below
        // has no row at all.
        run(Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, NULL, NULL)", b + 4, Backup));
        int64_t version = b;
        // (CVERSION, DVERSION, PV, DSESSION) of each version of a file, oldest first.
        using TVersions = std::vector<std::array<int64_t, 4>>;
        // Version ids rise in the order of the calls, whatever the file id, and a file's path is f
        // and its id, as in f1000090. A DVERSION of 0 means not ended.
        const auto file = [&](int64_t Id, int64_t RootID, int64_t DSession, const TVersions& Versions) {
            run(Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) VALUES (%d, %d, 'f%d', %d)", Id, RootID, Id,
                       DSession));
            for (const auto& v : Versions) {
                run(Format(
                    "INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, PV, DSESSION, STORAGEID) VALUES (%d, "
                    "%d, %d, %d, %d, %d, %d)",
                    ++version, Id, v[0], v[1], v[2], v[3], version));
            }
        };
        // Ids not in creation order, so the listing's order shows.
        file(b + 90, Root, 0, {{b + 1, 0, 0, 0}});
        // At 2 May 10:00 the first version has just ended and the second has just begun; a start
        // counts at its own moment and so does an end, so one row is listed, not two or none.
        file(b + 12, Root, 0, {{b + 1, b + 2, 0, 0}, {b + 2, 0, 0, 0}});
        file(b + 13, Root, 0, {{b + 1, 0, 0, 0}, {0, 0, 1, 0}});
        // Of two partial versions the higher id wins, although its own DSESSION is 7: the
        // reference statements test DSESSION on the file, not on the version.
        file(b + 14, Root, 0, {{b + 1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 1, 7}});
        file(b + 15, Root, 0, {{b + 3, 0, 0, 0}});
        file(b + 16, Root, 0, {{b + 1, b + 3, 0, 0}});
        // Its creation date is null, and a comparison with null is not true, so no date finds it.
        file(b + 17, Root, 0, {{b + 4, 0, 0, 0}});
        // A missing end date reads as not ended: this version stays alive from 1 May on, as does
        // the next one, whose ending run does not exist.
        file(b + 18, Root, 0, {{b + 1, b + 4, 0, 0}});
        file(b + 19, Root, 0, {{b + 1, b + 99, 0, 0}});
        file(b + 20, Root, 0, {{b + 99, 0, 0, 0}});
        file(b + 21, Root, 5, {{b + 1, 0, 0, 0}});
        // Both versions are alive after 2 May: the plain listing gives both rows, the one with
        // partial versions just the higher id.
        file(b + 22, Root, 0, {{b + 1, 0, 0, 0}, {b + 2, 0, 0, 0}});
        // The higher id belongs to the older run, which shows that the id, not the date, picks the
        // row when partial versions are included.
        file(b + 23, Root, 0, {{b + 2, 0, 0, 0}, {b + 1, 0, 0, 0}});
        file(b + 24, Root, 0, {{b + 1, 0, 1, 0}, {b + 2, 0, 0, 0}});
        file(b + 25, other, 0, {{b + 1, 0, 0, 0}});
        file(b + 26, Root, 0, {{0, 0, 1, 0}});
        file(b + 11, Root, 0, {{b + 2, 0, 0, 3}});
    }

    static std::vector<std::string> Paths(const TKsFileVersionItems& Items)
    {
        std::vector<std::string> paths;
        for (const auto& item : Items) {
            paths.push_back(item.RelativePath);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::unique_ptr<TKsDbFileVersions> Files;
    std::unique_ptr<TKsDbCatalogBrowser> Browser;
    int64_t Backup = 0;
    int64_t Root = 0;
    int64_t FStorage = 0;
};

TEST_F(KestrumDbBrowse, RootVersionsShowTheFilesAliveAtTheDate)
{
    const int64_t run1 = NewRun(1);
    const TKsFileVersionResult a = Put("a.txt", run1);
    Put("b.txt", run1);
    const int64_t run2 = NewRun(2);
    Files->DeleteFileInVersion(false, a.FileID, run2);

    EXPECT_EQ(Paths(RootVersions(Day(1, 12), false)), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(Paths(RootVersions(Day(2, 12), false)), (std::vector<std::string>{"b.txt"}));
    EXPECT_TRUE(RootVersions(Day(1, 9), false).empty()); // before the first run

    const TKsFileVersionItems items = RootVersions(Day(1, 12), false);
    ASSERT_EQ(items.size(), 2u);
    const TKsFileVersionItem& item = items[0].RelativePath == "a.txt" ? items[0] : items[1];
    EXPECT_EQ(item.VersionID, a.VersionID);
    EXPECT_EQ(item.FileID, a.FileID);
    EXPECT_EQ(item.FileHash, "ABCDEF0123456789ABCDEF0123456789");
    EXPECT_EQ(item.Size, 10);
    EXPECT_EQ(item.StoredSize, 6);
    EXPECT_EQ(item.Attributes, 0x21u);
    EXPECT_EQ(item.Rights, 0100600u);
    EXPECT_EQ(item.UID, 1000u);
    EXPECT_EQ(item.GID, 1001u);
    EXPECT_DOUBLE_EQ(item.Modification, Day(1, 6));
    EXPECT_EQ(item.StorageID, 1);
}

// A backup that keeps one version replaces a file's version: as of a date before the
// replacement the file existed but has nothing to give, and is named; a file created later, one
// alive at the date and one deleted since (the backup keeps nothing of it) are not.
TEST_F(KestrumDbBrowse, FilesWhoseVersionsOfADateWerePrunedAreNamed)
{
    const auto replace = [this](const std::string& Path, int64_t Run) {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = Path;
        infos.Item.FileHash = "ABCDEF0123456789ABCDEF0123456789";
        TKsFileVersionResult result;
        Files->ReplaceFileVersion(true, infos, result, 2, ++FStorage, Run, Root);
        return result;
    };
    const int64_t run1 = NewRun(1);
    replace("Caf\xE9 replaced.txt", run1);
    replace("kept.txt", run1);
    const TKsFileVersionResult gone = Put("deleted.txt", run1);
    const int64_t run2 = NewRun(2);
    replace("Caf\xE9 replaced.txt", run2);
    replace("later.txt", run2);
    Files->DeleteFileInVersion(false, gone.FileID, run2);
    // The order matters: ended versions are marked, marked rows removed, and then the files left
    // with no version. deleted.txt loses its one version and so its own row; the replaced file
    // keeps its row and the version of run 2.
    Files->MarkEndedVersionsForDeletion(Backup);
    Files->DeleteMarkedRows(Backup);
    Files->DeleteFilesWithoutVersions(Backup);
    // This replacement follows the purge, so the version of later.txt from run 2 is ended but
    // still stored, and Day(2, 12) has something to give.
    const int64_t run3 = NewRun(3);
    replace("later.txt", run3);

    std::vector<std::string> paths;
    // The replaced file has existed since run 1, but the oldest version left of it is from run 2,
    // after the date asked for.
    Browser->GetFilesNotKeptAtDate(paths, Root, Day(1, 12));
    // kept.txt still has its first version; deleted.txt went with its last version.
    EXPECT_EQ(paths, (std::vector<std::string>{"Caf\xE9 replaced.txt"}));
    Browser->GetFilesNotKeptAtDate(paths, Root, Day(2, 12));
    EXPECT_TRUE(paths.empty());
    Browser->GetFilesNotKeptAtDate(paths, Root, Day(1, 9)); // before the first run
    EXPECT_TRUE(paths.empty());
    // Another root's files are not named.
    Browser->GetFilesNotKeptAtDate(paths, MakeRoot(Backup, "C:\\Other"), Day(1, 12));
    EXPECT_TRUE(paths.empty());
}

TEST_F(KestrumDbBrowse, WithPartialVersionsAFileListsItsPartialVersion)
{
    const int64_t run1 = NewRun(1);
    const TKsFileVersionResult a1 = Put("a.txt", run1);
    const TKsFileVersionResult b1 = Put("b.txt", run1);
    const int64_t run2 = NewRun(2);
    const TKsFileVersionResult a2 = Put("a.txt", run2);
    Files->RevertBackupVersion(run2); // a2 partial, a1 live again

    TKsFileVersionItems items = RootVersions(Day(2, 12), true);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.VersionID, item.RelativePath == "a.txt" ? a2.VersionID : b1.VersionID);
    }
    items = RootVersions(Day(2, 12), false);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.VersionID, item.RelativePath == "a.txt" ? a1.VersionID : b1.VersionID);
    }
}

// The root listings read the dates of a version by joining its backup versions; the catalog's
// computed CDATE and DDATE say what they must give. A catalog of every case (ended, partial,
// twice partial, added after the date, dates missing, backup versions missing, marked and
// foreign files, several alive versions) must list the same rows in the same order.
TEST_F(KestrumDbBrowse, RootListingsGiveTheRowsOfTheComputedDatesInTheirOrder)
{
    MakeEveryCase();

    const auto reference = [this](TDateTime Date, bool GetPV) {
        // With partial versions, the inner select takes per file the highest id among its partial
        // versions or, if it has none, among those alive at the date. Without them, each complete
        // version alive at the date gives a row. The outer select has no ORDER BY, so the order
        // compared is the one the engine yields.
        Db().SetSQL(GetPV ? "SELECT v1.ID FROM TVERSIONS v1, TFILES WHERE TFILES.ROOTID=:RootID AND "
                            "v1.FILEID=TFILES.ID AND TFILES.DSESSION=0 AND v1.ID=(SELECT FIRST 1 v2.ID FROM "
                            "TVERSIONS v2 WHERE v2.FILEID=v1.FILEID AND (v2.PV=1 OR (v2.PV=0 AND "
                            "v2.CDATE<=:DateRef AND (v2.DDATE IS NULL OR v2.DDATE>:DateRef) AND NOT EXISTS "
                            "(SELECT 1 FROM TVERSIONS v3 WHERE v3.FILEID=v2.FILEID AND v3.PV=1))) ORDER BY "
                            "v2.ID DESC)"
                          : "SELECT TVERSIONS.ID FROM TVERSIONS, TFILES WHERE TFILES.ROOTID=:RootID AND "
                            "TVERSIONS.FILEID = TFILES.ID AND PV=0 AND TFILES.DSESSION=0 AND (CDATE <= :DateRef) "
                            "AND ((DDATE IS NULL) or (DDATE > :DateRef))");
        Db().SetParamInt64("RootID", Root);
        Db().SetParamDateTime("DateRef", Date);
        Db().Open();
        std::vector<int64_t> ids;
        while (!Db().Eof()) {
            ids.push_back(Db().GetFieldInt64("ID"));
            Db().Next();
        }
        return ids;
    };
    // The dates cover a time before the dated runs, when partial versions are still listed, the
    // exact start of the runs of 2 and 7 May, and moments between and after.
    for (const TDateTime date : {Day(1, 9), Day(1, 12), Day(2, 10), Day(3, 12), Day(7, 10), Day(9, 12)}) {
        for (const bool getPV : {false, true}) {
            const std::vector<int64_t> expected = reference(date, getPV);
            std::vector<int64_t> listed;
            for (const TKsFileVersionItem& item : RootVersions(date, getPV)) {
                listed.push_back(item.VersionID);
                EXPECT_EQ(item.RelativePath, Format("f%d", item.FileID));
                EXPECT_EQ(item.StorageID, item.VersionID);
            }
            // Neither side is sorted, since the order is part of what is checked.
            EXPECT_EQ(listed, expected) << FormatDateTimeDefault(date) << (getPV ? " with partials" : "");
        }
    }
    // Two empty lists would also be equal; this makes sure that there was something to compare.
    EXPECT_FALSE(reference(Day(9, 12), true).empty());
}

TEST_F(KestrumDbBrowse, FetchHandsOutAtMostCountRowsAndSaysWhenNoneIsLeft)
{
    const int64_t run = NewRun(1);
    for (int i = 0; i < 4; ++i) {
        Put("f" + std::to_string(i), run);
    }
    TKsVersionsListParams params;
    params.Date = Day(1, 12);
    TKsFileVersionItems packet;

    Browser->OpenRootVersionsQuery(params, Root);
    EXPECT_TRUE(Browser->FetchRootVersions(4, packet)); // exactly Count remained
    EXPECT_EQ(packet.size(), 4u);
    Browser->CloseRootVersionsQuery();

    Browser->OpenRootVersionsQuery(params, Root);
    EXPECT_FALSE(Browser->FetchRootVersions(3, packet));
    EXPECT_EQ(packet.size(), 3u);
    EXPECT_TRUE(Browser->FetchRootVersions(3, packet));
    EXPECT_EQ(packet.size(), 1u);
    Browser->CloseRootVersionsQuery();

    // The driver is free again: another operation runs.
    EXPECT_EQ(Files->GetMaxStorageID(Backup), 4);
}

// Between Open and Close the cursor holds the driver: another thread's operation on the same
// driver runs only after Close.
TEST_F(KestrumDbBrowse, AnOpenCursorHoldsTheDriverUntilClose)
{
    const int64_t run = NewRun(1);
    Put("a.txt", run);
    TKsVersionsListParams params;
    params.Date = Day(1, 12);
    Browser->OpenRootVersionsQuery(params, Root);
    std::atomic<bool> done{false};
    int64_t seen = -1;
    std::thread other([&] {
        seen = Files->GetMaxStorageID(Backup);
        done = true;
    });
    TKsFileVersionItems packet;
    // Reaching the last row does not release the driver; Close does.
    EXPECT_TRUE(Browser->FetchRootVersions(10, packet));
    // Up to 200 ms give the other thread time to get through if the driver were free.
    for (int i = 0; i < 20 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A failure here must not leave the test: the cursor has to be closed and the thread joined,
    // since destroying a joinable thread ends the program.
    EXPECT_FALSE(done);
    // Close comes before join, since the other thread waits for the driver and join would wait for
    // that thread forever.
    Browser->CloseRootVersionsQuery();
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(packet.size(), 1u);
}

TEST_F(KestrumDbBrowse, RootFileListsInTheLatestStateAndAtADate)
{
    const int64_t run1 = NewRun(1);
    const TKsFileVersionResult gone = Put("gone.txt", run1);
    Put("kept.txt", run1);
    const int64_t run2 = NewRun(2);
    Put("kept.txt", run2);
    Files->DeleteFileInVersion(false, gone.FileID, run2);
    const int64_t run3 = NewRun(3);
    Put("part.txt", run3);
    Files->RevertBackupVersion(run3);

    // Latest: the deleted file once, with its newest version ended; the kept file once.
    TKsBackupFileStructs files = RootFiles(false, false);
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        const std::string path = CharArrayToString(file.FilePath);
        // EAD is true for a version with no end date: kept.txt is shown by its version of run 2,
        // gone.txt by the one that run 2 ended.
        EXPECT_EQ(file.EAD, path == "kept.txt") << path;
        EXPECT_FALSE(file.FVP);
        EXPECT_EQ(+file.RootID, Root);
    }
    EXPECT_EQ(RootFiles(false, true).size(), 3u); // with the partial one

    // At day 1: both files of the first run, each version ended since (by the second run);
    // the partial version has no date.
    files = RootFiles(true, false, Day(1, 12));
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        EXPECT_FALSE(file.EAD) << CharArrayToString(file.FilePath);
    }
    // The partial version of part.txt is listed though it has no date, and gone.txt is left out
    // because it ended on day 2.
    files = RootFiles(true, true, Day(3, 12));
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        EXPECT_EQ(file.FVP, CharArrayToString(file.FilePath) == "part.txt");
        EXPECT_TRUE(file.EAD);
    }
}

// The latest file list finds each file's newest version once; it lists what the catalog's
// computed dates say: each live version, each one whose end is unknown, and each ended one
// added as late as the newest of its file's versions.
TEST_F(KestrumDbBrowse, LatestFileListsGiveTheRowsOfTheComputedDates)
{
    MakeEveryCase();
    // A file with a long history whose newest version is ended (deleted on the client), and one
    // whose two newest versions share their run's date.
    const int64_t b = 2000000;
    for (int n = 1; n <= 6; ++n) {
        Db().SetSQL(
            Format("INSERT INTO TBACKUPVERSIONS VALUES (%d, %d, '2025-06-%02d 10:00', NULL)", b + n, Backup, n));
        Db().Execute();
    }
    Db().SetSQL(Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) VALUES (%d, %d, 'long', 0)", b, Root));
    Db().Execute();
    Db().SetSQL(Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH, DSESSION) VALUES (%d, %d, 'tie', 0)", b + 50, Root));
    Db().Execute();
    // Version n is created by run n and ended by run n + 1. The fifth starts on 5 June and ends on
    // 6 June: it is the newest and ended, so it is the one row this file should give.
    for (int n = 1; n <= 5; ++n) {
        Db().SetSQL(Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, PV, DSESSION) VALUES (%d, %d, %d, "
                           "%d, 0, 0)",
                           b + 100 + n, b, b + n, b + n + 1));
        Db().Execute();
    }
    // Both versions are of 5 June and ended on 6 June, so both equal the newest date and both are
    // listed.
    for (int n = 1; n <= 2; ++n) {
        Db().SetSQL(Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, PV, DSESSION) VALUES (%d, %d, %d, "
                           "%d, 0, 0)",
                           b + 200 + n, b + 50, b + 5, b + 6));
        Db().Execute();
    }

    // The third figure is 1 for a version without an end date, whatever the parameter is called:
    // both loops below pass exactly that. The ended newest version of the long history reads
    // 2000000 0 0.
    const auto row = [](int64_t FileID, bool PV, bool Ended) {
        return Format("%d %d %d", FileID, PV ? 1 : 0, Ended ? 1 : 0);
    };
    // A version is taken if it has no ending run, if the date of that run is unknown, or if its
    // creation date is the latest among all the file's versions, partial ones included. File
    // 1000012 thus gives its second version alone, while 1000016 gives its one version although it
    // is ended.
    const auto reference = [&](bool IncludePVs) {
        Db().SetSQL(std::string("SELECT TFILES.ID, PV, CASE WHEN TVERSIONS.DVERSION=0 THEN NULL ELSE DDATE END AS "
                                "DDATE FROM TFILES, TVERSIONS WHERE TFILES.ROOTID=:RootID AND "
                                "TVERSIONS.FILEID=TFILES.ID AND TFILES.DSESSION=0 AND ") +
                    (IncludePVs ? "" : "PV=0 AND ") +
                    "(TVERSIONS.DVERSION=0 OR DDATE IS NULL OR CDATE=(SELECT MAX(v2.CDATE) FROM TVERSIONS v2 WHERE "
                    "v2.FILEID=TFILES.ID))");
        Db().SetParamInt64("RootID", Root);
        std::vector<std::string> rows;
        for (Db().Open(); !Db().Eof(); Db().Next()) {
            rows.push_back(row(Db().GetFieldInt64("ID"), Db().GetFieldBoolean("PV"), Db().FieldIsNull("DDATE")));
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    for (const bool includePVs : {false, true}) {
        SCOPED_TRACE(includePVs ? "with partials" : "complete versions");
        std::vector<std::string> listed;
        for (const TKsBackupFileStruct& file : RootFiles(false, includePVs)) {
            listed.push_back(row(file.FileID, file.FVP, file.EAD));
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, reference(includePVs));
        // Equal lists could both lack the two added files, so their rows are counted as well.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), row(b, false, false)), 1) << "the long history's newest";
        EXPECT_EQ(std::count(listed.begin(), listed.end(), row(b + 50, false, false)), 2) << "both of the same date";
    }
}

TEST_F(KestrumDbBrowse, BackupFilesListEveryVersionOfUnmarkedFiles)
{
    const int64_t run1 = NewRun(1);
    const TKsFileVersionResult a1 = Put("a.txt", run1);
    const int64_t run2 = NewRun(2);
    const TKsFileVersionResult a2 = Put("a.txt", run2);
    const TKsFileVersionResult marked = Put("marked.txt", run2);
    Files->DeleteFileEntirely(marked.FileID);

    Browser->OpenBackupFilesQuery(Backup);
    TKsUnavailableStoredVersionStructs rows;
    EXPECT_TRUE(Browser->FetchBackupFiles(10, rows));
    Browser->CloseBackupFilesQuery();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_TRUE(row.VID == a1.VersionID || row.VID == a2.VersionID);
        EXPECT_EQ(+row.FID, a1.FileID);
        EXPECT_EQ(+row.RID, Root);
        EXPECT_EQ(+row.StorageID, row.VID == a1.VersionID ? 1 : 2);
        EXPECT_EQ(CharArrayToString(row.RootPath), "C:\\Data");
        EXPECT_EQ(CharArrayToString(row.RelativeFilePath), "a.txt");
    }
}

TEST_F(KestrumDbBrowse, VersionsAndFilesReadOneByOne)
{
    const int64_t run1 = NewRun(1);
    const TKsFileVersionResult a1 = Put("a.txt", run1);
    const int64_t run2 = NewRun(2);
    const TKsFileVersionResult a2 = Put("a.txt", run2);

    TKsBackupVersionItemStructs versions;
    Browser->GetFileVersions(versions, a1.FileID);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(+versions[0].VersionID, a2.VersionID); // newest first
    EXPECT_FALSE(versions[0].IsOverrided);
    EXPECT_EQ(+versions[0].OverrideDate, kNullDateSeconds);
    EXPECT_EQ(+versions[0].CreationDate, DateTimeToLocalSeconds(Day(2)));
    EXPECT_TRUE(versions[1].IsOverrided);
    // The earlier version ends at the start of run 2, 10:00, and not when that run was closed at
    // 11:00.
    EXPECT_EQ(+versions[1].OverrideDate, DateTimeToLocalSeconds(Day(2)));
    EXPECT_TRUE(versions[1].IsCompressed);
    EXPECT_FALSE(versions[1].IsEncrypted);
    EXPECT_EQ(versions[1].StorageOptions, 2);
    EXPECT_EQ(+versions[1].FileSize, 10);

    TKsBackupVersionItemStruct one{};
    Browser->GetVersion(one, a1.VersionID);
    EXPECT_EQ(+one.VersionID, a1.VersionID);
    EXPECT_EQ(+one.FileID, a1.FileID);

    TKsBackupFileStruct file{};
    Browser->GetFileInfo(file, a1.FileID);
    EXPECT_EQ(+file.FileID, a1.FileID);
    EXPECT_EQ(CharArrayToString(file.FilePath), "a.txt");
    EXPECT_TRUE(file.EAD); // its newest version is live

    TKsFileVersionItem item;
    // An old value is put in to show that the call overwrites it.
    item.RelativePath = "stale";
    Browser->GetVersionItem(item, a1.VersionID);
    EXPECT_EQ(item.VersionID, a1.VersionID);
    EXPECT_EQ(item.RelativePath, "a.txt");
    EXPECT_EQ(item.StorageID, 1);

    int64_t backup = 0;
    Browser->GetBackupOfFile(backup, a1.FileID);
    EXPECT_EQ(backup, Backup);
    // Reset, so that the first answer can't pass for the second.
    backup = 0;
    Browser->GetBackupOfVersion(backup, a2.VersionID);
    EXPECT_EQ(backup, Backup);
}

TEST(CatalogSearchText, MatchesAsTheOptionsSay)
{
    struct TCase {
        const char* Text;
        const char* Candidate;
        uint32_t Options;
        bool IsPath;
        bool Expected;
    };
    // For a path, the last element is the subject unless the whole path is asked for. A plain text
    // may stand anywhere in the subject, while a pattern must cover it from end to end: rep?rt
    // stops before 2009.doc and fails, rep?rt* goes on. A star also takes no characters at all, a
    // question mark needs one. \xE9 and \xC9 are a small and a capital letter, equal here because
    // case is not asked for.
    const TCase cases[] = {
        {"report", "C:\\Data\\Report2009.doc", 0, true, true},
        {"report", "C:\\Data\\Report2009.doc", kKsSearchCaseSensitive, true, false},
        {"Report", "C:\\Data\\Report2009.doc", kKsSearchCaseSensitive, true, true},
        {"data", "C:\\Data\\Report2009.doc", 0, true, false}, // not in the last element
        {"data", "C:\\Data\\Report2009.doc", kKsSearchWholePath, true, true},
        {"data", "C:\\Data\\", 0, true, true}, // trailing delimiter removed
        {"*.doc", "C:\\Data\\Report2009.doc", kKsSearchWildcards, true, true},
        {"*.doc", "C:\\Data", kKsSearchWildcards, true, false},
        {"rep?rt*", "Report2009.doc", kKsSearchWildcards, false, true},
        {"rep?rt", "Report2009.doc", kKsSearchWildcards, false, false}, // the whole subject
        {"*", "", kKsSearchWildcards, false, true},
        {"?", "", kKsSearchWildcards, false, false},
        {"", "anything", 0, false, false},
        {"caf\xE9", "Le Caf\xC9", 0, false, true},
        {"CAF\xC9", "caf\xE9.doc", 0, true, true},
        {"l'\xE9t\xE9", "C:\\Photos\\L'\xC9t\xC9 2009", 0, true, true},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TKsDbCatalogBrowser::SearchTextMatches(c.Text, c.Candidate, c.Options, c.IsPath), c.Expected)
            << c.Text << " in " << c.Candidate << " options " << c.Options;
    }
    // An empty plain text matches nothing, as in the table, but an empty pattern is refused with
    // an exception.
    EXPECT_THROW(TKsDbCatalogBrowser::SearchTextMatches("", "x", kKsSearchWildcards, false), EKsException);
}

// Adds a second backup whose names hold accents, an apostrophe and a percent sign, so that a
// search has to tell two backups apart and treat these characters as text.
class KestrumDbSearch : public KestrumDbBrowse {
protected:
    void SetUp() override
    {
        KestrumDbBrowse::SetUp();
        Other = MakeBackup("Caf\xE9 backups");
        OtherRoot = MakeRoot(Other, "D:\\Caf\xC9 l'\xE9t\xE9");
        const int64_t run = NewRun(1);
        Put("Reports\\Report2009.doc", run);
        Put("Photos\\caf\xE9 de l'\xE9t\xE9.jpg", run);
        // NewRun writes to the first backup, so the run of the other one is added here directly;
        // its end date is not set.
        const int64_t otherRun = Files->AddBackupVersion(Day(1), Other);
        TKsPutFileInfos infos;
        infos.Item.RelativePath = "Notes\\O'Brien 50%.txt";
        TKsFileVersionResult result;
        Files->AddFileVersion(true, infos, result, 0, false, 1, otherRun, OtherRoot);
        TKsBackupStruct backup{};
        Db().GetBackupInfo(backup, Backup);
        Backups.push_back(backup);
        Db().GetBackupInfo(backup, Other);
        Backups.push_back(backup);
    }

    // A hit is written as its kind, a colon and its name; the kind is 8 for a backup, 2 for a root
    // and 1 for a file.
    std::vector<std::string> Search(const std::string& Text, uint32_t Options, uint32_t Kinds)
    {
        TKsSearchResults results;
        Browser->SearchObjects(Backups, Text, results, Options, Kinds);
        std::vector<std::string> hits;
        for (const auto& r : results) {
            hits.push_back(std::to_string(r.OKind) + ":" + CharArrayToString(r.OName));
        }
        return hits;
    }

    int64_t Other = 0;
    int64_t OtherRoot = 0;
    TKsBackupStructs Backups;
};

TEST_F(KestrumDbSearch, FindsBackupsRootsAndFilesInThatOrder)
{
    const uint32_t all = kKsSearchBackups | kKsSearchRoots | kKsSearchFiles;
    EXPECT_EQ(Search("caf\xE9", 0, all), (std::vector<std::string>{"8:Caf\xE9 backups", "2:D:\\Caf\xC9 l'\xE9t\xE9",
                                                                   "1:Photos\\caf\xE9 de l'\xE9t\xE9.jpg"}));
    EXPECT_EQ(Search("report", 0, all), (std::vector<std::string>{"1:Reports\\Report2009.doc"}));
    EXPECT_TRUE(Search("report", kKsSearchCaseSensitive, all).empty());
    EXPECT_EQ(Search("*.doc", kKsSearchWildcards, all), (std::vector<std::string>{"1:Reports\\Report2009.doc"}));

    TKsSearchResults results;
    Browser->SearchObjects(Backups, "O'Brien 50%", results, 0, all);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].OKind, 1u);
    // For a file, PID is its root; for a backup, below, it is -1. BID is the backup in both cases.
    EXPECT_EQ(+results[0].PID, OtherRoot);
    EXPECT_EQ(+results[0].BID, Other);
    Browser->SearchObjects(Backups, "backups", results, 0, all);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(+results[0].PID, -1);
    EXPECT_EQ(+results[0].OID, Other);
    EXPECT_EQ(+results[0].BID, Other);
}

TEST_F(KestrumDbSearch, QuotesAndWildcardCharactersNeverReachTheStatement)
{
    const uint32_t all = kKsSearchBackups | kKsSearchRoots | kKsSearchFiles;
    // Put into the statement as it stands, this text would close the literal and make the
    // condition true for all rows; taken as text it is found nowhere.
    EXPECT_TRUE(Search("x' OR '1'='1", 0, all).empty());
    EXPECT_EQ(Search("'", 0, kKsSearchFiles).size(), 2u); // O'Brien, l'été
    EXPECT_EQ(Search("l'\xc9T\xc9", 0, kKsSearchRoots), (std::vector<std::string>{"2:D:\\Caf\xC9 l'\xE9t\xE9"}));
}

TEST_F(KestrumDbSearch, RootSearchDoesNotLookIntoFiles)
{
    // The name of a backup and of a photo match as well, but roots are the one kind asked for.
    EXPECT_EQ(Search("caf\xE9", 0, kKsSearchRoots), (std::vector<std::string>{"2:D:\\Caf\xC9 l'\xE9t\xE9"}));
    EXPECT_EQ(Search("data", kKsSearchWholePath, kKsSearchRoots), (std::vector<std::string>{"2:C:\\Data"}));
}

TEST_F(KestrumDbSearch, AnEmptyBackupListFindsNothing)
{
    // The list starts with three entries to show that the search clears it.
    TKsSearchResults results(3);
    Browser->SearchObjects({}, "caf\xE9", results, 0, kKsSearchFiles);
    EXPECT_TRUE(results.empty());
    // Empty text finds nothing rather than everything.
    EXPECT_TRUE(Search("", 0, kKsSearchRoots | kKsSearchFiles).empty());
}

} // namespace
