/*
 * Checks how the server driver stores, lists, changes and deletes the validators, filters and
 * programs of a backup. Each test makes its rows through the fixture's helpers and the driver,
 * then reads them back through the driver or, for filters, straight from the cache. The driver
 * works on the fixture's FCache, so a test clears it where an answer has to come from the catalog.
 * Parents are made before children, as a child record carries its parent's ID.
 */
#include "ksKestrumDbDriver.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksServerDbFixture.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Adds nothing to the fixture but a suite name; the catalog is created before the first of these
// tests and deleted after the last.
class KestrumDbValidators : public TKsServerDbTest {};

TEST_F(KestrumDbValidators, ValidatorsOfTheBackupAndOfItsRoots)
{
    const int64_t backup = MakeBackup("filtered");
    const int64_t other = MakeBackup("elsewhere");
    const int64_t root = MakeRoot(backup, "/home");
    TKsValidatorStruct record{};
    record.Class = 2;
    CopyToCharArray(record.AlgoName, "wildcard");
    record.IsWeak = true;
    record.Behaviour = 1;
    record.BackupID = backup;
    const int64_t onBackup = Db().AddValidator(record);
    // This validator has no backup of its own (-1) and is tied to the root instead, so the list
    // below can find it just by way of that root.
    record.BackupID = -1;
    record.RootID = root;
    const int64_t onRoot = Db().AddValidator(record);
    record.BackupID = other;
    record.RootID = 0;
    Db().AddValidator(record);
    FCache.Clear();

    TKsValidatorStructs list;
    Db().GetValidatorsOfBackup(list, backup);
    std::vector<int64_t> ids;
    for (const TKsValidatorStruct& validator : list) {
        ids.push_back(+validator.ID);
    }
    // The list's order is not part of the check. Comparing the sorted IDs with onBackup, onRoot
    // relies on a later add getting the greater ID.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{onBackup, onRoot}));
    for (const TKsValidatorStruct& validator : list) {
        EXPECT_EQ(validator.Class, 2);
        EXPECT_STREQ(validator.AlgoName, "wildcard");
        EXPECT_TRUE(validator.IsWeak);
        EXPECT_EQ(validator.Behaviour, 1);
    }

    // The backup of a root-bound validator is its root's, cached or not.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // Pass 0 runs with whatever the list read above left in the cache, pass 1 with an empty
        // one.
        if (pass == 1) {
            FCache.Clear();
        }
        int64_t owner = 0;
        Db().GetValidatorBackup(owner, onRoot);
        EXPECT_EQ(owner, backup);
        Db().GetValidatorBackup(owner, onBackup);
        EXPECT_EQ(owner, backup);
    }

    // The record still holds the third validator's values, RootID 0 among them; setting the ID
    // turns it into an update of the first. Unlike a program, a validator does take the new
    // BackupID.
    record.ID = onBackup;
    record.BackupID = other;
    CopyToCharArray(record.AlgoName, "regex");
    Db().UpdateValidator(record);
    FCache.Clear();
    TKsValidatorStruct read{};
    // ReadValidator is called between Lock and Unlock, which the other driver calls here do
    // without.
    Db().Lock();
    Db().ReadValidator(read, onBackup);
    Db().Unlock();
    EXPECT_STREQ(read.AlgoName, "regex");
    EXPECT_EQ(+read.BackupID, other);
    EXPECT_EQ(+read.ID, onBackup);
}

TEST_F(KestrumDbValidators, FiltersAreCachedOnFirstReadAndHoldTheirValidator)
{
    const int64_t backup = MakeBackup("filters");
    TKsValidatorStruct validator{};
    validator.BackupID = backup;
    const int64_t validatorID = Db().AddValidator(validator);
    TKsValidatorFilterStruct record{};
    record.ValidatorID = validatorID;
    // Longer than the field on purpose: of the 80 characters, 63 are read back below.
    CopyToCharArray(record.FilterString, std::string(80, 'f'));
    record.Criteria = 4;
    const size_t cachedBefore = FCache.Filters().Count();
    const int64_t filterID = Db().AddFilter(record);
    EXPECT_EQ(FCache.Filters().Count(), cachedBefore); // an added filter is not cached

    TKsValidatorFilterStructs filters;
    // This read is what puts the filter in the cache, as the GetFilter below shows.
    Db().GetFiltersOfValidator(filters, validatorID, backup);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(+filters[0].ID, filterID);
    EXPECT_EQ(+filters[0].ValidatorID, validatorID);
    EXPECT_EQ(std::string(filters[0].FilterString), std::string(63, 'f'));
    EXPECT_EQ(filters[0].Criteria, 4);
    TKsValidatorFilterStruct cached{};
    EXPECT_TRUE(FCache.GetFilter(filterID, cached));

    int64_t owner = 0;
    Db().GetFilterValidator(owner, filterID);
    EXPECT_EQ(owner, validatorID);

    EXPECT_FALSE(Db().DeleteValidator(validatorID)); // it still has a filter
    EXPECT_TRUE(Db().ValidatorExists(validatorID));
    record.ID = filterID;
    CopyToCharArray(record.FilterString, "*.tmp");
    // The cache is not cleared after this, so the new text found below shows that the update also
    // reaches the cached copy.
    Db().UpdateFilter(record, backup);
    ASSERT_TRUE(FCache.GetFilter(filterID, cached));
    EXPECT_STREQ(cached.FilterString, "*.tmp");
    EXPECT_TRUE(Db().DeleteFilter(filterID));
    EXPECT_FALSE(Db().FilterExists(filterID));
    EXPECT_TRUE(Db().DeleteValidator(validatorID));
    EXPECT_FALSE(Db().ValidatorExists(validatorID));

    // Built directly rather than by NewDriver, so ConnectAndStart is never called; a delete then
    // reports false instead of throwing.
    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    EXPECT_FALSE(disconnected->DeleteFilter(filterID));
}

TEST_F(KestrumDbValidators, ProgramsStayWithTheirBackup)
{
    const int64_t backup = MakeBackup("programs");
    const int64_t other = MakeBackup("not-theirs");
    TKsBackupProgramStruct record{};
    record.BackupID = backup;
    CopyToCharArray(record.PathName, "C:\\Tools\\before.cmd");
    CopyToCharArray(record.Parameters, "/quiet \"x y\"");
    // Above 2147483647, the greatest signed 32-bit value, as is ReturnCode: both must come back
    // with their top bit intact.
    record.Options = 0x80000000u;
    record.Class = 2;
    record.ReturnCode = 0xFFFFFFFFu;
    record.OrderID = 200;
    const int64_t first = Db().AddProgram(record);
    record.OrderID = 1;
    const int64_t second = Db().AddProgram(record);
    FCache.Clear();

    TKsBackupProgramStructs programs;
    Db().GetProgramsOfBackup(programs, backup);
    ASSERT_EQ(programs.size(), 2u);
    // The programs are told apart by ID, since their order in the list is not assumed.
    const TKsBackupProgramStruct& read = programs[0].ID == first ? programs[0] : programs[1];
    EXPECT_EQ(+read.BackupID, backup);
    EXPECT_STREQ(read.PathName, "C:\\Tools\\before.cmd");
    EXPECT_STREQ(read.Parameters, "/quiet \"x y\"");
    EXPECT_EQ(+read.Options, 0x80000000u);
    EXPECT_EQ(+read.Class, 2u);
    EXPECT_EQ(+read.ReturnCode, 0xFFFFFFFFu);
    EXPECT_EQ(read.OrderID, 200);

    // An update never moves a program, in the catalog nor in the cache.
    record.ID = second;
    record.BackupID = other;
    CopyToCharArray(record.PathName, "after.cmd");
    Db().UpdateProgram(record);
    int64_t owner = 0;
    Db().GetProgramBackup(owner, second);
    EXPECT_EQ(owner, backup);
    // The owner was asked for once with the cache as the update left it; after the clear the
    // catalog must give the same answer.
    FCache.Clear();
    Db().GetProgramBackup(owner, second);
    EXPECT_EQ(owner, backup);
    // The vector still holds the two programs read earlier, so an empty result also shows that the
    // call replaces the list's old content.
    Db().GetProgramsOfBackup(programs, other);
    EXPECT_TRUE(programs.empty());

    EXPECT_TRUE(Db().DeleteProgram(second));
    EXPECT_FALSE(Db().ProgramExists(second));
    EXPECT_TRUE(Db().ProgramExists(first));
    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    EXPECT_FALSE(disconnected->DeleteProgram(first));
}

} // namespace
