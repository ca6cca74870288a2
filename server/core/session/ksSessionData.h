#pragma once
// The server's state of one client session: who it belongs to, its state bits, its client
// clock, its command gate and its catalog connection. The session manager creates one at
// StartSession; the connections that work for the session and the session's entry share it,
// so data that a connection still holds is never freed under it. The transaction state of a
// session is added by the transaction layer.
//
// Threads: the commands of a session run one at a time through its gate, except the passive
// ones (WatchDogSeq, NotifyClientEvent, CancelDisabling). The state set and the ended flag are
// atomic because the expiry timer and those passive commands read them beside the session's
// running command; everything else is written before the session is registered or by the
// session's own serialised commands.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksDateCrossing.h"
#include "ksMutex.h"
#include "ksSessionCatalog.h"
#include "ksSessionRecords.h" // the StartSession options
#include "ksThreads.h"

class TKsConnection;

// The widest gap between two time zones' clocks (UTC-12 to UTC+14): a client's date further
// from the server's clock than this is a wrong clock, not a time zone, and its login is logged.
inline constexpr int64_t kKsClientClockReachSeconds = 26 * 3600;

// Bits of the session state set.
inline constexpr uint8_t kKsStateAlways = 0;      // always present
inline constexpr uint8_t kKsStateAdmin = 1;       // administrator session
inline constexpr uint8_t kKsStateOpen = 2;        // session open
inline constexpr uint8_t kKsStateTransaction = 3; // transaction open
inline constexpr uint8_t kKsStateRoot = 4;        // root selected

class TKsSessionData : public TKsDateCrossing {
public:
    // Catalog may be null (a server without catalog access runs commands without database
    // transactions). State set {0, 2}.
    TKsSessionData(int64_t SessionId, std::unique_ptr<TKsSessionCatalog> Catalog);
    virtual ~TKsSessionData();
    TKsSessionData(const TKsSessionData&) = delete;
    TKsSessionData& operator=(const TKsSessionData&) = delete;

    int64_t SessionId() const { return FSessionId; }

    uint8_t StateSet() const { return FState.load(); }
    bool HasState(uint8_t Bit) const { return Bit < 8 && ((FState.load() >> Bit) & 1u) != 0; }
    void SetState(uint8_t Bit, bool On);
    bool IsOpen() const { return HasState(kKsStateOpen); }
    bool InTransaction() const { return HasState(kKsStateTransaction); }

    // Administrator flag and state bit 1.
    void SetAdmin(bool IsAdmin) { SetState(kKsStateAdmin, IsAdmin); }
    bool IsAdmin() const { return HasState(kKsStateAdmin); }

    // The session's user: id and login name as registered with the session.
    void SetUser(int64_t UserId, const std::string& LoginName);
    int64_t UserId() const { return FUserId; }
    const std::string& LoginName() const { return FLoginName; }

    // Client clock: the client's date at session start (whatever it reads), and the server's
    // clock then.
    void SetClientClock(TDateTime ClientTime);
    // Whole seconds that the client's clock reads ahead of the server's clock as UTC (behind:
    // negative), between the client's date and the server's clock as the session began, both
    // in whole seconds: the client's zone and its clock's error in one, as measured, to the
    // second. The client's date reaches the server late by the network's and the server's
    // delay, so the offset may be that much below the truth; an as-of date within those
    // seconds of a run may fall on its other side.
    int64_t ClockOffsetSeconds() const { return FClockOffset; }
    // The session's frame (ksDateCrossing.h): the catalog dates runs and versions by the
    // server's clock as UTC (UtcNow); the client sends and is sent dates of its own clock as it
    // read at the login. These convert by the session's own offset, exactly both ways in whole
    // seconds (a fraction of a client's date is dropped), so that a date the client was sent
    // and sends back names the same moment. A date at or before 1970 (a date not known) is
    // returned as it is. The dispatcher puts the session in force as the crossing of its
    // commands, so that the dates of their requests and replies cross here and nowhere else.
    TDateTime ToClientDate(TDateTime ServerDate) const;
    TDateTime ToServerDate(TDateTime ClientDate) const;
    int64_t ToWire(int64_t ServerSeconds) const override;
    int64_t FromWire(int64_t ClientSeconds) const override;
    // The start of the run that stored a version (a catalog date), as the kernel compares its
    // files' dates with it: a file changed at or after it is read again. Never later than the
    // storing run's start on the client's clock as it reads now, whatever the clocks did
    // since: the earlier of the catalog's date a second before (the offset is known only to
    // within a second), which holds while the server's clock was not set back since the run,
    // and of the storing session's own reading of its start (ClientStart, 0 when the catalog
    // has none) taken on this session's frame, which holds while the client's clock was not
    // set back since. A later start would hide a change that keeps the file's size and
    // modification second.
    TDateTime RunStartOf(TDateTime ServerDate, TDateTime ClientStart) const;
    // A listing date (a catalog date: the request's date crossed already) at or after the
    // session's present (a minute's leeway for a client that read its clock a moment before
    // asking) and not before the session's start: the listing wants the newest versions,
    // whatever dates they carry.
    bool IsPresentOrLater(TDateTime ServerDate) const;
    // A listing date as the catalog's date to list as of, or nullopt when it asks for the
    // newest versions (IsPresentOrLater).
    std::optional<TDateTime> ListingDate(TDateTime ServerDate) const;
    // A moment of the server (Time < 0: now; else a catalog date) on the client's clock in
    // whole seconds, by the session's offset (ToClientDate).
    TDateTime ToClientTime(TDateTime Time = -1) const;
    // The client's clock at session start.
    TDateTime ClientStartTime() const { return FClientStart; }

    void SetOptions(uint32_t Options) { FOptions = Options; }
    uint32_t Options() const { return FOptions; }
    void SetRequestedBackupId(int64_t BackupId) { FRequestedBackupId = BackupId; }
    int64_t RequestedBackupId() const { return FRequestedBackupId; }
    bool HasRequestedBackup() const { return FRequestedBackupId >= 0; }
    void SetReportRecipients(const std::string& Recipients) { FReportRecipients = Recipients; }
    const std::string& ReportRecipients() const { return FReportRecipients; }

    // Set before a command that changes backup content runs (command flag 0x2).
    void SetContentChanged(bool Value) { FContentChanged.store(Value); }
    bool ContentChanged() const { return FContentChanged.load(); }

    // Ends the session: the ended flag, state bit 2 off. The dispatcher frees the session
    // after a command that may end it. The transaction layer extends it (report end).
    virtual void EndSession();
    bool Ended() const { return FEnded.load(); }

    // What the removal of a session (expiry, stop) does with a transaction still open; the
    // transaction layer closes it as failed. Expired: the session was removed because its
    // client fell silent for the idle limit (every connection of it lost or mute), not by a
    // stop or a change of its user. Runs with no server lock held.
    virtual void CloseOnRemoval(bool /*Expired*/) {}
    // The idle removal's look at the session's open transaction, once per tick of TickMs with
    // the session list locked (nothing else may be taken but the busy backups' lock, see
    // TKsTransactionEndWatch): true when the transaction is due
    // to end (the transaction layer says when), and EndIdleTransaction then ends it with no
    // list lock held. Busy: a command of the session is in progress. A session without a
    // transaction never is.
    virtual bool TickIdleTransaction(int32_t MaxIdleTicks, int32_t TickMs, bool Busy)
    {
        (void)MaxIdleTicks;
        (void)TickMs;
        (void)Busy;
        return false;
    }
    virtual void EndIdleTransaction() {}
    // The connections that run a command bound to the open transaction, so that an end of the
    // transaction by the server can cut a transfer its client no longer reads or feeds.
    // BeginTransactionCommand is false, registering nothing, once BreakTransactionCommands was
    // called: the command is refused as one that comes after the transaction. Any thread.
    bool BeginTransactionCommand(TKsConnection& Connection);
    void EndTransactionCommand(TKsConnection& Connection);
    // Refuses the transaction's commands from now on and shuts down the connections running
    // one, so that they leave the transaction; AllowTransactionCommands lets them in again
    // (the next transaction).
    void BreakTransactionCommands();
    void AllowTransactionCommands();
    // A command of the command table's transaction work (kKsCmdTransactionWork) answered
    // without an error: the open transaction's idle count starts again.
    virtual void NoteTransactionWork() {}
    // A command bound to the open transaction reached its handler: its client heard the
    // start's answer, since only that answer lets it send one.
    virtual void NoteTransactionCommand() {}
    // Why the session's latest transaction was ended by the server and not by its client
    // ("" when it was not): a transaction command that comes after it is told this instead of
    // a bare refusal, until the next transaction starts.
    virtual std::string EndedTransactionReason() const { return ""; }

    // Changes of the server's memory that follow the catalog work of the running command.
    // While the command's commit is pending (BeginCommandCommit), AfterCommit queues them;
    // EndCommandCommit runs them in order when the catalog committed and drops them when it
    // did not, so that memory never shows what the catalog does not hold. Without a pending
    // commit AfterCommit runs the work at once. Only the thread running the session's command
    // uses them.
    void AfterCommit(std::function<void()> Work);
    void BeginCommandCommit();
    // Runs (Committed) or drops the queued work; the first failure of a work is raised after
    // the others ran.
    void EndCommandCommit(bool Committed);

    TKsThreadsSerializer& Serializer() { return FSerializer; }
    // Null when the server has no catalog access.
    TKsSessionCatalog* Catalog() { return FCatalog.get(); }

private:
    const int64_t FSessionId;
    std::atomic<uint8_t> FState{(1u << kKsStateAlways) | (1u << kKsStateOpen)};
    std::atomic<bool> FEnded{false};
    std::atomic<bool> FContentChanged{false};
    int64_t FUserId = -1;
    std::string FLoginName;
    TDateTime FClientStart = 0;
    TDateTime FServerStart = 0;
    int64_t FClockOffset = 0;
    uint32_t FOptions = 0;
    int64_t FRequestedBackupId = -1;
    std::string FReportRecipients;
    TKsThreadsSerializer FSerializer;
    std::unique_ptr<TKsSessionCatalog> FCatalog;
    bool FCommitPending = false;                     // see AfterCommit
    std::vector<std::function<void()>> FAfterCommit; // queued while FCommitPending
    TKsMutex FCommandsLock; // guards FCommandConnections and FCommandsBroken
    std::set<TKsConnection*> FCommandConnections KS_GUARDED_BY(FCommandsLock);
    bool FCommandsBroken KS_GUARDED_BY(FCommandsLock) = false;
};
