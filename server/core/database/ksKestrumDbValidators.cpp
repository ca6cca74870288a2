// Catalog operations on validators, their filter strings and the programs run around a backup.

#include "ksKestrumDbDriver.h"

#include <exception>

#include "ksText.h"

namespace {

// Keeps a 32-bit unsigned value non-negative when it is bound as a parameter: 4000000000 stays
// 4000000000, where a signed 32-bit integer would turn it into -294967296. AddProgram and
// UpdateProgram pass their unsigned fields through it.
int64_t Widen(uint32_t Value)
{
    return static_cast<int64_t>(Value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Validators

void TKsServerDbDriver::ReadValidator(TKsValidatorStruct& Record, int64_t ValidatorID)
{
    // A cache hit fills Record and ends the call without touching the database. On a miss the row
    // is read and handed to the cache at the end.
    if (FCacheEngine.GetValidator(ValidatorID, Record)) {
        return;
    }
    // Starts from default values, so a field that is not read below cannot keep what the caller
    // had in it.
    Record = TKsValidatorStruct{};
    // The parameter's name is historical: it carries the validator id.
    SetSQL("SELECT * FROM TVALIDATORS WHERE ID=:GroupID");
    SetParamInt64("GroupID", ValidatorID);
    Open();
    Record.Class = TruncToByte(GetFieldInteger("VALIDATORCLASS"));
    CopyToCharArray(Record.AlgoName, GetFieldString("ALGONAME"));
    Record.IsWeak = GetFieldBoolean("WEAK");
    Record.Behaviour = TruncToByte(GetFieldInteger("BEHAVIOUR"));
    Record.BackupID = GetFieldInt64("BACKUPID");
    Record.RootID = GetFieldInt64("ROOTID");
    Record.ID = ValidatorID;
    FCacheEngine.PutValidator(Record);
}

void TKsServerDbDriver::GetValidatorsOfBackup(TKsValidatorStructs& List, int64_t BackupID)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    // The ids are collected before any record is read, because ReadValidator calls SetSQL and Open
    // on this same driver and so must not run while the loop below is still walking its result.
    TKsIdentArray ids;
    // Two branches, each by its index: an OR of the two conditions reads every validator of the
    // catalog, and so would the engine's own choice on a catalog whose statistics are small.
    SetSQL("SELECT ID FROM TVALIDATORS WHERE BACKUPID=:BackupID PLAN (TVALIDATORS INDEX (IX_TVALIDATORS_BACKUPID)) "
           "UNION SELECT V.ID FROM TROOTS R JOIN TVALIDATORS V ON V.ROOTID=R.ID WHERE R.BACKUPID=:BackupID "
           "PLAN JOIN (R INDEX (IX_TROOTS_BACKUPID), V INDEX (IX_TVALIDATORS_ROOTID))");
    SetParamInt64("BackupID", BackupID);
    Open();
    // UNION drops duplicates, so a validator that names this backup itself and also has a root in
    // it is listed once.
    while (!Eof()) {
        ids.push_back(GetFieldInt64("ID"));
        Next();
    }
    // The list gets its full size first and each element is then filled in place. ReadValidator
    // tries the cache for each id, so only the validators missing there cost a further query.
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadValidator(List[i], ids[i]);
    }
}

int64_t TKsServerDbDriver::AddValidator(const TKsValidatorStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    // The id is drawn before the insert, so it can be bound, cached and returned without reading
    // the row back; any ID in Record is ignored. Firebird does not roll generators back, so a
    // failed insert leaves a gap in the numbers.
    const int64_t id = NextGeneratorValue("GEN_TVALIDATORS");
    SetSQL("INSERT INTO TVALIDATORS (ID, VALIDATORCLASS, ALGONAME, WEAK, BEHAVIOUR, BACKUPID, "
           "ROOTID) VALUES (:ID, :VCLASS, :ALGONAME, :WEAK, :BEHAVIOUR, :BACKUPID, :ROOTID)");
    SetParamInt64("ID", id);
    SetParamInteger("VCLASS", Record.Class);
    SetParamString("ALGONAME", CharArrayToString(Record.AlgoName));
    SetParamBoolean("WEAK", Record.IsWeak);
    SetParamInteger("BEHAVIOUR", Record.Behaviour);
    SetParamInt64("BACKUPID", Record.BackupID);
    SetParamInt64("ROOTID", Record.RootID);
    Execute();
    // Record is const and lacks the new id, so a copy carrying it goes to the cache. This comes
    // after Execute, so an insert that throws leaves no cached validator without a row.
    TKsValidatorStruct stored = Record;
    stored.ID = id;
    FCacheEngine.PutValidator(stored);
    return id;
}

void TKsServerDbDriver::UpdateValidator(const TKsValidatorStruct& Record)
{
    // Writes every column listed, not only the changed ones, so the caller must pass a complete
    // record, normally one read before: a field left at its default overwrites the stored value.
    // BACKUPID is among the columns, so Record can go to the cache as it is.
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TVALIDATORS SET  VALIDATORCLASS=:VALIDATORCLASS,  ALGONAME=:ALGONAME,  "
           "WEAK=:WEAK,  BEHAVIOUR=:BEHAVIOUR,  BACKUPID=:BACKUPID,  ROOTID=:ROOTID  WHERE ID=:ID");
    SetParamInteger("VALIDATORCLASS", Record.Class);
    SetParamString("ALGONAME", CharArrayToString(Record.AlgoName));
    SetParamBoolean("WEAK", Record.IsWeak);
    SetParamInteger("BEHAVIOUR", Record.Behaviour);
    SetParamInt64("BACKUPID", Record.BackupID);
    SetParamInt64("ROOTID", Record.RootID);
    SetParamInt64("ID", Record.ID);
    Execute();
    FCacheEngine.PutValidator(Record);
}

bool TKsServerDbDriver::DeleteValidator(int64_t ValidatorID)
{
    // A validator that still has filters is kept: the result is false, and row and cache stay
    // untouched. The lock spans the count and the delete, and AddFilter takes the same lock, so no
    // filter can be added through this driver between the two.
    TKsDbOperationGuard lock(*this);
    if (ReadCount("SELECT COUNT(*) AS CNT FROM TVALIDATORSFILTERS WHERE VALIDATORID=:ID", "ID", ValidatorID) > 0) {
        return false;
    }
    ExecuteWithId("DELETE FROM TVALIDATORS WHERE ID=:ID", "ID", ValidatorID);
    FCacheEngine.DeleteValidator(ValidatorID);
    return true;
}

void TKsServerDbDriver::GetValidatorBackup(int64_t& BackupID, int64_t ValidatorID)
{
    // A validator belongs to a backup either directly, by a positive BackupID, or through its
    // root. With BackupID 0 and RootID 12 in the cached record, the answer is the backup of root
    // 12.
    TKsValidatorStruct cached;
    if (FCacheEngine.GetValidator(ValidatorID, cached)) {
        BackupID = cached.BackupID;
        if (BackupID <= 0) {
            BackupID = GetBackupOfRoot(cached.RootID);
        }
        return;
    }
    // Without a cached record the same rule is applied to the tables: the validator's own column
    // first, its root's only when that is zero or negative. The record is not put in the cache
    // here, since only one column is read.
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT BACKUPID FROM TVALIDATORS WHERE ID=:ID");
    SetParamInt64("ID", ValidatorID);
    Open();
    BackupID = GetFieldInt64("BACKUPID");
    if (BackupID <= 0) {
        SetSQL("SELECT BACKUPID FROM TROOTS WHERE ID = (SELECT ROOTID FROM TVALIDATORS WHERE "
               "ID=:ID)");
        SetParamInt64("ID", ValidatorID);
        Open();
        BackupID = GetFieldInt64("BACKUPID");
    }
}

// ---------------------------------------------------------------------------------------------
// Filters

void TKsServerDbDriver::ReadFilter(TKsValidatorFilterStruct& Record, int64_t FilterID, int64_t BackupID)
{
    // BackupID is not used to find the filter. It only goes to the cache with the record, so the
    // caller must pass the backup the filter really belongs to.
    if (FCacheEngine.GetFilter(FilterID, Record)) {
        return;
    }
    Record = TKsValidatorFilterStruct{};
    // The parameter's name is historical: it carries the filter id.
    SetSQL("SELECT * FROM TVALIDATORSFILTERS WHERE ID=:ValidatorID");
    SetParamInt64("ValidatorID", FilterID);
    Open();
    Record.ValidatorID = GetFieldInt64("VALIDATORID");
    CopyToCharArray(Record.FilterString, GetFieldString("FILTERSTRING"));
    Record.Criteria = TruncToByte(GetFieldInteger("CRITERIA"));
    Record.ID = FilterID;
    FCacheEngine.PutFilter(Record, BackupID);
}

void TKsServerDbDriver::GetFiltersOfValidator(TKsValidatorFilterStructs& List, int64_t ValidatorID, int64_t BackupID)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    // Ids first and records second, as in GetValidatorsOfBackup, because ReadFilter runs its own
    // statement on this driver. The query selects by validator alone; BackupID is just passed on
    // to ReadFilter.
    TKsIdentArray ids;
    SetSQL("SELECT ID FROM TVALIDATORSFILTERS WHERE VALIDATORID=:ValidatorID");
    SetParamInt64("ValidatorID", ValidatorID);
    Open();
    while (!Eof()) {
        ids.push_back(GetFieldInt64("ID"));
        Next();
    }
    List.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ReadFilter(List[i], ids[i], BackupID);
    }
}

int64_t TKsServerDbDriver::AddFilter(const TKsValidatorFilterStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    // The new filter is not cached here: PutFilter wants a backup id, which this method is not
    // given. ReadFilter caches it when it is first read.
    const int64_t id = NextGeneratorValue("GEN_TVALIDATORSFILTERS");
    SetSQL("INSERT INTO TVALIDATORSFILTERS (ID, VALIDATORID, FILTERSTRING, CRITERIA) VALUES (:ID, "
           ":VID, :FILTERSTRING, :CRITERIA)");
    SetParamInt64("ID", id);
    SetParamInt64("VID", Record.ValidatorID);
    SetParamString("FILTERSTRING", CharArrayToString(Record.FilterString));
    SetParamInteger("CRITERIA", Record.Criteria);
    Execute();
    return id;
}

void TKsServerDbDriver::UpdateFilter(const TKsValidatorFilterStruct& Record, int64_t BackupID)
{
    // VALIDATORID is written too, so an update can move a filter to another validator; BackupID
    // must then be the backup of the new one, because the cache stores it with the record.
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TVALIDATORSFILTERS SET  VALIDATORID=:VALIDATORID,  FILTERSTRING=:FILTERSTRING,  "
           "CRITERIA=:CRITERIA  WHERE ID=:ID");
    SetParamInt64("VALIDATORID", Record.ValidatorID);
    SetParamString("FILTERSTRING", CharArrayToString(Record.FilterString));
    SetParamInteger("CRITERIA", Record.Criteria);
    SetParamInt64("ID", Record.ID);
    Execute();
    FCacheEngine.PutFilter(Record, BackupID);
}

bool TKsServerDbDriver::DeleteFilter(int64_t FilterID)
{
    // A failed delete is reported as false instead of an exception. The cache entry is dropped
    // only after the delete succeeds, so a filter whose row remains keeps its entry.
    try {
        ExecuteWithId("DELETE FROM TVALIDATORSFILTERS WHERE ID=:ID", "ID", FilterID);
    } catch (const std::exception&) {
        return false;
    }
    FCacheEngine.DeleteFilter(FilterID);
    return true;
}

void TKsServerDbDriver::GetFilterValidator(int64_t& ValidatorID, int64_t FilterID)
{
    // Asks the table on each call, without trying the cache. The result can be passed to
    // GetValidatorBackup to get from a filter to its backup.
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT VALIDATORID FROM TVALIDATORSFILTERS WHERE ID=:ID");
    SetParamInt64("ID", FilterID);
    Open();
    ValidatorID = GetFieldInt64("VALIDATORID");
}

// ---------------------------------------------------------------------------------------------
// Backup programs

void TKsServerDbDriver::ReadProgramRow(TKsBackupProgramStruct& Record)
{
    // Reads the row the open result stands on and does not move it. The caller must have selected
    // all the columns used here, checked Eof, and must call Next itself.
    Record = TKsBackupProgramStruct{};
    Record.ID = GetFieldInt64("ID");
    Record.BackupID = GetFieldInt64("BACKUPID");
    CopyToCharArray(Record.PathName, GetFieldString("PATHNAME"));
    CopyToCharArray(Record.Parameters, GetFieldString("APPPARAMS"));
    Record.Options = static_cast<uint32_t>(GetFieldInteger("OPTIONS"));
    Record.Class = static_cast<uint32_t>(GetFieldInteger("CLASS"));
    Record.ReturnCode = static_cast<uint32_t>(GetFieldInteger("RETCODE"));
    Record.OrderID = TruncToByte(GetFieldInteger("ORDERID"));
}

void TKsServerDbDriver::GetProgramsOfBackup(TKsBackupProgramStructs& List, int64_t BackupID)
{
    List.clear();
    TKsDbOperationGuard lock(*this);
    // There is no ORDER BY, so a caller that needs the programs by OrderID has to sort them.
    SetSQL("SELECT * FROM TBACKUPPROGRAMS WHERE BACKUPID=:BackupID");
    SetParamInt64("BackupID", BackupID);
    Open();
    while (!Eof()) {
        // Filling the element inside the loop works here because ReadProgramRow only reads fields
        // and starts no statement that would disturb the open result.
        ReadProgramRow(List.emplace_back());
        Next();
    }
}

int64_t TKsServerDbDriver::AddProgram(const TKsBackupProgramStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    const int64_t id = NextGeneratorValue("GEN_TBACKUPPROGRAMS");
    SetSQL("INSERT INTO TBACKUPPROGRAMS (ID, BACKUPID, ORDERID, PATHNAME, APPPARAMS, RETCODE, CLASS, "
           "OPTIONS) VALUES (:ID, :BackupID, :OrderID, :PathName, :AppParams, :RetCode, :Class, "
           ":Options)");
    SetParamInt64("ID", id);
    SetParamInt64("BackupID", Record.BackupID);
    SetParamInteger("OrderID", Record.OrderID);
    SetParamString("PathName", CharArrayToString(Record.PathName));
    SetParamString("AppParams", CharArrayToString(Record.Parameters));
    SetParamInt64("RetCode", Widen(Record.ReturnCode));
    SetParamInt64("Class", Widen(Record.Class));
    SetParamInt64("Options", Widen(Record.Options));
    Execute();
    // The cached copy carries the new id and the backup just inserted, so GetProgramBackup can
    // answer from it.
    TKsBackupProgramStruct stored = Record;
    stored.ID = id;
    FCacheEngine.PutProgram(stored);
    return id;
}

void TKsServerDbDriver::UpdateProgram(const TKsBackupProgramStruct& Record)
{
    TKsDbOperationGuard lock(*this);
    SetSQL("UPDATE TBACKUPPROGRAMS SET ORDERID=:OrderID, PATHNAME=:PathName, APPPARAMS=:AppParams, "
           "RETCODE=:RetCode, CLASS=:Class, OPTIONS=:Options WHERE ID=:ProgID");
    SetParamInteger("OrderID", Record.OrderID);
    SetParamString("PathName", CharArrayToString(Record.PathName));
    SetParamString("AppParams", CharArrayToString(Record.Parameters));
    SetParamInt64("RetCode", Widen(Record.ReturnCode));
    SetParamInt64("Class", Widen(Record.Class));
    SetParamInt64("Options", Widen(Record.Options));
    SetParamInt64("ProgID", Record.ID);
    Execute();
    // The program keeps its backup whatever the record says; the cache must say the same,
    // since the ownership checks ask it for the program's backup.
    TKsBackupProgramStruct stored = Record;
    // Replaces the caller's backup id with the one in the row: if Record says 9 and the row says
    // 4, the cache gets 4. If no stored id can be had, the entry is dropped, so that
    // GetProgramBackup asks the table next time.
    if (!ReadStoredBackupId("TBACKUPPROGRAMS", Record.ID, stored.BackupID)) {
        FCacheEngine.DeleteProgram(Record.ID);
        return;
    }
    FCacheEngine.PutProgram(stored);
}

bool TKsServerDbDriver::DeleteProgram(int64_t ProgramID)
{
    // Works as DeleteFilter does: an exception becomes false and leaves the cache entry in place.
    try {
        ExecuteWithId("DELETE FROM TBACKUPPROGRAMS WHERE ID=:ProgID", "ProgID", ProgramID);
    } catch (const std::exception&) {
        return false;
    }
    FCacheEngine.DeleteProgram(ProgramID);
    return true;
}

void TKsServerDbDriver::GetProgramBackup(int64_t& BackupID, int64_t ProgramID)
{
    // The cached backup can be relied on because AddProgram and UpdateProgram cache the value held
    // by the row. On a miss only that one column is read, and nothing is cached.
    TKsBackupProgramStruct cached;
    if (FCacheEngine.GetProgram(ProgramID, cached)) {
        BackupID = cached.BackupID;
        return;
    }
    TKsDbOperationGuard lock(*this);
    SetSQL("SELECT BACKUPID FROM TBACKUPPROGRAMS WHERE ID=:ID");
    SetParamInt64("ID", ProgramID);
    Open();
    BackupID = GetFieldInt64("BACKUPID");
}
