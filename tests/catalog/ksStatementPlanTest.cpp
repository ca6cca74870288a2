#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksCatalogPlans.h"
#include "ksStatementPlan.h"
#include "ksTempCatalog.h"

namespace {

// The indexes of a new catalog, read once.
const TKsCatalogIndexes& Indexes()
{
    static const TKsCatalogIndexes indexes = [] {
        TKsTempCatalog catalog;
        return CatalogIndexes(*catalog.NewDriver());
    }();
    return indexes;
}

TEST(StatementPlan, TheCatalogsIndexesAreKnownByTheirFirstColumn)
{
    const TKsCatalogIndexes& indexes = Indexes();
    ASSERT_EQ(indexes.count("IX_TFILES_ROOTPATH"), 1u);
    EXPECT_EQ(indexes.at("IX_TFILES_ROOTPATH").Table, "TFILES");
    EXPECT_EQ(indexes.at("IX_TFILES_ROOTPATH").FirstColumn, "ROOTID");
    ASSERT_EQ(indexes.count("IX_TFILES_UPPERPATH"), 1u);
    EXPECT_EQ(indexes.at("IX_TFILES_UPPERPATH").FirstColumn, ""); // an expression
    EXPECT_EQ(indexes.count("RDB$INDEX_0"), 0u);                  // the engine's own tables are not listed
}

TEST(StatementPlan, PlansAreReadStreamByStream)
{
    const std::vector<TKsPlanStream> streams =
        PlanStreams("PLAN JOIN (F TROOTS INDEX (IX_TROOTS_BACKUPID), F TFILES INDEX (IX_TFILES_ROOTPATH))\n"
                    "PLAN SORT (V0 ORDER RDB$PRIMARY5 INDEX (IX_TVERSIONS_FILEID, IX_TVERSIONS_DSESSION))\n"
                    "PLAN (TVALIDATORS NATURAL)");
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams[0].Name, "F TROOTS");
    EXPECT_EQ(streams[0].Indexes, std::vector<std::string>{"IX_TROOTS_BACKUPID"});
    EXPECT_EQ(streams[1].Name, "F TFILES");
    EXPECT_EQ(streams[2].Name, "V0");
    EXPECT_EQ(streams[2].Order, "RDB$PRIMARY5");
    EXPECT_EQ(streams[2].Indexes, (std::vector<std::string>{"IX_TVERSIONS_FILEID", "IX_TVERSIONS_DSESSION"}));
    EXPECT_TRUE(streams[3].Natural);
    EXPECT_TRUE(PlanStreams("").empty());
}

// Statements prepared on a real catalog, and what the check says of the engine's plan.
TEST(StatementPlan, AReadWiderThanWhatAStatementServesIsToldByTable)
{
    struct TCase {
        const char* Sql;
        std::vector<std::string> Wide;
    };
    const TCase cases[] = {
        // By the keys of a root, a file, a user: narrow.
        {"SELECT TVERSIONS.ID FROM TFILES, TVERSIONS WHERE TFILES.ROOTID=:RootID AND TVERSIONS.FILEID=TFILES.ID"
         KS_PLAN_VERSIONS_OF_ROOT,
         {}},
        // The same join left to the engine, which starts from every version of the catalog.
        {"SELECT TVERSIONS.ID FROM TFILES, TVERSIONS WHERE TFILES.ROOTID=:RootID AND TVERSIONS.FILEID=TFILES.ID",
         {"TVERSIONS NATURAL"}},
        {"SELECT ID FROM TVERSIONS WHERE FILEID=:FileID ORDER BY ID", {}},
        // A session's own marks and a run's versions: narrow.
        {"DELETE FROM TVERSIONS WHERE DSESSION=:SessionID", {}},
        {"SELECT COUNT(*) FROM TVERSIONS WHERE CVERSION=:Run", {}},
        // Every live row: the range of DSESSION=0 holds every backup's.
        {"SELECT ID FROM TVERSIONS v WHERE v.DSESSION=0", {"V (TVERSIONS) INDEX (IX_TVERSIONS_DSESSION) on DSESSION"}},
        // Every ended version of the catalog, by the two ranges of DVERSION on either side of 0,
        // however few of them are the backup's own; and the same versions from the backup's
        // files, by the index on (FILEID, DVERSION).
        {"UPDATE TVERSIONS SET DSESSION=:SessionID WHERE PV<>1 AND (DVERSION>0 OR DVERSION<0) AND FILEID IN "
         "(SELECT TFILES.ID FROM TFILES, TROOTS WHERE TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID) "
         "PLAN (TVERSIONS INDEX (IX_TVERSIONS_DVERSION, IX_TVERSIONS_DVERSION))",
         {"TVERSIONS INDEX (IX_TVERSIONS_DVERSION) on DVERSION", "TVERSIONS INDEX (IX_TVERSIONS_DVERSION) on DVERSION"}},
        {"MERGE INTO TVERSIONS USING (SELECT TFILES.ID FROM TROOTS, TFILES WHERE TROOTS.BACKUPID=:BackupID AND "
         "TFILES.ROOTID=TROOTS.ID" KS_PLAN_FILES_OF_BACKUP ") F ON TVERSIONS.FILEID=F.ID AND (TVERSIONS.DVERSION>0 OR "
         "TVERSIONS.DVERSION<0) AND TVERSIONS.PV+0<>1 AND TVERSIONS.DSESSION+0=0 WHEN MATCHED THEN UPDATE SET "
         "DSESSION=:SessionID",
         {}},
        // A whole table, named by an alias.
        {"SELECT f.ID FROM TFILES f WHERE f.FILEPATH=:Path", {"F (TFILES) NATURAL"}},
        // A path of any root, by the index of an expression.
        {"SELECT ID FROM TFILES WHERE UPPER(FILEPATH COLLATE ISO8859_1)=:FilePath",
         {"TFILES INDEX (IX_TFILES_UPPERPATH) on an expression"}},
        // A one-row table.
        {"SELECT GEN_ID(GEN_TBACKUPS, 1) AS GENERATED FROM RDB$DATABASE", {}},
    };
    TKsTempCatalog catalog;
    auto driver = catalog.NewDriver();
    for (const TCase& item : cases) {
        SCOPED_TRACE(item.Sql);
        const std::string plan = StatementPlan(driver->Database(), item.Sql);
        EXPECT_EQ(WidePlanReads(item.Sql, plan, Indexes()), item.Wide) << plan;
    }
    // A plan read from elsewhere (a trace) whose index names no catalog table, and a constant
    // written before its column.
    EXPECT_EQ(WidePlanReads("SELECT 1 FROM TFILES", "PLAN (TFILES INDEX (IX_GONE))", Indexes()),
              std::vector<std::string>{"TFILES INDEX (IX_GONE), an index of no catalog table"});
    EXPECT_EQ(WidePlanReads("UPDATE TVERSIONS SET DSESSION=:S WHERE 0=TVERSIONS.DVERSION",
                            "PLAN (TVERSIONS INDEX (IX_TVERSIONS_DVERSION))", Indexes()),
              std::vector<std::string>{"TVERSIONS INDEX (IX_TVERSIONS_DVERSION) on DVERSION"});
    // Every comparison with a constant, on either side; a sum with a constant or a value bound
    // by the statement is none.
    for (const char* condition : {"DVERSION<>0", "DVERSION>=0", "0<DVERSION", "0<>TVERSIONS.DVERSION"}) {
        EXPECT_EQ(WidePlanReads(std::string("SELECT ID FROM TVERSIONS WHERE ") + condition,
                                "PLAN (TVERSIONS INDEX (IX_TVERSIONS_DVERSION))", Indexes()).size(),
                  1u)
            << condition;
    }
    for (const char* condition : {"DVERSION=:Run", "DVERSION>:Run", "DVERSION+0>0", "V1.DVERSION<>0"}) {
        EXPECT_TRUE(WidePlanReads(std::string("SELECT ID FROM TVERSIONS WHERE ") + condition,
                                  "PLAN (TVERSIONS INDEX (IX_TVERSIONS_DVERSION))", Indexes())
                        .empty())
            << condition;
    }
}

} // namespace
