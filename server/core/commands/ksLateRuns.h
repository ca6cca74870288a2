#pragma once
// The runs the server ended itself (a run waiting for the backup, another user's claim on it, a client
// silent past the session's limit) whose kernel goes on after the end: it fails the files it
// did not send or restore, and writes what it still had in hand, without asking anything more
// in the transaction. Its record is written at the end; what the kernel then tells of its run
// (files failed, files restored, as client events) amends that record's counters and report
// for a while (kKsLateWordWindow), and the report is mailed once, with the final counts, when
// the kernel's last word of the run comes (its FlushEventLog) or when the while lapses.
//
// Who may tell: the session's own client, checked by the caller: on a session that is still
// there by its owner's check, on a removed one by the removal memory's peer address (see
// TKsSessionManager::EndedFrom). The registry only keys runs by their session.
//
// Counts: each file once, whichever side named it first (the run's book goes with the run); the
// interruption's own error stands for the files its end failed until the kernel names the first
// of them, so that the history counts the same failures as the host.
//
// Threads: any. FLock guards the open runs and is never held while the catalog is written or
// a mail is queued; it is taken before a run's report manager's lock and its book's lock (one
// after the other, to note an event), and nothing else is taken under it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ksBackupRecords.h"
#include "ksClock.h"
#include "ksMutex.h"
#include "ksReportManager.h"
#include "ksRunFileBook.h"

class TKsBackupServer;

// A run the server ended, as its end left it.
struct TKsLateRun {
    int64_t SessionId = -1;
    int64_t ExecId = -1;
    int64_t BackupId = -1;
    TKsRootOfBackupStruct Root{}; // the root the run was in when it ended (ID -1: none)
    int64_t Errors = 0;
    int64_t Deletes = 0;
    int64_t Updates = 0;
    bool InterruptionCounted = false; // Errors holds the end's own error
    std::unique_ptr<TKsReportManager> Report; // the run's, detached (see DetachOperation)
    std::unique_ptr<TKsRunFileBook> Files;    // the run's files failed and restored
    std::chrono::steady_clock::time_point Until{};
};

class TKsLateRuns {
public:
    // How long the kernel of a run the server ended may still tell what it did.
    static constexpr std::chrono::minutes kKsLateWordWindow{10};
    // At most this many runs are kept open; a newer one closes the oldest.
    static constexpr size_t kKsLateRunsKept = 64;

    explicit TKsLateRuns(TKsBackupServer& Server) : FServer(Server) {}
    TKsLateRuns(const TKsLateRuns&) = delete;
    TKsLateRuns& operator=(const TKsLateRuns&) = delete;

    // Keeps Run open for kKsLateWordWindow; a run already open for its session is closed first.
    void Open(TKsLateRun Run);
    // Whether a run is open for SessionId, its while not lapsed.
    bool IsOpen(int64_t SessionId);
    // The kernel's client event of Class on the run of SessionId: a file failed (6) or restored
    // (16) amends its counts and report once per file; other classes change nothing. False when
    // no run is open for SessionId.
    bool NoteEvent(int64_t SessionId, int32_t Class, const std::string& Content, TDateTime ClientTime);
    // The kernel's last word of the run of SessionId: the run is closed (see Close). False when
    // none was open.
    bool Finish(int64_t SessionId);
    // Closes the runs whose while lapsed; every run with All (the server stops).
    void CloseLapsed(bool All = false);

private:
    // Stores the run's counters and report with its record, then mails the report. Logs what
    // failed; never raises. No lock held.
    void Close(TKsLateRun& Run);

    TKsBackupServer& FServer;
    TKsMutex FLock; // guards FRuns
    std::map<int64_t, TKsLateRun> FRuns KS_GUARDED_BY(FLock);
};
