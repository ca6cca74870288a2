#include "ksCoreEngine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "ksAlgoRegistry.h"
#include "ksBackupStack.h"
#include "ksClientEvents.h"
#include "ksClock.h"
#include "ksConnection.h"
#include "ksDebugTrace.h"
#include "ksFileHelpers.h"
#include "ksGatewayWatch.h"
#include "ksKernelNotices.h"
#include "ksLimitWait.h"
#include "ksListWrappers.h"
#include "ksPlatforms.h"
#include "ksPrivileges.h"
#include "ksProfileHelpers.h"
#include "ksRunVerdict.h"
#include "ksScopeExit.h"
#include "ksSharedCounters.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "linkgate.h"

namespace {

bool Succeeded(uint32_t Result)
{
    return (Result & KSB_SUCCESS) != 0;
}

// The platform of the backup's files for a run in Mode: the one the backup names
// (RecordPlatform), except in a backup run of a backup that never ran. Such a backup has no
// version yet, hence no platform of its own, whatever its record names: its first run is the
// Unix client's, so its versions keep their dates, rights and owners, and its paths their case
// (the server makes the client's platform the backup's at the end of the run).
uint8_t RunPlatform(TKsEngineMode Mode, uint8_t RecordPlatform, uint32_t StorageOptions)
{
    return IsBackupMode(Mode) && (StorageOptions & kStorageOptionNeverRun) != 0 ? kKsKernelPlatform : RecordPlatform;
}

// The server's refusal of an object the user may not use (a backup neither the user's nor
// shared with the user).
constexpr uint16_t kNotOwnedCode = 568;

// The operation class of FlushEventLog for a mode: the transaction kind.
int32_t FlushClassOf(TKsEngineMode Mode)
{
    return static_cast<int32_t>(TransactionKindOf(Mode));
}

void Trace(const char* Method)
{
    TraceCall(std::string("TKsBaseBackupClient.") + Method);
}

// The texts of the end-of-run alerts (ISO-8859-1).
constexpr char kPrivilegesMissingText[] = "Echec g\xE9n\xE9ral: vous n'avez pas les privil\xE8ges n\xE9"
                                          "cessaires pour sauvegarder et restaurer.";
constexpr char kBackupDoneText[] = "La sauvegarde \"%s\" a \xE9t\xE9 ex\xE9"
                                   "cut\xE9"
                                   "e avec succ\xE8s %s.";
constexpr char kBackupDoneWithErrorsText[] = "La sauvegarde \"%s\" a \xE9t\xE9 ex\xE9"
                                             "cut\xE9"
                                             "e %s mais des erreurs ont \xE9t\xE9 rencontr\xE9"
                                             "es durant "
                                             "son ex\xE9"
                                             "cution.";
constexpr char kBackupFailedText[] = "La sauvegarde \"%s\" n'a pas \xE9t\xE9 ex\xE9"
                                     "cut\xE9"
                                     "e normalement.";
constexpr char kBackupFailedByIDText[] = "La sauvegarde d'ID %d n'a pas \xE9t\xE9 ex\xE9"
                                         "cut\xE9"
                                         "e normalement.";
constexpr char kRestoreDoneText[] = "La sauvegarde \"%s\" a \xE9t\xE9 restaur\xE9"
                                    "e avec succ\xE8s.";
constexpr char kRestoreDoneWithErrorsText[] = "La sauvegarde \"%s\" a \xE9t\xE9 restaur\xE9"
                                              "e mais des erreurs ont \xE9t\xE9 rencontr\xE9"
                                              "es durant son "
                                              "ex\xE9"
                                              "cution.";
constexpr char kRestoreFailedText[] = "La sauvegarde \"%s\" n'a pu \xEAtre restaur\xE9"
                                      "e.";
constexpr char kRestoreFailedByIDText[] = "La sauvegarde d'ID %d n'a pu \xEAtre restaur\xE9"
                                          "e.";
constexpr char kClearDoneText[] = "La sauvegarde \"%s\" a \xE9t\xE9 r\xE9initialis\xE9"
                                  "e avec succ\xE8s.";
constexpr char kClearFailedText[] = "La sauvegarde \"%s\" n'a pas \xE9t\xE9 r\xE9initialis\xE9"
                                    "e normalement.";
constexpr char kClearFailedByIDText[] = "La sauvegarde d'ID %d n'a pas \xE9t\xE9 r\xE9initialis\xE9"
                                        "e normalement.";

// What follows a failure alert when the server said why: its text and code.
constexpr char kServerReasonText[] = "Raison: %s";
// The reasons the alerts give, in French; the server's or the system's own words in brackets.
constexpr char kServerRefusedText[] = "le serveur a refus\xE9 l'op\xE9ration [%s]";
constexpr char kSessionRefusedText[] = "la session n'a pu \xEAtre ouverte [%s]";
constexpr char kServerUnreachedText[] = "le serveur n'a pu \xEAtre joint [%s]";
constexpr char kConnectionClosedText[] = "la connexion au serveur a \xE9t\xE9 ferm\xE9"
                                         "e avant sa r\xE9ponse [%s]";
constexpr char kStorageFullText[] = "le stockage du serveur est plein [%s]";
constexpr char kRunErrorText[] = "une erreur a interrompu l'op\xE9ration [%s]";
constexpr char kRootsMissingText[] = "aucun des \xE9l\xE9ments \xE0 sauvegarder n'a \xE9t\xE9 trouv\xE9: %s";
// What follows the alert of a backup that ran without some of its roots.
constexpr char kSomeRootsMissingText[] = "El\xE9ments \xE0 sauvegarder non trouv\xE9s: %s.";
constexpr char kNothingToRestoreText[] = "la sauvegarde n'a jamais \xE9t\xE9 ex\xE9"
                                         "cut\xE9"
                                         "e: il n'y a rien \xE0 restaurer";
constexpr char kNothingToClearText[] = "la sauvegarde n'a jamais \xE9t\xE9 ex\xE9"
                                       "cut\xE9"
                                       "e: il n'y a rien \xE0 r\xE9initialiser";
constexpr char kAlgorithmMissingText[] = "l'algorithme de %s \"%s\" n'est pas disponible sur ce poste";
// What follows a restore's alert when blocks that arrived whole could not be decrypted.
constexpr char kPassPhraseDoubtText[] = "La phrase de passe est peut-\xEAtre erron\xE9"
                                        "e.";

// "en %d minutes" for a transaction of at least one whole minute, else "en moins d'une minute".
std::string DurationText(TDateTime Start, TDateTime End)
{
    const int64_t minutes = static_cast<int64_t>((End - Start) * 1440.0);
    return minutes > 0 ? Format("en %d minutes", minutes) : std::string("en moins d'une minute");
}

// Why a run stops at the algorithm check: the backup uses a module of Kind this kernel lacks.
std::string MissingAlgorithmText(TKsAlgoKind Kind, const std::string& Name)
{
    return Format("the %s algorithm \"%s\" is not available to this client",
                  Kind == TKsAlgoKind::Compression ? "compression" : "encryption", Name);
}

// The same as the alert says it.
std::string MissingAlgorithmShown(TKsAlgoKind Kind, const std::string& Name)
{
    return Format(kAlgorithmMissingText, Kind == TKsAlgoKind::Compression ? "compression" : "chiffrement", Name);
}

// The command text of a program for its client event: the path and its parameters.
std::string ProgramText(const TKsProgramToLaunch& Program)
{
    return Program.Parameters.empty() ? Program.Path : Program.Path + " " + Program.Parameters;
}

} // namespace

uint16_t ProgramOptionsOf(uint32_t RecordOptions)
{
    // Record bits 0x1, 0x2, 0x4 say for which operations the program runs (program bits
    // 0x200, 0x400, 0x800); bits 0x8 to 0x800 are the program's bits 0x1 to 0x100.
    uint16_t options = 0;
    if ((RecordOptions & kProgramRecordForBackups) != 0) {
        options |= kKsRunForBackups;
    }
    if ((RecordOptions & kProgramRecordForRestores) != 0) {
        options |= kKsRunForRestores;
    }
    if ((RecordOptions & kProgramRecordForClears) != 0) {
        options |= kKsRunForClears;
    }
    options |= static_cast<uint16_t>((RecordOptions >> kProgramRecordOptionsShift) & 0x1FF);
    return options;
}

uint8_t CompareFlagsOf(uint8_t CompareCriteria)
{
    if (CompareCriteria == 0) {
        return kCompareModification;
    }
    uint8_t flags = kCompareSize;
    if ((CompareCriteria & kCompareCriteriaModification) != 0) {
        flags |= kCompareModification;
    }
    if ((CompareCriteria & kCompareCriteriaArchiveBit) != 0) {
        flags |= kCompareArchiveBit;
    }
    if ((CompareCriteria & kCompareCriteriaContentMd5) != 0) {
        flags |= kCompareContentMd5;
    }
    return flags;
}

TKsBaseBackupClient::TKsBaseBackupClient(const TKsExecuteParams& Params)
    : FSettings(std::make_unique<TKsBackupSettings>()), FRestoreSettings(std::make_unique<TKsRestoreSettings>()),
      FPrograms(std::make_unique<TKsProgramsManager>()), FPrivileges(&SystemPrivileges())
{
    FSettings->ExecuteParams = Params;
    // The privileges step may save an alert before the server's settings are read: the host's
    // choice holds from the start.
    FSettings->Params.SaveAlerts = (Params.ExecFlags & KSA_EXEC_NO_ALERTS) == 0;
    // The settings live as long as the engine, and the run's threads end before it goes.
    FSettings->OnLimitWait = [this](const std::string& Text) { OnLimitWait.Fire(*this, Text); };
}

TKsBaseBackupClient::~TKsBaseBackupClient()
{
    StopAllWorkers();
    FWatchDog.reset();
}

bool TKsBaseBackupClient::QueryContinue(TRoot Root, uint8_t Mode)
{
    bool goOn = true;
    OnQueryContinue.Fire(*this, Root, Mode, goOn);
    return goOn;
}

int64_t TKsBaseBackupClient::BackupID() const
{
    return FSettings->ExecuteParams.BackupID;
}

bool TKsBaseBackupClient::Execute(uint8_t Mode)
{
    Trace("Execute");
    IncrementCounter(kKsBackupsCountCounter);
    TScopeExit countDown([] { DecrementCounter(kKsBackupsCountCounter); });

    const std::optional<TKsEngineMode> mode = KsEngineModeOf(Mode);
    const bool privilegesNeeded = mode.has_value() && !IsClearMode(*mode);
    bool backupRight = false;
    bool restoreRight = false;
    if (privilegesNeeded) {
        backupRight = FPrivileges->Enable(kKsBackupPrivilege);
        restoreRight = backupRight && FPrivileges->Enable(kKsRestorePrivilege);
    }
    TScopeExit giveBack([&] {
        if (restoreRight) {
            FPrivileges->Disable(kKsRestorePrivilege);
        }
        if (backupRight) {
            FPrivileges->Disable(kKsBackupPrivilege);
        }
    });
    if (privilegesNeeded && !restoreRight) {
        SaveRunAlert(kKsAlertError, kPrivilegesMissingText);
        OnPrivilegesMissing.Fire(*this);
        return false;
    }
    OnBeforeRun.Fire(*this, privilegesNeeded);
    if (!mode) {
        return false;
    }
    return InternalExecute(*mode);
}

bool TKsBaseBackupClient::InternalExecute(TKsEngineMode Mode)
{
    Trace("InternalExecute");
    bool result = false;
    FCurrentMode = KsModeByte(Mode);
    FTransactionEndTold = false;
    FRootsMissing = 0;
    FMissingRoots.clear();
    TScopeExit release([&] {
        FCurrentMode = 0;
        ReleaseMainSocket();
    });
    Prepare();

    if (!TestConnection()) {
        if (!FRefusal.empty()) {
            // No result event follows: the alert of the run's failure is saved here.
            SaveRunAlert(kKsAlertError, FailedRunText(Mode) + " " + Format(kServerReasonText, FRefusalShown));
        }
        OnConnectionFailed.Fire(*this, FSettings->ConnectionSettings);
        return false;
    }
    TKsOpenSessionResult session{};
    if (!StartSession(Mode, session)) {
        if (!FRefusal.empty()) {
            // No result event follows: the alert of the run's failure is saved here.
            SaveRunAlert(kKsAlertError, FailedRunText(Mode) + " " + Format(kServerReasonText, FRefusalShown));
        }
        OnSessionFailed.Fire(*this, FRefusal.empty() ? std::string("the session could not be opened") : FRefusal);
        return false;
    }
    // The pooled sockets of the run's session are given back at the end, also when the
    // session was closed on the way (its id is then -1 in the engine).
    const int64_t runSession = FSessionID;
    TScopeExit endSession([&] {
        EndRun(Mode);
        TraceExternal("liblinkgate.so", "ksbGracefullyDisconnectSockets");
        ksbGracefullyDisconnectSockets(FSettings->ConnectionSettings, runSession);
    });

    if (!CheckProtocol(session.ProtocolVersion)) {
        OnProtocolRejected.Fire(*this);
        return false;
    }
    StartWatchDog(session.SessionAutoCloseInterval);
    SendClientInformation();
    LoadBackupPrograms();
    if (!RunProgramsBefore()) {
        return false;
    }

    TScopeExit endWork([&] {
        try {
            RunProgramsAfter(result);
        } catch (...) {
            // The programs' events count this as a success: the trace keeps the cause.
            TraceFailure("TKsBaseBackupClient.RunProgramsAfter");
        }
        EndRun(Mode);
        FireResult(Mode, result);
        FCurrentMode = 0;
    });
    if (IsBackupMode(Mode)) {
        OnBackupRunStart.Fire(*this);
    } else if (IsRestoreMode(Mode)) {
        OnRestoreRunStart.Fire(*this);
    } else {
        OnClearRunStart.Fire(*this);
    }

    if (!(LoadServerInformation(Mode) && TryConnectSocket() && CheckAlgorithms() && InternalStartSession(Mode))) {
        TellRunGivenUp();
        return false;
    }
    TScopeExit endTransaction([&] {
        if (IsBackupMode(Mode)) {
            CloseSnapshots();
        }
        InternalEndSession();
    });
    if (IsBackupMode(Mode)) {
        OpenSnapshots();
    }
    bool worked = false;
    if (IsBackupMode(Mode)) {
        worked = InternalBackup(Mode);
    } else if (IsRestoreMode(Mode)) {
        worked = InternalRestore(Mode);
    } else if (Mode == TKsEngineMode::Clear) {
        worked = InternalClear();
    } else {
        worked = true;
    }
    if (FSettings->TransactionEnded()) {
        // Nothing is left to end on the server: its end is told, not met as failures.
        result = false;
    } else if (worked) {
        result = IsRestoreMode(Mode) ? TerminateTransaction() : CommitTransaction();
    } else if (IsRestoreMode(Mode)) {
        EndFailedRestore();
    } else {
        RollbackTransaction(IsBackupMode(Mode));
    }
    TellTransactionEnded();
    return result;
}

std::string TKsBaseBackupClient::FailedRunText(TKsEngineMode Mode) const
{
    const std::string name = KsFixedText(FSettings->BackupInfos.Name);
    if (IsBackupMode(Mode)) {
        return name.empty() ? Format(kBackupFailedByIDText, BackupID()) : Format(kBackupFailedText, name);
    }
    if (IsRestoreMode(Mode)) {
        return name.empty() ? Format(kRestoreFailedByIDText, BackupID()) : Format(kRestoreFailedText, name);
    }
    return name.empty() ? Format(kClearFailedByIDText, BackupID()) : Format(kClearFailedText, name);
}

void TKsBaseBackupClient::KeepRefusal(const char* Where, const std::string& Text, uint16_t Code,
                                      const std::string& Shown)
{
    // "text (code)": a text that already ends with its code is not given it twice.
    const std::string code = Format("(%d)", Code);
    std::string text = Text;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (Code != 0 && !text.ends_with(code)) {
        text = text.empty() ? code : text + " " + code;
    }
    FRefusal = text;
    FRefusalShown = Shown.empty() ? Format(kServerRefusedText, text) : Shown;
    TraceLine(Format("TKsBaseBackupClient.%s failed: %s", Where, FRefusal));
}

void TKsBaseBackupClient::KeepCurrentRefusal(const char* Where)
{
    try {
        throw;
    } catch (const EKsProtocolError& E) {
        KeepRefusal(Where, E.what(), E.Code());
    } catch (const EKsConnectionClosed& E) {
        // The reason reaches the history and the mail: the connection's own words ("Connection
        // Closed Gracefully.") alone do not say that the server's answer never came.
        KeepRefusal(Where, Format("The connection to the server was closed before its answer: %s", E.what()), 0,
                    Format(kConnectionClosedText, E.what()));
    } catch (...) {
        const std::string text = CurrentExceptionText();
        KeepRefusal(Where, text, 0, Format(kRunErrorText, text));
    }
}

void TKsBaseBackupClient::FireResult(TKsEngineMode Mode, bool Result)
{
    const TKsBackupStruct& backup = FSettings->BackupInfos;
    const std::string name = KsFixedText(backup.Name);
    const int64_t failures = FSettings->Params.Roots.TotalFailures();
    const auto roots = static_cast<int64_t>(FSettings->Params.Roots.Count());
    const TKsRunVerdict verdict = KsRunVerdict({Result, std::max<int64_t>(roots - FRootsMissing, 0), FRootsMissing,
                                                failures});
    std::string missing;
    for (const std::string& path : FMissingRoots) {
        missing += (missing.empty() ? "\"" : ", \"") + path + "\"";
    }
    if (!KsRunSucceeded(verdict) && FRefusal.empty() && roots > 0 && FRootsMissing == roots) {
        // Nothing else stopped it: its alert and trace name the roots, as its report does.
        KeepRefusal("Roots", "every root is missing: " + missing, 0, Format(kRootsMissingText, missing));
    }
    // What the run's failure alert adds: the server's refusal or the reason the kernel gave the
    // run up, and the doubt on the pass phrase.
    std::string failed = FailedRunText(Mode);
    if (!FRefusal.empty()) {
        failed += " " + Format(kServerReasonText, FRefusalShown);
    }
    const std::string doubt = FSettings->PassPhraseDoubted ? std::string(" ") + kPassPhraseDoubtText : "";
    // A storage that said it is full: why the run's later files failed.
    const std::string full =
        FSettings->StorageFull()
            ? " " + Format(kServerReasonText, Format(kStorageFullText, FSettings->StorageFullReason()))
            : std::string();
    if (IsBackupMode(Mode)) {
        if (KsRunSucceeded(verdict)) {
            if (Mode == TKsEngineMode::Backup) {
                const std::string duration = DurationText(FTransactionStart, FTransactionEnd);
                const bool whole = KsRunWhole(verdict);
                // The roots it went without are named, as the host, the report and the mail name them.
                const std::string without = missing.empty() ? "" : " " + Format(kSomeRootsMissingText, missing);
                SaveRunAlert(whole ? 2 : 1,
                             Format(whole ? kBackupDoneText : kBackupDoneWithErrorsText, name, duration) + without +
                                 full);
            }
            OnBackupSucceeded.Fire(*this);
        } else {
            if (Mode == TKsEngineMode::Backup) {
                SaveRunAlert(kKsAlertError, failed + full);
            }
            OnBackupFailed.Fire(*this);
        }
    } else if (IsRestoreMode(Mode)) {
        if (KsRunSucceeded(verdict)) {
            if (Mode == TKsEngineMode::Restore) {
                const bool whole = KsRunWhole(verdict);
                SaveRunAlert(whole ? 2 : 1, Format(whole ? kRestoreDoneText : kRestoreDoneWithErrorsText, name) + doubt);
            }
            OnRestoreSucceeded.Fire(*this);
        } else {
            if (Mode == TKsEngineMode::Restore) {
                SaveRunAlert(kKsAlertError, failed + doubt);
            }
            OnRestoreFailed.Fire(*this);
        }
    } else if (KsRunSucceeded(verdict)) {
        SaveRunAlert(2, Format(kClearDoneText, name));
        OnClearSucceeded.Fire(*this);
    } else {
        SaveRunAlert(kKsAlertError, failed);
        OnClearFailed.Fire(*this);
    }
}

void TKsBaseBackupClient::SaveRunAlert(int32_t Level, const std::string& Text)
{
    if (FSettings->Params.SaveAlerts) {
        SaveAlert(KsFixedText(FSettings->UserSettings.AlertName), Level, Text, -1);
    }
}

void TKsBaseBackupClient::Prepare()
{
    Trace("Prepare");
    if (!FMainSocket) {
        FMainSocket = NewRunSocket(*FSettings);
    }
    TKsUserSettings& user = FSettings->UserSettings;
    std::error_code error;
    const std::string folder = KsFixedText(user.WorkFolder);
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) {
        const std::string temporary = GetTempDir();
        std::memset(user.WorkFolder, 0, sizeof user.WorkFolder);
        std::memcpy(user.WorkFolder, temporary.data(), std::min(temporary.size(), sizeof user.WorkFolder - 1));
    }
}

void TKsBaseBackupClient::ReleaseMainSocket()
{
    Trace("ReleaseMainSocket");
    if (FMainSocket) {
        try {
            FMainSocket->Disconnect();
        } catch (...) {
            // A socket that will not close cleanly is freed all the same.
        }
        FMainSocket.reset();
    }
}

TKsBaseClientSocket& TKsBaseBackupClient::ConnectedMainSocket()
{
    if (!FMainSocket) {
        FMainSocket = NewRunSocket(*FSettings);
    }
    FMainSocket->EnsureConnected();
    return *FMainSocket;
}

template <typename TExchange>
auto TKsBaseBackupClient::MainExchangeWithRoom(TExchange&& Exchange)
{
    TKsLimitWait limitWait = FSettings->NewLimitWait();
    return limitWait.Run([&] { return Exchange(ConnectedMainSocket().IOHandler()); },
                         [this] {
                             try {
                                 FMainSocket->DisconnectIfConnected();
                             } catch (...) {
                                 // A refused connection that will not close cleanly is gone all the same.
                             }
                         },
                         [&](uint32_t Ms) { return PauseForRoom(limitWait, Ms, "TKsBaseBackupClient"); });
}

bool TKsBaseBackupClient::PauseForRoom(const TKsLimitWait& Wait, uint32_t Ms, const char* Who, TKsRunWait For)
{
    FSettings->TellLimitWait(Wait, Ms, Who, For);
    if (!QueryContinue(nullptr, FCurrentMode)) {
        TraceLine(Format("%s: the wait for %s was stopped by the host", Who,
                         For == TKsRunWait::Backup ? "the backup" : "a place"));
        return false;
    }
    return TKsLimitWait::Sleep(Ms);
}

std::unique_ptr<TKsLocalListMakerThread> TKsBaseBackupClient::NewLocalListMakerThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsLocalListMakerThread>(*FSettings, FSessionID, Root, Mode);
}

std::unique_ptr<TKsBackupThread> TKsBaseBackupClient::NewBackupThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsBackupThread>(*FSettings, FSessionID, Root, Mode);
}

std::unique_ptr<TKsRemoteThread> TKsBaseBackupClient::NewRemoteThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsRemoteThread>(*FSettings, FSessionID, Root, Mode);
}

std::unique_ptr<TKsRestoreThread> TKsBaseBackupClient::NewRestoreThread(TRoot Root, uint8_t Mode)
{
    return std::make_unique<TKsRestoreThread>(*FSettings, FSessionID, Root, Mode);
}

std::unique_ptr<TKsWatchDogThread> TKsBaseBackupClient::NewWatchDogThread(int32_t Period)
{
    return std::make_unique<TKsWatchDogThread>(*FSettings, Period, FSessionID);
}

bool TKsBaseBackupClient::TestConnection()
{
    Trace("TestConnection");
    OnTestConnectionStart.Fire(*this);
    // A probe refused for a connection limit comes back at once: the run waits for a place
    // within its own bound, not the gateway's.
    TKsConnectionSettings probe = FSettings->ConnectionSettings;
    probe.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
    TKsLimitWait limitWait = FSettings->NewLimitWait();
    for (;;) {
        TraceExternal("liblinkgate.so", "ksbTestConnection");
        if (Succeeded(KsWatched(FSettings->ReplyWaitMs(), [&] { return ksbTestConnection(probe); }))) {
            break;
        }
        // The gateway's reason (a connection limit named, a server that cannot be reached),
        // read on this thread right after the request.
        char reason[1024] = {};
        ksbGetLastFailureText(reason, sizeof reason);
        if (TKsLimitWait::IsLimitRefusalText(reason)) {
            const uint32_t pause = limitWait.NextPause(reason);
            if (pause > 0 && PauseForRoom(limitWait, pause, "TestConnection")) {
                continue;
            }
        }
        if (reason[0] != '\0') {
            KeepRefusal("TestConnection", reason, 0, Format(kServerUnreachedText, reason));
        }
        return false;
    }
    OnConnectionTested.Fire(*this, FSettings->ConnectionSettings);
    return true;
}

bool TKsBaseBackupClient::StartSession(TKsEngineMode Mode, TKsOpenSessionResult& Result)
{
    Trace("StartSession");
    OnSessionStart.Fire(*this);
    const TKsExecuteParams& params = FSettings->ExecuteParams;
    FSessionID = params.SessionResult.SessionID;
    // Never kKsSessionNoReport: every run, the queued backup and the manual restore too,
    // leaves its operation a report the administrator can read.
    uint32_t options = kKsSessionForBackup;
    if (params.ExtraSessionOption != 0) {
        options |= kKsSessionExtraOption;
    }
    bool success = true;
    if (FSessionID == -1) {
        const TKsUserSettings& user = FSettings->UserSettings;
        TKsOpenSessionSettings request{};
        TraceExternal("liblinkgate.so", "ksbInitOpenSessionSettings");
        ksbInitOpenSessionSettings(&request, KsFixedText(user.UserName).c_str(), KsFixedText(user.Password).c_str(),
                                   BackupID(), static_cast<int32_t>(options));
        // A login refused for a limit comes back at once: the run waits for a place within its
        // own bound, not the gateway's. No other thread of the run uses the settings yet.
        TKsConnectionSettings& connection = FSettings->ConnectionSettings;
        TKsLimitWait limitWait = FSettings->NewLimitWait();
        for (;;) {
            // The server dates the run and measures the session's clock offset by this reading:
            // read anew at each try, so that a run that waited for a place is dated from when it
            // ran and the wait does not count as the clock's error.
            request.UserDateTime = LocalNowSeconds();
            Result = TKsOpenSessionResult{};
            TKsConnectionSettings login = connection;
            login.Flags |= KSB_FLAG_CALLER_WAITS_FOR_ROOM;
            TraceExternal("liblinkgate.so", "ksbOpenSessionEx");
            KsWatched(FSettings->ReplyWaitMs(), [&] { return ksbOpenSessionEx(&Result, &login, request); });
            login.Flags =
                (login.Flags & ~KSB_FLAG_CALLER_WAITS_FOR_ROOM) | (connection.Flags & KSB_FLAG_CALLER_WAITS_FOR_ROOM);
            connection = login;
            success = Result.Success != 0;
            FSessionID = success ? Result.SessionID : -1;
            if (success) {
                FSettings->DateFrame = TKsClientDateFrame::OfLoginReading(request.UserDateTime);
                break;
            }
            // Read on this thread right after the request, as the gateway keeps it.
            char reason[1024] = {};
            ksbGetLastFailureText(reason, sizeof reason);
            if (TKsLimitWait::IsLimitRefusal(EKsProtocolError(Result.ErrorCode, reason))) {
                const uint32_t pause = limitWait.NextPause(reason);
                if (pause > 0 && PauseForRoom(limitWait, pause, "StartSession")) {
                    continue;
                }
            }
            KeepRefusal("StartSession", reason, Result.ErrorCode);
            FRefusalShown = Format(kSessionRefusedText, FRefusal);
            if (Result.ErrorCode == kNotOwnedCode) {
                TellRefusedRun(Mode);
            }
            break;
        }
    } else {
        Result = params.SessionResult;
        // The host logged in a moment ago, at the zone's offset of now, unless its clock
        // changed in between.
        FSettings->DateFrame = TKsClientDateFrame::OfNow();
    }
    if (success) {
        OnSessionOpened.Fire(*this);
    }
    return success;
}

void TKsBaseBackupClient::TellRefusedRun(TKsEngineMode Mode)
{
    Trace("TellRefusedRun");
    const TKsUserSettings& user = FSettings->UserSettings;
    TKsOpenSessionSettings request{};
    ksbInitOpenSessionSettings(&request, KsFixedText(user.UserName).c_str(), KsFixedText(user.Password).c_str(), -1,
                               0);
    TKsOpenSessionResult own{};
    const int watchMs = FSettings->ReplyWaitMs();
    TraceExternal("liblinkgate.so", "ksbOpenSessionEx");
    KsWatched(watchMs, [&] { return ksbOpenSessionEx(&own, &FSettings->ConnectionSettings, request); });
    if (own.Success == 0) {
        return;
    }
    TraceExternal("liblinkgate.so", "ksbFlushEventLog");
    KsWatched(watchMs, [&] {
        return ksbFlushEventLog(FSettings->ConnectionSettings, own.SessionID, BackupID(), "", FlushClassOf(Mode));
    });
    KsWatched(watchMs, [&] { return ksbCloseSession(FSettings->ConnectionSettings, own.SessionID); });
    ksbGracefullyDisconnectSockets(FSettings->ConnectionSettings, own.SessionID);
}

void TKsBaseBackupClient::TellRunGivenUp()
{
    Trace("TellRunGivenUp");
    if (FRefusal.empty()) {
        return;
    }
    // The exchange that failed may have left anything on the run's connection: the reason goes
    // on a fresh one. A refusal the server made itself is recorded by the server, which prefers
    // it to this text.
    ReleaseMainSocket();
    if (!SendClientEvent(ceRunGivenUp, FRefusal)) {
        TraceLine(Format("TKsBaseBackupClient.TellRunGivenUp: \"%s\" could not be told", FRefusal));
    }
}

void TKsBaseBackupClient::EndRun(TKsEngineMode Mode)
{
    Trace("EndRun");
    if (FSessionID < 0) {
        return;
    }
    TraceExternal("liblinkgate.so", "ksbFlushEventLog");
    KsWatched(FSettings->ReplyWaitMs(), [&] {
        return ksbFlushEventLog(FSettings->ConnectionSettings, FSessionID, BackupID(),
                                KsFixedText(FSettings->BackupInfos.Name).c_str(), FlushClassOf(Mode));
    });
    if (FWatchDog) {
        StopWatchDog();
    }
    if (FSettings->ExecuteParams.SessionResult.SessionID == -1) {
        StopSession();
    }
}

void TKsBaseBackupClient::StopSession()
{
    Trace("StopSession");
    TraceExternal("liblinkgate.so", "ksbCloseSession");
    KsWatched(FSettings->ReplyWaitMs(), [&] { return ksbCloseSession(FSettings->ConnectionSettings, FSessionID); });
    FSessionID = -1;
}

bool TKsBaseBackupClient::CheckProtocol(int64_t ProtocolVersion)
{
    Trace("CheckProtocol");
    OnCheckProtocolStart.Fire(*this);
    if (!LoadNetworkInformation()) {
        return false;
    }
    FProtocolChecked = true;
    if (!CheckKernelProtocol(ProtocolVersion)) {
        return false;
    }
    OnCheckProtocolDone.Fire(*this);
    return true;
}

bool TKsBaseBackupClient::LoadNetworkInformation()
{
    Trace("LoadNetworkInformation");
    TraceExternal("liblinkgate.so", "ksbGetNetworkInformation");
    if (!Succeeded(KsWatched(FSettings->ReplyWaitMs(), [&] {
            return ksbGetNetworkInformation(FSettings->ConnectionSettings, FSessionID, &FNetworkInfos);
        }))) {
        return false;
    }
    OnNetworkInformation.Fire(*this, FNetworkInfos);
    return true;
}

void TKsBaseBackupClient::StartWatchDog(int32_t SessionAutoCloseInterval)
{
    Trace("StartWatchDog");
    FWatchDog = NewWatchDogThread(WatchDogPeriod(SessionAutoCloseInterval));
    if (!FWatchDog) {
        throw EKsException("TKsBaseBackupClient.StartWatchDog: the watchdog class made no thread");
    }
    FWatchDog->Start();
    OnWatchDogStarted.Fire(*this);
}

void TKsBaseBackupClient::StopWatchDog()
{
    Trace("StopWatchDog");
    if (!FWatchDog) {
        return;
    }
    TScopeExit release([&] {
        FWatchDog.reset();
        OnWatchDogStopped.Fire(*this);
    });
    FWatchDog->Wake();
    // An echo waiting for room under the server's connection limit is of no use any more.
    if (const pid_t thread = FWatchDog->SystemThreadID(); thread != 0) {
        ksbAbortThreadRequests(thread);
    }
    FWatchDog->WaitFor();
}

bool TKsBaseBackupClient::SendClientEvent(int32_t Class, const std::string& Content)
{
    if (!FMainSocket) {
        FMainSocket = NewRunSocket(*FSettings);
    }
    try {
        TKsLimitWait limitWait = FSettings->NewLimitWait();
        NotifyClientEvent(*FMainSocket, FSessionID, Class, Content, limitWait, [&](uint32_t Ms) {
            return PauseForRoom(limitWait, Ms, "TKsBaseBackupClient.SendClientEvent");
        });
        return true;
    } catch (...) {
        TraceFailure("SendClientEvent");
        return false;
    }
}

void TKsBaseBackupClient::SendClientInformation()
{
    Trace("SendClientInformation");
    const std::vector<std::string> texts = ClientInformationTexts();
    for (size_t index = 0; index < texts.size(); ++index) {
        // One that could not be sent (its connection refused past the wait for room, or lost)
        // leaves the others unsent: each would wait the same way.
        if (!texts[index].empty() && !SendClientEvent(ceUserName + static_cast<int32_t>(index), texts[index])) {
            break;
        }
    }
}

void TKsBaseBackupClient::LoadBackupPrograms()
{
    Trace("LoadBackupPrograms");
    // The computer's own settings may refuse what the server asks it to run: then no program
    // of the list runs, and the operation goes on without them.
    if (FSettings->ExecuteParams.LocalSettings.RefuseServerPrograms != 0) {
        Trace("LoadBackupPrograms: the server's programs are refused by the local settings");
        return;
    }
    try {
        std::vector<TKsBackupProgramStruct> records;
        KsWatched(FSettings->ReplyWaitMs(), [&] {
            return GetBackupProgramsList(FSettings->ConnectionSettings, records, BackupID(), FSessionID);
        });
        for (const TKsBackupProgramStruct& record : records) {
            TKsProgramToLaunch program;
            program.Path = ExpandText(KsFixedText(record.PathName));
            program.Parameters = ExpandText(KsFixedText(record.Parameters));
            program.Options = ProgramOptionsOf(record.Options);
            program.RunWhen = record.Class <= kKsRunAfterChecked ? static_cast<uint8_t>(record.Class) : kKsRunBefore;
            program.ExpectedExitCode = static_cast<int32_t>(record.ReturnCode);
            program.Order = record.OrderID;
            FPrograms->AddProgram(std::move(program));
        }
    } catch (...) {
        // A list that cannot be read leaves no program to run.
        TraceFailure("TKsBaseBackupClient.LoadBackupPrograms");
    }
}

bool TKsBaseBackupClient::RunProgramsBefore()
{
    Trace("RunProgramsBefore");
    if (FPrograms->CountPrograms(FCurrentMode, kKsPhaseBefore, true) == 0) {
        return true;
    }
    OnProgramsBeforeStart.Fire(*this, FCurrentMode);
    const bool report = FSettings->Params.ReportEvents;
    // The outcome is told however the programs end; one that raised counts as a success
    // for the events, and its error goes on to the caller.
    bool success = true;
    TScopeExit done([&] {
        if (report) {
            SendClientEvent(success ? ceProgramsBeforeSucceeded : ceProgramsBeforeFailed, "");
        }
        OnProgramsBeforeDone.Fire(*this, success, FCurrentMode);
    });
    success = FPrograms->RunBefore(FCurrentMode, [&](const TKsProgramToLaunch& Program) {
        OnProgramStart.Fire(*this, Program.Path, Program.Parameters);
        if (report) {
            SendClientEvent(ceProgramBefore, ProgramText(Program));
        }
    });
    return success;
}

bool TKsBaseBackupClient::RunProgramsAfter(bool RunResult)
{
    Trace("RunProgramsAfter");
    if (FPrograms->CountPrograms(FCurrentMode, kKsPhaseAfter, RunResult) == 0) {
        return true;
    }
    OnProgramsAfterStart.Fire(*this, FCurrentMode);
    const bool report = FSettings->Params.ReportEvents;
    // The outcome is told however the programs end; one that raised counts as a success
    // for the events, and its error goes on to the caller.
    bool success = true;
    TScopeExit done([&] {
        if (report) {
            SendClientEvent(success ? ceProgramsAfterSucceeded : ceProgramsAfterFailed, "");
        }
        OnProgramsAfterDone.Fire(*this, success, FCurrentMode);
    });
    success = FPrograms->RunAfter(FCurrentMode, RunResult, [&](const TKsProgramToLaunch& Program) {
        OnProgramStart.Fire(*this, Program.Path, Program.Parameters);
        if (report) {
            SendClientEvent(ceProgramAfter, ProgramText(Program));
        }
    });
    return success;
}

bool TKsBaseBackupClient::LoadServerInformation(TKsEngineMode Mode)
{
    Trace("LoadServerInformation");
    OnServerInfoStart.Fire(*this);
    const TKsConnectionSettings& connection = FSettings->ConnectionSettings;
    TKsBackupStruct& backup = FSettings->BackupInfos;
    TraceExternal("liblinkgate.so", "ksbGetBackupInformation");
    const int watchMs = FSettings->ReplyWaitMs();
    if (const uint32_t result = KsWatched(
            watchMs, [&] { return ksbGetBackupInformation(connection, BackupID(), &backup, FSessionID); });
        !Succeeded(result)) {
        // A backup the user has no right on is refused here.
        char reason[1024] = {};
        ksbGetLastFailureText(reason, sizeof reason);
        KeepRefusal("LoadServerInformation", reason, static_cast<uint16_t>(result & 0xFFFF));
        OnBackupInfoFailed.Fire(*this);
        return false;
    }
    OnBackupInfo.Fire(*this, backup);
    if ((backup.StorageOptions & kStorageOptionNeverRun) != 0) {
        if (Mode == TKsEngineMode::Restore) {
            KeepRefusal("LoadServerInformation", "The backup never ran: there is nothing to restore", 0,
                        kNothingToRestoreText);
            OnRestoreRefused.Fire(*this, FRefusal);
            return false;
        }
        if (Mode == TKsEngineMode::Clear) {
            KeepRefusal("LoadServerInformation", "The backup never ran: there is nothing to clear", 0,
                        kNothingToClearText);
            OnClearRefused.Fire(*this, FRefusal);
            return false;
        }
    }
    TraceExternal("liblinkgate.so", "ksbGetUserQuotas");
    KsWatched(watchMs, [&] { return ksbGetUserQuotas(connection, &FSettings->UserQuotas, -1, FSessionID); });

    TKsBackupParams& params = FSettings->Params;
    params.SaveAlerts = (FSettings->ExecuteParams.ExecFlags & KSA_EXEC_NO_ALERTS) == 0;
    params.PipelineThreads = true;
    params.Mirror = backup.Mirror;
    params.WorkFolder = KsFixedText(FSettings->UserSettings.WorkFolder);
    params.ResetArchiveBits = (backup.Options & kBackupOptionKeepArchiveBits) == 0;
    params.CompareMetadata = (backup.Options & kBackupOptionIgnoreMetadata) == 0;
    params.FollowJunctions = (backup.Options & kBackupOptionFollowJunctions) != 0;
    params.IncludeEmptyFiles = (backup.Options & kBackupOptionIncludeEmptyFiles) != 0;
    params.IncludeSystemFiles = (backup.Options & kBackupOptionIncludeSystemFiles) != 0;
    params.TrustServerHash = (backup.Options & kBackupOptionDistrustServerHash) == 0;
    params.ReportEvents = backup.ReportOptions != 0;
    params.UseShadowCopies = (backup.StorageOptions & kStorageOptionUseShadowCopies) != 0;
    params.CompareFlags = CompareFlagsOf(backup.CompareCriteria);
    if (IsClearMode(Mode)) {
        return true;
    }

    params.Roots.Clear();
    OnRootsLoadStart.Fire(*this);
    std::vector<TKsRootOfBackupStruct> roots;
    uint32_t rootsResult = 0;
    ReadGatewayList(roots, "ksbGetRootsListForBackup",
                    [&](TKsSharedMallocFunctions Memory, TKsRootOfBackupStruct** Items, int32_t* Count) {
                        rootsResult = KsWatched(watchMs, [&] {
                            return ksbGetRootsListForBackup(connection, Memory, BackupID(), Items, Count, FSessionID);
                        });
                        return rootsResult;
                    });
    if (!Succeeded(rootsResult)) {
        OnRootsLoadFailed.Fire(*this);
        return false;
    }
    if (roots.empty()) {
        return true;
    }
    OnRootsLoaded.Fire(*this);
    const bool exactPaths = PlatformPathsMatchExactly(RunPlatform(Mode, backup.Platform, backup.StorageOptions));
    for (const TKsRootOfBackupStruct& record : roots) {
        TKsRootOfBackup& root = params.Roots.Add();
        root.SetExactPaths(exactPaths);
        root.IsFile = record.Class;
        root.SetWorkFolder(params.WorkFolder);
        root.SetLocalPath(KsFixedText(record.LocalPath));
        root.SetRecursive(record.Recursive);
        root.ID = record.ID;
    }

    std::vector<TKsValidatorStruct> validators;
    uint32_t validatorsResult = 0;
    ReadGatewayList(validators, "ksbGetValidatorsList",
                    [&](TKsSharedMallocFunctions Memory, TKsValidatorStruct** Items, int32_t* Count) {
                        validatorsResult = KsWatched(watchMs, [&] {
                            return ksbGetValidatorsList(connection, Memory, BackupID(), Items, Count, FSessionID);
                        });
                        return validatorsResult;
                    });
    if (!Succeeded(validatorsResult)) {
        return false;
    }
    for (const TKsValidatorStruct& record : validators) {
        for (size_t index = 0; index < params.Roots.Count(); ++index) {
            TKsRootOfBackup& root = params.Roots[index];
            if (record.RootID <= 0 || record.RootID == root.ID) {
                AddValidator(root, record);
            }
        }
    }
    return true;
}

void TKsBaseBackupClient::AddValidator(TKsRootOfBackup& Root, const TKsValidatorStruct& Record)
{
    TKsValidators* collection = nullptr;
    switch (Record.Class) {
    case 0:
        collection = &Root.SelectValidators;
        break;
    case 1:
        collection = &Root.EncryptValidators;
        break;
    case 2:
        collection = &Root.CompressValidators;
        break;
    default:
        return;
    }
    TKsValidator& validator = collection->Add();
    if (Record.Behaviour <= 1) {
        validator.Behaviour = Record.Behaviour != 0;
    }
    validator.ID = Record.ID;
    validator.AlgoName = KsFixedText(Record.AlgoName);
    validator.IsWeak = Record.IsWeak;
    std::vector<TKsValidatorFilterStruct> filters;
    KsWatched(FSettings->ReplyWaitMs(),
              [&] { return GetValidatorFiltersList(FSettings->ConnectionSettings, filters, Record.ID, FSessionID); });
    for (const TKsValidatorFilterStruct& filter : filters) {
        const std::string text = KsFixedText(filter.FilterString);
        switch (filter.Criteria) {
        case 0:
            validator.Dates.AddCriteria(text, validator.Behaviour);
            break;
        case 1:
            validator.Sizes.AddCriteria(text, validator.Behaviour);
            break;
        case 2:
            validator.Names.AddCriteria(text, validator.Behaviour);
            break;
        default:
            break;
        }
    }
}

bool TKsBaseBackupClient::CheckAlgorithms()
{
    Trace("CheckAlgorithms");
    if (IsClearMode(RunMode()) || FSettings->Params.Roots.Count() == 0) {
        return true;
    }
    return IsBackupMode(RunMode()) ? CheckBackupAlgorithms() : CheckRestoreAlgorithms();
}

bool TKsBaseBackupClient::CheckBackupAlgorithms()
{
    OnCheckBackupAlgosStart.Fire(*this);
    bool passed = true;
    TKsRootsOfBackup& roots = FSettings->Params.Roots;
    for (size_t rootIndex = 0; passed && rootIndex < roots.Count(); ++rootIndex) {
        TKsRootOfBackup& root = roots[rootIndex];
        const std::pair<TKsValidators*, TKsAlgoKind> collections[] = {
            {&root.CompressValidators, TKsAlgoKind::Compression}, {&root.EncryptValidators, TKsAlgoKind::Encryption}};
        for (const auto& [validators, kind] : collections) {
            for (size_t index = validators->Count(); passed && index-- > 0;) {
                TKsValidator& validator = (*validators)[index];
                if (validator.AlgoName.empty()) {
                    continue;
                }
                if (const TKsAlgoAdapter* algo = FindAlgo(kind, validator.AlgoName)) {
                    validator.Algo = algo;
                    continue;
                }
                bool ignore = true;
                OnAlgorithmMissing.Fire(*this, validator.AlgoName, validator.IsWeak, ignore);
                if (validator.IsWeak && ignore) {
                    validators->Delete(index);
                } else {
                    KeepRefusal("CheckBackupAlgorithms", MissingAlgorithmText(kind, validator.AlgoName), 0,
                                MissingAlgorithmShown(kind, validator.AlgoName));
                    passed = false;
                }
            }
            if (!passed) {
                break;
            }
        }
    }
    if (passed) {
        OnCheckBackupAlgosDone.Fire(*this);
    } else {
        OnCheckBackupAlgosFailed.Fire(*this);
    }
    return passed;
}

bool TKsBaseBackupClient::CheckRestoreAlgorithms()
{
    OnCheckRestoreAlgosStart.Fire(*this);
    bool passed = true;
    try {
        for (const TKsAlgoKind kind : {TKsAlgoKind::Compression, TKsAlgoKind::Encryption}) {
            TKsAlgoInfosArray algos;
            MainExchangeWithRoom([&](TKsConnection& Handler) {
                TKsBackupStack::WriteGetAlgoListRequest(Handler, FSessionID, static_cast<int32_t>(kind), BackupID());
                TKsBackupStack::ReadGetAlgoListResponse(Handler, algos);
            });
            for (const TKsAlgoInfos& algo : algos) {
                if (!algo.Name.empty() && FindAlgo(kind, algo.Name) == nullptr) {
                    KeepRefusal("CheckRestoreAlgorithms", MissingAlgorithmText(kind, algo.Name), 0,
                                MissingAlgorithmShown(kind, algo.Name));
                    passed = false;
                }
            }
        }
    } catch (...) {
        KeepCurrentRefusal("CheckRestoreAlgorithms");
        passed = false;
    }
    if (passed) {
        OnCheckRestoreAlgosDone.Fire(*this);
    } else {
        OnCheckRestoreAlgosFailed.Fire(*this);
    }
    return passed;
}

bool TKsBaseBackupClient::TryConnectSocket()
{
    Trace("TryConnectSocket");
    try {
        ConnectedMainSocket();
        return true;
    } catch (const std::exception& error) {
        KeepCurrentRefusal("TryConnectSocket");
        OnSocketConnectFailed.Fire(*this, error);
        return false;
    }
}

bool TKsBaseBackupClient::InternalStartSession(TKsEngineMode Mode)
{
    Trace("InternalStartSession");
    try {
        if (!QueryNewSession(Mode)) {
            return false;
        }
        ConnectedMainSocket();
        return true;
    } catch (...) {
        TraceFailure("TKsBaseBackupClient.InternalStartSession");
        if (FRefusal.empty()) {
            KeepCurrentRefusal("InternalStartSession");
        }
        return false;
    }
}

bool TKsBaseBackupClient::QueryNewSession(TKsEngineMode Mode)
{
    Trace("QueryNewSession");
    OnTransactionStart.Fire(*this);
    try {
        TKsTransactionRequest request;
        request.BackupID = BackupID();
        request.Kind = TransactionKindOf(Mode);
        request.Options = 0;
        request.ClientPlatform = kKsKernelPlatform;
        bool cleared = false;
        uint8_t originalPlatform = 0;
        std::string greetings;
        // Only a start the server refused for a connection limit, which it never read, or
        // because the backup is in use, which began nothing, is sent again: an answer cut on the
        // way may follow a transaction the server began. While the run waits for its backup,
        // each refused try keeps the run's claim on it standing on the server (see
        // TKsBackupSettings::NewBackupWait).
        TKsLimitWait backupWait = FSettings->NewBackupWait();
        for (;;) {
            try {
                MainExchangeWithRoom([&](TKsConnection& Handler) {
                    TKsBackupStack::WriteStartTransactionRequest(Handler, FSessionID, request);
                    TKsBackupStack::ReadStartTransactionResponse(Handler, cleared, originalPlatform, greetings);
                });
                break;
            } catch (const EKsProtocolError& Error) {
                if (Error.Code() != kKsBackupInUseCode) {
                    throw;
                }
                const uint32_t pause = backupWait.NextPause(Error.what());
                if (pause == 0 || !PauseForRoom(backupWait, pause, "QueryNewSession", TKsRunWait::Backup)) {
                    throw;
                }
            }
        }

        TKsBackupParams& params = FSettings->Params;
        // No file of this system carries an archive attribute.
        params.UseArchiveBit = false;
        params.OriginalPlatform = RunPlatform(Mode, originalPlatform, FSettings->BackupInfos.StorageOptions);
        OnTransactionStarted.Fire(*this, greetings);
        FTransactionOpen = true;
        FTransactionStart = Now();
        return true;
    } catch (...) {
        KeepCurrentRefusal("QueryNewSession");
        OnTransactionFailed.Fire(*this, FRefusal);
        return false;
    }
}

void TKsBaseBackupClient::InternalEndSession()
{
    Trace("InternalEndSession");
    FTransactionOpen = false;
    FTransactionEnd = Now();
}

void TKsBaseBackupClient::SendEmptyCommand(const std::string& Command)
{
    TKsConnection& handler = ConnectedMainSocket().IOHandler();
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Command;
    message.Status.SessionID = FSessionID;
    TKsStackBase::WriteMessage(handler, message);
    TKsStackBase::ExpectOk(handler);
}

bool TKsBaseBackupClient::CommitTransaction()
{
    Trace("CommitTransaction");
    OnCommitStart.Fire(*this);
    try {
        SendEmptyCommand("CommitTransaction");
    } catch (...) {
        TraceFailure("TKsBaseBackupClient.CommitTransaction");
        if (!EndedByServer()) {
            // Its answer may have been lost on the way (a server that fell silent, a
            // connection cut): the alert and the host say why the run counts as failed.
            KeepCurrentRefusal("CommitTransaction");
            OnCommitFailed.Fire(*this, FRefusal);
        }
        return false;
    }
    OnCommitDone.Fire(*this);
    return true;
}

bool TKsBaseBackupClient::RollbackTransaction(bool TryCommitPartial, bool* Refused)
{
    Trace("RollbackTransaction");
    OnRollbackStart.Fire(*this);
    try {
        TKsConnection& handler = ConnectedMainSocket().IOHandler();
        TKsBackupStack::WriteRollbackTransactionRequest(handler, FSessionID, TryCommitPartial);
        TKsStackBase::ExpectOk(handler);
    } catch (const EKsNetworkError&) {
        TraceFailure("TKsBaseBackupClient.RollbackTransaction");
        OnRollbackFailed.Fire(*this);
        return false;
    } catch (...) {
        // The server answered, but not OK.
        TraceFailure("TKsBaseBackupClient.RollbackTransaction");
        if (EndedByServer()) {
            return false;
        }
        if (Refused != nullptr) {
            *Refused = true;
        }
        OnRollbackFailed.Fire(*this);
        return false;
    }
    OnRollbackDone.Fire(*this);
    return true;
}

bool TKsBaseBackupClient::EndFailedRestore()
{
    Trace("EndFailedRestore");
    // The server ends a restore alike for both commands, but records a rollback as failed (the
    // operation's end and its report) where TerminateTransaction records it as completed. A
    // server that will not roll a restore back still has the transaction ended.
    bool refused = false;
    if (RollbackTransaction(false, &refused)) {
        return true;
    }
    return refused && TerminateTransaction();
}

bool TKsBaseBackupClient::TerminateTransaction()
{
    Trace("TerminateTransaction");
    OnTerminateStart.Fire(*this);
    try {
        SendEmptyCommand("TerminateTransaction");
    } catch (...) {
        TraceFailure("TKsBaseBackupClient.TerminateTransaction");
        if (!EndedByServer()) {
            OnTerminateFailed.Fire(*this);
        }
        return false;
    }
    OnTerminateDone.Fire(*this);
    return true;
}

bool TKsBaseBackupClient::EndedByServer()
{
    try {
        throw;
    } catch (const std::exception& E) {
        return FSettings->NoteTransactionEnded(E);
    } catch (...) {
        return false;
    }
}

void TKsBaseBackupClient::TellTransactionEnded()
{
    if (!FSettings->TransactionEnded() || FTransactionEndTold) {
        return;
    }
    FTransactionEndTold = true;
    const std::string reason = FSettings->TransactionEndedReason();
    KeepRefusal("Transaction", reason, static_cast<uint16_t>(kKsTransactionEndedByServer));
    OnTransactionEnded.Fire(*this, reason);
}

void TKsBaseBackupClient::SetCurrentRoot(const TKsRootOfBackup& Root)
{
    Trace("SetCurrentRoot");
    TKsConnection& handler = ConnectedMainSocket().IOHandler();
    TKsBackupStack::WriteSetCurrentRootRequest(handler, FSessionID, Root.ID);
    TKsStackBase::ExpectOk(handler);
}

void TKsBaseBackupClient::DeleteFiles(const TKsFileToDeleteArray& Files)
{
    Trace("DeleteFiles");
    TKsConnection& handler = ConnectedMainSocket().IOHandler();
    TKsBackupStack::WriteDeleteFileRequest(handler, FSessionID, Files);
    TKsStackBase::ExpectOk(handler);
}

bool TKsBaseBackupClient::InternalClear()
{
    Trace("InternalClear");
    try {
        SendEmptyCommand("InitBackup");
        return true;
    } catch (...) {
        KeepCurrentRefusal("InternalClear");
        return false;
    }
}
