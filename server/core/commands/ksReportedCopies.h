#pragma once
// The stored copies that restores' clients found damaged (client event 24), read again by the
// server on a thread of its own: one copy at a time, at most kReadBytesPerSecond, outside every
// transaction and without holding any backup, so that no end of a transaction waits for such a
// read and no run is refused for it. A copy is read at most once on clients' word: found whole,
// it is marked so (kKsStorageOptFoundSound) and later words on it are not acted on; found
// damaged or missing, it is marked damaged (kKsStorageOptDamaged), so that the next backup run
// stores its file again, and later words change nothing. Only a version no run ended is read,
// and a read that fails counts only when the version is still live after it (a run's commit
// may delete the stored file of a version it ended meanwhile). Each result is logged.
//
// Threads: Queue and Stop from any thread; the reader thread alone reads the storage and the
// catalog, with a driver of the server's catalog pool. FLock guards the queue and the reader's
// state; it is never held while reading.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "ksMutex.h"

class TKsBackupServer;

class TKsReportedCopies {
public:
    // The pace of the reads: what a disk gives without holding up the runs it serves.
    static constexpr int64_t kReadBytesPerSecond = int64_t{32} << 20;
    // The most copies waiting; a word past it is logged and dropped (a later one queues it).
    static constexpr size_t kMostWaiting = 1000;

    explicit TKsReportedCopies(TKsBackupServer& Server);
    ~TKsReportedCopies();
    TKsReportedCopies(const TKsReportedCopies&) = delete;
    TKsReportedCopies& operator=(const TKsReportedCopies&) = delete;

    // The client of the session SessionText names found the stored copy of VersionId of
    // BackupId damaged: queued, unless it waits already; the reader starts when it does not
    // run.
    void Queue(int64_t BackupId, int64_t VersionId, const std::string& SessionText);
    // The reader ends after the read in progress and what waits is dropped; a later Queue
    // starts it again. The server's stop calls it before its catalog goes.
    void Stop();

private:
    struct TItem {
        int64_t BackupId = 0;
        int64_t VersionId = 0;
        std::string SessionText;
    };
    void Run();
    // Reads one copy and records what it found; returns the bytes read (for the pace).
    int64_t Check(const TItem& Item);

    TKsBackupServer& FServer;
    TKsMutex FLock; // guards the members below
    std::condition_variable FChanged;
    std::deque<TItem> FWaiting KS_GUARDED_BY(FLock);
    std::set<std::pair<int64_t, int64_t>> FQueued KS_GUARDED_BY(FLock); // backup and version waiting
    bool FStopping KS_GUARDED_BY(FLock) = false;
    std::thread FReader KS_GUARDED_BY(FLock);
};
