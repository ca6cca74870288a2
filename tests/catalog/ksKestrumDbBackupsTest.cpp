#include "ksKestrumDbDriver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksBackupsExporter.h"
#include "ksCatalogPlans.h"
#include "ksClock.h"
#include "ksDbFileVersions.h"
#include "ksDbSavepoint.h"
#include "ksServerDbFixture.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class KestrumDbBackups : public TKsServerDbTest {};

// The row of a backup as the catalog holds it, read past the cache.
TKsBackupStruct RowOf(TKsServerDbDriver& Db, TKsCacheEngine& Cache, int64_t BackupID)
{
    Cache.DeleteBackupInfo(BackupID);
    TKsBackupStruct record{};
    Db.GetBackupInfo(record, BackupID);
    return record;
}

TEST_F(KestrumDbBackups, AddedBackupsTakeTheGroupsAccountAndStartEmptyAndSucceeded)
{
    const int64_t account = MakeAccount("main");
    const int64_t other = MakeAccount("other");
    const int64_t user = MakeUser("ann", MakeGroup("staff", account));

    TKsBackupStruct record = BackupRecord("Documents");
    record.AccountID = other; // not the one the backup gets
    record.Cleared = false;
    record.BackupSucceeded = false;
    record.ProviderStorageOptions = 9;
    record.Multiple = true;
    record.TTLMinutes = 525600; // an INTEGER column: values from 2^31 overflow it
    record.TTLTimes = 3;
    record.CompareCriteria = 0x7F;
    record.Options = 0x80000001u;
    record.StorageOptions = 0x400 | 0x1;
    record.ReportOptions = 5;
    record.Delay = 4000000000u;
    record.Platform = 1;
    record.ReadOnly = true;
    CopyToCharArray(record.CategoryName, "Bureau");
    CopyToCharArray(record.CreatorUserName, "Ren\xE9");
    const int64_t id = Db().AddBackup(record, user);

    // Straight from the cache, and the same after reading the row again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        TKsBackupStruct read{};
        if (pass == 0) {
            Db().GetBackupInfo(read, id);
        } else {
            read = RowOf(Db(), FCache, id);
        }
        EXPECT_EQ(+read.ID, id);
        EXPECT_EQ(+read.AccountID, account);
        EXPECT_TRUE(read.Cleared);
        EXPECT_TRUE(read.BackupSucceeded);
        EXPECT_EQ(+read.ProviderStorageOptions, 0);
        EXPECT_STREQ(read.Name, "Documents");
        EXPECT_STREQ(read.CategoryName, "Bureau");
        EXPECT_STREQ(read.CreatorUserName, "Ren\xE9");
        EXPECT_TRUE(read.Multiple);
        EXPECT_EQ(+read.TTLMinutes, 525600u);
        EXPECT_EQ(+read.TTLTimes, 3u);
        EXPECT_EQ(+read.CompareCriteria, 0x7F);
        EXPECT_EQ(+read.Options, 0x80000001u);
        EXPECT_EQ(+read.StorageOptions, 0x401u);
        EXPECT_EQ(+read.ReportOptions, 5u);
        EXPECT_EQ(+read.Delay, 4000000000u);
        EXPECT_EQ(+read.Platform, 1);
        EXPECT_TRUE(read.ReadOnly);
    }

    // A user without a group row gets account 0.
    const int64_t orphan = MakeBackup("orphan", MakeUser("lost", 424242));
    EXPECT_EQ(RowOf(Db(), FCache, orphan).AccountID, 0);
}

TEST_F(KestrumDbBackups, UpdateWritesTheSettingsAndDropsTheCachedRecord)
{
    const int64_t account = MakeAccount("a");
    const int64_t id = MakeBackup("before");
    Db().SetBackupEmpty(false, id);
    TKsBackupStruct cached{};
    Db().GetBackupInfo(cached, id);
    EXPECT_TRUE(cached.Cleared); // the single-column update leaves the cache alone

    TKsBackupStruct record = cached;
    CopyToCharArray(record.Name, "after");
    record.AccountID = account;
    record.Mirror = true;
    record.Cleared = true; // not written by an update
    Db().UpdateBackup(record);
    TKsBackupStruct out{};
    EXPECT_FALSE(FCache.GetBackupInfo(id, out));
    Db().GetBackupInfo(out, id);
    EXPECT_STREQ(out.Name, "after");
    EXPECT_EQ(+out.AccountID, account);
    EXPECT_TRUE(out.Mirror);
    EXPECT_FALSE(out.Cleared);
}

TEST_F(KestrumDbBackups, ListsOfBackupsKeepTheirOrders)
{
    const int64_t user = MakeUser("lister");
    const int64_t c = MakeBackup("zz-c");
    const int64_t a = MakeBackup("zz-a");
    const int64_t b = MakeBackup("zz-b");
    TKsBackupStructs all;
    Db().GetAllBackups(all);
    std::vector<std::string> names;
    for (const TKsBackupStruct& backup : all) {
        if (std::string(backup.Name).rfind("zz-", 0) == 0) {
            names.push_back(backup.Name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zz-a", "zz-b", "zz-c"}));

    Db().AddUserBackupAssociation(false, true, true, true, c, user);
    Db().AddUserBackupAssociation(false, true, true, true, a, user);
    TKsBackupStructs mine;
    Db().GetBackupsOfUser(mine, user);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(FCache.CheckUserBackup(a, user), kKsUserHasBackup); // the user is cached now
    Db().AddUserBackupAssociation(false, true, true, true, b, user);
    Db().GetBackupsOfUser(mine, user);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(+mine[2].ID, b); // appended to the cached list

    TKsArrayOfBackupIDs ofAccount;
    const int64_t account = MakeAccount("acct");
    Db().SetSQL("UPDATE TBACKUPS SET ACCOUNTID=:A WHERE ID=:ID");
    Db().SetParamInt64("A", account);
    Db().SetParamInt64("ID", b);
    Db().Execute();
    Db().GetBackupsOfAccount(account, ofAccount);
    EXPECT_EQ(ofAccount, (TKsArrayOfBackupIDs{b}));
    Db().SetSQL("UPDATE TACCOUNTS SET PATH='vsa://root=/srv;' WHERE ID=:ID");
    Db().SetParamInt64("ID", account);
    Db().Execute();
    EXPECT_EQ(Db().GetBackupAccountPath(b), "vsa://root=/srv;");
}

TEST_F(KestrumDbBackups, DeleteRemovesTheBackupsSettingsAndCacheEntries)
{
    const int64_t user = MakeUser("del");
    const int64_t keep = MakeBackup("keep", user);
    const int64_t id = MakeBackup("gone", user);
    const int64_t root = MakeRoot(id, "/r");
    TKsValidatorStruct validator{};
    validator.BackupID = id;
    const int64_t onBackup = Db().AddValidator(validator);
    validator.BackupID = -1;
    validator.RootID = root;
    const int64_t onRoot = Db().AddValidator(validator);
    TKsValidatorFilterStruct filter{};
    filter.ValidatorID = onRoot;
    const int64_t filterID = Db().AddFilter(filter);
    TKsValidatorFilterStructs filters;
    Db().GetFiltersOfValidator(filters, onRoot, id); // cached with the backup
    TKsBackupProgramStruct program{};
    program.BackupID = id;
    const int64_t programID = Db().AddProgram(program);
    Db().AddUserBackupAssociation(false, true, true, true, id, user);
    Db().AddUserBackupAssociation(false, true, true, true, keep, user);
    EXPECT_TRUE(Db().IsBackupOfUser(id, user));
    TKsBackupExStruct ext{};
    Db().GetBackupInfoEx(ext, user, id);
    TKsRootStatStruct stats{};
    Db().GetRootStats(stats, root, id);

    Db().DeleteBackup(id);
    FCache.Clear();
    EXPECT_FALSE(Db().BackupExists(id));
    EXPECT_FALSE(Db().RootExists(root));
    EXPECT_FALSE(Db().ValidatorExists(onBackup));
    EXPECT_FALSE(Db().ValidatorExists(onRoot));
    EXPECT_FALSE(Db().FilterExists(filterID));
    EXPECT_FALSE(Db().ProgramExists(programID));
    EXPECT_FALSE(Db().UserBackupPairExists(user, id));
    EXPECT_TRUE(Db().BackupExists(keep));
    EXPECT_TRUE(Db().UserBackupPairExists(user, keep));
}

TEST_F(KestrumDbBackups, DeleteDropsEveryCachedEntryOfTheBackup)
{
    const int64_t user = MakeUser("cached");
    const int64_t id = MakeBackup("gone", user);
    const int64_t root = MakeRoot(id, "/r");
    TKsValidatorStruct validator{};
    validator.BackupID = -1;
    validator.RootID = root;
    const int64_t onRoot = Db().AddValidator(validator); // cached
    TKsBackupProgramStruct program{};
    program.BackupID = id;
    const int64_t programID = Db().AddProgram(program);
    Db().AddUserBackupAssociation(false, true, true, true, id, user);
    EXPECT_TRUE(Db().IsBackupOfUser(id, user));
    TKsBackupExStruct ext{};
    Db().GetBackupInfoEx(ext, user, id);

    Db().DeleteBackup(id); // the cache is not cleared: the drops must do it
    EXPECT_FALSE(Db().BackupExists(id));
    EXPECT_FALSE(Db().RootExists(root));
    EXPECT_FALSE(Db().ValidatorExists(onRoot));
    EXPECT_FALSE(Db().ProgramExists(programID));
    EXPECT_FALSE(Db().IsBackupOfUser(id, user));
    EXPECT_FALSE(FCache.GetBackupExInfo(id, user, ext));
    TKsRootStatStruct stats{};
    EXPECT_FALSE(FCache.GetRootStats(root, stats));
}

TEST_F(KestrumDbBackups, SingleColumnUpdatesAndStorageOptionBits)
{
    const int64_t id = MakeBackup("cols");
    Db().SetBackupFlags(0xFFFFFFF0u, id);
    EXPECT_EQ(Db().GetBackupFlags(id), 0xFFFFFFF0u);
    Db().SetBackupSucceeded(false, id);
    Db().SetBackupEmpty(false, id);
    Db().SetBackupPlatform(2, id);
    Db().SetBackupReadOnly(true, id);
    TKsBackupStruct out = RowOf(Db(), FCache, id);
    EXPECT_FALSE(out.BackupSucceeded);
    EXPECT_FALSE(out.Cleared);
    EXPECT_EQ(+out.Platform, 2);
    EXPECT_TRUE(out.ReadOnly);
    EXPECT_EQ(Db().GetBackupFlags(id), 0xFFFFFFF0u); // FLAGS is apart from the record

    Db().SetSQL("UPDATE TBACKUPS SET STORAGEOPTIONS=:S WHERE ID=:ID");
    Db().SetParamInt64("S", 0x400 | 0x40 | 0x1);
    Db().SetParamInt64("ID", id);
    Db().Execute();
    Db().ClearStorageOption400(id);
    EXPECT_EQ(+RowOf(Db(), FCache, id).StorageOptions, 0x41u);
    Db().ClearStorageOption400(id); // no bit: no write, nothing changes
    EXPECT_EQ(+RowOf(Db(), FCache, id).StorageOptions, 0x41u);
    Db().ClearStorageOption40(id);
    EXPECT_EQ(+RowOf(Db(), FCache, id).StorageOptions, 0x1u);
}

TEST_F(KestrumDbBackups, AlgorithmsAndStatisticsOfABackup)
{
    const int64_t user = MakeUser("stats");
    const int64_t id = MakeBackup("stats", user);
    Db().AddUserBackupAssociation(false, true, false, true, id, user);
    const int64_t rootA = MakeRoot(id, "/a");
    const int64_t rootB = MakeRoot(id, "/b");
    const int64_t empty = MakeRoot(id, "/c");
    const int64_t f1 = MakeFile(rootA, "1");
    const int64_t f2 = MakeFile(rootA, "2");
    const int64_t f3 = MakeFile(rootB, "3");
    MakeVersion(f1, {false, 100, 50, "zlib", "", 0});
    MakeVersion(f1, {false, 200, 60, "", "", 0});
    MakeVersion(f2, {true, 10, 5, "", "", 0});
    MakeVersion(f3, {false, 1000, 900, "zlib", "aes", 77}); // marked, still counted

    TKsRootStatStruct stats{};
    Db().GetRootStats(stats, empty, id);
    EXPECT_EQ(stats.Complete.FileCount + stats.Complete.VersionCount + stats.Complete.StoredSize +
                  stats.Complete.TotalSize + stats.Partial.FileCount + stats.Partial.VersionCount +
                  stats.Partial.StoredSize + stats.Partial.TotalSize,
              0);
    Db().GetRootStats(stats, rootA, id);
    EXPECT_EQ(+stats.Complete.FileCount, 1);
    EXPECT_EQ(+stats.Complete.VersionCount, 2);
    EXPECT_EQ(+stats.Complete.StoredSize, 110);
    EXPECT_EQ(+stats.Complete.TotalSize, 300);
    EXPECT_EQ(+stats.Partial.FileCount, 1);
    EXPECT_EQ(+stats.Partial.VersionCount, 1);
    EXPECT_EQ(+stats.Partial.StoredSize, 5);
    EXPECT_EQ(+stats.Partial.TotalSize, 10);

    TKsContentCounters complete{};
    TKsContentCounters partial{};
    Db().GetBackupStats(complete, partial, id);
    EXPECT_EQ(+complete.FileCount, 2);
    EXPECT_EQ(+complete.VersionCount, 3);
    EXPECT_EQ(+complete.StoredSize, 1010);
    EXPECT_EQ(+partial.VersionCount, 1);

    // The statistics are cached until forced.
    MakeVersion(f3, {false, 1, 1, "", "", 0});
    TKsRootStatStruct usage{};
    Db().GetUserUsage(false, usage, user);
    EXPECT_EQ(+usage.Complete.VersionCount, 3);
    Db().GetUserUsage(true, usage, user);
    EXPECT_EQ(+usage.Complete.VersionCount, 4);
    EXPECT_EQ(+usage.Partial.VersionCount, 1);
    Db().GetRootStats(stats, rootB, id);
    EXPECT_EQ(+stats.Complete.VersionCount, 2); // the forced read was cached

    TKsBackupExStruct ext{};
    ext.InUse = true;
    Db().GetBackupInfoEx(ext, user, id);
    EXPECT_TRUE(ext.CanBackup);
    EXPECT_FALSE(ext.CanRestore);
    EXPECT_TRUE(ext.CanClear);
    EXPECT_TRUE(ext.HasCompressedFiles);
    EXPECT_TRUE(ext.HasEncryptedFiles);
    EXPECT_TRUE(ext.InUse); // as the caller had it
    EXPECT_EQ(+ext.Complete.VersionCount, 4);
    // A link is no run: the user has no last-run date until a run of his sets one.
    EXPECT_EQ(+ext.BackupDate, DateTimeToLocalSeconds(0));
    TKsBackupExStruct cached{};
    ASSERT_TRUE(FCache.GetBackupExInfo(id, user, cached));
    ext.InUse = false;
    Db().GetBackupInfoEx(ext, user, id);
    EXPECT_FALSE(ext.InUse);
    EXPECT_TRUE(ext.HasEncryptedFiles);

    TKsAlgoInfosArray names;
    Db().GetBackupAlgorithms(0, names, id);
    std::vector<std::string> compression;
    for (const TKsAlgoInfos& name : names) {
        compression.push_back(name.Name);
    }
    std::sort(compression.begin(), compression.end());
    EXPECT_EQ(compression, (std::vector<std::string>{"", "zlib"}));
    Db().GetBackupAlgorithms(1, names, id);
    EXPECT_EQ(names.size(), 2u); // "" and "aes"
    const std::string before = Db().SQL();
    Db().GetBackupAlgorithms(2, names, id);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(Db().SQL(), before); // no statement for an unknown kind
}

TEST_F(KestrumDbBackups, BackupOfOneAlgorithmFamilyWithoutIt)
{
    const int64_t id = MakeBackup("plain");
    MakeVersion(MakeFile(MakeRoot(id, "/"), "f"), {});
    TKsAlgoInfosArray names;
    Db().GetBackupAlgorithms(0, names, id);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].Name, "");
    bool compressed = true;
    bool encrypted = true;
    Db().Lock();
    Db().GetBackupAlgoFlags(compressed, encrypted, id);
    Db().Unlock();
    EXPECT_FALSE(compressed);
    EXPECT_FALSE(encrypted);
}

TEST_F(KestrumDbBackups, RootsComeBackByPathAndKeepTheirBackup)
{
    const int64_t id = MakeBackup("roots");
    const int64_t other = MakeBackup("other");
    const int64_t z = MakeRoot(id, "Z:\\last");
    const int64_t a = MakeRoot(id, "A:\\first");
    const int64_t m = MakeRoot(id, "M:\\middle");
    FCache.Clear();
    TKsRootsOfBackupStructs roots;
    Db().GetRootsOfBackup(roots, id);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(+roots[0].ID, a);
    EXPECT_EQ(+roots[1].ID, m);
    EXPECT_EQ(+roots[2].ID, z);
    EXPECT_STREQ(roots[0].LocalPath, "A:\\first");
    EXPECT_TRUE(roots[0].Recursive);
    EXPECT_EQ(+roots[0].BackupID, id);

    TKsRootOfBackupStruct change = roots[1];
    change.BackupID = other; // a root never moves to another backup
    CopyToCharArray(change.LocalPath, "N:\\renamed");
    change.Recursive = false;
    change.Class = 3;
    Db().UpdateRoot(change);
    EXPECT_EQ(Db().GetBackupOfRoot(m), id);
    EXPECT_EQ(Db().GetRootPath(m), "N:\\renamed");
    TKsRootOfBackupStruct read{};
    Db().GetRoot(read, m, id);
    EXPECT_FALSE(read.Recursive);
    EXPECT_EQ(+read.Class, 3);
    FCache.Clear();
    EXPECT_EQ(Db().GetBackupOfRoot(m), id);

    // A cached root answers its backup without a statement.
    Db().GetRoot(read, a, id);
    const std::string before = Db().SQL();
    EXPECT_EQ(Db().GetBackupOfRoot(a), id);
    EXPECT_EQ(Db().SQL(), before);

    EXPECT_TRUE(Db().DeleteRoot(z));
    EXPECT_FALSE(Db().RootExists(z));
    Db().GetRootsOfBackup(roots, id);
    EXPECT_EQ(roots.size(), 2u);
    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    EXPECT_FALSE(disconnected->DeleteRoot(a));
}

TEST_F(KestrumDbBackups, AccountsAreListedByNameAndKeptWhileInUse)
{
    TKsStorageAccountStruct record{};
    CopyToCharArray(record.Name, "zz-second");
    CopyToCharArray(record.Path, "/srv/second");
    record.StorageSize = 123;
    record.FreeSpace = 9; // not a catalog column
    const int64_t second = Db().AddAccount(record);
    const int64_t first = MakeAccount("zz-first", "/srv/first");
    TKsStorageAccountStruct read{};
    Db().GetAccount(read, second);
    EXPECT_EQ(+read.AccountID, second);
    EXPECT_STREQ(read.Name, "zz-second");
    EXPECT_STREQ(read.Path, "/srv/second");
    EXPECT_EQ(+read.StorageSize, 0);
    EXPECT_EQ(+read.FreeSpace, 0);

    CopyToCharArray(record.Name, "zz-renamed");
    record.AccountID = second;
    Db().UpdateAccount(record);
    TKsStorageAccountStructs all;
    Db().GetAccounts(all);
    std::vector<int64_t> ids;
    for (const TKsStorageAccountStruct& account : all) {
        if (std::string(account.Name).rfind("zz-", 0) == 0) {
            ids.push_back(+account.AccountID);
        }
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{first, second}));

    // Used by a backup, then named as a group's default: refused each time.
    const int64_t user = MakeUser("owner", MakeGroup("g", first));
    const int64_t backup = MakeBackup("uses-first", user);
    EXPECT_FALSE(Db().DeleteAccount(first));
    EXPECT_TRUE(Db().AccountExists(first));
    Db().DeleteBackup(backup);
    EXPECT_FALSE(Db().DeleteAccount(first));
    EXPECT_TRUE(Db().AccountExists(first));
    EXPECT_TRUE(Db().DeleteAccount(second));
    EXPECT_FALSE(Db().AccountExists(second));
}

} // namespace

// Every user's usage read at once equals each user's forced read: users without backups,
// with empty roots, with complete and partial versions over several backups, and sharing a
// backup. Each root's statistics are cached as the per-user read caches them.
TEST_F(KestrumDbBackups, UsageOfAllUsersAndTheQuotaReadEqualEachUsersOwnRead)
{
    const int64_t alone = MakeUser("alone");
    const int64_t empty = MakeUser("empty");
    const int64_t full = MakeUser("full");
    const int64_t sharer = MakeUser("sharer");

    const int64_t emptyBackup = MakeBackup("empty", empty);
    Db().AddUserBackupAssociation(true, true, true, true, emptyBackup, empty);
    MakeRoot(emptyBackup, "/nothing");

    const int64_t docs = MakeBackup("docs", full);
    const int64_t mail = MakeBackup("mail", full);
    Db().AddUserBackupAssociation(true, true, true, true, docs, full);
    Db().AddUserBackupAssociation(true, true, true, true, mail, full);
    Db().AddUserBackupAssociation(false, true, false, false, docs, sharer);
    const int64_t rootA = MakeRoot(docs, "/a");
    const int64_t rootB = MakeRoot(docs, "/b");
    const int64_t rootM = MakeRoot(mail, "/m");
    const int64_t f1 = MakeFile(rootA, "1");
    const int64_t f2 = MakeFile(rootA, "2");
    const int64_t f3 = MakeFile(rootB, "3");
    const int64_t f4 = MakeFile(rootM, "4");
    MakeVersion(f1, {false, 100, 50, "zlib", "", 0});
    MakeVersion(f1, {false, 200, 60, "", "", 0});
    MakeVersion(f2, {true, 10, 5, "", "", 0});
    MakeVersion(f3, {false, 1000, 900, "zlib", "aes", 77});
    MakeVersion(f4, {true, 7, 7, "", "", 0});
    MakeVersion(f4, {false, 3, 2, "", "", 0});

    std::map<int64_t, TKsRootStatStruct> all;
    Db().GetUsageOfAllUsers(all);
    const auto counters = [](const TKsContentCounters& Block) {
        return std::vector<int64_t>{Block.FileCount, Block.VersionCount, Block.StoredSize, Block.TotalSize};
    };
    for (const int64_t user : {alone, empty, full, sharer}) {
        SCOPED_TRACE(user);
        TKsRootStatStruct own{};
        Db().GetUserUsage(true, own, user);
        const auto found = all.find(user);
        const TKsRootStatStruct bulk = found != all.end() ? found->second : TKsRootStatStruct{};
        EXPECT_EQ(counters(bulk.Complete), counters(own.Complete));
        EXPECT_EQ(counters(bulk.Partial), counters(own.Partial));
        // The quotas' one pass counts what the counters of the roots add up to.
        int64_t versions = -1;
        int64_t bytes = -1;
        Db().GetUserQuotaUsage(user, versions, bytes);
        EXPECT_EQ(versions, own.Complete.VersionCount + own.Partial.VersionCount);
        EXPECT_EQ(bytes, own.Complete.TotalSize + own.Partial.TotalSize);
    }
    EXPECT_EQ(all.count(alone), 0u);
    EXPECT_EQ(+all.at(full).Complete.VersionCount, 4);
    EXPECT_EQ(+all.at(full).Partial.TotalSize, 17);
    EXPECT_EQ(+all.at(sharer).Complete.TotalSize, 1300);

    // What the bulk read cached is what a forced read of the root gives.
    for (const int64_t root : {rootA, rootB, rootM}) {
        SCOPED_TRACE(root);
        FCache.DeleteRootStats(root);
        Db().GetUsageOfAllUsers(all);
        TKsRootStatStruct cached{};
        ASSERT_TRUE(FCache.GetRootStats(root, cached));
        TKsRootStatStruct read{};
        Db().ReadRootStats(read, true, root, Db().GetBackupOfRoot(root));
        EXPECT_EQ(counters(cached.Complete), counters(read.Complete));
        EXPECT_EQ(counters(cached.Partial), counters(read.Partial));
    }
}

namespace {

// The quota usage of a user as the catalog counted it before it kept each root's usage: every
// version (complete or partial) of every file of every root of every backup the user is
// associated with, a root once per association. The kept usage must give the same.
const char* const kRecountOfUser =
    "SELECT COUNT(*) AS CNT, SUM(TVERSIONS.FILESIZE) AS FSZ FROM TUSERSBACKUPS, TROOTS, TFILES, TVERSIONS "
    "WHERE TUSERSBACKUPS.USERID=:UserID AND TROOTS.BACKUPID=TUSERSBACKUPS.BACKUPID AND "
    "TFILES.ROOTID=TROOTS.ID AND TVERSIONS.FILEID=TFILES.ID AND (TVERSIONS.PV=0 OR "
    "TVERSIONS.PV=1)" KS_PLAN_VERSIONS_OF_USER;

// The same recount per root, for every root: "root versions bytes".
const char* const kRecountOfRoots =
    "SELECT TROOTS.ID AS ROOTID, COUNT(TVERSIONS.ID) AS CNT, COALESCE(SUM(TVERSIONS.FILESIZE), 0) AS FSZ FROM "
    "TROOTS LEFT JOIN TFILES ON TFILES.ROOTID=TROOTS.ID LEFT JOIN TVERSIONS ON TVERSIONS.FILEID=TFILES.ID AND "
    "(TVERSIONS.PV=0 OR TVERSIONS.PV=1) GROUP BY TROOTS.ID";

// Its own catalog (the suite's), whose steps commit.
class KestrumDbQuotaUsage : public TKsServerDbTest {
protected:
    static TDateTime Day(int DayOfMonth) { return EncodeDateTime({2025, 4, DayOfMonth, 10, 0, 0, 0}); }

    static TKsPutFileInfos Upload(const std::string& Path, int64_t Size)
    {
        TKsPutFileInfos infos;
        infos.Item.RelativePath = Path;
        infos.Item.FileHash = "0123456789ABCDEF0123456789ABCDEF";
        infos.Item.Size = Size;
        infos.Item.StoredSize = Size / 2;
        infos.Item.Modification = Day(1);
        return infos;
    }

    // A file's new version in a run, ending the one before, as the upload command stores it.
    static TKsFileVersionResult Put(TKsDbFileVersions& Files, int64_t Root, const std::string& Path, int64_t Run,
                                    int64_t Size)
    {
        static int64_t storage = 0;
        TKsFileVersionResult result;
        Files.AddFileVersion(true, Upload(Path, Size), result, 0, false, ++storage, Run, Root);
        return result;
    }

    // The end of a committed run, catalog steps only.
    static void CommitRun(TKsDbFileVersions& Files, int64_t Run, int64_t Backup, bool HasPartials)
    {
        Files.SetBackupVersionEndDate(Day(28), Run);
        if (HasPartials) {
            Files.ResolvePartialVersions(Run, Backup);
        }
        Files.DeleteMarkedRows(Backup);
        Files.DeleteFilesWithoutVersions(Backup);
        Files.DeleteUnusedBackupVersions(Backup);
    }

    // Each user's quota usage equals the recount, and each root's kept row its own recount,
    // as Driver's transaction sees them.
    static void ExpectUsageAsRecounted(TKsServerDbDriver& Driver, const std::vector<int64_t>& Users)
    {
        for (const int64_t user : Users) {
            SCOPED_TRACE(Format("user %d", user));
            int64_t versions = -1;
            int64_t bytes = -1;
            Driver.GetUserQuotaUsage(user, versions, bytes);
            Driver.SetSQL(kRecountOfUser);
            Driver.SetParamInt64("UserID", user);
            Driver.Open();
            EXPECT_EQ(versions, Driver.GetFieldInt64("CNT"));
            EXPECT_EQ(bytes, Driver.GetFieldInt64("FSZ"));
        }
        std::vector<std::string> kept;
        Driver.SetSQL("SELECT ROOTID, VERSIONS AS CNT, FILESIZES AS FSZ FROM TROOTUSAGE ORDER BY ROOTID");
        for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
            kept.push_back(Driver.GetFieldString("ROOTID") + " " + Driver.GetFieldString("CNT") + " " +
                           Driver.GetFieldString("FSZ"));
        }
        std::vector<std::string> recounted;
        Driver.SetSQL(std::string(kRecountOfRoots) + " ORDER BY 1");
        for (Driver.Open(); !Driver.Eof(); Driver.Next()) {
            recounted.push_back(Driver.GetFieldString("ROOTID") + " " + Driver.GetFieldString("CNT") + " " +
                                Driver.GetFieldString("FSZ"));
        }
        EXPECT_EQ(kept, recounted);
    }
};

// After every step of the life of backups that users share, the usage kept per root gives each
// user what the recount of every version gives: runs adding and ending versions, a run
// committed partially and the next resolving it, the retention by count and by age, a changed
// size, a file deleted, a damaged copy stored again, work undone to a savepoint, roots, a
// root's and a backup's clear and a backup deleted, a backup imported, associations added, and
// a transaction rolled back. Inside a transaction the quota read counts its own changes.
TEST_F(KestrumDbQuotaUsage, TheKeptUsageOfEachUserIsTheRecountOfItsVersionsAfterEveryStep)
{
    // Ann's backups are made on her group's storage account, which an export names.
    const int64_t ann = MakeUser("ann", MakeGroup("staff", MakeAccount("usage")));
    const int64_t bob = MakeUser("bob");
    const int64_t cyd = MakeUser("cyd");
    const int64_t dan = MakeUser("dan"); // never has a backup: 0 and 0
    const int64_t docs = MakeBackup("docs", ann);
    const int64_t mail = MakeBackup("mail", ann);
    // ann has two backups; docs is shared with bob.
    Db().AddUserBackupAssociation(true, true, true, true, docs, ann);
    Db().AddUserBackupAssociation(true, true, true, true, mail, ann);
    Db().AddUserBackupAssociation(false, true, true, false, docs, bob);
    const int64_t docA = MakeRoot(docs, "/docs/a");
    const int64_t docB = MakeRoot(docs, "/docs/b");
    const int64_t mailM = MakeRoot(mail, "/mail");
    const int64_t empty = MakeRoot(mail, "/empty");
    Db().CommitAndRestart();
    TKsDbFileVersions files(Db());
    int day = 1;
    TKsFileVersionResult latestA;
    TKsFileVersionResult fileB;
    TKsFileVersionResult fileC;

    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"the first runs store files",
         [&] {
             const int64_t run = files.AddBackupVersion(Day(day++), docs);
             latestA = Put(files, docA, "a.txt", run, 100);
             fileB = Put(files, docA, "b.txt", run, 200);
             fileC = Put(files, docB, "c.txt", run, 300);
             CommitRun(files, run, docs, false);
             const int64_t mailRun = files.AddBackupVersion(Day(day++), mail);
             Put(files, mailM, "inbox", mailRun, 50);
             Put(files, mailM, "sent", mailRun, 0);
             CommitRun(files, mailRun, mail, false);
         }},
        {"a run changes a file and adds one",
         [&] {
             const int64_t run = files.AddBackupVersion(Day(day++), docs);
             latestA = Put(files, docA, "a.txt", run, 110);
             Put(files, docB, "d.txt", run, 400);
             CommitRun(files, run, docs, false);
         }},
        {"a run committed partially leaves partial versions",
         [&] {
             const int64_t run = files.AddBackupVersion(Day(day++), docs);
             Put(files, docA, "a.txt", run, 120);
             Put(files, docA, "b.txt", run, 210);
             Put(files, docB, "e.txt", run, 500);
             files.RevertBackupVersion(run);
         }},
        {"the next run resolves them",
         [&] {
             const int64_t run = files.AddBackupVersion(Day(day++), docs);
             Put(files, docB, "c.txt", run, 310);
             files.MarkSupersededPartialVersions(run, docs);
             CommitRun(files, run, docs, true);
         }},
        {"the retention keeps one version a file",
         [&] {
             files.MarkSurplusVersionsForDeletion(docs, 1);
             files.MarkEndedVersionsForDeletion(docs);
             files.DeleteMarkedRows(docs);
         }},
        {"a version's size changes with its metadata",
         [&] {
             TKsFileVersionItem item = Upload("c.txt", 999).Item;
             Db().SetSQL("SELECT MAX(ID) AS ID FROM TVERSIONS WHERE FILEID=:FileID");
             Db().SetParamInt64("FileID", fileC.FileID);
             Db().Open();
             files.UpdateFileVersionMetadata(item, Db().GetFieldInt64("ID"));
         }},
        {"a storage check marks a version damaged", [&] { files.MarkVersionDamaged(latestA.VersionID); }},
        {"a file is deleted entirely",
         [&] {
             files.DeleteFileEntirely(fileB.FileID);
             files.DeleteMarkedRows(docs);
         }},
        {"a damaged copy is stored again",
         [&] {
             const int64_t run = files.AddBackupVersion(Day(day++), docs);
             const int64_t damaged = latestA.VersionID;
             latestA = Put(files, docA, "a.txt", run, 140);
             files.MarkRepairedVersions(latestA.FileID, run);
             CommitRun(files, run, docs, false);
             Db().SetSQL("SELECT COUNT(*) AS CNT FROM TVERSIONS WHERE ID=:ID");
             Db().SetParamInt64("ID", damaged);
             Db().Open();
             EXPECT_EQ(Db().GetFieldInt64("CNT"), 0); // the repair took the damaged version away
         }},
        {"the retention by age", [&] {
             files.MarkExpiredVersionsForDeletion(60, docs, Day(27));
             files.DeleteMarkedRows(docs);
         }},
        {"a version stored in a savepoint rolled back",
         [&] {
             const int64_t run = files.AddBackupVersion(Day(day++), docs);
             {
                 TKsDbSavepoint savepoint(Db());
                 Put(files, docA, "g.txt", run, 700);
                 savepoint.Rollback();
             }
             {
                 TKsDbSavepoint savepoint(Db());
                 Put(files, docA, "h.txt", run, 800);
                 savepoint.Release();
             }
             CommitRun(files, run, docs, false);
         }},
        {"a root is cleared and stored again",
         [&] {
             files.MarkRootContentForDeletion(mailM);
             files.DeleteMarkedRows(mail);
             const int64_t run = files.AddBackupVersion(Day(day++), mail);
             Put(files, mailM, "drafts", run, 70);
             CommitRun(files, run, mail, false);
         }},
        {"the shared backup is exported and imported as another of ann's",
         [&] {
             TKsBackupSerializer metadata;
             std::string error;
             ASSERT_TRUE(ExportBackupMetadata(Db(), metadata, docs, &error)) << error;
             TKsMemoryStream metadataText;
             metadata.SaveToStream(metadataText);
             TKsMemoryStream contentText;
             ASSERT_TRUE(ExportBackupContentToStream(Db(), docs, contentText));
             // Read back from their start, as the import command receives them.
             TKsMemoryStream metadataIn(metadataText.Bytes());
             TKsBackupSerializer metadataReader(metadataIn);
             TKsIDMap roots;
             int64_t imported = 0;
             ASSERT_TRUE(ImportBackupMetadata(true, "", false, imported, metadataReader, Db(), roots, false, false,
                                              false, ann, &error))
                 << error;
             TKsMemoryStream contentIn(contentText.Bytes());
             TKsBackupSerializer contentReader(contentIn);
             std::vector<std::string> lines;
             ASSERT_TRUE(ImportBackupContent(Db(), contentReader, roots, lines, imported, &error)) << error;
             EXPECT_FALSE(lines.empty()); // versions were imported
         }},
        {"a third user is associated with the shared backup",
         [&] { Db().AddUserBackupAssociation(false, true, true, false, docs, cyd); }},
        {"a file row goes before its versions", [&] { Run("DELETE FROM TFILES WHERE ID=:ID", "ID", fileC.FileID); }},
        {"a root goes with its files", [&] { Run("DELETE FROM TROOTS WHERE ID=:ID", "ID", docB); }},
        {"a backup is cleared",
         [&] {
             files.MarkBackupContentForDeletion(mail);
             files.DeleteMarkedRows(mail);
             files.DeleteFilesWithoutVersions(mail);
             files.DeleteBackupVersionsOfBackup(mail);
         }},
        {"the cleared backup is deleted", [&] { Db().DeleteBackup(mail); }},
    };
    const std::vector<int64_t> users = {ann, bob, cyd, dan};
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        ExpectUsageAsRecounted(Db(), users);
        Db().CommitAndRestart();
        ExpectUsageAsRecounted(Db(), users);
    }
    int64_t versions = -1;
    int64_t bytes = -1;
    Db().GetUserQuotaUsage(ann, versions, bytes);
    EXPECT_GT(versions, 0); // the steps left versions to count
    Db().GetUserQuotaUsage(dan, versions, bytes);
    EXPECT_EQ(versions, 0);
    EXPECT_EQ(bytes, 0);
    Db().SetSQL("SELECT COUNT(*) AS CNT FROM TROOTUSAGE WHERE ROOTID=:A OR ROOTID=:B");
    Db().SetParamInt64("A", mailM);
    Db().SetParamInt64("B", empty);
    Db().Open();
    EXPECT_EQ(Db().GetFieldInt64("CNT"), 0); // the deleted backup's roots took their rows

    // A run's work rolled back leaves the usage as it was; inside, it counted as the recount.
    int64_t before = -1;
    Db().GetUserQuotaUsage(bob, before, bytes);
    {
        auto other = NewDriver(-2);
        TKsDbFileVersions otherFiles(*other);
        const int64_t run = otherFiles.AddBackupVersion(Day(day++), docs);
        Put(otherFiles, docA, "a.txt", run, 130);
        Put(otherFiles, docA, "f.txt", run, 600);
        int64_t committed = -1;
        other->RunInFreshSnapshot([&] { other->GetUserQuotaUsage(bob, committed, bytes); });
        EXPECT_EQ(committed, before); // a snapshot of its own counts nothing uncommitted
        ExpectUsageAsRecounted(*other, users);
        other->GetUserQuotaUsage(bob, versions, bytes);
        EXPECT_EQ(versions, before + 2);
        other->RollbackAndRestart();
    }
    Db().CommitAndRestart();
    ExpectUsageAsRecounted(Db(), users);
    Db().GetUserQuotaUsage(bob, versions, bytes);
    EXPECT_EQ(versions, before);
}

// A storage check or a restore marks a version damaged while a run of the same backup holds
// versions it added, uncommitted, in the same root: the mark writes no usage row, so neither
// waits for the other nor meets a conflict, and both commit.
TEST_F(KestrumDbQuotaUsage, AVersionMarkedDamagedBesideARunAddingToItsRootMeetsNoConflict)
{
    const int64_t user = MakeUser("eve");
    const int64_t backup = MakeBackup("projects", user);
    Db().AddUserBackupAssociation(true, true, true, true, backup, user);
    const int64_t root = MakeRoot(backup, "/projects");
    TKsDbFileVersions files(Db());
    const int64_t first = files.AddBackupVersion(Day(1), backup);
    const TKsFileVersionResult stored = Put(files, root, "plan.txt", first, 100);
    CommitRun(files, first, backup, false);
    Db().CommitAndRestart();

    auto run = NewDriver(201);
    TKsDbFileVersions runFiles(*run);
    const int64_t second = runFiles.AddBackupVersion(Day(2), backup);
    Put(runFiles, root, "new.txt", second, 40);
    Put(runFiles, root, "other.txt", second, 60);

    auto check = NewDriver(202);
    // The mark runs beside the open run; were it to wait for the run's usage row, the run
    // ends below (committed, which would turn the wait into a conflict) and the mark fails.
    std::string error;
    std::atomic<bool> finished{false};
    std::thread mark([&] {
        try {
            TKsDbFileVersions(*check).MarkVersionDamaged(stored.VersionID);
            check->CommitAndRestart();
        } catch (const std::exception& e) {
            error = e.what();
        }
        finished = true;
    });
    // The mark writes one row by its key: seconds are plenty even on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool done = finished;
    run->CommitAndRestart();
    mark.join();
    EXPECT_TRUE(done) << "the mark waited for the run's uncommitted rows";
    EXPECT_EQ(error, "");

    Db().CommitAndRestart();
    Db().SetSQL("SELECT STORAGEOPTS FROM TVERSIONS WHERE ID=:ID");
    Db().SetParamInt64("ID", stored.VersionID);
    Db().Open();
    EXPECT_NE(Db().GetFieldInteger("STORAGEOPTS") & kKsStorageOptDamaged, 0);
    ExpectUsageAsRecounted(Db(), {user});
    int64_t versions = -1;
    int64_t bytes = -1;
    Db().GetUserQuotaUsage(user, versions, bytes);
    EXPECT_EQ(versions, 3);
    EXPECT_EQ(bytes, 200);
}

} // namespace
