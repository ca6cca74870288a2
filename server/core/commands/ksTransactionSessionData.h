#pragma once
// The session data of a server with a catalog: the session's own catalog driver, its
// operation report and its storage, and the transaction that the session may have open, with
// the sequence that opens it and the one that ends it, whatever ends it (EndTransaction). The
// transaction commands of TKsBackupServer are thin handlers around them.
//
// Threads and locks, each order read "taken first, then ...". The locks of TKsSessionData are
// its own story.
// - The transaction gate (FTransactionGate, a reader/writer lock) is taken by the commands that
//   belong to the session's transaction: the ordinary ones (root selection, uploads, downloads,
//   deletions) shared, the ones that open, end or reset the transaction exclusive, so a commit
//   never closes the storage under a running upload. The removal of a session takes it
//   exclusive too; EndGivenUpTransaction takes it inside the session's command serializer, as
//   a command does. The rest of the transaction state is written with the gate held
//   exclusively (open, end, reset) and only read under the shared gate.
// - The end of a transaction (EndTransaction, for every reason): gate, the server-state lock
//   (LockServerState, around its catalog commits), then inside it, one after the other, the
//   storage manager's lock, the user's quota lock, the users manager's lock, FRootLock, the
//   book's and the report manager's locks and the catalog driver's operation lock. The
//   client's ends hold the gate from their command's handler; the server's take it in
//   CloseOnRemoval, EndIdleTransaction (after a claim's EndForClaim has cut the commands in
//   progress) and EndGivenUpTransaction.
// - FSeedLock: the gate (shared), FSeedLock, then FCounterLock, the driver's operation lock
//   and the storage manager's lock, one after the other (SeedStorageIds).
// - FVersionLock, then the driver's operation lock (the backup version is made under it).
// - FSendFailLock, then FRootLock, the book of the transaction's files (FFiles) and the report
//   manager's lock, one after the other (FailUnfinishedSend, CountClientUnusableCopy).
// - A server's end that keeps its run open to the kernel (OpenLateRun), and a start that closes
//   such a run of the session (BeginTransaction), reach the server's late runs under the gate:
//   their lock alone, and the catalog on a driver of the pool's, never the session's.
// - Nothing is taken while one of these is held: FCounterLock (guards the storage-id
//   counter), FUploadLock (the upload keys), FRootLock (the current root record; the nine
//   root counters are atomic), FEndedLock, FGivenUpLock, and the book's own lock but for the
//   book it hands its files to at a late run's opening (see TKsRunFileBook).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ksBackupRecords.h"
#include "ksClock.h"
#include "ksDriverSessionCatalog.h"
#include "ksMutex.h"
#include "ksReportManager.h"
#include "ksRunFileBook.h"
#include "ksRunsInFlight.h"
#include "ksServerStorageManager.h"
#include "ksSessionData.h"
#include "ksTransactionEndWatch.h"
#include "ksUsersManager.h"

class TKsBackupServer;
class TKsQuotaCommit;

// Options of CloseTransaction and AbortTransaction.
inline constexpr uint8_t kKsCloseExplicitCommit = 0x1; // commit without retaining, then the follow-up
inline constexpr uint8_t kKsClosePartial = 0x2;        // a backup run keeps its versions as partial
inline constexpr uint8_t kKsCloseWithReport = 0x4;     // the operation record carries the report
// The end of an operation record (Terminaison), as the catalog keeps it.
inline constexpr int32_t kKsTerminaisonCompleted = 0;
inline constexpr int32_t kKsTerminaisonFailed = 1;
inline constexpr int32_t kKsTerminaisonAbandoned = 2;

// Why a transaction ends (TKsTransactionSessionData::EndTransaction), and what each end keeps,
// records and logs. Every end ends the run in its report, writes its operation record,
// releases its hold on the backup (TKsUsersManager::UnregisterTransaction) and resets the
// session's transaction state, closing its storage.
//
// reason                   the run's work              record      report event, errors  log
// erClientCommit           committed                   completed   -                     -
//                                                      (failed when its verdict says it did nothing)
// erClientRollback         rolled back                 failed      -                     -
// erClientRollbackKeeping  as kept (below)             failed      -                     -
// erClientEnd              rolled back                 abandoned   -                     -
//                                                      (a backup run; else completed)
// erIdle                   as kept                     failed      interrupted, 1        information
// erClaimed                as kept, commands cut       failed      interrupted, 1        information
// erGivenUp                rolled back                 failed      given up, 1           information
// erSessionSilent          as kept                     failed      interrupted, 1        information
// erSessionRemoved         as kept                     failed      -                     -
// erUnacknowledged         rolled back                 failed      interrupted, 1        -
//
// - Log: the end's own line; a failed run's warning is its failed-run line (WriteExecRecord),
//   one for the event, whatever ended it.
// - As kept: a backup run's uploads stay as partial versions; a clear or a delete, which
//   destroys content that only its client's commit may destroy, is rolled back.
// - A server's end (erIdle onwards) of a transaction whose client never sent a command of it
//   is rolled back, and also reports erUnacknowledged's event: its client may never have
//   heard that it opened, and it has nothing to keep.
// - A client's end attaches the report to the record, to be saved with the session's next
//   flush or its end; a server's end stores the report with the record and mails it at once,
//   but for erIdle, erClaimed and erSessionSilent that keep the run's work: their kernel goes
//   on and tells what it then did (see TKsLateRuns), and the mail waits for its last word.
// - The interruption's words: erIdle "...its client was silent for N s while another run
//   waited for the backup.", erClaimed Text (for whom it ended), erSessionSilent "the client
//   fell silent N s after its last command, ...", erUnacknowledged "the client never
//   acknowledged the start: connection lost"; erGivenUp reports the client's own reason, Text.
// - The later commands of a transaction ended for erIdle or erClaimed hear 537 with the
//   words; a client's end forgets them (its command came first).
enum TKsEndReason : uint8_t {
    erClientCommit = 0,
    erClientRollback,
    erClientRollbackKeeping, // the client asked to keep what it sent so far
    erClientEnd,
    erIdle,
    erClaimed,
    erGivenUp,
    erSessionSilent,
    erSessionRemoved,
    erUnacknowledged
};

// Whether Reason is one of the client's ends (its commit, rollback or end command), not one the
// server makes. Every reason is named, so that a new one is placed here by the compiler's word.
constexpr bool IsClientEnd(TKsEndReason Reason)
{
    switch (Reason) {
    case erClientCommit:
    case erClientRollback:
    case erClientRollbackKeeping:
    case erClientEnd:
        return true;
    case erIdle:
    case erClaimed:
    case erGivenUp:
    case erSessionSilent:
    case erSessionRemoved:
    case erUnacknowledged:
        return false;
    }
    return false;
}

// The counters of the selected root, in the order of report events 100 to 108.
enum TKsRootCounter : int {
    rcExcludedFromSnapSet = 0,
    rcExcludedByFilters,
    rcLocalDeleted,
    rcServerDeleted,
    rcDownloadedContent,
    rcLocalUpdated,
    rcUploadedContent,
    rcUploadedMetadata,
    rcErrorsFile,
    rcRootCounterCount
};

class TKsTransactionSessionData : public TKsSessionData {
public:
    // Catalog: the session's connected driver (see TKsDriverSessionCatalog::Open). Report
    // manager on copies of the current mail settings, given the driver; storage with the
    // server's log.
    TKsTransactionSessionData(TKsBackupServer& Server, int64_t SessionId,
                              std::unique_ptr<TKsDriverSessionCatalog> Catalog);
    ~TKsTransactionSessionData() override;

    TKsServerDbDriver& Driver() { return FDbCatalog->Driver(); }
    TKsDriverSessionCatalog& DbCatalog() { return *FDbCatalog; }
    TKsReportManager& Report() { return *FReport; }
    // The session's start in the client's clock (StartSession), the StartDate of every
    // operation report of the session: added to the report at once, and again to the report
    // of a later operation, since a saved report leaves the manager empty. Session thread.
    void SetSessionStart(TDateTime ClientTime);
    TKsServerStorageManager& Storage() { return *FStorage; }
    TKsSharedMutex& TransactionGate() KS_RETURN_CAPABILITY(FTransactionGate) { return FTransactionGate; }

    // ---- The open transaction (valid while InTransaction).
    int64_t BackupId() const { return FBackupId; }
    uint8_t Kind() const { return FKind; }
    // Whether a backup transaction is open (see KsCheckBackupTransaction).
    bool InBackupTransaction() const { return InTransaction() && FKind == tkBackup; }
    uint8_t ClientPlatform() const { return FClientPlatform; }
    uint8_t OriginalPlatform() const { return FOriginalPlatform; }
    void SetOriginalPlatform(uint8_t Platform) { FOriginalPlatform = Platform; }
    bool HasPartialVersions() const { return FHasPartialVersions; }
    void SetHasPartialVersions(bool Value) { FHasPartialVersions = Value; }
    // The transaction's backup as read from the catalog when it opened.
    const TKsBackupStruct& BackupRecord() const { return FBackupRecord; }
    // The platform whose file systems the backup's paths come from: the client's when the
    // backup never ran (its first run makes the client's platform the backup's), else the
    // backup's.
    uint8_t FilesPlatform() const
    {
        return (FBackupRecord.StorageOptions & kStorageOptionNeverRun) != 0 ? FClientPlatform : FBackupRecord.Platform;
    }
    // The session's user in memory, kept for the quotas; may be null.
    const TKsUserPtr& User() const { return FUser; }
    int64_t ExecId() const { return FExecId; }
    bool HasExecId() const { return FExecId >= 0; }
    // The backup of the latest transaction the session opened, also once it ended; -1 before
    // the first.
    int64_t LastBackupId() const { return FLastBackupId; }
    // One more error in the transaction's totals (a client-side error the client reports).
    void AddError() { FErrors.fetch_add(1); }
    // The name of the storage account of the transaction's backup, as its start found it.
    const std::string& StorageAccountName() const { return FStorageAccountName; }
    void SetStorageAccountName(const std::string& Name) { FStorageAccountName = Name; }
    // An upload of the transaction found its storage full: true for the transaction's first
    // such upload, which tells it (the log, an alert, the report's StorageFull); from then on
    // StorageFull is true and the transaction's uploads are refused before any data comes.
    // Any thread.
    bool NoteStorageFull() { return !FStorageFull.exchange(true); }
    bool StorageFull() const { return FStorageFull.load(); }

    // ---- Files failed and restored, each counted once (see TKsRunFileBook): the server's own
    // failure events name a file by its path within the root, the client's by that path too,
    // or (an older kernel) by its full path.
    // The book of the transaction's files; sends, damaged versions and the paths a backup run
    // stored and found damaged are noted there directly.
    TKsRunFileBook& Files() { return FFiles; }
    // The server failed the file at RelativePath of RootId: true (and one more ErrorsFile) when
    // the file had not failed yet in this transaction; the caller then reports it.
    bool CountFailedFile(const std::string& RelativePath, int64_t RootId);
    // An upload of the file at RelativePath of RootId failed on the server: as CountFailedFile,
    // the caller then reporting it under ReportCode, and kept as the upload's failure, which a
    // later attempt that stores the file takes back (StoredAfterFailedUpload).
    bool CountFailedUpload(const std::string& RelativePath, int64_t RootId, int32_t ReportCode);
    // A later attempt of the run stored the file at RelativePath of RootId: a failure of an
    // earlier upload of it is taken back from the book, the errors and the report, so that the
    // file is counted and listed once, as stored.
    void StoredAfterFailedUpload(const std::string& RelativePath, int64_t RootId);
    // The client failed the file at FullPath of the current root: true (and one more
    // ErrorsFile) when it had not failed yet; a file this restore had counted as restored is
    // counted so no more.
    bool CountClientFailedFile(const std::string& FullPath);
    // The client wrote the file at FullPath of the current root: one more DownloadedContent,
    // once per file. A file sent whole is not counted before the client says so.
    void CountClientRestoredFile(const std::string& FullPath);

    // Opens the transaction state: counters, storage-id seed, report start, state bit 3. A run
    // of the session the server ended and kept open to its kernel is closed first.
    void BeginTransaction(const TKsBackupStruct& BackupRecord, uint8_t Kind, uint8_t ClientPlatform, TKsUserPtr User);

    // ---- Roots.
    // Ends the previous root's counters, then selects RootId (state bit 4) and reports it.
    void SelectRoot(int64_t RootId);
    // The counters of the current root go to the report and the totals; no root afterwards.
    void FlushRootCounters();
    void ClearRootCounters();
    void AddRootCounter(TKsRootCounter Counter, int64_t Delta = 1) { FRootCounters[Counter].fetch_add(Delta); }
    int64_t RootCounter(TKsRootCounter Counter) const { return FRootCounters[Counter].load(); }
    int64_t CurrentRootId() const;
    TKsRootOfBackupStruct CurrentRoot() const;

    // Transaction start on the client's clock; EKsLocalException outside a transaction.
    TDateTime GetTransactionStartTime() const;
    // The backup version of the transaction, created at the first call, dated by the
    // transaction's start on the server's clock.
    int64_t GetVersionId();
    // Time on the server's clock.
    void UpdateVersionDate(TDateTime Time);
    // The storage id of the next stored file: above every id the backup ever gave and every
    // stored file in its folder, and never the id of a file that exists (each one passed over
    // is logged). The seed is read at the transaction's first call, not at its start: most
    // runs store nothing. No other transaction writes the backup meanwhile (it is registered
    // as in use). Takes FCounterLock, never while reading the catalog or the storage; the
    // first calls take FSeedLock around the seed's read (SeedStorageIds).
    int64_t NextStorageId();
    // Forgets the seed: the next NextStorageId reads it again.
    void ResetStorageIdSeed();
    // Uploads running in the session, by root and path: false when already running.
    bool BeginUpload(const std::string& FilePath, int64_t RootId);
    void EndUpload(const std::string& FilePath, int64_t RootId);
    // A send of the file at RelativePath of RootId (GetFile) ended before its last block went:
    // the file fails as a stream error, counted and reported once (see CountFailedFile), unless
    // the client then tells that it ended the send itself (CountClientUnusableCopy).
    void FailUnfinishedSend(const std::string& RelativePath, int64_t RootId);
    // The client could not use the stored copy of the file at FullPath of the current root
    // (damaged, or not decodable) and says so: true when its event is to be reported, that is
    // when the file had not failed yet (counted as CountClientFailedFile counts), or when it had
    // failed only as an unfinished send: the client ended that send for the copy it could not
    // use, so the stream error reported for it is withdrawn. Either order of the two notices
    // leaves the same report.
    bool CountClientUnusableCopy(const std::string& FullPath);
    // The versions the server's own read found damaged or missing (Files().NoteDamagedVersion)
    // are marked (see kKsStorageOptDamaged) when the transaction ends, committed or rolled back,
    // so that the next backup run stores its file again. A client that reports a stored copy
    // damaged names the version sent for it (Files().WholeSentVersion) for the server to read
    // again (TKsReportedCopies): the client's word marks nothing itself.
    //
    // Whether the stored file of StorageId in the transaction's backup reads whole, every block
    // matching its stored hash (the storage check's read); none when it cannot be checked
    // (no backup open). Reads the whole file. Why it does not is given in Failure, for the
    // caller's own line: the storage logs nothing of it.
    std::optional<bool> StoredCopySound(int64_t StorageId, std::string& Failure);

    // ---- The end of a transaction, whatever ends it: see TKsEndReason. The caller holds
    // the gate exclusively. The client's ends (its commit, rollback or end command) also run
    // outside a transaction, and raise what the storage's close raises (538) for the command
    // to answer; the server's do nothing outside one and never raise. False when the catalog
    // or the storage failed a step of the end (a client's commit answers 560). Text: for
    // erClaimed the words of the interruption, for erGivenUp the client's reason; ClaimantLogin:
    // for erClaimed the login of the user who claimed the backup, for the log ("" when unknown).
    bool EndTransaction(TKsEndReason Reason, const std::string& Text = std::string(),
                        const std::string& ClaimantLogin = std::string());

    // The claims of the session's runs go (see TKsBusyBackupsList::DropClaimsOfSession), then
    // the report ends, then the session.
    void EndSession() override;
    // An open transaction is ended as TKsEndReason's table says for a session removed:
    // one whose client then fell silent in (Expired) as erSessionSilent, one whose client never
    // sent a command of it (see NoteTransactionCommand) as erUnacknowledged, any other as
    // erSessionRemoved.
    void CloseOnRemoval(bool Expired) override;

    // ---- The start's answer. A start whose answer was lost on its way (its connection reset)
    // leaves a transaction open that the client does not know of: the client sends none of the
    // transaction's commands, gives the run up and tells why (client event 27).
    // The open transaction's client sent one of its commands. Any thread.
    void NoteTransactionCommand() override;
    // The client gave its run up for Reason. When the session's open transaction was never
    // acknowledged, that run is this transaction: it is rolled back and recorded at once as a
    // failed run with Reason (OperationGivenUp, one error), its hold on the backup released;
    // true then. False, with nothing done, otherwise (no transaction, one the client works in
    // and ends itself, or a session ending). Enters the session's command serializer, then
    // takes the transaction gate exclusively: never from a serialised command.
    bool EndGivenUpTransaction(const std::string& Reason);

    // ---- Idle transactions: the end watch (see TKsTransactionEndWatch) tells when the
    // transaction is due to end, idle or for another user's claim; the idle removal then ends
    // it as CloseOnRemoval does, logged with its user, and an end for a claim cuts the
    // commands in progress first, its client answered 537 saying for whom it ended.
    void NoteTransactionWork() override { FEndWatch.NoteWork(); }
    // Bytes of a stored file that went to or came from the client in the transaction.
    void NoteDataMoved(int64_t Bytes) { FEndWatch.NoteDataMoved(Bytes); }
    // The user of the transaction's backup's first association (see
    // TKsServerDbDriver::GetBackupOwner); set by the start before BeginTransaction.
    void SetBackupOwner(int64_t OwnerId) { FEndWatch.SetBackupOwner(OwnerId, UserId()); }
    bool TickIdleTransaction(int32_t MaxIdleTicks, int32_t TickMs, bool Busy) override;
    void EndIdleTransaction() override;
    std::string EndedTransactionReason() const override;

    // Why the server refused the session's latest start of a transaction on BackupId (its
    // reply's code and text); a later start that opens forgets it. Session thread.
    void NoteRefusedStart(int64_t BackupId, int32_t Code, const std::string& Text);
    // A run on BackupId that the client gave up before any start, for Reason (a clear or a
    // restore of a backup that never ran, which has nothing to work on, or a run whose start
    // the kernel could not make, see NoteRunGivenUp): recorded as a refused start is, with
    // Reason alone. Session thread.
    void NoteRunWithNothingToDo(int64_t BackupId, const std::string& Reason)
    {
        NoteRefusedStart(BackupId, kNoReplyCode, Reason);
    }
    // The kernel told that it gave its run up, for Reason, while the session had no
    // transaction (a connection lost at the start, an algorithm it lacks): kept for the flush
    // that ends the run (TakeRunGivenUp); a start that opens forgets it. Any thread.
    void NoteRunGivenUp(const std::string& Reason);
    // The reason NoteRunGivenUp kept, forgotten here; false when none was kept. Any thread.
    bool TakeRunGivenUp(std::string& Reason);
    // Whether the latest start of a transaction on BackupId was refused.
    bool StartRefused(int64_t BackupId) const { return FRefusedCode != 0 && FRefusedBackupId == BackupId; }
    // The operation record of a run that had no transaction of its own (the client flushes its
    // events after the start failed, or before it came): failed, with the server's refusal
    // ("text (code)") in its report and one more error, when the start on BackupId was
    // refused; abandoned otherwise. The report names the backup and the operation, is stored
    // with the record and mailed to the session's recipients as any run's.
    void WriteRunWithoutTransaction(uint8_t TransactionClass, const std::string& BackupName, int64_t BackupId,
                                    uint32_t ReportOptions);

    // The operation record of the transaction. Its end date is the one EndOperation put in the
    // report (the current moment when none was), so that the history and the report agree.
    void WriteExecRecord(uint8_t TransactionClass, const std::string& BackupName, TKsStream* ReportStream,
                         int32_t Terminaison, int64_t BackupId, int64_t UserId);
    void WriteExecRecordWithReport(uint8_t TransactionClass, const std::string& BackupName, int32_t Terminaison,
                                   int64_t BackupId, int64_t UserId);

private:
    // The report's store, the session's start, recipients and report option, for the
    // operation about to be reported.
    void PrepareReport();
    // Ends the operation in the report at the current moment (the client's clock) and keeps that
    // moment for the operation record.
    void EndOperation(bool Success);
    // Reads the storage-id seed once per transaction (see NextStorageId).
    void SeedStorageIds();
    static std::string FormatUploadKey(const std::string& FilePath, int64_t RootId);
    // The catalog of the session could not end cleanly: whatever the transaction wrote is
    // undone and its cached rows dropped. Never raises.
    void DiscardCatalogWork();
    void DropCachedBackup();
    // Marks the versions the book noted damaged in the driver's current transaction; the caller
    // commits.
    void MarkDamagedVersions();
    // The trace line of the commit step Step.
    void TraceCommit(const char* Step) const;
    // Storage of the files the catalog marked for deletion (CloseTransaction steps on files).
    void MarkRemovedFiles(const std::string& Login);
    TKsUsersManager* UsersManager();
    // EndIdleTransaction's end for the claim of Claimant; takes the gate.
    void EndForClaim(int64_t Claimant);
    // The client's own commit, rollback or end closed the transaction, under the gate: an end
    // by the server under way (its reason is in place before it waits for the gate) finds
    // nothing to end, and no later command is told that the server ended the transaction.
    void ForgetEndedReason();
    // The run the record ExecId was just written for stays open to its kernel's late word: its
    // report, counts and files go to the server's late runs, and this session's report is
    // left empty. Takes FLateRoot.
    void OpenLateRun();
    // What a server's end (erIdle onwards) reports and logs before the run is ended, as
    // TKsEndReason's table says; erIdle's words are also kept for later commands.
    void ReportServerEnd(TKsEndReason Reason, const std::string& Text, const std::string& ClaimantLogin);

    // ---- The steps of EndTransaction, the gate held exclusively.
    // The commit sequence; never raises (false on failure). Nothing outside a transaction.
    // On the console, at the debug level, a trace line "debug(<backup>): Commit: <step>"
    // comes before each of its main steps. Until the catalog's commit a failure undoes
    // everything the transaction wrote; after it every step runs, whatever the one before did.
    bool CloseTransaction(uint8_t Options, bool Failed);
    // The run's work written in the catalog's transaction, up to its commit: the run's end in
    // the report, its versions, the content it removed, its record, the storage's export.
    // Raises; the caller undoes it. The users of the backup before the run are put in
    // UsersOfBackup.
    void WriteRunToCatalog(uint8_t Options, bool Failed, TKsIdentArray& UsersOfBackup, TKsCommitExport& Export);
    // A backup run's versions: kept as partial (Partial), or resolved and the backup's
    // retention applied; then the backup's last run, platform and validation.
    void ApplyBackupRun(bool Partial);
    // The rows and stored files the run marked for removal go: all of a cleared or deleted
    // backup's, a backup or a restore's marked versions.
    void RemoveMarkedContent();
    // The run's operation record: failed when Failed, or when its verdict says it did nothing
    // it was asked to; with its report when Options say so.
    void WriteRunRecord(uint8_t Options, bool Failed);
    // The transaction's files take their stored names, then the catalog commits (retaining
    // unless ExplicitCommit) and the run leaves the runs in flight. Raises. QuotaCommit is
    // begun for the session's user.
    void CommitCatalog(bool ExplicitCommit, TKsQuotaCommit& QuotaCommit);
    // After the catalog's commit, with the server-state lock held: the users' usage as the
    // catalog now counts it, and the user's grace date. Their failures are only logged.
    void SettleUsersAfterCommit(bool ExplicitCommit, TKsQuotaCommit& QuotaCommit, const TKsIdentArray& UsersOfBackup);
    // After the catalog's commit: the storage's commit and close, the cached rows, the
    // catalog's garbage. False when the storage or the cache failed.
    bool FinishStorageAfterCommit(const TKsCommitExport& Export);
    // One step after the catalog's commit: false, logged as What, when Work raised.
    bool RunAfterCommit(const char* What, const std::function<void()>& Work);
    // The rollback sequence; never raises. Its operation record ends failed (Failed), else
    // abandoned for a backup run (the backup is no longer validated), else completed.
    bool AbortTransaction(uint8_t Options, bool Failed);
    // Clears the transaction state and closes the storage (a failed close raises 538).
    void ResetTransaction();
    // The transaction among the runs in flight (TKsRunsInFlight) from its start until its
    // record is committed or it is reset; a failure to note it is logged.
    void NoteRunInFlight();
    void ForgetRunInFlight();

    TKsBackupServer& FServer;
    TKsDriverSessionCatalog* FDbCatalog; // owned by the base class, which outlives our members
    std::unique_ptr<TKsDriverReportStore> FReportStore;
    std::unique_ptr<TKsReportManager> FReport;
    // The session's start (SetSessionStart); whether the report holds it since the last save.
    // Written by StartSession and BeginTransaction, which never overlap.
    TDateTime FSessionStart{};
    bool FSessionStartSet = false;
    bool FSessionStartInReport = false;
    std::unique_ptr<TKsServerStorageManager> FStorage;
    // Guards the transaction state below that no lock of its own guards (see the top of this
    // file): written held alone, read held shared.
    TKsSharedMutex FTransactionGate;

    // Held by the one caller that reads the storage-id seed while the others wait for it;
    // taken before the driver's operation lock and FCounterLock, under the shared gate.
    TKsMutex FSeedLock;
    TKsMutex FCounterLock; // guards FStorageIdCounter and FStorageIdSeeded
    int64_t FStorageIdCounter KS_GUARDED_BY(FCounterLock) = 0;
    bool FStorageIdSeeded KS_GUARDED_BY(FCounterLock) = false;
    TKsMutex FUploadLock; // guards FUploadKeys
    std::set<std::string> FUploadKeys KS_GUARDED_BY(FUploadLock);
    // Orders an unfinished send's failure, reported as a stream error, against the client's word
    // on the same file, which withdraws it (FailUnfinishedSend, CountClientUnusableCopy): the
    // book's answer and the report's change go together. Taken before FRootLock, the book's lock
    // and the report manager's lock, one after the other.
    TKsMutex FSendFailLock;
    mutable TKsMutex FRootLock; // guards FCurrentRoot
    TKsRootOfBackupStruct FCurrentRoot KS_GUARDED_BY(FRootLock){};
    std::array<std::atomic<int64_t>, rcRootCounterCount> FRootCounters{};
    // The files of the transaction, each counted once; its lock is its own (see TKsRunFileBook).
    TKsRunFileBook FFiles;

    // Guards FVersionCreated and FVersionId: commands under the shared gate create the
    // version side by side.
    TKsMutex FVersionLock;
    bool FVersionCreated KS_GUARDED_BY(FVersionLock) = false;
    int64_t FVersionId KS_GUARDED_BY(FVersionLock) = -1;
    int64_t FBackupId = -1;
    uint8_t FClientPlatform = 0;
    uint8_t FKind = 0;
    uint8_t FOriginalPlatform = 0;
    bool FHasPartialVersions = false;
    int64_t FExecId = -1;
    TDateTime FTransactionStart = 0;
    // The end EndOperation gave the report, 0 when none; WriteExecRecord takes and clears it.
    TDateTime FOperationEnd = 0;
    TKsBackupStruct FBackupRecord{};
    TKsUserPtr FUser;
    // The latest refused start of a transaction (NoteRefusedStart); code 0: none, and
    // kNoReplyCode: a run given up with a reason of its own, no server reply.
    static constexpr int32_t kNoReplyCode = -1;
    int64_t FRefusedBackupId = -1;
    int32_t FRefusedCode = 0;
    std::string FRefusedText;
    // Transaction totals.
    int64_t FUploadedContent = 0;
    int64_t FDownloadedContent = 0;
    int64_t FLocalDeleted = 0;
    int64_t FServerDeleted = 0;
    // Also counted by NotifyClientEvent, which runs beside the session's other commands.
    std::atomic<int64_t> FErrors{0};
    // When the transaction is due to end, and why; its members are atomic, it has no lock.
    TKsTransactionEndWatch FEndWatch;
    // See NoteTransactionCommand; cleared by BeginTransaction.
    std::atomic<bool> FStartAcknowledged{false};
    // When the transaction's latest command came (NoteTransactionCommand), in milliseconds of
    // the steady clock.
    std::atomic<int64_t> FLastCommandMs{0};
    // Why the server ended the latest transaction (EndedTransactionReason); cleared by the
    // next start.
    mutable TKsMutex FEndedLock; // guards FEndedReason
    std::string FEndedReason KS_GUARDED_BY(FEndedLock);
    // The reason of a run the kernel gave up without a transaction (NoteRunGivenUp); empty:
    // none.
    TKsMutex FGivenUpLock; // guards FGivenUpReason
    std::string FGivenUpReason KS_GUARDED_BY(FGivenUpLock);
    // Written by the start, under the gate held alone.
    std::string FStorageAccountName;
    // See NoteStorageFull; cleared by BeginTransaction.
    std::atomic<bool> FStorageFull{false};
    // The transaction's file among the runs in flight; "" when none.
    std::string FRunFile;
    // The root of a run a server's end keeps open to its kernel's late word (see
    // TKsLateRuns), set by EndTransaction before the record is written; WriteExecRecordWithReport
    // takes it. Written with the gate held alone.
    std::optional<TKsRootOfBackupStruct> FLateRoot;
    // The backup of the session's latest transaction; stays after the transaction ends.
    int64_t FLastBackupId = -1;
};
