// What the server counts and records about users and operations: a user's quotas and their
// purge, a root's statistics, the history of operations and the stored report of one, and
// the events a client reports during its transaction. Every handler follows the shape of
// ksAdminCommands.h.

#include "ksAdminCommands.h"
#include "ksBackupRecords.h"
#include "ksBackupRights.h"
#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksDbBackupExecs.h"
#include "ksDeletionCommands.h"
#include "ksEventRecords.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksQuotaPurge.h"
#include "ksRunFileBook.h"
#include "ksSessionDigest.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUserRecords.h"
#include "ksUsersManager.h"

namespace {

// The client event of a file the client could not restore.
constexpr int32_t kFileErrorEvent = 6;
// The client event that tells a file whose stored copy the client found damaged.
constexpr int32_t kDamagedStoredCopyEvent = 24;
constexpr int32_t kUndecodableCopyEvent = 25;
// The kernel gave its run up; the event's text says why.
constexpr int32_t kRunGivenUpEvent = 27;
// An empty file the backup's options left out: listed in the report, counted by no root counter
// (the filters' count is the user's filters', and the server's root counters are fixed).
constexpr int32_t kEmptyFileLeftOutEvent = 29;
// A file not stored for its name, which cannot travel; its file error follows.
constexpr int32_t kUnstorableNameEvent = 30;

// Which root counter a client event raises, and whether it counts in the errors total.
struct TClientEventEffect {
    int Counter; // a TKsRootCounter, or -1
    bool Error;
};

TClientEventEffect ClientEventEffect(int32_t Class)
{
    switch (Class) {
    case 5:
    case 8:
    case 10:
    case 19:
    case 20:
    case 22:
    case kRunGivenUpEvent:
        return {-1, true};
    case 6:
    case 24: // a damaged stored copy: its file error follows and is not counted again
    case 25: // a stored copy that could not be decoded: likewise
    case kUnstorableNameEvent:
        return {rcErrorsFile, false};
    case 13:
        return {rcExcludedFromSnapSet, false};
    case 14:
        return {rcExcludedByFilters, false};
    case 15:
        return {rcLocalDeleted, false};
    case 16:
        return {rcDownloadedContent, false};
    case 18:
        return {rcLocalUpdated, false};
    default:
        return {-1, false};
    }
}

// Whether a client event of Class names a file of the current root (its text the file's path).
bool NamesFile(int32_t Class)
{
    switch (Class) {
    case 6:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case kDamagedStoredCopyEvent:
    case kUndecodableCopyEvent:
    case kEmptyFileLeftOutEvent:
    case kUnstorableNameEvent:
        return true;
    default:
        return false;
    }
}

} // namespace

void TKsBackupServer::HandleGetUserQuotas(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    TKsGatewayStack::ReadGetUserQuotasRequest(Context.Connection(), userId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        TKsUserQuotasStruct quotas{};
        if (!admin.Users().GetUserQuotas(quotas, userId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsGatewayStack::WriteGetUserQuotasResponse(Context.Connection(), quotas);
        admin.LogSuccess(kLogInformation, "Quotas infos sent to the client.");
    });
}

void TKsBackupServer::HandleClearQuotas(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    bool forcePurge = false;
    TKsAdminStack::ReadClearQuotasRequest(Context.Connection(), userId, forcePurge);
    RunAdminCommand(Context, [&] {
        if (ServerState() != kKsServerDisabled) {
            KsAdminReply::RaiseNotInMaintenance();
        }
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        bool purge = false;
        {
            TKsUsersManager& users = admin.Users();
            TKsLockGuard guard(users);
            const TKsUserPtr user = users.FindUser(userId);
            if (!user) {
                KsAdminReply::RaiseNotFound();
            }
            purge = forcePurge ? user->Quotas().IsSoftExceeded() : user->Quotas().IsGraceExpired();
        }
        TKsPurgePlan plan;
        if (purge) {
            TKsServerDbDriver& db = admin.Db();
            TKsUserQuotasStruct limits{};
            db.GetUserQuotas(limits, userId);
            TKsBackupStructs backups;
            db.GetBackupsOfUser(backups, userId);
            TKsPurgeEntries entries;
            for (const TKsBackupStruct& backup : backups) {
                TKsPurgeEntry entry;
                entry.Backup = backup;
                db.GetBackupInfoEx(entry.Ext, userId, backup.ID);
                entries.push_back(entry);
            }
            plan = PlanQuotaPurge(std::move(entries), limits.VersionCountSoftLimit, limits.SizeSoftLimit);
            for (const TKsBackupStruct& backup : plan.Backups) {
                // Exclusive before the storage opens: opening it clears the incoming files
                // of a running upload, and a purge must not run beside a transaction.
                TKsAdminExclusiveUse exclusive(admin, backup.ID);
                TKsAdminStorage storage(*this, db, backup, admin.Session().ToClientTime());
                DeleteBackupContent(db, kKsClearBackup, &storage.Storage(), backup.ID);
                // The catalog first: the stored files go only once nothing names them.
                db.CommitAndRestart();
                db.CacheEngine().DeleteBackupInfo(backup.ID);
                db.CacheEngine().DeleteRootStatsOfBackup(backup.ID);
                db.CacheEngine().DeleteBackupExInfosOfBackup(backup.ID);
                storage.CommitWithExport(true);
                storage.Close();
            }
            CollectDeletedRows(*this, db);
        }
        TKsAdminStack::WriteClearQuotasResponse(Context.Connection(), plan.PurgedVersions, plan.PurgedSize);
        admin.LogSuccess(kLogInformation, Format("Quotas control executed for user #%d.", userId));
    });
}

void TKsBackupServer::HandleGetRootStat(TKsClientTracker& Context, int64_t)
{
    int64_t rootId = -1;
    TKsGatewayStack::ReadGetRootStatRequest(Context.Connection(), rootId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.RootExists(rootId)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t backupId = db.GetBackupOfRoot(rootId);
        admin.CheckBackupAccess(backupId);
        TKsRootStatStruct stats{};
        db.GetRootStats(stats, rootId, backupId);
        TKsGatewayStack::WriteGetRootStatResponse(Context.Connection(), stats);
        admin.LogSuccess(kLogInformation, Format("Statictics sent for root #%d.", rootId));
    });
}

void TKsBackupServer::HandleGetUserEventsHistory(TKsClientTracker& Context, int64_t)
{
    TKsEventsHistoryRequest request;
    TKsGatewayStack::ReadGetUserEventsHistoryRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        const int64_t userId = admin.OwnUser(request.UserID);
        if (userId == -2) {
            if (!admin.IsAdmin()) {
                KsAdminReply::RaiseNotOwned();
            }
        } else {
            admin.CheckUserExists(userId);
            admin.CheckUserAccess(userId);
        }
        TKsActionsHistoryStructs history;
        TKsDbBackupExecs(admin.Db())
            .GetBackupExecs((request.Options & kEventsHistoryEveryDate) != 0, history, request.StartDate, userId);
        TKsGatewayStack::WriteGetUserEventsHistoryResponse(Context.Connection(), history);
        admin.LogSuccess(kLogInformation, Format("List of events sent for user #%d.", userId));
    });
}

void TKsBackupServer::HandleGetOperationReport(TKsClientTracker& Context, int64_t)
{
    const int64_t eventId = TKsGatewayStack::ReadGetOperationReportRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.BackupExecExists(eventId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsDbBackupExecs execs(db);
        int64_t backupId = -1;
        execs.GetBackupExecBackup(backupId, eventId);
        admin.CheckBackupAccess(backupId);
        TKsMemoryStream report;
        execs.GetBackupExecReport(report, eventId);
        report.SetPosition(0);
        if (TKsGatewayStack::WriteGetOperationReportResponse(Context.Connection(), report)) {
            admin.LogSuccess(kLogInformation,
                             Format("Report of operation #%d sent to the client (%d bytes).", eventId, report.Size()));
        }
    });
}

void TKsBackupServer::HandleFlushEventLog(TKsClientTracker& Context, int64_t)
{
    TKsFlushEventLogRequest request;
    TKsGatewayStack::ReadFlushEventLogRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsTransactionSessionData& session = admin.Session();
        TKsServerDbDriver& db = admin.Db();
        std::string backupName = request.BackupName;
        // The kernel's last word of a run the server ended: the run is recorded and mailed as
        // the kernel told it.
        if (!session.InTransaction()) {
            LateRuns().Finish(session.SessionId());
        }
        // A run whose session on the backup was refused to this user tells its kind here.
        if (!session.HasExecId() && !session.StartRefused(request.BackupID)) {
            TRefusedSession refusal;
            if (TakeRefusedSession(session.UserId(), request.BackupID, refusal)) {
                session.NoteRefusedStart(request.BackupID, refusal.Code, refusal.Text);
                if (!refusal.Recipients.empty()) {
                    session.SetReportRecipients(refusal.Recipients);
                }
            }
        }
        // A run whose start this session refused is recorded as refused, whoever's backup it
        // named; what the catalog holds of the backup is read only by those who may read it.
        const bool refused = !session.HasExecId() && session.StartRefused(request.BackupID);
        bool readable = true;
        if (request.OriginalTransactionClass != tkDelete) {
            readable = admin.HasBackupAccess(request.BackupID);
            if (!readable && !refused) {
                KsAdminReply::RaiseNotOwned();
            }
        } else if (!admin.IsAdmin() && request.BackupID != session.LastBackupId()) {
            // A delete transaction may have removed the backup and its associations: the
            // session must have run that transaction itself.
            if (!refused) {
                KsAdminReply::RaiseNotOwned();
            }
            readable = false;
        }
        TKsBackupStruct backup{};
        if (readable && db.BackupExists(request.BackupID)) {
            db.GetBackupInfo(backup, request.BackupID);
            if (backupName.empty()) {
                backupName = CharArrayToString(backup.Name);
            }
            // The kernel gives up the clear or the restore of a backup that never ran before
            // any start, and tells only its end: the run failed, and says why, as a refused
            // start does.
            const bool neverRan = (backup.StorageOptions & kStorageOptionNeverRun) != 0;
            if (!session.HasExecId() && !refused && neverRan) {
                if (request.OriginalTransactionClass == tkReinitialise) {
                    session.NoteRunWithNothingToDo(request.BackupID, "The backup never ran: there is nothing to clear");
                } else if (request.OriginalTransactionClass == tkRestore) {
                    session.NoteRunWithNothingToDo(request.BackupID,
                                                   "The backup never ran: there is nothing to restore");
                }
            }
        }
        // The kernel gave the run up before its transaction began and said why: the run failed
        // for that reason, unless the server's own refusal of its start tells more.
        std::string givenUp;
        if (session.TakeRunGivenUp(givenUp) && !session.HasExecId() && !session.StartRefused(request.BackupID)) {
            session.NoteRunWithNothingToDo(request.BackupID, givenUp);
        }
        if (session.HasExecId()) {
            session.Report().SaveReport();
        } else {
            session.WriteRunWithoutTransaction(static_cast<uint8_t>(request.OriginalTransactionClass), backupName,
                                               request.BackupID, backup.ReportOptions);
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, Format("Flushed event log for backup #%d.", request.BackupID));
    });
}

void TKsBackupServer::HandleNotifyClientEvent(TKsClientTracker& Context, int64_t)
{
    TKsClientEventRequest request;
    TKsGatewayStack::ReadNotifyClientEventRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsTransactionSessionData& session = admin.Session();
        // What the kernel of a run the server ended tells of it after the end amends that run.
        if (!session.InTransaction() &&
            LateRuns().NoteEvent(session.SessionId(), request.Class, request.Content,
                                 LocalSecondsToDateTime(request.ClientDate))) {
            TKsStackBase::SendOK(Context.Connection());
            admin.LogSuccess(kLogDetail, "Client notification received for a transaction the server ended.");
            return;
        }
        if (request.Class == kRunGivenUpEvent && !session.InTransaction()) {
            // No operation to add it to yet: the flush that ends the run records it.
            session.NoteRunGivenUp(request.Content);
            TKsStackBase::SendOK(Context.Connection());
            admin.LogSuccess(kLogInformation, "Client notification received: the run was given up before it began.");
            return;
        }
        if (request.Class == kRunGivenUpEvent && session.EndGivenUpTransaction(request.Content)) {
            // The start opened the transaction but its answer never reached the client, which
            // gave the run up: the run is recorded now, failed for the client's reason.
            TKsStackBase::SendOK(Context.Connection());
            admin.LogSuccess(kLogInformation, "Client notification received: the run was given up before its "
                                              "transaction's first command.");
            return;
        }
        const TClientEventEffect effect = ClientEventEffect(request.Class);
        // Every list of a report names its files by their paths within the root, whichever
        // form the kernel sent.
        if (NamesFile(request.Class)) {
            request.Content = TKsRunFileBook::NameInRoot(session.CurrentRoot(), request.Content);
        }
        // A stored copy is reported damaged only by a client that received a block of it whole:
        // the server then reads that copy again, at its own pace and outside the transaction.
        // Any other such word is the file's failure alone.
        if (request.Class == kDamagedStoredCopyEvent && session.InTransaction()) {
            const int64_t versionId = session.Files().WholeSentVersion(session.CurrentRoot(), request.Content);
            if (versionId < 0) {
                request.Class = kFileErrorEvent;
            } else {
                const TKsReportedCopies::TWord word =
                    KsIsBackupOwnerOrAdmin(admin.Db(), admin.IsAdmin(), admin.UserId(), session.BackupId())
                        ? TKsReportedCopies::TWord::Owner
                    : session.Files().SentBlockFailingHash(versionId) ? TKsReportedCopies::TWord::FailedBlock
                                                                      : TKsReportedCopies::TWord::Other;
                ReportedCopies().Queue(session.BackupId(), versionId, SessionDigest(session.SessionId()), word);
            }
        }
        bool reported = true;
        const bool unusableCopy = request.Class == kDamagedStoredCopyEvent || request.Class == kUndecodableCopyEvent;
        if (session.InTransaction() && unusableCopy) {
            // The client ended the file's send itself, whichever notice came first.
            reported = session.CountClientUnusableCopy(request.Content);
        } else if (session.InTransaction() && effect.Counter == rcErrorsFile) {
            // The server may have failed the same file already (and named it by its relative
            // path): one file, one error.
            reported = session.CountClientFailedFile(request.Content);
            if (reported && request.Class == kFileErrorEvent && session.InBackupTransaction() &&
                session.StorageFull()) {
                // A file the kernel did not send once the storage said it is full failed for
                // that, as the files whose upload found no room.
                session.Report().AddStreamStoreError(request.Content, session.CurrentRootId(),
                                                     LocalSecondsToDateTime(request.ClientDate));
                reported = false;
            }
        } else if (session.InTransaction() && effect.Counter == rcDownloadedContent) {
            session.CountClientRestoredFile(request.Content);
        } else if (effect.Counter >= 0) {
            session.AddRootCounter(static_cast<TKsRootCounter>(effect.Counter));
        }
        if (effect.Error) {
            session.AddError();
        }
        if (reported) {
            session.Report().AddClientEvent(request.Class, request.Content, session.CurrentRootId(),
                                            LocalSecondsToDateTime(request.ClientDate));
        }
        TKsStackBase::SendOK(Context.Connection());
        // Most notices are about one file (each file a restore wrote, each one it could not):
        // a trace line, so that the information level keeps a few lines a run.
        admin.LogSuccess(kLogDetail, "Client notification received for current transaction.");
    });
}
