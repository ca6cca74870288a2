#include "ksBackupServer.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "ksAdminCommands.h"
#include "ksConnectionLimit.h"
#include "ksExceptions.h"
#include "ksFbClient.h"
#include "ksGatewayStack.h"
#include "ksServerSocket.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUsersManager.h"
#include "ksUtils.h"

namespace {

enum TRegistrationKind { kS, kC, kT3, kT4 };

struct TRegistration {
    const char* Name;
    TRegistrationKind Kind;
    uint32_t Flags;
    TKsBackupServer::THandler Handler = nullptr;
    TKsRequestForm Form = rfBlock;
};

// The whole command table in registration order: name, kind (S session-less, C session
// command, T3/T4 transaction-bound needing an open transaction / a selected root), flag
// word, handler (nullptr until the handler is built) and what follows the query line.
// A transaction-bound command's word is 0x80 when serialised plus 0x2 when it changes
// content, plus kW when it counts as the transaction's work: what keeps another user's
// transaction from being ended as idle (transfers, version listings and changes, and the
// kernel's transaction check, which it also sends while it hashes or writes a large file),
// plus kE when it ends the transaction (never cut by the server's own end of it).
constexpr uint32_t kW = kKsCmdTransactionWork;
constexpr uint32_t kE = kKsCmdEndsTransaction;

const TRegistration kRegistrations[] = {
    {"Echo", kS, 0x0, &TKsBackupServer::HandleEcho, rfBare},
    {"StartSession", kS, 0x40, &TKsBackupServer::HandleStartSession},
    {"GetServerPublicInfos", kS, 0x0, &TKsBackupServer::HandleGetServerPublicInfos, rfBare},
    {"GetRootVersions", kT4, kW, &TKsBackupServer::HandleGetRootVersions},
    {"GetRootPrunedFiles", kT4, kW, &TKsBackupServer::HandleGetRootPrunedFiles},
    {"SetCurrentRoot", kT3, 0x0, &TKsBackupServer::HandleSetCurrentRoot},
    {"PutFile", kT4, 0x2 | kW, &TKsBackupServer::HandlePutFile},
    {"GetFile", kT4, kW, &TKsBackupServer::HandleGetFile},
    {"DeleteFile", kT4, 0x2 | kW, &TKsBackupServer::HandleDeleteFile},
    {"CheckTransactionContext", kT3, kW, &TKsBackupServer::HandleCheckTransactionContext},
    {"CommitTransaction", kT3, 0x80 | kE, &TKsBackupServer::HandleCommitTransaction},
    {"RollbackTransaction", kT3, 0x80 | kE, &TKsBackupServer::HandleRollbackTransaction},
    {"TerminateTransaction", kT3, 0x80 | kE, &TKsBackupServer::HandleTerminateTransaction},
    {"SetProperties", kT4, 0x2 | kW, &TKsBackupServer::HandleSetProperties},
    {"UpdateFileMetadatas", kT4, 0x2 | kW, &TKsBackupServer::HandleSetProperties},
    {"DownloadFileMetadatas", kT4, 0x2 | kW, &TKsBackupServer::HandleDownloadFileMetadatas},
    {"InitBackup", kT3, 0x0, &TKsBackupServer::HandleInitBackup},
    {"SetBackupFlags", kC, 0x440, &TKsBackupServer::HandleSetBackupFlags},
    {"GetBackupFlags", kC, 0x800, &TKsBackupServer::HandleGetBackupFlags},
    {"FlushEventLog", kC, 0x1000040, &TKsBackupServer::HandleFlushEventLog},
    {"NotifyClientEvent", kC, 0x1, &TKsBackupServer::HandleNotifyClientEvent},
    {"WatchDogSeq", kC, 0x1 | kKsCmdSessionBeat, &TKsBackupServer::HandleWatchDogSeq, rfBare},
    {"TerminateSession", kC, 0x4, &TKsBackupServer::HandleTerminateSession},
    {"StartTransaction", kC, 0x0, &TKsBackupServer::HandleStartTransaction},
    {"GetNetworkInfos", kC, 0x0, &TKsBackupServer::HandleGetNetworkInfos},
    {"UpdateBackupInfos", kC, 0x440, &TKsBackupServer::HandleUpdateBackupInfos},
    {"GetBackupListForUser", kC, 0x800, &TKsBackupServer::HandleGetBackupListForUser},
    {"GetRootsListForBackup", kC, 0x200, &TKsBackupServer::HandleGetRootsListForBackup},
    {"UpdateRoot", kC, 0x140, &TKsBackupServer::HandleUpdateRoot},
    {"GetBackupVersionsList", kC, 0x0, &TKsBackupServer::HandleGetBackupVersionsList},
    {"GetAlgoList", kC, 0x2000, &TKsBackupServer::HandleGetAlgoList},
    {"GetBackupInfosExt", kC, 0x800, &TKsBackupServer::HandleGetBackupInfosExt},
    {"GetBackupInfos", kC, 0x800, &TKsBackupServer::HandleGetBackupInfos},
    {"GetValidatorsList", kC, 0x2000, &TKsBackupServer::HandleGetValidatorsList},
    {"GetValidatorsFiltersList", kC, 0x2000, &TKsBackupServer::HandleGetValidatorsFiltersList},
    {"GetRootStat", kC, 0x200, &TKsBackupServer::HandleGetRootStat},
    {"GetUserQuotas", kC, 0x80000, &TKsBackupServer::HandleGetUserQuotas},
    {"UpdateTimeRange", kC, 0x4060, &TKsBackupServer::HandleUpdateTimeRange},
    {"GetTimeRangesList", kC, 0x8000, &TKsBackupServer::HandleGetTimeRangesList},
    {"CanSchedulePassiveBackup", kC, 0x0, &TKsBackupServer::HandleCanSchedulePassiveBackup},
    {"DeleteTimeRange", kC, 0x4060, &TKsBackupServer::HandleDeleteTimeRange},
    {"BackupDatabase", kC, 0x8, &TKsBackupServer::HandleBackupDatabase},
    {"RestoreDatabase", kC, 0x8, &TKsBackupServer::HandleRestoreDatabase},
    {"GetRootFileList", kC, 0x0, &TKsBackupServer::HandleGetRootFileList},
    {"GetFileVersions", kC, 0x0, &TKsBackupServer::HandleGetFileVersions},
    {"GetGroupsList", kC, 0x20008, &TKsBackupServer::HandleGetGroupsList},
    {"GetGroupInfos", kC, 0x20008, &TKsBackupServer::HandleGetGroupInfos},
    {"GetUsersList", kC, 0x80008, &TKsBackupServer::HandleGetUsersList},
    {"GetAccountsList", kC, 0x200008, &TKsBackupServer::HandleGetAccountsList},
    {"GetAccountInfos", kC, 0x200008, &TKsBackupServer::HandleGetAccountInfos},
    {"DeleteAccount", kC, 0x100048, &TKsBackupServer::HandleDeleteAccount},
    {"GetBackupList", kC, 0x808, &TKsBackupServer::HandleGetBackupList},
    {"DeleteGroup", kC, 0x10048, &TKsBackupServer::HandleDeleteGroup},
    {"DeleteUser", kC, 0x40048, &TKsBackupServer::HandleDeleteUser},
    {"GetRootsList", kC, 0x208, &TKsBackupServer::HandleGetRootsList},
    {"IsInPassiveTimerange", kC, 0x0, &TKsBackupServer::HandleIsInPassiveTimerange},
    {"GetPendingEvents", kC, 0x0, &TKsBackupServer::HandleGetPendingEvents},
    {"RegisterPendingEventForUser", kC, 0x8, &TKsBackupServer::HandleRegisterPendingEventForUser},
    {"UnregisterPendingEventForUser", kC, 0x8, &TKsBackupServer::HandleUnregisterPendingEventForUser},
    {"DeleteRoot", kC, 0x540, &TKsBackupServer::HandleDeleteRoot},
    {"DeleteBackup", kC, 0x440, &TKsBackupServer::HandleDeleteBackup},
    {"ChangeServerState", kC, 0x8, &TKsBackupServer::HandleChangeServerState},
    {"GetServerState", kC, 0x8, &TKsBackupServer::HandleGetServerState},
    {"CancelDisabling", kC, 0x9, &TKsBackupServer::HandleCancelDisabling},
    {"GetBackupUsersAssociated", kC, 0x80800, &TKsBackupServer::HandleGetBackupUsersAssociated},
    {"DeleteUserBackupAssociation", kC, 0x40448, &TKsBackupServer::HandleDeleteUserBackupAssociation},
    {"UpdateUserBackupAssociation", kC, 0x40448, &TKsBackupServer::HandleUpdateUserBackupAssociation},
    {"UpdateUser", kC, 0x40048, &TKsBackupServer::HandleUpdateUser},
    {"BroadcastClientSettings", kC, 0x40040, &TKsBackupServer::HandleBroadcastClientSettings},
    {"DeleteValidator", kC, 0x1040, &TKsBackupServer::HandleDeleteValidator},
    {"DeleteValidatorFilter", kC, 0x1040, &TKsBackupServer::HandleDeleteValidatorFilter},
    {"UpdateValidator", kC, 0x1040, &TKsBackupServer::HandleUpdateValidator},
    {"UpdateFilter", kC, 0x1040, &TKsBackupServer::HandleUpdateFilter},
    {"ClearQuotas", kC, 0x548, &TKsBackupServer::HandleClearQuotas},
    {"UpdateStorageAccount", kC, 0x100048, &TKsBackupServer::HandleUpdateStorageAccount},
    {"UpdateGroup", kC, 0x10048, &TKsBackupServer::HandleUpdateGroup},
    {"GetUserInfos", kC, 0x80000, &TKsBackupServer::HandleGetUserInfos},
    {"GetServerConfig", kC, 0x8, &TKsBackupServer::HandleGetServerConfig, rfBare},
    {"SetServerConfig", kC, 0x8, &TKsBackupServer::HandleSetServerConfig, rfBareThenSized},
    {"GetAccountStats", kC, 0x80808, &TKsBackupServer::HandleGetAccountStats},
    {"ExecAction", kC, 0x8, &TKsBackupServer::HandleExecAction},
    {"UpdateBackupProgram", kC, 0x400040, &TKsBackupServer::HandleUpdateBackupProgram},
    {"DeleteBackupProgram", kC, 0x400040, &TKsBackupServer::HandleDeleteBackupProgram},
    {"GetBackupProgramsList", kC, 0x800000, &TKsBackupServer::HandleGetBackupProgramsList},
    {"GetUserEventsHistory", kC, 0x2000000, &TKsBackupServer::HandleGetUserEventsHistory},
    {"GetOperationReport", kC, 0x2000000, &TKsBackupServer::HandleGetOperationReport},
    {"RegisterObserver", kC, 0x8, &TKsBackupServer::HandleRegisterObserver},
    {"ImportBackup", kC, 0x401548, &TKsBackupServer::HandleImportBackup, rfBlockThenSized},
    {"ExportBackup", kC, 0x802a00, &TKsBackupServer::HandleExportBackup},
    {"SearchForObject", kC, 0xa00, &TKsBackupServer::HandleSearchForObject},
    {"GetBackupRootInfos", kC, 0x200, &TKsBackupServer::HandleGetBackupRootInfos},
    {"GetVersionInfos", kC, 0x0, &TKsBackupServer::HandleGetVersionInfos},
    {"GetFileInfos", kC, 0x0, &TKsBackupServer::HandleGetFileInfos},
    {"CheckBackupFilesAvaibility", kC, 0x808, &TKsBackupServer::HandleCheckBackupFilesAvaibility},
    {"ReadServerLog", kC, 0x8, &TKsBackupServer::HandleReadServerLog},
    {"ClearServerLog", kC, 0x8, &TKsBackupServer::HandleClearServerLog},
    {"TestServerObject", kC, 0x8, &TKsBackupServer::HandleTestServerObject},
    {"GetBackupStorageInfo", kC, 0x200808, &TKsBackupServer::HandleGetBackupStorageInfo},
    {"GetServerStats", kC, 0x8, &TKsBackupServer::HandleGetServerStats, rfBare},
    {"LockBackup", kC, 0x440, &TKsBackupServer::HandleLockBackup},
};

bool IsNetworkError(const std::exception& E)
{
    return dynamic_cast<const EKsNetworkError*>(&E) != nullptr;
}

} // namespace

TKsBackupServer::TKsBackupServer(std::unique_ptr<TKsSessionUsers> Users, const TKsServerOptions& Options)
    : TKsServerBase(std::move(Users), Options), FStartTime(Now()),
      FEventsCollector(std::make_unique<TKsEventsCollector>()),
      FReportedCopies(std::make_unique<TKsReportedCopies>(*this)), FLateRuns(std::make_unique<TKsLateRuns>(*this))
{
    RegisterCommands();
    // The late runs whose while lapsed are recorded and mailed as they stand.
    SessionManager().SetSweepWork([this] { FLateRuns->CloseLapsed(); });
}

TKsBackupServer::~TKsBackupServer()
{
    SessionManager().SetSweepWork(nullptr);
    FReportedCopies->Stop();
    try {
        SetActive(false);
    } catch (...) {
    }
}

void TKsBackupServer::RegisterCommands()
{
    TKsCommandHandlers& table = Commands();
    table.Clear();
    for (const TRegistration& entry : kRegistrations) {
        TKsCommandProc proc;
        if (entry.Handler != nullptr) {
            proc = [this, handler = entry.Handler](TKsClientTracker& Context, int64_t SessionId) {
                (this->*handler)(Context, SessionId);
            };
        } else {
            proc = [this, form = entry.Form](TKsClientTracker& Context, int64_t) {
                AnswerNotImplemented(Context, form);
            };
        }
        switch (entry.Kind) {
        case kS:
            table.RegisterSessionless(entry.Name, entry.Flags, std::move(proc), entry.Form);
            break;
        case kC:
            table.RegisterSessionCommand(entry.Name, entry.Flags, std::move(proc), entry.Form);
            break;
        case kT3:
        case kT4:
            table.RegisterTransactionCommand(entry.Name, entry.Kind == kT3 ? kKsStateTransaction : kKsStateRoot,
                                             entry.Flags, std::move(proc), entry.Form);
            break;
        }
    }
}

void TKsBackupServer::AnswerNotImplemented(TKsClientTracker& Context, TKsRequestForm Form)
{
    DiscardRequest(Context.Connection(), Form);
    const EKsProtocolError error(500, "Command not implemented.");
    TKsStackBase::SendError(Context.Connection(), error.Code(), error.what());
    LogPeer(kLogInformation, Context.PeerAddress(),
            Format("Command \"%s\" is not implemented.", Context.LastCommandName()));
}

void TKsBackupServer::RaiseUserLimitReached(const std::string& UserName, bool Administrator)
{
    const int32_t limit = ServerSettings().SystemSettings.MaxUsersConnected;
    const int32_t seconds = SessionManager().SecondsUntilAnIdleRemoval();
    const std::string when =
        seconds < 0 ? std::string("A place frees up when a connected user's last session ends.")
                    : Format("A place frees up when a connected user's last session ends; an idle session is "
                             "removed within %d s.",
                             seconds);
    if (Administrator) {
        EKsProtocolError::RaiseCode(kKsLoginRefusedCode,
                                    Format("Login refused for user %s: the server's limit of %d connected users (%s) "
                                           "and the %d places kept for administrators are taken. %s",
                                           UserName, limit, kKsUsersLimitName, kKsAdministratorPlaces, when));
    }
    EKsProtocolError::RaiseCode(kKsLoginRefusedCode,
                                Format("Login refused for user %s: the server's limit of %d connected users (%s) is "
                                       "reached. %s",
                                       UserName, limit, kKsUsersLimitName, when));
}

void TKsBackupServer::RaiseSessionLimitReached(const std::string& UserName)
{
    const int32_t limit = ServerSettings().SystemSettings.MaxSessionsPerUser;
    EKsProtocolError::RaiseCode(kKsLoginRefusedCode,
                                Format("Login refused for user %s: the server's limit of %d sessions per user (%s) is "
                                       "reached. A place frees up when one of the user's sessions ends.",
                                       UserName, limit, kKsSessionsLimitName));
}

int32_t TKsBackupServer::CheckLogin(const std::string& PassHash, int64_t UserId)
{
    return Users().CheckLogin(PassHash, UserId);
}

void TKsBackupServer::Log(int Level, const std::string& Text)
{
    TKsServerBase::Log(Level, Text);
    if (FEventsCollector && Level >= ServerLogger().Threshold()) {
        FEventsCollector->AddEvent(Format("[%s] %s", FormatDateTimeDefault(Now()), KsLogLine(Text)), 0);
    }
}

void TKsBackupServer::PostAlert(const std::string& Text)
{
    if (FEventsCollector) {
        FEventsCollector->AddEvent(Format("[%s] %s", FormatDateTimeDefault(Now()), Text), 1);
    }
}

void TKsBackupServer::SetServerState(uint8_t State)
{
    TKsRecursiveLock guard(SessionLock());
    FServerState.store(State);
}

bool TKsBackupServer::IsBackupOfUser(int64_t, int64_t)
{
    return false;
}

void TKsBackupServer::SetStopRequestHook(std::function<void()> Hook)
{
    TKsMutexLock guard(FStopHookLock);
    FStopHook = std::move(Hook);
}

void TKsBackupServer::RequestSelfStop()
{
    std::function<void()> hook;
    {
        TKsMutexLock guard(FStopHookLock);
        hook = FStopHook;
    }
    if (hook) {
        hook();
    } else {
        Log(kLogWarning, "The server should stop now, but nothing is set to stop it.");
    }
}

void TKsBackupServer::NotifySessionUnregistered(TKsSessionTracker& Entry)
{
    TKsServerBase::NotifySessionUnregistered(Entry);
    // The entry has already left the list: count it back in its class.
    const bool endingAdmin = Entry.Data() && Entry.Data()->IsAdmin();
    const int32_t admins = SessionManager().CountSessions(true) + (endingAdmin ? 1 : 0);
    const int32_t others = SessionManager().CountSessions(false) + (endingAdmin ? 0 : 1);
    if (admins > 1 || others > 1) {
        return;
    }
    try {
        ApplyDeferredUserChanges();
    } catch (const std::exception& E) {
        Log(kLogCritical, Format("Error while applying the deferred user changes: %s", E.what()));
    }
    bool stop = false;
    {
        TKsRecursiveLock guard(SessionLock());
        if (FServerState.load() == kKsServerDisabling) {
            FServerState.store(kKsServerDisabled);
        } else if (FServerState.load() == kKsServerStopping) {
            stop = true;
        }
    }
    if (stop) {
        RequestSelfStop();
    }
}

void TKsBackupServer::MarkReloadPending(uint8_t Bit)
{
    if (Bit <= 7) {
        FReloadPending.fetch_or(static_cast<uint8_t>(1u << Bit));
    }
}

bool TKsBackupServer::ReloadPending(uint8_t Bit) const
{
    return Bit <= 7 && (FReloadPending.load() & (1u << Bit)) != 0;
}

void TKsBackupServer::ApplyDeferredUserChanges()
{
    if (!ReloadPending(0)) {
        return;
    }
    // Cleared first: a change noted while this runs marks it again. The lists are taken
    // whole and worked through without their locks, which commands take under the users
    // manager's lock that the reload takes too.
    FReloadPending.fetch_and(static_cast<uint8_t>(~1u));
    const std::vector<int64_t> reload = FUsersToReload.Take();
    if (!reload.empty()) {
        ReloadUsers(reload);
    }
    const std::vector<int64_t> remove = FUsersToRemove.Take();
    if (TKsUsersManager* users = TransactionUsers(); users != nullptr && !remove.empty()) {
        for (int64_t id : remove) {
            // A user still holding a session is invisible already and goes with its last one.
            users->DeleteUser(id);
        }
        EnsureSystemUser();
    }
}

void TKsBackupServer::ReloadUsers(const std::vector<int64_t>&) {}

void TKsBackupServer::EnsureSystemUser()
{
    TKsUsersManager* users = TransactionUsers();
    if (users == nullptr) {
        return;
    }
    bool added = false;
    SetOnlySystemUser(users->EnsureSystemUser(added));
    if (added) {
        Log(kLogWarning, "No users found in the database. Added system user to configure the server.");
    }
}

bool TKsBackupServer::IsTrustedLoopbackPeer(const TKsClientTracker& Context)
{
    if (!ServerCoreSettings().TrustLoopbackLogins || Context.PeerAddress() != "127.0.0.1") {
        return false;
    }
    uint32_t owner = 0;
    if (!FindLoopbackPeerOwner(Context.PeerAddress(), Context.PeerPort(), Context.LocalAddress(), Context.LocalPort(),
                               owner)) {
        return false;
    }
    return owner == 0 || owner == static_cast<uint32_t>(::geteuid());
}

void TKsBackupServer::SendError(TKsClientTracker& Context, const std::exception& E, int Level)
{
    // A value the catalog refused is the client's error, answered in the server's words: the
    // engine's message, which quotes the statement, stays in the log.
    // A request that did not decode gets the dispatcher's answer for it, whichever handler
    // read it.
    const bool undecoded = dynamic_cast<const EKsPropertyNotExists*>(&E) != nullptr ||
                           dynamic_cast<const EKsPropertyBadType*>(&E) != nullptr;
    const TKsErrorReply reply =
        dynamic_cast<const EKsDatabaseValueError*>(&E) != nullptr
            ? ErrorReplyOf(EKsProtocolError(KsAdminReply::kInvalidValue, KsAdminReply::kInvalidValueText))
        : undecoded ? TKsErrorReply{502, Format("Error while decoding the command: %s", E.what())}
                    : ErrorReplyOf(E);
    Context.MarkCommandRefused();
    TKsStackBase::SendError(Context.Connection(), static_cast<int32_t>(reply.Code), reply.Text);
    LogException(E, Context, Format("Error while executing command \"%s\": %s", Context.LastCommandName(), E.what()),
                 Level);
}

void TKsBackupServer::HandleEcho(TKsClientTracker& Context, int64_t)
{
    TKsStackBase::SendOK(Context.Connection());
    LogPeer(kLogInformation, Context.PeerAddress(), "Ping received, answered.");
}

void TKsBackupServer::HandleGetServerPublicInfos(TKsClientTracker& Context, int64_t)
{
    TKsServerPublicInfos infos{};
    infos.Flags = OnlySystemUser() ? kKsServerNeverConfigured : 0u;
    infos.DateTime = DateTimeToLocalSeconds(Now());
    infos.StartDate = DateTimeToLocalSeconds(FStartTime);
    TKsGatewayStack::WriteGetServerPublicInfosResponse(Context.Connection(), infos);
    LogPeer(kLogInformation, Context.PeerAddress(), "Sent public information to the peer.");
}

// A login under way: the request, the names it gives, and what the checks found of it.
struct TKsBackupServer::TLoginAttempt {
    TKsOpenSessionSettings Request{};
    std::string UserName;    // as the request gives it
    std::string BackoffName; // the user name lower-cased: the login back-off's key with the address
    std::string Login;       // the user name split into login and domain
    std::string Domain;
    int64_t UserId = -1;
    bool TrustedPeer = false; // IsTrustedLoopbackPeer: no password is asked
    // A login refused for a limit is waited on by its client, which asks again after a pause:
    // each refusal is information, the client's wait is no fault of anyone's.
    bool ForLimit = false;
    int64_t RequestedBackupId = -1; // the backup of a session for a backup, else -1
    std::string Recipients;         // the report recipients a session for a backup names
};

void TKsBackupServer::HandleStartSession(TKsClientTracker& Context, int64_t)
{
    TLoginAttempt login;
    try {
        TKsGatewayStack::ReadStartSessionRequest(Context.Connection(), login.Request);
        login.UserName = CharArrayToString(login.Request.UserName);
        const std::string userAgent = CharArrayToString(login.Request.UserAgent);
        EKsProtocolError::RaiseIf(Context.HasOpenSession(), 527, "Session already started.");
        login.BackoffName = Latin1LowerCase(login.UserName);
        DelayRepeatedGuess(Context, login.BackoffName);

        // The slow parts of a login run before the session lock, so logins do not queue
        // behind each other's: the peer's owner, and the session's catalog attachment, whose
        // failure is answered where the registration needs it, as before.
        login.TrustedPeer = IsTrustedLoopbackPeer(Context);
        std::shared_ptr<TKsSessionData> prepared;
        std::exception_ptr attachFailure;
        try {
            prepared = CreateSessionData(SessionManager().NewId());
        } catch (const std::exception&) {
            attachFailure = std::current_exception();
        }

        std::shared_ptr<TKsSessionData> session;
        {
            TKsRecursiveLock guard(SessionLock());
            FindLoginUser(Context, login);
            AuthenticateLogin(Context, login);
            CheckRequestedBackup(Context, login);
            const TKsSessionUser user = AdmitLoginUser(login);
            if (attachFailure) {
                std::rethrow_exception(attachFailure);
            }
            session = RegisterLoginSession(Context, login, user, std::move(prepared));
        }
        WriteStartSessionReply(Context, *session, login.UserName, userAgent);
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        // A session refused for a backup that is not the user's is recorded as his failed run.
        const bool recorded = ErrorReplyOf(E).Code == 568;
        SendError(Context, E, recorded || login.ForLimit ? kLogInformation : kLogWarning);
    }
}

void TKsBackupServer::DelayRepeatedGuess(TKsClientTracker& Context, const std::string& BackoffName)
{
    // Guessing costs the guesser: once a name failed too often from an address, the next
    // attempts of that pair are answered late, on this connection only and before any
    // lock is taken; the name from elsewhere and the address for other names are not.
    std::string notice;
    const auto delay = LoginBackoff().DelayFor(BackoffName, Context.PeerAddress(), notice);
    if (!notice.empty()) {
        LogPeer(kLogWarning, Context.PeerAddress(), notice);
    }
    if (delay.count() > 0 && !ShuttingDown()) {
        LoginBackoff().Wait(delay);
    }
}

void TKsBackupServer::FindLoginUser(TKsClientTracker& Context, TLoginAttempt& Login)
{
    EKsProtocolError::RaiseIfNot(SplitUserAndDomain(Login.UserName, Login.Login, Login.Domain), 528,
                                 Format("Malformed user name (\"%s\")", Login.UserName));
    if (!Users().FindUserIdByName(Login.Login, Login.Domain, Login.UserId)) {
        LoginBackoff().RecordFailure(Login.BackoffName, Context.PeerAddress());
        EKsProtocolError::RaiseCode(520, Format("User %s not found in the database.", Login.UserName));
    }
}

void TKsBackupServer::AuthenticateLogin(TKsClientTracker& Context, TLoginAttempt& Login)
{
    const std::string& userName = Login.UserName;
    // The built-in user exists only while the catalog has no user: it is how a
    // first configuration is made, without a password, and so only from the server's
    // own machine (or a tunnel ending there); whoever reached a new server first from
    // elsewhere would become its administrator. A trusted local peer is the machine's
    // own administrator or the server's own account.
    if (Login.UserId == kKsSystemUserId && !KsIsLoopbackAddress(Context.PeerAddress())) {
        LoginBackoff().RecordFailure(Login.BackoffName, Context.PeerAddress());
        LogPeer(kLogWarning, Context.PeerAddress(),
                Format("Login of the built-in user %s refused: the first configuration is made from the "
                       "server's own machine (a loopback address) only.",
                       userName));
        EKsProtocolError::RaiseCode(521, Format("Login refused for user %s.", userName));
    }
    if (Login.UserId == kKsSystemUserId || Login.TrustedPeer) {
        return;
    }
    const int32_t checked = CheckLogin(CharArrayToString(Login.Request.PassHash), Login.UserId);
    if (checked == kKsLoginAccepted) {
        return;
    }
    // Full connection limits are no guess; a wrong password or name is.
    if (checked == kKsLoginWrongPassword || checked == kKsLoginUnknownUser) {
        LoginBackoff().RecordFailure(Login.BackoffName, Context.PeerAddress());
    }
    Login.ForLimit = checked == kKsLoginTooManyUsers || checked == kKsLoginTooManySessions;
    if (checked == kKsLoginTooManyUsers) {
        TKsSessionUser refused;
        RaiseUserLimitReached(userName, Users().GetSessionUser(Login.UserId, refused) && refused.Administrator);
    }
    if (checked == kKsLoginTooManySessions) {
        RaiseSessionLimitReached(userName);
    }
    EKsProtocolError::RaiseCode(521, Format("Login refused for user %s.", userName));
}

void TKsBackupServer::CheckRequestedBackup(TKsClientTracker& Context, TLoginAttempt& Login)
{
    const TKsOpenSessionSettings& request = Login.Request;
    if ((request.Options & kKsSessionForBackup) == 0) {
        return;
    }
    if (!IsBackupOfUser(request.SessionBID, Login.UserId)) {
        // The administrator reads who tried to run which backup, not only from where.
        // The run's failed-run line is its warning, once the kernel records it.
        LogPeer(kLogInformation, Context.PeerAddress(),
                Format("Session of user %s for backup #%d refused: the backup is neither the user's nor "
                       "shared with the user.",
                       Login.UserName, int64_t{request.SessionBID}));
        const std::string text = "Invalid object - or the object is not owned by you.";
        NoteRefusedSession(Login.UserId, {request.SessionBID, 568, text,
                                          (request.Options & kKsSessionMailReports) != 0
                                              ? CharArrayToString(request.ReportRecipientsMailAddresses)
                                              : std::string()});
        EKsProtocolError::RaiseCode(568, text);
    }
    ForgetRefusedSession(Login.UserId, request.SessionBID);
    Login.RequestedBackupId = request.SessionBID;
    if ((request.Options & kKsSessionMailReports) != 0) {
        Login.Recipients = CharArrayToString(request.ReportRecipientsMailAddresses);
    }
}

TKsSessionUser TKsBackupServer::AdmitLoginUser(const TLoginAttempt& Login)
{
    TKsSessionUser user;
    EKsProtocolError::RaiseIfNot(Users().GetSessionUser(Login.UserId, user), 522,
                                 Format("User %s not loaded in memory.", Login.UserName));
    EKsProtocolError::RaiseIfNot(user.Enabled, 523, Format("User %s is not enabled.", Login.UserName));
    if (FServerState.load() != kKsServerRunning) {
        EKsProtocolError::RaiseIfNot(user.Administrator, 524, "Server in maintenance mode. Retry later.");
        EKsProtocolError::RaiseIf(Users().CountConnectedUsers(true) > 0 && !user.HasSessions, 525,
                                  "Server in maintenance mode and another administrator connected. Retry later.");
    }
    return user;
}

std::shared_ptr<TKsSessionData> TKsBackupServer::RegisterLoginSession(TKsClientTracker& Context,
                                                                      const TLoginAttempt& Login,
                                                                      const TKsSessionUser& User,
                                                                      std::shared_ptr<TKsSessionData> Prepared)
{
    LoginBackoff().RecordSuccess(Login.BackoffName, Context.PeerAddress());
    const int64_t sessionId = Prepared->SessionId();
    // Registered under the name the user is known by, so that a login with an empty
    // domain ("name@") matches its user's login name on every later command.
    const std::string registeredLogin = JoinUserAndDomain(Login.Login, Login.Domain);
    SessionManager().RegisterSession(Context.PeerAddress(), registeredLogin, Login.UserId, std::move(Prepared));
    std::shared_ptr<TKsSessionData> session = SessionManager().GetSessionData(sessionId);
    Context.Bind(session);
    NoteClientClock(*session, Login.Request.UserDateTime, registeredLogin);
    session->SetUser(Login.UserId, registeredLogin);
    session->SetAdmin(User.Administrator);
    session->SetRequestedBackupId(Login.RequestedBackupId);
    session->SetReportRecipients(Login.Recipients);
    session->SetOptions(Login.Request.Options);
    TKsSessionCatalog* catalog = session->Catalog();
    if (User.LastAddress != Context.PeerAddress()) {
        Users().SetLastAddress(Login.UserId, Context.PeerAddress());
        if (catalog != nullptr) {
            catalog->SetUserLastIP(Login.UserId, Context.PeerAddress());
        }
    }
    if (catalog != nullptr) {
        catalog->EndTransaction(kKsSessionCommit, false);
    }
    return session;
}

void TKsBackupServer::NoteClientClock(TKsSessionData& Session, int64_t UserDateTime, const std::string& RegisteredLogin)
{
    // The catalog keeps the server's clock whatever the client's reads: the session
    // converts the dates it sends and receives by its own offset, so no client's clock
    // dates another session's runs. A clock further off than any time zone explains is
    // a wrong clock, worth the administrator's knowing.
    const TDateTime clientClock = LocalSecondsToDateTime(UserDateTime);
    Session.SetClientClock(clientClock);
    // Measured against the server's local clock: the session's offset is from UTC, the
    // client's zone included.
    const int64_t offset = UserDateTime - LocalNowSeconds();
    if (std::llabs(offset) > kKsClientClockReachSeconds) {
        LogSession(kLogWarning, RegisteredLogin,
                   Format("The client's clock (%s) is %d seconds %s the server's (%s): the catalog keeps the "
                          "server's dates and this session's dates are converted by that offset.",
                          FormatDateTimeDefault(clientClock), std::llabs(offset), offset > 0 ? "ahead of" : "behind",
                          FormatDateTimeDefault(Now())),
                   Session.SessionId());
    }
    if (auto* reported = dynamic_cast<TKsTransactionSessionData*>(&Session)) {
        reported->SetSessionStart(clientClock);
    }
}

void TKsBackupServer::WriteStartSessionReply(TKsClientTracker& Context, const TKsSessionData& Session,
                                             const std::string& UserName, const std::string& UserAgent)
{
    TKsOpenSessionResult result{};
    result.SessionID = Session.SessionId();
    result.LoggedAsSysAdmin = Session.IsAdmin();
    result.SessionAutoCloseInterval = SessionManager().GetTimeoutMs();
    result.ProtocolVersion = kKsProtocolVersion;
    CopyToCharArray(result.ServerSoftware, kKsServerSoftware);
    result.SessionOptions = 0;
    TKsGatewayStack::WriteStartSessionResponse(Context.Connection(), result);
    LogSession(kLogInformation, UserName, Format("Now connected to the backup server (User-agent=%s).", UserAgent),
               Session.SessionId());
}

void TKsBackupServer::HandleGetNetworkInfos(TKsClientTracker& Context, int64_t)
{
    try {
        TKsGatewayStack::ReadGetNetworkInfosRequest(Context.Connection());
        const TKsNetworkInfos settings = ServerSettings().NetworkInfos;
        TKsNetworkInfosStruct infos{};
        CopyToCharArray(infos.NetworkName, settings.Name);
        CopyToCharArray(infos.Company, settings.HostedBy);
        CopyToCharArray(infos.AdminName, settings.AdminName);
        CopyToCharArray(infos.AdminMail, settings.AdminMail);
        infos.ProtocolID = kKsProtocolVersion;
        TKsGatewayStack::WriteGetNetworkInfosResponse(Context.Connection(), infos);
        LogPeer(kLogInformation, Context.PeerAddress(), "Network informations sent.");
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

void TKsBackupServer::HandleTerminateSession(TKsClientTracker& Context, int64_t)
{
    try {
        TKsGatewayStack::ReadTerminateSessionRequest(Context.Connection());
        std::unique_ptr<TKsSessionTracker> entry;
        std::shared_ptr<TKsSessionData> session;
        {
            TKsRecursiveLock guard(SessionLock());
            session = Context.BoundSession();
            EKsLocalException::RaiseIfNil(session.get(), "Session data is nil.");
            // The session ended is the one this connection works for, whatever other
            // session of the same owner the query named.
            entry = SessionManager().ExtractSession(session->SessionId());
        }
        SessionManager().NoteClosedByClient(entry->Id(), entry->PeerAddress());
        // Removal work runs outside the session lock.
        session->EndSession();
        FinishSessionRemoval(*entry);
        TKsStackBase::SendOK(Context.Connection());
        LogSession(kLogInformation, session->LoginName(), "Session explicitely closed by the peer.",
                   session->SessionId());
    } catch (const std::exception& E) {
        if (IsNetworkError(E)) {
            throw;
        }
        SendError(Context, E);
    }
}

bool TKsBackupServer::RunForEndedSession(TKsClientTracker& Context, const TKsCommandHandler& Entry,
                                         int64_t SessionId)
{
    const bool event = Entry.Name == "NotifyClientEvent";
    if ((!event && Entry.Name != "FlushEventLog") || !SessionManager().EndedFrom(SessionId, Context.PeerAddress()) ||
        !FLateRuns->IsOpen(SessionId)) {
        return false;
    }
    bool open = false;
    if (event) {
        TKsClientEventRequest request;
        TKsGatewayStack::ReadNotifyClientEventRequest(Context.Connection(), request);
        open = FLateRuns->NoteEvent(SessionId, request.Class, request.Content,
                                    LocalSecondsToDateTime(request.ClientDate));
    } else {
        TKsFlushEventLogRequest request;
        TKsGatewayStack::ReadFlushEventLogRequest(Context.Connection(), request);
        open = FLateRuns->Finish(SessionId);
    }
    // The while lapsed as the request came: the session is as unknown as any other.
    EKsProtocolError::RaiseIf(!open, 506, Format("Invalid session ID: %d.", SessionId));
    TKsStackBase::SendOK(Context.Connection());
    return true;
}

void TKsBackupServer::NoteRefusedSession(int64_t UserId, TRefusedSession Refusal)
{
    TKsMutexLock guard(FRefusedLock);
    FRefusedSessions[UserId] = std::move(Refusal);
}

void TKsBackupServer::ForgetRefusedSession(int64_t UserId, int64_t BackupId)
{
    TKsMutexLock guard(FRefusedLock);
    const auto found = FRefusedSessions.find(UserId);
    if (found != FRefusedSessions.end() && found->second.BackupId == BackupId) {
        FRefusedSessions.erase(found);
    }
}

bool TKsBackupServer::TakeRefusedSession(int64_t UserId, int64_t BackupId, TRefusedSession& Refusal)
{
    TKsMutexLock guard(FRefusedLock);
    const auto found = FRefusedSessions.find(UserId);
    if (found == FRefusedSessions.end() || found->second.BackupId != BackupId) {
        return false;
    }
    Refusal = std::move(found->second);
    FRefusedSessions.erase(found);
    return true;
}
