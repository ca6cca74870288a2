/*
 * Forwards each catalog cache operation to one of eight keyed lists, choosing the key and the
 * backup id stored beside the record. That second id lets a whole backup's entries be dropped
 * without knowing their own keys. No call here cascades: dropping a backup's record leaves its
 * roots, validators and other entries until their own drops are called. The users' backup lists
 * differ, since their record is itself an array of ids, edited in place under the list's lock.
 */
#include "ksCacheEngine.h"

#include <algorithm>

namespace {

bool Holds(const TKsIdentArray& IDs, int64_t ID)
{
    return std::find(IDs.begin(), IDs.end(), ID) != IDs.end();
}

void RemoveID(TKsIdentArray& IDs, int64_t ID)
{
    // Keeps the order of the remaining ids: removing 9 from 4, 9, 6 leaves 4, 6. An absent id
    // changes nothing.
    IDs.erase(std::remove(IDs.begin(), IDs.end(), ID), IDs.end());
}

} // namespace

void TKsCacheEngine::Clear()
{
    // The lists are emptied one by one, so another thread can refill an early one before the last
    // is cleared.
    FBackupInfos.Clear();
    FBackupExInfos.Clear();
    FRootStats.Clear();
    FValidators.Clear();
    FFilters.Clear();
    FRoots.Clear();
    FUserBackups.Clear();
    FPrograms.Clear();
}

// ---- Backups

bool TKsCacheEngine::GetBackupInfo(int64_t BackupID, TKsBackupStruct& Record)
{
    return FBackupInfos.Get(BackupID, Record);
}

void TKsCacheEngine::PutBackupInfo(const TKsBackupStruct& Record)
{
    FBackupInfos.Put(Record.ID, Record.ID, Record);
}

void TKsCacheEngine::DeleteBackupInfo(int64_t BackupID)
{
    FBackupInfos.Delete(BackupID);
}

// ---- Extended backup records

bool TKsCacheEngine::GetBackupExInfo(int64_t BackupID, int64_t UserID, TKsBackupExStruct& Record)
{
    // The key puts the user first, the reverse of the parameters: backup 7 for user 2 is looked up
    // as {2, 7}.
    return FBackupExInfos.Get({UserID, BackupID}, Record);
}

void TKsCacheEngine::PutBackupExInfo(const TKsBackupExStruct& Record, int64_t BackupID, int64_t UserID)
{
    FBackupExInfos.Put({UserID, BackupID}, BackupID, Record);
}

void TKsCacheEngine::DeleteBackupExInfo(int64_t BackupID, int64_t UserID)
{
    FBackupExInfos.Delete({UserID, BackupID});
}

void TKsCacheEngine::DeleteBackupExInfosOfBackup(int64_t BackupID)
{
    // Keys sort by user, so one backup's entries lie scattered; the second key finds them by a
    // scan of the whole list.
    FBackupExInfos.DeleteOfBackup(BackupID);
}

// ---- Root statistics

bool TKsCacheEngine::GetRootStats(int64_t RootID, TKsRootStatStruct& Record)
{
    return FRootStats.Get(RootID, Record);
}

void TKsCacheEngine::PutRootStats(const TKsRootStatStruct& Record, int64_t RootID, int64_t BackupID)
{
    FRootStats.Put(RootID, BackupID, Record);
}

void TKsCacheEngine::DeleteRootStats(int64_t RootID)
{
    FRootStats.Delete(RootID);
}

void TKsCacheEngine::DeleteRootStatsOfBackup(int64_t BackupID)
{
    FRootStats.DeleteOfBackup(BackupID);
}

// ---- Validators

bool TKsCacheEngine::GetValidator(int64_t ValidatorID, TKsValidatorStruct& Record)
{
    return FValidators.Get(ValidatorID, Record);
}

void TKsCacheEngine::PutValidator(const TKsValidatorStruct& Record)
{
    FValidators.Put(Record.ID, Record.BackupID, Record);
}

void TKsCacheEngine::DeleteValidator(int64_t ValidatorID)
{
    FValidators.Delete(ValidatorID);
}

void TKsCacheEngine::DeleteValidatorsOfBackup(int64_t BackupID)
{
    FValidators.DeleteOfBackup(BackupID);
}

// ---- Filters

bool TKsCacheEngine::GetFilter(int64_t FilterID, TKsValidatorFilterStruct& Record)
{
    return FFilters.Get(FilterID, Record);
}

void TKsCacheEngine::PutFilter(const TKsValidatorFilterStruct& Record, int64_t BackupID)
{
    FFilters.Put(Record.ID, BackupID, Record);
}

void TKsCacheEngine::DeleteFilter(int64_t FilterID)
{
    FFilters.Delete(FilterID);
}

void TKsCacheEngine::DeleteFiltersOfBackup(int64_t BackupID)
{
    FFilters.DeleteOfBackup(BackupID);
}

// ---- Roots

bool TKsCacheEngine::GetRoot(int64_t RootID, TKsRootOfBackupStruct& Record)
{
    return FRoots.Get(RootID, Record);
}

void TKsCacheEngine::PutRoot(const TKsRootOfBackupStruct& Record)
{
    // Putting a cached root again also replaces its second key, so a changed BackupID moves it to
    // the other backup's drops.
    FRoots.Put(Record.ID, Record.BackupID, Record);
}

void TKsCacheEngine::DeleteRoot(int64_t RootID)
{
    FRoots.Delete(RootID);
}

void TKsCacheEngine::DeleteRootsOfBackup(int64_t BackupID)
{
    FRoots.DeleteOfBackup(BackupID);
}

// ---- Programs

bool TKsCacheEngine::GetProgram(int64_t ProgramID, TKsBackupProgramStruct& Record)
{
    return FPrograms.Get(ProgramID, Record);
}

void TKsCacheEngine::PutProgram(const TKsBackupProgramStruct& Record)
{
    FPrograms.Put(Record.ID, Record.BackupID, Record);
}

void TKsCacheEngine::DeleteProgram(int64_t ProgramID)
{
    FPrograms.Delete(ProgramID);
}

void TKsCacheEngine::DeleteProgramsOfBackup(int64_t BackupID)
{
    FPrograms.DeleteOfBackup(BackupID);
}

// ---- Backup lists of the users

int TKsCacheEngine::CheckUserBackup(int64_t BackupID, int64_t UserID)
{
    bool holds = false;
    // A cached but empty list answers kKsUserLacksBackup; only a missing entry answers
    // kKsUserNotCached.
    if (!FUserBackups.Inspect(UserID, [&](const TKsIdentArray& IDs) { holds = Holds(IDs, BackupID); })) {
        return kKsUserNotCached;
    }
    return holds ? kKsUserHasBackup : kKsUserLacksBackup;
}

bool TKsCacheEngine::GetUserBackups(int64_t UserID, TKsIdentArray& BackupIDs)
{
    // A failed Get leaves its output untouched, so ids from an earlier call would otherwise
    // remain.
    BackupIDs.clear();
    return FUserBackups.Get(UserID, BackupIDs);
}

void TKsCacheEngine::PutUserBackups(const TKsIdentArray& BackupIDs, bool AddIfMissing, int64_t UserID)
{
    // A new entry keeps the ids in their order, without duplicates, like an extended one.
    TKsIdentArray initial;
    for (int64_t id : BackupIDs) {
        if (!Holds(initial, id)) {
            initial.push_back(id);
        }
    }
    // Lookup and change happen under one lock, so concurrent additions are not lost. With 5, 3
    // cached, putting 3, 7, 7 gives 5, 3, 7; with no entry and AddIfMissing, it stores 3, 7.
    FUserBackups.Modify(UserID, 0, AddIfMissing, initial, [&](TKsIdentArray& IDs) {
        for (int64_t id : BackupIDs) {
            if (!Holds(IDs, id)) {
                IDs.push_back(id);
            }
        }
    });
}

void TKsCacheEngine::AddBackupToUser(int64_t BackupID, int64_t UserID)
{
    // Never creates an entry: a list holding just this id would make CheckUserBackup deny the
    // user's other backups.
    PutUserBackups(TKsIdentArray{BackupID}, false, UserID);
}

void TKsCacheEngine::RemoveBackupFromUser(int64_t BackupID, int64_t UserID)
{
    // Removing the last id leaves an empty entry, so the user still counts as cached.
    FUserBackups.Modify(UserID, 0, false, {}, [&](TKsIdentArray& IDs) { RemoveID(IDs, BackupID); });
}

void TKsCacheEngine::RemoveBackupFromAllUsers(int64_t BackupID)
{
    // These entries are stored with second key 0, so DeleteOfBackup cannot find them by backup;
    // each list is searched instead.
    FUserBackups.UpdateAll([&](TKsIdentArray& IDs) { RemoveID(IDs, BackupID); });
}

void TKsCacheEngine::DeleteUserBackups(int64_t UserID)
{
    // Drops the entry itself, so the next check reports the user as not cached rather than lacking
    // the backup.
    FUserBackups.Delete(UserID);
}
