/*
 * Exercises TKsServerDbDriver on the fixture's catalog: existence tests, row counts, text and date
 * conversion, and the operation lock. Rows are inserted through the fixture's helpers, the
 * driver's Add methods or plain SQL, and the same driver is then asked about them. Driver and
 * tests share FCache, so a test clears it when the answer must come from the database and fills it
 * when the answer must come from memory. Failure paths use a second driver without a connection,
 * which shares that cache and the settings.
 */
#include "ksKestrumDbDriver.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ksServerDbFixture.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class KestrumDbDriver : public TKsServerDbTest {};

TEST_F(KestrumDbDriver, ExistenceTestsAnswerForPresentAndAbsentRows)
{
    const int64_t account = MakeAccount("acc");
    const int64_t group = MakeGroup("grp", account);
    const int64_t user = MakeUser("ann", group);
    const int64_t backup = MakeBackup("b1", user);
    const int64_t root = MakeRoot(backup, "C:\\data");
    const int64_t assoc = Db().AddUserBackupAssociation(false, true, true, true, backup, user);
    TKsTimeRangeStruct range{};
    range.UserID = user;
    const int64_t timeRange = Db().AddTimeRange(range);
    TKsValidatorStruct validator{};
    validator.BackupID = backup;
    const int64_t validatorID = Db().AddValidator(validator);
    TKsValidatorFilterStruct filter{};
    filter.ValidatorID = validatorID;
    const int64_t filterID = Db().AddFilter(filter);
    TKsBackupProgramStruct program{};
    program.BackupID = backup;
    const int64_t programID = Db().AddProgram(program);
    const int64_t file = MakeFile(root, "a.txt");
    const int64_t version = MakeVersion(file, {});
    FCache.Clear(); // the cached tests must find the rows themselves

    // The existence tests share one signature, so member pointers let a single loop put every kind
    // of row through the same checks, in the locking and the NoLock form.
    struct TCase {
        const char* Name;
        bool (TKsServerDbDriver::*Locked)(int64_t);
        bool (TKsServerDbDriver::*NoLock)(int64_t);
        int64_t Present;
    };
    const TCase cases[] = {
        {"backup", &TKsServerDbDriver::BackupExists, &TKsServerDbDriver::BackupExistsNoLock, backup},
        {"user", &TKsServerDbDriver::UserExists, &TKsServerDbDriver::UserExistsNoLock, user},
        {"association", &TKsServerDbDriver::AssociationExists, &TKsServerDbDriver::AssociationExistsNoLock, assoc},
        {"root", &TKsServerDbDriver::RootExists, &TKsServerDbDriver::RootExistsNoLock, root},
        {"group", &TKsServerDbDriver::GroupExists, &TKsServerDbDriver::GroupExistsNoLock, group},
        {"account", &TKsServerDbDriver::AccountExists, &TKsServerDbDriver::AccountExistsNoLock, account},
        {"time range", &TKsServerDbDriver::TimeRangeExists, &TKsServerDbDriver::TimeRangeExistsNoLock, timeRange},
        {"filter", &TKsServerDbDriver::FilterExists, &TKsServerDbDriver::FilterExistsNoLock, filterID},
        {"validator", &TKsServerDbDriver::ValidatorExists, &TKsServerDbDriver::ValidatorExistsNoLock, validatorID},
        {"program", &TKsServerDbDriver::ProgramExists, &TKsServerDbDriver::ProgramExistsNoLock, programID},
        {"file", &TKsServerDbDriver::FileIDExists, &TKsServerDbDriver::FileIDExistsNoLock, file},
        {"version", &TKsServerDbDriver::VersionExists, &TKsServerDbDriver::VersionExistsNoLock, version},
    };
    // This driver shares FCache with the connected one. A backup or root still cached would make
    // it answer true without touching the database, so the loop clears the cache before asking it.
    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FCache.Clear();
        EXPECT_TRUE((Db().*c.Locked)(c.Present));
        EXPECT_TRUE((Db().*c.NoLock)(c.Present));
        // The offset moves the id well past the few rows made here: a present id of 12 is asked
        // for as 100012.
        EXPECT_FALSE((Db().*c.Locked)(c.Present + 100000));
        EXPECT_FALSE((Db().*c.NoLock)(-1));
        // A database failure (no connection) reads as absent in the NoLock forms.
        FCache.Clear();
        EXPECT_FALSE(((*disconnected).*c.NoLock)(c.Present));
    }
    EXPECT_TRUE(Db().BackupExecExists(0) == false);
    // Unlike the NoLock tests in the table, this one lets the database failure out as an
    // exception, so a caller must be ready to catch it.
    EXPECT_THROW(disconnected->BackupExecExistsNoLock(1), std::exception);

    // In the root and file pairs the row exists both times and only the backup differs, so the
    // false answers show that ownership is compared too. A file reaches its backup through its
    // root, and a version through its file.
    EXPECT_TRUE(Db().RootOfBackupExists(root, backup));
    EXPECT_FALSE(Db().RootOfBackupExists(root, backup + 1));
    EXPECT_TRUE(Db().FileBelongsToBackup(file, backup));
    EXPECT_FALSE(Db().FileBelongsToBackup(file, backup + 1));
    EXPECT_TRUE(Db().VersionBelongsToBackup(version, backup));
    EXPECT_FALSE(Db().VersionBelongsToBackup(version + 1, backup));
}

TEST_F(KestrumDbDriver, CachedRecordsAnswerTheirExistenceTests)
{
    // No row is inserted with these ids, so a true answer can only come from the cache.
    TKsBackupStruct backup{};
    backup.ID = 987654321;
    FCache.PutBackupInfo(backup);
    TKsRootOfBackupStruct root{};
    root.ID = 987654322;
    FCache.PutRoot(root);
    EXPECT_TRUE(Db().BackupExists(987654321));
    EXPECT_TRUE(Db().RootExists(987654322));
    EXPECT_FALSE(Db().UserExists(987654321)); // users are never cached
}

TEST_F(KestrumDbDriver, NameAndPairTestsCountRows)
{
    MakeGroup("twice");
    EXPECT_TRUE(Db().GroupNameExists("twice"));
    MakeGroup("twice");
    // A false answer therefore does not mean that the name is free: no row and two rows both give
    // false.
    EXPECT_FALSE(Db().GroupNameExists("twice")); // two rows: not exactly one
    EXPECT_FALSE(Db().GroupNameExists("never"));

    const int64_t user = MakeUser("bob");
    const int64_t backup = MakeBackup("pair", user);
    // Naming the user when the backup is made does not create the pair; only an association row
    // does.
    EXPECT_FALSE(Db().UserBackupPairExists(user, backup));
    Db().AddUserBackupAssociation(false, true, false, false, backup, user);
    EXPECT_TRUE(Db().UserBackupPairExists(user, backup));
    Db().AddUserBackupAssociation(false, true, false, false, backup, user);
    EXPECT_TRUE(Db().UserBackupPairExists(user, backup)); // any number above 0
}

TEST_F(KestrumDbDriver, CountsAreZeroOverNoRowsAndFollowInserts)
{
    // Taken as a baseline, so the test does not depend on how many users the catalog already
    // holds.
    const int64_t users = Db().CountUsers();
    const int64_t user = MakeUser("carl");
    EXPECT_EQ(Db().CountUsers(), users + 1);
    const int64_t backup = MakeBackup("counted", user);

    EXPECT_EQ(Db().CountRootsOfBackup(backup), 0);
    EXPECT_EQ(Db().CountBackupsOfUser(user), 0);
    EXPECT_EQ(Db().CountValidatorsOfBackup(backup), 0);
    EXPECT_EQ(Db().CountFilesOfBackup(backup), 0);
    EXPECT_EQ(Db().CountTimeRangesOfUser(user), 0);
    EXPECT_EQ(Db().CountProgramsOfBackup(backup), 0);

    const int64_t root1 = MakeRoot(backup, "/a");
    const int64_t root2 = MakeRoot(backup, "/b");
    MakeFile(root1, "x");
    MakeFile(root2, "y");
    MakeFile(root2, "z");
    Db().AddUserBackupAssociation(false, true, true, true, backup, user);
    TKsValidatorStruct validator{};
    validator.BackupID = backup;
    const int64_t validatorID = Db().AddValidator(validator);
    validator.BackupID = -1; // bound to a root
    validator.RootID = root2;
    Db().AddValidator(validator);
    TKsValidatorFilterStruct filter{};
    filter.ValidatorID = validatorID;
    Db().AddFilter(filter);
    Db().AddFilter(filter);
    TKsTimeRangeStruct range{};
    range.UserID = user;
    Db().AddTimeRange(range);
    TKsBackupProgramStruct program{};
    program.BackupID = backup;
    Db().AddProgram(program);

    EXPECT_EQ(Db().CountRootsOfBackup(backup), 2);
    EXPECT_EQ(Db().CountBackupsOfUser(user), 1);
    // One validator names the backup itself and the other names root2, which belongs to it. Both
    // are counted: 1 + 1 = 2.
    EXPECT_EQ(Db().CountValidatorsOfBackup(backup), 2);
    // Root-bound validators are stored with backup -1: that is no backup to count for.
    EXPECT_EQ(Db().CountValidatorsOfBackup(-1), 0);
    EXPECT_EQ(Db().CountValidatorsOfBackup(0), 0);
    // Files are summed over the backup's roots: one under root1 and two under root2.
    EXPECT_EQ(Db().CountFilesOfBackup(backup), 3);
    EXPECT_EQ(Db().CountFiltersOfValidator(validatorID), 2);
    EXPECT_EQ(Db().CountTimeRangesOfUser(user), 1);
    EXPECT_EQ(Db().CountProgramsOfBackup(backup), 1);
}

TEST_F(KestrumDbDriver, TextIsCutToTheRecordAndNullDatesReadAsDayZero)
{
    const int64_t backup = MakeBackup(std::string(63, 'n'));
    // Written longer than a record can carry, as another program may have.
    Db().SetSQL("UPDATE TBACKUPS SET BACKUPNAME=:Name WHERE ID=:ID");
    Db().SetParamString("Name", std::string(64, 'n'));
    Db().SetParamInt64("ID", backup);
    Db().Execute();
    // The UPDATE went round the driver's own backup methods. A record cached earlier would hold
    // the same 63 letters and pass the check without the 64-letter text ever being read and cut.
    FCache.Clear();
    TKsBackupStruct record{};
    Db().GetBackupInfo(record, backup);
    EXPECT_EQ(std::string(record.Name), std::string(63, 'n'));

    const int64_t root = MakeRoot(backup, std::string(511, 'p'));
    FCache.Clear();
    TKsRootOfBackupStruct rootRecord{};
    Db().GetRoot(rootRecord, root, backup);
    EXPECT_EQ(std::string(rootRecord.LocalPath).size(), 511u);

    const int64_t user = Db().GenerateID("GEN_TUSERS");
    // Only the id and the name are given, so the grace date is left without a value for ReadUser
    // to convert.
    Db().SetSQL("INSERT INTO TUSERS (ID, USERNAME) VALUES (:ID, :Name)");
    Db().SetParamInt64("ID", user);
    Db().SetParamString("Name", "nodate");
    Db().Execute();
    TKsUserStruct userRecord{};
    Db().Lock();
    Db().ReadUser(userRecord, user);
    Db().Unlock();
    // Day zero lies 25569 days before the Unix epoch, and 25569 * 86400 = 2209161600 seconds,
    // hence the negative value.
    EXPECT_EQ(+userRecord.GraceStartDate, INT64_C(-2209161600));
}

// The operation lock is held for the whole of an operation: another thread's operation on
// the same driver waits for it.
TEST_F(KestrumDbDriver, OperationsOfOneDriverExcludeEachOther)
{
    Db().Lock();
    std::atomic<bool> done{false};
    std::thread other([&] {
        Db().CountUsers();
        done = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, done is still false, so a
    // slow machine cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Must come before the join: the other thread cannot finish while this one holds the lock, and
    // the two would wait for each other.
    Db().Unlock();
    other.join();
    EXPECT_TRUE(done.load());
}

// A failing operation releases the operation lock: another thread gets it afterwards.
TEST_F(KestrumDbDriver, AFailedOperationReleasesTheLock)
{
    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    EXPECT_THROW(disconnected->GetBackupFlags(1), std::exception);
    EXPECT_THROW(disconnected->CountUsers(), std::exception);
    TKsBackupStructs list;
    EXPECT_THROW(disconnected->GetAllBackups(list), std::exception);
    // The async policy forces a separate thread. A deferred task would not run during wait_for,
    // which would then report deferred instead of ready.
    auto other = std::async(std::launch::async, [&] {
        disconnected->Lock();
        disconnected->Unlock();
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
