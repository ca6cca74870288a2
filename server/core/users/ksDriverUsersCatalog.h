#pragma once
// The users manager's catalog reads answered by a server catalog driver (TKsServerDbDriver):
// each read is the driver's operation of the same name, under the driver's operation lock.
// A template, so that this library does not link the catalog library; the server
// instantiates it with its driver, alone or beside its session catalog:
//
//     class TKsDriverSessionCatalog : public TKsSessionCatalog,
//                                     public TKsDriverUsersCatalog<TKsServerDbDriver> { ... };
//
// The driver must outlive the adapter.

#include "ksPreloadedUsersCatalog.h"
#include "ksUsersCatalog.h"

template <typename TDriver>
class TKsDriverUsersCatalog : public TKsUsersCatalog {
public:
    explicit TKsDriverUsersCatalog(TDriver& Driver) : FDriver(Driver) {}

    TDriver& Driver() { return FDriver; }

    void GetGroup(TKsGroupStruct& Record, int64_t GroupID) override { FDriver.GetGroup(Record, GroupID); }
    // Past the cache: usage must count what the transactions just committed.
    void GetUserUsage(TKsRootStatStruct& Stats, int64_t UserID) override { FDriver.GetUserUsage(true, Stats, UserID); }
    // In a transaction of its own beside the driver's (which keeps its uncommitted changes).
    void GetCommittedUserUsage(TKsRootStatStruct& Stats, int64_t UserID) override
    {
        FDriver.RunInFreshSnapshot([&] { FDriver.GetUserUsage(true, Stats, UserID); });
    }
    // One pass over the user's versions instead of the counters of each root.
    void GetQuotaUsage(bool Committed, int64_t UserID, int64_t& Versions, int64_t& Bytes) override
    {
        if (Committed) {
            FDriver.RunInFreshSnapshot([&] { FDriver.GetUserQuotaUsage(UserID, Versions, Bytes); });
        } else {
            FDriver.GetUserQuotaUsage(UserID, Versions, Bytes);
        }
    }
    // Every user's usage, as GetCommittedUserUsage reads each, and time ranges, in a few
    // queries (the groups are left to the caller).
    void ReadUsageAndTimeRanges(TKsUsersTables& Tables)
    {
        FDriver.RunInFreshSnapshot([&] { FDriver.GetUsageOfAllUsers(Tables.Usage); });
        FDriver.GetTimeRangesOfAllUsers(Tables.TimeRanges);
    }
    void GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID) override
    {
        FDriver.GetTimeRangesOfUser(List, UserID);
    }
    bool HasBackupRight(int Right, int64_t BackupID, int64_t UserID) override
    {
        return FDriver.HasBackupRight(Right, BackupID, UserID);
    }
    void GetUsersOfBackup(std::vector<int64_t>& UserIDs, int64_t BackupID) override
    {
        FDriver.GetUsersOfBackup(UserIDs, BackupID);
    }
    void DeleteBackupExInfosOfBackup(int64_t BackupID) override
    {
        FDriver.CacheEngine().DeleteBackupExInfosOfBackup(BackupID);
    }

private:
    TDriver& FDriver;
};
