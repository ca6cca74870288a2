#pragma once
// The files of a root on their way between the kernel's worker threads: a source (one file
// version and where to read it), the work queues the threads hand sources through, the list
// maker's folder stack, and two comparisons the threads share.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ksBackupStack.h"
#include "ksClock.h"
#include "ksFileHelpers.h"
#include "ksNodePool.h"

// One file on its way through the queues. Sources are moved from one thread to the next
// through the queues and belong to one thread at a time, so a source has no lock of its own.
class TKsBackupSource {
public:
    // Called with the full path around the hashing of a file.
    using THashCallback = std::function<void(const std::string& FullPath)>;

    // Item is taken as it is (move it in when it is not needed afterwards); its relative path
    // is the queue key. RootPath is the local path of the root (a folder root's with its
    // trailing "/", a single-file root's the file itself).
    TKsBackupSource(TKsFileVersionItem Item, std::string SnapshotPath, bool IsFile, std::string RootPath);

    // First, so that a queue's comparison reads the path's pointer and length from the cache
    // line that holds the links of the source's tree node.
    TKsFileVersionItem Item;
    bool HashKnown = false; // Item.FileHash is set
    // What Item.FileHash was read from (ComputeHash); Size -1 for a hash set otherwise.
    TKsContentStamp HashStamp;
    // The file's modification and status change times (mtime, ctime) as the walk read them,
    // seconds since 1970 in UTC as the system gives them; 0 when not known. Item's dates are
    // of the local clock, which reads the same in both passes of an hour it repeats.
    int64_t ModifiedAt = 0;
    int64_t ChangedAt = 0;
    bool Transformed = false; // its data went through a module or the host's stream handler
    uint8_t State = 0;        // the remote thread's decision: 0 unchanged, 1 properties only, 2 content
    bool IsFile = false;      // the single-file flag of its root
    std::string SnapshotPath; // where it is read from through a shadow copy; empty otherwise
    std::string RootPath;

    // SnapshotPath when set; else the root path for a single-file root, or the root path with
    // a trailing "/" followed by the relative path.
    std::string GetFullPath() const;
    void SetHash(const std::string& Hash);
    // The hash is unknown again (and its stamp none).
    void ForgetHash();
    void MarkTransformed() { Transformed = true; }
    // When the hash is not known yet: OnStart, the MD5 of the file's content (through a link
    // only with FollowLinks), OnEnd (also when hashing fails), then SetHash with HashStamp
    // the status the content was read with. A file that cannot be read, or that changed while
    // it was read, leaves the hash unknown and raises nothing. Either callback may be empty.
    void ComputeHash(const THashCallback& OnStart, const THashCallback& OnEnd, bool FollowLinks = false);
};

// What TakeFirst found.
enum class TKsTakeResult {
    trTaken,      // a source
    trNothingYet, // the queue is empty (or the wait ran out) but its producer may add more
    trClosed,     // closed and empty: nothing will come any more
};

// A work queue of sources in descending order of their relative path folded with
// Latin1UpperCase, the folding the server's catalog applies to the file paths of a backup of
// the Windows platforms: two paths that differ only in case are one entry. With exact paths
// (a backup of the Unix platform) the order is that of the bytes and such paths are two
// entries. Insert, take-first and take-by-path cost O(log n).
// A count of additions lets a taker wait for the next one without holding the lock.
//
// The producer closes the queue when it has added its last source; a consumer ends only when
// TakeFirst answers trClosed, so a source added just before the close is never skipped.
//
// Thread-safe: FLock guards every member; sources are moved in and out.
class TKsSharedBackupSources {
public:
    TKsSharedBackupSources() = default;
    TKsSharedBackupSources(const TKsSharedBackupSources&) = delete;
    TKsSharedBackupSources& operator=(const TKsSharedBackupSources&) = delete;

    // Inserts Source at its place unless a source of the same folded path is queued already
    // (then Source is dropped); counts one addition in both cases. Adding after Close still
    // inserts, but a consumer that has seen trClosed will not take it.
    void Add(TKsBackupSource Source);
    // With WaitMs above 0, first waits up to WaitMs for an addition not yet consumed (or the
    // close) and consumes it; a wait that runs out answers trNothingYet (trClosed when
    // closed and empty). Then takes the first source into Source when there is one (Source
    // is emptied otherwise). With WaitMs 0 or less it never blocks and consumes no addition.
    TKsTakeResult TakeFirst(int WaitMs, std::optional<TKsBackupSource>& Source);
    // The source of that relative path (folded), taken out of the queue; empty when none.
    // Consumes no addition.
    std::optional<TKsBackupSource> TakeByPath(const std::string& RelativePath);
    size_t Count() const;

    // No more additions will come: wakes every waiting taker.
    void Close();
    bool Closed() const;
    // Paths compared byte for byte (Exact) or folded (the default). Set before the queue is
    // shared; sources queued already are put in the new order (folding drops twins).
    void SetExactPaths(bool Exact);

private:
    // Descending order of the relative paths, folded byte by byte while comparing (unless
    // Exact) so that no folded copy of a path is ever made; finds by a path text too.
    struct TPathDescending {
        using is_transparent = void;
        bool Exact = false;
        static std::string_view Key(const TKsBackupSource& Source) { return Source.Item.RelativePath; }
        static std::string_view Key(std::string_view Path) { return Path; }
        template <typename A, typename B>
        bool operator()(const A& Left, const B& Right) const
        {
            return Compare(Key(Left), Key(Right)) > 0;
        }
        int Compare(std::string_view Left, std::string_view Right) const
        {
            return Exact ? Left.compare(Right) : CompareFolded(Left, Right);
        }
        static int CompareFolded(std::string_view Left, std::string_view Right);
    };

    // Gives the pool's memory back once the last source is taken out; FLock held.
    void ResetPoolWhenEmpty();

    mutable std::mutex FLock; // guards the members below marked so; FAdded is waited on with it
    std::condition_variable FAdded;
    // The set's nodes come from a pool of their own: a node taken out is reused by the next
    // addition instead of going back to the heap, which a rescan of a large root otherwise
    // pays for twice per file.
    TKsNodePool FNodes; // guarded by FLock
    // The sources live in the nodes of the set, and a comparison reads the path without going
    // through a pointer to the source.
    std::set<TKsBackupSource, TPathDescending, TKsNodeAllocator<TKsBackupSource>> FSources{
        TKsNodeAllocator<TKsBackupSource>(FNodes)}; // guarded by FLock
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
// Equal once both are folded with Latin1UpperCase, as the server's catalog compares the paths
// of a backup of the Windows platforms.
bool SamePath(const std::string& A, const std::string& B);
