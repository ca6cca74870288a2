#pragma once
// The stored copies that restores' clients found damaged (client event 24), read again by the
// server on a thread of its own: one copy at a time, at most kReadBytesPerSecond, outside every
// transaction and without holding any backup, so that no end of a transaction waits for such a
// read and no run is refused for it. Found damaged or missing, a copy is marked damaged
// (kKsStorageOptDamaged), so that the next backup run stores its file again, and later words
// change nothing; found whole, it is not marked, and no word makes it immune to a later read:
// a word of the backup's owner (or an administrator), or one on a copy of which a block went
// out failing its stored hash, is read at once; any other word reads a copy at most once in
// kRereadPeriod. Only a version no run ended is read, and a read that fails counts only when
// the version is still live after it (a run's commit may delete the stored file of a version
// it ended meanwhile). Each result is logged.
//
// The queue gives each backup its own share, the words read at once first, and the reader
// takes the backups in turn, one copy each: however many words one user sends, another
// backup's word waits at most for one read of each other backup that has words waiting. A
// word past its backup's share (or past kMostWaiting for the whole server) is kept in the
// catalog (kKsStorageOptReported, "reported, not read yet") and read when its backup's share
// has room; a word read at once takes the place of one that is not, which is kept so instead.
// No word is dropped: at a stop, the words waiting in memory are kept in the catalog too.
// Words kept in the catalog by an earlier start are read once a word on the same backup comes.
//
// Threads: Queue and Stop from any thread; the reader thread alone reads the storage; the
// catalog is written by the reader and by Queue (a kept word), each with a driver of its own
// from the server's catalog pool. FLock guards the queue and the reader's state; it is never
// held while reading or while the catalog is written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ksMutex.h"

class TKsBackupServer;

class TKsReportedCopies {
public:
    // The pace of the reads: what a disk gives without holding up the runs it serves.
    static constexpr int64_t kReadBytesPerSecond = int64_t{32} << 20;
    // The pause after a read that failed.
    static constexpr std::chrono::milliseconds kFailedReadPause{5000};
    // The most copies waiting in memory for the whole server (and one more for each backup
    // whose turn came with none in memory), and for each backup.
    static constexpr size_t kMostWaiting = 1000;
    static constexpr size_t kBackupShare = 100;
    // A copy found whole is read again on a word that is not read at once only after this.
    static constexpr std::chrono::hours kRereadPeriod{24};
    // The copies found whole within the period that are remembered; past it, the one found
    // whole first is forgotten (read again on its next word).
    static constexpr size_t kMostRemembered = 100000;

    // Why a word is read.
    enum class TWord {
        Owner,       // of the backup's owner or an administrator: read at once
        FailedBlock, // a block of the copy went out failing its stored hash: read at once
        Other,       // any other: at most once in kRereadPeriod
    };

    explicit TKsReportedCopies(TKsBackupServer& Server);
    ~TKsReportedCopies();
    TKsReportedCopies(const TKsReportedCopies&) = delete;
    TKsReportedCopies& operator=(const TKsReportedCopies&) = delete;

    // The client of the session SessionText names found the stored copy of VersionId of
    // BackupId damaged: queued, unless it waits already (a word read at once moves it ahead),
    // or kept in the catalog past the backup's share; the reader starts when it does not run.
    void Queue(int64_t BackupId, int64_t VersionId, const std::string& SessionText, TWord Word);
    // The reader ends after the read in progress, and what waits in memory is kept in the
    // catalog; a later Queue starts it again. The server's stop calls it before its catalog
    // goes.
    void Stop();

private:
    using TClock = std::chrono::steady_clock;
    struct TItem {
        int64_t BackupId = 0;
        int64_t VersionId = 0;
        std::string SessionText; // "" for a word kept in the catalog
        bool AtOnce = false;
    };
    struct TBackupWords {
        std::deque<TItem> Items; // the ones read at once before the others
        bool Kept = false;       // words may wait in the catalog
        uint64_t KeptCount = 0;  // words kept in the catalog so far (a fetch that began before
                                 // the last of them may not have seen it)
    };

    void Run();
    // The next copy to read, in the backups' turn, into Item; or, when the backup whose turn
    // it is has none in memory, that backup in Fetch: its words kept in the catalog are
    // fetched first. FBackups must not be empty.
    void TakeNext(TItem& Item, int64_t& Fetch) KS_REQUIRES(FLock);
    // Queues up to the backup's share of the words kept in the catalog for BackupId.
    void FetchKept(int64_t BackupId);
    // Keeps the word on VersionId in the catalog; false when that failed (logged).
    bool Keep(const TItem& Item);
    // Reads one copy and records what it found; returns the bytes read (for the pace) and
    // sets FoundWhole.
    int64_t Check(const TItem& Item, bool& FoundWhole);
    void RememberWhole(int64_t VersionId) KS_REQUIRES(FLock);
    bool ReadWholeLately(int64_t VersionId) KS_REQUIRES(FLock);
    // Drops the oldest entry of FFoundWholeOrder, and the copy it dates from FFoundWhole unless
    // a later read dates it. FFoundWholeOrder must not be empty.
    void ForgetFirstWhole() KS_REQUIRES(FLock);
    static std::string CopyText(const TItem& Item);

    TKsBackupServer& FServer;
    TKsMutex FLock; // guards the members below
    std::condition_variable FChanged;
    std::map<int64_t, TBackupWords> FBackups KS_GUARDED_BY(FLock);
    size_t FWaiting KS_GUARDED_BY(FLock) = 0;      // items of FBackups
    int64_t FLastServed KS_GUARDED_BY(FLock) = -1; // the backup read last: the turn goes on after it
    std::set<std::pair<int64_t, int64_t>> FQueued KS_GUARDED_BY(FLock); // backup and version waiting
    std::set<int64_t> FSeen KS_GUARDED_BY(FLock); // backups a word came for since the start
    std::unordered_map<int64_t, TClock::time_point> FFoundWhole KS_GUARDED_BY(FLock);
    std::deque<std::pair<TClock::time_point, int64_t>> FFoundWholeOrder KS_GUARDED_BY(FLock);
    bool FStopping KS_GUARDED_BY(FLock) = false;
    std::thread FReader KS_GUARDED_BY(FLock);
};
