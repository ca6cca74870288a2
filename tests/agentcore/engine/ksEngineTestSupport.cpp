/*
 * Lets a test run an engine against a server that lives in the test itself. RunParams and
 * SetServer fill the engine's records and RecordEvents connects its events to a log; all of this
 * comes before Execute. The engine's requests then reach TFakeKernelServer::Answer on the peer's
 * thread, which offers them to the test's Reply first and otherwise builds an answer. Answers with
 * content are written by the stacks' own response writers and turned into raw bytes by Rendered.
 * Afterwards the test reads the log, RequestsOf and PropertyOf.
 */
#include "ksEngineTestSupport.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksGatewayStack.h"
#include "ksSocketPair.h"
#include "ksUserRecords.h"
#include "ksValidatorRecords.h"

void TEventLog::Add(const std::string& Name)
{
    std::lock_guard<std::mutex> guard(FLock);
    FNames.push_back(Name);
}

// Returns a copy made under the lock, so a test can compare it while other threads still add
// names.
std::vector<std::string> TEventLog::Names() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FNames;
}

bool TEventLog::Has(const std::string& Name) const
{
    // Leaves the locking to Count. Taking FLock here as well would lock a non-recursive mutex
    // twice on one thread.
    return Count(Name) > 0;
}

size_t TEventLog::Count(const std::string& Name) const
{
    std::lock_guard<std::mutex> guard(FLock);
    return static_cast<size_t>(std::count(FNames.begin(), FNames.end(), Name));
}

void RecordEvents(TKsBaseBackupClient& Engine, TEventLog& Log)
{
// #Event makes the recorded name the member's own spelling. The generic lambda accepts any list of
// arguments and touches none, so one macro fits events of every signature. Log is held by
// reference and has to outlive the engine's last event.
#define KS_RECORD(Event) Engine.Event = [&Log](auto&&...) { Log.Add(#Event); }
    // An event without a line here never appears in a log, so a new engine event needs one before
    // a test can look for it.
    KS_RECORD(OnAlgorithmMissing);
    KS_RECORD(OnBackupFailed);
    KS_RECORD(OnQueryContinue);
    KS_RECORD(OnBackupSucceeded);
    KS_RECORD(OnServerInfoStart);
    KS_RECORD(OnRootsLoadStart);
    KS_RECORD(OnConnectionFailed);
    KS_RECORD(OnCheckBackupAlgosStart);
    KS_RECORD(OnCheckBackupAlgosFailed);
    KS_RECORD(OnCheckBackupAlgosDone);
    KS_RECORD(OnCheckProtocolStart);
    KS_RECORD(OnCheckRestoreAlgosStart);
    KS_RECORD(OnCheckRestoreAlgosFailed);
    KS_RECORD(OnCheckRestoreAlgosDone);
    KS_RECORD(OnClearFailed);
    KS_RECORD(OnClearSucceeded);
    KS_RECORD(OnCommitStart);
    KS_RECORD(OnCommitFailed);
    KS_RECORD(OnCommitDone);
    KS_RECORD(OnSocketConnectFailed);
    KS_RECORD(OnLimitWait);
    KS_RECORD(OnBackupInfoFailed);
    KS_RECORD(OnBackupInfo);
    KS_RECORD(OnRootsLoadFailed);
    KS_RECORD(OnRootsLoaded);
    KS_RECORD(OnRootDone);
    KS_RECORD(OnProtocolRejected);
    KS_RECORD(OnNetworkInformation);
    KS_RECORD(OnNoRootToBackup);
    KS_RECORD(OnNoRootToRestore);
    KS_RECORD(OnRestoreFailed);
    KS_RECORD(OnRestoreSucceeded);
    KS_RECORD(OnRollbackStart);
    KS_RECORD(OnRollbackFailed);
    KS_RECORD(OnRollbackDone);
    KS_RECORD(OnBackupRootCount);
    KS_RECORD(OnRestoreRootCount);
    KS_RECORD(OnConnectionTested);
    KS_RECORD(OnSetRootFailed);
    KS_RECORD(OnSetRootDone);
    KS_RECORD(OnBackupRunStart);
    KS_RECORD(OnClearRunStart);
    KS_RECORD(OnRestoreRunStart);
    KS_RECORD(OnRootStart);
    KS_RECORD(OnSessionStart);
    KS_RECORD(OnSessionFailed);
    KS_RECORD(OnSessionOpened);
    KS_RECORD(OnTransactionStart);
    KS_RECORD(OnTransactionFailed);
    KS_RECORD(OnTransactionStarted);
    KS_RECORD(OnWatchDogStarted);
    KS_RECORD(OnWatchDogStopped);
    KS_RECORD(OnTerminateStart);
    KS_RECORD(OnTerminateFailed);
    KS_RECORD(OnTerminateDone);
    KS_RECORD(OnTestConnectionStart);
    KS_RECORD(OnCheckProtocolDone);
    KS_RECORD(OnArchiveResetStart);
    KS_RECORD(OnArchiveResetEnd);
    KS_RECORD(OnArchiveBitReset);
    KS_RECORD(OnMirrorStart);
    KS_RECORD(OnMirrorEnd);
    KS_RECORD(OnMirrorBatchResult);
    KS_RECORD(OnMirrorFileToDelete);
    KS_RECORD(OnRootUnavailable);
    KS_RECORD(OnPrivilegesMissing);
    KS_RECORD(OnBeforeRun);
    KS_RECORD(OnProgramsBeforeStart);
    KS_RECORD(OnProgramsAfterStart);
    KS_RECORD(OnProgramsAfterDone);
    KS_RECORD(OnProgramsBeforeDone);
    KS_RECORD(OnProgramStart);
    KS_RECORD(OnClearRefused);
    KS_RECORD(OnRestoreRefused);
    KS_RECORD(OnManualVersionAdded);
    KS_RECORD(OnManualVersionMissing);
    KS_RECORD(OnManualRestoreTotal);
    KS_RECORD(OnManualRestorePrepared);
    KS_RECORD(OnSnapshotClosed);
    KS_RECORD(OnSnapshotOpened);
    KS_RECORD(OnSnapshotOpenStart);
    KS_RECORD(OnSnapshotCloseStart);
#undef KS_RECORD
}

TKsExecuteParams RunParams(int64_t BackupID, int32_t ExecFlags)
{
    TKsExecuteParams params;
    std::memset(&params, 0, sizeof params);
    params.BackupID = BackupID;
    // Set after the memset, which would otherwise leave 0 here; -1 stands for no host session.
    params.SessionResult.SessionID = -1;
    params.ExecFlags = ExecFlags;
    return params;
}

namespace {

// T is deduced as the array type, so sizeof Field is the size of the whole array. With a pointer
// it would be the size of the pointer.
template <typename T>
void SetText(T& Field, const std::string& Text)
{
    std::memset(Field, 0, sizeof Field);
    // Copies at most one byte less than the field holds, and the zeros set before end the text. In
    // an 8-byte field "ann@corp" would become "ann@cor" and a zero.
    std::memcpy(Field, Text.data(), std::min(Text.size(), sizeof Field - 1));
}

} // namespace

void SetServer(TKsBaseBackupClient& Engine, uint16_t Port, const std::string& Login, const std::string& Password)
{
    TKsBackupSettings& settings = Engine.Settings();
    // Only the connection settings are wiped. Of the user settings just the three fields below
    // change, and the rest stay as the engine had them.
    std::memset(&settings.ConnectionSettings, 0, sizeof settings.ConnectionSettings);
    SetText(settings.ConnectionSettings.Host, "127.0.0.1");
    settings.ConnectionSettings.Port = Port;
    SetText(settings.UserSettings.UserName, Login);
    SetText(settings.UserSettings.Password, Password);
    SetText(settings.UserSettings.AlertName, "Engine.job");
}

std::string PropertyOf(const TKsPeerRequest& Request, const std::string& Name)
{
    // The first part with the name wins. A property that is absent and one that is empty both give
    // "", so a test that must tell them apart can't use this.
    for (const TKsPartView part : Request.Message.Parts) {
        if (part.Name == Name) {
            return std::string(part.Value);
        }
    }
    return "";
}

// Everything is written before the first read, on one thread, so this is meant for short answers.
std::string Rendered(const std::function<void(TKsConnection&)>& Write)
{
    TKsSocketPair pair = MakeSocketPair();
    Write(*pair.Server);
    // Closing the writing end is what lets the loop below finish; with it open, the reader would
    // wait for more.
    pair.Server->Close();
    std::string bytes;
    char buffer[4096];
    try {
        // The loop has no exit but the exception ReadSome throws at the end of the data. What was
        // read up to then is the result.
        for (;;) {
            bytes.append(buffer, pair.Client->ReadSome(buffer, sizeof buffer));
        }
    } catch (const std::exception&) {
        // The end of what was written.
    }
    return bytes;
}

// The peer can call Answer as soon as it exists. FPeer is the last member declared, so the
// greeting and the hooks are built before it and destroyed after it.
TFakeKernelServer::TFakeKernelServer(std::string Greeting)
    : FGreeting(std::move(Greeting)),
      FPeer(std::make_unique<TKsScriptedPeer>([this](const TKsPeerRequest& Request) { return Answer(Request); }))
{
    FPeer->SetBareCommands({"Echo", "WatchDogSeq"});
    TKsRootOfBackupStruct root{};
    root.ID = 11;
    // The same backup that GetBackupInfos describes and the tests run.
    root.BackupID = 5;
    std::strcpy(root.LocalPath, "/srv/scripted/");
    root.Recursive = true;
    Roots = {root};
}

std::string TFakeKernelServer::PlainGreeting()
{
    // Static, because it is the constructor's default argument and is needed before there is a
    // server.
    return Rendered([](TKsConnection& C) { TKsBackupStack::WriteStartTransactionResponse(C, false, 2, ""); });
}

std::vector<TKsPeerRequest> TFakeKernelServer::RequestsOf(const std::string& Command)
{
    std::vector<TKsPeerRequest> found;
    for (TKsPeerRequest& request : FPeer->Requests()) {
        if (request.Status.Text == Command) {
            found.push_back(std::move(request));
        }
    }
    return found;
}

TKsPeerReply TFakeKernelServer::Answer(const TKsPeerRequest& Request)
{
    const std::string& command = Request.Status.Text;
    // Asked before the built-in answers, so a test can replace any of them, StartTransaction
    // included. An empty optional falls through to the usual answer.
    if (Reply) {
        if (std::optional<TKsPeerReply> reply = Reply(Request)) {
            return *reply;
        }
    }
    if (command == "StartSession") {
        TKsOpenSessionResult result{};
        result.Success = 1;
        result.SessionID = 77;
        // Interval and Protocol are read when the session opens, so values set after construction
        // count as long as the engine hasn't connected yet.
        result.SessionAutoCloseInterval = Interval;
        result.ProtocolVersion = Protocol;
        std::strcpy(result.ServerSoftware, "scripted");
        return TKsPeerReply::Raw(
            Rendered([&](TKsConnection& C) { TKsGatewayStack::WriteStartSessionResponse(C, result); }));
    }
    if (command == "GetNetworkInfos") {
        TKsNetworkInfosStruct infos{};
        std::strcpy(infos.NetworkName, "scripted network");
        return TKsPeerReply::Raw(
            Rendered([&](TKsConnection& C) { TKsGatewayStack::WriteGetNetworkInfosResponse(C, infos); }));
    }
    if (command == "GetBackupProgramsList") {
        return TKsPeerReply::Raw(
            Rendered([](TKsConnection& C) { TKsGatewayStack::WriteGetBackupProgramsListResponse(C, {}); }));
    }
    if (command == "GetBackupInfos") {
        TKsBackupStruct backup{};
        backup.ID = 5;
        std::strcpy(backup.Name, "Scripted");
        backup.StorageOptions = StorageOptions;
        // Called last, so it can override every default above, StorageOptions included.
        if (EditBackup) {
            EditBackup(backup);
        }
        return TKsPeerReply::Raw(
            Rendered([&](TKsConnection& C) { TKsGatewayStack::WriteGetBackupInfosResponse(C, backup); }));
    }
    if (command == "GetUserQuotas") {
        TKsUserQuotasStruct quotas{};
        return TKsPeerReply::Raw(
            Rendered([&](TKsConnection& C) { TKsGatewayStack::WriteGetUserQuotasResponse(C, quotas); }));
    }
    if (command == "GetRootsListForBackup") {
        return TKsPeerReply::Raw(
            Rendered([&](TKsConnection& C) { TKsGatewayStack::WriteGetRootsListForBackupResponse(C, Roots); }));
    }
    if (command == "GetValidatorsList") {
        return TKsPeerReply::Raw(
            Rendered([](TKsConnection& C) { TKsGatewayStack::WriteGetValidatorsListResponse(C, {}); }));
    }
    if (command == "GetAlgoList") {
        return TKsPeerReply::Raw(Rendered([](TKsConnection& C) { TKsBackupStack::WriteGetAlgoListResponse(C, {}); }));
    }
    if (command == "StartTransaction") {
        // The engine gets no answer until this returns, so a test can hold the run at this point.
        if (BeforeStartTransaction) {
            BeforeStartTransaction();
        }
        // Sent exactly as given, which is how a test gets a malformed greeting to the engine.
        return TKsPeerReply::Raw(FGreeting);
    }
    // Commits, client events and keep-alives end up here. A request whose answer must carry data
    // needs a branch of its own above.
    return TKsPeerReply::Ok();
}
