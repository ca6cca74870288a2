#include "ksCallbacksSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "ksDebugTrace.h"
#include "ksRoots.h"
#include "ksSharedBackupItemsList.h"

// The host reads Speed as an x87 extended value: the first 10 bytes of a long double are that
// value only where long double is the x87 format.
static_assert(std::numeric_limits<long double>::digits == 64, "long double must be the x87 80-bit extended format");

namespace {

// Runs Call; whatever it raises is written to the trace and goes no further, so neither a
// conversion nor the host ends a worker or the run.
template <typename TCall>
void Guarded(const char* Slot, TCall&& Call) noexcept
{
    try {
        Call();
    } catch (const std::exception& error) {
        try {
            TraceLine(std::string("Callback ") + Slot + " raised: " + error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            TraceLine(std::string("Callback ") + Slot + " raised");
        } catch (...) {
        }
    }
}

} // namespace

// Calls the host's slot Slot of the execute record P with UserData, BackupID and the rest, when
// the slot is set. The arguments are converted inside the guard, and only for a set slot.
#define KS_HOST_CALL(P, Slot, ...)                                                                                     \
    do {                                                                                                               \
        const TKsExecuteParams& hostParams_ = (P);                                                                     \
        const auto slot_ = hostParams_.Slot;                                                                           \
        if (slot_ != nullptr) {                                                                                        \
            Guarded(#Slot, [&] { slot_(hostParams_.UserData, hostParams_.BackupID __VA_OPT__(, ) __VA_ARGS__); });     \
        }                                                                                                              \
    } while (0)

// The three arguments of a file: RelativePath, FileHash and the flat record.
#define KS_HOST_ITEM(Item) (Item).RelativePath.c_str(), (Item).FileHash.c_str(), HostFileItem(Item)

TKsHostFileItem HostFileItem(const TKsFileVersionItem& Item)
{
    TKsHostFileItem host;
    std::memset(&host, 0, sizeof host);
    host.Size = Item.Size;
    host.Modification = DateTimeToLocalSeconds(Item.Modification);
    host.LastAccess = DateTimeToLocalSeconds(Item.LastAccess);
    host.FileID = Item.FileID;
    host.VersionID = Item.VersionID;
    host.Rights = Item.Rights;
    host.UID = Item.UID;
    host.GID = Item.GID;
    return host;
}

TKsHostTransferInfo HostTransferInfo(const TKsTransferProgress& Progress)
{
    TKsHostTransferInfo host;
    std::memset(&host, 0, sizeof host);
    host.StartTime = Progress.StartTime;
    host.EndTime = Progress.EndTime;
    const long double speed = Progress.Speed;
    std::memcpy(host.Speed, &speed, sizeof host.Speed);
    host.Total = Progress.Total;
    host.Done = Progress.Done;
    return host;
}

long double ExtendedToLongDouble(const uint8_t (&Bytes)[10])
{
    long double value = 0;
    std::memcpy(&value, Bytes, sizeof Bytes);
    return value;
}

int32_t HostCounterKind(uint8_t EngineKind)
{
    static constexpr int32_t kHostKinds[kRootCounterKinds] = {0, 3, 5, 6, 4, 2, 1};
    const uint8_t kind = EngineKind & 0x7F;
    return kind < kRootCounterKinds ? kHostKinds[kind] : 0;
}

int64_t HostElapsedTime(TDateTime Start, TDateTime End)
{
    return std::llround((End - Start) * 86400.0);
}

namespace {

const TKsExecuteParams& ParamsOf(const TKsBaseBackupClientThread& Thread)
{
    return Thread.Settings().ExecuteParams;
}

const char* PathOf(const TKsRootOfBackup* Root)
{
    return Root != nullptr ? Root->LocalPath().c_str() : "";
}

} // namespace

// ---- The engine ----

TKsCallbackBackupClient::TKsCallbackBackupClient(const TKsExecuteParams& Params) : TKsBaseBackupClient(Params)
{
    AssignHandlers();
}

void TKsCallbackBackupClient::AssignHandlers()
{
    using TSelf = TKsBaseBackupClient&;
    auto params = [](TSelf Engine) -> const TKsExecuteParams& { return Engine.Settings().ExecuteParams; };

    OnAlgorithmMissing = [params](TSelf E, const std::string& Name, bool Optional, bool&) {
        // The host cannot answer: the engine's own decision stands.
        KS_HOST_CALL(params(E), OnAlgorithmMissing, Name.c_str(), static_cast<uint8_t>(Optional));
    };
    OnQueryContinue = [params](TSelf E, TRoot, uint8_t, bool& Continue) {
        uint8_t answer = Continue ? 1 : 0;
        KS_HOST_CALL(params(E), OnQueryContinue, &answer);
        Continue = answer != 0;
    };
    OnBackupFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnBackupFailed); };
    OnBackupSucceeded = [params](TSelf E) { KS_HOST_CALL(params(E), OnBackupSucceeded); };
    OnServerInfoStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnServerInfoStart); };
    OnRootsLoadStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnRootsLoadStart); };
    OnConnectionFailed = [params](TSelf E, const TKsConnectionSettings& Settings) {
        // The host's slot carries no text: the reason, when the engine has one, comes first.
        if (!E.Refusal().empty()) {
            const std::string text = "The server could not be reached: " + E.Refusal();
            KS_HOST_CALL(params(E), OnFileError, text.c_str());
        }
        KS_HOST_CALL(params(E), OnConnectionFailed, Settings);
    };
    OnCheckBackupAlgosStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckBackupAlgosStart); };
    OnCheckBackupAlgosFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckBackupAlgosFailed); };
    OnCheckBackupAlgosDone = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckBackupAlgosDone); };
    OnCheckProtocolStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckProtocolStart); };
    OnCheckRestoreAlgosStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckRestoreAlgosStart); };
    OnCheckRestoreAlgosFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckRestoreAlgosFailed); };
    OnCheckRestoreAlgosDone = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckRestoreAlgosDone); };
    OnClearFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnClearFailed); };
    OnClearSucceeded = [params](TSelf E) { KS_HOST_CALL(params(E), OnClearSucceeded); };
    OnCommitStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnCommitStart); };
    OnCommitFailed = [params](TSelf E, const std::string& Reason) {
        const std::string text = "The transaction could not be committed: " + Reason;
        KS_HOST_CALL(params(E), OnFileError, text.c_str());
        KS_HOST_CALL(params(E), OnCommitFailed);
    };
    OnCommitDone = [params](TSelf E) { KS_HOST_CALL(params(E), OnCommitDone); };
    OnSocketConnectFailed = [params](TSelf E, const std::exception& Error) {
        KS_HOST_CALL(params(E), OnSocketConnectFailed, Error.what());
    };
    // A refused connection or login the run waits on is a connection attempt that raised, and
    // so is a transaction's start refused because the backup is in use: the host hears the
    // server's refusal and the run's bound.
    OnLimitWait = [params](TSelf E, const std::string& Text) {
        KS_HOST_CALL(params(E), OnSocketConnectFailed, Text.c_str());
    };
    OnBackupInfoFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnBackupInfoFailed); };
    OnBackupInfo = [params](TSelf E, const TKsBackupStruct& Backup) { KS_HOST_CALL(params(E), OnBackupInfo, Backup); };
    OnRootsLoadFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnRootsLoadFailed); };
    OnRootsLoaded = [params](TSelf E) { KS_HOST_CALL(params(E), OnRootsLoaded); };
    OnRootDone = [params](TSelf E, TRoot Root, uint8_t) {
        if (Root == nullptr) {
            return;
        }
        KS_HOST_CALL(params(E), OnRootDone, Root->Counter(rcFilesSeen), Root->Counter(rcServerVersions),
                     Root->Counter(rcUnchanged), Root->Counter(rcSent), Root->Counter(rcMirrorDeleted),
                     Root->Counter(rcFailures), HostElapsedTime(Root->StartTime, Root->EndTime));
    };
    OnProtocolRejected = [params](TSelf E) { KS_HOST_CALL(params(E), OnProtocolRejected); };
    OnNetworkInformation = [params](TSelf E, const TKsNetworkInfosStruct& Info) {
        KS_HOST_CALL(params(E), OnNetworkInformation, Info);
    };
    OnNoRootToBackup = [params](TSelf E) { KS_HOST_CALL(params(E), OnNoRoot); };
    OnNoRootToRestore = [params](TSelf E) { KS_HOST_CALL(params(E), OnNoRoot); };
    OnRestoreFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnRestoreFailed); };
    OnRestoreSucceeded = [params](TSelf E) { KS_HOST_CALL(params(E), OnRestoreSucceeded); };
    OnRollbackStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnRollbackStart); };
    OnRollbackFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnRollbackFailed); };
    OnRollbackDone = [params](TSelf E) { KS_HOST_CALL(params(E), OnRollbackDone); };
    OnBackupRootCount = [params](TSelf E, int32_t Count) { KS_HOST_CALL(params(E), OnRootCount, Count); };
    OnRestoreRootCount = [params](TSelf E, int32_t Count) { KS_HOST_CALL(params(E), OnRootCount, Count); };
    OnConnectionTested = [params](TSelf E, const TKsConnectionSettings& Settings) {
        KS_HOST_CALL(params(E), OnTestConnection, Settings);
    };
    OnSetRootFailed = [params](TSelf E, TRoot Root, uint8_t) {
        KS_HOST_CALL(params(E), OnSetRootFailed, PathOf(Root));
    };
    OnSetRootDone = [params](TSelf E, TRoot Root, uint8_t) { KS_HOST_CALL(params(E), OnSetRootDone, PathOf(Root)); };
    OnBackupRunStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnBackupRunStart); };
    OnClearRunStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnClearRunStart); };
    OnRestoreRunStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnRestoreRunStart); };
    OnRootStart = [params](TSelf E, TRoot Root, uint8_t) { KS_HOST_CALL(params(E), OnRootStart, PathOf(Root)); };
    OnSessionStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnSessionStart); };
    // The host's slot carries no text: the reason comes first, as the other failures' do.
    OnSessionFailed = [params](TSelf E, const std::string& Reason) {
        const std::string text = "The session could not be opened: " + Reason;
        KS_HOST_CALL(params(E), OnFileError, text.c_str());
        KS_HOST_CALL(params(E), OnSessionFailed);
    };
    OnSessionOpened = [params](TSelf E) { KS_HOST_CALL(params(E), OnSessionOpened); };
    OnTransactionStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnTransactionStart); };
    OnTransactionFailed = [params](TSelf E, const std::string& Reason) {
        const std::string text = "The transaction could not be started: " + Reason;
        KS_HOST_CALL(params(E), OnFileError, text.c_str());
        KS_HOST_CALL(params(E), OnTransactionFailed);
    };
    // The host's slot for a text: the server's reason, as it gave it.
    OnTransactionEnded = [params](TSelf E, const std::string& Reason) {
        KS_HOST_CALL(params(E), OnFileError, Reason.c_str());
    };
    OnTransactionStarted = [params](TSelf E, const std::string& Greetings) {
        // The call's own buffer: the greeting's start, zeros behind it; a longer greeting
        // fills it without a terminating zero.
        char buffer[kKsHostGreetingSize] = {};
        std::memcpy(buffer, Greetings.data(), std::min(Greetings.size(), sizeof buffer));
        KS_HOST_CALL(params(E), OnTransactionStarted, buffer);
    };
    OnWatchDogStarted = [params](TSelf E) { KS_HOST_CALL(params(E), OnWatchDogStarted); };
    OnWatchDogStopped = [params](TSelf E) { KS_HOST_CALL(params(E), OnWatchDogStopped); };
    OnTerminateStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnTerminateStart); };
    OnTerminateFailed = [params](TSelf E) { KS_HOST_CALL(params(E), OnTerminateFailed); };
    OnTerminateDone = [params](TSelf E) { KS_HOST_CALL(params(E), OnTerminateDone); };
    OnTestConnectionStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnTestConnectionStart); };
    OnCheckProtocolDone = [params](TSelf E) { KS_HOST_CALL(params(E), OnCheckProtocolDone); };
    OnArchiveResetStart = [params](TSelf E, TRoot, uint8_t) { KS_HOST_CALL(params(E), OnArchiveResetStart); };
    OnArchiveResetEnd = [params](TSelf E, TRoot, uint8_t) { KS_HOST_CALL(params(E), OnArchiveResetEnd); };
    OnArchiveBitReset = [params](TSelf E, TRoot, const std::string& Name, uint8_t) {
        KS_HOST_CALL(params(E), OnArchiveBitReset, Name.c_str());
    };
    OnMirrorStart = [params](TSelf E, TRoot, uint8_t) { KS_HOST_CALL(params(E), OnMirrorStart); };
    OnMirrorEnd = [params](TSelf E, TRoot, uint8_t) { KS_HOST_CALL(params(E), OnMirrorEnd); };
    OnMirrorBatchResult = [params](TSelf E, TRoot, uint8_t, uint8_t State, int32_t Count) {
        // The host's kinds: 3 deleted on the server by mirroring, 4 failures.
        KS_HOST_CALL(params(E), OnCounter, State == 1 ? 3 : 4, Count);
    };
    OnMirrorFileToDelete = [params](TSelf E, const TKsFileVersionItem& Item, TRoot, uint8_t) {
        KS_HOST_CALL(params(E), OnMirrorFileToDelete, KS_HOST_ITEM(Item));
    };
    OnRootUnavailable = [params](TSelf E, TRoot Root, uint8_t) {
        KS_HOST_CALL(params(E), OnRootUnavailable, PathOf(Root));
    };
    OnPrivilegesMissing = [params](TSelf E) { KS_HOST_CALL(params(E), OnPrivilegesMissing, uint8_t{1}); };
    OnBeforeRun = [params](TSelf E, bool PrivilegesNeeded) {
        KS_HOST_CALL(params(E), OnBeforeRun, static_cast<uint8_t>(PrivilegesNeeded));
    };
    OnProgramsBeforeStart = [params](TSelf E, uint8_t) { KS_HOST_CALL(params(E), OnProgramsBeforeStart); };
    OnProgramsAfterStart = [params](TSelf E, uint8_t) { KS_HOST_CALL(params(E), OnProgramsAfterStart); };
    OnProgramStart = [params](TSelf E, const std::string& Path, const std::string& Parameters) {
        KS_HOST_CALL(params(E), OnProgramStart, Path.c_str(), Parameters.c_str());
    };
    // These two put their Boolean between UserData and BackupID.
    OnProgramsBeforeDone = [params](TSelf E, bool Success, uint8_t) {
        const TKsExecuteParams& p = params(E);
        const auto slot = p.OnProgramsBeforeDone;
        if (slot != nullptr) {
            Guarded("OnProgramsBeforeDone", [&] { slot(p.UserData, static_cast<uint8_t>(Success), p.BackupID); });
        }
    };
    OnProgramsAfterDone = [params](TSelf E, bool Success, uint8_t) {
        const TKsExecuteParams& p = params(E);
        const auto slot = p.OnProgramsAfterDone;
        if (slot != nullptr) {
            Guarded("OnProgramsAfterDone", [&] { slot(p.UserData, static_cast<uint8_t>(Success), p.BackupID); });
        }
    };
    // The host's slots carry no text: the reason comes first, as the other refusals' do.
    OnClearRefused = [params](TSelf E, const std::string& Reason) {
        KS_HOST_CALL(params(E), OnFileError, Reason.c_str());
        KS_HOST_CALL(params(E), OnClearRefused);
    };
    OnRestoreRefused = [params](TSelf E, const std::string& Reason) {
        KS_HOST_CALL(params(E), OnFileError, Reason.c_str());
        KS_HOST_CALL(params(E), OnRestoreRefused);
    };
    // The host receives the low 32 bits of a version id.
    OnManualVersionAdded = [params](TSelf E, uint8_t, int64_t VersionID) {
        KS_HOST_CALL(params(E), OnManualVersionAdded, static_cast<int32_t>(static_cast<uint32_t>(VersionID)));
    };
    OnManualVersionMissing = [params](TSelf E, uint8_t, int64_t VersionID) {
        KS_HOST_CALL(params(E), OnManualVersionMissing, static_cast<int32_t>(static_cast<uint32_t>(VersionID)));
    };
    OnManualRestoreTotal = [params](TSelf E, uint8_t, int32_t Total) {
        KS_HOST_CALL(params(E), OnManualRestoreTotal, Total);
    };
    OnManualRestorePrepared = [params](TSelf E, uint8_t) { KS_HOST_CALL(params(E), OnManualRestorePrepared); };
    OnSnapshotOpened = [params](TSelf E, bool Success) {
        if (Success) {
            KS_HOST_CALL(params(E), OnSnapshotOpened);
        } else {
            KS_HOST_CALL(params(E), OnSnapshotOpenFailed);
        }
    };
    OnSnapshotClosed = [params](TSelf E, bool Success) {
        if (Success) {
            KS_HOST_CALL(params(E), OnSnapshotClosed);
        } else {
            KS_HOST_CALL(params(E), OnSnapshotCloseFailed);
        }
    };
    OnSnapshotOpenStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnSnapshotOpenStart); };
    OnSnapshotCloseStart = [params](TSelf E) { KS_HOST_CALL(params(E), OnSnapshotCloseStart); };
}

std::unique_ptr<TKsLocalListMakerThread> TKsCallbackBackupClient::NewLocalListMakerThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackLocalListThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsBackupThread> TKsCallbackBackupClient::NewBackupThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackBackupThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsRemoteThread> TKsCallbackBackupClient::NewRemoteThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackRemoteThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsRestoreThread> TKsCallbackBackupClient::NewRestoreThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsCallbackRestoreThread>(Settings(), SessionID(), Root, Mode);
}

std::unique_ptr<TKsWatchDogThread> TKsCallbackBackupClient::NewWatchDogThread(int32_t Period)
{
    return std::make_unique<TKsCallbackWatchDogThread>(Settings(), Period, SessionID());
}

// ---- The workers ----

TKsCallbackLocalListThread::TKsCallbackLocalListThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                       TKsRootOfBackup* Root, uint8_t Mode)
    : TKsLocalListMakerThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsLocalListMakerThread&;
    using TRoot = TKsRootOfBackup*;
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
    OnFileFailed = [](TSelf T, const TKsFileVersionItem& Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileFailed, KS_HOST_ITEM(Item));
    };
    OnWalkEnd = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnWalkEnd); };
    OnFolderEntered = [](TSelf T, TRoot, const std::string& Folder, uint8_t) {
        const TKsExecuteParams& p = ParamsOf(T);
        if (p.OnFolderEntered == nullptr) {
            return;
        }
        if (!Folder.empty() && Folder.back() == '/') {
            KS_HOST_CALL(p, OnFolderEntered, Folder.c_str());
        } else {
            KS_HOST_CALL(p, OnFolderEntered, (Folder + "/").c_str());
        }
    };
    OnSourceAdded = [](TSelf T, TRoot, TKsBackupSource& Source, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnSourceAdded, KS_HOST_ITEM(Source.Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
    OnWalkStart = [](TSelf T, TRoot Root, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnWalkStart, PathOf(Root)); };
}

TKsCallbackRemoteThread::TKsCallbackRemoteThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                 TKsRootOfBackup* Root, uint8_t Mode)
    : TKsRemoteThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsRemoteThread&;
    using TRoot = TKsRootOfBackup*;
    OnFileQueued = [](TSelf T, TItem Item, TRoot, uint8_t, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileQueued, KS_HOST_ITEM(Item));
    };
    OnHashStart = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashStart, Path.c_str());
    };
    OnRemoteListStart = [](TSelf T, TRoot Root, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRemoteListStart, PathOf(Root));
    };
    OnHashDone = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashDone, Path.c_str());
    };
    OnFileUnchanged = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileUnchanged, KS_HOST_ITEM(Item));
    };
    OnRemoteListFailed = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRemoteListFailed); };
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
    OnRemoteListDone = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRemoteListDone); };
    OnRemoteVersion = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRemoteVersion, KS_HOST_ITEM(Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
}

TKsCallbackBackupThread::TKsCallbackBackupThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                 TKsRootOfBackup* Root, uint8_t Mode)
    : TKsBackupThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsBackupThread&;
    OnBlockHashStart = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashStart, Index, Size);
    };
    OnBlockHashDone = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashDone, Index, Size);
    };
    // Kind 0 compression, 1 encryption.
    OnTransformStart = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, uint8_t) {
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnCompressStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnEncryptStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnTransformDone = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, bool,
                         uint8_t) {
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnCompressDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnEncryptDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnBlockSending = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockSending, Index, Size);
    };
    OnBlockRead = [](TSelf T, int32_t Index, int64_t, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockWait, Index);
    };
    OnPropertiesUpdate = [](TSelf T, TItem Item, TRoot, int32_t, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnPropertiesUpdate, KS_HOST_ITEM(Item));
    };
    OnBlockDone = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockDone, Index, Size);
    };
    OnPutterEnd = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnPutterEnd); };
    OnBlockCount = [](TSelf T, int32_t Count, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnBlockCount, Count); };
    OnFileStart = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileStart, KS_HOST_ITEM(Item));
    };
    // Put-file answer 3 is the soft quota's warning; any other notice the hard quota's refusal.
    OnQuota = [](TSelf T, TRoot, uint8_t, uint8_t PutType, TItem) {
        const TKsBackupSettings& settings = T.Settings();
        if (PutType == static_cast<uint8_t>(TKsPutType::SoftQuota)) {
            KS_HOST_CALL(settings.ExecuteParams, OnSoftQuota, settings.UserQuotas);
        } else {
            KS_HOST_CALL(settings.ExecuteParams, OnHardQuota, settings.UserQuotas);
        }
    };
    OnTransferBegin = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferBegin, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferEnd = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferEnd, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferProgress = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferProgress, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnPutterStart = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnPutterStart); };
    OnBlockReady = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReady, KS_HOST_ITEM(Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
    OnFileFailed = [](TSelf T, TItem Item, TRoot, uint8_t, int32_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileFailed, KS_HOST_ITEM(Item));
    };
    OnFileDone = [](TSelf T, TItem Item, TRoot, uint8_t, int32_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileDone, KS_HOST_ITEM(Item));
    };
    OnSendStart = [](TSelf T, TItem Item, TRoot, int32_t Attempt, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnSendStart, KS_HOST_ITEM(Item), Attempt);
    };
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
}

TKsCallbackRestoreThread::TKsCallbackRestoreThread(const TKsBackupSettings& Settings, int64_t SessionID,
                                                   TKsRootOfBackup* Root, uint8_t Mode)
    : TKsRestoreThread(Settings, SessionID, Root, Mode)
{
    using TSelf = TKsRestoreThread&;
    // Kind 0 compression, 1 encryption: on restore, decompression and decryption.
    OnTransformStart = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, uint8_t) {
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnDecompressStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnDecryptStart, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnTransformDone = [](TSelf T, uint8_t Kind, const std::string& Module, int64_t Size, TItem Item, TRoot, bool,
                         uint8_t) {
        if (Kind == 0) {
            KS_HOST_CALL(ParamsOf(T), OnDecompressDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        } else {
            KS_HOST_CALL(ParamsOf(T), OnDecryptDone, Module.c_str(), Size, KS_HOST_ITEM(Item));
        }
    };
    OnBlockHashStart = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashStart, Index, Size);
    };
    OnBlockHashDone = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockHashDone, Index, Size);
    };
    OnHashStart = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashStart, Path.c_str());
    };
    OnHashDone = [](TSelf T, TRoot, const std::string& Path, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnHashDone, Path.c_str());
    };
    OnBlockReceiving = [](TSelf T, int32_t Index, int64_t, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReceiving, Index);
    };
    OnAttributesStart = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnAttributesStart, KS_HOST_ITEM(Item));
    };
    OnAttributesDone = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnAttributesDone, KS_HOST_ITEM(Item));
    };
    OnBlockVerified = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockVerified, KS_HOST_ITEM(Item));
    };
    OnBlockWait = [](TSelf T, int32_t Index, int64_t, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockWait, Index);
    };
    OnFileFailed = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRestoreFileFailed, KS_HOST_ITEM(Item));
    };
    OnFileDone = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnRestoreFileDone, KS_HOST_ITEM(Item));
    };
    OnTryStart = [](TSelf T, TItem Item, TRoot, int32_t Attempt, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTryStart, KS_HOST_ITEM(Item), Attempt);
    };
    OnRestoreEnd = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRestoreEnd); };
    OnBlockReceived = [](TSelf T, int32_t Index, int64_t Size, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReceived, Index, Size);
    };
    OnBlockCount = [](TSelf T, int32_t Count, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnBlockCount, Count); };
    OnReplaceFile = [](TSelf T, TRoot, const std::string& TempPath, const std::string& TargetPath, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnReplaceFile, TempPath.c_str(), TargetPath.c_str());
    };
    OnTransferBegin = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferBegin, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferEnd = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferEnd, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnTransferProgress = [](TSelf T, TRoot, TItem Item, const TKsTransferProgress& Progress, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransferProgress, KS_HOST_ITEM(Item), HostTransferInfo(Progress));
    };
    OnRestoreStart = [](TSelf T, TRoot, uint8_t) { KS_HOST_CALL(ParamsOf(T), OnRestoreStart); };
    OnTransformFailed = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnTransformFailed, KS_HOST_ITEM(Item));
    };
    OnBlockDecoded = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnBlockReady, KS_HOST_ITEM(Item));
    };
    OnCounter = [](TSelf T, TRoot, uint8_t, uint8_t Kind, int32_t Count) {
        KS_HOST_CALL(ParamsOf(T), OnCounter, HostCounterKind(Kind), Count);
    };
    OnFileError = [](TSelf T, TRoot, const std::string& Text, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnFileError, Text.c_str());
    };
    OnDownloadFailed = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnDownloadFailed, KS_HOST_ITEM(Item));
    };
    OnDownloadStart = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnDownloadStart, KS_HOST_ITEM(Item));
    };
    OnDownloadDone = [](TSelf T, TItem Item, TRoot, uint8_t) {
        KS_HOST_CALL(ParamsOf(T), OnDownloadDone, KS_HOST_ITEM(Item));
    };
}

TKsCallbackWatchDogThread::TKsCallbackWatchDogThread(const TKsBackupSettings& Settings, int32_t Period,
                                                     int64_t SessionID)
    : TKsWatchDogThread(Settings, Period, SessionID)
{
    OnEcho = [](TKsWatchDogThread& T) { KS_HOST_CALL(ParamsOf(T), OnEcho); };
}
