#pragma once
// The backup server: the protocol server with the whole command table registered, the
// server state, and the session commands (Echo, GetServerPublicInfos, StartSession,
// GetNetworkInfos, TerminateSession). The handlers of the other command families are
// members of this class too, each named in the table of RegisterCommands; a command whose
// handler is not there yet reads its request and answers 500 "Command not implemented.".
//
// Server state: written under the session lock, read at any time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ksCatalogPool.h"
#include "ksLateRuns.h"
#include "ksReportedCopies.h"
#include "ksClock.h"
#include "ksEventsCollector.h"
#include "ksMutex.h"
#include "ksPendingEvents.h"
#include "ksReferencesList.h"
#include "ksServerBase.h"

// Server states.
inline constexpr uint8_t kKsServerRunning = 0;
inline constexpr uint8_t kKsServerDisabling = 1; // maintenance asked, other users connected
inline constexpr uint8_t kKsServerStopping = 2;  // stop asked, other users connected
inline constexpr uint8_t kKsServerDisabled = 3;  // maintenance reached; also during start-up

// What StartSession answers.
inline constexpr int64_t kKsProtocolVersion = 8;
inline constexpr const char* kKsServerSoftware = "Halvern KestrumBackup Server (Linux)";

class TKsBaseMail;
class TKsBlockBuffer;
class TKsBlockFileStream;
class TKsCacheEngine;
class TKsServerDbDriver;
class TKsServerStorageManager;
class TKsTransactionSessionData;
class TKsUsersManager;
struct TKsGetFileResponse;

class TKsBackupServer : public TKsServerBase {
public:
    // A command handler of this server.
    using THandler = void (TKsBackupServer::*)(TKsClientTracker& Context, int64_t SessionId);

    // Registers the commands. The state is running until a start-up says otherwise.
    TKsBackupServer(std::unique_ptr<TKsSessionUsers> Users, const TKsServerOptions& Options = {});
    ~TKsBackupServer() override;

    void RegisterCommands() override;
    int32_t CheckLogin(const std::string& PassHash, int64_t UserId) override;
    // 521 for a login whose password matched on a server that has its connected users'
    // limit (an administrator's: and the administrators' places): which limit, and when a
    // place frees up at the latest.
    [[noreturn]] void RaiseUserLimitReached(const std::string& UserName, bool Administrator);
    // 521 for a login whose password matched by a user who has as many sessions as the
    // server's per-user limit lets him: which limit.
    [[noreturn]] void RaiseSessionLimitReached(const std::string& UserName);
    void NotifySessionUnregistered(TKsSessionTracker& Entry) override;

    uint8_t ServerState() const { return FServerState.load(); }
    // Takes the session lock.
    void SetServerState(uint8_t State);
    TDateTime StartTime() const { return FStartTime; }

    // Whether BackupId is a backup of UserId, asked of the server-wide catalog; false
    // without catalog access.
    virtual bool IsBackupOfUser(int64_t BackupId, int64_t UserId);
    // The server asks to be switched off (the last session ended while stopping). The stop
    // must run on another thread than the caller's; the hook posts it there.
    void SetStopRequestHook(std::function<void()> Hook);
    virtual void RequestSelfStop();

    // Runs when the last sessions end (at most one administrator session and one other
    // left, the ending one counted): when reload work is pending, the users changed by
    // administrators while connected are reloaded (ReloadUsers) and the users deleted while
    // connected leave memory (at once, or with their last session); the ids applied leave
    // the lists and the pending mark is cleared. No server lock held.
    virtual void ApplyDeferredUserChanges();
    // Refreshes the in-memory users of these ids from the catalog. Nothing by default.
    virtual void ReloadUsers(const std::vector<int64_t>& UserIds);
    // The built-in user when no user is left in memory, and the only-system-user flag.
    virtual void EnsureSystemUser();

    // The users whose change or deletion waits for the end of their sessions, and the
    // pending mark (bit 0: the lists hold work; bits above 7 are ignored).
    void AddUserToReload(int64_t UserId) { FUsersToReload.AddId(UserId); }
    void AddUserToRemove(int64_t UserId) { FUsersToRemove.AddId(UserId); }
    void MarkReloadPending(uint8_t Bit);
    bool ReloadPending(uint8_t Bit) const;
    TKsReferencesList& UsersToReload() { return FUsersToReload; }
    TKsReferencesList& UsersToRemove() { return FUsersToRemove; }
    // The operation requests left for the users' clients (memory only).
    TKsPendingEventsList& PendingEvents() { return FPendingEvents; }

    // A login from a loopback peer whose socket belongs to root or to the server's own user,
    // while TrustLoopbackLogins is on.
    static bool IsTrustedLoopbackPeer(const TKsClientTracker& Context);

    // The catalog behind sessions and transactions: the pool of attachments on the server's
    // cache engine, set before the server serves; each session borrows a driver from it at
    // login and gives it back when the session goes. Without it sessions have no catalog
    // connection and StartTransaction is refused. The database settings are those of the
    // configuration, and the pool's size its CatalogPoolSize, when a session starts.
    void SetTransactionCatalog(std::shared_ptr<TKsCatalogPool> Pool);
    std::shared_ptr<TKsCatalogPool> TransactionCatalog() const { return FTransactionCatalog.load(); }
    // The stored copies clients found damaged, read again at the server's pace.
    TKsReportedCopies& ReportedCopies() { return *FReportedCopies; }
    // The runs the server ended whose kernels may still tell what they did.
    TKsLateRuns& LateRuns() { return *FLateRuns; }
    // A client event or the flush of a run the server ended with its session (removed for its
    // client's silence), from the session's own address while the run is open: amends the run
    // (see TKsLateRuns). Any other command, or another peer, is refused as for an unknown
    // session.
    bool RunForEndedSession(TKsClientTracker& Context, const TKsCommandHandler& Entry, int64_t SessionId) override;
    // A session with its own catalog driver, report and storage when a catalog is set.
    std::shared_ptr<TKsSessionData> CreateSessionData(int64_t SessionId) override;
    // The users manager when the server's users are one (the transactions need it).
    TKsUsersManager* TransactionUsers();

    // The server-state lock: held by the end of every transaction around its catalog
    // commits. Re-entrant. Lock order: after a session's transaction gate, before any
    // catalog driver's operation lock.
    void LockServerState() KS_ACQUIRE(FServerStateLock) { FServerStateLock.Lock(); }
    void UnlockServerState() KS_RELEASE(FServerStateLock) { FServerStateLock.Unlock(); }

    // The inherited log, then the line, stamped, to the events collector when it passes the
    // main log's threshold. Alerts go to the collector stamped, for the observers only.
    void Log(int Level, const std::string& Text) override;
    void PostAlert(const std::string& Text) override;
    TKsEventsCollector& EventsCollector() { return *FEventsCollector; }

    // Work of the server management commands that needs the catalog or the mail sender; the
    // server that has them overrides these. ClearCatalogCache: nothing by default.
    virtual void ClearCatalogCache();
    // The mail sender takes the mail settings of a replaced configuration. Nothing by default.
    virtual void ApplyMailSettings(const TKsMailConfigSettings& Settings);
    // Hands a mail (a report) to the server's own mail sender, whose thread sends it, so that
    // no session waits on a mail server. By default, without such a sender, it is sent at
    // once, its failure logged and raised as an alert.
    virtual void QueueMail(std::unique_ptr<TKsBaseMail> Mail);
    // Backs the catalog database up into FileName (Restore false) or restores it from
    // FileName, with the server-wide catalog connection and the session's own disconnected
    // meanwhile and connected again afterwards, whatever happened. False with the engine's
    // message in Error; false by default (no catalog).
    virtual bool RunCatalogMaintenance(bool Restore, const std::string& FileName, TKsSessionData& Session,
                                       std::string& Error);

    // Session commands.
    void HandleEcho(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetServerPublicInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleStartSession(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetNetworkInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleTerminateSession(TKsClientTracker& Context, int64_t SessionId);

    // Server management commands (ksServerManagementCommands.cpp).
    void HandleChangeServerState(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetServerState(TKsClientTracker& Context, int64_t SessionId);
    void HandleCancelDisabling(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetServerStats(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetServerConfig(TKsClientTracker& Context, int64_t SessionId);
    void HandleSetServerConfig(TKsClientTracker& Context, int64_t SessionId);
    void HandleReadServerLog(TKsClientTracker& Context, int64_t SessionId);
    void HandleClearServerLog(TKsClientTracker& Context, int64_t SessionId);
    void HandleRegisterObserver(TKsClientTracker& Context, int64_t SessionId);
    void HandleExecAction(TKsClientTracker& Context, int64_t SessionId);
    void HandleBackupDatabase(TKsClientTracker& Context, int64_t SessionId);
    void HandleRestoreDatabase(TKsClientTracker& Context, int64_t SessionId);

    // Transactions (ksTransactionCommands.cpp).
    void HandleStartTransaction(TKsClientTracker& Context, int64_t SessionId);
    void HandleSetCurrentRoot(TKsClientTracker& Context, int64_t SessionId);
    void HandleInitBackup(TKsClientTracker& Context, int64_t SessionId);
    void HandleCommitTransaction(TKsClientTracker& Context, int64_t SessionId);
    void HandleRollbackTransaction(TKsClientTracker& Context, int64_t SessionId);
    void HandleTerminateTransaction(TKsClientTracker& Context, int64_t SessionId);
    void HandleCheckTransactionContext(TKsClientTracker& Context, int64_t SessionId);
    void HandleDownloadFileMetadatas(TKsClientTracker& Context, int64_t SessionId);
    void HandleSetProperties(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteFile(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetRootVersions(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetRootPrunedFiles(TKsClientTracker& Context, int64_t SessionId);
    void HandleWatchDogSeq(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateBackupInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleTestServerObject(TKsClientTracker& Context, int64_t SessionId);
    void HandleLockBackup(TKsClientTracker& Context, int64_t SessionId);
    // File transfer (ksFileTransferCommands.cpp).
    void HandlePutFile(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetFile(TKsClientTracker& Context, int64_t SessionId);
    // Sets or clears the read-only mark of a backup inside its exclusive use.
    void WithExclusiveBackup(TKsTransactionSessionData& Session, bool Lock, int64_t BackupId);

    // Backup and root commands (ksBackupCommands.cpp).
    void HandleGetBackupListForUser(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupInfosExt(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupVersionsList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetAlgoList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetRootsListForBackup(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetRootsList(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateRoot(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupFlags(TKsClientTracker& Context, int64_t SessionId);
    void HandleSetBackupFlags(TKsClientTracker& Context, int64_t SessionId);

    // Validator, filter and backup program commands (ksValidatorCommands.cpp).
    void HandleGetValidatorsList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetValidatorsFiltersList(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateValidator(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteValidator(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateFilter(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteValidatorFilter(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupProgramsList(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateBackupProgram(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteBackupProgram(TKsClientTracker& Context, int64_t SessionId);

    // Catalog browsing and search (ksBrowseCommands.cpp).
    void HandleGetRootFileList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetFileVersions(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupRootInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetFileInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetVersionInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleSearchForObject(TKsClientTracker& Context, int64_t SessionId);

    // User, group and association commands (ksUserCommands.cpp).
    void HandleGetGroupsList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetGroupInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetUsersList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetUserInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateUser(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteUser(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateGroup(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteGroup(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupUsersAssociated(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateUserBackupAssociation(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteUserBackupAssociation(TKsClientTracker& Context, int64_t SessionId);
    void HandleBroadcastClientSettings(TKsClientTracker& Context, int64_t SessionId);

    // Storage account commands (ksAccountCommands.cpp).
    void HandleGetAccountsList(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetAccountInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateStorageAccount(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteAccount(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetAccountStats(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetBackupStorageInfo(TKsClientTracker& Context, int64_t SessionId);

    // Time range and passive scheduling commands (ksTimeRangeCommands.cpp).
    void HandleGetTimeRangesList(TKsClientTracker& Context, int64_t SessionId);
    void HandleUpdateTimeRange(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteTimeRange(TKsClientTracker& Context, int64_t SessionId);
    void HandleIsInPassiveTimerange(TKsClientTracker& Context, int64_t SessionId);
    void HandleCanSchedulePassiveBackup(TKsClientTracker& Context, int64_t SessionId);

    // Pending-event commands (ksPendingEventCommands.cpp).
    void HandleGetPendingEvents(TKsClientTracker& Context, int64_t SessionId);
    void HandleRegisterPendingEventForUser(TKsClientTracker& Context, int64_t SessionId);
    void HandleUnregisterPendingEventForUser(TKsClientTracker& Context, int64_t SessionId);

    // Quota, statistics, history, report and client-event commands (ksQuotaCommands.cpp).
    void HandleGetUserQuotas(TKsClientTracker& Context, int64_t SessionId);
    void HandleClearQuotas(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetRootStat(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetUserEventsHistory(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetOperationReport(TKsClientTracker& Context, int64_t SessionId);
    void HandleNotifyClientEvent(TKsClientTracker& Context, int64_t SessionId);
    void HandleFlushEventLog(TKsClientTracker& Context, int64_t SessionId);

    // Backup export and import, and the storage availability check (ksBackupMoveCommands.cpp).
    void HandleExportBackup(TKsClientTracker& Context, int64_t SessionId);
    void HandleImportBackup(TKsClientTracker& Context, int64_t SessionId);
    void HandleCheckBackupFilesAvaibility(TKsClientTracker& Context, int64_t SessionId);

    // Root and backup deletion (ksDeletionCommands.cpp).
    void HandleDeleteRoot(TKsClientTracker& Context, int64_t SessionId);
    void HandleDeleteBackup(TKsClientTracker& Context, int64_t SessionId);
    // The content of one root leaves the catalog: its files and versions are marked, their
    // stored files marked for removal in Storage (none: the stored files stay), the marked
    // rows deleted. Flags: kKsDeleteRootRow also deletes the root row (569 when refused),
    // kKsReloadQuotas reloads the quota usage of the backup's users. The stored files go at
    // the storage's commit, which the caller runs after the catalog commit.
    static constexpr uint8_t kKsDeleteRootRow = 0x1;
    static constexpr uint8_t kKsReloadQuotas = 0x2;
    void DeleteRootContent(TKsServerDbDriver& Driver, uint8_t Flags, TKsServerStorageManager* Storage, int64_t RootId,
                           int64_t BackupId);
    // Every root of the backup emptied (quotas reloaded after the last one); then
    // kKsDeleteBackupRows deletes the backup's catalog rows, or kKsClearBackup keeps the
    // backup marked Cleared.
    static constexpr uint8_t kKsDeleteBackupRows = 0x1;
    static constexpr uint8_t kKsClearBackup = 0x2;
    void DeleteBackupContent(TKsServerDbDriver& Driver, uint8_t Flags, TKsServerStorageManager* Storage,
                             int64_t BackupId);

    // The failure scope of an administration handler (ksAdminCommands.cpp): runs Work, and
    // answers what it raises with SendError; network errors pass to the caller.
    void RunAdminCommand(TKsClientTracker& Context, const std::function<void()>& Work);

protected:
    // Answers a handler's failure (the protocol code, or 500) and logs it at Level: a warning,
    // or information for the refusal of a run whose failed-run line (WriteExecRecord) tells it
    // with its user, backup and reason, so that a refused run is one warning.
    void SendError(TKsClientTracker& Context, const std::exception& E, int Level = kLogWarning);

private:
    // The steps of StartSession, in the order it runs them; a refusal raises its protocol
    // error, which HandleStartSession answers. DelayRepeatedGuess and WriteStartSessionReply
    // run without a lock, the steps between them under the session lock.
    struct TLoginAttempt;
    // Waits out the login back-off of BackoffName from the peer's address.
    void DelayRepeatedGuess(TKsClientTracker& Context, const std::string& BackoffName);
    // The user the login names: 528 for a malformed name, 520 for an unknown one (a failure
    // for the back-off).
    void FindLoginUser(TKsClientTracker& Context, TLoginAttempt& Login);
    // The built-in user from a loopback address only (521, a failure for the back-off); any
    // other user by CheckLogin unless the peer is trusted: 521 for a full users' or sessions'
    // limit (Login.ForLimit set), else 521 (a wrong password or name is a failure for the
    // back-off).
    void AuthenticateLogin(TKsClientTracker& Context, TLoginAttempt& Login);
    // A session for a backup: 568, noted as the user's refused session, when the backup is
    // neither the user's nor shared with the user; else the backup and the report recipients.
    void CheckRequestedBackup(TKsClientTracker& Context, TLoginAttempt& Login);
    // The user in memory (522), enabled (523), and in maintenance an administrator (524) who
    // is the only one connected (525).
    TKsSessionUser AdmitLoginUser(const TLoginAttempt& Login);
    // Registers Prepared under the login and binds it to the connection: the user, rights,
    // backup, recipients and options of the session; the user's last address; the commit.
    std::shared_ptr<TKsSessionData> RegisterLoginSession(TKsClientTracker& Context, const TLoginAttempt& Login,
                                                         const TKsSessionUser& User,
                                                         std::shared_ptr<TKsSessionData> Prepared);
    // The session's client clock, a warning for a clock further off than any zone explains.
    void NoteClientClock(TKsSessionData& Session, int64_t UserDateTime, const std::string& RegisteredLogin);
    // The StartSession reply and its log line.
    void WriteStartSessionReply(TKsClientTracker& Context, const TKsSessionData& Session, const std::string& UserName,
                                const std::string& UserAgent);

    // The steps of GetFile, under the session's transaction gate held shared.
    struct TDownload;
    // The version of the request in the session's backup (562), found in the catalog and
    // noted as sent.
    void LocateDownload(TKsTransactionSessionData& Session, TDownload& Download);
    // The version's stored container; 563, a damaged version and an alert when it is missing.
    std::unique_ptr<TKsBlockFileStream> OpenDownload(TKsTransactionSessionData& Session, const TDownload& Download);
    // The reply with Response's algorithms and the block count, then every block: header,
    // the client's go-ahead, data. RefusedByClient is set when the client refused a block.
    void SendStoredBlocks(TKsClientTracker& Context, TKsTransactionSessionData& Session, const TDownload& Download,
                          TKsBlockFileStream& Container, TKsGetFileResponse& Response, bool& RefusedByClient);
    // Block Index into Block: 556, a damaged version and an alert when it cannot be read; a
    // block stored without a hash gets the hash of its bytes, one whose hash fails is noted.
    void ReadStoredBlock(TKsTransactionSessionData& Session, const TDownload& Download, TKsBlockFileStream& Container,
                         int32_t Index, TKsBlockBuffer& Block, int32_t& Size, std::string& Hash, bool& LastBlock);

    // The answer of a command whose handler is not built yet.
    void AnswerNotImplemented(TKsClientTracker& Context, TKsRequestForm Form);
    // The checks and the work shared by BackupDatabase and RestoreDatabase.
    void RunCatalogMaintenanceCommand(TKsClientTracker& Context, int64_t SessionId, bool Restore,
                                      const std::string& Requested, bool DeleteOldBackup);

    // The connection's session with its transaction layer; EKsLocalException when it has
    // none.
    std::shared_ptr<TKsTransactionSessionData> TransactionSession(TKsClientTracker& Context);

    // A session for a backup refused to a user who logged in (the backup is neither the
    // user's nor shared with the user): the kernel cannot run, and tells the run's kind in a
    // session of the user alone, whose FlushEventLog records the run as refused with this
    // reason. One per user, the latest; taken by that flush, or forgotten when a session of
    // the user for that backup opens.
    struct TRefusedSession {
        int64_t BackupId = -1;
        int32_t Code = 0;
        std::string Text;
        std::string Recipients; // the report recipients the refused session named
    };
    void NoteRefusedSession(int64_t UserId, TRefusedSession Refusal);
    void ForgetRefusedSession(int64_t UserId, int64_t BackupId);
    // The refusal noted for UserId on BackupId, removed; false when none.
    bool TakeRefusedSession(int64_t UserId, int64_t BackupId, TRefusedSession& Refusal);

    const TDateTime FStartTime;
    std::atomic<std::shared_ptr<TKsCatalogPool>> FTransactionCatalog;
    // Guards no member: serialises the admission of transactions (the checks of the users'
    // limits and the backup's state) with the opening of their storage.
    TKsMutex FAdmissionLock;
    // Guards no member: held by the ends of transactions around their catalog commits, one end
    // at a time (see LockServerState). The server's state itself changes under the session
    // lock.
    TKsRecursiveMutex FServerStateLock;
    std::atomic<uint8_t> FServerState{kKsServerRunning};
    TKsMutex FRefusedLock; // guards FRefusedSessions
    std::map<int64_t, TRefusedSession> FRefusedSessions KS_GUARDED_BY(FRefusedLock);
    TKsMutex FStopHookLock; // guards FStopHook
    std::function<void()> FStopHook KS_GUARDED_BY(FStopHookLock);
    TKsReferencesList FUsersToReload;
    TKsReferencesList FUsersToRemove;
    std::atomic<uint8_t> FReloadPending{0};
    TKsPendingEventsList FPendingEvents;
    // Every log line goes to it; it goes before the base, whose destructor no longer runs
    // the threads that log.
    std::unique_ptr<TKsEventsCollector> FEventsCollector;
    // Stopped by the destructor before the members it uses go.
    std::unique_ptr<TKsReportedCopies> FReportedCopies;
    std::unique_ptr<TKsLateRuns> FLateRuns;
};
