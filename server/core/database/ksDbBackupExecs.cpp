// Catalog operations on operation records.

#include "ksDbBackupExecs.h"

#include "ksText.h"

namespace {

// The built-in system user: stands for every user in the history listing.
constexpr int64_t kAllUsers = -2;

} // namespace

// Takes no lock and commits nothing itself. The driver carries one statement at a time, so
// everything from SetSQL to Execute must run under the caller's operation lock, or another user of
// the driver could replace the text or the parameters in between.
int64_t TKsDbBackupExecs::AddBackupExecNoLock(const std::string& BackupName, int32_t TransactionClass, int32_t Options,
                                              TKsStream& Report, int64_t ErrorsCount, int64_t DeleteCount,
                                              int64_t UpdateCount, TDateTime ValidationDate, TDateTime StartDate,
                                              int32_t Terminaison, int64_t BackupID, int64_t UserID)
{
    // The id is drawn before the insert, so it can be bound as :ID and handed back without reading
    // the row again.
    const int64_t id = FDb.NextGeneratorValue("GEN_TBACKUPEXECS");
    FDb.SetSQL("INSERT INTO TBACKUPEXECS (ID, USERID, BACKUPID, BACKUPNAME, TRANSACTIONCLASS, "
               "STARTDATE, VALIDATIONDATE, TERMINAISON, OPTIONS, DELETECOUNT, UPDATECOUNT, "
               "ERRORSCOUNT, REPORT) VALUES (:ID, :UserID, :BackupID, :BackupName, "
               ":TransactionClass, :StartDate, :ValidationDate, :Terminaison, :Options, "
               ":DeleteCount, :UpdateCount, :ErrorsCount, :Report)");
    FDb.SetParamInt64("ID", id);
    FDb.SetParamInt64("UserID", UserID);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.SetParamString("BackupName", BackupName);
    FDb.SetParamInteger("TransactionClass", TransactionClass);
    FDb.SetParamDateTime("StartDate", StartDate);
    FDb.SetParamDateTime("ValidationDate", ValidationDate);
    FDb.SetParamInteger("Terminaison", Terminaison);
    FDb.SetParamInteger("Options", Options);
    FDb.SetParamInt64("DeleteCount", DeleteCount);
    FDb.SetParamInt64("UpdateCount", UpdateCount);
    FDb.SetParamInt64("ErrorsCount", ErrorsCount);
    FDb.SetParamBlob("Report", Report);
    FDb.Execute();
    return id;
}

int64_t TKsDbBackupExecs::AddBackupExec(const std::string& BackupName, int32_t TransactionClass, int32_t Options,
                                        TKsStream& Report, int64_t ErrorsCount, int64_t DeleteCount,
                                        int64_t UpdateCount, TDateTime ValidationDate, TDateTime StartDate,
                                        int32_t Terminaison, int64_t BackupID, int64_t UserID)
{
    // The guard covers both the draw of the id and the insert, and lets go on return as well as
    // when the insert raises.
    TKsDbOperationGuard lock(FDb);
    return AddBackupExecNoLock(BackupName, TransactionClass, Options, Report, ErrorsCount, DeleteCount, UpdateCount,
                               ValidationDate, StartDate, Terminaison, BackupID, UserID);
}

int64_t TKsDbBackupExecs::AddBackupExecWithoutReport(const std::string& BackupName, int32_t TransactionClass,
                                                     int32_t Options, int64_t ErrorsCount, int64_t DeleteCount,
                                                     int64_t UpdateCount, TDateTime ValidationDate, TDateTime StartDate,
                                                     int32_t Terminaison, int64_t BackupID, int64_t UserID)
{
    // The insert needs a stream to bind to :Report, so an empty one stands in. Options go through
    // unchanged: a caller that will supply the report later sets kKsExecReportPending itself, and
    // SetBackupExecReport clears it.
    TKsMemoryStream empty;
    return AddBackupExec(BackupName, TransactionClass, Options, empty, ErrorsCount, DeleteCount, UpdateCount,
                         ValidationDate, StartDate, Terminaison, BackupID, UserID);
}

void TKsDbBackupExecs::SetBackupExecReport(TKsStream& Report, int64_t ExecID)
{
    // One guard spans the read of OPTIONS and its rewrite, so no other holder of the lock can
    // change the bits between the two statements.
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT OPTIONS FROM TBACKUPEXECS WHERE ID=:ID");
    FDb.SetParamInt64("ID", ExecID);
    FDb.Open();
    if (FDb.Eof()) {
        // The operation's record went with a catalog transaction that did not commit: there
        // is nothing to attach the report to.
        return;
    }
    // Copied out before the next SetSQL replaces the query whose row holds it.
    const int32_t options = FDb.GetFieldInteger("OPTIONS");
    FDb.SetSQL("UPDATE TBACKUPEXECS SET OPTIONS=:Options, Report=:Report WHERE ID=:ID");
    // Only the two report bits change, the others are kept: 0x6 loses 0x2 to give 0x4, then gains
    // 0x1 to give 0x5. A second call on 0x5 leaves 0x5 and simply replaces the report.
    FDb.SetParamInteger("Options", (options & ~kKsExecReportPending) | kKsExecHasReport);
    FDb.SetParamBlob("Report", Report);
    FDb.SetParamInt64("ID", ExecID);
    FDb.Execute();
}

void TKsDbBackupExecs::SetBackupExecCounts(int64_t ExecID, int64_t ErrorsCount, int64_t DeleteCount,
                                           int64_t UpdateCount)
{
    TKsDbOperationGuard lock(FDb);
    // The values are totals that overwrite the stored ones, not increments, so repeating the call
    // gives the same row. OPTIONS and REPORT are left alone.
    FDb.SetSQL("UPDATE TBACKUPEXECS SET ERRORSCOUNT=:Errors, DELETECOUNT=:Deletes, UPDATECOUNT=:Updates WHERE ID=:ID");
    FDb.SetParamInt64("Errors", ErrorsCount);
    FDb.SetParamInt64("Deletes", DeleteCount);
    FDb.SetParamInt64("Updates", UpdateCount);
    FDb.SetParamInt64("ID", ExecID);
    FDb.Execute();
}

void TKsDbBackupExecs::GetBackupExecReport(TKsStream& Stream, int64_t ExecID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT REPORT FROM TBACKUPEXECS WHERE ID=:ID");
    FDb.SetParamInt64("ID", ExecID);
    FDb.Open();
    // A missing record leaves Stream untouched, so the caller cannot tell it from a record whose
    // report is empty.
    if (!FDb.Eof()) {
        FDb.GetFieldBlob("Report", Stream);
    }
}

void TKsDbBackupExecs::GetBackupExecBackup(int64_t& BackupID, int64_t ExecID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT BACKUPID FROM TBACKUPEXECS WHERE ID=:ID");
    FDb.SetParamInt64("ID", ExecID);
    FDb.Open();
    BackupID = FDb.GetFieldInt64("BACKUPID");
}

// Reads the row the cursor is on and does not move it: the caller has opened a query returning
// these columns, checked Eof, and calls Next itself. The REPORT column is not fetched here.
void TKsDbBackupExecs::ReadBackupExecRow(TKsActionsHistoryStruct& Record)
{
    // Clears values left from an earlier use, since a caller may pass the same structure for
    // several rows.
    Record = TKsActionsHistoryStruct{};
    Record.ActionID = FDb.GetFieldInt64("ID");
    Record.UserID = FDb.GetFieldInt64("UserID");
    Record.BackupID = FDb.GetFieldInt64("BackupID");
    CopyToCharArray(Record.BackupName, FDb.GetFieldString("BackupName"));
    Record.ActionClass = TruncToByte(FDb.GetFieldInteger("TransactionClass"));
    // Both dates leave the catalog form here and become local seconds; ValidationDate is what the
    // history shows as the end of the operation.
    Record.StartDate = DateTimeToLocalSeconds(FDb.GetFieldDateTime("StartDate"));
    Record.EndDate = DateTimeToLocalSeconds(FDb.GetFieldDateTime("ValidationDate"));
    Record.TransactionEnd = FDb.GetFieldInteger("Terminaison");
    Record.Options = FDb.GetFieldInteger("Options");
    Record.Deleted = FDb.GetFieldInt64("DeleteCount");
    Record.Updated = FDb.GetFieldInt64("UpdateCount");
    Record.Erroneous = FDb.GetFieldInt64("ErrorsCount");
}

void TKsDbBackupExecs::GetBackupExecs(bool AllDates, TKsActionsHistoryStructs& List, TDateTime DateRef, int64_t UserID)
{
    // Emptied before the query, so a failure to open it leaves an empty list rather than the
    // previous results.
    List.clear();
    TKsDbOperationGuard lock(FDb);
    // Start dates come from the clients in whole seconds: operations started within one second
    // are listed in the order they were recorded, not in whatever order the engine reads them.
    if (UserID == kAllUsers) {
        // For kAllUsers the text has no USERID condition at all, because -2 is a marker here and
        // not a value to match against the column.
        FDb.SetSQL(AllDates ? "SELECT * FROM TBACKUPEXECS ORDER BY STARTDATE, ID"
                            : "SELECT * FROM TBACKUPEXECS WHERE STARTDATE >:DateRef ORDER BY STARTDATE, ID");
    } else {
        FDb.SetSQL(AllDates ? "SELECT * FROM TBACKUPEXECS WHERE USERID=:UserID ORDER BY STARTDATE, ID"
                            : "SELECT * FROM TBACKUPEXECS WHERE USERID=:UserID AND STARTDATE "
                              ">:DateRef ORDER BY STARTDATE, ID");
        // Bound only in this branch, as the other texts have no :UserID parameter.
        FDb.SetParamInt64("UserID", UserID);
    }
    // Follows the same choice as the SQL text: :DateRef exists only when AllDates is false. The
    // comparison is strict, so a DateRef of 10:00:00 leaves out an operation started at 10:00:00
    // and lists one started at 10:00:01.
    if (!AllDates) {
        FDb.SetParamDateTime("DateRef", DateRef);
    }
    FDb.Open();
    while (!FDb.Eof()) {
        // The element is added first and filled in place, which avoids copying the structure; if
        // reading the row raises, the last element stays incomplete.
        List.emplace_back();
        ReadBackupExecRow(List.back());
        FDb.Next();
    }
}

void TKsDbBackupExecs::DeleteBackupExecsBefore(TDateTime Threshold)
{
    FDb.SetSQL("DELETE FROM TBACKUPEXECS WHERE STARTDATE<:TresholdDate");
    // The name must match the parameter in the SQL text letter for letter, so a change to one
    // needs the same change to the other.
    FDb.SetParamDateTime("TresholdDate", Threshold);
    FDb.Execute();
    // Reached only when the delete succeeded. It commits whatever else is pending in the driver's
    // transaction too, so this must not be called in the middle of a larger unit of work.
    FDb.CommitAndRestart();
}
