/*
 * Tests the upgrade of the server's Firebird catalog from older structure versions, and the
 * agreement between the catalog and the local store on the writer UID. An upgrade test takes a
 * temporary catalog of an old version, writes rows in that version's form, commits them, runs
 * UpgradeCatalog and, where the structure matters, compares the outcome with a fresh temporary
 * catalog. The comparison reads columns, indexes and triggers out of the system tables as lists of
 * strings, so a difference names the object concerned. Rows are then read back to see what the
 * steps made of the data.
 */
#include "ksDBPatchs.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksCatalogPlans.h"
#include "ksClock.h"
#include "ksStatementPlan.h"
#include "ksServerPaths.h"
#include "ksScopedEnvironment.h"
#include "ksTempCatalog.h"
#include "ksTempHome.h"
#include "ksText.h"

namespace {

void RunSql(TKsDbDriver& Driver, const std::string& Sql)
{
    Driver.SetSQL(Sql);
    Driver.Execute();
}

int32_t StoredVersion(TKsDbDriver& Driver)
{
    Driver.SetSQL("SELECT VERSIONID FROM DBVERSION");
    Driver.Open();
    return Driver.GetFieldInteger("VERSIONID");
}

// Every column of the catalog's tables in order: table, column, type, length, and the domain
// when the column has a named one.
std::vector<std::string> Columns(TKsDbDriver& Driver)
{
    // Committing and starting a new transaction first makes earlier structure changes effective
    // and gives the query a view that includes them. It also commits whatever the caller had
    // pending on this driver.
    Driver.EndTransactionAndRestart(kKsEndCommit);
    // The flag leaves system tables out, and ordering by field position makes a column added at
    // another place count as a difference.
    Driver.SetSQL("SELECT RF.RDB$RELATION_NAME AS TABLENAME, RF.RDB$FIELD_NAME AS FIELDNAME, "
                  "F.RDB$FIELD_TYPE AS FIELDTYPE, F.RDB$CHARACTER_LENGTH AS CHARS, "
                  "RF.RDB$FIELD_SOURCE AS DOMAINNAME FROM RDB$RELATION_FIELDS RF "
                  "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
                  "JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = RF.RDB$RELATION_NAME "
                  "WHERE R.RDB$SYSTEM_FLAG = 0 ORDER BY 1, RF.RDB$FIELD_POSITION");
    std::vector<std::string> columns;
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        std::string domain = Trim(Driver.GetFieldString("DOMAINNAME"));
        // Firebird gives a column without a named domain an internal one such as RDB$12. Those
        // numbers depend on the order of creation, so they could differ between an upgraded and a
        // fresh catalog of equal structure.
        if (domain.rfind("RDB$", 0) == 0) {
            domain.clear();
        }
        columns.push_back(Trim(Driver.GetFieldString("TABLENAME")) + "." + Trim(Driver.GetFieldString("FIELDNAME")) +
                          " " + Driver.GetFieldString("FIELDTYPE") + "/" + Driver.GetFieldString("CHARS") + " " +
                          domain);
    }
    return columns;
}

// Every index of the catalog's own: name, table, uniqueness and its columns or expression.
std::vector<std::string> Indexes(TKsDbDriver& Driver)
{
    Driver.EndTransactionAndRestart(kKsEndCommit);
    // The left join keeps indexes on an expression, which have no segments. Names beginning with
    // RDB$ are ones the engine gives by itself, with numbers that may differ from catalog to
    // catalog.
    Driver.SetSQL("SELECT I.RDB$INDEX_NAME AS INDEXNAME, I.RDB$RELATION_NAME AS TABLENAME, "
                  "I.RDB$UNIQUE_FLAG AS UNIQUEFLAG, I.RDB$EXPRESSION_SOURCE AS EXPRESSION, "
                  "S.RDB$FIELD_NAME AS FIELDNAME FROM RDB$INDICES I LEFT JOIN RDB$INDEX_SEGMENTS S ON "
                  "S.RDB$INDEX_NAME=I.RDB$INDEX_NAME WHERE I.RDB$SYSTEM_FLAG=0 AND I.RDB$INDEX_NAME NOT "
                  "STARTING WITH 'RDB$' ORDER BY 1, S.RDB$FIELD_POSITION");
    std::vector<std::string> indexes;
    std::string last;
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        const std::string name = Trim(Driver.GetFieldString("INDEXNAME"));
        const std::string field = Trim(Driver.GetFieldString("FIELDNAME"));
        // An index on several columns has one row for each, adjacent through the ordering. A later
        // row adds its column to the entry before: an index on ROOTID and FILEPATH ends in
        // ROOTID,FILEPATH. As index names are not empty, the first row cannot take this branch
        // while the list has no entry.
        if (name == last) {
            indexes.back() += "," + field;
            continue;
        }
        last = name;
        indexes.push_back(name + " " + Trim(Driver.GetFieldString("TABLENAME")) + " " +
                          Driver.GetFieldString("UNIQUEFLAG") + " " + Trim(Driver.GetFieldString("EXPRESSION")) +
                          " " + field);
    }
    return indexes;
}

// Before, the indexes of a catalog of structure 17 or older, with those that the steps from 18
// on add, in the order Indexes gives: what the catalog has once brought up whole.
std::vector<std::string> WithIndexesOfLaterSteps(std::vector<std::string> Before)
{
    // The later indexes are found as the difference between a catalog of 17 and a fresh one, so
    // the tests need no change when a step adds another. An index dropped after 17 would stay in
    // the result, as this function adds and does not remove.
    TKsTempCatalog v17(17);
    TKsTempCatalog fresh;
    const std::vector<std::string> old = Indexes(*v17.NewDriver());
    for (const std::string& index : Indexes(*fresh.NewDriver())) {
        if (std::find(old.begin(), old.end(), index) == old.end()) {
            Before.push_back(index);
        }
    }
    std::sort(Before.begin(), Before.end());
    return Before;
}

// Every trigger of the catalog's own: name, table, kind and source.
std::vector<std::string> Triggers(TKsDbDriver& Driver)
{
    Driver.EndTransactionAndRestart(kKsEndCommit);
    // Kind and inactive flag are part of the entry, so a trigger switched off or fired at another
    // moment counts as a difference even with the same source.
    Driver.SetSQL("SELECT RDB$TRIGGER_NAME AS NAME, RDB$RELATION_NAME AS TABLENAME, RDB$TRIGGER_TYPE AS KIND, "
                  "RDB$TRIGGER_INACTIVE AS INACTIVE, RDB$TRIGGER_SOURCE AS SOURCE FROM RDB$TRIGGERS WHERE "
                  "RDB$SYSTEM_FLAG=0 ORDER BY 1");
    std::vector<std::string> triggers;
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        triggers.push_back(Trim(Driver.GetFieldString("NAME")) + " " + Trim(Driver.GetFieldString("TABLENAME")) + " " +
                           Driver.GetFieldString("KIND") + " " + Driver.GetFieldString("INACTIVE") + "\n" +
                           Trim(Driver.GetFieldString("SOURCE")));
    }
    return triggers;
}

// Rows of every kind that the steps change, with the NULLs an old server left.
void FillVersion2(TKsDbDriver& Driver)
{
    RunSql(Driver, "INSERT INTO TUSERSGROUPS (ID, GROUPNAME, DEFAULTENABLEPSV) VALUES (1, 'g', 1)");
    RunSql(Driver, "INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, MULTIPLETTLMINUTES) "
                   "VALUES (1, 1, 'b', 60)");
    // Backup 2 leaves out the minutes that backup 1 gives; the upgrade must turn the missing value
    // into 0.
    RunSql(Driver, "INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME) VALUES (2, 1, 'c')");
    RunSql(Driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (1, 1, 'C:\\', 1)");
    RunSql(Driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (1, 1, 'a.txt')");
    // Identifiers 5 and 9 differ from the file's 1 and from their positions 1 and 2, so a storage
    // id taken from the wrong column would show. The first row leaves out its run numbers, the
    // second gives zeros, and both must read the same afterwards.
    RunSql(Driver, "INSERT INTO TVERSIONS (ID, FILEID, HASH) VALUES (5, 1, 'H1')");
    RunSql(Driver, "INSERT INTO TVERSIONS (ID, FILEID, HASH, CVERSION, DVERSION, DSESSION) "
                   "VALUES (9, 1, 'H2', 0, 0, 0)");
    RunSql(Driver, "INSERT INTO TBACKUPPROGRAMS (ID, BACKUPID, PATHNAME) VALUES (1, 1, 'run.exe')");
    RunSql(Driver, "INSERT INTO TBACKUPEXECS (ID, USERID, BACKUPID) VALUES (1, 1, 1)");
    Driver.CommitAndRestart();
}

// The run dates of TBACKUPVERSIONS, start and end, in ID order.
std::vector<std::string> RunDates(TKsDbDriver& Driver)
{
    std::vector<std::string> found;
    Driver.SetSQL("SELECT CLIENTSTARTDATE, CLIENTENDDATE FROM TBACKUPVERSIONS ORDER BY ID");
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        found.push_back(FormatDateTimeDefault(Driver.GetFieldDateTime("CLIENTSTARTDATE")) + " " +
                        FormatDateTimeDefault(Driver.GetFieldDateTime("CLIENTENDDATE")));
    }
    return found;
}

// The longest climb: it starts at 2, the lowest version used in these tests, with rows already in
// place, so the steps run on data and not on empty tables.
TEST(DBPatchs, Version2ClimbsToTheCurrentVersionAndMatchesTheShippedSchema)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(2);
    auto driver = old.NewDriver();
    FillVersion2(*driver);
    EXPECT_EQ(StoredVersion(*driver), 2);

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    const std::vector<std::string> upgraded = Columns(*driver);
    // Guards the comparison below: two empty lists would be equal too.
    EXPECT_GT(upgraded.size(), 120u);
    // Two entries are checked by their text. The parts are table and column, type code, length in
    // characters and domain; the numeric column has no character length, so nothing follows its
    // slash.
    EXPECT_NE(std::find(upgraded.begin(), upgraded.end(), "TBACKUPPROGRAMS.PATHNAME 37/512 TPATHNAME"), upgraded.end());
    EXPECT_NE(std::find(upgraded.begin(), upgraded.end(), "TBACKUPS.MULTIPLETTLTIMES 8/ TNUMERIC"), upgraded.end());
    EXPECT_EQ(upgraded, Columns(*fresh.NewDriver()));
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));

    // Rows from before step 8 bear their own id as storage id; NULLs became 0.
    driver->SetSQL("SELECT ID, STORAGEID, DSESSION, CVERSION, DVERSION, DREASON, STORAGEOPTS, "
                   "CDATE, DDATE FROM TVERSIONS ORDER BY ID");
    int rows = 0;
    for (driver->Open(); !driver->Eof(); driver->Next()) {
        ++rows;
        EXPECT_EQ(driver->GetFieldInt64("STORAGEID"), driver->GetFieldInt64("ID"));
        EXPECT_FALSE(driver->FieldIsNull("DSESSION"));
        EXPECT_EQ(driver->GetFieldInt64("CVERSION"), 0);
        EXPECT_EQ(driver->GetFieldInt64("DVERSION"), 0);
        EXPECT_EQ(driver->GetFieldInteger("DREASON"), 0);
        // No step makes up a date for old versions: these stay NULL.
        EXPECT_TRUE(driver->FieldIsNull("CDATE"));
        EXPECT_TRUE(driver->FieldIsNull("DDATE"));
    }
    // Without this count a query that returned no rows would pass the loop above unnoticed.
    EXPECT_EQ(rows, 2);
    driver->SetSQL("SELECT * FROM TBACKUPS WHERE ID=2");
    driver->Open();
    EXPECT_EQ(driver->GetFieldInteger("MULTIPLETTLMINUTES"), 0);
    EXPECT_EQ(driver->GetFieldString("CATEGORYNAME"), "");
    EXPECT_EQ(driver->GetFieldString("LOCALCUNAME"), "");
    EXPECT_FALSE(driver->GetFieldBoolean("READONLY"));
    driver->SetSQL("SELECT * FROM TBACKUPPROGRAMS WHERE ID=1");
    driver->Open();
    EXPECT_EQ(driver->GetFieldString("PATHNAME"), "run.exe");
    EXPECT_EQ(driver->GetFieldString("APPPARAMS"), "");
    driver->SetSQL("SELECT * FROM DBVERSION");
    driver->Open();
    EXPECT_EQ(driver->GetFieldString("WRITERUID"), "");

    // A second run changes nothing.
    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(Columns(*driver), upgraded);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
}

TEST(DBPatchs, Version13GainsTheIndexOfExactPathsAndItsFilesAreFoundByIt)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(13);
    auto driver = old.NewDriver();
    RunSql(*driver, "INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, PLATFORMID) VALUES (1, 1, 'b', 2)");
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (1, 1, '/srv/', 1)");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (1, 1, 'Case.txt')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (2, 1, 'case.txt')");
    driver->CommitAndRestart();
    const std::vector<std::string> before = Indexes(*driver);
    // A match at position 0 is a prefix test, and the blank after the name keeps an index with a
    // longer name from matching. The count of 0 shows that the upgrade, not the old structure,
    // brings the index.
    EXPECT_EQ(std::count_if(before.begin(), before.end(),
                            [](const std::string& Index) { return Index.rfind("IX_TFILES_ROOTPATH ", 0) == 0; }),
              0);

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    // The look-up of an exact path, with the plan that names the new index.
    for (const auto& [path, id] : {std::pair<std::string, int64_t>{"Case.txt", 1}, {"case.txt", 2}, {"CASE.TXT", 0}}) {
        SCOPED_TRACE(path);
        // The plan macro is pasted onto the statement as text. Firebird refuses a statement whose
        // plan names an index that does not exist, so running it is itself a test of the step.
        driver->SetSQL("SELECT ID FROM TFILES WHERE ROOTID=:RootID AND FILEPATH=:FilePath AND "
                       "OCTET_LENGTH(FILEPATH)=:PathLength" KS_PLAN_FILE_BY_PATH);
        driver->SetParamInt64("RootID", 1);
        driver->SetParamString("FilePath", path);
        // Firebird ignores trailing blanks when it compares strings for equality, so the statement
        // also compares the length in bytes; path.size() counts bytes too, 8 for Case.txt.
        driver->SetParamInteger("PathLength", static_cast<int32_t>(path.size()));
        driver->Open();
        EXPECT_EQ(driver->Eof() ? 0 : driver->GetFieldInt64("ID"), id);
    }
}

// Every row of the tables a backup run fills, in order.
std::vector<std::string> FileRows(TKsDbDriver& Driver)
{
    // Selects columns that version 14 already has, so the same statements serve before and after
    // the upgrade. The letters F and V keep file rows and version rows apart.
    std::vector<std::string> rows;
    Driver.SetSQL("SELECT ID, ROOTID, FILEPATH, DSESSION FROM TFILES ORDER BY ID");
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        rows.push_back("F " + Driver.GetFieldString("ID") + " " + Driver.GetFieldString("ROOTID") + " " +
                       Driver.GetFieldString("FILEPATH") + " " + Driver.GetFieldString("DSESSION"));
    }
    Driver.SetSQL("SELECT ID, FILEID, CVERSION, DVERSION, STORAGEID FROM TVERSIONS ORDER BY ID");
    for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
        rows.push_back("V " + Driver.GetFieldString("ID") + " " + Driver.GetFieldString("FILEID") + " " +
                       Driver.GetFieldString("CVERSION") + " " + Driver.GetFieldString("DVERSION") + " " +
                       Driver.GetFieldString("STORAGEID"));
    }
    return rows;
}

TEST(DBPatchs, Version14LosesOnlyTheIndexOnRootIdAndKeepsItsRows)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(14);
    auto driver = old.NewDriver();
    RunSql(*driver, "INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, PLATFORMID) VALUES (1, 1, 'b', 2)");
    for (int root = 1; root <= 2; ++root) {
        RunSql(*driver, Format("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\") VALUES (%d, 1, '/r%d/', 1)",
                               root, root));
        for (int file = 1; file <= 3; ++file) {
            const int id = root * 10 + file;
            RunSql(*driver, Format("INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (%d, %d, 'f%d')", id, root, file));
            RunSql(*driver, Format("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, STORAGEID) VALUES (%d, %d, 1, %d)",
                                   id, id, id));
        }
    }
    driver->CommitAndRestart();
    const std::vector<std::string> rows = FileRows(*driver);
    // The expectation is built from the old catalog itself: its indexes without the one on ROOTID,
    // then the ones that later steps add. Another index lost on the way shows up as a difference.
    std::vector<std::string> expected = Indexes(*driver);
    const auto rootIdIndex = std::find_if(expected.begin(), expected.end(), [](const std::string& Index) {
        return Index.rfind("IX_TFILES_ROOTID ", 0) == 0;
    });
    // The test must stop here if the index is missing: erasing at end() is undefined.
    ASSERT_NE(rootIdIndex, expected.end());
    expected.erase(rootIdIndex);

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Indexes(*driver), WithIndexesOfLaterSteps(expected));
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    EXPECT_EQ(FileRows(*driver), rows);
    // A root's files and their versions, by the plan that reads them now through the index
    // on (ROOTID, FILEPATH).
    driver->SetSQL("SELECT TVERSIONS.ID FROM TFILES, TVERSIONS WHERE TFILES.ROOTID=:RootID AND "
                   "TVERSIONS.FILEID=TFILES.ID" KS_PLAN_VERSIONS_OF_ROOT);
    driver->SetParamInt64("RootID", 2);
    std::vector<int64_t> versions;
    for (driver->Open(); !driver->Eof(); driver->Next()) {
        versions.push_back(driver->GetFieldInt64("ID"));
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<int64_t>{21, 22, 23}));
    // This delete carries no plan of its own, so the text shows what the engine picks. ROOTID is
    // the first column of IX_TFILES_ROOTPATH, so that index can serve a search by ROOTID alone and
    // take the place of the dropped one.
    const std::string plan = StatementPlan(driver->Database(), "DELETE FROM TFILES WHERE ROOTID=:RootID AND NOT "
                                                               "EXISTS (SELECT 1 FROM TVERSIONS WHERE TFILES.ID=FILEID)");
    EXPECT_NE(plan.find("TFILES INDEX (IX_TFILES_ROOTPATH)"), std::string::npos) << plan;
}

// Version 15 gains the table of the runs' server dates, whose rows go with their runs; the runs
// it held keep none and are aged by their client date.
TEST(DBPatchs, Version15GainsTheServerDatesOfRunsAndKeepsItsRows)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(15);
    auto driver = old.NewDriver();
    // The insert names no columns, so it gives a value for each of the table's four, in their
    // order: run, backup, client start and client end.
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (1, 1, '2025-05-01 10:00', '2025-05-01 11:00')");
    driver->CommitAndRestart();
    const std::vector<std::string> indexes = Indexes(*driver);

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    EXPECT_EQ(Indexes(*driver), WithIndexesOfLaterSteps(indexes));
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONSERVERDATES (ID, SERVERSTARTDATE) VALUES (1, '2025-05-01 09:00')");
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (2, 1, '2025-05-02 10:00', '2025-05-02 11:00')");
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONSERVERDATES (ID, SERVERSTARTDATE) VALUES (2, '2025-05-02 09:00')");
    // The statement names the run alone. Its server date must go without a delete of its own,
    // while run 2 keeps its row, which shows that the removal does not reach too far.
    RunSql(*driver, "DELETE FROM TBACKUPVERSIONS WHERE ID=1");
    driver->SetSQL("SELECT ID FROM TBACKUPVERSIONSERVERDATES");
    std::vector<int64_t> left;
    for (driver->Open(); !driver->Eof(); driver->Next()) {
        left.push_back(driver->GetFieldInt64("ID"));
    }
    EXPECT_EQ(left, (std::vector<int64_t>{2}));
    driver->RollbackAndRestart();
}

// Version 16 gains each file's first-stored date, taken for the files it held from their oldest
// kept version's run; a file with no version left keeps none. No index comes with it.
TEST(DBPatchs, Version16GainsTheFirstStoredDateOfFilesFromTheirOldestVersion)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(16);
    auto driver = old.NewDriver();
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (1, 1, '2025-05-01 10:00', '2025-05-01 11:00')");
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (2, 1, '2025-05-02 10:00', '2025-05-02 11:00')");
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (3, 1, '2025-05-03 10:00', '2025-05-03 11:00')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (1, 1, 'both.txt')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (2, 1, 'pruned.txt')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (3, 1, 'none.txt')");
    // File 1 has its versions out of order: identifier 1 belongs to run 3 and identifier 2 to run
    // 1. The date must come from the lowest CVERSION, run 1 on 1 May, and not from the lowest
    // identifier, which would give 3 May.
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH) VALUES (1, 1, 3, 0, 'H3')");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH) VALUES (2, 1, 1, 3, 'H1')");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH) VALUES (3, 2, 2, 0, 'H2')");
    driver->CommitAndRestart();
    const std::vector<std::string> indexes = Indexes(*driver);

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    EXPECT_EQ(Indexes(*driver), WithIndexesOfLaterSteps(indexes));
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));
    driver->SetSQL("SELECT ID, FIRSTSTOREDDATE FROM TFILES ORDER BY ID");
    std::vector<std::string> dates;
    for (driver->Open(); !driver->Eof(); driver->Next()) {
        dates.push_back(driver->FieldIsNull("FIRSTSTOREDDATE")
                            ? std::string("none")
                            : FormatDateTimeDefault(driver->GetFieldDateTime("FIRSTSTOREDDATE")));
    }
    // The later step that makes dates instants reads them in the tests' zone (Europe/Paris,
    // summer time in May): 10:00 there is 08:00 UTC.
    EXPECT_EQ(dates, (std::vector<std::string>{"01/05/2025 08:00:00", "02/05/2025 08:00:00", "none"}));
    driver->RollbackAndRestart();
}

// Version 17 gains the usage of each root: the versions that count for a quota (complete and
// partial, a NULL size adding nothing) of the files of each root it held, a row for every root,
// none for files outside any root. From then on the triggers on roots and files keep the rows,
// as in a new catalog (the server writes what its versions change).
TEST(DBPatchs, Version17GainsTheUsageOfEachRootCountedFromItsVersions)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(17);
    auto driver = old.NewDriver();
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (1, 1, '/a/')");
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (2, 1, '/b/')");
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (3, 2, '/c/')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (1, 1, 'one')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (2, 1, 'two')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (3, 2, 'none')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (4, 9, 'rootless')");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (1, 1, 100, 0, 11)");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (2, 1, 50, 1, 12)");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (3, 2, NULL, 0, 13)");
    // An ended version with a value in DSESSION still counts, so the step must not filter on
    // either column.
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, DVERSION, DSESSION, STORAGEID) VALUES "
                    "(4, 2, 7, 0, 3, 5, 14)");
    // File 4 lies under root 9, which has no row. Its size and storage id of 1000 are far above
    // the others, so they would stand out if they were added to some root.
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (5, 4, 1000, 0, 1000)");
    driver->CommitAndRestart();
    const auto usage = [&driver] {
        std::vector<std::string> rows;
        driver->SetSQL("SELECT ROOTID, VERSIONS, FILESIZES, MAXSTORAGEID FROM TROOTUSAGE ORDER BY ROOTID");
        for (driver->Open(); !driver->Eof(); driver->Next()) {
            rows.push_back(driver->GetFieldString("ROOTID") + " " + driver->GetFieldString("VERSIONS") + " " +
                           driver->GetFieldString("FILESIZES") + " " + driver->GetFieldString("MAXSTORAGEID"));
        }
        return rows;
    };

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));
    EXPECT_EQ(Triggers(*driver), Triggers(*fresh.NewDriver()));
    // Root 1 has versions 1 to 4 of files 1 and 2: 100 + 50 + 0 + 7 = 157, with 14 the highest
    // storage id. Roots 2 and 3 have no versions but still get a row of zeros.
    EXPECT_EQ(usage(), (std::vector<std::string>{"1 4 157 14", "2 0 0 0", "3 0 0 0"}));

    // Kept from now on: a file moved to another root with its versions, a root added and one
    // deleted.
    RunSql(*driver, "UPDATE TFILES SET ROOTID=2 WHERE ID=2");
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (4, 2, '/d/')");
    RunSql(*driver, "DELETE FROM TROOTS WHERE ID=3");
    driver->CommitAndRestart();
    // Moving file 2 takes versions 3 and 4 along, so root 1 falls from 4 and 157 to 2 and 150, and
    // root 2 gains 2 and 7. The storage id does not follow: root 1 keeps 14 though 12 is the
    // highest left there, and root 2 stays at 0.
    EXPECT_EQ(usage(), (std::vector<std::string>{"1 2 150 14", "2 2 7 0", "4 0 0 0"}));
}

// Version 18's usage rows, kept by its triggers, are exact: version 19 keeps them as they are
// and leaves what versions change to the server, as in a new catalog.
TEST(DBPatchs, Version18KeepsTheUsageItsTriggersCounted)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(18);
    auto driver = old.NewDriver();
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (1, 1, '/a/')");
    RunSql(*driver, "INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH) VALUES (2, 1, '/b/')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (1, 1, 'one')");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (1, 1, 100, 0, 11)");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (2, 1, 50, 1, 12)");
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (3, 1, 9, 0, 13)");
    // Deleting version 3 lowers the count and the sum again but not MAXSTORAGEID, which keeps 13.
    RunSql(*driver, "DELETE FROM TVERSIONS WHERE ID=3");
    driver->CommitAndRestart();
    const auto usage = [&driver] {
        std::vector<std::string> rows;
        driver->SetSQL("SELECT ROOTID, VERSIONS, FILESIZES, MAXSTORAGEID FROM TROOTUSAGE ORDER BY ROOTID");
        for (driver->Open(); !driver->Eof(); driver->Next()) {
            rows.push_back(driver->GetFieldString("ROOTID") + " " + driver->GetFieldString("VERSIONS") + " " +
                           driver->GetFieldString("FILESIZES") + " " + driver->GetFieldString("MAXSTORAGEID"));
        }
        return rows;
    };
    const std::vector<std::string> counted = {"1 2 150 13", "2 0 0 0"};
    EXPECT_EQ(usage(), counted);

    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Triggers(*driver), Triggers(*fresh.NewDriver()));
    EXPECT_EQ(usage(), counted);
    // A version written past the server changes no row by itself any more.
    RunSql(*driver, "INSERT INTO TVERSIONS (ID, FILEID, FILESIZE, PV, STORAGEID) VALUES (4, 1, 5, 0, 14)");
    driver->CommitAndRestart();
    // A trigger still at work on versions would have made the first row 1 3 155 14.
    EXPECT_EQ(usage(), counted);
}

// Version 19 kept the dates of runs and files on the server's local clock: version 20 makes each
// the instant it names in the server's zone (a reading of the hour summer time repeats as its
// first pass), and gains the column of the clients' own readings, empty for the runs before.
TEST(DBPatchs, Version19DatesBecomeInstantsByTheServersZone)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(19);
    auto driver = old.NewDriver();
    // Winter (UTC+1), summer (UTC+2), the repeated hour of 2025-10-26 (02:00 to 03:00 read
    // twice), the hour after it, and a NULL end.
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (1, 1, '2025-01-10 10:00:00', '2025-07-10 10:00:00')");
    // In the hour read twice, 02:30 is taken as summer time, UTC+2, giving 00:30; 03:30 lies after
    // the change, at UTC+1, giving 02:30. One hour on the clock becomes two hours between the
    // instants.
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (2, 1, '2025-10-26 02:30:00', '2025-10-26 03:30:00')");
    // Still summer time, so two hours come off and the date falls back to 25 October, 23:59:59.
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS (ID, BACKUPID, CLIENTSTARTDATE) VALUES (3, 1, '2025-10-26 01:59:59')");
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONSERVERDATES VALUES (1, '2025-07-10 10:00:00')");
    // Summer time begins on 30 March 2025 at 02:00: 01:59:59 is still UTC+1 and gives 00:59:59,
    // while 03:00:00 is UTC+2 and gives 01:00:00. The two readings, about an hour apart on the
    // clock, are one second apart as instants.
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH, FIRSTSTOREDDATE) VALUES (1, 1, 'a', "
                    "'2025-03-30 01:59:59')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH, FIRSTSTOREDDATE) VALUES (2, 1, 'b', "
                    "'2025-03-30 03:00:00')");
    RunSql(*driver, "INSERT INTO TFILES (ID, ROOTID, FILEPATH) VALUES (3, 1, 'c')");
    driver->CommitAndRestart();

    {
        // The step converts by the zone in force while it runs, so this object has to live until
        // UpgradeCatalog returns.
        const TKsScopedZone paris("Europe/Paris");
        EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    }
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    EXPECT_EQ(Indexes(*driver), Indexes(*fresh.NewDriver()));
    EXPECT_EQ(Triggers(*driver), Triggers(*fresh.NewDriver()));
    // Reads two date columns under the fixed names A and B, so a query has to give both aliases;
    // for the single date of TFILES the same column is named twice.
    const auto rows = [&driver](const std::string& Sql) {
        std::vector<std::string> found;
        driver->SetSQL(Sql);
        for (driver->Open(); !driver->Eof(); driver->Next()) {
            std::string row;
            for (const char* field : {"A", "B"}) {
                row += (row.empty() ? "" : " ") +
                       (driver->FieldIsNull(field) ? std::string("NULL")
                                                   : FormatDateTimeDefault(driver->GetFieldDateTime(field)));
            }
            found.push_back(row);
        }
        return found;
    };
    EXPECT_EQ(rows("SELECT CLIENTSTARTDATE AS A, CLIENTENDDATE AS B FROM TBACKUPVERSIONS ORDER BY ID"),
              (std::vector<std::string>{"10/01/2025 09:00:00 10/07/2025 08:00:00",
                                        "26/10/2025 00:30:00 26/10/2025 02:30:00", "25/10/2025 23:59:59 NULL"}));
    EXPECT_EQ(rows("SELECT SERVERSTARTDATE AS A, CLIENTCLOCKSTART AS B FROM TBACKUPVERSIONSERVERDATES"),
              (std::vector<std::string>{"10/07/2025 08:00:00 NULL"}));
    EXPECT_EQ(rows("SELECT FIRSTSTOREDDATE AS A, FIRSTSTOREDDATE AS B FROM TFILES ORDER BY ID"),
              (std::vector<std::string>{"30/03/2025 00:59:59 30/03/2025 00:59:59",
                                        "30/03/2025 01:00:00 30/03/2025 01:00:00", "NULL NULL"}));
}

// A start cut in the step to 20 after its new column was committed, before the step's number
// was: the dates it converted are not kept, and the next start runs the step again, finds the
// column there and converts each date once.
TEST(DBPatchs, Version19CutInItsStepResumesAndConvertsEachDateOnce)
{
    TKsTempCatalog fresh;
    TKsTempCatalog old(19);
    auto driver = old.NewDriver();
    RunSql(*driver, "INSERT INTO TBACKUPVERSIONS VALUES (1, 1, '2025-01-10 10:00:00', '2025-07-10 10:00:00')");
    driver->EndTransactionAndRestart(kKsEndCommit);
    const std::vector<std::string> before = RunDates(*driver);
    {
        const TKsScopedZone paris("Europe/Paris");
        // Calls the step by itself and not through UpgradeCatalog, so that the test can stop
        // between the conversion and the record of the new version.
        PatchDBVersion20(*driver);
    }
    // The cut: what the step left uncommitted goes.
    driver->EndTransactionAndRestart(kKsEndRollback);
    EXPECT_EQ(StoredVersion(*driver), 19);
    EXPECT_EQ(RunDates(*driver), before);
    {
        const TKsScopedZone paris("Europe/Paris");
        EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    }
    EXPECT_EQ(StoredVersion(*driver), kKsCatalogVersion);
    EXPECT_EQ(Columns(*driver), Columns(*fresh.NewDriver()));
    // 10:00 in January becomes 09:00 and 10:00 in July becomes 08:00. A second conversion would
    // have given 08:00 and 06:00.
    EXPECT_EQ(RunDates(*driver), std::vector<std::string>{"10/01/2025 09:00:00 10/07/2025 08:00:00"});
}

// A current catalog and one a version ahead both keep their structure. For the newer one the
// result is the version found, not the version this code knows, so a caller can tell the two cases
// apart.
TEST(DBPatchs, CurrentOrNewerCatalogsRunNoStep)
{
    TKsTempCatalog catalog;
    auto driver = catalog.NewDriver();
    const std::vector<std::string> before = Columns(*driver);
    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    RunSql(*driver, Format("UPDATE DBVERSION SET VERSIONID=%d", kKsCatalogVersion + 1));
    driver->CommitAndRestart();
    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion + 1);
    EXPECT_EQ(Columns(*driver), before);
}

// Each step has to be committed with its version number before the next one begins; otherwise the
// catalog could hold changes that its number does not show, and a second run would repeat them.
TEST(DBPatchs, AFailingStepKeepsTheStepsBeforeItAndTheNextRunResumes)
{
    TKsTempCatalog catalog(2);
    auto driver = catalog.NewDriver();
    FillVersion2(*driver);
    // Step 10 will find its domain already there.
    RunSql(*driver, "CREATE DOMAIN TNUMERIC AS INTEGER DEFAULT 0 NOT NULL");
    driver->EndTransactionAndRestart(kKsEndCommit);
    EXPECT_THROW(UpgradeCatalog(*driver), EKsDatabaseError);
    EXPECT_EQ(StoredVersion(*driver), 9);
    RunSql(*driver, "DROP DOMAIN TNUMERIC");
    driver->EndTransactionAndRestart(kKsEndCommit);
    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    // Version 5 got its storage id in step 8, during the run that failed later; it must still be
    // there after the second run.
    driver->SetSQL("SELECT STORAGEID FROM TVERSIONS WHERE ID=5");
    driver->Open();
    EXPECT_EQ(driver->GetFieldInt64("STORAGEID"), 5);
}

// The server-wide driver retains its commits; a transaction it kept open after the upgrade
// would keep its snapshot, and the engine would remove no row deleted after it.
TEST(DBPatchs, TheUpgradeLeavesNoTransactionOpenWhateverItsOutcome)
{
    TKsTempCatalog current;
    auto driver = current.NewDriver();
    // Holds the precondition: with a driver that does not retain its commits, the checks below
    // would show nothing about the retained case.
    ASSERT_TRUE(driver->Retaining);
    EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
    EXPECT_FALSE(driver->InTransaction());

    TKsTempCatalog failing(2);
    driver = failing.NewDriver();
    FillVersion2(*driver);
    RunSql(*driver, "CREATE DOMAIN TNUMERIC AS INTEGER DEFAULT 0 NOT NULL");
    driver->EndTransactionAndRestart(kKsEndCommit);
    EXPECT_THROW(UpgradeCatalog(*driver), EKsDatabaseError);
    // Asked before StoredVersion, whose query needs a transaction and would open one.
    EXPECT_FALSE(driver->InTransaction());
    EXPECT_EQ(StoredVersion(*driver), 9);
}

// Holds the two places where a writer UID is kept, the catalog and the local store under a
// temporary home. gtest builds the fixture anew for each test, so no UID carries over from one to
// the next. The catalog helpers open a driver of their own for each call, so what one reads is
// what another has committed.
class WriterUID : public ::testing::Test {
protected:
    TKsTempHome FHome;
    TKsTempCatalog FCatalog;

    void SetCatalogUID(const std::string& UID)
    {
        auto driver = FCatalog.NewDriver();
        driver->SetSQL("UPDATE DBVERSION SET WRITERUID=:UID");
        driver->SetParamString("UID", UID);
        driver->Execute();
        // Without this commit the driver would go out of scope with the change pending, and the
        // drivers of Check and CatalogUID would not see it.
        driver->EndTransaction(kKsEndCommit, true);
    }

    std::string CatalogUID()
    {
        auto driver = FCatalog.NewDriver();
        driver->SetSQL("SELECT WRITERUID FROM DBVERSION");
        driver->Open();
        return driver->GetFieldString("WRITERUID");
    }

    void Check()
    {
        auto driver = FCatalog.NewDriver();
        // CheckCatalogWriterUID has to commit what it writes, as the driver is gone when this
        // returns.
        CheckCatalogWriterUID(*driver);
    }
};

TEST_F(WriterUID, TheCatalogValueWins)
{
    SetCatalogUID("{CATALOG}");
    StoreLocalWriterUID("{LOCAL}");
    Check();
    EXPECT_EQ(QueryLocalWriterUID(), "{CATALOG}");
    EXPECT_EQ(CatalogUID(), "{CATALOG}");
}

// The comparison ignores case, and neither side is rewritten to match the other's spelling.
TEST_F(WriterUID, ACaseOnlyDifferenceChangesNothing)
{
    SetCatalogUID("{abc-def}");
    StoreLocalWriterUID("{ABC-DEF}");
    Check();
    EXPECT_EQ(QueryLocalWriterUID(), "{ABC-DEF}");
    EXPECT_EQ(CatalogUID(), "{abc-def}");
}

TEST_F(WriterUID, AnEmptyCatalogTakesTheLocalValue)
{
    StoreLocalWriterUID("{LOCAL}");
    Check();
    EXPECT_EQ(CatalogUID(), "{LOCAL}");
    EXPECT_EQ(QueryLocalWriterUID(), "{LOCAL}");
}

TEST_F(WriterUID, BothEmptyGetTheSameNewGuid)
{
    ASSERT_EQ(QueryLocalWriterUID(), "");
    Check();
    const std::string uid = CatalogUID();
    // A GUID in text form has 36 characters, 32 digits and 4 hyphens; the two braces make 38.
    EXPECT_EQ(uid.size(), 38u) << uid;
    EXPECT_EQ(QueryLocalWriterUID(), uid);
    // A second start keeps it.
    Check();
    EXPECT_EQ(CatalogUID(), uid);
}

} // namespace

// The texts an older console's first set-up wrote in ISO-8859-1 read as UTF-8 after the
// upgrade, also on a catalog already at the current version; a text that only resembles one of
// them, as typed, stays as it was, and a second upgrade changes nothing.
TEST(DBPatchs, TheFirstSetUpsLatin1TextsAreRewrittenInUtf8AndNothingElse)
{
    // Written is the text stored before the upgrade, Read the text expected after it; in the cases
    // that must not change the two are equal.
    struct TTextCase {
        const char* Table;
        const char* Column;
        int64_t Id;
        std::string Written;
        std::string Read;
    };
    // E9 is the byte of e acute in ISO-8859-1, C3 A9 its UTF-8 form. The letters f and a after it
    // are written as escapes because a hexadecimal escape takes in all hex digits that follow, so
    // \xE9 directly followed by fa would be read as one number. The near misses differ by a
    // trailing blank, a small first letter or a shorter text.
    const std::vector<TTextCase> cases = {
        {"TACCOUNTS", "NAME", 1, "Compte de sauvegarde par d\xE9\x66\x61ut",
         "Compte de sauvegarde par d\xC3\xA9\x66\x61ut"},
        {"TACCOUNTS", "NAME", 2, "Compte de sauvegarde par d\xE9\x66\x61ut ",
         "Compte de sauvegarde par d\xE9\x66\x61ut "},
        {"TACCOUNTS", "NAME", 3, "compte de sauvegarde par d\xE9\x66\x61ut",
         "compte de sauvegarde par d\xE9\x66\x61ut"},
        {"TUSERSGROUPS", "DESCRIPTION", 1, "Utilisateurs du syst\xE8me de sauvegarde",
         "Utilisateurs du syst\xC3\xA8me de sauvegarde"},
        {"TUSERSGROUPS", "DESCRIPTION", 2, "Utilisateurs du syst\xC3\xA8me de sauvegarde",
         "Utilisateurs du syst\xC3\xA8me de sauvegarde"},
        {"TUSERS", "USERFULLNAME", 1, "Administrateur du syst\xE8me de sauvegarde",
         "Administrateur du syst\xC3\xA8me de sauvegarde"},
        {"TUSERS", "USERFULLNAME", 2, "Administrateur du syst\xE8me", "Administrateur du syst\xE8me"},
    };
    // Version 15 goes through steps, while the current version runs none, so the rewriting must
    // happen apart from the steps. Each round has its own catalog, so the identifiers can repeat.
    for (const int version : {15, kKsCatalogVersion}) {
        SCOPED_TRACE(version);
        TKsTempCatalog catalog(version);
        auto driver = catalog.NewDriver();
        for (const TTextCase& text : cases) {
            // Table and column names cannot be bound as parameters, so they are formatted in; the
            // text is bound, which keeps its bytes out of the statement.
            driver->SetSQL(Format("INSERT INTO %s (ID, %s) VALUES (:Id, :Text)", text.Table, text.Column));
            driver->SetParamInt64("Id", text.Id);
            driver->SetParamString("Text", text.Written);
            driver->Execute();
        }
        driver->CommitAndRestart();
        // On the second pass the rewritten texts are already UTF-8 and must not be encoded once
        // more: C3 A9 has to stay C3 A9.
        for (int upgrade = 0; upgrade < 2; ++upgrade) {
            EXPECT_EQ(UpgradeCatalog(*driver), kKsCatalogVersion);
            for (const TTextCase& text : cases) {
                driver->SetSQL(Format("SELECT %s AS TEXT FROM %s WHERE ID=%d", text.Column, text.Table, text.Id));
                driver->Open();
                EXPECT_EQ(driver->GetFieldString("TEXT"), text.Read) << text.Table << " #" << text.Id;
            }
        }
    }
}
