#pragma once
// Operation records: one row of TBACKUPEXECS per finished operation on a backup (who, which
// backup, when, how it ended, its counters, and its XML report as a blob when reporting is
// on). Written at the end of a transaction, given its report by the report manager, listed
// by the history commands, purged at the server's start.
//
// These operations belong with the server catalog driver; they are a class of their own that
// works on a driver given by reference, under that driver's operation lock, so that they can
// be called as Execs.AddBackupExec(...) beside Driver.GetBackupInfo(...). OPTIONS bits: 1 the
// REPORT column holds the report; 2 reporting is on but the report is not stored yet.

#include <cstdint>
#include <string>

#include "ksEventRecords.h"
#include "ksKestrumDbDriver.h"

// OPTIONS bits of an operation record.
inline constexpr int32_t kKsExecHasReport = 0x1;
inline constexpr int32_t kKsExecReportPending = 0x2;

class TKsDbBackupExecs {
public:
    explicit TKsDbBackupExecs(TKsServerDbDriver& Driver) : FDb(Driver) {}

    // Inserts the record with Report (read from its start) as the REPORT blob; the new id.
    // NoLock: the caller holds the driver's operation lock.
    int64_t AddBackupExecNoLock(const std::string& BackupName, int32_t TransactionClass, int32_t Options,
                                TKsStream& Report, int64_t ErrorsCount, int64_t DeleteCount, int64_t UpdateCount,
                                TDateTime ValidationDate, TDateTime StartDate, int32_t Terminaison, int64_t BackupID,
                                int64_t UserID);
    int64_t AddBackupExec(const std::string& BackupName, int32_t TransactionClass, int32_t Options, TKsStream& Report,
                          int64_t ErrorsCount, int64_t DeleteCount, int64_t UpdateCount, TDateTime ValidationDate,
                          TDateTime StartDate, int32_t Terminaison, int64_t BackupID, int64_t UserID);
    // The same with an empty REPORT blob.
    int64_t AddBackupExecWithoutReport(const std::string& BackupName, int32_t TransactionClass, int32_t Options,
                                       int64_t ErrorsCount, int64_t DeleteCount, int64_t UpdateCount,
                                       TDateTime ValidationDate, TDateTime StartDate, int32_t Terminaison,
                                       int64_t BackupID, int64_t UserID);
    // Stores Report (from its start) as the record's report: OPTIONS loses bit 2, gains bit 1.
    void SetBackupExecReport(TKsStream& Report, int64_t ExecID);
    // The record's counters take these values (a run the server ended, amended by its
    // client's late word); nothing for a record that is not there.
    void SetBackupExecCounts(int64_t ExecID, int64_t ErrorsCount, int64_t DeleteCount, int64_t UpdateCount);
    // Appends the report blob to Stream (nothing for an empty one).
    void GetBackupExecReport(TKsStream& Stream, int64_t ExecID);
    void GetBackupExecBackup(int64_t& BackupID, int64_t ExecID);
    // The records of UserID (-2: of every user), all or those started strictly after DateRef,
    // oldest first.
    void GetBackupExecs(bool AllDates, TKsActionsHistoryStructs& List, TDateTime DateRef, int64_t UserID);
    // Helper: the current row.
    void ReadBackupExecRow(TKsActionsHistoryStruct& Record);
    // Deletes the records started before Threshold (a record started at Threshold stays), then
    // commits: the start-up purge on the server-wide driver. Takes no lock; a failure leaves
    // the rows and the transaction as they were.
    void DeleteBackupExecsBefore(TDateTime Threshold);

private:
    TKsServerDbDriver& FDb;
};
