#pragma once
// The engine of one kernel run: one backup, restore, clear or session-only operation of one
// backup against the server. The kernel's export builds one engine (in fact the callback
// layer's subclass, which turns the events into the host's callbacks), calls Execute once on
// the caller's thread and frees it.
//
// Session-level requests (connection test, session, watchdog, backup information, roots,
// validators, quotas, programs, network information, event-log flush) go through the gateway
// library's exports with the settings' connection record; the transaction's commands go over
// the engine's own main socket. Every worker thread opens its own socket to the same server.
//
// What a run does is its engine mode (ksEngineModes.h).
//
// The engine's own fields are written by the thread that runs Execute only; the workers read
// the settings and report through their own events (ksEngineThreads.h).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentcore.h"
#include "ksBackupSettings.h"
#include "ksBaseSockets.h"
#include "ksClock.h"
#include "ksEngineEvents.h"
#include "ksEngineModes.h"
#include "ksEngineThreads.h"
#include "ksProgramsManager.h"
#include "ksScopeExit.h"

class TKsPrivileges;

// The platform the kernel announces to the server, and its side of every file-version codec
// call: Unix.
inline constexpr uint8_t kKsKernelPlatform = 2;

class TKsBaseBackupClient {
public:
    using TSender = TKsBaseBackupClient&;
    using TRoot = TKsRootOfBackup*;

    // Copies Params (the host's execute record) into the run's settings. Alerts are saved
    // unless Params.ExecFlags has bit 1.
    explicit TKsBaseBackupClient(const TKsExecuteParams& Params);
    // Frees every worker still referenced (each is asked to stop and waited for).
    virtual ~TKsBaseBackupClient();
    TKsBaseBackupClient(const TKsBaseBackupClient&) = delete;
    TKsBaseBackupClient& operator=(const TKsBaseBackupClient&) = delete;

    // Runs the operation of Mode (a TKsEngineMode's byte) and answers whether it succeeded. A
    // byte outside the modes answers false without touching the server. The backup and
    // restore modes need the backup and restore rights; without them the run ends before any
    // connection. Errors of the steps are
    // reported through the events and the result; an error outside them (a worker's wait)
    // propagates after the clean-up of the run.
    bool Execute(uint8_t Mode);

    TKsBackupSettings& Settings() { return *FSettings; }
    TKsRestoreSettings& RestoreSettings() { return *FRestoreSettings; }
    TKsProgramsManager& Programs() { return *FPrograms; }
    const TKsNetworkInfosStruct& NetworkInfos() const { return FNetworkInfos; }
    bool ProtocolChecked() const { return FProtocolChecked; }
    // The byte of the run's TKsEngineMode; 0 outside a run.
    uint8_t CurrentMode() const { return FCurrentMode; }
    int64_t SessionID() const { return FSessionID; }
    bool TransactionOpen() const { return FTransactionOpen; }
    TDateTime TransactionStart() const { return FTransactionStart; }
    TDateTime TransactionEnd() const { return FTransactionEnd; }
    // The watchdog while it runs, else null.
    TKsWatchDogThread* WatchDog() const { return FWatchDog.get(); }
    // The layer that grants the rights of modes 1 to 4 (the system's unless set); not owned.
    void SetPrivileges(TKsPrivileges& Privileges) { FPrivileges = &Privileges; }

    // Milliseconds of each wait for a worker thread.
    int32_t WaitStep = 120;

    // ---- Events, on the thread of Execute (the sender first) ----
    // A validator's module is not in the kernel: Name, Optional, Ignore (true on entry). For
    // an optional validator, Ignore left true drops it and the run goes on.
    TKsEventField<TSender, const std::string&, bool, bool&> OnAlgorithmMissing;
    TKsEventField<TSender> OnBackupFailed;
    // Between the waits of the root loops: Root or null, Mode, Continue (true on entry); false
    // cancels the root and the run.
    TKsEventField<TSender, TRoot, uint8_t, bool&> OnQueryContinue;
    TKsEventField<TSender> OnBackupSucceeded;
    TKsEventField<TSender> OnServerInfoStart;
    TKsEventField<TSender> OnRootsLoadStart;
    TKsEventField<TSender, const TKsConnectionSettings&> OnConnectionFailed;
    TKsEventField<TSender> OnCheckBackupAlgosStart;
    TKsEventField<TSender> OnCheckBackupAlgosFailed;
    TKsEventField<TSender> OnCheckBackupAlgosDone;
    TKsEventField<TSender> OnCheckProtocolStart;
    TKsEventField<TSender> OnCheckRestoreAlgosStart;
    TKsEventField<TSender> OnCheckRestoreAlgosFailed;
    TKsEventField<TSender> OnCheckRestoreAlgosDone;
    TKsEventField<TSender> OnClearFailed;
    TKsEventField<TSender> OnClearSucceeded;
    TKsEventField<TSender> OnCommitStart;
    TKsEventField<TSender, const std::string&> OnCommitFailed; // why
    TKsEventField<TSender> OnCommitDone;
    TKsEventField<TSender, const std::exception&> OnSocketConnectFailed;
    // The run waits for a place on the server, which refused its login or one of its
    // connections for a limit: the text says why and how long it waits at most (any thread of
    // the run; TKsBackupSettings::TellLimitWait).
    TKsEventField<TSender, const std::string&> OnLimitWait;
    TKsEventField<TSender> OnBackupInfoFailed;
    TKsEventField<TSender, const TKsBackupStruct&> OnBackupInfo;
    TKsEventField<TSender> OnRootsLoadFailed;
    TKsEventField<TSender> OnRootsLoaded;
    TKsEventField<TSender, TRoot, uint8_t> OnRootDone;
    TKsEventField<TSender> OnProtocolRejected;
    TKsEventField<TSender, const TKsNetworkInfosStruct&> OnNetworkInformation;
    TKsEventField<TSender> OnNoRootToBackup;
    TKsEventField<TSender> OnNoRootToRestore;
    TKsEventField<TSender> OnRestoreFailed;
    TKsEventField<TSender> OnRestoreSucceeded;
    TKsEventField<TSender> OnRollbackStart;
    TKsEventField<TSender> OnRollbackFailed;
    TKsEventField<TSender> OnRollbackDone;
    TKsEventField<TSender, int32_t> OnBackupRootCount;
    TKsEventField<TSender, int32_t> OnRestoreRootCount;
    TKsEventField<TSender, const TKsConnectionSettings&> OnConnectionTested;
    TKsEventField<TSender, TRoot, uint8_t> OnSetRootFailed;
    TKsEventField<TSender, TRoot, uint8_t> OnSetRootDone;
    TKsEventField<TSender> OnBackupRunStart;
    TKsEventField<TSender> OnClearRunStart;
    TKsEventField<TSender> OnRestoreRunStart;
    TKsEventField<TSender, TRoot, uint8_t> OnRootStart;
    TKsEventField<TSender> OnSessionStart;
    TKsEventField<TSender, const std::string&> OnSessionFailed; // why
    TKsEventField<TSender> OnSessionOpened;
    TKsEventField<TSender> OnTransactionStart;
    TKsEventField<TSender, const std::string&> OnTransactionFailed; // why
    // The server ended the run's transaction, for the reason given (its 537 answer's text);
    // once per run.
    TKsEventField<TSender, const std::string&> OnTransactionEnded;
    // The server's greetings text that followed the StartTransaction reply.
    TKsEventField<TSender, const std::string&> OnTransactionStarted;
    TKsEventField<TSender> OnWatchDogStarted;
    TKsEventField<TSender> OnWatchDogStopped;
    TKsEventField<TSender> OnTerminateStart;
    TKsEventField<TSender> OnTerminateFailed;
    TKsEventField<TSender> OnTerminateDone;
    TKsEventField<TSender> OnTestConnectionStart;
    TKsEventField<TSender> OnCheckProtocolDone;
    TKsEventField<TSender, TRoot, uint8_t> OnArchiveResetStart;
    TKsEventField<TSender, TRoot, uint8_t> OnArchiveResetEnd;
    TKsEventField<TSender, TRoot, const std::string&, uint8_t> OnArchiveBitReset; // Root, Name, Mode
    TKsEventField<TSender, TRoot, uint8_t> OnMirrorStart;
    TKsEventField<TSender, TRoot, uint8_t> OnMirrorEnd;
    // Root, Mode, State (1 deleted, 4 failed), Count.
    TKsEventField<TSender, TRoot, uint8_t, uint8_t, int32_t> OnMirrorBatchResult;
    TKsEventField<TSender, const TKsFileVersionItem&, TRoot, uint8_t> OnMirrorFileToDelete;
    TKsEventField<TSender, TRoot, uint8_t> OnRootUnavailable;
    TKsEventField<TSender> OnPrivilegesMissing;
    TKsEventField<TSender, bool> OnBeforeRun;              // PrivilegesNeeded
    TKsEventField<TSender, uint8_t> OnProgramsBeforeStart; // Mode
    TKsEventField<TSender, uint8_t> OnProgramsAfterStart;
    TKsEventField<TSender, bool, uint8_t> OnProgramsAfterDone; // Success, Mode
    TKsEventField<TSender, bool, uint8_t> OnProgramsBeforeDone;
    // Every program, just before it is started.
    TKsEventField<TSender, const std::string&, const std::string&> OnProgramStart; // Path, Parameters
    // A clear or a restore of a backup that never ran: why (the host hears it before its slot).
    TKsEventField<TSender, const std::string&> OnClearRefused;
    TKsEventField<TSender, const std::string&> OnRestoreRefused;
    TKsEventField<TSender, uint8_t, int64_t> OnManualVersionAdded;   // Mode, VersionID
    TKsEventField<TSender, uint8_t, int64_t> OnManualVersionMissing; // Mode, VersionID
    TKsEventField<TSender, uint8_t, int32_t> OnManualRestoreTotal;   // Mode, Total
    TKsEventField<TSender, uint8_t> OnManualRestorePrepared;
    TKsEventField<TSender, bool> OnSnapshotClosed; // Success
    TKsEventField<TSender, bool> OnSnapshotOpened;
    TKsEventField<TSender> OnSnapshotOpenStart;
    TKsEventField<TSender> OnSnapshotCloseStart;

    // Why the run failed before or at its start, as its failure alert gives it ("" when it was
    // not told why). The caller's thread.
    const std::string& Refusal() const { return FRefusal; }

protected:
    // Creates the main socket when there is none (to the connection record's Host and Port,
    // through the channel cipher of its key), and puts the system's temporary folder in place
    // of a work folder that does not exist.
    virtual void Prepare();
    // Disconnects (errors ignored) and frees the main socket.
    virtual void ReleaseMainSocket();

    // The workers, made through these so that a subclass makes its own kinds.
    virtual std::unique_ptr<TKsLocalListMakerThread> NewLocalListMakerThread(TRoot Root, uint8_t Mode);
    virtual std::unique_ptr<TKsBackupThread> NewBackupThread(TRoot Root, uint8_t Mode);
    virtual std::unique_ptr<TKsRemoteThread> NewRemoteThread(TRoot Root, uint8_t Mode);
    virtual std::unique_ptr<TKsRestoreThread> NewRestoreThread(TRoot Root, uint8_t Mode);
    virtual std::unique_ptr<TKsWatchDogThread> NewWatchDogThread(int32_t Period);

    // ---- The workers of a root (ksEngineWorkers.cpp) ----
    // Only the thread that runs Execute calls these. A worker is made suspended, of the run's
    // mode, through its factory; a factory that makes none raises EKsException. A worker of the
    // same kind still kept from before is stopped first.
    TKsLocalListMakerThread& CreateLocalListGen(TRoot Root);
    // Its list maker is the one kept now (null when none).
    TKsRemoteThread& CreateRemoteThread(TRoot Root);
    // Its remote thread is the one kept now (null when none).
    TKsBackupThread& CreatePutterThread(TRoot Root);
    // Count senders (at least one) of Root in one crew, as CreatePutterThread makes one; the
    // first is PutterThread().
    void CreatePutterThreads(TRoot Root, int Count);
    TKsRestoreThread& CreateRestoreThread(TKsRestoreRoot& RestoreRoot);
    // Count restore threads (at least one) of RestoreRoot in one crew, as CreateRestoreThread
    // makes one; the first is RestoreThread().
    void CreateRestoreThreads(TKsRestoreRoot& RestoreRoot, int Count);

    // Create..., hand the worker what it works on, start it.
    void StartLocalListGen(TRoot Root);
    // RestoreRoot is null in a backup; the worker keeps a copy of Params.
    void StartRemoteThread(TRoot Root, TKsRestoreRoot* RestoreRoot, const TKsVersionsListParams& Params);
    void StartPutterThread(TRoot Root);
    void StartPutterThreads(TRoot Root, int Count);
    void StartRestoreThread(TKsRestoreRoot& RestoreRoot);
    void StartRestoreThreads(TKsRestoreRoot& RestoreRoot, int Count);

    // When the worker exists: asks it to end and shuts its socket down (a read blocked on the
    // server returns at once), waits until its body has ended, frees it and forgets it, also
    // when something raises on the way. The worker's return value; 0 when there was none.
    int32_t StopLocalListGen();
    int32_t StopRemoteThread();
    // Every sender; the first non-zero return value of them.
    int32_t StopPutterThread();
    // Every restore thread; the first non-zero return value of them.
    int32_t StopRestoreThread();
    // Stops every worker still kept (each as above, errors ignored): before each root, and
    // when the engine is freed.
    void StopAllWorkers();

    // One wait for a worker of up to WaitStep milliseconds: true when it has finished (at once
    // when it finished before) or when there is no worker; false when the step ran out. A
    // worker that finished with a non-zero return value raises EKsException "Thread terminated
    // abnormally, exited with error code %d.".
    bool WaitForWorker(TKsBaseBackupClientThread* Thread);
    // WaitStep in milliseconds, at least 1, so that the wait loops never spin.
    uint32_t WaitStepMs() const;
    // The same for every restore thread: true once all have finished; only then does one that
    // finished with a non-zero return value raise, so that none is stopped amid a file because
    // another failed one.
    bool WaitForRestoreThreads();
    // Every restore thread has ended, one of them with a non-zero return value: a thread
    // still at work is never cut short by another's failure.
    bool RestoreThreadsFailed() const;
    // One wait for the senders: true once all have finished (or there is none); a sender that
    // finished with a non-zero return value raises as WaitForWorker does, at once: a sender
    // ends so only when the root's sending must stop (hard quota, transaction lost).
    bool WaitForPutterThreads();
    // A sender has set a non-zero return value (it may still be running).
    bool PutterThreadsFailed() const;
    // Every sender finished with return value 0; false when there is none.
    bool PutterThreadsSucceeded() const;
    // The worker exists and has set a non-zero return value (it may still be running).
    static bool WorkerFailed(const TKsBaseBackupClientThread* Thread);
    // Finished (its body ended or a stop was asked) with return value 0.
    static bool WorkerSucceeded(const TKsBaseBackupClientThread* Thread);

    // The workers kept now (null when none).
    TKsLocalListMakerThread* LocalListMaker() const { return FLocalListMaker.get(); }
    TKsRemoteThread* RemoteThread() const { return FRemote.get(); }
    // The first sender of the crew kept now.
    TKsBackupThread* PutterThread() const { return FPutters.empty() ? nullptr : FPutters.front().get(); }
    // The first restore thread of the crew kept now.
    TKsRestoreThread* RestoreThread() const { return FRestores.empty() ? nullptr : FRestores.front().get(); }
    // The restore threads of a root restore's crew on a machine of Cores cores: three for
    // every four cores, at most kMaxRestoreThreads, and never fewer than 2, so that one file's
    // transfer overlaps another's writing even on two cores. Each thread of a file of several
    // blocks has its receiver beside it, so three in four leaves the server and the
    // receivers room; on 8 cores, 6 threads restored 1 GiB of mixed files 38% faster than 3.
    // Each thread holds up to three blocks (about 30 MiB at 10 MiB blocks).
    static int RestoreCrewSize();
    static int RestoreCrewSizeOf(unsigned Cores);
    static constexpr int kMaxRestoreThreads = 6;
    // The senders of a backed-up root: SenderThreads of the execute record's local settings
    // when set, at most kMaxSenderThreads; else one per core of the machine, at most
    // kDefaultSenderThreads. One sender sends the files one after the other, as a single
    // connection must. The default stops at 4: past that, the server's side of one session
    // (its catalog work takes turns) makes more senders slower for small files, not faster.
    int SenderCrewSize() const;
    static int SenderCrewSizeOf(uint8_t SenderThreads, unsigned Cores);
    static constexpr int kDefaultSenderThreads = 4;
    static constexpr int kMaxSenderThreads = 32;

    // The work of the modes inside the open transaction: the roots' backup (1, 2) and
    // restore (3, 4; ksRestoreRuns.cpp), with the shadow copies of a backup around it.
    // The backup (ksRootRuns.cpp): each root in turn; false when there is no root, when the
    // host cancelled (client event 23 when events are on), when the server's versions of a root
    // could not be listed (the run stops there: nothing is sent or deleted on the strength of a
    // list it does not have), when a root failed and the backup's Options carry
    // kBackupOptionStopAtFailedRoot, or when every root was missing (KsRunVerdict), whatever
    // those Options say. A root that failed otherwise leaves the result true: its failures are
    // in its counters.
    virtual bool InternalBackup(TKsEngineMode Mode);
    // The restore (ksRestoreRuns.cpp): each root in turn; false when there is no root, when the
    // host cancelled, or when a root failed, a file of it that could not be restored included
    // (after the other roots, unless the backup's Options carry kBackupOptionStopAtFailedRoot):
    // a restore that left a file behind did not succeed.
    virtual bool InternalRestore(TKsEngineMode Mode);
    // Modes 1 and 2, when the backup asks for them: snapshots of the volumes of all roots
    // through the snapshot provider; client events 19 to 22 say what went wrong, whatever
    // ReportEvents says.
    virtual void OpenSnapshots();
    virtual void CloseSnapshots();

    // ---- The backup of one root (ksRootRuns.cpp) ----
    // Backs up Root with its workers and mirrors to the server what is gone locally; false
    // when the root failed (missing, a worker failed, anything raised). Cancelled: the host
    // answered OnQueryContinue with false. A root the server refuses to select is passed over
    // without failing (OnSetRootFailed).
    bool BackupRoot(TKsRootOfBackup& Root, bool& Cancelled);
    // Client event 5 (whatever ReportEvents says: the server counts it as an error), then
    // OnRootUnavailable.
    void RootUnavailable(TKsRootOfBackup& Root);
    // Tells the server, on the run's own connection, each failed file of Root that its
    // worker could not tell (TKsRootOfBackup::UntoldFailures), and empties that list.
    void TellUntoldFailures(TKsRootOfBackup& Root);
    // Deletes on the server, in DeleteFile batches of 30, the versions still in Root's
    // server-version queue: the files gone here. A version in the failed list, or below a
    // failed folder, still exists and is kept. A failed batch counts its files as failures.
    // Only after a root whose walk, comparison and sending all ran to their end.
    void MirrorizeRootOnServerAfterBackup(TKsRootOfBackup& Root);

    // ---- Restores (ksRestoreRuns.cpp) ----
    // Mode 3: the execute record's restore options on every restore root, then each selected
    // root. False when one was cancelled (client event 23), or failed with the backup's
    // Options kBackupOptionStopAtFailedRoot.
    bool RestoreWholeRoots();
    // Mode 4: the execute record's entries turned into the restore roots' version lists
    // (DownloadFileMetadatas per version), then each restore root holding versions.
    bool RestoreChosenVersions(TKsEngineMode Mode);
    // The remote thread and the restore threads of RestoreRoot (a crew of RestoreCrewSize),
    // waited for in steps while the host lets the run go on. False when a worker failed (a
    // failed file included: its failure is counted, the run goes on with the next root). A
    // root that cannot be set on the server is skipped, true.
    bool RestoreRoot(TKsRestoreRoot& RestoreRoot, bool& Cancelled);
    // The restore thread alone over the version list; true when it ended with 0.
    bool ManualRestoreRoot(TKsRestoreRoot& RestoreRoot, bool& Cancelled);
    // No file here carries an archive attribute: clears nothing and fires nothing.
    void ResetArchAttr(TKsRestoreRoot& RestoreRoot);
    // The version record of VersionID on the main socket; false when the server has none.
    bool DownloadFileMetadatas(int64_t VersionID, TKsFileVersionItem& Item);

    // ---- The steps of a run, in their order ----
    bool InternalExecute(TKsEngineMode Mode);
    bool TestConnection();
    bool StartSession(TKsEngineMode Mode, TKsOpenSessionResult& Result);
    // The server refused the run's session on the backup to this user (no right on it): a
    // session of the user alone tells it the run's kind, so that it records the run as
    // refused. Nothing is said when that fails.
    void TellRefusedRun(TKsEngineMode Mode);
    // The kernel gives the run up before its transaction began (FRefusal says why; nothing is
    // told without a reason): the server is told, on a fresh connection, so that the run's
    // record is a failed one with that reason. Never raises.
    void TellRunGivenUp();
    void EndRun(TKsEngineMode Mode);
    void StopSession();
    bool CheckProtocol(int64_t ProtocolVersion);
    bool LoadNetworkInformation();
    void StartWatchDog(int32_t SessionAutoCloseInterval);
    void StopWatchDog();
    // The client events that say who runs the backup and where (ClientInformationTexts), until
    // one cannot be sent.
    void SendClientInformation();
    // Sends a client event on the main socket; false when it could not be sent.
    bool SendClientEvent(int32_t Class, const std::string& Content);
    void LoadBackupPrograms();
    bool RunProgramsBefore();
    bool RunProgramsAfter(bool RunResult);
    bool LoadServerInformation(TKsEngineMode Mode);
    bool CheckAlgorithms();
    bool TryConnectSocket();
    bool InternalStartSession(TKsEngineMode Mode);
    bool QueryNewSession(TKsEngineMode Mode);
    void InternalEndSession();
    bool CommitTransaction();
    // Refused, when given, is set when the server answered with an error (not when the
    // exchange failed).
    bool RollbackTransaction(bool TryCommitPartial, bool* Refused = nullptr);
    bool TerminateTransaction();
    // Ends a restore that failed with RollbackTransaction (nothing kept as partial), and with
    // TerminateTransaction when the server refuses that; true when the transaction ended.
    bool EndFailedRestore();
    // Whether the exception being handled is the server's answer that it ended the run's
    // transaction (see TKsBackupSettings::NoteTransactionEnded).
    bool EndedByServer();
    // When the server ended the run's transaction: its reason becomes the run's (its alert
    // says it) and the host hears it, once.
    void TellTransactionEnded();
    bool InternalClear();
    // SetCurrentRoot with Root's server id on the main socket, OK expected; raises what failed.
    void SetCurrentRoot(const TKsRootOfBackup& Root);
    // The bracket of every root run (backup, restore, chosen versions): the workers still kept
    // stopped, OnRootStart and the root's start mark now; its end mark and OnRootDone when the
    // returned guard goes, however the run ends.
    TScopeExit<std::function<void()>> BeginRootRun(TKsRootOfBackup& Root, uint8_t Mode);
    // SetCurrentRoot with its events: OnSetRootDone and true, or OnSetRootFailed and false.
    bool EnterRoot(TKsRootOfBackup& Root, uint8_t Mode);
    // DeleteFile with Files on the main socket, OK expected; raises what failed.
    void DeleteFiles(const TKsFileToDeleteArray& Files);

    // Asks the host whether the run goes on (OnQueryContinue, true on entry); true when
    // nobody answers.
    bool QueryContinue(TRoot Root, uint8_t Mode);

    // The run's backup: the execute record's.
    int64_t BackupID() const;
    // The main socket, connected when it was not (EKsNetworkError when it cannot be).
    TKsBaseClientSocket& ConnectedMainSocket();
    // Runs Exchange(Handler) (a request and the first reply of its answer) on the main socket,
    // connected when it was not, and returns what it returns. A connection the server refused
    // for a connection limit is closed and the exchange made again on a fresh one after the
    // pauses of the run's wait (TKsBackupSettings::NewLimitWait), past which the refusal is
    // raised; any other failure is raised at once, nothing sent again.
    template <typename TExchange>
    auto MainExchangeWithRoom(TExchange&& Exchange);
    // A pause of Ms of Wait, the run's wait for a place (or, For, for its backup), on the run's
    // own thread (Who: the step, for the trace): told as TKsBackupSettings::TellLimitWait tells
    // it, then waited unless the host stops the run when asked (OnQueryContinue, once per
    // pause); false then.
    bool PauseForRoom(const TKsLimitWait& Wait, uint32_t Ms, const char* Who, TKsRunWait For = TKsRunWait::Place);
    // Saves an alert under the profile's alert name when the run saves alerts.
    void SaveRunAlert(int32_t Level, const std::string& Text);

private:
    // The workers of a selected root, from their start to their stop.
    bool RunRootWorkers(TKsRootOfBackup& Root, bool& Cancelled);
    // Waits for Thread alone, asking the host between the steps; false when cancelled.
    bool WaitAlone(TKsBaseBackupClientThread* Thread, TKsRootOfBackup& Root, bool& Cancelled);
    // The run's final callback and alert, as KsRunVerdict tells the run: Result (whether it
    // ended and kept its work), the roots missing and the files failed.
    void FireResult(TKsEngineMode Mode, bool Result);
    // The failure alert of the run of Mode, without a reason.
    std::string FailedRunText(TKsEngineMode Mode) const;
    // Keeps why the server refused a step of the run (Where, a method name) and writes it to
    // the trace: Text is the server's, Code its error code (0: no answer came). The run's
    // failure alert then says it in French: Shown, or when empty, that the server refused, with
    // its own words in brackets.
    void KeepRefusal(const char* Where, const std::string& Text, uint16_t Code, const std::string& Shown = {});
    // The same for the exception being handled.
    void KeepCurrentRefusal(const char* Where);
    // The mode of the run under way; only while a run is under way.
    TKsEngineMode RunMode() const { return static_cast<TKsEngineMode>(FCurrentMode); }
    // Adds the validator Record, with its filters, to the collection its class names.
    void AddValidator(TKsRootOfBackup& Root, const TKsValidatorStruct& Record);
    bool CheckBackupAlgorithms();
    bool CheckRestoreAlgorithms();
    // A query without properties in the run's session, answered by an acknowledgement.
    void SendEmptyCommand(const std::string& Command);

    std::unique_ptr<TKsBackupSettings> FSettings;
    uint8_t FCurrentMode = 0;
    std::unique_ptr<TKsLocalListMakerThread> FLocalListMaker;
    std::vector<std::unique_ptr<TKsBackupThread>> FPutters; // the first is PutterThread()
    std::unique_ptr<TKsRemoteThread> FRemote;
    std::vector<std::unique_ptr<TKsRestoreThread>> FRestores; // the first is RestoreThread()
    std::unique_ptr<TKsWatchDogThread> FWatchDog;
    TKsNetworkInfosStruct FNetworkInfos{};
    bool FProtocolChecked = false;
    std::unique_ptr<TKsRestoreSettings> FRestoreSettings;
    int64_t FSessionID = -1;
    std::unique_ptr<TKsBaseClientSocket> FMainSocket;
    TDateTime FTransactionStart = 0;
    TDateTime FTransactionEnd = 0;
    bool FTransactionOpen = false;
    // Why the server refused the run's session, transaction or clear, or why the run lost what
    // it needed ("" when neither): its text and code, as the failure alert and the trace give
    // them.
    std::string FRefusal;
    // The same reason as the run's alert gives it (ISO-8859-1, French, the server's or the
    // system's own words in brackets).
    std::string FRefusalShown;
    // TellTransactionEnded told the host (a run's settings are the engine's for one run).
    bool FTransactionEndTold = false;
    // The roots of the run's backup that were missing (RootUnavailable); set on the caller's
    // thread, from 0 at each run.
    int64_t FRootsMissing = 0;
    std::vector<std::string> FMissingRoots; // their paths, in the order found
    std::unique_ptr<TKsProgramsManager> FPrograms;
    TKsPrivileges* FPrivileges;
};

// The 16-bit flags of a program from the 32-bit flags of the server's program record.
uint16_t ProgramOptionsOf(uint32_t RecordOptions);
// The compare flags (kCompare... bits) of a backup's CompareCriteria. The kernel reads no
// archive attribute: 0 compares modification dates.
uint8_t CompareFlagsOf(uint8_t CompareCriteria);
