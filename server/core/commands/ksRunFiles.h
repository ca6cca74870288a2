#pragma once
// The files a run has met in some way (failed, or restored), each known once whichever side
// names it: the server names a file by its path within its root, the client kernel by the
// full path it works on (the root's folder, or the folder a restore writes to, followed by
// that same relative path). Both forms of one file are one file here, so that a file the
// server failed to send and the kernel then reports as failed is counted and listed once.
//
// A full path that starts with the root's own folder is the relative path after it; any other
// full path is matched on its trailing components, the longest first. A path that is not a full
// one (IsFullPath) is a relative path: a newer kernel names files so. Separators compare as one
// ('\' and '/'); letters compare as they are.
//
// Noting and finding a file cost the same however many files the run met: a restore notes
// every file it wrote, hundreds of thousands in one run.
//
// Thread-safe: the commands of a session and its client events note files side by side.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ksMutex.h"

class TKsRunFiles {
public:
    // Notes the file at RelativePath of RootId; true when it was not known yet in either form.
    bool NoteRelative(int64_t RootId, const std::string& RelativePath);
    // Notes the file a client names FullPath (a full path, or a relative one), in RootId whose
    // folder is RootPath; true when it was not known yet in either form.
    bool NoteFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath);
    // Whether the file a client names FullPath is known, in either form.
    bool ContainsFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath);
    void Clear();

    // Whether Path is a full path (it starts with a separator, or a drive letter, ':' and one),
    // not a path within a root.
    static bool IsFullPath(const std::string& Path);
    // The relative path the full path FullPath stands for when it lies in the root's folder
    // RootPath, in FullPath's own separators; else "".
    static std::string BelowRoot(const std::string& RootPath, const std::string& FullPath);

private:
    // A root and a path with '/' separators; the text lies in FPaths.
    struct TKey {
        int64_t RootId = 0;
        std::string_view Path;
        bool operator==(const TKey&) const = default;
    };
    struct TKeyHash {
        size_t operator()(const TKey& Key) const noexcept;
    };
    // The relative path (with '/' separators) the file a client names Path stands for: Path
    // itself when it is not a full path, else BelowRoot's ("" outside the root's folder).
    static std::string RelativeOf(const std::string& RootPath, const std::string& Path);
    // Whether a noted file matches FullPath (see the top of this file); under FLock.
    bool KnownFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const
        KS_REQUIRES(FLock);
    // Path kept in FPaths, for the keys that view it; under FLock.
    std::string_view Kept(std::string Path) KS_REQUIRES(FLock);

    TKsMutex FLock;
    // The text of every key below, each path noted once; a deque, so that it never moves.
    std::deque<std::string> FPaths KS_GUARDED_BY(FLock);
    // Relative paths with '/' separators.
    std::unordered_set<TKey, TKeyHash> FRelative KS_GUARDED_BY(FLock);
    // Every trailing part (after each separator) of the full paths noted outside their root's
    // folder, so that a relative path noted later finds them: views into the full path, which
    // is kept once.
    std::unordered_set<TKey, TKeyHash> FFullTails KS_GUARDED_BY(FLock);
};
