#pragma once
// The catalog cache: copies of the catalog records that the server reads most often, shared
// by every catalog driver of the process. Drivers read it first, fill it after a database
// read, and put or drop entries when they change the catalog.
//
// Eight lists, each with its own lock: backups, extended per-user backup records, root
// statistics, validators, filters, roots, the backup ids of each user, backup programs. Every
// operation takes exactly one list's lock for its whole run; Clear takes the eight one after
// the other. Gets hand out copies and puts store copies: a caller's record never shares
// memory with a cached one.
//
// Keys compare the full 64-bit identifiers (the extended records by user, then backup).
// Lists are sorted by key in descending order and searched by halving. Every 200th insert
// into a list first prunes it: entries read less often than the average entry go (the users'
// backup lists count no reads and so are never pruned).
//
// Lock order: a catalog driver's operation lock before a list's lock, never the reverse.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "ksBackupRecords.h"
#include "ksMutex.h"
#include "ksValidatorRecords.h"

// Signed 64-bit catalog ids (backups of a user, users of a backup).
using TKsIdentArray = std::vector<int64_t>;

// The bookkeeping of one cache entry.
struct TKsCachedItemContainer {
    uint64_t InsertSequence = 0; // the list's insert counter when the entry was made
    uint32_t Hits = 0;           // successful reads of the entry
};

// Every this many inserts, a list is pruned before the insert.
inline constexpr uint64_t kKsCachePruneEvery = 200;

// TKey must be ordered by operator< and compared by ==; entries are kept in descending order
// of it. SecondKey is the backup the entry belongs to, for the drops by backup (0 when the
// list has none).
template <typename TKey, typename TRecord>
class TKsCacheList {
public:
    struct TEntry : TKsCachedItemContainer {
        TKey Key{};
        int64_t SecondKey = 0;
        TRecord Record{};
    };

    explicit TKsCacheList(bool CountsHits = true) : FCountsHits(CountsHits) {}
    TKsCacheList(const TKsCacheList&) = delete;
    TKsCacheList& operator=(const TKsCacheList&) = delete;

    // Copies the record out and counts a hit; false when the key is absent.
    bool Get(const TKey& Key, TRecord& Record)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        if (!Find(Key, index)) {
            return false;
        }
        TEntry& entry = FItems[index];
        if (FCountsHits) {
            ++entry.Hits;
        }
        Record = entry.Record;
        return true;
    }

    // Present: overwrites the record (its hits and sequence stay). Absent: inserts it, after a
    // prune on every 200th insert. The key is taken by value: callers pass members of packed wire
    // records, to which no reference may bind.
    void Put(TKey Key, int64_t SecondKey, const TRecord& Record)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        if (Find(Key, index)) {
            FItems[index].SecondKey = SecondKey;
            FItems[index].Record = Record;
            return;
        }
        Insert(Key, SecondKey, Record, index);
    }

    // Present: runs Change on the stored record. Absent: when InsertIfMissing, inserts Initial
    // (as Put does) and runs nothing. True when the key was present.
    template <typename TChange>
    bool Modify(const TKey& Key, int64_t SecondKey, bool InsertIfMissing, const TRecord& Initial, TChange&& Change)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        if (Find(Key, index)) {
            Change(FItems[index].Record);
            return true;
        }
        if (InsertIfMissing) {
            Insert(Key, SecondKey, Initial, index);
        }
        return false;
    }

    // Runs Look on the stored record, under the lock and without a copy or a hit; false when
    // the key is absent.
    template <typename TLook>
    bool Inspect(const TKey& Key, TLook&& Look)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        if (!Find(Key, index)) {
            return false;
        }
        Look(static_cast<const TRecord&>(FItems[index].Record));
        return true;
    }

    // Runs Change on every stored record.
    template <typename TChange>
    void UpdateAll(TChange&& Change)
    {
        TKsMutexLock guard(FLock);
        for (TEntry& entry : FItems) {
            Change(entry.Record);
        }
    }

    bool Contains(const TKey& Key)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        return Find(Key, index);
    }

    void Delete(const TKey& Key)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        if (Find(Key, index)) {
            FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }

    // Removes every entry of the backup (second key), walking from the last entry.
    void DeleteOfBackup(int64_t BackupID)
    {
        TKsMutexLock guard(FLock);
        for (size_t i = FItems.size(); i-- > 0;) {
            if (FItems[i].SecondKey == BackupID) {
                FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    // Empties the list; the insert counter keeps its value.
    void Clear()
    {
        TKsMutexLock guard(FLock);
        FItems.clear();
    }

    size_t Count()
    {
        TKsMutexLock guard(FLock);
        return FItems.size();
    }

    uint64_t InsertCounter()
    {
        TKsMutexLock guard(FLock);
        return FInsertCounter;
    }

    // The hits of an entry, or -1 when the key is absent (for checks of the pruning).
    int64_t HitsOf(const TKey& Key)
    {
        TKsMutexLock guard(FLock);
        size_t index = 0;
        return Find(Key, index) ? static_cast<int64_t>(FItems[index].Hits) : -1;
    }

    // The keys in list order.
    std::vector<TKey> Keys()
    {
        TKsMutexLock guard(FLock);
        std::vector<TKey> keys;
        keys.reserve(FItems.size());
        for (const TEntry& entry : FItems) {
            keys.push_back(entry.Key);
        }
        return keys;
    }

private:
    TKsMutex FLock; // guards FItems and FInsertCounter
    std::vector<TEntry> FItems KS_GUARDED_BY(FLock);
    uint64_t FInsertCounter KS_GUARDED_BY(FLock) = 0;
    const bool FCountsHits;

    // Binary search over the descending list. Found: true and its index. Absent: false and
    // the index at which the key keeps the order.
    bool Find(const TKey& Key, size_t& Index) const KS_REQUIRES(FLock)
    {
        size_t low = 0;
        size_t high = FItems.size();
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            const TKey& entryKey = FItems[middle].Key;
            if (Key == entryKey) {
                Index = middle;
                return true;
            }
            if (Key < entryKey) {
                low = middle + 1; // further down the list
            } else {
                high = middle;
            }
        }
        Index = low;
        return false;
    }

    // Inserts a new entry at Index (the position Find gave), pruning first on every 200th
    // insert. The list's lock is held.
    void Insert(const TKey& Key, int64_t SecondKey, const TRecord& Record, size_t Index) KS_REQUIRES(FLock)
    {
        TEntry entry;
        entry.InsertSequence = ++FInsertCounter;
        entry.Key = Key;
        entry.SecondKey = SecondKey;
        entry.Record = Record;
        if (entry.InsertSequence % kKsCachePruneEvery == 0) {
            Prune();
            Find(Key, Index);
        }
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(Index), std::move(entry));
    }

    // Removes the entries read less often than the average entry (rounded down).
    void Prune() KS_REQUIRES(FLock)
    {
        if (FItems.empty()) {
            return;
        }
        uint64_t total = 0;
        for (const TEntry& entry : FItems) {
            total += entry.Hits;
        }
        const uint64_t threshold = total / FItems.size();
        for (size_t i = FItems.size(); i-- > 0;) {
            if (FItems[i].Hits < threshold) {
                FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
};

// Key of an extended backup record: one user's view of one backup.
struct TKsUserBackupKey {
    int64_t UserID = 0;
    int64_t BackupID = 0;

    bool operator==(const TKsUserBackupKey&) const = default;
    bool operator<(const TKsUserBackupKey& Other) const
    {
        return UserID != Other.UserID ? UserID < Other.UserID : BackupID < Other.BackupID;
    }
};

using TKsBackupInfosCacheList = TKsCacheList<int64_t, TKsBackupStruct>;
using TKsBackupExInfosCacheList = TKsCacheList<TKsUserBackupKey, TKsBackupExStruct>;
using TKsBackupRootStatsCacheList = TKsCacheList<int64_t, TKsRootStatStruct>;
using TKsValidatorsCacheList = TKsCacheList<int64_t, TKsValidatorStruct>;
using TKsFilterCacheList = TKsCacheList<int64_t, TKsValidatorFilterStruct>;
using TKsRootCacheList = TKsCacheList<int64_t, TKsRootOfBackupStruct>;
using TKsAssociationCacheContainerList = TKsCacheList<int64_t, TKsIdentArray>;
using TKsProgramsCacheList = TKsCacheList<int64_t, TKsBackupProgramStruct>;

// Answers of CheckUserBackup.
inline constexpr int kKsUserNotCached = 0;
inline constexpr int kKsUserHasBackup = 1;
inline constexpr int kKsUserLacksBackup = 2;

class TKsCacheEngine {
public:
    TKsCacheEngine() = default;
    TKsCacheEngine(const TKsCacheEngine&) = delete;
    TKsCacheEngine& operator=(const TKsCacheEngine&) = delete;

    // Empties the eight lists (their insert counters keep counting).
    void Clear();

    // Gets copy the record out and count a hit; false when absent. Puts overwrite a present
    // entry (its hits and sequence stay) or insert one. Deletes of absent keys do nothing.
    bool GetBackupInfo(int64_t BackupID, TKsBackupStruct& Record);
    void PutBackupInfo(const TKsBackupStruct& Record);
    void DeleteBackupInfo(int64_t BackupID);

    bool GetBackupExInfo(int64_t BackupID, int64_t UserID, TKsBackupExStruct& Record);
    void PutBackupExInfo(const TKsBackupExStruct& Record, int64_t BackupID, int64_t UserID);
    void DeleteBackupExInfo(int64_t BackupID, int64_t UserID);
    // Every user's record of the backup.
    void DeleteBackupExInfosOfBackup(int64_t BackupID);

    bool GetRootStats(int64_t RootID, TKsRootStatStruct& Record);
    void PutRootStats(const TKsRootStatStruct& Record, int64_t RootID, int64_t BackupID);
    void DeleteRootStats(int64_t RootID);
    void DeleteRootStatsOfBackup(int64_t BackupID);

    bool GetValidator(int64_t ValidatorID, TKsValidatorStruct& Record);
    void PutValidator(const TKsValidatorStruct& Record);
    void DeleteValidator(int64_t ValidatorID);
    // The validators whose BackupID is the backup (those bound to a root keep theirs, 0).
    void DeleteValidatorsOfBackup(int64_t BackupID);

    bool GetFilter(int64_t FilterID, TKsValidatorFilterStruct& Record);
    // BackupID is kept beside the record, for DeleteFiltersOfBackup.
    void PutFilter(const TKsValidatorFilterStruct& Record, int64_t BackupID);
    void DeleteFilter(int64_t FilterID);
    void DeleteFiltersOfBackup(int64_t BackupID);

    bool GetRoot(int64_t RootID, TKsRootOfBackupStruct& Record);
    void PutRoot(const TKsRootOfBackupStruct& Record);
    void DeleteRoot(int64_t RootID);
    void DeleteRootsOfBackup(int64_t BackupID);

    bool GetProgram(int64_t ProgramID, TKsBackupProgramStruct& Record);
    void PutProgram(const TKsBackupProgramStruct& Record);
    void DeleteProgram(int64_t ProgramID);
    void DeleteProgramsOfBackup(int64_t BackupID);

    // The users' backup lists: ids in the order they were added, without duplicates.
    // kKsUserNotCached, kKsUserHasBackup or kKsUserLacksBackup.
    int CheckUserBackup(int64_t BackupID, int64_t UserID);
    // The user's list; an empty one and false when the user is not cached.
    bool GetUserBackups(int64_t UserID, TKsIdentArray& BackupIDs);
    // A cached user gets each id not yet in its list; an absent one gets a new entry with the
    // ids when AddIfMissing, else nothing happens.
    void PutUserBackups(const TKsIdentArray& BackupIDs, bool AddIfMissing, int64_t UserID);
    // Only a cached user gets the id.
    void AddBackupToUser(int64_t BackupID, int64_t UserID);
    void RemoveBackupFromUser(int64_t BackupID, int64_t UserID);
    void RemoveBackupFromAllUsers(int64_t BackupID);
    void DeleteUserBackups(int64_t UserID);

    // The lists themselves, for the checks of their bookkeeping.
    TKsBackupInfosCacheList& BackupInfos() { return FBackupInfos; }
    TKsBackupExInfosCacheList& BackupExInfos() { return FBackupExInfos; }
    TKsBackupRootStatsCacheList& RootStats() { return FRootStats; }
    TKsValidatorsCacheList& Validators() { return FValidators; }
    TKsFilterCacheList& Filters() { return FFilters; }
    TKsRootCacheList& Roots() { return FRoots; }
    TKsAssociationCacheContainerList& UserBackups() { return FUserBackups; }
    TKsProgramsCacheList& Programs() { return FPrograms; }

private:
    TKsBackupInfosCacheList FBackupInfos;
    TKsBackupExInfosCacheList FBackupExInfos;
    TKsBackupRootStatsCacheList FRootStats;
    TKsValidatorsCacheList FValidators;
    TKsFilterCacheList FFilters;
    TKsRootCacheList FRoots;
    TKsAssociationCacheContainerList FUserBackups{false};
    TKsProgramsCacheList FPrograms;
};
