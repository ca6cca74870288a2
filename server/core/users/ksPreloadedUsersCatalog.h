#pragma once
// The users manager's catalog with the reads of every user's group, usage and time ranges
// answered from tables read beforehand in a few bulk queries, so that loading thousands of
// users at start-up costs a few queries instead of several per user. What the tables do not
// cover passes to the catalog underneath. Meant for users no session has seen yet: their
// usage is the tables', whenever it was read.
//
// Not locked: the tables are only read after construction. Inner must outlive it.

#include <cstdint>
#include <map>
#include <vector>

#include "ksUsersCatalog.h"

// Every user's data read at once. A user absent from Usage has no usage; one absent from
// TimeRanges has no rows; a group absent from Groups is read from the catalog underneath.
struct TKsUsersTables {
    std::map<int64_t, TKsGroupStruct> Groups;
    std::map<int64_t, TKsRootStatStruct> Usage;
    std::map<int64_t, TKsTimeRangeStructs> TimeRanges;
};

class TKsPreloadedUsersCatalog final : public TKsUsersCatalog {
public:
    TKsPreloadedUsersCatalog(TKsUsersCatalog& Inner, TKsUsersTables Tables);

    void GetGroup(TKsGroupStruct& Record, int64_t GroupID) override;
    void GetUserUsage(TKsRootStatStruct& Stats, int64_t UserID) override;
    void GetCommittedUserUsage(TKsRootStatStruct& Stats, int64_t UserID) override;
    void GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID) override;
    bool HasBackupRight(int Right, int64_t BackupID, int64_t UserID) override;
    void GetUsersOfBackup(std::vector<int64_t>& UserIDs, int64_t BackupID) override;
    void DeleteBackupExInfosOfBackup(int64_t BackupID) override;

private:
    TKsUsersCatalog& FInner;
    TKsUsersTables FTables;
};
