#pragma once
// The settings of one run: the server to reach, the backup's server record, the run
// parameters derived from the backup's options, the user profile, the engine's own copy of the
// host's execute record and the user's quotas; and the restore roots of a restore run.
//
// Filled by the engine before its worker threads start and only read afterwards, so the
// threads read them without a lock.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "agentcore.h"
#include "ksDateCrossing.h"
#include "ksLimitWait.h"
#include "ksMutex.h"
#include "ksRoots.h"
#include "ksSnapshotProvider.h"

// Values of TKsBackupParams::CompareFlags: what makes a local file differ from the server's
// version.
inline constexpr uint8_t kCompareArchiveBit = 1;
inline constexpr uint8_t kCompareModification = 2;
inline constexpr uint8_t kCompareContentMd5 = 4;
inline constexpr uint8_t kCompareSize = 8;

// The run parameters, filled from the backup's options by the server-information step.
class TKsBackupParams {
public:
    TKsBackupParams() = default;
    TKsBackupParams(const TKsBackupParams&) = delete;
    TKsBackupParams& operator=(const TKsBackupParams&) = delete;

    bool PipelineThreads = true; // the threads of a root run together
    bool Mirror = false;         // files gone locally are removed on the server
    TKsRootsOfBackup Roots;
    uint8_t CompareFlags = 0; // kCompare... bits
    std::string WorkFolder;
    bool CompareMetadata = false; // compare the files' properties too
    bool UseArchiveBit = false;   // choose files by their archive attribute
    uint8_t OriginalPlatform = 0; // platform of the backup's first client
    bool FollowJunctions = false;
    bool IncludeEmptyFiles = false;
    bool IncludeSystemFiles = false;
    bool TrustServerHash = false; // take the server's hash instead of hashing again
    bool SaveAlerts = true;       // false when the execute record's ExecFlags has bit 1
    bool UseShadowCopies = false;
    bool ReportEvents = true;     // client events go to the server
    bool ResetArchiveBits = true; // archive attributes are cleared after a backup
    int64_t SnapshotSetID = -1;   // the run's snapshot set; -1 while none is open
};

// How long a wait of a run for a place under a server limit, or for its backup, lasts when the
// host sets no bound (the execute record's LocalSettings.LimitWaitSeconds 0): a scheduled run
// waits its turn.
inline constexpr uint32_t kKsRunLimitWaitSeconds = 600;
// How long a connection of a run waits for any byte of the server when the host sets no bound
// (the execute record's LocalSettings.ReplyWaitSeconds 0): far above what the server takes to
// answer any request of a run (its own reads of a block give up after 60 s), far below the
// hours a connection that a dropped route left open would hold the run.
inline constexpr uint32_t kKsRunReplyWaitSeconds = 180;

// What a wait of a run waits for (see TKsBackupSettings::TellLimitWait).
enum class TKsRunWait : uint8_t {
    Place,  // the server refused a login or a connection for one of its limits
    Backup, // the server refused the transaction's start: its backup is in use
};

class TKsBackupSettings {
public:
    // Every record zeroed.
    TKsBackupSettings();
    TKsBackupSettings(const TKsBackupSettings&) = delete;
    TKsBackupSettings& operator=(const TKsBackupSettings&) = delete;

    TKsConnectionSettings ConnectionSettings; // every gateway call of the run passes it
    TKsBackupStruct BackupInfos;              // its ID is the run's backup
    TKsBackupParams Params;
    TKsUserSettings UserSettings;
    TKsExecuteParams ExecuteParams; // copied from the host's record when the run starts
    TKsUserQuotasStruct UserQuotas;
    bool SnapshotsActive = false;
    TKsSnapshotRequest SnapshotRequest; // the volumes the run asks snapshots of
    // The frame of the run's session (ksDateCrossing.h), by which the dates of each worker's
    // requests and replies cross: set by the engine when the session opens, before the run's
    // threads start (until then, that of a login made when the settings were).
    TKsClientDateFrame DateFrame = TKsClientDateFrame::OfNow();

    // The pass phrase that decrypts and encrypts the run's files: for the two restores
    // (operations 1 and 2) with UseRestorePassPhrase set, the execute record's
    // RestorePassPhrase, else the user profile's; either read up to its first NUL, at most
    // 1024 characters.
    std::string GetEncryptionPassPhrase() const;

    // Set by the first restore thread of the run that meets a block which arrived whole and
    // still could not be decrypted: the run's pass phrase may be wrong. That thread tells the
    // host; the run's end alert says it again. Any thread.
    mutable std::atomic<bool> PassPhraseDoubted{false};

    // A wait of the run for a place, when the server refused its login or one of its
    // connections for a limit: the host's bound (LocalSettings.LimitWaitSeconds, else
    // kKsRunLimitWaitSeconds). Once one wait of the run went to its end without a place, the
    // run's later waits are the gateway's short one (kKsLimitWaitMs, or the host's bound when
    // shorter): a server that stayed full
    // that long fails the run's later files as it did before, not each after the whole bound.
    // Any thread.
    TKsLimitWait NewLimitWait() const;
    // A wait of the run for its backup, when the server refused the transaction's start because
    // the backup is in use (kKsBackupInUseCode): the host's bound, as for a place, whatever the
    // run's waits for a place spent. The server keeps the backup for a run of its owner, or of
    // a user with its backup right, while the run tries again (its claim), and ends another
    // user's transaction that holds it within its idle limit. Any thread.
    TKsLimitWait NewBackupWait() const;
    // Tells of Wait's pause of Ms (Who: the part of the run that waits, for the trace; For: what
    // it waits for): a trace line at each pause, and the host (OnLimitWait) at a wait's first,
    // with the server's refusal (for the backup, who holds it) and the bound. Any thread.
    void TellLimitWait(const TKsLimitWait& Wait, uint32_t Ms, const std::string& Who,
                       TKsRunWait For = TKsRunWait::Place) const;
    // Set by the engine before the run's threads start and only called afterwards: tells the
    // host that the run waits for a place, or for its backup, and why. Empty: only the trace
    // hears it.
    std::function<void(const std::string&)> OnLimitWait;
    // Set once a wait of the run went to its end without a place (see NewLimitWait).
    mutable std::atomic<bool> LimitWaitSpent{false};

    // The bound of every wait of the run's own connections for the server, in milliseconds:
    // the host's (LocalSettings.ReplyWaitSeconds), else kKsRunReplyWaitSeconds (see
    // TKsConnection::SetSilenceBound). The run's gateway requests, whose pooled connections
    // have no such bound, are bounded by it as a whole instead (TKsGatewayWatch, at least
    // kKsGatewayWatchLeastMs): the two never bound the same connection.
    int ReplyWaitMs() const;

    // The server ended the run's transaction (it answers its commands 537,
    // kKsTransactionEndedByServer, with its reason: a run of the backup's owner waited for it,
    // or the run was silent too long). Whichever thread hears it first keeps the reason; from
    // then on the run asks nothing more in the transaction and tells the host once, at its end
    // (TKsBaseBackupClient::TellTransactionEnded). NoteTransactionEnded is true when Error is
    // that answer. Any thread.
    bool NoteTransactionEnded(const std::exception& Error) const;
    bool TransactionEnded() const { return FTransactionEnded.load(); }
    std::string TransactionEndedReason() const;

    // The server found the storage of the run's backup full (it answers an upload
    // kKsStorageFull, with the account named): from then on the run sends no file's content,
    // each such file failing at once, and the host hears it once. NoteStorageFull is true for
    // the first such answer of the run, whose thread tells it. Any thread.
    bool NoteStorageFull(const std::exception& Error) const;
    bool StorageFull() const { return FStorageFull.load(); }
    // The server's answer that said it ("text (code)"); empty while none came.
    std::string StorageFullReason() const;

private:
    // The host's bound of a wait, in ms (LocalSettings.LimitWaitSeconds, else
    // kKsRunLimitWaitSeconds).
    uint32_t LimitWaitBoundMs() const;

    mutable std::atomic<bool> FStorageFull{false};
    mutable std::atomic<bool> FTransactionEnded{false};
    mutable TKsMutex FEndedLock; // guards FEndedReason and FStorageFullReason
    mutable std::string FEndedReason KS_GUARDED_BY(FEndedLock);
    mutable std::string FStorageFullReason KS_GUARDED_BY(FEndedLock);
};

// What the host is told of a block that arrived whole and could not be decrypted.
inline constexpr char kKsPassPhraseMayBeWrong[] = "the pass phrase may be wrong";

// The restore roots of a restore run.
class TKsRestoreSettings {
public:
    TKsRestoreRoots RestoreRoots;
};
