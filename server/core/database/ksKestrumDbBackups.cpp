// Catalog operations on backups, roots, storage accounts and content statistics.

#include "ksKestrumDbDriver.h"

#include <exception>
#include <tuple>

#include "ksCatalogPlans.h"
#include "ksText.h"

namespace {

// 32-bit record values bound to 64-bit columns keep a zero high half.
int64_t Widen(uint32_t Value)
{
    // The cast starts from an unsigned value, so no bit is taken for a sign: 0xFFFFFFFF is bound
    // as 4294967295, where a detour through a signed 32-bit integer would bind -1.
    return static_cast<int64_t>(Value);
}

// Used to sum the counters of different roots. A file belongs to one root (TFILES.ROOTID), so
// adding the roots' distinct file counts counts no file twice within a block; a file with both
// complete and partial versions does count once in each block.
void AddCounters(TKsContentCounters& Sum, const TKsContentCounters& Part)
{
    Sum.FileCount += Part.FileCount;
    Sum.VersionCount += Part.VersionCount;
    Sum.StoredSize += Part.StoredSize;
    Sum.TotalSize += Part.TotalSize;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Backups

void TKsServerDbDriver::ReadBackupInfo(TKsBackupStruct& Record, int64_t BackupID)
{
    // A hit fills Record and runs no SQL. The method takes no guard itself: SetSQL, Open and the
    // field reads work on the driver's one current statement, so the caller must hold the
    // operation guard, as the three callers here do.
    if (FCacheEngine.GetBackupInfo(BackupID, Record)) {
        return;
    }
    // The catch below returns a record that may be only partly read, so the fields it did not
    // reach must hold defaults and not what the caller's record held before.
    Record = TKsBackupStruct{};
    try {
        SetSQL("SELECT * FROM TBACKUPS WHERE ID=:BackupID");
        SetParamInt64("BackupID", BackupID);
        Open();
        // The id comes from the argument and is set before the first column is read, so a record
        // whose later columns fail still names its backup.
        Record.ID = BackupID;
        Record.AccountID = GetFieldInt64("ACCOUNTID");
        CopyToCharArray(Record.Name, GetFieldString("BACKUPNAME"));
        CopyToCharArray(Record.CategoryName, GetFieldString("CATEGORYNAME"));
        CopyToCharArray(Record.CreatorUserName, GetFieldString("LOCALCUNAME"));
        Record.Platform = TruncToByte(GetFieldInteger("PLATFORMID"));
        Record.Cleared = GetFieldBoolean("EMPTY");
        Record.Multiple = GetFieldBoolean("MULTIPLEVERS");
        Record.TTLMinutes = static_cast<uint32_t>(GetFieldInteger("MULTIPLETTLMINUTES"));
        Record.TTLTimes = static_cast<uint32_t>(GetFieldInteger("MULTIPLETTLTIMES"));
        Record.BackupSucceeded = GetFieldBoolean("SUCCEEDED");
        Record.Mirror = GetFieldBoolean("MIRROR");
        Record.Delay = static_cast<uint32_t>(GetFieldInteger("DELAY"));
        Record.CompareCriteria = TruncToByte(GetFieldInteger("CCRITERIA"));
        Record.Options = static_cast<uint32_t>(GetFieldInteger("BACKUPOPTIONS"));
        Record.StorageOptions = static_cast<uint32_t>(GetFieldInteger("STORAGEOPTIONS"));
        Record.ReportOptions = static_cast<uint32_t>(GetFieldInteger("REPORTOPTIONS"));
        Record.ProviderStorageOptions = TruncToByte(GetFieldInteger("STORAGEVER"));
        Record.ReadOnly = GetFieldBoolean("READONLY");
    } catch (const std::exception&) {
        return; // what was read stays; nothing is cached
    }
    FCacheEngine.PutBackupInfo(Record);
}

void TKsServerDbDriver::GetBackupInfo(TKsBackupStruct& Record, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    ReadBackupInfo(Record, BackupID);
}

// Runs in two passes. ReadBackupInfo sets its own SQL on this driver, which would replace the
// query being walked, so all ids are collected before the first record is read.
void TKsServerDbDriver::GetAllBackups(TKsBackupStructs& List)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    TKsIdentArray ids;
    SetSQL("SELECT ID FROM TBACKUPS ORDER BY BACKUPNAME");
    Open();
    while (!Eof()) {
        ids.push_back(GetFieldInt64("ID"));
        Next();
    }
    // Each id has its slot, so the list keeps the order by name. ReadBackupInfo swallows a failed
    // read, so such a backup stays in the list as a partly filled entry and does not shorten it.
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadBackupInfo(List[i], ids[i]);
    }
}

void TKsServerDbDriver::GetBackupsOfUser(TKsBackupStructs& List, int64_t UserID)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    TKsIdentArray ids;
    // Two caches work here: one holds the ids of a user's backups, the other the records. A miss
    // on the ids reads them once and stores them; each record then goes through ReadBackupInfo and
    // its own cache.
    if (!FCacheEngine.GetUserBackups(UserID, ids)) {
        ReadBackupIDsOfUser(ids, UserID);
        FCacheEngine.PutUserBackups(ids, true, UserID);
    }
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadBackupInfo(List[i], ids[i]);
    }
}

// Takes the guard and leaves the work to AddBackupNoLock, which is for callers that hold the guard
// already, for example to add a backup as one step of a longer operation.
int64_t TKsServerDbDriver::AddBackup(const TKsBackupStruct& Record, int64_t UserID)
{
    TKsDbOperationGuard lock(*this);
    return AddBackupNoLock(Record, UserID);
}

// Record.ID and Record.AccountID are ignored: the id comes from the generator and the account is
// the default one of UserID. Drawing the id before the INSERT lets it be returned and cached
// without reading the row back. Firebird does not roll generators back, so a failed INSERT leaves
// a gap in the ids.
int64_t TKsServerDbDriver::AddBackupNoLock(const TKsBackupStruct& Record, int64_t UserID)
{
    const int64_t account = GetUserDefaultAccount(UserID);
    const int64_t id = NextGeneratorValue("GEN_TBACKUPS");
    SetSQL("INSERT INTO TBACKUPS (ID, ACCOUNTID, BACKUPNAME, CATEGORYNAME, PLATFORMID, "
           "MULTIPLEVERS, MULTIPLETTLMINUTES, MULTIPLETTLTIMES, CCRITERIA, MIRROR, BACKUPOPTIONS, "
           "STORAGEOPTIONS, REPORTOPTIONS, EMPTY, SUCCEEDED, DELAY, STORAGEVER, LOCALCUNAME, "
           "READONLY) VALUES (:ID, :ACCOUNTID, :BACKUPNAME, :CATEGORYNAME, :PLATFORMID, "
           ":MULTIPLEVERS, :MULTIPLETTLMINUTES, :MULTIPLETTLTIMES, :CCRITERIA, :MIRROR, "
           ":BACKUPOPTIONS, :STORAGEOPTIONS, :REPORTOPTIONS, :EMPTY, :SUCCEEDED, :DELAY, "
           ":STORAGEVER, :LOCALCUNAME, :READONLY)");
    SetParamInt64("ID", id);
    SetParamInt64("ACCOUNTID", account);
    SetParamString("BACKUPNAME", CharArrayToString(Record.Name));
    SetParamString("CATEGORYNAME", CharArrayToString(Record.CategoryName));
    SetParamInteger("PLATFORMID", Record.Platform);
    SetParamBoolean("MULTIPLEVERS", Record.Multiple);
    SetParamInt64("MULTIPLETTLMINUTES", Widen(Record.TTLMinutes));
    SetParamInt64("MULTIPLETTLTIMES", Widen(Record.TTLTimes));
    SetParamInteger("CCRITERIA", Record.CompareCriteria);
    SetParamBoolean("MIRROR", Record.Mirror);
    SetParamInt64("BACKUPOPTIONS", Widen(Record.Options));
    SetParamInt64("STORAGEOPTIONS", Widen(Record.StorageOptions));
    SetParamInt64("REPORTOPTIONS", Widen(Record.ReportOptions));
    // EMPTY and SUCCEEDED are written as true and STORAGEVER as 0, whatever Record says. The copy
    // put in the cache below repeats these values by hand, so a change to one of them here has to
    // be made there too.
    SetParamBoolean("EMPTY", true);
    SetParamBoolean("SUCCEEDED", true);
    SetParamInt64("DELAY", Widen(Record.Delay));
    SetParamInteger("STORAGEVER", 0);
    SetParamString("LOCALCUNAME", CharArrayToString(Record.CreatorUserName));
    SetParamBoolean("READONLY", Record.ReadOnly);
    Execute();

    // The cache holds the backup as stored, so that readers see its real account and state.
    TKsBackupStruct stored = Record;
    // The fields changed here are those the INSERT did not take from Record. ReadBackupInfo maps
    // Cleared to EMPTY, BackupSucceeded to SUCCEEDED and ProviderStorageOptions to STORAGEVER, so
    // a cached record and one read from the table agree.
    stored.ID = id;
    stored.AccountID = account;
    stored.Cleared = true;
    stored.BackupSucceeded = true;
    stored.ProviderStorageOptions = 0;
    // Comes after Execute, so an INSERT that raises leaves no record in the cache for a backup
    // that was never stored.
    FCacheEngine.PutBackupInfo(stored);
    return id;
}

void TKsServerDbDriver::UpdateBackup(const TKsBackupStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    UpdateBackupNoLock(Record);
}

// EMPTY, SUCCEEDED and STORAGEVER are not in this statement, so changes to Cleared,
// BackupSucceeded or ProviderStorageOptions in Record are not stored. The first two have their own
// setters, SetBackupEmpty and SetBackupSucceeded. The caller holds the guard.
void TKsServerDbDriver::UpdateBackupNoLock(const TKsBackupStruct& Record)
{
    SetSQL("UPDATE TBACKUPS SET BACKUPNAME=:BackupName, CATEGORYNAME=:CategoryName, "
           "READONLY=:READONLY, PLATFORMID=:PLATFORMID, MULTIPLEVERS=:MULTIPLEVERS, "
           "MULTIPLETTLMINUTES=:MULTIPLETTLMINUTES, LOCALCUNAME=:LOCALCUNAME, "
           "MULTIPLETTLTIMES=:MULTIPLETTLTIMES, CCRITERIA=:CCRITERIA, MIRROR=:MIRROR, "
           "BACKUPOPTIONS=:BACKUPOPTIONS, STORAGEOPTIONS=:STORAGEOPTIONS, "
           "REPORTOPTIONS=:REPORTOPTIONS, ACCOUNTID=:ACCOUNTID, DELAY=:DELAY WHERE ID=:ID");
    SetParamString("BackupName", CharArrayToString(Record.Name));
    SetParamString("CategoryName", CharArrayToString(Record.CategoryName));
    SetParamBoolean("READONLY", Record.ReadOnly);
    SetParamInteger("PLATFORMID", Record.Platform);
    SetParamBoolean("MULTIPLEVERS", Record.Multiple);
    SetParamInt64("MULTIPLETTLMINUTES", Widen(Record.TTLMinutes));
    SetParamString("LOCALCUNAME", CharArrayToString(Record.CreatorUserName));
    SetParamInt64("MULTIPLETTLTIMES", Widen(Record.TTLTimes));
    SetParamInteger("CCRITERIA", Record.CompareCriteria);
    SetParamBoolean("MIRROR", Record.Mirror);
    SetParamInt64("BACKUPOPTIONS", Widen(Record.Options));
    SetParamInt64("STORAGEOPTIONS", Widen(Record.StorageOptions));
    SetParamInt64("REPORTOPTIONS", Widen(Record.ReportOptions));
    // Unlike AddBackupNoLock, this takes the account from Record. A caller has to start from a
    // record that was read, or fill AccountID itself, since a zero left there would be written
    // over the stored account.
    SetParamInt64("ACCOUNTID", Record.AccountID);
    SetParamInt64("DELAY", Widen(Record.Delay));
    SetParamInt64("ID", Record.ID);
    Execute();
    // The entry is dropped and not replaced by Record, because Record may carry values this
    // statement did not store, such as Cleared. The next ReadBackupInfo loads the row as it
    // stands.
    FCacheEngine.DeleteBackupInfo(Record.ID);
}

// Deletes from the leaves up: filters, validators, programs, roots, the users' associations and
// last the backup row. Filters are found through TVALIDATORS and some validators through TROOTS,
// so each DELETE must run while the rows its sub-select reads still exist.
void TKsServerDbDriver::DeleteBackup(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // The validators bound to the backup's roots carry no backup id in the cache; they are
    // dropped one by one so that none of them still reads as existing afterwards.
    TKsIdentArray rootValidators;
    // Has to run before the first DELETE: once the validator rows are gone, nothing tells which
    // cache entries belonged to the backup's roots.
    SetSQL("SELECT ID FROM TVALIDATORS WHERE ROOTID IN (SELECT ID FROM TROOTS WHERE "
           "BACKUPID=:BackupID)");
    SetParamInt64("BackupID", BackupID);
    Open();
    while (!Eof()) {
        rootValidators.push_back(GetFieldInt64("ID"));
        Next();
    }

    // The filters go before their validators, because the sub-select finds them by the validator
    // rows that the next statement removes.
    ExecuteWithId("DELETE FROM TVALIDATORSFILTERS WHERE VALIDATORID IN (SELECT ID FROM "
                  "TVALIDATORS WHERE BACKUPID=:BackupID)",
                  "BackupID", BackupID);
    ExecuteWithId("DELETE FROM TVALIDATORS WHERE BACKUPID=:BackupID", "BackupID", BackupID);
    // A second pair of deletes for validators tied to one of the backup's roots and not to the
    // backup by BACKUPID. It keeps the order of the first pair and has to come before the DELETE
    // on TROOTS.
    ExecuteWithId("DELETE FROM TVALIDATORSFILTERS WHERE VALIDATORID IN (SELECT ID FROM "
                  "TVALIDATORS WHERE ROOTID IN (SELECT ID FROM TROOTS WHERE BackupID=:BackupID))",
                  "BackupID", BackupID);
    ExecuteWithId("DELETE FROM TVALIDATORS WHERE ROOTID IN (SELECT ID FROM TROOTS WHERE "
                  "BackupID=:BackupID)",
                  "BackupID", BackupID);
    FCacheEngine.DeleteValidatorsOfBackup(BackupID);
    for (int64_t id : rootValidators) {
        FCacheEngine.DeleteValidator(id);
    }
    FCacheEngine.DeleteFiltersOfBackup(BackupID);
    ExecuteWithId("DELETE FROM TBACKUPPROGRAMS WHERE BACKUPID=:BackupID", "BackupID", BackupID);
    FCacheEngine.DeleteProgramsOfBackup(BackupID);
    ExecuteWithId("DELETE FROM TROOTS WHERE BACKUPID=:BackupID", "BackupID", BackupID);
    // ReadRootStats stores its counters with the backup's id beside the root's, which is what lets
    // them be dropped by backup here. If they stayed, a root that is gone would still have sizes
    // to report.
    FCacheEngine.DeleteRootsOfBackup(BackupID);
    FCacheEngine.DeleteRootStatsOfBackup(BackupID);
    ExecuteWithId("DELETE FROM TUSERSBACKUPS WHERE BACKUPID=:BackupID", "BackupID", BackupID);
    // GetBackupsOfUser answers from cached id lists. A list still naming this backup would send
    // ReadBackupInfo after a row that no longer exists.
    FCacheEngine.RemoveBackupFromAllUsers(BackupID);
    // The extended infos are cached per backup and user, so one backup may have several entries,
    // and they all go.
    FCacheEngine.DeleteBackupExInfosOfBackup(BackupID);
    ExecuteWithId("DELETE FROM TBACKUPS WHERE ID=:BackupID", "BackupID", BackupID);
    // Dropped last, once the row itself is deleted, so that ReadBackupInfo cannot answer for the
    // backup from the cache.
    FCacheEngine.DeleteBackupInfo(BackupID);
}

void TKsServerDbDriver::SetBackupReadOnly(bool ReadOnly, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TBACKUPS SET READONLY=:ReadOnly WHERE ID=:ID");
    SetParamBoolean("ReadOnly", ReadOnly);
    SetParamInt64("ID", BackupID);
    Execute();
    // READONLY is part of the cached record, so the entry is dropped after the UPDATE and the next
    // ReadBackupInfo fetches the new value.
    FCacheEngine.DeleteBackupInfo(BackupID);
}

void TKsServerDbDriver::SetBackupFlags(uint32_t Flags, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TBACKUPS SET FLAGS=:Flags WHERE ID=:BackupID");
    SetParamInt64("Flags", Widen(Flags));
    SetParamInt64("BackupID", BackupID);
    Execute();
    FCacheEngine.DeleteBackupInfo(BackupID);
}

// Asks the table on every call: ReadBackupInfo does not copy FLAGS into the record, so the cached
// backup cannot answer this.
uint32_t TKsServerDbDriver::GetBackupFlags(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT FLAGS FROM TBACKUPS WHERE ID=:BackupID");
    SetParamInt64("BackupID", BackupID);
    Open();
    return static_cast<uint32_t>(GetFieldInteger("FLAGS"));
}

void TKsServerDbDriver::SetBackupSucceeded(bool Succeeded, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TBACKUPS SET SUCCEEDED=:Succeeded WHERE ID=:BackupID");
    SetParamBoolean("Succeeded", Succeeded);
    SetParamInt64("BackupID", BackupID);
    Execute();
}

void TKsServerDbDriver::SetBackupEmpty(bool Empty, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TBACKUPS SET EMPTY=:Empty WHERE ID=:BackupID");
    SetParamBoolean("Empty", Empty);
    SetParamInt64("BackupID", BackupID);
    Execute();
}

void TKsServerDbDriver::SetBackupPlatform(uint8_t Platform, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TBACKUPS SET PLATFORMID=:PID WHERE ID=:BackupID");
    SetParamInteger("PID", Platform);
    SetParamInt64("BackupID", BackupID);
    Execute();
}

namespace {

// Reads the whole mask, clears the one bit and writes the mask back, both statements under one
// guard so that the value written is derived from the value read. For example, options 5 with Bit
// 4 gives 5 & ~4 = 1, and the other options stay as they were.
void ClearStorageOption(TKsServerDbDriver& Driver, uint32_t Bit, int64_t BackupID)
{
    TKsDbOperationGuard lock(Driver);
    Driver.SetSQL("SELECT STORAGEOPTIONS FROM TBACKUPS WHERE ID=:ID");
    Driver.SetParamInt64("ID", BackupID);
    Driver.Open();
    const uint32_t options = static_cast<uint32_t>(Driver.GetFieldInteger("STORAGEOPTIONS"));
    // With the bit already clear there is nothing to store, and returning here spares an UPDATE
    // that would make Firebird write a new record version for the same value.
    if ((options & Bit) == 0) {
        return;
    }
    Driver.SetSQL("UPDATE TBACKUPS SET STORAGEOPTIONS=:StorageOptions WHERE ID=:ID");
    Driver.SetParamInt64("StorageOptions", Widen(options & ~Bit));
    Driver.SetParamInt64("ID", BackupID);
    Driver.Execute();
}

} // namespace

void TKsServerDbDriver::ClearStorageOption400(int64_t BackupID)
{
    ClearStorageOption(*this, kStorageOptionNeverRun, BackupID);
}

void TKsServerDbDriver::ClearStorageOption40(int64_t BackupID)
{
    ClearStorageOption(*this, kStorageOptionContentExportPending, BackupID);
}

std::string TKsServerDbDriver::GetBackupAccountPath(int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    // The path is found through the account id stored in the backup's row, so it follows a backup
    // that UpdateBackup has moved to another account.
    SetSQL("SELECT PATH FROM TACCOUNTS, TBACKUPS WHERE TACCOUNTS.ID=TBACKUPS.ACCOUNTID AND "
           "TBACKUPS.ID=:BackupID");
    SetParamInt64("BackupID", BackupID);
    Open();
    return GetFieldString("PATH");
}

void TKsServerDbDriver::GetBackupsOfAccount(int64_t AccountID, TKsArrayOfBackupIDs& IDs)
{
    // Emptied before the query, so a query that raises leaves the caller with an empty list and
    // not with the ids of an earlier call.
    IDs.clear();
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT ID FROM TBACKUPS WHERE ACCOUNTID=:AccountID");
    SetParamInt64("AccountID", AccountID);
    Open();
    while (!Eof()) {
        IDs.push_back(GetFieldInt64("ID"));
        Next();
    }
}

void TKsServerDbDriver::GetBackupAlgorithms(int Kind, TKsAlgoInfosArray& List, int64_t BackupID)
{
    List.clear();
    // Kind 0 selects the compression column and 1 the encryption column; any other value returns
    // an empty list before the guard is taken. A column name cannot be bound as a parameter, so it
    // goes into the SQL text through Format, and only these two literals can get there.
    const char* column = Kind == 0 ? "CMPRALGO" : Kind == 1 ? "ENCRALGO" : nullptr;
    if (column == nullptr) {
        return; // the client's kind names no algorithm family
    }
    TKsDbOperationGuard lock(*this);
    // From the backup's roots to their versions: a version "IN" the files of the backup runs
    // the sub-select once for every version of the catalog.
    SetSQL(Format("SELECT DISTINCT TVERSIONS.%s AS ALGONAME FROM TROOTS, TFILES, TVERSIONS WHERE "
                  "TROOTS.BACKUPID=:BackupID AND TFILES.ROOTID=TROOTS.ID AND "
                  "TVERSIONS.FILEID=TFILES.ID" KS_PLAN_VERSIONS_OF_BACKUP,
                  column));
    SetParamInt64("BackupID", BackupID);
    Open();
    while (!Eof()) {
        List.push_back(TKsAlgoInfos{GetFieldString("ALGONAME")});
        Next();
    }
}

void TKsServerDbDriver::GetBackupInfoEx(TKsBackupExStruct& Ext, int64_t UserID, int64_t BackupID)
{
    // InUse is the caller's own state and not a stored one. A cache hit overwrites Ext with a copy
    // that holds the InUse of whichever call filled the cache, so the caller's value is kept here
    // and put back at the end.
    const bool inUse = Ext.InUse;
    TKsDbOperationGuard lock(*this);
    // The key holds the user as well as the backup because the rights and the last backup date
    // differ per user; the counters and algorithm flags would be the same for all of them. A miss
    // gathers the parts with three helpers that rely on the guard taken above.
    if (!FCacheEngine.GetBackupExInfo(BackupID, UserID, Ext)) {
        ReadUserBackupRights(Ext, UserID, BackupID);
        SumBackupRootStats(Ext.Complete, Ext.Partial, BackupID);
        GetBackupAlgoFlags(Ext.HasCompressedFiles, Ext.HasEncryptedFiles, BackupID);
        Ext.InUse = inUse;
        FCacheEngine.PutBackupExInfo(Ext, BackupID, UserID);
    }
    Ext.InUse = inUse;
}

void TKsServerDbDriver::ReadUserBackupRights(TKsBackupExStruct& Ext, int64_t UserID, int64_t BackupID)
{
    // The rights sit on the association of a user with a backup, not on the backup, so both ids
    // are needed to find the row. The same holds for LASTBACKUP: two users of one backup may see
    // different dates.
    SetSQL("SELECT CANBACKUP, CANRESTORE, CANCLEAR, LASTBACKUP, PASSVWATCHED FROM TUSERSBACKUPS "
           "WHERE BACKUPID=:BackupID AND USERID=:UserID");
    SetParamInt64("BackupID", BackupID);
    SetParamInt64("UserID", UserID);
    Open();
    Ext.CanBackup = GetFieldBoolean("CANBACKUP");
    Ext.CanRestore = GetFieldBoolean("CANRESTORE");
    Ext.CanClear = GetFieldBoolean("CANCLEAR");
    Ext.BackupDate = DateTimeToLocalSeconds(GetFieldDateTime("LASTBACKUP"));
}

// RDB$DATABASE is a Firebird system table with exactly one row, so COUNT(*) over it with an EXISTS
// condition gives 1 when a matching version is found and 0 when none is. This turns a yes-or-no
// question into a value that ReadCount can fetch.
void TKsServerDbDriver::GetBackupAlgoFlags(bool& HasCompressedFiles, bool& HasEncryptedFiles, int64_t BackupID)
{
    // Only whether one version has an algorithm matters: the first one found answers.
    HasEncryptedFiles =
        ReadCount("SELECT COUNT(*) AS CNT FROM RDB$DATABASE WHERE EXISTS (SELECT 1 FROM TVERSIONS, "
                  "TFILES, TROOTS WHERE TVERSIONS.ENCRALGO <> '' AND TVERSIONS.FILEID = TFILES.ID AND "
                  "TFILES.ROOTID = TROOTS.ID AND TROOTS.BACKUPID=:BackupID" KS_PLAN_VERSIONS_OF_BACKUP ")",
                  "BackupID", BackupID) > 0;
    HasCompressedFiles =
        ReadCount("SELECT COUNT(*) AS CNT FROM RDB$DATABASE WHERE EXISTS (SELECT 1 FROM TVERSIONS, "
                  "TFILES, TROOTS WHERE TVERSIONS.CMPRALGO <> '' AND TVERSIONS.FILEID = TFILES.ID AND "
                  "TFILES.ROOTID = TROOTS.ID AND TROOTS.BACKUPID=:BackupID" KS_PLAN_VERSIONS_OF_BACKUP ")",
                  "BackupID", BackupID) > 0;
}

// ---------------------------------------------------------------------------------------------
// Roots

void TKsServerDbDriver::ReadRoot(TKsRootOfBackupStruct& Record, int64_t RootID, int64_t BackupID)
{
    // A hit takes the whole record from the cache, and BackupID plays no part then. A miss reads
    // the row and caches it. Unlike ReadBackupInfo this catches nothing: a failed read reaches the
    // caller and skips PutRoot, so no half-read root is cached.
    if (FCacheEngine.GetRoot(RootID, Record)) {
        return;
    }
    Record = TKsRootOfBackupStruct{};
    // RECURSIVE is a reserved word of the engine: quoted, as the schema writes it.
    SetSQL("SELECT ID, LOCALPATH, \"RECURSIVE\", CLASS FROM TROOTS WHERE ID=:RootID");
    SetParamInt64("RootID", RootID);
    Open();
    Record.ID = GetFieldInt64("ID");
    Record.BackupID = BackupID;
    CopyToCharArray(Record.LocalPath, GetFieldString("LOCALPATH"));
    Record.Recursive = GetFieldBoolean("RECURSIVE");
    Record.Class = TruncToByte(GetFieldInteger("CLASS"));
    FCacheEngine.PutRoot(Record);
}

void TKsServerDbDriver::GetRoot(TKsRootOfBackupStruct& Record, int64_t RootID, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    ReadRoot(Record, RootID, BackupID);
}

// Collects the ids before reading any root, since ReadRoot sets its own SQL on the same driver.
// The order by LOCALPATH carries over to List, because slot i is filled from id i. The caller
// holds the guard.
void TKsServerDbDriver::ReadRootsOfBackup(TKsRootsOfBackupStructs& List, int64_t BackupID)
{
    List.clear();
    TKsIdentArray ids;
    SetSQL("SELECT ID FROM TROOTS WHERE BACKUPID=:BackupID ORDER BY LOCALPATH");
    SetParamInt64("BackupID", BackupID);
    Open();
    while (!Eof()) {
        ids.push_back(GetFieldInt64("ID"));
        Next();
    }
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadRoot(List[i], ids[i], BackupID);
    }
}

void TKsServerDbDriver::GetRootsOfBackup(TKsRootsOfBackupStructs& List, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    ReadRootsOfBackup(List, BackupID);
}

// Record.ID is ignored: the id is drawn from the generator first, then used for the row, the
// cached copy and the return value.
int64_t TKsServerDbDriver::AddRoot(const TKsRootOfBackupStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    const int64_t id = NextGeneratorValue("GEN_TROOTS");
    SetSQL("INSERT INTO TROOTS (ID, BACKUPID, LOCALPATH, \"RECURSIVE\", CLASS) VALUES (:ID, "
           ":BackupID, :RootPath, :Recursive, :Class)");
    SetParamInt64("ID", id);
    SetParamInt64("BackupID", Record.BackupID);
    SetParamString("RootPath", CharArrayToString(Record.LocalPath));
    SetParamBoolean("Recursive", Record.Recursive);
    SetParamInteger("Class", Record.Class);
    Execute();
    // Record still has the caller's ID, so the copy gets the new one before it is cached. From
    // then on GetBackupOfRoot can answer for this root without a query.
    TKsRootOfBackupStruct stored = Record;
    stored.ID = id;
    FCacheEngine.PutRoot(stored);
    return id;
}

// BACKUPID is left out of the SET list, so this method cannot move a root to another backup.
void TKsServerDbDriver::UpdateRoot(const TKsRootOfBackupStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TROOTS SET LOCALPATH=:RootPath, \"RECURSIVE\"=:Recursive, CLASS=:Class WHERE "
           "ID=:RootID");
    SetParamString("RootPath", CharArrayToString(Record.LocalPath));
    SetParamBoolean("Recursive", Record.Recursive);
    SetParamInteger("Class", Record.Class);
    SetParamInt64("RootID", Record.ID);
    Execute();
    // The root keeps its backup whatever the record says; the cache must say the same, since
    // the ownership checks ask it for the root's backup.
    TKsRootOfBackupStruct stored = Record;
    // The backup id is read back from TROOTS into the copy, replacing the one the caller sent.
    // When it cannot be had, the cache entry is dropped, so that the caller's unconfirmed id is
    // never cached.
    if (!ReadStoredBackupId("TROOTS", Record.ID, stored.BackupID)) {
        FCacheEngine.DeleteRoot(Record.ID);
        return;
    }
    FCacheEngine.PutRoot(stored);
}

bool TKsServerDbDriver::DeleteRoot(int64_t RootID)
{
    // A DELETE that raises is reported as false, and the cached root is left alone because its row
    // still stands. The entry is dropped only after the DELETE has gone through.
    try {
        ExecuteWithId("DELETE FROM TROOTS WHERE ID=:RootID", "RootID", RootID);
    } catch (const std::exception&) {
        return false;
    }
    FCacheEngine.DeleteRoot(RootID);
    return true;
}

int64_t TKsServerDbDriver::GetBackupOfRoot(int64_t RootID)
{
    // The cache is asked before the guard is taken, so a cached root is answered without waiting
    // for a database operation in progress. A miss reads one column only, too little for a full
    // record, and so does not fill the cache.
    TKsRootOfBackupStruct cached;
    if (FCacheEngine.GetRoot(RootID, cached)) {
        return cached.BackupID;
    }
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT BACKUPID FROM TROOTS WHERE ID=:ID");
    SetParamInt64("ID", RootID);
    Open();
    return GetFieldInt64("BACKUPID");
}

std::string TKsServerDbDriver::GetRootPath(int64_t RootID)
{
    TKsDbOperationGuard lock(*this);
    // Reads the table even when the root is cached, so the path returned is the stored one.
    SetSQL("SELECT LOCALPATH FROM TROOTS WHERE ID=:RootID");
    SetParamInt64("RootID", RootID);
    Open();
    return GetFieldString("LOCALPATH");
}

// ---------------------------------------------------------------------------------------------
// Content statistics

void TKsServerDbDriver::ReadRootStats(TKsRootStatStruct& Stats, bool Force, int64_t RootID, int64_t BackupID)
{
    // Force skips only this lookup. The fresh counters are still stored at the end, so a forced
    // read also renews what later unforced calls get.
    if (!Force && FCacheEngine.GetRootStats(RootID, Stats)) {
        return;
    }
    Stats = TKsRootStatStruct{};
    // Both queries below go through this lambda, so each has to supply the aliases CF, CNT, SSZ
    // and FSZ.
    const auto readBlock = [&](const char* Sql, TKsContentCounters& Block) {
        SetSQL(Sql);
        SetParamInt64("RootID", RootID);
        Open();
        Block.FileCount = GetFieldInt64("CF");
        Block.VersionCount = GetFieldInt64("CNT");
        Block.StoredSize = GetFieldInt64("SSZ");
        Block.TotalSize = GetFieldInt64("FSZ");
    };
    // PV=0 marks complete versions and PV=1 partial ones. Take a file with two PV=0 versions of
    // 100 and 150 bytes and one PV=1 version of 10 bytes: Complete gets 1 file, 2 versions and a
    // TotalSize of 250, while Partial gets 1 file, 1 version and 10.
    readBlock("SELECT COUNT(*) AS CNT, SUM(FILESIZE) AS FSZ, SUM(STOREDSIZE) AS SSZ, COUNT(DISTINCT "
              "FILEID) AS CF FROM TVERSIONS, TFILES WHERE TVERSIONS.PV=0 AND FILEID=TFILES.ID AND "
              "TFILES.ROOTID=:RootID" KS_PLAN_VERSIONS_OF_ROOT,
              Stats.Complete);
    // For a root with no version of this kind COUNT gives 0 and SUM gives NULL, which reads as 0,
    // so the block ends up all zero.
    readBlock("SELECT COUNT(*) AS CNT, SUM(FILESIZE) AS FSZ, SUM(STOREDSIZE) AS SSZ, COUNT(DISTINCT "
              "FILEID) AS CF FROM TVERSIONS, TFILES WHERE TVERSIONS.PV=1 AND FILEID=TFILES.ID AND "
              "TFILES.ROOTID=:RootID" KS_PLAN_VERSIONS_OF_ROOT,
              Stats.Partial);
    FCacheEngine.PutRootStats(Stats, RootID, BackupID);
}

void TKsServerDbDriver::GetRootStats(TKsRootStatStruct& Stats, int64_t RootID, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    ReadRootStats(Stats, false, RootID, BackupID);
}

// Adds up the backup's counters root by root through the per-root cache (Force is false), so only
// roots without cached counters cost queries, and the result is as fresh as that cache. Both
// outputs are reset first, so a backup without roots gives zeros.
void TKsServerDbDriver::SumBackupRootStats(TKsContentCounters& Complete, TKsContentCounters& Partial, int64_t BackupID)
{
    Complete = TKsContentCounters{};
    Partial = TKsContentCounters{};
    TKsRootsOfBackupStructs roots;
    ReadRootsOfBackup(roots, BackupID);
    for (const TKsRootOfBackupStruct& root : roots) {
        TKsRootStatStruct stats;
        ReadRootStats(stats, false, root.ID, BackupID);
        AddCounters(Complete, stats.Complete);
        AddCounters(Partial, stats.Partial);
    }
}

void TKsServerDbDriver::GetBackupStats(TKsContentCounters& Complete, TKsContentCounters& Partial, int64_t BackupID)
{
    TKsDbOperationGuard lock(*this);
    SumBackupRootStats(Complete, Partial, BackupID);
}

void TKsServerDbDriver::GetUserUsage(bool Force, TKsRootStatStruct& Stats, int64_t UserID)
{
    Stats = TKsRootStatStruct{};
    TKsDbOperationGuard lock(*this);
    // The pairs are collected before any counting, because ReadRootStats sets its own SQL on this
    // driver and would end the walk over this query.
    std::vector<std::pair<int64_t, int64_t>> roots; // (root, backup)
    SetSQL("SELECT TROOTS.ID, TROOTS.BACKUPID FROM TROOTS, TUSERSBACKUPS WHERE "
           "TROOTS.BACKUPID=TUSERSBACKUPS.BACKUPID AND TUSERSBACKUPS.USERID=:UserID");
    SetParamInt64("UserID", UserID);
    Open();
    while (!Eof()) {
        roots.emplace_back(GetFieldInt64("ID"), GetFieldInt64("BACKUPID"));
        Next();
    }
    for (const auto& [root, backup] : roots) {
        TKsRootStatStruct stats;
        // With Force each root is counted again from the version rows, at two queries a root: a
        // user with 10 roots costs 20. Without it, cached roots cost none.
        ReadRootStats(stats, Force, root, backup);
        AddCounters(Stats.Complete, stats.Complete);
        AddCounters(Stats.Partial, stats.Partial);
    }
}

void TKsServerDbDriver::GetUserQuotaUsage(int64_t UserID, int64_t& Versions, int64_t& Bytes)
{
    TKsDbOperationGuard lock(*this);
    // Joined through the associations as GetUserUsage pairs them: a root counts once per
    // association. Each root's count of versions (PV 0 or 1) and sum of their FILESIZE are kept
    // in TROOTUSAGE, so the read costs a row per root, not a pass over every version the
    // user's backups hold. No association or no root gives NULL sums, read as 0. What this
    // transaction changed is written first, for the read to count it.
    WriteRootUsage();
    SetSQL("SELECT SUM(TROOTUSAGE.VERSIONS) AS CNT, SUM(TROOTUSAGE.FILESIZES) AS FSZ FROM TUSERSBACKUPS, TROOTS, "
           "TROOTUSAGE WHERE TUSERSBACKUPS.USERID=:UserID AND TROOTS.BACKUPID=TUSERSBACKUPS.BACKUPID AND "
           "TROOTUSAGE.ROOTID=TROOTS.ID" KS_PLAN_USAGE_OF_USER);
    SetParamInt64("UserID", UserID);
    Open();
    // Versions covers complete and partial versions together, and Bytes sums FILESIZE, not
    // STOREDSIZE. They match the two VersionCount and the two TotalSize values of GetUserUsage
    // added up.
    Versions = GetFieldInt64("CNT");
    Bytes = GetFieldInt64("FSZ");
}

// Runs two queries in all, however many users and roots there are, where calling GetUserUsage for
// each user with Force would run two for every root. The first counts per root, the second lists
// who is associated with which root, and the two are joined in memory.
void TKsServerDbDriver::GetUsageOfAllUsers(std::map<int64_t, TKsRootStatStruct>& Usage)
{
    Usage.clear();
    TKsDbOperationGuard lock(*this);
    // Each root's counters as ReadRootStats counts them, grouped in one pass.
    std::map<int64_t, TKsRootStatStruct> rootStats;
    // Yields at most two rows per root, one for each PV. The PV condition matters for the loop
    // below, which takes anything but 0 as partial: without it, a version with another PV would
    // land in that block.
    SetSQL("SELECT TFILES.ROOTID AS ROOTID, TVERSIONS.PV AS PV, COUNT(*) AS CNT, SUM(FILESIZE) AS FSZ, "
           "SUM(STOREDSIZE) AS SSZ, COUNT(DISTINCT FILEID) AS CF FROM TVERSIONS, TFILES WHERE "
           "FILEID=TFILES.ID AND (TVERSIONS.PV=0 OR TVERSIONS.PV=1) GROUP BY TFILES.ROOTID, TVERSIONS.PV");
    Open();
    while (!Eof()) {
        // The map creates a zeroed entry on first use, so a root with only complete versions keeps
        // zeros in its partial block, and the second row of a root finds the entry made by the
        // first.
        TKsRootStatStruct& stats = rootStats[GetFieldInt64("ROOTID")];
        TKsContentCounters& block = GetFieldInt64("PV") == 0 ? stats.Complete : stats.Partial;
        block.FileCount = GetFieldInt64("CF");
        block.VersionCount = GetFieldInt64("CNT");
        block.StoredSize = GetFieldInt64("SSZ");
        block.TotalSize = GetFieldInt64("FSZ");
        Next();
    }
    // The same pairs as GetUserUsage's per-user query, a root counted once per association.
    std::vector<std::tuple<int64_t, int64_t, int64_t>> pairs; // (user, root, backup)
    SetSQL("SELECT TUSERSBACKUPS.USERID AS USERID, TROOTS.ID AS ID, TROOTS.BACKUPID AS BACKUPID FROM "
           "TROOTS, TUSERSBACKUPS WHERE TROOTS.BACKUPID=TUSERSBACKUPS.BACKUPID");
    Open();
    while (!Eof()) {
        pairs.emplace_back(GetFieldInt64("USERID"), GetFieldInt64("ID"), GetFieldInt64("BACKUPID"));
        Next();
    }
    // A root that holds no versions has no group in the first query and so no entry in rootStats.
    // It counts as zeros through this constant.
    const TKsRootStatStruct none{};
    for (const auto& [user, root, backup] : pairs) {
        const auto found = rootStats.find(root);
        const TKsRootStatStruct& stats = found != rootStats.end() ? found->second : none;
        // Stores the fresh counters, zeros included, for later ReadRootStats calls. A root whose
        // backup two users share is stored twice with the same values.
        FCacheEngine.PutRootStats(stats, root, backup);
        // The entry is created by the user's first pair, so a user without any associated root is
        // absent from Usage, and the caller has to read a missing user as no usage.
        TKsRootStatStruct& sum = Usage[user];
        AddCounters(sum.Complete, stats.Complete);
        AddCounters(sum.Partial, stats.Partial);
    }
}

// ---------------------------------------------------------------------------------------------
// Storage accounts

void TKsServerDbDriver::ReadAccountRow(TKsStorageAccountStruct& Record)
{
    // Reads the row the open query stands on and does not move it. The caller's query must supply
    // ID, NAME and PATH, as those of GetAccounts and ReadAccount do.
    Record = TKsStorageAccountStruct{};
    Record.AccountID = GetFieldInt64("ID");
    CopyToCharArray(Record.Name, GetFieldString("NAME"));
    CopyToCharArray(Record.Path, GetFieldString("PATH"));
}

void TKsServerDbDriver::GetAccounts(TKsStorageAccountStructs& List)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT ID, NAME, PATH FROM TACCOUNTS ORDER BY NAME");
    Open();
    while (!Eof()) {
        // The rows are read straight into the list while the query is open. That works here,
        // unlike in GetAllBackups, because ReadAccountRow only reads fields and sets no SQL of its
        // own.
        ReadAccountRow(List.emplace_back());
        Next();
    }
}

void TKsServerDbDriver::ReadAccount(TKsStorageAccountStruct& Record, int64_t AccountID)
{
    SetSQL("SELECT * FROM TACCOUNTS WHERE ID=:AccountID");
    SetParamInt64("AccountID", AccountID);
    Open();
    ReadAccountRow(Record);
}

void TKsServerDbDriver::GetAccount(TKsStorageAccountStruct& Record, int64_t AccountID)
{
    TKsDbOperationGuard lock(*this);
    ReadAccount(Record, AccountID);
}

int64_t TKsServerDbDriver::AddAccount(const TKsStorageAccountStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    // Record.AccountID is ignored and the generator's id is returned. Record itself is const, so a
    // caller that goes on using it has to set the id there.
    const int64_t id = NextGeneratorValue("GEN_TACCOUNTS");
    SetSQL("INSERT INTO TACCOUNTS (ID, NAME, PATH, STORAGESIZE) VALUES (:ID, :Name, :Path, "
           ":StorageSize)");
    SetParamInt64("ID", id);
    SetParamString("Name", CharArrayToString(Record.Name));
    SetParamString("Path", CharArrayToString(Record.Path));
    SetParamInt64("StorageSize", Record.StorageSize);
    Execute();
    return id;
}

void TKsServerDbDriver::UpdateAccount(const TKsStorageAccountStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TACCOUNTS SET NAME=:Name, PATH=:Path, STORAGESIZE=:StorageSize WHERE ID=:ID");
    SetParamString("Name", CharArrayToString(Record.Name));
    SetParamString("Path", CharArrayToString(Record.Path));
    SetParamInt64("StorageSize", Record.StorageSize);
    SetParamInt64("ID", Record.AccountID);
    Execute();
}

// Refuses with false, changing nothing, while a backup is stored under the account or an entry of
// TUSERSGROUPS has it as the default. The second check matters to AddBackupNoLock, which gives new
// backups that default account. Both checks and the DELETE run under one guard.
bool TKsServerDbDriver::DeleteAccount(int64_t AccountID)
{
    TKsDbOperationGuard lock(*this);
    if (ReadCount("SELECT COUNT(ID) AS CNT FROM TBACKUPS WHERE ACCOUNTID=:AccountID", "AccountID", AccountID) > 0) {
        return false;
    }
    if (ReadCount("SELECT COUNT(ID) AS CNT FROM TUSERSGROUPS WHERE DEFAULTSTORACCOUNT=:AccountID", "AccountID",
                  AccountID) > 0) {
        return false;
    }
    SetSQL("DELETE FROM TACCOUNTS WHERE ID=:AccountID");
    SetParamInt64("AccountID", AccountID);
    Execute();
    return true;
}
