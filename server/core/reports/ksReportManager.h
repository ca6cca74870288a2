#pragma once
// The operation report of one client session: the events the session, the transaction
// commands, the storage checks and the client add while an operation runs, the report XML
// made of them when the operation ends, stored with the operation record and mailed as
// French text to the addresses the client gave.
//
// Locking: every public operation takes the manager's lock (re-entrant), so events may come
// from any thread; storing in the catalog and mailing run outside it, on the calling
// thread, from a copy taken under it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ksClock.h"
#include "ksLockObject.h"
#include "ksReportEvents.h"
#include "ksReportStore.h"
#include "ksReportXml.h"
#include "ksServerConfig.h"
#include "ksStreams.h"

class TKsBaseMail;
#include "ksText.h"

// The parts of the backup record that the report uses.
struct TKsReportBackup {
    int64_t ID = 0;
    std::string Name; // at most 64 characters are kept
    uint32_t ReportOptions = 0;

    // From a flat backup record (ID, Name as a character array, ReportOptions).
    template <typename TRecord>
    static TKsReportBackup FromRecord(const TRecord& Record)
    {
        return {Record.ID, CharArrayToString(Record.Name), Record.ReportOptions};
    }
};

class TKsReportManager : public TKsLockObject {
public:
    enum TState : uint8_t { rsIdle = 0, rsReady = 1, rsInTransaction = 2 };

    // Copies both settings records (a configuration replaced later reaches only managers made
    // afterwards), then Reset.
    TKsReportManager(const TKsMailConfigSettings& MailSettings,
                     const TKsReportsMailSendingSettings& ReportsMailSettings);

    // Only in state 0: keeps the store (not owned; it must outlive the manager), state 1.
    void SetDriver(TKsReportStore* Driver);
    void SetRecipients(const std::string& Addresses);
    // Copies the record. Its ReportOptions go into the report as they are; 0 does not switch
    // reporting off (only the session's option does).
    void SetBackup(const TKsReportBackup& Backup);
    // A pending report (ExecId > -1) is saved first; then, only in state 1: SetBackup, the
    // class, state 2. Catalog errors of the save propagate.
    void BeginTransaction(const TKsReportBackup& Backup, uint8_t TransactionClass);
    // For an operation that never had a transaction (its start was refused): the backup and
    // the class the report names, whatever the state.
    void SetOperation(const TKsReportBackup& Backup, uint8_t TransactionClass);
    // Only in state 2: the report now belongs to operation record ExecId, state 1.
    void AttachExecId(int64_t ExecId);
    // Only in state 1: SaveReport; state 0 afterwards, also when the save raised.
    void Close();
    // Clears the events; reporting on; state 0; no ExecId, backup or recipients; ErrorSeen
    // off. The quota flags stay for the rest of the session.
    void Reset();
    // When a report is pending (ExecId > -1, reporting on, a backup set, at least one event):
    // writes its XML, stores it with the operation record and commits, then Reset, then mails
    // it. Catalog errors propagate and leave the manager as it was (the report is tried again
    // at the next save); mail problems never reach the caller.
    void SaveReport();
    // The report XML; nothing when reporting is off. Stream errors propagate.
    void WriteReportXml(TKsStream& Stream);
    // Renders the report XML of XmlStream, its first line the verdict of the manager's events,
    // and sends it at once, unless OnlyWithErrors is set
    // and no error was seen, or the recipients, the SMTP host or the sender address are
    // empty. True when a mail went out; never raises.
    bool MailReport(TKsStream& XmlStream);

    // The operation reported so far, handed to a manager of its own (the events, backup, class,
    // recipients, flags and mail procedures) that goes on reporting it as in a transaction, so
    // that events keep their root; it has no store: its owner stores what WriteReportXml gives.
    // This manager is Reset. For a run the server ended whose client may still tell what it
    // did (see TKsLateRuns).
    std::unique_ptr<TKsReportManager> DetachOperation();
    // Adds Delta to the counter event of Code (100 to 108) of RootId, added when there is none.
    void AddToRootCounter(int32_t Code, int64_t Delta, int64_t RootId, TDateTime Time);

    // Keeps the event unless reporting is off (false). The stored root is RootId while a
    // transaction is reported (state 2), else -1. With Unique, an event of the same code and
    // stored root whose text matches Text without regard to case keeps the new one out
    // (false). The event goes at the position the binary search over the codes gives. The cost
    // stays the same however many events the report holds (see TKsReportEvents).
    bool AddEvent(int32_t Code, const std::string& Text, bool Unique, int64_t RootId, TDateTime Time);
    // A client event (NotifyClientEvent): codes 6, 13, 14, 15, 16, 18, 24, 25, 26, 28, 29 and
    // 30 get the session's current root, the others none; codes 5, 6, 8, 10, 23, 24, 25, 27 and
    // 30 count as errors.
    bool AddClientEvent(int32_t Code, const std::string& Text, int64_t CurrentRootId, TDateTime Time);

    void AddSessionStart(TDateTime Time);
    void AddSessionEnd(TDateTime Time);
    void AddTransactionStart(TDateTime Time);
    void AddOperationEnd(bool Success, TDateTime Time);
    void AddRootStart(const std::string& RootPath, int64_t RootId, TDateTime Time);
    void AddRootEnd(int64_t RootId, TDateTime Time);
    // Per-root counters (codes 100 to 108) in decimal.
    void AddRootCounter(int32_t Code, int64_t Value, int64_t RootId, TDateTime Time);
    void AddUpdatedFileContent(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    void AddUpdatedFileMetadata(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    void AddServerDeletedFile(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    void AddStoredAgainFile(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    // The root's versions were restored as of AsOf (the client's clock), once per root.
    void AddRestoredAsOf(int64_t RootId, TDateTime AsOf);
    // The operations below count as errors (ErrorSeen), also when nothing was kept.
    void AddOpenStorageError(int32_t Code, TDateTime Time);
    void AddOpenBackupError(int32_t Code, TDateTime Time);
    void AddCloseBackupError(TDateTime Time);
    void AddCloseStorageError(TDateTime Time);
    void AddStorageClearError(TDateTime Time);
    // Why the server refused to start the operation ("text (code)").
    void AddOperationRefused(const std::string& Reason, TDateTime Time);
    // The operation was cut off by the server's end (see TKsRunsInFlight): why, as a text.
    void AddOperationInterrupted(const std::string& Reason, TDateTime Time);
    // The kernel gave the operation up before it could do anything (RunGivenUp): why.
    void AddOperationGivenUp(const std::string& Reason, TDateTime Time);
    // The storage of the account named AccountName is full (StorageFull); once per report.
    void AddStorageFull(const std::string& AccountName, TDateTime Time);
    // Unique per root and path: true when the event was kept (the caller counts an error
    // only then).
    bool AddIncomingStreamError(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    bool AddIncomingStreamNotValidated(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    bool AddStreamCanceledWithError(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    bool AddStorageFileUnavailable(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    bool AddStreamReadError(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    bool AddStreamWriteError(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    bool AddStreamStoreError(const std::string& RelativePath, int64_t RootId, TDateTime Time);
    // Takes back the stream write error of RelativePath in RootId (the file failed otherwise);
    // false when there was none. The error seen stays.
    bool WithdrawStreamWriteError(const std::string& RelativePath, int64_t RootId);
    // Takes back the per-file error event of Code (300 to 306) of RelativePath in RootId (a
    // later attempt stored the file); false when there was none. The error seen stays.
    bool WithdrawFileError(int32_t Code, const std::string& RelativePath, int64_t RootId);
    // The full path (root path and relative path) of a file whose stored copy could not be
    // removed; no root.
    bool AddErroneousErasedFile(const std::string& FilePath, TDateTime Time);

    void MarkHardQuotaExceeded();
    void MarkSoftQuotaExceeded();

    // StartSession switches reporting off with session option 0x20.
    void SetReportingEnabled(bool Value);
    void SetErrorSeen();

    bool ReportingEnabled();
    // The verdict its events give the operation (ReportRunFacts, KsRunVerdict); none when
    // reporting is off, as the events then hold nothing to judge by.
    std::optional<TKsRunVerdict> RunVerdict();
    // Why the events say the operation failed (ReportFailureReason), read in place: a run's
    // events are not copied for it.
    std::string FailureReason();
    bool ErrorSeen();
    bool HardQuotaExceeded();
    bool SoftQuotaExceeded();
    TState State();
    int64_t ExecId();
    bool BackupSet();
    uint8_t TransactionClass();
    std::string Recipients();
    // A copy of the events.
    TKsReportEvents Events();

    // Where refused mails are logged (see TKsMailSender); the server core attaches its log.
    void SetMailLogProc(std::function<void(const std::string&, int)> Proc);
    // Where report mails go to be sent off the session's path; the server core attaches its
    // mail sender's queue. Without one a report mail is sent at once.
    void SetMailQueueProc(std::function<void(std::unique_ptr<TKsBaseMail>)> Proc);

private:
    // Mails the report of XmlStream under the mail settings; never raises.
    // Verdict: the run's, which the mail's first line tells (none: no such line).
    bool SendReportMail(TKsStream& XmlStream, const std::string& Recipients, bool ErrorSeen,
                        std::optional<TKsRunVerdict> Verdict);
    bool AddErrorEvent(int32_t Code, const std::string& Text, bool Unique, int64_t RootId, TDateTime Time);
    // The document header from the manager's fields; under the lock.
    TKsReportXmlHeader XmlHeader() const KS_REQUIRES(this);

    // Fixed at creation.
    const TKsMailConfigSettings FMailSettings;
    const TKsReportsMailSendingSettings FReportsMailSettings;

    // All guarded by the manager's lock.
    TKsReportEvents FEvents KS_GUARDED_BY(this);
    TKsReportBackup FBackup KS_GUARDED_BY(this);
    bool FReportingEnabled KS_GUARDED_BY(this) = true;
    uint8_t FTransactionClass KS_GUARDED_BY(this) = 0;
    TState FState KS_GUARDED_BY(this) = rsIdle;
    TKsReportStore* FDriver KS_GUARDED_BY(this) = nullptr;
    int64_t FExecId KS_GUARDED_BY(this) = -1;
    bool FBackupSet KS_GUARDED_BY(this) = false;
    std::string FRecipients KS_GUARDED_BY(this);
    bool FHardQuotaExceeded KS_GUARDED_BY(this) = false;
    bool FSoftQuotaExceeded KS_GUARDED_BY(this) = false;
    bool FErrorSeen KS_GUARDED_BY(this) = false;
    std::function<void(const std::string&, int)> FMailLogProc KS_GUARDED_BY(this);
    std::function<void(std::unique_ptr<TKsBaseMail>)> FMailQueueProc KS_GUARDED_BY(this);
};
