#pragma once
// What the users manager reads from the catalog: a user's group, its usage, its time ranges,
// its rights on a backup, the users of a backup, and the one cache drop that follows a
// reload of usage. The server catalog driver answers it through an adapter (the operations
// carry the driver's names and arguments); tests use a fake.
//
// The users manager calls it with its own lock held, and the users' quota and time-range
// reload locks inside that: an implementation must not call back into the users manager.
// Errors pass to the caller.

#include <cstdint>
#include <vector>

#include "ksBackupRecords.h"
#include "ksUserRecords.h"

class TKsUsersCatalog {
public:
    virtual ~TKsUsersCatalog() = default;

    virtual void GetGroup(TKsGroupStruct& Record, int64_t GroupID) = 0;
    // The counters of the complete and of the partial versions of every root of every backup
    // associated with the user, read past the catalog cache.
    virtual void GetUserUsage(TKsRootStatStruct& Stats, int64_t UserID) = 0;
    // The same counters read in a snapshot begun at the call, apart from the caller's own
    // transaction: every commit made before the call counts, nothing uncommitted does. This
    // base form is for catalogs whose reads are always current.
    virtual void GetCommittedUserUsage(TKsRootStatStruct& Stats, int64_t UserID) { GetUserUsage(Stats, UserID); }
    // What the quotas count of those counters: the versions, complete and partial, and the sum
    // of their sizes; read as GetCommittedUserUsage when Committed, else as GetUserUsage.
    virtual void GetQuotaUsage(bool Committed, int64_t UserID, int64_t& Versions, int64_t& Bytes)
    {
        TKsRootStatStruct stats{};
        if (Committed) {
            GetCommittedUserUsage(stats, UserID);
        } else {
            GetUserUsage(stats, UserID);
        }
        Versions = stats.Complete.VersionCount + stats.Partial.VersionCount;
        Bytes = stats.Complete.TotalSize + stats.Partial.TotalSize;
    }
    // The user's time range rows.
    virtual void GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID) = 0;
    // Whether the user's association with the backup grants the transaction kind Right (0
    // backup, 1 restore, 2 reinitialise and 3 delete, both of the clear right); false when
    // no association pairs them or Right is no kind.
    virtual bool HasBackupRight(int Right, int64_t BackupID, int64_t UserID) = 0;
    // The users associated with the backup.
    virtual void GetUsersOfBackup(std::vector<int64_t>& UserIDs, int64_t BackupID) = 0;
    // Drops every user's cached view of the backup.
    virtual void DeleteBackupExInfosOfBackup(int64_t BackupID) = 0;
};
