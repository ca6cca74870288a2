#pragma once
// The files of a root on their way between the kernel's worker threads: a source (one file
// version and where to read it), the work queues the threads hand sources through, the list
// maker's folder stack, and two comparisons the threads share.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksClock.h"

// One file on its way through the queues. A source belongs to one thread at a time (the one
// that took it from a queue), so it has no lock of its own.
class TKsBackupSource {
public:
    // Called with the full path around the hashing of a file.
    using THashCallback = std::function<void(const std::string& FullPath)>;

    // Item is copied; its relative path is the queue key. RootPath is the local path of the
    // root (a folder root's with its trailing "/", a single-file root's the file itself).
    TKsBackupSource(const TKsFileVersionItem& Item, const std::string& SnapshotPath, bool IsFile,
                    const std::string& RootPath);

    bool HashKnown = false;   // Item.FileHash is set
    bool Transformed = false; // its data went through a module or the host's stream handler
    uint8_t State = 0;        // the remote thread's decision: 0 unchanged, 1 properties only, 2 content
    std::string SnapshotPath; // where it is read from through a shadow copy; empty otherwise
    std::string RootPath;
    bool IsFile = false;      // the single-file flag of its root
    TKsFileVersionItem Item;

    // SnapshotPath when set; else the root path for a single-file root, or the root path with
    // a trailing "/" followed by the relative path.
    std::string GetFullPath() const;
    void SetHash(const std::string& Hash);
    void MarkTransformed() { Transformed = true; }
    // When the hash is not known yet: OnStart, the MD5 of the file's content, OnEnd (also when
    // hashing fails), then SetHash. A file that cannot be read leaves the hash unknown and
    // raises nothing. Either callback may be empty.
    void ComputeHash(const THashCallback& OnStart, const THashCallback& OnEnd);
};

// What TakeFirst found.
enum class TKsTakeResult {
    trTaken,     // a source
    trNothingYet, // the queue is empty (or the wait ran out) but its producer may add more
    trClosed,    // closed and empty: nothing will come any more
};

// A work queue of sources in descending order of their relative path folded with
// Latin1UpperCase, the folding the server's catalog applies to file paths: two paths that
// differ only in case are one entry. Insert, take-first and take-by-path cost O(log n).
// A count of additions lets a taker wait for the next one without holding the lock.
//
// The producer closes the queue when it has added its last source; a consumer ends only when
// TakeFirst answers trClosed, so a source added just before the close is never skipped.
//
// Thread-safe: FLock guards every member; sources are handed over by ownership.
class TKsSharedBackupSources {
public:
    TKsSharedBackupSources() = default;
    TKsSharedBackupSources(const TKsSharedBackupSources&) = delete;
    TKsSharedBackupSources& operator=(const TKsSharedBackupSources&) = delete;

    // Inserts Source at its place unless a source of the same folded path is queued already
    // (then Source is dropped); counts one addition in both cases. Adding after Close still
    // inserts, but a consumer that has seen trClosed will not take it.
    void Add(std::unique_ptr<TKsBackupSource> Source);
    // With WaitMs above 0, first waits up to WaitMs for an addition not yet consumed (or the
    // close) and consumes it; a wait that runs out answers trNothingYet (trClosed when
    // closed and empty). Then takes the first source when there is one. With WaitMs 0 or
    // less it never blocks and consumes no addition.
    TKsTakeResult TakeFirst(int WaitMs, std::unique_ptr<TKsBackupSource>& Source);
    // The source of that relative path (folded), taken out of the queue; null when none.
    // Consumes no addition.
    std::unique_ptr<TKsBackupSource> TakeByPath(const std::string& RelativePath);
    size_t Count() const;

    // No more additions will come: wakes every waiting taker.
    void Close();
    bool Closed() const;

private:
    using TKey = std::string; // Latin1UpperCase of the relative path

    mutable std::mutex FLock;
    std::condition_variable FAdded;
    std::map<TKey, std::unique_ptr<TKsBackupSource>, std::greater<>> FSources; // guarded by FLock
    int64_t FAdditions = 0; // additions not yet consumed by a waiting TakeFirst; guarded by FLock
    bool FClosed = false;   // guarded by FLock
};

// The list maker's stack of folders still to walk (last pushed, first walked).
class TKsFolderStack {
public:
    void Push(const std::string& Folder) { FFolders.push_back(Folder); }
    // False, Folder unchanged, when the stack is empty.
    bool Pop(std::string& Folder);
    bool Empty() const { return FFolders.empty(); }
    size_t Count() const { return FFolders.size(); }

private:
    std::vector<std::string> FFolders;
};

// Both give the same whole second since 1970 (round((date - 25569) * 86400)).
bool SameSecond(TDateTime A, TDateTime B);
// Equal once both are folded with Latin1UpperCase, as the server's catalog compares paths.
bool SamePath(const std::string& A, const std::string& B);
