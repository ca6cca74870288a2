#pragma once
// The server's catalog driver: the database driver plus the catalog operations, each a fixed
// statement (or a short run of them) over the catalog schema, reading rows into the flat
// records of the protocol and sharing the server-wide catalog cache.
//
// Conventions every operation follows:
// - Locking: a public operation holds the driver's operation lock (Lock ... Unlock, released
//   on every exit). The lock is re-entrant, so operations call each other. An operation named
//   ...NoLock is the same work for a caller that holds the lock already; the helpers (Read...,
//   the per-row readers) take no lock and are for callers that hold it.
// - Single-row reads do not test for a missing row unless said so; callers test existence
//   first (the ...Exists operations). A NULL column reads as 0, empty text or false.
// - Text read into a record's character field is cut to the field's capacity less one.
// - Record dates are local-clock seconds since 1970; catalog date-times are converted with
//   DateTimeToLocalSeconds and LocalSecondsToDateTime (ksClock), with no zone conversion.
// - Lists start empty and keep the order of their statement.
// - The per-id reads of backups, extended backup records, roots, validators, filters and
//   programs, the users' backup lists and the root statistics ask the cache first and fill it
//   on a miss; operations that change such a row put the new record or drop the cached one.
// - Inserts draw their id from the table's generator ("GEN_" + table) while they hold the lock.
// - Database errors pass to the caller unchanged (after the lock is released) unless an
//   operation says otherwise; no operation retries or ends the database transaction.
// - Rows marked for later deletion carry the driver's OwnerId.
//
// Lock order: a driver's operation lock may be held while a cache list's lock is taken, never
// the reverse (the cache calls nothing back).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksCacheEngine.h"
#include "ksDbDriver.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

// Backup ids of an account.
using TKsArrayOfBackupIDs = std::vector<int64_t>;

class TKsServerDbDriver : public TKsDbDriver {
public:
    // The driver owns its connection; CacheEngine is shared by every driver of the server and
    // must outlive them.
    TKsServerDbDriver(TKsCacheEngine& CacheEngine, const std::string& ClientLibrary, int64_t OwnerId,
                      const TKsDBSettings& Settings);

    TKsCacheEngine& CacheEngine() { return FCacheEngine; }

    // ---- Existence tests: one SELECT COUNT each, true when the count is exactly 1 (the pair
    // test: above 0). The NoLock forms answer false when the statement fails (but
    // BackupExecExistsNoLock lets the error pass). The tests of cached records answer true
    // when the cache holds the record.
    bool BackupExists(int64_t BackupID);
    bool BackupExistsNoLock(int64_t BackupID);
    bool UserExists(int64_t UserID);
    bool UserExistsNoLock(int64_t UserID);
    bool AssociationExists(int64_t AssocID);
    bool AssociationExistsNoLock(int64_t AssocID);
    bool RootExists(int64_t RootID);
    bool RootExistsNoLock(int64_t RootID);
    bool GroupExists(int64_t GroupID);
    bool GroupExistsNoLock(int64_t GroupID);
    bool AccountExists(int64_t AccountID);
    bool AccountExistsNoLock(int64_t AccountID);
    bool TimeRangeExists(int64_t TimeRangeID);
    bool TimeRangeExistsNoLock(int64_t TimeRangeID);
    bool FilterExists(int64_t FilterID);
    bool FilterExistsNoLock(int64_t FilterID);
    bool ValidatorExists(int64_t ValidatorID);
    bool ValidatorExistsNoLock(int64_t ValidatorID);
    bool ProgramExists(int64_t ProgramID);
    bool ProgramExistsNoLock(int64_t ProgramID);
    bool FileIDExists(int64_t FileID);
    bool FileIDExistsNoLock(int64_t FileID);
    bool VersionExists(int64_t VersionID);
    bool VersionExistsNoLock(int64_t VersionID);
    // False when two groups carry the name (the count is 2).
    bool GroupNameExists(const std::string& GroupName);
    bool GroupNameExistsNoLock(const std::string& GroupName);
    // True for any number of association rows of the pair.
    bool UserBackupPairExists(int64_t UserID, int64_t BackupID);
    bool UserBackupPairExistsNoLock(int64_t UserID, int64_t BackupID);
    bool BackupExecExists(int64_t EventID);
    bool BackupExecExistsNoLock(int64_t EventID);
    // Under the lock; errors pass.
    bool RootOfBackupExists(int64_t RootID, int64_t BackupID);
    bool FileBelongsToBackup(int64_t FileID, int64_t BackupID);
    bool VersionBelongsToBackup(int64_t VersionID, int64_t BackupID);

    // ---- Counts, under the lock; errors pass.
    int32_t CountRootsOfBackup(int64_t BackupID);
    int32_t CountBackupsOfUser(int64_t UserID);
    int32_t CountUsers();
    // The validators bound to the backup and to its roots; 0 for an id that names no backup
    // (0 or negative), without a statement.
    int32_t CountValidatorsOfBackup(int64_t BackupID);
    int32_t CountFilesOfBackup(int64_t BackupID);
    int32_t CountFiltersOfValidator(int64_t ValidatorID);
    int32_t CountTimeRangesOfUser(int64_t UserID);
    int32_t CountProgramsOfBackup(int64_t BackupID);

    // ---- Backups (catalog rows of TBACKUPS).

    // Helper. The cached record when present; else the row, then cached. Never raises: a
    // backup that cannot be read leaves the fields read before the failure (the id once the
    // statement ran; the rest zero) and is not cached.
    void ReadBackupInfo(TKsBackupStruct& Record, int64_t BackupID);
    void GetBackupInfo(TKsBackupStruct& Record, int64_t BackupID);
    // Every backup, by name.
    void GetAllBackups(TKsBackupStructs& List);
    // The user's backups, in the order of the user's (cached) backup list.
    void GetBackupsOfUser(TKsBackupStructs& List, int64_t UserID);
    // Inserts the backup in the default storage account of the user's group (whatever the
    // record's AccountID), empty and succeeded, with storage version 0; the new id. The cache
    // gets the record as stored.
    int64_t AddBackup(const TKsBackupStruct& Record, int64_t UserID);
    int64_t AddBackupNoLock(const TKsBackupStruct& Record, int64_t UserID);
    // Writes the record's settings, account and name (not Cleared, BackupSucceeded, the flag
    // word or ProviderStorageOptions) and drops the cached record.
    void UpdateBackup(const TKsBackupStruct& Record);
    void UpdateBackupNoLock(const TKsBackupStruct& Record);
    // Deletes the backup's validators and their filters (of the backup and of its roots), its
    // programs, roots and associations, then the backup row, dropping all of them from the
    // cache. Files, versions and backup versions must be gone already; operation records stay.
    void DeleteBackup(int64_t BackupID);
    // Single-column updates. SetBackupReadOnly and SetBackupFlags drop the cached record; the
    // others leave the cache to their callers.
    void SetBackupReadOnly(bool ReadOnly, int64_t BackupID);
    void SetBackupFlags(uint32_t Flags, int64_t BackupID);
    uint32_t GetBackupFlags(int64_t BackupID);
    void SetBackupSucceeded(bool Succeeded, int64_t BackupID);
    void SetBackupEmpty(bool Empty, int64_t BackupID);
    void SetBackupPlatform(uint8_t Platform, int64_t BackupID);
    // Clear one bit of the storage options when it is set (no write otherwise), keeping the
    // other bits as they are now in the row: kStorageOptionNeverRun (0x400) and
    // kStorageOptionContentExportPending (0x40).
    void ClearStorageOption400(int64_t BackupID);
    void ClearStorageOption40(int64_t BackupID);
    // The root of the backup's storage account.
    std::string GetBackupAccountPath(int64_t BackupID);
    void GetBackupsOfAccount(int64_t AccountID, TKsArrayOfBackupIDs& IDs);
    // The distinct compression (Kind 0) or cipher (Kind 1) names among the backup's versions,
    // an empty name for versions stored without. Any other kind: an empty list, no statement.
    void GetBackupAlgorithms(int Kind, TKsAlgoInfosArray& List, int64_t BackupID);
    // One user's view of one backup: rights, last run, statistics, algorithm flags. Cached;
    // InUse stays as the caller's record has it.
    void GetBackupInfoEx(TKsBackupExStruct& Ext, int64_t UserID, int64_t BackupID);
    // Helpers of GetBackupInfoEx. The association row must exist.
    void ReadUserBackupRights(TKsBackupExStruct& Ext, int64_t UserID, int64_t BackupID);
    void GetBackupAlgoFlags(bool& HasCompressedFiles, bool& HasEncryptedFiles, int64_t BackupID);

    // ---- Roots.

    // Helper. The cached root when present; else the row with BackupID as given, then cached.
    void ReadRoot(TKsRootOfBackupStruct& Record, int64_t RootID, int64_t BackupID);
    void GetRoot(TKsRootOfBackupStruct& Record, int64_t RootID, int64_t BackupID);
    // The backup's roots by local path. ReadRootsOfBackup is the helper.
    void ReadRootsOfBackup(TKsRootsOfBackupStructs& List, int64_t BackupID);
    void GetRootsOfBackup(TKsRootsOfBackupStructs& List, int64_t BackupID);
    // Inserts the root and caches it; the new id.
    int64_t AddRoot(const TKsRootOfBackupStruct& Record);
    // Path, recursion and class (never the backup); the record is cached as given.
    void UpdateRoot(const TKsRootOfBackupStruct& Record);
    // The root row only (its files must be gone); false instead of an error.
    bool DeleteRoot(int64_t RootID);
    // From the cache without the lock when the root is cached.
    int64_t GetBackupOfRoot(int64_t RootID);
    std::string GetRootPath(int64_t RootID);

    // ---- Content statistics: complete (PV 0) and partial (PV 1) versions of a root's files,
    // marked and ended ones included.

    // Helper. The cached statistics unless Force; else read and (re)cached.
    void ReadRootStats(TKsRootStatStruct& Stats, bool Force, int64_t RootID, int64_t BackupID);
    void GetRootStats(TKsRootStatStruct& Stats, int64_t RootID, int64_t BackupID);
    // Sums of the statistics of the backup's roots. SumBackupRootStats is the helper.
    void SumBackupRootStats(TKsContentCounters& Complete, TKsContentCounters& Partial, int64_t BackupID);
    void GetBackupStats(TKsContentCounters& Complete, TKsContentCounters& Partial, int64_t BackupID);
    // Sums over the roots of every backup associated with the user.
    void GetUserUsage(bool Force, TKsRootStatStruct& Stats, int64_t UserID);
    // What the quotas count of GetUserUsage(true): the versions, complete and partial, and the
    // sum of their sizes (Complete plus Partial of its VersionCount and TotalSize), from the
    // usage row the catalog keeps for each root (TROOTUSAGE), one per root of the user's
    // backups. Past the cache, which it leaves as it is. Writes the transaction's own usage
    // changes first (WriteRootUsage), so that they count.
    void GetUserQuotaUsage(int64_t UserID, int64_t& Versions, int64_t& Bytes);
    // GetUserUsage(true) of every user with at least one root, in two queries whatever the
    // count of users and roots (one scan of the versions), each root's statistics cached as
    // GetUserUsage caches them. Users without roots are absent: their usage is zero.
    void GetUsageOfAllUsers(std::map<int64_t, TKsRootStatStruct>& Usage);

    // ---- Storage accounts (ID, Name and Path filled; the other fields zero).

    // Helper: the current row.
    void ReadAccountRow(TKsStorageAccountStruct& Record);
    // Every account, by name.
    void GetAccounts(TKsStorageAccountStructs& List);
    void ReadAccount(TKsStorageAccountStruct& Record, int64_t AccountID);
    void GetAccount(TKsStorageAccountStruct& Record, int64_t AccountID);
    int64_t AddAccount(const TKsStorageAccountStruct& Record);
    void UpdateAccount(const TKsStorageAccountStruct& Record);
    // False, deleting nothing, while a backup or a group's default names the account.
    bool DeleteAccount(int64_t AccountID);

    // ---- Users (Connected is not filled here).

    // Helper: the user's row, group name included.
    void ReadUser(TKsUserStruct& Record, int64_t UserID);
    // The group's members, by name.
    void GetUsersOfGroup(TKsUserStructs& List, int64_t GroupID);
    // Inserts the user (mode 0); the new id.
    int64_t AddUser(const TKsUserStruct& Record);
    // Every column of the record but the mode.
    void UpdateUser(const TKsUserStruct& Record);
    // False while the user has associations. Otherwise deletes the user's time ranges and the
    // user, and true. The cached backup list of the user is dropped in both cases.
    bool DeleteUser(int64_t UserID);
    void SetUserLastIP(const std::string& LastIP, int64_t UserID);
    void SetUserServerPort(int32_t Port, int64_t UserID);
    void SetUserGraceStartDate(TDateTime Date, int64_t UserID);
    // Helper: the limits and grace values; the usage fields stay as they are.
    void ReadUserQuotas(TKsUserQuotasStruct& Quotas, int64_t UserID);
    void GetUserQuotas(TKsUserQuotasStruct& Quotas, int64_t UserID);
    // The first user of that name in the group; false when none.
    bool FindUserInGroup(const std::string& UserName, int64_t& UserID, int64_t GroupID);

    // ---- Groups.

    // Helper: the group's row.
    void ReadGroup(TKsGroupStruct& Record, int64_t GroupID);
    void GetGroup(TKsGroupStruct& Record, int64_t GroupID);
    // Every group, by name.
    void GetGroups(TKsGroupStructs& List);
    int64_t AddGroup(const TKsGroupStruct& Record);
    void UpdateGroup(const TKsGroupStruct& Record);
    // False while the group has members; else deletes it and true.
    bool DeleteGroup(int64_t GroupID);
    // The first group of that name; false when none.
    bool FindGroupByName(const std::string& GroupName, int64_t& GroupID);
    // Helpers: the default storage account and rights mask of the user's group (0 when the
    // user or the group row is missing).
    int64_t GetUserDefaultAccount(int64_t UserID);
    int32_t GetUserDefaultRightsMask(int64_t UserID);

    // ---- User-backup associations. Rights are the transaction kinds: 0 backup, 1 restore,
    // 2 reinitialise and 3 delete (both need the clear right).

    // False when no row pairs them or Right is not a transaction kind.
    bool HasBackupRight(int Right, int64_t BackupID, int64_t UserID);
    // The ownership test: from the user's cached backup list (read and cached on the first
    // question about the user); a backup missing from the cached list is looked for in the
    // catalog again. False instead of an error.
    bool IsBackupOfUser(int64_t BackupID, int64_t UserID);
    // The backup's owner: the user of its oldest association, the one made with the backup
    // for the user it was created for; -1 when the backup has no association.
    int64_t GetBackupOwner(int64_t BackupID);
    // Helper: the backups associated with the user, in the database's order.
    void ReadBackupIDsOfUser(TKsIdentArray& BackupIDs, int64_t UserID);
    void GetUsersOfBackup(TKsIdentArray& UserIDs, int64_t BackupID);
    // Inserts an association (last backup: now on the database's clock); with
    // UseGroupDefaults the rights come from the mask of the user's group (8 backup, 4 restore,
    // 2 clear). A cached user's backup list gets the backup. The new id.
    int64_t AddUserBackupAssociation(bool UseGroupDefaults, bool CanBackup, bool CanRestore, bool CanClear,
                                     int64_t BackupID, int64_t UserID);
    void GetBackupAssociations(TKsUsersBackupsAssociations& List, int64_t BackupID);
    void GetAssociationBackup(int64_t& BackupID, int64_t AssociationID);
    // BackupID is the association's backup (GetAssociationBackup). False instead of an error.
    bool DeleteUserBackupAssociation(int64_t BackupID, int64_t AssociationID);
    // Moves or changes the association, keeping the cached backup lists of both users right.
    void UpdateUserBackupAssociation(const TKsUserBackupAssociationStruct& Record);
    void SetLastBackupDate(int64_t UserID, int64_t BackupID, TDateTime ClientDate);

    // ---- Time ranges (dates as local-clock seconds in the records).

    // Helper: the current row.
    void ReadTimeRangeRow(TKsTimeRangeStruct& Record);
    void ReadTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID);
    void GetTimeRangesOfUser(TKsTimeRangeStructs& List, int64_t UserID);
    // Every user's rows in one query, each user's by id; users without rows are absent.
    void GetTimeRangesOfAllUsers(std::map<int64_t, TKsTimeRangeStructs>& Lists);
    int64_t AddTimeRange(const TKsTimeRangeStruct& Record);
    int64_t AddTimeRangeNoLock(const TKsTimeRangeStruct& Record);
    void UpdateTimeRange(const TKsTimeRangeStruct& Record);
    void UpdateTimeRangeNoLock(const TKsTimeRangeStruct& Record);
    // False instead of an error.
    bool DeleteTimeRange(int64_t TimeRangeID);
    void GetTimeRangeUser(int64_t& UserID, int64_t TimeRangeID);

    // ---- Validators (file filters of a backup, or of one root), their filter strings, and
    // the programs run around a backup. All three are cached.

    // Helper. The cached validator, else its row, then cached.
    void ReadValidator(TKsValidatorStruct& Record, int64_t ValidatorID);
    // The validators of the backup and of all its roots.
    void GetValidatorsOfBackup(TKsValidatorStructs& List, int64_t BackupID);
    int64_t AddValidator(const TKsValidatorStruct& Record);
    void UpdateValidator(const TKsValidatorStruct& Record);
    // False while the validator has filters.
    bool DeleteValidator(int64_t ValidatorID);
    // The backup of the validator, or of its root when it is bound to a root.
    void GetValidatorBackup(int64_t& BackupID, int64_t ValidatorID);

    // Helper. The cached filter, else its row, then cached with BackupID.
    void ReadFilter(TKsValidatorFilterStruct& Record, int64_t FilterID, int64_t BackupID);
    void GetFiltersOfValidator(TKsValidatorFilterStructs& List, int64_t ValidatorID, int64_t BackupID);
    // Not cached until first read.
    int64_t AddFilter(const TKsValidatorFilterStruct& Record);
    void UpdateFilter(const TKsValidatorFilterStruct& Record, int64_t BackupID);
    // False instead of an error.
    bool DeleteFilter(int64_t FilterID);
    void GetFilterValidator(int64_t& ValidatorID, int64_t FilterID);

    // Helper: the current row.
    void ReadProgramRow(TKsBackupProgramStruct& Record);
    void GetProgramsOfBackup(TKsBackupProgramStructs& List, int64_t BackupID);
    int64_t AddProgram(const TKsBackupProgramStruct& Record);
    // Never moves the program to another backup.
    void UpdateProgram(const TKsBackupProgramStruct& Record);
    // False instead of an error.
    bool DeleteProgram(int64_t ProgramID);
    void GetProgramBackup(int64_t& BackupID, int64_t ProgramID);

protected:
    // Runs Sql (a SELECT ... AS CNT) with one 64-bit parameter and returns CNT. No lock.
    int32_t ReadCount(const char* Sql, const char* Param, int64_t Value);
    // The same with two 64-bit parameters.
    int32_t ReadCount(const char* Sql, const char* Param1, int64_t Value1, const char* Param2, int64_t Value2);
    // ReadCount == 1, false when the statement fails.
    bool CountIsOneNoLock(const char* Sql, const char* Param, int64_t Value);
    // Runs Sql with one 64-bit parameter under the lock (a write).
    void ExecuteWithId(const char* Sql, const char* Param, int64_t Value);
    // The BACKUPID of row Id of Table as stored (roots and programs never move to another
    // backup, whatever a record says); false when the row is gone. Caller holds the lock.
    bool ReadStoredBackupId(const char* Table, int64_t Id, int64_t& BackupID);

private:
    TKsCacheEngine& FCacheEngine;
};
