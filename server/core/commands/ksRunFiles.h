#pragma once
// The files of one kind that a run has met (failed, or restored), each known once whichever side
// names it: the server names a file by its path within its root, the client kernel by that same
// relative path, or (an older kernel) by the full path it works on: the root's folder, or the
// folder a restore writes to, followed by that relative path. Both forms of one file are one file
// here, so that a file the server failed to send and the kernel then reports as failed is counted
// and listed once.
//
// Which file a kernel's path names (FindNamed, the rule of every list of a run's files that a
// kernel names, see TKsRunFileBook):
// - a path that is not a full one (IsFullPath) is a relative path: that file alone;
// - a full path that starts with the root's own folder stands for the relative path after it;
// - any other full path names the file whose relative path is its longest trailing part, taken
//   at a separator: "/tmp/out/sub/a.txt" names "sub/a.txt" before "a.txt".
// A file noted by such a full path, while no relative path of it is known, is named by that full
// path and by every trailing part of it.
// Separators compare as one ('\' and '/'); letters compare as they are, byte for byte, whatever
// the files' platform: why, beside the catalog's rule of the paths a run stored, is said at the
// top of ksRunFileBook.h.
//
// Noting and finding a file cost the same however many files the run met: a restore notes
// every file it wrote, hundreds of thousands in one run.
//
// Not thread-safe: the book of a run's files (TKsRunFileBook) guards its own.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

class TKsRunFiles {
public:
    // Notes the file at RelativePath of RootId; true when it was not known yet in either form.
    bool NoteRelative(int64_t RootId, const std::string& RelativePath);
    // Notes the file a client names FullPath (a full path, or a relative one), in RootId whose
    // folder is RootPath; true when it was not known yet in either form.
    bool NoteFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath);
    // Whether the file a client names FullPath is known, in either form.
    bool ContainsFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const;
    // Forgets the file at RelativePath of RootId noted by its relative path; false when it was
    // not noted so.
    bool ForgetRelative(int64_t RootId, const std::string& RelativePath);
    void Clear();

    // Whether Path is a full path (it starts with a separator, or a drive letter, ':' and one),
    // not a path within a root.
    static bool IsFullPath(const std::string& Path);
    // The relative path the full path FullPath stands for when it lies in the root's folder
    // RootPath, in FullPath's own separators; else "".
    static std::string BelowRoot(const std::string& RootPath, const std::string& FullPath);
    // The relative path with '/' separators and none leading, as noted files are keyed.
    static std::string SlashedRelative(const std::string& RelativePath);
    // The rule at the top of this file: calls Known with the relative path ('/' separators) of
    // each file that Path, named by a kernel in a root whose folder is RootPath, may name, the
    // most exact first (the longest trailing part before a shorter one), until Known returns
    // true; whether one did. Known(std::string_view) looks a path up and keeps what it found.
    // A few lookups, however many files are noted.
    template <typename TKnown>
    static bool FindNamed(const std::string& RootPath, const std::string& Path, const TKnown& Known)
    {
        const std::string relative = RelativeOf(RootPath, Path);
        if (!relative.empty()) {
            return Known(std::string_view(relative));
        }
        const std::string full = Slashed(Path);
        const std::string_view tails = full;
        for (size_t at = tails.find('/'); at != std::string_view::npos; at = tails.find('/', at + 1)) {
            if (at + 1 < tails.size() && Known(tails.substr(at + 1))) {
                return true;
            }
        }
        return false;
    }

private:
    // Path with '/' for every separator.
    static std::string Slashed(std::string Path);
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
    // Whether a noted file matches FullPath (see the top of this file).
    bool KnownFull(int64_t RootId, const std::string& RootPath, const std::string& FullPath) const;
    // Path kept in FPaths, for the keys that view it.
    std::string_view Kept(std::string Path);

    // The text of every key below, each path noted once; a deque, so that it never moves.
    std::deque<std::string> FPaths;
    // Relative paths with '/' separators.
    std::unordered_set<TKey, TKeyHash> FRelative;
    // Every trailing part (after each separator) of the full paths noted outside their root's
    // folder, so that a relative path noted later finds them: views into the full path, which
    // is kept once.
    std::unordered_set<TKey, TKeyHash> FFullTails;
};
