// The bulk fill of other users' backups, which the plan test and the growth bench stand on,
// makes backups the server's own statements read as it reads a real one: if it made fewer rows
// or broken ones, a statement that reads them all would pass the plan test unseen.

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ksBackupStack.h"
#include "ksCatalogFill.h"
#include "ksDbCatalogBrowser.h"
#include "ksServerDbFixture.h"
#include "ksText.h"

namespace {

class CatalogFill : public TKsServerDbTest {
protected:
    int64_t Count(const std::string& Sql)
    {
        Db().SetSQL(Sql);
        Db().Open();
        const int64_t count = Db().GetFieldInt64("N");
        return count;
    }

    // The versions a listing of the root gives as of Date, as a run or a restore gets them.
    TKsFileVersionItems RootVersions(int64_t RootID, TDateTime Date)
    {
        TKsDbCatalogBrowser browser(Db());
        TKsVersionsListParams params;
        params.Date = Date;
        browser.OpenRootVersionsQuery(params, RootID);
        TKsFileVersionItems all;
        for (bool ended = false; !ended;) {
            TKsFileVersionItems items;
            ended = browser.FetchRootVersions(1000, items);
            all.insert(all.end(), items.begin(), items.end());
        }
        browser.CloseRootVersionsQuery();
        return all;
    }
};

} // namespace

TEST_F(CatalogFill, FilledBackupsHoldTheirRowsAndListAsTheServerListsABackup)
{
    constexpr int kBackups = 2;
    constexpr int kFiles = 150;
    constexpr int kVersions = 3;
    const int64_t next = KsFillOtherBackups(Db(), kBackups, kFiles, kVersions);
    EXPECT_EQ(next, kKsFillFirstId + kBackups * (100 + kFiles));

    const std::string filled = " >= " + std::to_string(kKsFillFirstId);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TBACKUPS WHERE ID" + filled), kBackups);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TFILES WHERE ID" + filled), kBackups * kFiles);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TVERSIONS WHERE ID" + filled), kBackups * kFiles * kVersions);
    // One live version a file, each other one ended by the run after the one that made it.
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TVERSIONS WHERE DVERSION=0 AND ID" + filled), kBackups * kFiles);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TVERSIONS WHERE DVERSION<>0 AND DVERSION<>CVERSION+1 AND ID" + filled),
              0);
    // Each filled root's usage row, which the quotas read, counts its versions and sizes.
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TROOTUSAGE WHERE ROOTID" + filled), kBackups);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TROOTUSAGE U WHERE U.ROOTID" + filled +
                    " AND (U.VERSIONS<>(SELECT COUNT(*) FROM TFILES F JOIN TVERSIONS V ON V.FILEID=F.ID WHERE "
                    "F.ROOTID=U.ROOTID) OR U.FILESIZES<>(SELECT SUM(V.FILESIZE) FROM TFILES F JOIN TVERSIONS V ON "
                    "V.FILEID=F.ID WHERE F.ROOTID=U.ROOTID))"),
              0);
    EXPECT_EQ(Count("SELECT SUM(VERSIONS) AS N FROM TROOTUSAGE WHERE ROOTID" + filled), kBackups * kFiles * kVersions);

    // The first backup's root, listed as now and as of its first run's day: every file once.
    const int64_t root = kKsFillFirstId;
    constexpr TDateTime kFirstRunNoon = 45658.5; // 2025-01-01 12:00, the fill's first run's day
    for (const TDateTime date : {kKsLatestListingDate, kFirstRunNoon}) {
        std::set<std::string> paths;
        for (const TKsFileVersionItem& item : RootVersions(root, date)) {
            paths.insert(item.RelativePath);
        }
        EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles)) << date;
        EXPECT_EQ(paths.count("folder 1/file 149.txt"), 1u) << date;
    }
}

// The states of versions given to filled backups: both kinds of backup, a partial version for
// every tenth file, the row and the versions of every tenth from the fifth on marked; the usage
// rows still count every version.
TEST_F(CatalogFill, FilledBackupsTakeBothKindsAndPartialAndMarkedVersions)
{
    constexpr int kBackups = 2;
    constexpr int kFiles = 100;
    // Above the rows another test of the catalog filled.
    const int64_t first = kKsFillFirstId + 1000000;
    const int64_t next = KsFillOtherBackups(Db(), kBackups, kFiles, 2, first);
    KsFillVersionStates(Db(), kBackups, kFiles, first);
    const std::string ids = Format(" BETWEEN %d AND %d", first, next);
    const std::string versions = "SELECT COUNT(*) AS N FROM TVERSIONS WHERE FILEID" + ids;
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TBACKUPS WHERE MULTIPLEVERS=1 AND ID" + ids), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TBACKUPS WHERE MULTIPLEVERS=0 AND ID" + ids), 1);
    EXPECT_EQ(Count(versions + " AND PV=1 AND CVERSION=0 AND DVERSION=0"), kBackups * kFiles / 10);
    EXPECT_EQ(Count(versions + " AND DSESSION<>0"), kBackups * kFiles / 10 * 2);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TFILES WHERE DSESSION<>0 AND ROOTID" + ids), kBackups * kFiles / 10);
    EXPECT_EQ(Count(versions + " AND DVERSION<>0"), kBackups * kFiles);
    EXPECT_EQ(Count("SELECT SUM(VERSIONS) AS N FROM TROOTUSAGE WHERE ROOTID" + ids), Count(versions));
}
