// The driver adapter of the users manager's catalog reads: each read reaches the driver's
// operation of the same name, usage past the cache, and the cache drop reaches the driver's
// cache engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksDriverUsersCatalog.h"
#include "ksText.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// The operations of the server catalog driver that the adapter calls, with their
// signatures, recording each call.
class TKsRecordingDriver {
public:
    struct TCache {
        std::vector<int64_t> Dropped;
        void DeleteBackupExInfosOfBackup(int64_t BackupID) { Dropped.push_back(BackupID); }
    };

    void GetGroup(TKsGroupStruct& Record, int64_t GroupID)
    {
        Calls.push_back("GetGroup");
        Record = TKsGroupStruct{};
        Record.GroupID = GroupID;
        CopyToCharArray(Record.GroupDomain, "lab");
    }
    void GetUserUsage(bool Force, TKsRootStatStruct& Stats, int64_t UserID)
    {
        Calls.push_back(Force ? "GetUserUsage(force)" : "GetUserUsage(cached)");
        Stats = TKsRootStatStruct{};
        Stats.Complete.VersionCount = UserID;
    }
    void GetUserQuotaUsage(int64_t UserID, int64_t& Versions, int64_t& Bytes)
    {
        Calls.push_back("GetUserQuotaUsage");
        Versions = UserID;
        Bytes = UserID * 100;
    }
    template <typename TWork>
    void RunInFreshSnapshot(TWork&& Work)
    {
        Calls.push_back("fresh{");
        Work();
        Calls.push_back("}");
    }
    void GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID)
    {
        Calls.push_back("GetTimeRangesOfUser");
        List.assign(1, TKsTimeRangeStruct{1, UserID, 1, 0, 60});
    }
    bool HasBackupRight(int Right, int64_t BackupID, int64_t UserID)
    {
        Calls.push_back("HasBackupRight");
        return Right == 1 && BackupID == 50 && UserID == 7;
    }
    void GetUsersOfBackup(std::vector<int64_t>& UserIDs, int64_t BackupID)
    {
        Calls.push_back("GetUsersOfBackup");
        UserIDs.assign({BackupID + 1, BackupID + 2});
    }
    TCache& CacheEngine() { return Cache; }

    std::vector<std::string> Calls;
    TCache Cache;
};

} // namespace

TEST(DriverUsersCatalog, EveryReadReachesTheDriver)
{
    TKsRecordingDriver driver;
    TKsDriverUsersCatalog<TKsRecordingDriver> adapter(driver);
    TKsUsersCatalog& catalog = adapter;

    TKsGroupStruct group{};
    catalog.GetGroup(group, 5);
    EXPECT_EQ(+group.GroupID, 5);
    TKsRootStatStruct stats{};
    catalog.GetUserUsage(stats, 7);
    EXPECT_EQ(stats.Complete.VersionCount, 7);
    catalog.GetCommittedUserUsage(stats, 8);
    EXPECT_EQ(stats.Complete.VersionCount, 8);
    int64_t versions = 0;
    int64_t bytes = 0;
    catalog.GetQuotaUsage(false, 9, versions, bytes);
    EXPECT_EQ(versions, 9);
    EXPECT_EQ(bytes, 900);
    catalog.GetQuotaUsage(true, 10, versions, bytes);
    EXPECT_EQ(versions, 10);
    EXPECT_EQ(bytes, 1000);
    TKsTimeRangeStructs ranges;
    catalog.GetTimeRangesOfUser(ranges, 7);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(+ranges[0].UserID, 7);
    EXPECT_TRUE(catalog.HasBackupRight(1, 50, 7));
    EXPECT_FALSE(catalog.HasBackupRight(0, 50, 7));
    std::vector<int64_t> users;
    catalog.GetUsersOfBackup(users, 50);
    EXPECT_EQ(users, (std::vector<int64_t>{51, 52}));
    catalog.DeleteBackupExInfosOfBackup(50);
    EXPECT_EQ(driver.Cache.Dropped, (std::vector<int64_t>{50}));

    EXPECT_EQ(driver.Calls,
              (std::vector<std::string>{"GetGroup", "GetUserUsage(force)", "fresh{", "GetUserUsage(force)", "}",
                                        "GetUserQuotaUsage", "fresh{", "GetUserQuotaUsage", "}", "GetTimeRangesOfUser",
                                        "HasBackupRight", "HasBackupRight", "GetUsersOfBackup"}));
}
