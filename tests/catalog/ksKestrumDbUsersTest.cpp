/*
 * Checks how the driver stores and reads users, groups, user-backup associations and time ranges,
 * and how these depend on each other. Records are written through the driver, changed, and read
 * back by a different route where there is one, such as a list, a quota record or a direct query.
 * Several tests also follow the ownership lists in FCache: the first ownership question loads a
 * user's list, and later adds, moves and deletes must keep it in step with the catalog. Deletions
 * run in dependency order, since a user with associations or a group with members is refused.
 */
#include "ksKestrumDbDriver.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksServerDbFixture.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class KestrumDbUsers : public TKsServerDbTest {};

TEST_F(KestrumDbUsers, UsersRoundTripWithTheirGroupNameAndLimits)
{
    const int64_t group = MakeGroup("Compta");
    TKsUserStruct record{};
    // The accented letters are single bytes, E9 and E8, not UTF-8 sequences, and must come back
    // byte for byte. Each escape ends where it should because the l or n after it is not a
    // hexadecimal digit.
    CopyToCharArray(record.UserName, "h\xE9l\xE8ne");
    CopyToCharArray(record.UserFullName, "H\xE9l\xE8ne Martin");
    CopyToCharArray(record.PasswordHash, "0123456789ABCDEF");
    CopyToCharArray(record.LastIP, "10.0.0.7");
    record.ServerPort = 1986;
    record.Rights = 0x23;
    record.GroupID = group;
    record.VQSoft = 10;
    record.VQHard = 20;
    // Both size limits exceed 4294967295, the largest unsigned 32-bit value, so a narrowing
    // anywhere on the way to the catalog and back would show.
    record.SQSoft = INT64_C(30000000000);
    record.SQHard = INT64_C(40000000000);
    record.GraceStartDate = INT64_C(1700000000);
    record.GraceTime = 72;
    const int64_t id = Db().AddUser(record);

    TKsUserStruct read{};
    read.Connected = true; // not a catalog column: left as the caller had it
    Db().Lock();
    Db().ReadUser(read, id);
    Db().Unlock();
    EXPECT_EQ(+read.UserID, id);
    EXPECT_STREQ(read.UserName, "h\xE9l\xE8ne");
    EXPECT_STREQ(read.UserFullName, "H\xE9l\xE8ne Martin");
    EXPECT_STREQ(read.PasswordHash, "0123456789ABCDEF");
    EXPECT_STREQ(read.LastIP, "10.0.0.7");
    EXPECT_EQ(+read.ServerPort, 1986);
    EXPECT_EQ(+read.Rights, 0x23);
    EXPECT_EQ(+read.GroupID, group);
    // The record written never set this field: the name is looked up from the group row through
    // GroupID.
    EXPECT_STREQ(read.GroupDomain, "Compta");
    EXPECT_EQ(+read.VQSoft, 10);
    EXPECT_EQ(+read.VQHard, 20);
    EXPECT_EQ(+read.SQSoft, INT64_C(30000000000));
    EXPECT_EQ(+read.SQHard, INT64_C(40000000000));
    EXPECT_EQ(+read.GraceStartDate, INT64_C(1700000000));
    EXPECT_EQ(+read.GraceTime, 72);
    EXPECT_TRUE(read.Connected);

    Db().SetSQL("SELECT MODE FROM TUSERS WHERE ID=:ID");
    Db().SetParamInt64("ID", id);
    Db().Open();
    EXPECT_EQ(Db().GetFieldInteger("MODE"), 0); // inserted users always have mode 0

    // Set by plain SQL to a value other than the 0 that an insert gives, so an update that reset
    // the mode would be noticed.
    Run("UPDATE TUSERS SET MODE=5 WHERE ID=:ID", "ID", id);
    CopyToCharArray(record.UserName, "helene");
    record.UserID = id;
    record.VQHard = 21;
    Db().UpdateUser(record);
    // These setters follow UpdateUser because the record still carries the old address, port and
    // grace date. In the other order, an update writing those fields would undo them.
    Db().SetUserLastIP("192.168.1.2", id);
    Db().SetUserServerPort(2001, id);
    Db().SetUserGraceStartDate(LocalSecondsToDateTime(1800000000), id);
    Db().SetSQL("SELECT MODE FROM TUSERS WHERE ID=:ID");
    Db().SetParamInt64("ID", id);
    Db().Open();
    EXPECT_EQ(Db().GetFieldInteger("MODE"), 5); // an update keeps the mode

    TKsUserQuotasStruct quotas{};
    quotas.CountVersions = 77; // usage: the caller's
    Db().GetUserQuotas(quotas, id);
    EXPECT_EQ(+quotas.VersionCountSoftLimit, 10);
    EXPECT_EQ(+quotas.VersionCountHardLimit, 21);
    EXPECT_EQ(+quotas.SizeSoftLimit, INT64_C(30000000000));
    EXPECT_EQ(+quotas.SizeHardLimit, INT64_C(40000000000));
    EXPECT_EQ(+quotas.GraceTime, 72);
    EXPECT_EQ(+quotas.GraceStartDate, INT64_C(1800000000));
    EXPECT_EQ(+quotas.CountVersions, 77);

    TKsUserStructs members;
    MakeUser("aaron", group);
    Db().GetUsersOfGroup(members, group);
    // An ASSERT rather than an EXPECT: it leaves the test on a wrong size, before the indexing
    // below could run past the end.
    ASSERT_EQ(members.size(), 2u);
    // aaron was inserted after helene yet comes first, so the list is ordered by name and not by
    // id.
    EXPECT_STREQ(members[0].UserName, "aaron");
    EXPECT_STREQ(members[1].UserName, "helene");
    EXPECT_STREQ(members[1].LastIP, "192.168.1.2");
    EXPECT_EQ(+members[1].ServerPort, 2001);

    int64_t found = -1;
    EXPECT_TRUE(Db().FindUserInGroup("helene", found, group));
    EXPECT_EQ(found, id);
    EXPECT_FALSE(Db().FindUserInGroup("helene", found, group + 1));
    EXPECT_FALSE(Db().FindUserInGroup("nobody", found, group));
}

TEST_F(KestrumDbUsers, DeleteUserRefusesWhileAssociatedAndTakesOnlyItsTimeRanges)
{
    const int64_t user = MakeUser("busy");
    const int64_t other = MakeUser("other");
    const int64_t backup = MakeBackup("b", user);
    TKsTimeRangeStruct range{};
    range.UserID = user;
    Db().AddTimeRange(range);
    range.UserID = other;
    Db().AddTimeRange(range);
    const int64_t assoc = Db().AddUserBackupAssociation(false, true, true, true, backup, user);
    EXPECT_TRUE(Db().IsBackupOfUser(backup, user)); // caches the user's list

    // A refusal must leave everything in place. The checks below would catch a delete that removed
    // the time ranges first and only then found the association.
    EXPECT_FALSE(Db().DeleteUser(user));
    EXPECT_TRUE(Db().UserExists(user));
    EXPECT_EQ(Db().CountTimeRangesOfUser(user), 1);
    EXPECT_EQ(Db().CountBackupsOfUser(user), 1);
    EXPECT_EQ(FCache.CheckUserBackup(backup, user), kKsUserNotCached); // dropped anyway

    int64_t assocBackup = 0;
    // The delete takes the backup as well as the association id, so the backup is first read from
    // the association's row.
    Db().GetAssociationBackup(assocBackup, assoc);
    EXPECT_EQ(assocBackup, backup);
    EXPECT_TRUE(Db().DeleteUserBackupAssociation(assocBackup, assoc));
    EXPECT_TRUE(Db().DeleteUser(user));
    EXPECT_FALSE(Db().UserExists(user));
    EXPECT_EQ(Db().CountTimeRangesOfUser(user), 0);
    EXPECT_EQ(Db().CountTimeRangesOfUser(other), 1);
}

TEST_F(KestrumDbUsers, GroupsGiveTheirDefaultsAndStayWhileTheyHaveMembers)
{
    const int64_t account = MakeAccount("g-acc");
    // Made before zz-a on purpose: insertion order would list b first, while the expected order by
    // name is a, then b.
    const int64_t b = MakeGroup("zz-b", account, 12);
    const int64_t a = MakeGroup("zz-a");
    TKsGroupStruct read{};
    Db().GetGroup(read, b);
    EXPECT_EQ(+read.GroupID, b);
    EXPECT_STREQ(read.GroupDomain, "zz-b");
    EXPECT_STREQ(read.Description, "group zz-b");
    EXPECT_EQ(+read.DefaultStorageAccount, account);
    EXPECT_EQ(read.DefaultUserMask, 12);

    // The record came from GetGroup, so fields not touched here are written back as they were.
    // That is why the default account still answers below while the mask goes from 12 to 2.
    read.DefaultUserMask = 2;
    CopyToCharArray(read.Description, "changed");
    Db().UpdateGroup(read);
    TKsGroupStructs groups;
    Db().GetGroups(groups);
    std::vector<int64_t> ids;
    for (const TKsGroupStruct& group : groups) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It leaves out groups that the catalog holds for other reasons.
        if (std::string(group.GroupDomain).rfind("zz-", 0) == 0) {
            ids.push_back(+group.GroupID);
        }
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
    Db().GetGroup(read, b);
    EXPECT_STREQ(read.Description, "changed");

    const int64_t member = MakeUser("m", b);
    Db().Lock();
    EXPECT_EQ(Db().GetUserDefaultAccount(member), account);
    EXPECT_EQ(Db().GetUserDefaultRightsMask(member), 2);
    // The user's group does not exist; the default account is then 0 and no exception is thrown.
    EXPECT_EQ(Db().GetUserDefaultAccount(MakeUser("none", 999999)), 0);
    Db().Unlock();

    EXPECT_FALSE(Db().DeleteGroup(b));
    EXPECT_TRUE(Db().GroupExists(b));
    EXPECT_TRUE(Db().DeleteGroup(a));
    EXPECT_FALSE(Db().GroupExists(a));

    int64_t found = -1;
    EXPECT_TRUE(Db().FindGroupByName("zz-b", found));
    EXPECT_EQ(found, b);
    EXPECT_TRUE(Db().GroupNameExists("zz-b"));
    EXPECT_FALSE(Db().FindGroupByName("zz-a", found));
    EXPECT_FALSE(Db().GroupNameExists("zz-a"));
    const int64_t again = MakeGroup("zz-b");
    EXPECT_TRUE(Db().FindGroupByName("zz-b", found));
    // With two groups of one name either id is a valid answer, so callers must not count on
    // getting the older or the newer one.
    EXPECT_TRUE(found == b || found == again);
}

TEST_F(KestrumDbUsers, AssociationRightsFromTheGroupMaskAndByTransactionKind)
{
    const int64_t user = MakeUser("masked", MakeGroup("mask12", 0, 12));
    const int64_t backup = MakeBackup("rights", user);
    // With the first argument true the group's mask decides, not the flags after it. They are
    // false, false, true, yet mask 12 grants kinds 0 and 1 and refuses 2 and 3.
    Db().AddUserBackupAssociation(true, false, false, true, backup, user);
    struct TCase {
        int Right;
        bool Expected;
    };
    for (const TCase& c :
         {TCase{0, true}, TCase{1, true}, TCase{2, false}, TCase{3, false}, TCase{4, false}, TCase{-1, false}}) {
        SCOPED_TRACE(c.Right);
        EXPECT_EQ(Db().HasBackupRight(c.Right, backup, user), c.Expected);
    }

    const int64_t all = MakeBackup("all", user);
    // Here the first argument is false, so the flags themselves count: the same user now gets
    // kinds 2 and 3, which the group's mask refused above.
    Db().AddUserBackupAssociation(false, true, true, true, all, user);
    EXPECT_TRUE(Db().HasBackupRight(2, all, user));
    EXPECT_TRUE(Db().HasBackupRight(3, all, user));
    EXPECT_FALSE(Db().HasBackupRight(4, all, user));        // not a transaction kind
    EXPECT_FALSE(Db().HasBackupRight(0, all, user + 1000)); // no row

    // A member of a group that does not exist gets no right from the defaults.
    const int64_t stray = MakeUser("stray", 888888);
    Db().AddUserBackupAssociation(true, true, true, true, all, stray);
    EXPECT_FALSE(Db().HasBackupRight(0, all, stray));

    TKsUsersBackupsAssociations list;
    Db().GetBackupAssociations(list, all);
    ASSERT_EQ(list.size(), 2u);
    TKsIdentArray users;
    Db().GetUsersOfBackup(users, all);
    EXPECT_EQ(users.size(), 2u);
    for (const TKsUserBackupAssociationStruct& item : list) {
        EXPECT_EQ(+item.BackupID, all);
        // The stray user was added with every flag true, yet CanBackup reads false, because its
        // rights were to come from a group that does not exist.
        EXPECT_EQ(item.CanBackup, item.UserID == user);
    }
}

TEST_F(KestrumDbUsers, OwnershipComesFromTheCachedListOnceLoaded)
{
    const int64_t userA = MakeUser("A");
    const int64_t userB = MakeUser("B");
    const int64_t mine = MakeBackup("mine", userA);
    const int64_t theirs = MakeBackup("theirs", userB);
    const int64_t assoc = Db().AddUserBackupAssociation(false, true, true, true, mine, userA);
    EXPECT_EQ(FCache.CheckUserBackup(mine, userA), kKsUserNotCached); // not cached by an add

    EXPECT_TRUE(Db().IsBackupOfUser(mine, userA));
    // The driver's current SQL text serves as a probe: if it is unchanged after the next question,
    // no new statement was set and the cached list gave the answer, even a negative one.
    const std::string before = Db().SQL();
    EXPECT_FALSE(Db().IsBackupOfUser(theirs, userA));
    EXPECT_EQ(Db().SQL(), before); // answered by the cache

    // Later associations and moves keep the cached lists right.
    const int64_t second = MakeBackup("second", userA);
    Db().AddUserBackupAssociation(false, true, true, true, second, userA);
    // The list of userA is already cached, so this holds only if the add also extended that list.
    EXPECT_TRUE(Db().IsBackupOfUser(second, userA));
    // Asked before the move so that userB's list is loaded without this backup; the move then has
    // to correct both users' lists.
    EXPECT_FALSE(Db().IsBackupOfUser(mine, userB));

    TKsBackupExStruct ext{};
    // Read before the move so that a copy cached for userA would be found by the GetBackupExInfo
    // check below if the move failed to drop it.
    Db().GetBackupInfoEx(ext, userA, mine);
    TKsUserBackupAssociationStruct move{};
    move.ID = assoc;
    move.UserID = userB;
    move.BackupID = mine;
    // The other rights stay false from the value-initialisation, and the update writes the record
    // as a whole. Afterwards kind 1 is granted and kind 0 refused.
    move.CanRestore = true;
    Db().UpdateUserBackupAssociation(move);
    EXPECT_FALSE(Db().IsBackupOfUser(mine, userA));
    EXPECT_TRUE(Db().IsBackupOfUser(mine, userB));
    EXPECT_FALSE(FCache.GetBackupExInfo(mine, userA, ext));
    EXPECT_TRUE(Db().HasBackupRight(1, mine, userB));
    EXPECT_FALSE(Db().HasBackupRight(0, mine, userB));

    EXPECT_TRUE(Db().DeleteUserBackupAssociation(mine, assoc));
    EXPECT_FALSE(Db().IsBackupOfUser(mine, userB));
    EXPECT_FALSE(Db().AssociationExists(assoc));
    EXPECT_FALSE(Db().DeleteUserBackupAssociation(mine, assoc)); // gone: false, no error

    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    // No list is cached for this made-up user, so the driver has to turn to the database. The
    // failure there comes back as false, not as an exception.
    EXPECT_FALSE(disconnected->IsBackupOfUser(mine, userA + 12345));
}

TEST_F(KestrumDbUsers, LastBackupDateOfAnAssociation)
{
    const int64_t user = MakeUser("dated");
    const int64_t backup = MakeBackup("dated", user);
    Db().AddUserBackupAssociation(false, true, true, true, backup, user);
    Db().SetLastBackupDate(user, backup, LocalSecondsToDateTime(1600000000));
    TKsBackupExStruct ext{};
    Db().GetBackupInfoEx(ext, user, backup);
    // The date is kept per user and backup, and must survive the conversion to a date-time and
    // back to the exact second.
    EXPECT_EQ(+ext.BackupDate, 1600000000);
}

TEST_F(KestrumDbUsers, TimeRangesOfAUser)
{
    const int64_t user = MakeUser("ranges");
    const int64_t other = MakeUser("other");
    TKsTimeRangeStruct record{};
    record.UserID = user;
    record.Day = 3;
    record.StartHour = INT64_C(-2209161600) + 8 * 3600; // 08:00 on day 0
    // Hours are stored as moments on day 0: 18 * 3600 + 30 * 60 = 66600 seconds after its
    // midnight, which is 18:30.
    record.EndHour = INT64_C(-2209161600) + 18 * 3600 + 30 * 60;
    const int64_t id = Db().AddTimeRange(record);
    TKsTimeRangeStructs list;
    Db().GetTimeRangesOfUser(list, user);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(+list[0].ID, id);
    EXPECT_EQ(+list[0].UserID, user);
    EXPECT_EQ(list[0].Day, 3);
    EXPECT_EQ(+list[0].StartHour, +record.StartHour);
    EXPECT_EQ(+list[0].EndHour, +record.EndHour);

    record.ID = id;
    record.UserID = other;
    record.Day = 5;
    Db().UpdateTimeRange(record);
    int64_t owner = 0;
    Db().GetTimeRangeUser(owner, id);
    EXPECT_EQ(owner, other);
    // The list still holds the row from the first read, so the empty result also shows that the
    // driver clears the list it is given.
    Db().GetTimeRangesOfUser(list, user);
    EXPECT_TRUE(list.empty());
    Db().GetTimeRangesOfUser(list, other);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Day, 5);

    EXPECT_TRUE(Db().DeleteTimeRange(id));
    EXPECT_FALSE(Db().TimeRangeExists(id));
    auto disconnected =
        std::make_unique<TKsServerDbDriver>(FCache, TKsTempCatalog::ClientLibrary(), -1, FCatalog->Settings());
    // A database failure is reported as false here too, whereas the counting and listing methods
    // throw.
    EXPECT_FALSE(disconnected->DeleteTimeRange(id));
}

} // namespace

// Every user's time ranges read at once: each user's rows as its own read gives them, in id
// order, and no entry for a user without rows.
TEST_F(KestrumDbUsers, TimeRangesOfAllUsersEqualEachUsersOwnRead)
{
    const int64_t none = MakeUser("none");
    const int64_t one = MakeUser("one");
    const int64_t three = MakeUser("three");
    TKsTimeRangeStruct record{};
    record.StartHour = INT64_C(-2209161600) + 8 * 3600;
    record.EndHour = INT64_C(-2209161600) + 18 * 3600;
    // The rows of one user are split by a row of another, so a reader that only grouped
    // neighbouring rows would lose some or mix them up.
    for (const auto& [user, day] :
         std::vector<std::pair<int64_t, int32_t>>{{three, 1}, {one, 2}, {three, 4}, {three, 8}}) {
        record.UserID = user;
        record.Day = day;
        Db().AddTimeRange(record);
    }
    std::map<int64_t, TKsTimeRangeStructs> all;
    Db().GetTimeRangesOfAllUsers(all);
    // count and at are used because operator[] would create the very entry whose absence is being
    // tested.
    EXPECT_EQ(all.count(none), 0u);
    for (const int64_t user : {one, three}) {
        SCOPED_TRACE(user);
        TKsTimeRangeStructs own;
        Db().GetTimeRangesOfUser(own, user);
        // Only the single user's list is sorted. The bulk list stays as delivered, because its id
        // order is part of what is tested.
        std::sort(own.begin(), own.end(), [](const auto& A, const auto& B) { return A.ID < B.ID; });
        const TKsTimeRangeStructs& bulk = all.at(user);
        ASSERT_EQ(bulk.size(), own.size());
        for (size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ(+bulk[i].ID, +own[i].ID);
            EXPECT_EQ(+bulk[i].UserID, user);
            EXPECT_EQ(bulk[i].Day, own[i].Day);
            EXPECT_EQ(+bulk[i].StartHour, +own[i].StartHour);
            EXPECT_EQ(+bulk[i].EndHour, +own[i].EndHour);
        }
    }
    // Comparing the two reads would not notice a row missing from both, so the size is also
    // checked against the three rows inserted.
    EXPECT_EQ(all.at(three).size(), 3u);
}
