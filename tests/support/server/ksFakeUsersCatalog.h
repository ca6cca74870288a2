#pragma once
// The catalog as the users manager sees it, in memory: groups, usage, time ranges and
// user-backup associations, with counters of what was read and dropped. One thread at a
// time (the tests call it from the test thread).

#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ksText.h"
#include "ksUsersCatalog.h"

class TKsFakeUsersCatalog : public TKsUsersCatalog {
public:
    void AddGroup(int64_t Id, const std::string& Name)
    {
        TKsGroupStruct group{};
        group.GroupID = Id;
        CopyToCharArray(group.GroupDomain, Name);
        Groups[Id] = group;
    }
    // Rights on the backup: backup, restore, clear.
    void Associate(int64_t UserId, int64_t BackupId, bool CanBackup = true, bool CanRestore = true,
                   bool CanClear = true)
    {
        Associations[{UserId, BackupId}] = {CanBackup, CanRestore, CanClear};
    }
    void SetUsage(int64_t UserId, int64_t CompleteVersions, int64_t CompleteSize, int64_t PartialVersions,
                  int64_t PartialSize)
    {
        TKsRootStatStruct stats{};
        stats.Complete.VersionCount = CompleteVersions;
        stats.Complete.TotalSize = CompleteSize;
        stats.Complete.StoredSize = 1; // never counted
        stats.Partial.VersionCount = PartialVersions;
        stats.Partial.TotalSize = PartialSize;
        Usage[UserId] = stats;
    }

    void GetGroup(TKsGroupStruct& Record, int64_t GroupID) override
    {
        if (FailReads) {
            throw std::runtime_error("catalog unreachable");
        }
        const auto it = Groups.find(GroupID);
        Record = it != Groups.end() ? it->second : TKsGroupStruct{};
    }
    void GetUserUsage(TKsRootStatStruct& Stats, int64_t UserID) override
    {
        if (FailReads) {
            throw std::runtime_error("catalog unreachable");
        }
        ++UsageReads[UserID];
        const auto it = Usage.find(UserID);
        Stats = it != Usage.end() ? it->second : TKsRootStatStruct{};
        if (AfterUsageRead) {
            AfterUsageRead(UserID);
        }
    }
    void GetCommittedUserUsage(TKsRootStatStruct& Stats, int64_t UserID) override
    {
        ++CommittedUsageReads[UserID];
        GetUserUsage(Stats, UserID);
    }
    void GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID) override
    {
        const auto it = Ranges.find(UserID);
        List = it != Ranges.end() ? it->second : TKsTimeRangeStructs{};
    }
    bool HasBackupRight(int Right, int64_t BackupID, int64_t UserID) override
    {
        const auto it = Associations.find({UserID, BackupID});
        if (it == Associations.end() || Right < 0 || Right > 3) {
            return false;
        }
        return it->second[Right == 3 ? 2 : Right];
    }
    void GetUsersOfBackup(std::vector<int64_t>& UserIDs, int64_t BackupID) override
    {
        UserIDs.clear();
        for (const auto& [pair, rights] : Associations) {
            if (pair.second == BackupID) {
                UserIDs.push_back(pair.first);
            }
        }
    }
    void DeleteBackupExInfosOfBackup(int64_t BackupID) override { DroppedBackups.push_back(BackupID); }

    std::map<int64_t, TKsGroupStruct> Groups;
    std::map<int64_t, TKsRootStatStruct> Usage;
    std::map<int64_t, TKsTimeRangeStructs> Ranges;
    std::map<std::pair<int64_t, int64_t>, std::array<bool, 3>> Associations;
    std::map<int64_t, int> UsageReads;          // both kinds
    std::map<int64_t, int> CommittedUsageReads; // in a snapshot of their own
    // Runs after each usage read has taken its counts, before the reload applies them: what
    // other sessions do meanwhile.
    std::function<void(int64_t)> AfterUsageRead;
    std::vector<int64_t> DroppedBackups;
    bool FailReads = false;
};
