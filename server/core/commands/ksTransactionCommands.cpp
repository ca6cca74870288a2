// The transaction commands of the backup server: StartTransaction and the commands that run
// inside an open transaction, the keep-alive, UpdateBackupInfos, TestServerObject and
// LockBackup. Each handler answers its own failures (the protocol code, or 500) and logs
// them; network errors end the connection.

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <optional>

#include "ksAdminCommands.h"
#include "ksAdminRecords.h"
#include "ksBackupRecords.h"
#include "ksBackupRights.h"
#include "ksBackupServer.h"
#include "ksBackupStack.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksDbSavepoint.h"
#include "ksExceptions.h"
#include "ksFbClient.h"
#include "ksLogger.h"
#include "ksMailSender.h"
#include "ksMutex.h"
#include "ksPlatforms.h"
#include "ksRelativePaths.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksSessionDigest.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUsersManager.h"

namespace {

// At most this many backups per user.
constexpr int32_t kMaxBackupsPerUser = 255;
// A root listing is sent in packets of this many records.
constexpr int32_t kRootVersionsPacket = static_cast<int32_t>(kKsRootVersionsPacketSize);

bool IsNetworkError(const std::exception& E)
{
    return dynamic_cast<const EKsNetworkError*>(&E) != nullptr;
}

// The folder part of a relative path, its last separator included.
std::string FolderOf(const std::string& Path)
{
    const size_t last = Path.find_last_of("\\/");
    return last == std::string::npos ? std::string() : Path.substr(0, last + 1);
}

void RaiseNotOwned(bool Condition)
{
    EKsProtocolError::RaiseIfNot(Condition, 568, "Invalid object - or the object is not owned by you.");
}

// A user's right, read under the users manager's lock.
bool UserHasRight(TKsUsersManager& Users, int64_t UserId, int32_t Member)
{
    TKsLockGuard guard(Users);
    const TKsUserPtr user = Users.FindUser(UserId);
    return user != nullptr && user->HasRight(Member);
}

} // namespace

void TKsBackupServer::SetTransactionCatalog(std::shared_ptr<TKsCatalogPool> Pool)
{
    FTransactionCatalog.store(std::move(Pool));
}

std::shared_ptr<TKsSessionData> TKsBackupServer::CreateSessionData(int64_t SessionId)
{
    std::shared_ptr<TKsCatalogPool> pool = FTransactionCatalog.load();
    if (!pool) {
        return TKsServerBase::CreateSessionData(SessionId);
    }
    pool->SetCapacity(static_cast<size_t>(std::max(ServerCoreSettings().CatalogPoolSize, 0)));
    auto catalog = TKsDriverSessionCatalog::Open(std::move(pool), ServerSettings().DBSettings, SessionId);
    return std::make_shared<TKsTransactionSessionData>(*this, SessionId, std::move(catalog));
}

TKsUsersManager* TKsBackupServer::TransactionUsers()
{
    return dynamic_cast<TKsUsersManager*>(&Users());
}

std::shared_ptr<TKsTransactionSessionData> TKsBackupServer::TransactionSession(TKsClientTracker& Context)
{
    auto session = std::dynamic_pointer_cast<TKsTransactionSessionData>(Context.BoundSession());
    if (!session) {
        throw EKsLocalException("The session has no catalog access.");
    }
    return session;
}

namespace {

// A command that ends the transaction waited at the gate while the server ended the
// transaction itself: its client hears what any later command of that transaction hears, and
// nothing of the command is carried out (the server's end is what the history records).
void RefuseIfEndedByServer(const TKsTransactionSessionData& Session)
{
    if (Session.InTransaction()) {
        return;
    }
    const std::string reason = Session.EndedTransactionReason();
    EKsProtocolError::RaiseIf(!reason.empty(), kKsTransactionEndedByServer, reason);
}

// A start refused because its backup is in use.
struct TBusyRefusal {
    TKsUsersManager& Users;
    TKsServerDbDriver& Db;
    int64_t BackupId;
    int64_t UserId;
    int64_t SessionId;
    uint8_t Kind;
    bool Owner; // the user owns the backup
};

// "Backup currently in use.", and who holds it.
[[noreturn]] void RaiseBackupInUse(const TBusyRefusal& Refusal)
{
    TKsBusyBackupsList& busy = Refusal.Users.BusyBackups();
    // From now on a transaction that holds the backup without working in it is ended by the
    // idle removal (see TKsTransactionEndWatch::Tick).
    busy.NoteRefusedStart(Refusal.BackupId, Refusal.UserId);
    // A run the user may make, the owner's or that of a user with the backup right, claims
    // the backup: no other user's transaction keeps it out for long. The kernel tries again
    // while it waits for the backup, and each try renews the claim. A run kept out by a
    // transaction of its own user waits for that user alone: it claims nothing, so that a user
    // cannot make a claim of his own from his own hold.
    const bool mayMake =
        Refusal.Owner || Refusal.Db.HasBackupRight(tkBackup, Refusal.BackupId, Refusal.UserId);
    if (mayMake && Refusal.Users.MayRunKind(Refusal.UserId, Refusal.Kind) &&
        !Refusal.Users.HasTransactionOn(Refusal.UserId, Refusal.BackupId)) {
        busy.NoteClaim(Refusal.BackupId, Refusal.UserId, Refusal.Owner, Refusal.SessionId);
    }
    EKsProtocolError::RaiseCode(550,
                                Refusal.Users.BackupInUseText(Refusal.BackupId, Refusal.UserId, Refusal.Owner));
}

void RaiseAdmission(int32_t Result, const TBusyRefusal& Refusal)
{
    switch (Result & 0x7f) {
    case kKsAdmitUnknownUser:
        EKsProtocolError::RaiseCode(534, "Invalid transaction user.");
    case kKsAdmitUnknownSession:
        EKsProtocolError::RaiseCode(535, "Invalid transaction session.");
    case kKsAdmitSessionBusy:
        EKsProtocolError::RaiseCode(530, "Close the transaction and retry later.");
    case kKsAdmitNotAllowed:
        EKsProtocolError::RaiseCode(531, "Not allowed to open a transaction.");
    case kKsAdmitBackupInUse:
        RaiseBackupInUse(Refusal);
    case kKsAdmitTooManyTransactions:
        EKsProtocolError::RaiseCode(536, "Too much transactions opened on the server.");
    default:
        break;
    }
}

// The backup's record as committed now: a new snapshot of the session's catalog and no cached
// copy, so that a lock another session committed a moment ago is seen. Only for the start of
// a transaction, which has written nothing in its catalog transaction yet.
void ReadCommittedBackup(TKsServerDbDriver& Db, int64_t BackupId, TKsBackupStruct& Record)
{
    Db.EndTransactionAndRestart(kKsEndRollback);
    Db.CacheEngine().DeleteBackupInfo(BackupId);
    Db.GetBackupInfo(Record, BackupId);
}

// Opens the account and the backup folder of the transaction; a delete goes on without
// them when the backup never ran. A storage account whose folder cannot be opened (a volume
// not mounted, a folder removed) is the server's fault, not the client's: it is recorded in
// FailureLog with the folder, where the administrator looks for what failed his runs.
void OpenTransactionStorage(TKsTransactionSessionData& Session, const TKsBackupStruct& Record, uint8_t Kind,
                            bool Executed, TKsLogger& FailureLog)
{
    TKsServerStorageManager& storage = Session.Storage();
    TKsStorageAccountStruct account{};
    int opened = kOpenStorageOpened;
    try {
        Session.Driver().GetAccount(account, Record.AccountID);
        Session.SetStorageAccountName(CharArrayToString(account.Name));
        const uint8_t options = Record.Cleared ? 0x2 : 0x0;
        TKsStorageErrorReportOf<TKsReportManager> events(Session.Report());
        opened =
            storage.OpenStorage(Kind, !Executed, Kind == tkDelete || Record.Cleared, options, QueryLocalWriterUID(),
                                CharArrayToString(account.Path), CharArrayToString(Record.Name), Record.ID);
        TKsBackupStorageManager::CheckOpenStorageResult(opened, &events, Session.ToClientTime());
        const int backupOpened = storage.OpenBackup(Record);
        TKsBackupStorageManager::CheckOpenBackupResult(backupOpened, &events, Session.ToClientTime());
    } catch (const std::exception&) {
        if (Kind == tkDelete && !Executed) {
            return;
        }
        if (Kind == tkDelete && storage.AcceptMissingStorage(CharArrayToString(Record.Name))) {
            storage.SetStorageOptional(true);
            return;
        }
        if (opened != kOpenStorageOpened) {
            // Said in words for the administrator, without the server's stack: which folder is
            // missing and in which account, what he can act on.
            FailureLog.Log(
                FormatSystemFailure(StorageOpenFailureText(Record, account, opened, QueryLocalWriterUID()), ""),
                kLogCritical, false);
        }
        if (storage.IsBackupOpen()) {
            storage.CloseBackup();
        }
        storage.CloseStorage();
        throw;
    }
}

} // namespace

void TKsBackupServer::HandleStartTransaction(TKsClientTracker& Context, int64_t)
{
    TKsTransactionRequest request;
    std::shared_ptr<TKsTransactionSessionData> session;
    try {
        TKsBackupStack::ReadStartTransactionRequest(Context.Connection(), request);
        session = TransactionSession(Context);
        TKsUsersManager* users = TransactionUsers();
        EKsLocalException::RaiseIfNil(users, "The server has no users manager.");
        TKsWriteLock gate(session->TransactionGate());
        TKsServerDbDriver& db = session->Driver();
        const int64_t backupId = request.BackupID;
        const int64_t userId = session->UserId();
        const uint8_t kind = request.Kind;
        if (session->RequestedBackupId() != backupId && !session->IsAdmin()) {
            RaiseNotOwned(db.IsBackupOfUser(backupId, userId));
        }
        EKsProtocolError::RaiseIf(session->InTransaction(), 530, "Close the transaction and retry later.");
        EKsProtocolError::RaiseIfNot(UserHasRight(*users, userId, kKsRightTransactions), 531,
                                     "Not allowed to open a transaction.");
        const int64_t ownerId = db.GetBackupOwner(backupId);

        TKsBackupStruct record{};
        {
            // A transaction that could not open leaves neither its registration on the backup
            // nor its storage open, and the session is not in a transaction (it was not before:
            // checked above, under the gate).
            TScopeFailure leaveState([&] { session->SetState(kKsStateTransaction, false); });
            // Starts have always paused 100 ms before their storage opens, and clients' timing may
            // count on it; nothing of the server needs it (an ending transaction closes its storage
            // before its registration, which admission checks, goes), so it waits here, before the
            // admission lock, where it delays its own start only, not every other one.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Admission is decided under its lock; the session's own start runs without it.
            TKsMutexLock admission(FAdmissionLock);
            const bool owner = ownerId == userId;
            const TBusyRefusal busy{*users, db, backupId, userId, session->SessionId(), kind, owner};
            RaiseAdmission(users->CanStartTransaction(session->DbCatalog(), kind, backupId, userId,
                                                      session->SessionId(), owner),
                           busy);
            ReadCommittedBackup(db, backupId, record);
            const bool executed = (record.StorageOptions & kStorageOptionNeverRun) == 0;
            EKsProtocolError::RaiseIf(!executed && (kind == tkRestore || kind == tkReinitialise), 532,
                                      "Unable to start this kind of transaction on a backup which has never been "
                                      "executed. ");
            OpenTransactionStorage(*session, record, kind, executed, FailureLogger());
            TScopeFailure closeStorage([&] {
                try {
                    session->Storage().CloseBackup();
                } catch (const std::exception& E) {
                    // The client is told why the start failed; this is for the administrator.
                    Log(kLogCritical, Format("Error while closing the storage of backup #%d: %s", backupId, E.what()));
                }
                session->Storage().CloseStorage();
            });
            if (!users->RegisterTransaction(kind, backupId, userId, session->SessionId(), owner)) {
                RaiseBackupInUse(busy);
            }
            TScopeFailure unregister(
                [&] { users->UnregisterTransaction(kind, backupId, userId, session->SessionId()); });
            // A lock, or a run, committed between the read above and the registration is seen
            // now: from the registration on, LockBackup is refused as in use and no other run
            // commits on the backup.
            TKsBackupStruct now{};
            ReadCommittedBackup(db, backupId, now);
            if (kind != tkRestore) {
                EKsProtocolError::RaiseIf(now.ReadOnly, 539, "Cannot open the backup file with the requested mode.");
            }
            admission.Unlock();
            session->SetBackupOwner(ownerId);
            session->BeginTransaction(record, kind, request.ClientPlatform, users->LockUser(false, userId));
            if (session->User()) {
                session->User()->LoadQuotaUsage(session->DbCatalog());
            }
            session->SetOriginalPlatform(record.Platform);
            // Only a run that did not succeed leaves partial versions (a partial commit says so in
            // the same commit, and the next complete one resolves them all): a backup whose last
            // run succeeded has none, and its versions are not searched at every run's start.
            session->SetHasPartialVersions(!now.BackupSucceeded &&
                                           TKsDbFileVersions(db).CountPartialVersions(backupId));
        }
        TKsBackupStack::WriteStartTransactionResponse(Context.Connection(), record.Cleared, record.Platform,
                                                      GreetingsText());
        LogSession(kLogInformation, session->LoginName(), "New transaction opened.", session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        bool recorded = false;
        if (session && !session->InTransaction()) {
            // The run's record says why it could not start (see FlushEventLog), and its
            // failed-run line is the refusal's warning.
            const TKsErrorReply reply = ErrorReplyOf(E);
            session->NoteRefusedStart(request.BackupID, static_cast<int32_t>(reply.Code), reply.Text);
            recorded = true;
        }
        SendError(Context, E, recorded ? kLogInformation : kLogWarning);
    }
}

void TKsBackupServer::HandleSetCurrentRoot(TKsClientTracker& Context, int64_t)
{
    try {
        int64_t rootId = -1;
        TKsBackupStack::ReadSetCurrentRootRequest(Context.Connection(), rootId);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        if (rootId != session->CurrentRootId()) {
            EKsProtocolError::RaiseIfNot(session->Driver().RootOfBackupExists(rootId, session->BackupId()), 551,
                                         "Invalid root id.");
            const int64_t previous = session->CurrentRootId();
            if (previous != -1) {
                session->Report().AddRootEnd(previous, session->ToClientTime());
            }
            session->SelectRoot(rootId);
        }
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogDetail, session->LoginName(), Format("Current RootID now set to #%d.", session->CurrentRootId()),
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleInitBackup(TKsClientTracker& Context, int64_t)
{
    try {
        TKsBackupStack::ReadInitBackupRequest(Context.Connection());
        TKsStackBase::SendOK(Context.Connection());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleCommitTransaction(TKsClientTracker& Context, int64_t)
{
    try {
        TKsBackupStack::ReadCommitTransactionRequest(Context.Connection());
        const auto session = TransactionSession(Context);
        TKsWriteLock gate(session->TransactionGate());
        RefuseIfEndedByServer(*session);
        LogSession(kLogDetail, session->LoginName(), "Comitting current transaction...", session->SessionId());
        const bool committed = session->EndTransaction(erClientCommit);
        EKsProtocolError::RaiseIfNot(committed, 560, "Error while comitting the current operation.");
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogDetail, session->LoginName(), "Transaction has been comitted.", session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleRollbackTransaction(TKsClientTracker& Context, int64_t)
{
    try {
        bool tryCommitPartial = false;
        TKsBackupStack::ReadRollbackTransactionRequest(Context.Connection(), tryCommitPartial);
        const auto session = TransactionSession(Context);
        TKsWriteLock gate(session->TransactionGate());
        RefuseIfEndedByServer(*session);
        session->EndTransaction(tryCommitPartial ? erClientRollbackKeeping : erClientRollback);
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogDetail, session->LoginName(), "Transaction has been rollbacked.", session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleTerminateTransaction(TKsClientTracker& Context, int64_t)
{
    try {
        TKsBackupStack::ReadTerminateTransactionRequest(Context.Connection());
        const auto session = TransactionSession(Context);
        TKsWriteLock gate(session->TransactionGate());
        RefuseIfEndedByServer(*session);
        session->EndTransaction(erClientEnd);
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogInformation, session->LoginName(), "Transaction explicitely closed by the peer.",
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleCheckTransactionContext(TKsClientTracker& Context, int64_t)
{
    int32_t options = 0;
    TKsBackupStack::ReadCheckTransactionContextRequest(Context.Connection(), options);
    TKsStackBase::SendOK(Context.Connection());
}

void TKsBackupServer::HandleWatchDogSeq(TKsClientTracker& Context, int64_t SessionId)
{
    TKsStackBase::SendOK(Context.Connection());
    LogPeer(kLogDetail, Context.PeerAddress(),
            Format("WDT packet received, sent to keep alive session #%s", SessionDigest(SessionId)));
}

void TKsBackupServer::HandleDownloadFileMetadatas(TKsClientTracker& Context, int64_t)
{
    try {
        int64_t versionId = -1;
        TKsBackupStack::ReadDownloadFileMetadatasRequest(Context.Connection(), versionId);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        TKsServerDbDriver& db = session->Driver();
        EKsProtocolError::RaiseIfNot(db.VersionBelongsToBackup(versionId, session->BackupId()), 562,
                                     "Invalid version ID.");
        TKsFileVersionItem item;
        TKsDbCatalogBrowser(db).GetVersionItem(item, versionId);
        TKsBackupStack::WriteDownloadFileMetadatasResponse(Context.Connection(), item, session->ClientPlatform(),
                                                           session->OriginalPlatform());
        LogSession(kLogDetail, session->LoginName(),
                   Format("Properties for file \"%s\" have been downloaded.", FolderOf(item.RelativePath)),
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleSetProperties(TKsClientTracker& Context, int64_t)
{
    try {
        const auto session = TransactionSession(Context);
        TKsFileVersionItem item;
        TKsReadLock gate(session->TransactionGate()); // before the platforms the request is decoded with
        TKsBackupStack::ReadFileMetadataRequest(Context.Connection(), session->ClientPlatform(),
                                                session->OriginalPlatform(), item);
        KsCheckBackupTransaction(*session);
        if (!IsStorableRelativePath(item.RelativePath)) {
            KsAdminReply::RaiseInvalidValue();
        }
        // A hash longer than its column is never the stored version's: refused naming the width.
        if (item.FileHash.size() > kKsCatalogHashBytes) {
            KsAdminReply::RefuseLongText({"FileHash", item.FileHash.size(), kKsCatalogHashBytes});
        }
        TKsServerDbDriver& db = session->Driver();
        EKsProtocolError::RaiseIfNot(db.VersionBelongsToBackup(item.VersionID, session->BackupId()), 562,
                                     "Invalid version ID.");
        // Properties never stand for other bytes than those stored: a size or a hash that is
        // not the stored version's would make every later restore of it fail its check.
        TKsFileVersionItem stored;
        TKsDbCatalogBrowser(db).GetVersionItem(stored, item.VersionID);
        const bool sizeTravels =
            BothPlatformsHaveFeature(pfSize, session->ClientPlatform(), session->OriginalPlatform());
        if ((sizeTravels && item.Size != stored.Size) || !SameText(item.FileHash, stored.FileHash)) {
            Log(kLogWarning, Format("Properties of file \"%s\" refused: size %d and hash \"%s\" are not the "
                                    "stored version's (%d, \"%s\").",
                                    item.RelativePath, item.Size, item.FileHash, stored.Size, stored.FileHash));
            KsAdminReply::RaiseInvalidValue();
        }
        TKsDbFileVersions(db).UpdateFileVersionMetadata(item, item.VersionID);
        session->Report().AddUpdatedFileMetadata(item.RelativePath, session->CurrentRootId(), session->ToClientTime());
        session->AddRootCounter(rcUploadedMetadata);
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogDetail, session->LoginName(),
                   Format("Properties for file \"%s\" have been updated.", FolderOf(item.RelativePath)),
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleDeleteFile(TKsClientTracker& Context, int64_t)
{
    try {
        TKsFileToDeleteArray entries;
        TKsBackupStack::ReadDeleteFileRequest(Context.Connection(), entries);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        KsCheckBackupTransaction(*session);
        TKsServerDbDriver& db = session->Driver();
        TKsDbFileVersions files(db);
        const int64_t backupId = session->BackupId();
        // Every id is checked before anything is deleted, and the deletions stand or fall
        // together: a list refused at its last id leaves the files before it in place.
        for (const TKsFileToDelete& entry : entries) {
            EKsProtocolError::RaiseIfNot(db.FileBelongsToBackup(entry.FileID, backupId), 561, "Invalid file ID.");
        }
        const bool multiple = session->BackupRecord().Multiple;
        const bool partial = session->HasPartialVersions();
        const int64_t versionId = multiple ? session->GetVersionId() : 0;
        int64_t releasedCount = 0;
        int64_t releasedSize = 0;
        {
            TKsDbSavepoint savepoint(db);
            for (const TKsFileToDelete& entry : entries) {
                if (!multiple) {
                    int64_t storedSize = 0;
                    int64_t count = 0;
                    files.GetFileVersionTotals(storedSize, count, entry.FileID);
                    releasedCount += count;
                    releasedSize += storedSize;
                    files.DeleteFileEntirely(entry.FileID);
                } else {
                    files.DeleteFileInVersion(partial, entry.FileID, versionId);
                }
            }
            savepoint.Release();
        }
        if (!multiple && session->User()) {
            session->User()->Quotas().Release(backupId, releasedCount, releasedSize);
        }
        for (const TKsFileToDelete& entry : entries) {
            session->Report().AddServerDeletedFile(entry.FilePath, session->CurrentRootId(), session->ToClientTime());
            session->AddRootCounter(rcServerDeleted);
            LogSession(kLogDetail, session->LoginName(), Format("File #%d deleted.", entry.FileID),
                       session->SessionId());
        }
        TKsStackBase::SendOK(Context.Connection());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleGetRootVersions(TKsClientTracker& Context, int64_t)
{
    try {
        TKsVersionsListParams params;
        TKsBackupStack::ReadGetRootVersionsRequest(Context.Connection(), params);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        const int64_t rootId = session->CurrentRootId();
        LogSession(kLogDetail, session->LoginName(), Format("Sending content of the root #%d...", rootId),
                   session->SessionId());
        TKsServerDbDriver& db = session->Driver();
        EKsProtocolError::RaiseIfNot(db.RootOfBackupExists(rootId, session->BackupId()), 551, "Invalid root id.");
        // As of now is as of the newest: a version dated ahead by a clock that ran ahead must
        // not leave the one before it listed.
        const std::optional<TDateTime> asOf = session->ListingDate(params.Date);
        params.Date = asOf.value_or(kKsLatestListingDate);
        if (asOf && !session->InBackupTransaction()) {
            // The report, and its mail, say as of which date the restore gave the versions, on
            // the client's clock as the report's other dates are.
            session->Report().AddRestoredAsOf(rootId, session->ToClientTime(*asOf));
        }
        TKsDbCatalogBrowser browser(db);
        // Versions marked damaged whose stored copy reads whole now: their mark goes.
        std::vector<int64_t> soundAgain;
        {
            browser.OpenRootVersionsQuery(params, rootId);
            TKsDbCatalogBrowser::TQueryEnd closeQuery(browser, &TKsDbCatalogBrowser::CloseRootVersionsQuery);
            // A backup run is given a version whose stored copy was found damaged as changed,
            // so that the kernel stores the file again; a restore gets it as it is. The copy is
            // read first: a repair of a sound copy would cost an older version its place.
            const bool backupRun = session->InBackupTransaction();
            bool ended = false;
            while (!ended) {
                TKsFileVersionItems items;
                std::vector<int64_t> damaged;
                std::vector<TDateTime> clientStarts;
                ended = browser.FetchRootVersions(kRootVersionsPacket, items, backupRun ? &damaged : nullptr,
                                                  &clientStarts);
                // The kernel compares a version's run start with its own file system's clock.
                for (size_t index = 0; index < items.size(); ++index) {
                    items[index].RunStart = session->RunStartOf(items[index].RunStart, clientStarts[index]);
                }
                for (TKsFileVersionItem& item : items) {
                    if (damaged.empty()) {
                        break;
                    }
                    if (std::find(damaged.begin(), damaged.end(), item.VersionID) == damaged.end()) {
                        continue;
                    }
                    std::string failure;
                    if (session->StoredCopySound(item.StorageID, failure).value_or(false)) {
                        soundAgain.push_back(item.VersionID);
                        continue;
                    }
                    // Found damaged before, and logged then: read again on purpose, it is no
                    // new fault, and this run mends it.
                    LogSession(kLogInformation, session->LoginName(),
                               Format("The stored copy of version #%d, marked damaged, still fails its read%s: the "
                                      "backup run stores its file again.",
                                      item.VersionID, failure.empty() ? std::string() : " (" + failure + ")"),
                               session->SessionId());
                    // A size and a date no file has, and no hash: changed by any criteria.
                    item.Size = -1;
                    item.Modification = 0;
                    item.FileHash.clear();
                    session->Files().NoteDamagedPath(rootId, item.RelativePath);
                }
                TKsBackupStack::WriteGetRootVersionsPacket(Context.Connection(), session->ClientPlatform(),
                                                           session->OriginalPlatform(), items, 0, items.size(), ended);
            }
        }
        if (!soundAgain.empty()) {
            // Kept by the run's commit; a run rolled back leaves the marks to be read again.
            TKsDbFileVersions versions(db);
            for (const int64_t versionId : soundAgain) {
                versions.ClearVersionDamaged(versionId);
            }
            LogSession(kLogInformation, session->LoginName(),
                       Format("%d version(s) of root #%d marked damaged read whole: they are not stored again.",
                              static_cast<int64_t>(soundAgain.size()), rootId),
                       session->SessionId());
        }
        LogSession(kLogDetail, session->LoginName(), Format("Content of the root #%d sent to the peer.", rootId),
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

// The files of the current root that existed at the listing's date but keep no version of that
// time (a backup that keeps one version replaced it): a listing as of that date leaves them out
// and the client tells the user so. As of now none is missing.
void TKsBackupServer::HandleGetRootPrunedFiles(TKsClientTracker& Context, int64_t)
{
    try {
        TKsVersionsListParams params;
        TKsBackupStack::ReadGetRootVersionsRequest(Context.Connection(), params);
        const auto session = TransactionSession(Context);
        TKsReadLock gate(session->TransactionGate());
        const int64_t rootId = session->CurrentRootId();
        TKsServerDbDriver& db = session->Driver();
        EKsProtocolError::RaiseIfNot(db.RootOfBackupExists(rootId, session->BackupId()), 551, "Invalid root id.");
        TKsFileVersionItems items;
        if (const std::optional<TDateTime> date = session->ListingDate(params.Date)) {
            std::vector<std::string> paths;
            TKsDbCatalogBrowser(db).GetFilesNotKeptAtDate(paths, rootId, *date);
            items.resize(paths.size());
            for (size_t index = 0; index < paths.size(); ++index) {
                items[index].RelativePath = std::move(paths[index]);
            }
        }
        TKsBackupStack::WriteGetRootVersionsResponse(Context.Connection(), session->ClientPlatform(),
                                                     session->OriginalPlatform(), items);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleUpdateBackupInfos(TKsClientTracker& Context, int64_t)
{
    try {
        bool autolink = true;
        int64_t creatorId = -1;
        TKsBackupStruct record{};
        TKsLongText longText;
        TKsGatewayStack::ReadUpdateBackupInfosRequest(Context.Connection(), autolink, creatorId, record, &longText);
        const auto session = TransactionSession(Context);
        KsAdminReply::RefuseLongText(longText);
        TKsUsersManager* users = TransactionUsers();
        EKsLocalException::RaiseIfNil(users, "The server has no users manager.");
        TKsServerDbDriver& db = session->Driver();
        const int64_t userId = session->UserId();
        const bool admin = session->IsAdmin();
        // Only an administrator creates backups on behalf of another user.
        RaiseNotOwned(admin || creatorId == -1 || creatorId == userId);
        const int64_t ownerId = creatorId == -1 ? userId : creatorId;
        int64_t backupId = record.ID;
        if (record.ID == -1) {
            EKsProtocolError::RaiseIfNot(UserHasRight(*users, userId, kKsRightCreateBackups), 565,
                                         "Not allowed to create this backup.");
            EKsProtocolError::RaiseIf(db.CountBackupsOfUser(ownerId) >= kMaxBackupsPerUser, 578,
                                      "Maximum number of objects reached, aborted.");
            int64_t accountId = 0;
            {
                TKsLockGuard guard(*users);
                if (const TKsUserPtr user = users->FindUser(userId); user != nullptr) {
                    accountId = user->Group().DefaultStorageAccount;
                }
            }
            record.AccountID = accountId;
            EKsProtocolError::RaiseIfNot(db.AccountExists(accountId), 566, "Requested object(s) not found.");
            TKsStorageAccountStruct account{};
            db.GetAccount(account, accountId);
            const std::string path = CharArrayToString(account.Path);
            const std::string name = CharArrayToString(record.Name);
            EKsProtocolError::RaiseIfNot(session->Storage().RegisterStoragePoint(path, name, "", "", false), 600,
                                         "Cannot register storage point.");
            record.StorageOptions |= kStorageOptionNeverRun;
            backupId = db.AddBackup(record, ownerId);
            if (autolink) {
                db.AddUserBackupAssociation(false, true, true, true, backupId, ownerId);
            }
            EKsProtocolError::RaiseIfNot(session->Storage().RegisterBackupInStoragePoint(path, name, "", "", backupId),
                                         601, "Cannot register backup in its parent storage point.");
        } else {
            EKsProtocolError::RaiseIfNot(db.BackupExists(record.ID), 566, "Requested object(s) not found.");
            EKsProtocolError::RaiseIfNot(UserHasRight(*users, userId, kKsRightModifyBackups), 567,
                                         "Not allowed to modify this backup.");
            TKsBackupStruct stored{};
            db.GetBackupInfo(stored, record.ID);
            if (record.AccountID == 0) {
                record.AccountID = stored.AccountID;
            }
            EKsProtocolError::RaiseIf(!admin && record.AccountID != stored.AccountID, 567,
                                      "Not allowed to modify this backup.");
            TKsExclusiveUseGuard exclusive(users->BusyBackups(), record.ID);
            RaiseNotOwned(KsIsBackupOwnerOrAdmin(db, admin, userId, record.ID));
            db.UpdateBackup(record);
        }
        // Committed before the answer: a client opens a transaction on a new backup from its
        // other connections as soon as it knows the id.
        db.CommitAndRestart();
        TKsGatewayStack::WriteUpdateBackupInfosResponse(Context.Connection(), backupId);
        LogSession(kLogInformation, session->LoginName(), Format("Backup #%d updated.", backupId),
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleTestServerObject(TKsClientTracker& Context, int64_t SessionId)
{
    try {
        TKsServerObjectTest request{};
        TKsAdminStack::ReadTestServerObjectRequest(Context.Connection(), request);
        EKsProtocolError::RaiseIf(request.ObjectKind > 1, 581, "Cannot test this object.");
        const TKsServerSettings settings = ServerSettings();
        const std::string from =
            request.ObjectKind == 0 ? settings.ReportsMailSendingSettings.FromAddr : settings.RSASettings.MailAddrFrom;
        bool sent = false;
        // Why the mail did not go, as the sender logged it: the administrator who asked for
        // the test is answered with it, not sent to the server's log to find it.
        std::string reason;
        try {
            TKsMailSender sender(settings.MailSettings, false);
            sender.SetLogProc([this, &reason](const std::string& Text, int Level) {
                Log(Level, Text);
                if (Level >= kLogWarning) {
                    reason = Text;
                }
            });
            const TKsBaseMail mail(from, CharArrayToString(request.MailTarget), "", "",
                                   CharArrayToString(request.MailSubject), CharArrayToString(request.MailBody));
            sent = sender.SendMail(mail);
        } catch (const std::exception& E) {
            sent = false;
            reason = E.what();
        }
        if (!sent) {
            if (reason.empty() && Trim(settings.MailSettings.MailSMTP).empty()) {
                reason = "No SMTP server is set in the server's mail settings.";
            }
            // A refusal of the test, not a fault of the server: answered with its reason and
            // logged as a warning, with no system-failure record and its stack trace.
            throw EKsProtocolError(500, reason.empty() ? std::string("Failed.") : Format("Failed. %s", reason));
        }
        TKsStackBase::SendOK(Context.Connection());
        const auto session = Context.BoundSession();
        LogSession(kLogInformation, session ? session->LoginName() : std::string(), "Server object tested.", SessionId);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::WithExclusiveBackup(TKsTransactionSessionData& Session, bool Lock, int64_t BackupId)
{
    TKsUsersManager* users = TransactionUsers();
    EKsLocalException::RaiseIfNil(users, "The server has no users manager.");
    TKsExclusiveUseGuard exclusive(users->BusyBackups(), BackupId);
    // Committed while no transaction can be admitted on the backup, and no copy read before
    // the commit stays cached: a transaction starting after this one reads the lock.
    TKsServerDbDriver& db = Session.Driver();
    db.SetBackupReadOnly(Lock, BackupId);
    db.CommitAndRestart();
    db.CacheEngine().DeleteBackupInfo(BackupId);
}

void TKsBackupServer::HandleLockBackup(TKsClientTracker& Context, int64_t)
{
    try {
        int64_t backupId = -1;
        int64_t userId = -1;
        uint32_t options = 0;
        bool lock = false;
        TKsGatewayStack::ReadLockBackupRequest(Context.Connection(), backupId, userId, options, lock);
        const auto session = TransactionSession(Context);
        const bool admin = session->IsAdmin();
        if (userId == -1) {
            userId = session->UserId();
        }
        RaiseNotOwned(userId == session->UserId() || admin);
        // Who may do it is settled before anything changes.
        EKsProtocolError::RaiseIf((options & kLockBackupAdminOnly) != 0 && !admin, 510,
                                  "Admin rights are needed to execute this command.");
        TKsServerDbDriver& db = session->Driver();
        if ((options & kLockBackupOne) != 0) {
            EKsProtocolError::RaiseIfNot(db.BackupExists(backupId), 566, "Requested object(s) not found.");
            // The lock keeps the owner's own runs out: it is his choice, as the rest of the
            // backup's configuration, never that of a user it is shared with.
            RaiseNotOwned(KsIsBackupOwnerOrAdmin(db, admin, userId, backupId));
            WithExclusiveBackup(*session, lock, backupId);
        }
        if ((options & kLockBackupAllOfUser) != 0) {
            TKsBackupStructs backups;
            db.GetBackupsOfUser(backups, userId);
            for (const TKsBackupStruct& backup : backups) {
                // All of a user's backups are those the user owns: a backup shared with it
                // keeps the lock its owner chose.
                if (KsIsBackupOwnerOrAdmin(db, admin, userId, backup.ID)) {
                    WithExclusiveBackup(*session, lock, backup.ID);
                }
            }
        }
        TKsStackBase::SendOK(Context.Connection());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}
