/*
 * Answers reads of groups, usage and time ranges from in-memory tables, and passes rights checks,
 * backup membership and deletions straight to the wrapped catalog. A miss is handled per table: an
 * unknown group is asked of the wrapped catalog, while a user without usage or ranges gets an
 * empty value and costs no query.
 */
#include "ksPreloadedUsersCatalog.h"

#include <utility>

TKsPreloadedUsersCatalog::TKsPreloadedUsersCatalog(TKsUsersCatalog& Inner, TKsUsersTables Tables)
    : FInner(Inner), FTables(std::move(Tables))
{
}

void TKsPreloadedUsersCatalog::GetGroup(TKsGroupStruct& Record, int64_t GroupID)
{
    const auto found = FTables.Groups.find(GroupID);
    if (found == FTables.Groups.end()) {
        FInner.GetGroup(Record, GroupID);
        return;
    }
    Record = found->second;
}

void TKsPreloadedUsersCatalog::GetUserUsage(TKsRootStatStruct& Stats, int64_t UserID)
{
    const auto found = FTables.Usage.find(UserID);
    // Assigning a default record on a miss also clears what a reused Stats still held from another
    // user.
    Stats = found != FTables.Usage.end() ? found->second : TKsRootStatStruct{};
}

void TKsPreloadedUsersCatalog::GetCommittedUserUsage(TKsRootStatStruct& Stats, int64_t UserID)
{
    // The tables hold one usage figure per user, so committed usage is that same figure.
    GetUserUsage(Stats, UserID);
}

void TKsPreloadedUsersCatalog::GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID)
{
    const auto found = FTables.TimeRanges.find(UserID);
    List = found != FTables.TimeRanges.end() ? found->second : TKsTimeRangeStructs{};
}

bool TKsPreloadedUsersCatalog::HasBackupRight(int Right, int64_t BackupID, int64_t UserID)
{
    return FInner.HasBackupRight(Right, BackupID, UserID);
}

void TKsPreloadedUsersCatalog::GetUsersOfBackup(std::vector<int64_t>& UserIDs, int64_t BackupID)
{
    FInner.GetUsersOfBackup(UserIDs, BackupID);
}

void TKsPreloadedUsersCatalog::DeleteBackupExInfosOfBackup(int64_t BackupID)
{
    FInner.DeleteBackupExInfosOfBackup(BackupID);
}
