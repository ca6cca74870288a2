#include "ksTransactionSessionData.h"

#include <algorithm>
#include <chrono>

#include "ksBackupServer.h"
#include "ksBlockFileStream.h"
#include "ksDbBackupExecs.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksLogger.h"
#include "ksMailSender.h"
#include "ksRunVerdict.h"
#include "ksScopeExit.h"
#include "ksServerBase.h"
#include "ksSessionDigest.h"
#include "ksText.h"
#include "ksTrace.h"

namespace {

// The name of a transaction kind (or class) for the log.
const char* KindName(uint8_t Kind)
{
    const char* const name = TransactionKindName(Kind);
    return name != nullptr ? name : "run";
}

// Why the server ended a transaction of which its client never sent a command, in its report.
constexpr char kStartNeverAcknowledged[] = "the client never acknowledged the start: connection lost";

int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Releases the server-state lock on every exit once taken. Release may come before the end,
// which the analysis cannot follow through FHeld; LockServerState and UnlockServerState state
// the pair.
class TServerStateHold {
public:
    explicit TServerStateHold(TKsBackupServer& Server) KS_NO_THREAD_SAFETY_ANALYSIS : FServer(Server)
    {
        FServer.LockServerState();
        FHeld = true;
    }
    ~TServerStateHold() { Release(); }
    void Release() KS_NO_THREAD_SAFETY_ANALYSIS
    {
        if (FHeld) {
            FHeld = false;
            FServer.UnlockServerState();
        }
    }

private:
    TKsBackupServer& FServer;
    bool FHeld = false;
};

} // namespace

TKsTransactionSessionData::TKsTransactionSessionData(TKsBackupServer& Server, int64_t SessionId,
                                                     std::unique_ptr<TKsDriverSessionCatalog> Catalog)
    : TKsSessionData(SessionId, std::move(Catalog)), FServer(Server)
{
    FDbCatalog = static_cast<TKsDriverSessionCatalog*>(TKsSessionData::Catalog());
    const TKsServerSettings settings = ServerSettings();
    FReport = std::make_unique<TKsReportManager>(settings.MailSettings, settings.ReportsMailSendingSettings);
    FReport->SetMailLogProc([&Server](const std::string& Text, int Level) { Server.Log(Level, Text); });
    FReport->SetMailQueueProc([&Server](std::unique_ptr<TKsBaseMail> Mail) { Server.QueueMail(std::move(Mail)); });
    FStorage = std::make_unique<TKsServerStorageManager>(
        [&Server](const std::string& Text, int Level) { Server.Log(Level, Text); });
    FReportStore = std::make_unique<TKsDriverReportStore>(Driver());
    FReport->SetDriver(FReportStore.get());
    FCurrentRoot.ID = -1;
}

TKsTransactionSessionData::~TKsTransactionSessionData()
{
    // The storage before the report and the report before its store; the driver goes with
    // the base class.
    FStorage.reset();
    FReport.reset();
    FReportStore.reset();
}

TKsUsersManager* TKsTransactionSessionData::UsersManager()
{
    return dynamic_cast<TKsUsersManager*>(&FServer.Users());
}

std::string TKsTransactionSessionData::FormatUploadKey(const std::string& FilePath, int64_t RootId)
{
    return Format("%d:%s", RootId, FilePath);
}

void TKsTransactionSessionData::SetSessionStart(TDateTime ClientTime)
{
    FSessionStart = ClientTime;
    FSessionStartSet = true;
    FSessionStartInReport = true;
    FReport->AddSessionStart(ClientTime);
}

void TKsTransactionSessionData::BeginTransaction(const TKsBackupStruct& BackupRecord, uint8_t Kind,
                                                 uint8_t ClientPlatform, TKsUserPtr User)
{
    SetContentChanged(false);
    FUploadedContent = FDownloadedContent = FLocalDeleted = FServerDeleted = FErrors = 0;
    {
        TKsMutexLock guard(FVersionLock);
        FVersionCreated = false;
        FVersionId = -1;
    }
    FTransactionStart = UtcNow();
    FOperationEnd = 0;
    FBackupRecord = BackupRecord;
    FBackupId = BackupRecord.ID;
    FLastBackupId = BackupRecord.ID;
    {
        TKsMutexLock guard(FRootLock);
        FCurrentRoot = {};
        FCurrentRoot.ID = -1;
    }
    ClearRootCounters();
    FClientPlatform = ClientPlatform;
    FFiles.Begin(FilesPlatform());
    // A run the server ended on this session is over once the next one begins: what its kernel
    // told since is recorded and mailed now.
    FServer.LateRuns().Finish(SessionId());
    FOriginalPlatform = 0;
    FKind = Kind;
    FUser = std::move(User);
    ResetStorageIdSeed();
    // The report of a run its client ended waits for the session's flush or end; a new run
    // stores it first, as the manager takes a new run only once it holds no other.
    if (FReport->ExecId() > -1) {
        FReport->Close();
    }
    PrepareReport();
    FRefusedCode = 0;
    {
        TKsMutexLock guard(FGivenUpLock);
        FGivenUpReason.clear();
    }
    FReport->BeginTransaction(TKsReportBackup::FromRecord(BackupRecord), Kind);
    FReport->AddTransactionStart(ToClientTime(FTransactionStart));
    FEndWatch.Begin(FBackupId);
    AllowTransactionCommands();
    {
        TKsMutexLock guard(FEndedLock);
        FEndedReason.clear();
    }
    NoteRunInFlight();
    FStartAcknowledged.store(false);
    FStorageFull.store(false);
    SetState(kKsStateTransaction, true);
}

int64_t TKsTransactionSessionData::CurrentRootId() const
{
    TKsMutexLock guard(FRootLock);
    return FCurrentRoot.ID;
}

TKsRootOfBackupStruct TKsTransactionSessionData::CurrentRoot() const
{
    TKsMutexLock guard(FRootLock);
    return FCurrentRoot;
}

void TKsTransactionSessionData::PrepareReport()
{
    // A report that was written with its operation record leaves the manager reset: it
    // takes its store and the session's report settings again for this operation.
    if (FReport->State() == TKsReportManager::rsIdle) {
        FReport->SetDriver(FReportStore.get());
        if (FSessionStartSet && !FSessionStartInReport) {
            FReport->AddSessionStart(FSessionStart);
        }
    }
    FSessionStartInReport = false;
    FReport->SetRecipients(ReportRecipients());
    if ((Options() & kKsSessionNoReport) != 0) {
        FReport->SetReportingEnabled(false);
    }
}

void TKsTransactionSessionData::NoteRefusedStart(int64_t BackupId, int32_t Code, const std::string& Text)
{
    FRefusedBackupId = BackupId;
    FRefusedCode = Code;
    FRefusedText = Text;
}

void TKsTransactionSessionData::NoteRunGivenUp(const std::string& Reason)
{
    TKsMutexLock guard(FGivenUpLock);
    FGivenUpReason = Reason;
}

bool TKsTransactionSessionData::TakeRunGivenUp(std::string& Reason)
{
    TKsMutexLock guard(FGivenUpLock);
    Reason = std::move(FGivenUpReason);
    FGivenUpReason.clear();
    return !Reason.empty();
}

void TKsTransactionSessionData::WriteRunWithoutTransaction(uint8_t TransactionClass, const std::string& BackupName,
                                                           int64_t BackupId, uint32_t ReportOptions)
{
    const bool refused = StartRefused(BackupId);
    const TDateTime time = ToClientTime();
    PrepareReport();
    FReport->SetOperation({BackupId, BackupName.substr(0, 64), ReportOptions}, TransactionClass);
    if (refused) {
        // The reply as the client got it: a protocol error's text already ends with its code.
        const std::string code = Format("(%d)", FRefusedCode);
        std::string reason = TrimRight(FRefusedText);
        if (FRefusedCode != kNoReplyCode &&
            (reason.size() < code.size() || reason.compare(reason.size() - code.size(), code.size(), code) != 0)) {
            reason = Format("%s %s", reason, code);
        }
        if (FRefusedCode == kNoReplyCode) {
            // The kernel's own reason: no server refused anything.
            FReport->AddOperationGivenUp(reason, time);
        } else {
            FReport->AddOperationRefused(reason, time);
        }
    }
    FOperationEnd = time;
    FReport->AddOperationEnd(false, time);
    // No file of an earlier transaction of the session counts for this run; the errors the
    // client reported do, and the refusal is one.
    FUploadedContent = FDownloadedContent = FLocalDeleted = FServerDeleted = 0;
    if (refused) {
        ++FErrors;
    }
    WriteExecRecordWithReport(TransactionClass, BackupName, refused ? kKsTerminaisonFailed : kKsTerminaisonAbandoned,
                              BackupId, UserId());
    FRefusedCode = 0;
}

bool TKsTransactionSessionData::CountFailedFile(const std::string& RelativePath, int64_t RootId)
{
    if (!FFiles.NoteFailed(RootId, RelativePath)) {
        return false;
    }
    AddRootCounter(rcErrorsFile);
    return true;
}

bool TKsTransactionSessionData::CountFailedUpload(const std::string& RelativePath, int64_t RootId, int32_t ReportCode)
{
    if (!FFiles.NoteFailedUpload(RootId, RelativePath, ReportCode)) {
        return false;
    }
    AddRootCounter(rcErrorsFile);
    return true;
}

void TKsTransactionSessionData::StoredAfterFailedUpload(const std::string& RelativePath, int64_t RootId)
{
    const int32_t code = FFiles.TakeFailedUpload(RootId, RelativePath);
    if (code == 0) {
        return;
    }
    // The failure was counted under the root that was current then: a kernel retries a file
    // before it leaves its root, so that is the current one, or else the totals hold it.
    if (CurrentRootId() == RootId) {
        AddRootCounter(rcErrorsFile, -1);
    } else {
        FErrors.fetch_sub(1);
    }
    FReport->WithdrawFileError(code, RelativePath, RootId);
}

bool TKsTransactionSessionData::CountClientFailedFile(const std::string& FullPath)
{
    const TKsRunFileBook::TClientFailure failure = FFiles.NoteClientFailed(CurrentRoot(), FullPath);
    if (!failure.New) {
        return false;
    }
    AddRootCounter(rcErrorsFile);
    if (FKind == tkRestore && failure.Restored) {
        AddRootCounter(rcDownloadedContent, -1);
    }
    return true;
}

void TKsTransactionSessionData::CountClientRestoredFile(const std::string& FullPath)
{
    if (FFiles.NoteRestored(CurrentRoot(), FullPath)) {
        AddRootCounter(rcDownloadedContent);
    }
}

void TKsTransactionSessionData::SelectRoot(int64_t RootId)
{
    FlushRootCounters();
    TKsRootOfBackupStruct root{};
    Driver().GetRoot(root, RootId, FBackupId);
    {
        TKsMutexLock guard(FRootLock);
        FCurrentRoot = root;
    }
    SetState(kKsStateRoot, true);
    ClearRootCounters();
    FReport->AddRootStart(Driver().GetRootPath(RootId), RootId, ToClientTime());
}

void TKsTransactionSessionData::FlushRootCounters()
{
    int64_t rootId = -1;
    {
        TKsMutexLock guard(FRootLock);
        rootId = FCurrentRoot.ID;
        if (rootId == -1) {
            return;
        }
        FCurrentRoot.LocalPath[0] = '\0';
    }
    const TDateTime time = ToClientTime();
    for (int i = 0; i < rcRootCounterCount; ++i) {
        FReport->AddRootCounter(100 + i, FRootCounters[i].load(), rootId, time);
    }
    FReport->AddRootEnd(rootId, time);
    FUploadedContent += FRootCounters[rcUploadedContent].load();
    FDownloadedContent += FRootCounters[rcDownloadedContent].load();
    FLocalDeleted += FRootCounters[rcLocalDeleted].load();
    FServerDeleted += FRootCounters[rcServerDeleted].load();
    FErrors += FRootCounters[rcErrorsFile].load();
    TKsMutexLock guard(FRootLock);
    FCurrentRoot.ID = -1;
}

void TKsTransactionSessionData::ClearRootCounters()
{
    for (auto& counter : FRootCounters) {
        counter.store(0);
    }
}

TDateTime TKsTransactionSessionData::GetTransactionStartTime() const
{
    if (!InTransaction()) {
        throw EKsLocalException("");
    }
    return ToClientTime(FTransactionStart);
}

int64_t TKsTransactionSessionData::GetVersionId()
{
    TKsMutexLock guard(FVersionLock);
    if (!FVersionCreated) {
        // On the server's clock, as every run of the catalog: no client's clock dates it.
        FVersionId = TKsDbFileVersions(Driver()).AddBackupVersion(FTransactionStart, FBackupId, FTransactionStart,
                                                                  ClientStartTime());
        FVersionCreated = true;
    }
    return FVersionId;
}

void TKsTransactionSessionData::UpdateVersionDate(TDateTime Time)
{
    TKsMutexLock guard(FVersionLock);
    if (FVersionCreated) {
        TKsDbFileVersions(Driver()).SetBackupVersionEndDate(Time, FVersionId);
    }
}

int64_t TKsTransactionSessionData::NextStorageId()
{
    SeedStorageIds();
    for (;;) {
        int64_t id = 0;
        {
            TKsMutexLock guard(FCounterLock);
            id = ++FStorageIdCounter;
        }
        // Looked at outside the counter's lock: the storage takes its own.
        if (!FStorage->StorageIdTaken(id)) {
            return id;
        }
        FServer.Log(kLogWarning, Format("A file of storage id %d exists in the storage folder of backup #%d and is "
                                        "not written over: the next free id is taken.",
                                        id, FBackupId));
    }
}

void TKsTransactionSessionData::SeedStorageIds()
{
    {
        TKsMutexLock guard(FCounterLock);
        if (FStorageIdSeeded) {
            return;
        }
    }
    // One caller reads the seed while the run's other senders wait for it: no id of this
    // transaction is given before the folder is looked at, so a file above the catalog's count
    // is never one of the run's own uploads in flight.
    TKsMutexLock seeding(FSeedLock);
    {
        TKsMutexLock guard(FCounterLock);
        if (FStorageIdSeeded) {
            return;
        }
    }
    // The highest ever given, not the highest still named: it costs a row per root, and a
    // stored file never takes the name of one stored before. The storage folder may hold files
    // above it (the catalog was restored from an earlier backup of it, or a commit stopped
    // between the storage and the catalog): new files are numbered above them.
    const int64_t given = TKsDbFileVersions(Driver()).GetStorageIdHighWater(FBackupId);
    const int64_t onDisk = FStorage->HighestStorageIdOnDisk();
    if (onDisk > given) {
        FServer.Log(kLogWarning, Format("The storage folder of backup #%d holds stored files up to id %d, above the "
                                        "highest id its catalog gave (%d): new stored files are numbered above them.",
                                        FBackupId, onDisk, given));
    }
    TKsMutexLock guard(FCounterLock);
    FStorageIdCounter = std::max(given, onDisk);
    FStorageIdSeeded = true;
}

void TKsTransactionSessionData::ResetStorageIdSeed()
{
    TKsMutexLock guard(FCounterLock);
    FStorageIdCounter = 0;
    FStorageIdSeeded = false;
}

bool TKsTransactionSessionData::BeginUpload(const std::string& FilePath, int64_t RootId)
{
    TKsMutexLock guard(FUploadLock);
    return FUploadKeys.insert(FormatUploadKey(FilePath, RootId)).second;
}

void TKsTransactionSessionData::EndUpload(const std::string& FilePath, int64_t RootId)
{
    TKsMutexLock guard(FUploadLock);
    FUploadKeys.erase(FormatUploadKey(FilePath, RootId));
}

std::optional<bool> TKsTransactionSessionData::StoredCopySound(int64_t StorageId, std::string& Failure)
{
    if (!FStorage->IsBackupOpen()) {
        return std::nullopt;
    }
    TKsBlockBuffer buffer;
    return FStorage->VerifyStoredFile(StorageId, buffer, &Failure);
}

void TKsTransactionSessionData::FailUnfinishedSend(const std::string& RelativePath, int64_t RootId)
{
    TKsMutexLock order(FSendFailLock);
    if (FFiles.NoteUnfinishedSend(RootId, RelativePath)) {
        AddRootCounter(rcErrorsFile);
        FReport->AddStreamWriteError(RelativePath, RootId, ToClientTime());
    }
}

bool TKsTransactionSessionData::CountClientUnusableCopy(const std::string& FullPath)
{
    TKsMutexLock order(FSendFailLock);
    if (CountClientFailedFile(FullPath)) {
        return true;
    }
    const TKsRootOfBackupStruct root = CurrentRoot();
    const std::string reported = FFiles.TakeUnfinishedSend(root, FullPath);
    if (reported.empty()) {
        return false;
    }
    // The send ended because the client could not use what it received: the file failed
    // there, once, and not for the transfer.
    FReport->WithdrawStreamWriteError(reported, root.ID);
    return true;
}

void TKsTransactionSessionData::MarkDamagedVersions()
{
    // Kept until the transaction is reset: a commit that fails after this is rolled back, and
    // the marks are written again by the rollback's own records.
    const std::set<int64_t> damaged = FFiles.DamagedVersions();
    TKsDbFileVersions versions(Driver());
    for (const int64_t versionId : damaged) {
        versions.MarkVersionDamaged(versionId);
    }
}

void TKsTransactionSessionData::DropCachedBackup()
{
    TKsCacheEngine& cache = Driver().CacheEngine();
    cache.DeleteBackupExInfosOfBackup(FBackupId);
    cache.DeleteBackupInfo(FBackupId);
    cache.DeleteRootStatsOfBackup(FBackupId);
}

void TKsTransactionSessionData::DiscardCatalogWork()
{
    try {
        Driver().EndTransaction(kKsSessionRollback, true);
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical, Format("Error while rolling back the transaction of session %s: %s",
                                         SessionDigest(SessionId()), E.what()));
    }
    try {
        DropCachedBackup();
    } catch (...) {
    }
}

void TKsTransactionSessionData::MarkRemovedFiles(const std::string& Login)
{
    TKsDbFileVersions files(Driver());
    TKsRemovedFiles removed;
    files.GetMarkedVersions(removed, FBackupId);
    TKsDbCatalogBrowser browser(Driver());
    TKsRootOfBackupStruct root{};
    root.ID = -1;
    bool rootLoaded = false;
    for (const TKsRemovedFile& file : removed) {
        if (!rootLoaded || root.ID != file.RootID) {
            Driver().GetRoot(root, file.RootID, FBackupId);
            rootLoaded = true;
        }
        TKsFileVersionItem item;
        browser.GetVersionItem(item, file.ID);
        TKsStoredFileInfo info{};
        BuildStoredFileInfoFromVersion(root, item, info);
        if (!FStorage->MarkFileForDeletion(file.Reason, info, file.StorageID)) {
            FServer.PostAlert(Format("Backup file cannot be removed : ID=#%d (BackupID:#%d, user name:%s). The backup "
                                     "archive may be damaged on the server.",
                                     file.ID, FBackupId, Login));
            if (FReport->AddErroneousErasedFile(CharArrayToString(root.LocalPath) + file.RelativePath,
                                                ToClientTime())) {
                ++FErrors;
            }
        }
    }
}

void TKsTransactionSessionData::EndOperation(bool Success)
{
    FOperationEnd = ToClientTime();
    FReport->AddOperationEnd(Success, FOperationEnd);
}

void TKsTransactionSessionData::TraceCommit(const char* Step) const
{
    if (TKsTraceSink* trace = TraceSinkFor(kLogDetail)) {
        trace->Write(Format("debug(%d): Commit: %s", FBackupId, Step));
    }
}

bool TKsTransactionSessionData::CloseTransaction(uint8_t Options, bool Failed)
{
    if (!InTransaction()) {
        return true;
    }
    const bool explicitCommit = (Options & kKsCloseExplicitCommit) != 0;
    TKsCommitExport exportData;
    TKsIdentArray usersOfBackup;
    // Up to the catalog commit: a failure undoes everything the transaction wrote, in the
    // catalog and in the storage, so nothing of it can be committed later by another command.
    try {
        WriteRunToCatalog(Options, Failed, usersOfBackup, exportData);
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical, Format("Error while comitting the transaction of session %s on backup #%d: %s",
                                         SessionDigest(SessionId()), FBackupId, E.what()));
        DiscardCatalogWork();
        FStorage->Rollback();
        FStorage->CloseBackup();
        return false;
    }

    TServerStateHold stateHold(FServer);
    // From the catalog commit until the pending usage has joined the base, a reload of the
    // user's usage must not apply: it could count this transaction twice or not at all.
    TKsQuotaCommit quotaCommit;
    try {
        CommitCatalog(explicitCommit, quotaCommit);
    } catch (const std::exception& E) {
        stateHold.Release();
        FServer.Log(kLogCritical, Format("Error while comitting the transaction of session %s on backup #%d: %s",
                                         SessionDigest(SessionId()), FBackupId, E.what()));
        DiscardCatalogWork();
        FStorage->Rollback();
        FStorage->CloseBackup();
        return false;
    }
    // The catalog has committed: every step below runs, whatever the one before did.
    SettleUsersAfterCommit(explicitCommit, quotaCommit, usersOfBackup);
    stateHold.Release();
    return FinishStorageAfterCommit(exportData);
}

void TKsTransactionSessionData::WriteRunToCatalog(uint8_t Options, bool Failed, TKsIdentArray& UsersOfBackup,
                                                  TKsCommitExport& Export)
{
    TKsServerDbDriver& db = Driver();
    FlushRootCounters();
    EndOperation(!Failed);
    MarkDamagedVersions();
    UpdateVersionDate(UtcNow());
    db.GetUsersOfBackup(UsersOfBackup, FBackupId);
    if (FKind == tkBackup) {
        ApplyBackupRun((Options & kKsClosePartial) != 0);
    }
    if (FKind != tkDelete) {
        db.ClearStorageOption400(FBackupId);
    }
    RemoveMarkedContent();
    WriteRunRecord(Options, Failed);
    if (FKind == tkReinitialise || FKind == tkDelete) {
        TKsDbFileVersions(db).DeleteBackupVersionsOfBackup(FBackupId);
    }
    if (FKind == tkDelete) {
        db.DeleteBackup(FBackupId);
    } else if (FKind == tkReinitialise) {
        db.SetBackupSucceeded(true, FBackupId);
    }
    TKsDriverCatalogExporter exporter(db);
    TraceCommit("FBackupStorageManager.InitCommitStreams()");
    FStorage->PrepareCommitExport(Export, ContentChanged(), exporter);
    if ((FBackupRecord.StorageOptions & kStorageOptionContentExportPending) != 0) {
        db.ClearStorageOption40(FBackupId);
    }
}

void TKsTransactionSessionData::ApplyBackupRun(bool Partial)
{
    TKsServerDbDriver& db = Driver();
    TKsDbFileVersions files(db);
    if (Partial) {
        if (FHasPartialVersions) {
            files.MarkSupersededPartialVersions(GetVersionId(), FBackupId);
        }
        files.RevertBackupVersion(GetVersionId());
    } else {
        if (FHasPartialVersions) {
            files.ResolvePartialVersions(GetVersionId(), FBackupId);
        }
        if (FBackupRecord.Multiple) {
            if (FBackupRecord.TTLMinutes != 0 || FBackupRecord.TTLTimes != 0) {
                TraceCommit("ClearExpiredTTLMinutes()/ClearExpiredTTLTimes()");
            }
            if (FBackupRecord.TTLMinutes != 0) {
                // Ages on the server's clock, as the runs' server dates are: no client
                // clock deletes a version that the server's clock still keeps.
                files.MarkExpiredVersionsForDeletion(static_cast<int32_t>(FBackupRecord.TTLMinutes), FBackupId,
                                                     UtcNow());
            }
            if (FBackupRecord.TTLTimes != 0) {
                // Only the files this run gave a version, or ended one of, have one more.
                int64_t run = 0;
                {
                    TKsMutexLock guard(FVersionLock);
                    run = FVersionCreated ? FVersionId : 0;
                }
                if (run > 0) {
                    files.MarkSurplusVersionsForDeletion(FBackupId, FBackupRecord.TTLTimes, run);
                }
            }
        } else {
            files.MarkEndedVersionsForDeletion(FBackupId);
        }
    }
    db.SetLastBackupDate(UserId(), FBackupId, GetTransactionStartTime());
    db.SetBackupPlatform(FClientPlatform, FBackupId);
    db.SetBackupSucceeded(!Partial, FBackupId);
}

void TKsTransactionSessionData::RemoveMarkedContent()
{
    TKsDbFileVersions files(Driver());
    if (FKind == tkReinitialise || FKind == tkDelete) {
        files.MarkBackupContentForDeletion(FBackupId);
    }
    {
        // The marked rows go however the storage's part ends.
        TScopeFailure dropMarked([&] {
            try {
                files.DeleteMarkedRows(FBackupId);
            } catch (const std::exception&) {
                // The storage's own failure is on its way: its cause is the one logged.
            }
        });
        if (FKind == tkReinitialise) {
            if (!FStorage->MarkContentForClearing()) {
                FServer.PostAlert(Format("Error while cleaning backup archive for backup #%d (user name:%s)",
                                         FBackupId, LoginName()));
                FReport->AddStorageClearError(ToClientTime());
                ++FErrors;
            }
        } else if (FKind == tkBackup || FKind == tkRestore) {
            MarkRemovedFiles(LoginName());
        }
    }
    files.DeleteMarkedRows(FBackupId);
    Driver().SetBackupEmpty(FKind == tkReinitialise || FKind == tkDelete, FBackupId);
    if (FKind == tkBackup || FKind == tkReinitialise) {
        files.DeleteUnusedBackupVersions(FBackupId);
    }
}

void TKsTransactionSessionData::WriteRunRecord(uint8_t Options, bool Failed)
{
    const std::string backupName = CharArrayToString(FBackupRecord.Name);
    TraceCommit("WriteHistoryMakeStream()/WriteHistory()");
    // A run the client committed may still have done nothing it was asked to (every root
    // missing): its record says so, as its report and mail do.
    const std::optional<TKsRunVerdict> verdict = FReport->RunVerdict();
    const int32_t terminaison =
        Failed || (verdict && !KsRunSucceeded(*verdict)) ? kKsTerminaisonFailed : kKsTerminaisonCompleted;
    if ((Options & kKsCloseWithReport) != 0) {
        WriteExecRecordWithReport(FKind, backupName, terminaison, FBackupId, UserId());
    } else {
        WriteExecRecord(FKind, backupName, nullptr, terminaison, FBackupId, UserId());
    }
}

void TKsTransactionSessionData::CommitCatalog(bool ExplicitCommit, TKsQuotaCommit& QuotaCommit)
{
    // The transaction files take their stored names before the catalog names them.
    if (FStorage->IsBackupOpen() && !FStorage->StoreValidatedFiles()) {
        throw EKsException("The storage could not keep the files of the transaction.");
    }
    QuotaCommit.Begin(FUser ? &FUser->Quotas() : nullptr);
    TraceCommit("DbDriver.Commit()");
    if (ExplicitCommit) {
        Driver().EndTransaction(kKsSessionCommit, true);
    } else {
        Driver().CommitAndRestart();
    }
    // Its record is committed: a death from here on leaves no run to record again.
    ForgetRunInFlight();
}

bool TKsTransactionSessionData::RunAfterCommit(const char* What, const std::function<void()>& Work)
{
    try {
        Work();
        return true;
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical, Format("Error after the commit of session %s on backup #%d (%s): %s",
                                         SessionDigest(SessionId()), FBackupId, What, E.what()));
        return false;
    }
}

void TKsTransactionSessionData::SettleUsersAfterCommit(bool ExplicitCommit, TKsQuotaCommit& QuotaCommit,
                                                       const TKsIdentArray& UsersOfBackup)
{
    // The bookkeeping of quotas and grace dates is only logged when it fails: the transaction
    // is committed all the same, and the client must not be told otherwise.
    TKsServerDbDriver& db = Driver();
    TKsUsersManager* users = UsersManager();
    RunAfterCommit("quotas", [&] {
        QuotaCommit.Finish(FBackupId);
        if (ExplicitCommit) {
            db.StartTransaction();
        }
        if (users != nullptr) {
            // The pending usage counted the uploads only. The commit also dropped versions
            // that no upload took off: the partial versions its uploads superseded, the
            // complete ones that the partial versions it resolved replace, those its retention
            // or a replacement ended, the files it deleted, a clear's. Every user of the
            // backup counts what the catalog now counts.
            if (FKind == tkReinitialise || FKind == tkDelete) {
                users->ReloadQuotaUsage(UsersOfBackup, *FDbCatalog);
            } else {
                users->ReloadQuotaUsageOfAll(*FDbCatalog, FBackupId);
            }
            if (std::find(UsersOfBackup.begin(), UsersOfBackup.end(), UserId()) == UsersOfBackup.end()) {
                users->ReloadQuotaUsage(std::vector<int64_t>{UserId()}, *FDbCatalog);
            }
            // A reload of this user refused while the commit was on its way is made now.
            if (FUser && FUser->Quotas().TakeReloadWanted()) {
                users->ReloadQuotaUsage(std::vector<int64_t>{UserId()}, *FDbCatalog);
            }
        }
    });
    RunAfterCommit("grace date", [&] {
        if (FKind != tkRestore && FUser && !FUser->Quotas().IsSoftExceeded()) {
            db.SetUserGraceStartDate(Now(), UserId());
        }
        if (ExplicitCommit) {
            db.EndTransaction(kKsSessionCommit, true);
        }
    });
}

bool TKsTransactionSessionData::FinishStorageAfterCommit(const TKsCommitExport& Export)
{
    // False when the storage said a step of its own failed, beside the steps that raised.
    bool storageKept = true;
    const bool committed = RunAfterCommit("storage commit", [&] {
        TraceCommit("FBackupStorageManager.Commit()");
        if (FStorage->IsBackupOpen() && !FStorage->Commit(Export)) {
            storageKept = false;
        }
    });
    const bool uncached = RunAfterCommit("cache", [&] { DropCachedBackup(); });
    const bool closed = RunAfterCommit("close", [&] {
        TraceCommit("FBackupStorageManager.CloseBackup()");
        if (!FStorage->CloseBackup()) {
            storageKept = false;
        }
        if (FKind == tkDelete && (FBackupRecord.StorageOptions & kStorageOptionNeverRun) == 0 &&
            !FStorage->DeleteBackupDirectory()) {
            storageKept = false;
        }
    });
    // The rows this transaction deleted (all of a cleared backup's) are removed from the
    // catalog's pages now, not by the next run that meets them.
    RunAfterCommit("catalog garbage", [&] { TKsDbFileVersions(Driver()).CollectDeletedRows(); });
    return storageKept && committed && uncached && closed;
}

bool TKsTransactionSessionData::AbortTransaction(uint8_t Options, bool Failed)
{
    if (!InTransaction()) {
        return true;
    }
    TKsServerDbDriver& db = Driver();
    bool result = true;
    {
        TServerStateHold stateHold(FServer);
        try {
            FlushRootCounters();
            EndOperation(!Failed);
            db.RollbackAndRestart();
            DropCachedBackup();
            // What the restore found damaged stays known, though the rest of its work is undone.
            MarkDamagedVersions();
            if (FKind == tkBackup) {
                db.SetBackupSucceeded(false, FBackupId);
            }
            const std::string backupName = CharArrayToString(FBackupRecord.Name);
            // A backup run that is rolled back did not complete, even when nothing failed (the
            // peer ended it): the backup was just marked not validated.
            const int32_t terminaison = Failed              ? kKsTerminaisonFailed
                                        : FKind == tkBackup ? kKsTerminaisonAbandoned
                                                            : kKsTerminaisonCompleted;
            if ((Options & kKsCloseWithReport) != 0) {
                WriteExecRecordWithReport(FKind, backupName, terminaison, FBackupId, UserId());
            } else {
                WriteExecRecord(FKind, backupName, nullptr, terminaison, FBackupId, UserId());
            }
            if ((Options & kKsCloseExplicitCommit) != 0) {
                db.EndTransaction(kKsSessionCommit, true);
            } else {
                db.CommitAndRestart();
            }
            DropCachedBackup();
        } catch (const std::exception& E) {
            result = false;
            FServer.Log(kLogCritical, Format("Error while rolling back the transaction of session %s on backup #%d: %s",
                                             SessionDigest(SessionId()), FBackupId, E.what()));
            DiscardCatalogWork();
        }
    }
    try {
        FStorage->Rollback();
        FStorage->CloseBackup();
    } catch (const std::exception& E) {
        result = false;
        FServer.Log(kLogCritical, Format("Storage error for backup #%d: %s.", FBackupId, E.what()));
    }
    if (result) {
        try {
            if (FUser) {
                FUser->Quotas().DiscardBackup(FBackupId);
                FUser->LoadQuotaUsage(*FDbCatalog);
            }
        } catch (const std::exception& E) {
            result = false;
            FServer.Log(kLogCritical, Format("Error while reloading the quotas of session %s: %s",
                                             SessionDigest(SessionId()), E.what()));
        }
    }
    return result;
}

void TKsTransactionSessionData::NoteRunInFlight()
{
    ForgetRunInFlight();
    TKsRunInFlight run;
    run.BackupId = FBackupId;
    run.UserId = UserId();
    run.SessionId = SessionId();
    run.Kind = FKind;
    run.ReportOptions = FBackupRecord.ReportOptions;
    run.BackupName = CharArrayToString(FBackupRecord.Name);
    run.LoginName = LoginName();
    run.Start = ClientStartTime() != 0 ? ClientStartTime() : ToClientTime(FTransactionStart);
    std::string error;
    try {
        FRunFile = TKsRunsInFlight(TKsRunsInFlight::ServerFolder()).Note(run, error);
    } catch (const std::exception& E) {
        error = E.what();
    }
    if (FRunFile.empty()) {
        // The run goes on; only a death of the server under it would go unrecorded.
        FServer.Log(kLogWarning, Format("The run on backup #%d of session %s is not kept among the runs in flight: %s",
                                        FBackupId, SessionDigest(SessionId()), error));
    }
}

void TKsTransactionSessionData::ForgetRunInFlight()
{
    TKsRunsInFlight::Forget(FRunFile);
    FRunFile.clear();
}

void TKsTransactionSessionData::ResetTransaction()
{
    ForgetRunInFlight();
    SetState(kKsStateTransaction, false);
    SetState(kKsStateRoot, false);
    ResetStorageIdSeed();
    {
        TKsMutexLock guard(FVersionLock);
        FVersionCreated = false;
        FVersionId = -1;
    }
    FClientPlatform = 0;
    FOriginalPlatform = 0;
    {
        TKsMutexLock guard(FRootLock);
        FCurrentRoot.ID = -1;
    }
    FBackupId = -1;
    FUser.reset();
    {
        TKsMutexLock guard(FUploadLock);
        FUploadKeys.clear();
    }
    FFiles.Reset();
    FReport->AttachExecId(FExecId);
    TKsBackupStorageManager::CheckCloseStorageResult(FStorage->CloseStorage(), nullptr, ToClientTime());
}

bool TKsTransactionSessionData::EndTransaction(TKsEndReason Reason, const std::string& Text,
                                               const std::string& ClaimantLogin)
{
    const bool byClient = IsClientEnd(Reason);
    if (!byClient && !InTransaction()) {
        return true;
    }
    const uint8_t kind = FKind;
    const int64_t backupId = FBackupId;
    // A clear or a delete destroys content: only its client's commit carries it out, and
    // keeping what was received so far is for a backup's files.
    const bool destroys = InTransaction() && (FKind == tkReinitialise || FKind == tkDelete);
    bool ended = true;
    if (byClient) {
        switch (Reason) {
        case erClientCommit:
            ended = CloseTransaction(kKsCloseExplicitCommit, false);
            break;
        case erClientRollbackKeeping:
            ended = destroys ? AbortTransaction(kKsCloseExplicitCommit, true)
                             : CloseTransaction(kKsCloseExplicitCommit | kKsClosePartial, true);
            break;
        case erClientEnd:
            ended = AbortTransaction(kKsCloseExplicitCommit, false);
            break;
        case erClientRollback:
            ended = AbortTransaction(kKsCloseExplicitCommit, true);
            break;
        case erIdle:
        case erClaimed:
        case erGivenUp:
        case erSessionSilent:
        case erSessionRemoved:
        case erUnacknowledged:
            // The server's ends, below.
            break;
        }
        ForgetEndedReason();
    } else {
        // Read once: a transaction is ended as acknowledged or not, never as both.
        const bool acknowledged = Reason != erUnacknowledged && FStartAcknowledged.load();
        ReportServerEnd(Reason, Text, ClaimantLogin);
        if (!acknowledged && Reason != erGivenUp) {
            FReport->AddOperationInterrupted(kStartNeverAcknowledged, ToClientTime());
            AddError();
        }
        const bool rollBack = !acknowledged || Reason == erGivenUp || destroys;
        // Its kernel hears of the end at its next command and then fails what it did not do:
        // the run stays open to that word. The root is read before the end closes it.
        if (!rollBack && (Reason == erIdle || Reason == erClaimed || Reason == erSessionSilent)) {
            FLateRoot = CurrentRoot();
        }
        TScopeExit noLateRoot([this] { FLateRoot.reset(); });
        ended = rollBack ? AbortTransaction(kKsCloseExplicitCommit | kKsCloseWithReport, true)
                         : CloseTransaction(kKsCloseExplicitCommit | kKsClosePartial | kKsCloseWithReport, true);
    }
    if (TKsUsersManager* users = UsersManager()) {
        users->UnregisterTransaction(kind, backupId, UserId(), SessionId());
    }
    if (byClient) {
        ResetTransaction(); // the client's command answers a failed close (538)
        return ended;
    }
    try {
        ResetTransaction();
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical,
                    Format("Error while closing the storage of session %s: %s", SessionDigest(SessionId()), E.what()));
    }
    return ended;
}

void TKsTransactionSessionData::ReportServerEnd(TKsEndReason Reason, const std::string& Text,
                                                const std::string& ClaimantLogin)
{
    const std::string kind = KindName(FKind);
    // The run's failed-run line (WriteExecRecord) is the event's warning, with these words: the
    // end's own line, with its session and what made it due, is information.
    const int level = kLogInformation;
    std::string ending; // the log line's end, after "... on backup #N is "
    std::string words;  // the report's
    switch (Reason) {
    case erIdle: {
        const int64_t silent = FEndWatch.SilentSeconds();
        ending = "ended: none of its own commands came for longer than the idle limit while another run waited "
                 "for the backup.";
        words = Format("The %s transaction on backup #%d was ended by the server: its client was silent for %d s "
                       "while another run waited for the backup.",
                       kind, FBackupId, silent);
        TKsMutexLock guard(FEndedLock);
        FEndedReason = words;
        break;
    }
    case erClaimed:
        ending = Format("ended: a run of user \"%s\" was refused the backup for longer than the idle limit, or "
                        "meanwhile the transaction moved no data.",
                        ClaimantLogin);
        words = Text;
        break;
    case erGivenUp:
        ending = "rolled back: its client gave the run up without having sent any of its commands.";
        words = TrimRight(Text);
        break;
    case erSessionSilent: {
        // Every connection of the run was lost, or its client stopped talking: the run did
        // not fail for any file, and its history, report and mail say why it ended.
        const int64_t silent = std::max<int64_t>(0, (SteadyMilliseconds() - FLastCommandMs.load()) / 1000);
        words = Format("the client fell silent %d s after its last command, its transaction was ended", silent);
        ending = "ended: " + words + ".";
        break;
    }
    case erSessionRemoved:
    case erUnacknowledged:
        // No words of their own.
        return;
    case erClientCommit:
    case erClientRollback:
    case erClientRollbackKeeping:
    case erClientEnd:
        // The client's ends never come here.
        return;
    }
    FServer.Log(level, Format("The %s transaction of user \"%s\" (session %s) on backup #%d is %s", kind, LoginName(),
                              SessionDigest(SessionId()), FBackupId, ending));
    if (Reason == erGivenUp) {
        FReport->AddOperationGivenUp(words, ToClientTime());
    } else {
        FReport->AddOperationInterrupted(words, ToClientTime());
    }
    AddError();
}

void TKsTransactionSessionData::EndSession()
{
    // A run of the session that waited for a backup waits no more: its claim goes now rather
    // than at its lapse.
    if (TKsUsersManager* users = UsersManager()) {
        users->BusyBackups().DropClaimsOfSession(SessionId());
    }
    // The administrator bit stays: the removal that follows counts the ending session in its
    // class.
    SetState(kKsStateTransaction, false);
    SetState(kKsStateRoot, false);
    try {
        FReport->AddSessionEnd(ToClientTime());
        FReport->Close();
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical,
                    Format("Error while storing the report of session %s: %s", SessionDigest(SessionId()), E.what()));
    }
    TKsSessionData::EndSession();
}

void TKsTransactionSessionData::NoteTransactionCommand()
{
    FLastCommandMs.store(SteadyMilliseconds());
    FStartAcknowledged.store(true);
}

void TKsTransactionSessionData::CloseOnRemoval(bool Expired)
{
    TKsWriteLock gate(FTransactionGate);
    if (!InTransaction()) {
        return;
    }
    const TKsEndReason reason = !FStartAcknowledged.load() ? erUnacknowledged
                                : Expired                  ? erSessionSilent
                                                           : erSessionRemoved;
    EndTransaction(reason);
}

bool TKsTransactionSessionData::TickIdleTransaction(int32_t MaxIdleTicks, int32_t TickMs, bool Busy)
{
    if (!InTransaction()) {
        return false;
    }
    TKsUsersManager* users = UsersManager();
    return FEndWatch.Tick(MaxIdleTicks, TickMs, Busy, UserId(), users != nullptr ? &users->BusyBackups() : nullptr);
}

void TKsTransactionSessionData::EndIdleTransaction()
{
    const int64_t claimant = FEndWatch.TakeDueClaimant();
    if (claimant >= 0) {
        EndForClaim(claimant);
        return;
    }
    TKsWriteLock gate(FTransactionGate);
    // Work that came while the gate was awaited keeps the transaction.
    if (!InTransaction() || !FEndWatch.StillIdle()) {
        return;
    }
    EndTransaction(erIdle);
}

void TKsTransactionSessionData::EndForClaim(int64_t Claimant)
{
    // The claimant's next try is to find the backup free: whatever the transaction has in
    // progress is cut, and its client hears why at its next command. The reason is in place
    // before any command is refused for it.
    const std::string kind = KindName(FKind);
    const int64_t backupId = FEndWatch.BackupId();
    std::string claimantLogin;
    if (TKsUsersManager* users = UsersManager()) {
        TKsLockGuard guard(*users);
        if (const TKsUserPtr user = users->FindUser(Claimant)) {
            claimantLogin = user->GetLoginName();
        }
    }
    const std::string reason = Format("The %s transaction on backup #%d was ended by the server %s.", kind, backupId,
                                      FEndWatch.ForWhom(Claimant, claimantLogin));
    TKsUsersManager* users = UsersManager();
    if (users == nullptr || users->BusyBackups().Claimant(backupId, UserId()) < 0) {
        return; // the claim went since it fell due: nothing is ended for it
    }
    {
        TKsMutexLock guard(FEndedLock);
        FEndedReason = reason;
    }
    BreakTransactionCommands();
    TKsWriteLock gate(FTransactionGate);
    // From here commands may have been answered 537: the transaction is ended even if the claim
    // went meanwhile, so that no client is told of an end the server did not make.
    if (!InTransaction() || FBackupId != backupId) {
        // The transaction ended meanwhile: nothing is ended for the claim.
        AllowTransactionCommands();
        TKsMutexLock guard(FEndedLock);
        FEndedReason.clear();
        return;
    }
    EndTransaction(erClaimed, reason, claimantLogin);
}

std::string TKsTransactionSessionData::EndedTransactionReason() const
{
    TKsMutexLock guard(FEndedLock);
    return FEndedReason;
}

void TKsTransactionSessionData::ForgetEndedReason()
{
    TKsMutexLock guard(FEndedLock);
    FEndedReason.clear();
}

bool TKsTransactionSessionData::EndGivenUpTransaction(const std::string& Reason)
{
    // The client's notice runs beside the session's serialised commands: the start that opened
    // the transaction may still be ending its command's catalog work on the session's driver.
    // It is awaited as a serialised command awaits it.
    bool entered = false;
    Serializer().Enter(entered);
    if (!entered) {
        return false; // the session is ending; its removal ends the transaction
    }
    TScopeExit leave([this] { Serializer().Leave(); });
    TKsWriteLock gate(FTransactionGate);
    if (!InTransaction() || FStartAcknowledged.load()) {
        return false;
    }
    EndTransaction(erGivenUp, Reason);
    return true;
}

void TKsTransactionSessionData::WriteExecRecord(uint8_t TransactionClass, const std::string& BackupName,
                                                TKsStream* ReportStream, int32_t Terminaison, int64_t BackupId,
                                                int64_t UserId)
{
    const bool reporting = FReport->ReportingEnabled();
    const int32_t options = !reporting ? 0 : (ReportStream != nullptr ? 1 : 2);
    if (Terminaison == kKsTerminaisonFailed) {
        // One line for each failed run, whatever else the log keeps of it.
        // A name the run could not read comes as an empty (or NUL-filled) field.
        const std::string shown = Trim(std::string(BackupName.c_str()));
        const std::string name = shown.empty() ? std::string() : Format(" \"%s\"", shown);
        // A reason that ends a sentence of its own ends the line.
        const std::string reason = FReport->FailureReason();
        const char* const stop = !reason.empty() && reason.back() == '.' ? "" : ".";
        FServer.Log(kLogWarning, Format("The %s of backup #%d%s by user \"%s\" failed: %s%s", KindName(TransactionClass),
                                        BackupId, name, LoginName(), reason, stop));
    }
    TKsDbBackupExecs execs(Driver());
    const TDateTime sessionStart = ClientStartTime();
    const TDateTime validation = FOperationEnd != 0 ? FOperationEnd : ToClientTime();
    FOperationEnd = 0;
    const int64_t deletes = FLocalDeleted + FServerDeleted;
    const int64_t updates = FUploadedContent + FDownloadedContent;
    if (ReportStream != nullptr) {
        FExecId = execs.AddBackupExec(BackupName, TransactionClass, options, *ReportStream, FErrors, deletes, updates,
                                      validation, sessionStart, Terminaison, BackupId, UserId);
    } else {
        FExecId = execs.AddBackupExecWithoutReport(BackupName, TransactionClass, options, FErrors, deletes, updates,
                                                   validation, sessionStart, Terminaison, BackupId, UserId);
    }
}

void TKsTransactionSessionData::OpenLateRun()
{
    TKsLateRun run;
    run.SessionId = SessionId();
    run.ExecId = FExecId;
    run.BackupId = FBackupId;
    run.Root = *FLateRoot;
    FLateRoot.reset();
    run.Errors = FErrors.load();
    run.Deletes = FLocalDeleted + FServerDeleted;
    run.Updates = FUploadedContent + FDownloadedContent;
    // Every end that opens a late run reported its interruption as one error.
    run.InterruptionCounted = true;
    run.Report = FReport->DetachOperation();
    run.Files = std::make_unique<TKsRunFileBook>();
    FFiles.HandFilesTo(*run.Files);
    FServer.LateRuns().Open(std::move(run));
}

void TKsTransactionSessionData::WriteExecRecordWithReport(uint8_t TransactionClass, const std::string& BackupName,
                                                          int32_t Terminaison, int64_t BackupId, int64_t UserId)
{
    if (FReport->ReportingEnabled()) {
        TKsMemoryStream xml;
        FReport->WriteReportXml(xml);
        xml.SetPosition(0);
        // Stored first: a report is mailed only once its operation record holds it.
        WriteExecRecord(TransactionClass, BackupName, &xml, Terminaison, BackupId, UserId);
        if (FLateRoot) {
            OpenLateRun();
            return;
        }
        xml.SetPosition(0);
        FReport->MailReport(xml);
    } else {
        WriteExecRecord(TransactionClass, BackupName, nullptr, Terminaison, BackupId, UserId);
    }
    FReport->Reset();
}
