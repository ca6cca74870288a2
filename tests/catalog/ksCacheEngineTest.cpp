/*
 * Drives the cache engine through its own calls and compares what it hands back with what was put
 * in. Records go in by a Put call, come out by a Get call that fills the caller's variable and
 * returns whether the key was present, and leave by a Delete call or Clear. The list accessors
 * show the state behind this. Pruning depends on exact numbers of inserts and reads, so every test
 * starts from an engine of its own.
 */
#include "ksCacheEngine.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksText.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

TKsBackupStruct Backup(int64_t ID, const char* Name)
{
    TKsBackupStruct backup{};
    backup.ID = ID;
    CopyToCharArray(backup.Name, Name);
    return backup;
}

// Both sides of the copy are changed in turn, the record after its put and the result after its
// get; a cache that kept a reference to either would return the changed name.
TEST(CacheEngine, GetsAndPutsCopyRecords)
{
    TKsCacheEngine cache;
    TKsBackupStruct record = Backup(7, "first");
    TKsBackupStruct out{};
    EXPECT_FALSE(cache.GetBackupInfo(7, out));

    cache.PutBackupInfo(record);
    CopyToCharArray(record.Name, "changed after the put");
    ASSERT_TRUE(cache.GetBackupInfo(7, out));
    EXPECT_STREQ(out.Name, "first");
    CopyToCharArray(out.Name, "changed after the get");
    ASSERT_TRUE(cache.GetBackupInfo(7, out));
    EXPECT_STREQ(out.Name, "first");
    EXPECT_EQ(cache.BackupInfos().HitsOf(7), 2);

    // A put for a present key overwrites the record and keeps its hits and sequence.
    cache.PutBackupInfo(Backup(7, "second"));
    EXPECT_EQ(cache.BackupInfos().HitsOf(7), 2);
    // The counter moves for a new key and not for an overwrite, so refreshing a record brings the
    // next prune no nearer.
    EXPECT_EQ(cache.BackupInfos().InsertCounter(), 1u);
    ASSERT_TRUE(cache.GetBackupInfo(7, out));
    EXPECT_STREQ(out.Name, "second");

    cache.DeleteBackupInfo(7);
    cache.DeleteBackupInfo(7); // absent: nothing happens
    EXPECT_FALSE(cache.GetBackupInfo(7, out));
}

TEST(CacheEngine, KeysCompareWholeIdentifiersInDescendingOrder)
{
    TKsCacheEngine cache;
    const int64_t low = 5;
    // 2^32 + 5 is 4294967301. Comparing keys after a cut to 32 bits would see 5 twice, and the
    // second put would overwrite the record named low.
    const int64_t high = (INT64_C(1) << 32) + 5; // the same low 32 bits
    cache.PutBackupInfo(Backup(low, "low"));
    cache.PutBackupInfo(Backup(high, "high"));
    cache.PutBackupInfo(Backup(-3, "negative"));
    cache.PutBackupInfo(Backup(40, "forty"));
    TKsBackupStruct out{};
    ASSERT_TRUE(cache.GetBackupInfo(low, out));
    EXPECT_STREQ(out.Name, "low");
    ASSERT_TRUE(cache.GetBackupInfo(high, out));
    EXPECT_STREQ(out.Name, "high");
    // Keys are signed: -3 comes last, where an unsigned comparison would put it before the others.
    EXPECT_EQ(cache.BackupInfos().Keys(), (std::vector<int64_t>{high, 40, 5, -3}));

    // Extended records: user 12 with backup 5 and user 1 with backup 25 are two entries.
    TKsBackupExStruct ext{};
    ext.CanBackup = true;
    // The arguments are the backup, then the user. Joined as plain digits with the user first,
    // both pairs would read 125, so these entries show that the key keeps the two identifiers
    // apart.
    cache.PutBackupExInfo(ext, 5, 12);
    ext.CanBackup = false;
    cache.PutBackupExInfo(ext, 25, 1);
    ASSERT_TRUE(cache.GetBackupExInfo(5, 12, ext));
    EXPECT_TRUE(ext.CanBackup);
    ASSERT_TRUE(cache.GetBackupExInfo(25, 1, ext));
    EXPECT_FALSE(ext.CanBackup);
    EXPECT_FALSE(cache.GetBackupExInfo(12, 5, ext));
}

// The 200th insert into a list prunes it first: with hits 0, 0, 6 and 2 the threshold is 2.
TEST(CacheEngine, TheTwoHundredthInsertPrunesEntriesBelowTheAverageHits)
{
    TKsCacheEngine cache;
    // Identifiers 1000 to 1194 make 195 inserts. Deleting each one again empties the list but
    // leaves the insert counter as it is, so the four records below bring it to 199.
    for (int64_t id = 1000; id < 1195; ++id) {
        cache.PutBackupInfo(Backup(id, "filler"));
        cache.DeleteBackupInfo(id);
    }
    for (int64_t id : {10, 20, 30, 40}) {
        cache.PutBackupInfo(Backup(id, "kept?"));
    }
    ASSERT_EQ(cache.BackupInfos().InsertCounter(), 199u);
    TKsBackupStruct out{};
    // The hits add up to 8 over 4 entries, and 8 / 4 = 2. Record 40, with 2 hits, sits exactly at
    // the threshold, so it shows that an entry equal to it is kept.
    for (int i = 0; i < 6; ++i) {
        cache.GetBackupInfo(30, out);
    }
    cache.GetBackupInfo(40, out);
    cache.GetBackupInfo(40, out);

    cache.PutBackupInfo(Backup(35, "new"));
    // 10 and 20 went with 0 hits, yet 35 stays with 0: the prune runs before the new entry joins
    // the list.
    EXPECT_EQ(cache.BackupInfos().Keys(), (std::vector<int64_t>{40, 35, 30}));
    EXPECT_EQ(cache.BackupInfos().HitsOf(35), 0);
    EXPECT_EQ(cache.BackupInfos().HitsOf(40), 2);

    // The next prune comes with the 400th insert, not before.
    for (int64_t id = 2000; id < 2199; ++id) {
        cache.PutBackupInfo(Backup(id, "filler"));
    }
    // 200 inserts and 199 more. The list then holds the 3 entries left above and the 199 fillers,
    // 202 in all.
    EXPECT_EQ(cache.BackupInfos().InsertCounter(), 399u);
    EXPECT_EQ(cache.BackupInfos().Count(), 202u);
    // 8 hits over 202 entries: the threshold rounds down to 0 and nothing goes.
    cache.PutBackupInfo(Backup(5000, "400th"));
    EXPECT_EQ(cache.BackupInfos().Count(), 203u);
}

TEST(CacheEngine, UserBackupListsKeepOrderAndAreNeverPruned)
{
    TKsCacheEngine cache;
    EXPECT_EQ(cache.CheckUserBackup(1, 9), kKsUserNotCached);
    cache.AddBackupToUser(1, 9); // not cached: nothing is made
    EXPECT_EQ(cache.CheckUserBackup(1, 9), kKsUserNotCached);
    TKsIdentArray ids;
    EXPECT_FALSE(cache.GetUserBackups(9, ids));
    EXPECT_TRUE(ids.empty());

    cache.PutUserBackups({3, 1}, false, 9); // not cached and not to be added
    EXPECT_EQ(cache.CheckUserBackup(3, 9), kKsUserNotCached);
    // The repeated 3 is stored once, and the next put merges instead of replacing: 1 is there
    // already, 2 is appended, then 7, which gives 3, 1, 2, 7.
    cache.PutUserBackups({3, 1, 3}, true, 9);
    cache.PutUserBackups({2, 1}, true, 9);
    cache.AddBackupToUser(7, 9);
    ASSERT_TRUE(cache.GetUserBackups(9, ids));
    EXPECT_EQ(ids, (TKsIdentArray{3, 1, 2, 7}));
    EXPECT_EQ(cache.CheckUserBackup(2, 9), kKsUserHasBackup);
    EXPECT_EQ(cache.CheckUserBackup(4, 9), kKsUserLacksBackup);

    cache.PutUserBackups({}, true, 8); // a user without backups is cached too
    EXPECT_EQ(cache.CheckUserBackup(3, 8), kKsUserLacksBackup);
    cache.AddBackupToUser(3, 8);
    cache.RemoveBackupFromUser(1, 9);
    ASSERT_TRUE(cache.GetUserBackups(9, ids));
    EXPECT_EQ(ids, (TKsIdentArray{3, 2, 7}));
    cache.RemoveBackupFromAllUsers(3);
    EXPECT_EQ(cache.CheckUserBackup(3, 9), kKsUserLacksBackup);
    EXPECT_EQ(cache.CheckUserBackup(3, 8), kKsUserLacksBackup);
    cache.DeleteUserBackups(9);
    EXPECT_EQ(cache.CheckUserBackup(2, 9), kKsUserNotCached);

    // Reads count no hits, so the prune of the 200th insert keeps every user.
    for (int64_t user = 100; user < 300; ++user) {
        // Users 9 and 8 were inserted before, so the 200th insert falls inside this loop. With no
        // hits the average is 0, and no entry lies below 0.
        cache.PutUserBackups({user}, true, user);
    }
    EXPECT_EQ(cache.UserBackups().Count(), 201u);
    EXPECT_EQ(cache.UserBackups().HitsOf(8), 0);
}

TEST(CacheEngine, DropsByBackupRemoveOnlyThatBackupsEntries)
{
    TKsCacheEngine cache;
    TKsValidatorStruct validator{};
    TKsValidatorFilterStruct filter{};
    TKsRootOfBackupStruct root{};
    TKsBackupProgramStruct program{};
    TKsRootStatStruct stats{};
    TKsBackupExStruct ext{};
    for (int64_t id = 1; id <= 4; ++id) {
        // Even identifiers belong to backup 100 and odd ones to 200, so dropping backup 100 must
        // leave 3 and 1 in each list.
        const int64_t backup = id % 2 == 0 ? 100 : 200;
        validator.ID = id;
        validator.BackupID = backup;
        cache.PutValidator(validator);
        filter.ID = id;
        cache.PutFilter(filter, backup);
        root.ID = id;
        root.BackupID = backup;
        cache.PutRoot(root);
        program.ID = id;
        program.BackupID = backup;
        cache.PutProgram(program);
        cache.PutRootStats(stats, id, backup);
        cache.PutBackupExInfo(ext, backup, id);
    }
    cache.DeleteValidatorsOfBackup(100);
    cache.DeleteFiltersOfBackup(100);
    cache.DeleteRootsOfBackup(100);
    cache.DeleteProgramsOfBackup(100);
    cache.DeleteRootStatsOfBackup(100);
    cache.DeleteBackupExInfosOfBackup(100);
    EXPECT_EQ(cache.Validators().Keys(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(cache.Filters().Keys(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(cache.Roots().Keys(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(cache.Programs().Keys(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(cache.RootStats().Keys(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(cache.BackupExInfos().Count(), 2u);
    EXPECT_TRUE(cache.GetBackupExInfo(200, 3, ext));
    EXPECT_FALSE(cache.GetBackupExInfo(100, 2, ext));

    cache.DeleteBackupExInfo(200, 3);
    cache.DeleteRootStats(3);
    cache.DeleteValidator(3);
    cache.DeleteFilter(3);
    cache.DeleteRoot(3);
    cache.DeleteProgram(3);
    EXPECT_FALSE(cache.GetBackupExInfo(200, 3, ext));
    EXPECT_FALSE(cache.GetRootStats(3, stats));
    EXPECT_FALSE(cache.GetValidator(3, validator));
    EXPECT_FALSE(cache.GetFilter(3, filter));
    EXPECT_FALSE(cache.GetRoot(3, root));
    EXPECT_FALSE(cache.GetProgram(3, program));
    EXPECT_TRUE(cache.GetProgram(1, program));
}

// One entry goes into each list that the gets below read, so a list that Clear passed over would
// still answer.
TEST(CacheEngine, ClearEmptiesEveryListAndKeepsTheInsertCounters)
{
    TKsCacheEngine cache;
    cache.PutBackupInfo(Backup(1, "b"));
    cache.PutBackupExInfo(TKsBackupExStruct{}, 1, 2);
    cache.PutRootStats(TKsRootStatStruct{}, 3, 1);
    TKsValidatorStruct validator{};
    validator.ID = 4;
    cache.PutValidator(validator);
    TKsValidatorFilterStruct filter{};
    filter.ID = 5;
    cache.PutFilter(filter, 1);
    TKsRootOfBackupStruct root{};
    root.ID = 3;
    cache.PutRoot(root);
    cache.PutUserBackups({1}, true, 2);
    TKsBackupProgramStruct program{};
    program.ID = 6;
    cache.PutProgram(program);

    cache.Clear();
    TKsBackupStruct backup{};
    TKsBackupExStruct ext{};
    TKsRootStatStruct stats{};
    TKsIdentArray ids;
    EXPECT_FALSE(cache.GetBackupInfo(1, backup));
    EXPECT_FALSE(cache.GetBackupExInfo(1, 2, ext));
    EXPECT_FALSE(cache.GetRootStats(3, stats));
    EXPECT_FALSE(cache.GetValidator(4, validator));
    EXPECT_FALSE(cache.GetFilter(5, filter));
    EXPECT_FALSE(cache.GetRoot(3, root));
    EXPECT_FALSE(cache.GetUserBackups(2, ids));
    EXPECT_FALSE(cache.GetProgram(6, program));
    // The count goes on from 1 after Clear, so emptying the cache does not put off the next prune.
    EXPECT_EQ(cache.BackupInfos().InsertCounter(), 1u);
}

// Threads on the same lists: every put is found afterwards, nothing is lost or doubled.
TEST(CacheEngine, ListsAreSafeForConcurrentDrivers)
{
    TKsCacheEngine cache;
    constexpr int kThreads = 4;
    // Each root is read once after its put, so the prunes of the 200th and 400th inserts
    // find no entry below the average and keep them all.
    constexpr int kPerThread = 150;
    // The user has to be cached first: AddBackupToUser does nothing for one who is not.
    cache.PutUserBackups({}, true, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The cache is
        // captured by reference and outlives them, since they are joined before the test reads it.
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int64_t id = t * 1000 + i;
                cache.PutRoot(TKsRootOfBackupStruct{id, t, {}, false, 0});
                TKsRootOfBackupStruct out{};
                // A root put but not yet read when another thread's insert prunes has 0 hits. It
                // still stays: with one read at most per entry, a single unread one makes the sum
                // smaller than the count, and the average rounds down to 0.
                cache.GetRoot(id, out);
                cache.AddBackupToUser(id, 1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(cache.Roots().Count(), static_cast<size_t>(kThreads * kPerThread));
    TKsIdentArray ids;
    ASSERT_TRUE(cache.GetUserBackups(1, ids));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t) {
        TKsRootOfBackupStruct out{};
        ASSERT_TRUE(cache.GetRoot(t * 1000 + kPerThread - 1, out));
        EXPECT_EQ(+out.BackupID, t);
    }
}

} // namespace
