#pragma once
// The kernel's callback layer: the engine and its five workers with every event turned into a
// call of the host's function pointer in the execute record (agentcore.h), the engine's
// records converted into the flat records a host sees.
//
// Each handler reads its slot from the engine's copy of the execute record (never the host's
// record, which a run does not read again and never writes), returns at once when the slot is
// null, converts the event's data and calls the host with UserData and BackupID first. Texts
// passed to the host live in the firing code or in the handler's own call, never in shared
// buffers: the run's threads (its crews of senders and restorers among them) call at once. No exception leaves a handler: one raised by the
// conversion or by the host is caught and written to the debug trace, and the run goes on.

#include <cstdint>
#include <memory>

#include "agentcore.h"
#include "ksBackupStack.h"
#include "ksCoreEngine.h"
#include "ksEngineEvents.h"
#include "ksEngineThreads.h"

// ---- Conversions, shared with the tests and the benchmark ----

// A file version as the host sees it: dates as local-clock seconds; on this platform
// Attributes and Creation are 0. The stored size and the storage id are not passed.
TKsHostFileItem HostFileItem(const TKsFileVersionItem& Item);
// A transfer's progress; Speed as the x87 80-bit extended value of the engine's speed.
TKsHostTransferInfo HostTransferInfo(const TKsTransferProgress& Progress);
// The 80-bit extended value in Bytes (10 bytes) as a long double, and back.
long double ExtendedToLongDouble(const uint8_t (&Bytes)[10]);
// The host's counter kind of an engine kind (only its low 7 bits are read): seen 0 -> 0,
// mirrored 1 -> 3, sent 2 -> 5, restored 3 -> 6, failures 4 -> 4, unchanged 5 -> 2, server
// versions 6 -> 1; any other -> 0.
int32_t HostCounterKind(uint8_t EngineKind);
// A root's elapsed time as OnRootDone gives it: the seconds from Start to End, rounded.
int64_t HostElapsedTime(TDateTime Start, TDateTime End);

// The size of the greeting buffer OnTransactionStarted receives.
inline constexpr size_t kKsHostGreetingSize = 2048;

// ---- The engine and its workers with the host's callbacks ----

class TKsCallbackBackupClient : public TKsBaseBackupClient {
public:
    // Params is the run's copy of the host's record; the handlers read the engine's copy of it.
    explicit TKsCallbackBackupClient(const TKsExecuteParams& Params);

    // The engine's copy of the execute record.
    const TKsExecuteParams& Params() { return Settings().ExecuteParams; }

protected:
    std::unique_ptr<TKsLocalListMakerThread> NewLocalListMakerThread(TRoot Root, uint8_t Mode) override;
    std::unique_ptr<TKsBackupThread> NewBackupThread(TRoot Root, uint8_t Mode) override;
    std::unique_ptr<TKsRemoteThread> NewRemoteThread(TRoot Root, uint8_t Mode) override;
    std::unique_ptr<TKsRestoreThread> NewRestoreThread(TRoot Root, uint8_t Mode) override;
    std::unique_ptr<TKsWatchDogThread> NewWatchDogThread(int32_t Period) override;

private:
    // Every event of the engine gets its handler: the events that only tell the host they
    // happened from the tables of the .cpp, the others by concern below.
    void AssignHandlers();
    // The events the host answers: a missing algorithm (not heeded) and whether to go on.
    void AssignQuestions();
    // Failures and refusals: a reason the host's slot cannot carry reaches OnFileError first.
    void AssignFailures();
    // The server's records and counts, converted to the host's records.
    void AssignRecords();
    // A root's start, end with its counters, selection, archive bits and mirroring.
    void AssignRootHandlers();
    // The privileges and the backup's programs run before and after the operation.
    void AssignProgramHandlers();
    // The versions of a restore of chosen items.
    void AssignRestoreChoiceHandlers();
    // The snapshot opened or closed, each to its success's or failure's slot.
    void AssignSnapshotHandlers();
};

class TKsCallbackLocalListThread : public TKsLocalListMakerThread {
public:
    TKsCallbackLocalListThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root,
                               uint8_t Mode);
};

class TKsCallbackRemoteThread : public TKsRemoteThread {
public:
    TKsCallbackRemoteThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode);
};

class TKsCallbackBackupThread : public TKsBackupThread {
public:
    TKsCallbackBackupThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode);
};

class TKsCallbackRestoreThread : public TKsRestoreThread {
public:
    TKsCallbackRestoreThread(const TKsBackupSettings& Settings, int64_t SessionID, TKsRootOfBackup* Root, uint8_t Mode);
};

class TKsCallbackWatchDogThread : public TKsWatchDogThread {
public:
    TKsCallbackWatchDogThread(const TKsBackupSettings& Settings, int32_t Period, int64_t SessionID);
};
