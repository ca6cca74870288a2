/*
 * Answers existence, ownership and counting questions about the backup catalog with small SQL
 * queries, and supplies the shared steps for running them. A query is built up in the driver
 * itself: SQL text, then parameters, then open, then read. That state is shared, so the sequence
 * has to run under the driver's operation lock. Methods ending in NoLock leave the locking to
 * their caller, and their public twins take the lock and delegate. Some tests ask the cache engine
 * first and go to the database only on a miss.
 */
#include "ksKestrumDbDriver.h"

#include <exception>

TKsServerDbDriver::TKsServerDbDriver(TKsCacheEngine& CacheEngine, const std::string& ClientLibrary, int64_t OwnerId,
                                     const TKsDBSettings& Settings)
    : TKsDbDriver(Settings, OwnerId, ClientLibrary, nullptr), FCacheEngine(CacheEngine)
{
}

// ---------------------------------------------------------------------------------------------
// Shared steps

int32_t TKsServerDbDriver::ReadCount(const char* Sql, const char* Param, int64_t Value)
{
    // These four calls work on the driver's one current query, so the caller must already hold the
    // operation lock; otherwise another thread could replace the SQL or the result between two
    // steps. The SQL has to name its result column CNT. No end-of-data check is needed, because an
    // aggregate COUNT without GROUP BY yields one row even when nothing matches.
    SetSQL(Sql);
    SetParamInt64(Param, Value);
    Open();
    return GetFieldInteger("CNT");
}

// Variant for queries with two conditions; the same rules on locking and on the CNT column apply.
int32_t TKsServerDbDriver::ReadCount(const char* Sql, const char* Param1, int64_t Value1, const char* Param2,
                                     int64_t Value2)
{
    SetSQL(Sql);
    SetParamInt64(Param1, Value1);
    SetParamInt64(Param2, Value2);
    Open();
    return GetFieldInteger("CNT");
}

bool TKsServerDbDriver::CountIsOneNoLock(const char* Sql, const char* Param, int64_t Value)
{
    // A database error is turned into false, so false means either that the count was not one or
    // that the query failed. It does not prove that the row is absent. Counts of 0 and 2 both give
    // false.
    try {
        return ReadCount(Sql, Param, Value) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

// Takes the lock itself, unlike the helpers around it, and lets errors from the statement reach
// the caller. Sql must contain a placeholder with the name given in Param.
void TKsServerDbDriver::ExecuteWithId(const char* Sql, const char* Param, int64_t Value)
{
    TKsDbOperationGuard lock(*this);
    SetSQL(Sql);
    SetParamInt64(Param, Value);
    Execute();
}

// Takes no lock, so the caller must hold it while this runs. BackupID is written only when a row
// is found; on false it keeps whatever the caller had put there. The table name is formatted into
// the text because SQL parameters can stand for values but not for table names.
bool TKsServerDbDriver::ReadStoredBackupId(const char* Table, int64_t Id, int64_t& BackupID)
{
    // Table is always one of the driver's own names, never outside text.
    SetSQL(Format("SELECT BACKUPID FROM %s WHERE ID=:ID", Table));
    SetParamInt64("ID", Id);
    Open();
    if (Eof()) {
        return false;
    }
    BackupID = GetFieldInt64("BACKUPID");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Existence tests

namespace {

// Runs a NoLock test under the driver's operation lock.
template <typename TTest>
bool Locked(TKsServerDbDriver& Driver, TTest&& Test)
{
    // The guard is a local, so it outlives the call to Test and is released on return or when an
    // exception leaves. The query and the reading of its result therefore both happen inside the
    // lock.
    TKsDbOperationGuard lock(Driver);
    return Test();
}

} // namespace

bool TKsServerDbDriver::BackupExistsNoLock(int64_t BackupID)
{
    TKsBackupStruct cached;
    // A cache hit settles the question without a query; the structure that gets filled is thrown
    // away. A miss proves nothing, so the database has the final word.
    if (FCacheEngine.GetBackupInfo(BackupID, cached)) {
        return true;
    }
    return CountIsOneNoLock("SELECT COUNT(ID) AS CNT FROM TBACKUPS WHERE ID=:BackupID", "BackupID", BackupID);
}

bool TKsServerDbDriver::BackupExists(int64_t BackupID)
{
    return Locked(*this, [&] { return BackupExistsNoLock(BackupID); });
}

bool TKsServerDbDriver::UserExistsNoLock(int64_t UserID)
{
    // There is no cache lookup here, so each call costs a query.
    return CountIsOneNoLock("SELECT COUNT(ID) AS CNT FROM TUSERS WHERE ID=:AUserID", "AUserID", UserID);
}

bool TKsServerDbDriver::UserExists(int64_t UserID)
{
    return Locked(*this, [&] { return UserExistsNoLock(UserID); });
}

bool TKsServerDbDriver::AssociationExistsNoLock(int64_t AssocID)
{
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TUSERSBACKUPS WHERE ID=:AAssocID", "AAssocID", AssocID);
}

bool TKsServerDbDriver::AssociationExists(int64_t AssocID)
{
    return Locked(*this, [&] { return AssociationExistsNoLock(AssocID); });
}

bool TKsServerDbDriver::RootExistsNoLock(int64_t RootID)
{
    TKsRootOfBackupStruct cached;
    // Same order as for backups: a hit in the cache is enough, a miss falls through to the table.
    if (FCacheEngine.GetRoot(RootID, cached)) {
        return true;
    }
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TROOTS WHERE ID=:RootID", "RootID", RootID);
}

bool TKsServerDbDriver::RootExists(int64_t RootID)
{
    return Locked(*this, [&] { return RootExistsNoLock(RootID); });
}

bool TKsServerDbDriver::GroupExistsNoLock(int64_t GroupID)
{
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TUSERSGROUPS WHERE ID=:GroupID", "GroupID", GroupID);
}

bool TKsServerDbDriver::GroupExists(int64_t GroupID)
{
    return Locked(*this, [&] { return GroupExistsNoLock(GroupID); });
}

bool TKsServerDbDriver::AccountExistsNoLock(int64_t AccountID)
{
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TACCOUNTS WHERE ID=:AccountID", "AccountID", AccountID);
}

bool TKsServerDbDriver::AccountExists(int64_t AccountID)
{
    return Locked(*this, [&] { return AccountExistsNoLock(AccountID); });
}

bool TKsServerDbDriver::TimeRangeExistsNoLock(int64_t TimeRangeID)
{
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TTIMERANGES WHERE ID=:TimeRangeID", "TimeRangeID",
                            TimeRangeID);
}

bool TKsServerDbDriver::TimeRangeExists(int64_t TimeRangeID)
{
    return Locked(*this, [&] { return TimeRangeExistsNoLock(TimeRangeID); });
}

bool TKsServerDbDriver::FilterExistsNoLock(int64_t FilterID)
{
    TKsValidatorFilterStruct cached;
    if (FCacheEngine.GetFilter(FilterID, cached)) {
        return true;
    }
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TVALIDATORSFILTERS WHERE ID=:FilterID", "FilterID", FilterID);
}

bool TKsServerDbDriver::FilterExists(int64_t FilterID)
{
    return Locked(*this, [&] { return FilterExistsNoLock(FilterID); });
}

bool TKsServerDbDriver::ValidatorExistsNoLock(int64_t ValidatorID)
{
    TKsValidatorStruct cached;
    if (FCacheEngine.GetValidator(ValidatorID, cached)) {
        return true;
    }
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TVALIDATORS WHERE ID=:ValidatorID", "ValidatorID",
                            ValidatorID);
}

bool TKsServerDbDriver::ValidatorExists(int64_t ValidatorID)
{
    return Locked(*this, [&] { return ValidatorExistsNoLock(ValidatorID); });
}

bool TKsServerDbDriver::ProgramExistsNoLock(int64_t ProgramID)
{
    TKsBackupProgramStruct cached;
    if (FCacheEngine.GetProgram(ProgramID, cached)) {
        return true;
    }
    return CountIsOneNoLock("SELECT COUNT(ID) AS CNT FROM TBACKUPPROGRAMS WHERE ID=:ProgramID", "ProgramID", ProgramID);
}

bool TKsServerDbDriver::ProgramExists(int64_t ProgramID)
{
    return Locked(*this, [&] { return ProgramExistsNoLock(ProgramID); });
}

bool TKsServerDbDriver::FileIDExistsNoLock(int64_t FileID)
{
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TFILES WHERE ID=:FileID", "FileID", FileID);
}

bool TKsServerDbDriver::FileIDExists(int64_t FileID)
{
    return Locked(*this, [&] { return FileIDExistsNoLock(FileID); });
}

bool TKsServerDbDriver::VersionExistsNoLock(int64_t VersionID)
{
    return CountIsOneNoLock("SELECT COUNT(*) AS CNT FROM TVERSIONS WHERE ID=:VerID", "VerID", VersionID);
}

bool TKsServerDbDriver::VersionExists(int64_t VersionID)
{
    return Locked(*this, [&] { return VersionExistsNoLock(VersionID); });
}

bool TKsServerDbDriver::GroupNameExistsNoLock(const std::string& GroupName)
{
    // Spelled out here because CountIsOneNoLock binds only integer parameters, while this one is a
    // string. Errors become false in the same way.
    try {
        SetSQL("SELECT COUNT(*) AS CNT FROM TUSERSGROUPS WHERE GROUPNAME=:GroupName");
        SetParamString("GroupName", GroupName);
        Open();
        return GetFieldInteger("CNT") == 1;
    } catch (const std::exception&) {
        return false;
    }
}

bool TKsServerDbDriver::GroupNameExists(const std::string& GroupName)
{
    return Locked(*this, [&] { return GroupNameExistsNoLock(GroupName); });
}

bool TKsServerDbDriver::UserBackupPairExistsNoLock(int64_t UserID, int64_t BackupID)
{
    try {
        // Tests for more than zero rather than exactly one, so a pair linked twice still counts as
        // existing: a count of 2 gives true here, where CountIsOneNoLock would give false.
        return ReadCount("SELECT COUNT(*) AS CNT FROM TUSERSBACKUPS WHERE USERID=:UID AND BACKUPID=:BID", "UID", UserID,
                         "BID", BackupID) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool TKsServerDbDriver::UserBackupPairExists(int64_t UserID, int64_t BackupID)
{
    return Locked(*this, [&] { return UserBackupPairExistsNoLock(UserID, BackupID); });
}

bool TKsServerDbDriver::BackupExecExistsNoLock(int64_t EventID)
{
    // Calls ReadCount directly with no try block, so a database error reaches the caller instead
    // of being reported as false.
    return ReadCount("SELECT COUNT(*) AS CNT FROM TBACKUPEXECS WHERE ID=:EventID", "EventID", EventID) == 1;
}

bool TKsServerDbDriver::BackupExecExists(int64_t EventID)
{
    return Locked(*this, [&] { return BackupExecExistsNoLock(EventID); });
}

bool TKsServerDbDriver::RootOfBackupExists(int64_t RootID, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // Both conditions must hold for the same row: a root that exists under a different backup
    // gives 0 and so false. Errors are passed on to the caller.
    return ReadCount("SELECT COUNT(ID) AS CNT FROM TROOTS WHERE ID=:RootID AND BACKUPID=:BackupID", "RootID", RootID,
                     "BackupID", BackupID) == 1;
}

bool TKsServerDbDriver::FileBelongsToBackup(int64_t FileID, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // TFILES has no direct test against a backup here, so ownership is followed from file to root
    // to backup. If file 7 lies in root 3 and root 3 belongs to backup 2, the pair 7 and 2 counts
    // 1, while 7 and 5 counts 0.
    return ReadCount("SELECT COUNT(*) AS CNT FROM TFILES, TROOTS WHERE TFILES.ID=:FileID AND "
                     "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID",
                     "FileID", FileID, "BackupID", BackupID) == 1;
}

bool TKsServerDbDriver::VersionBelongsToBackup(int64_t VersionID, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // One step longer than the file test: version to file, file to root, root to backup. A break
    // anywhere in that chain gives a count of 0 and so false.
    return ReadCount("SELECT COUNT(*) AS CNT FROM TVERSIONS, TFILES, TROOTS WHERE "
                     "TVERSIONS.ID=:VersionID AND TVERSIONS.FILEID=TFILES.ID AND "
                     "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID",
                     "VersionID", VersionID, "BackupID", BackupID) == 1;
}

// ---------------------------------------------------------------------------------------------
// Counts

int32_t TKsServerDbDriver::CountRootsOfBackup(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    return ReadCount("SELECT COUNT(ID) AS CNT FROM TROOTS WHERE BACKUPID=:BackupID", "BackupID", BackupID);
}

int32_t TKsServerDbDriver::CountBackupsOfUser(int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    // Counts link rows, not distinct backups, so a backup linked twice to the user adds two.
    return ReadCount("SELECT COUNT(*) AS CNT FROM TUSERSBACKUPS WHERE USERID=:UserID", "UserID", UserID);
}

int32_t TKsServerDbDriver::CountUsers()
{
    TKsDbOperationGuard lock(*this);
    // Written out because ReadCount always binds at least one parameter and this query has none.
    SetSQL("SELECT COUNT(*) AS CNT FROM TUSERS");
    Open();
    return GetFieldInteger("CNT");
}

int32_t TKsServerDbDriver::CountValidatorsOfBackup(int64_t BackupID)
{
    if (BackupID <= 0) {
        // Validators bound to a root carry backup -1 (or 0): counting them under that value
        // would count every root-bound validator of the catalog.
        return 0;
    }
    TKsDbOperationGuard lock(*this);
    // A validator belongs to the backup either directly or through one of its roots. Both cases
    // sit in one WHERE joined by OR, so a row that meets both is counted once; adding up two
    // separate counts would count it twice. The tests against 0 keep unset links from matching.
    return ReadCount("SELECT COUNT(*) AS CNT FROM TVALIDATORS WHERE ((BACKUPID<>0) AND "
                     "(BACKUPID=:BACKUPID)) OR ((ROOTID<>0) AND (ROOTID IN (SELECT ID FROM TROOTS "
                     "WHERE BACKUPID=:BACKUPID)))",
                     "BackupID", BackupID);
}

int32_t TKsServerDbDriver::CountFilesOfBackup(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // The join leaves out files whose ROOTID matches no root, since these cannot be traced to a
    // backup.
    return ReadCount("SELECT COUNT(TFILES.ID) AS CNT FROM TFILES, TROOTS WHERE "
                     "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID",
                     "BackupID", BackupID);
}

int32_t TKsServerDbDriver::CountFiltersOfValidator(int64_t ValidatorID)
{
    TKsDbOperationGuard lock(*this);
    // A result of 0 does not tell a validator without filters from an unknown ID; use
    // ValidatorExists where that matters.
    return ReadCount("SELECT COUNT(*) AS CNT FROM TVALIDATORSFILTERS WHERE VALIDATORID=:ValidatorID", "ValidatorID",
                     ValidatorID);
}

int32_t TKsServerDbDriver::CountTimeRangesOfUser(int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    return ReadCount("SELECT COUNT(*) AS CNT FROM TTIMERANGES WHERE USERID=:UserID", "UserID", UserID);
}

int32_t TKsServerDbDriver::CountProgramsOfBackup(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // Counts rows in the table without consulting the cache, although ProgramExistsNoLock does
    // look there first.
    return ReadCount("SELECT COUNT(ID) AS CNT FROM TBACKUPPROGRAMS WHERE BACKUPID=:BackupID", "BackupID", BackupID);
}
