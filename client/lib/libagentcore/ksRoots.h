#pragma once
// The roots of a run: the backup's roots with their counters, item lists, work queues and
// filters, and the restore roots built from them (where each goes, which files, which
// versions).
//
// Paths use "/": a folder root's path ends with "/", a single-file root's does not.
//
// A root is shared by the worker threads of its run: its counters are atomic, each item list
// has its own lock, its queues lock themselves; the other members are set before the threads
// start and only read while they run.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore.h"
#include "ksBackupStack.h"
#include "ksClock.h"
#include "ksRestoreFiles.h"
#include "ksSharedBackupItemsList.h"
#include "ksValidator.h"

// The counters of a root, by kind.
enum TKsRootCounterKind : uint8_t {
    rcFilesSeen = 0,     // files seen locally
    rcMirrorDeleted = 1, // files deleted on the server by mirroring
    rcSent = 2,          // files sent with data
    rcRestored = 3,      // files restored
    rcFailures = 4,
    rcUnchanged = 5,      // files found unchanged
    rcServerVersions = 6, // server versions listed
};
inline constexpr int kRootCounterKinds = 7;

// A list of relative paths that several threads add to. Names are compared as the server's
// catalog compares the backup's paths: folded with Latin1UpperCase, or byte for byte with
// exact paths (a backup of the Unix platform). A sorted list keeps each name once, in the
// order of its compared form; an unsorted one keeps every name added, in order. Thread-safe:
// FLock guards the names and the way they compare.
class TKsItemList {
public:
    explicit TKsItemList(bool Sorted) : FSorted(Sorted) {}
    TKsItemList(const TKsItemList&) = delete;
    TKsItemList& operator=(const TKsItemList&) = delete;

    void Add(const std::string& Name);
    bool Contains(const std::string& Name) const;
    // A copy of the names, in the list's order.
    std::vector<std::string> Names() const;
    size_t Count() const;
    bool Empty() const { return Count() == 0; }
    void Clear();
    // Set while the list is empty (folded is the default).
    void SetExactPaths(bool Exact);

private:
    // The form of Name that the list compares; FLock held.
    std::string KeyOf(const std::string& Name) const;

    const bool FSorted;
    mutable std::mutex FLock; // guards FExact and both lists
    bool FExact = false;
    std::map<std::string, std::string> FSortedNames; // compared form -> name; the sorted list's
    std::vector<std::string> FNames;                 // the unsorted list's
};

// One root of the backup.
class TKsRootOfBackup {
public:
    // Working in the system's temporary folder until SetWorkFolder says otherwise.
    TKsRootOfBackup();
    TKsRootOfBackup(const TKsRootOfBackup&) = delete;
    TKsRootOfBackup& operator=(const TKsRootOfBackup&) = delete;

    // Its filters.
    TKsCompressValidators CompressValidators;
    TKsSelectValidators SelectValidators;
    TKsEncryptValidators EncryptValidators;

    TDateTime StartTime = 0;
    TDateTime EndTime = 0;
    TKsItemList FailedItems{true}; // exist locally but could not be read: never mirrored away
    TKsItemList UnchangedItems{false};
    TKsItemList DoneItems{false};
    // Report paths (ReportPath) of the files counted failed whose failure the server was not told (the
    // connection that would have told it was refused or lost): the engine tells them on the
    // run's own connection once the root's workers ended, so that the server counts what the
    // host was told (a name that cannot travel as the worker tells it: see NameTravels).
    TKsItemList UntoldFailures{false};
    // Why the server's versions of the root could not be listed; empty when they were (or
    // were not asked for yet). Written by the remote thread, read once it ended.
    std::string ListingFailure;

    // Filled by the list maker; taken by the remote thread (backup) or by path (restore).
    TKsSharedBackupSources LocalSources;
    // Filled by the remote thread; taken by path (backup) or in order (restore); what is left
    // after a backup is what mirroring deletes.
    TKsSharedBackupSources ServerVersions;
    // Filled by the remote thread, taken by the sender.
    TKsSharedBackupSources SendQueue;

    // Whether the backup's paths are told apart byte for byte (a backup of the Unix platform)
    // rather than folded: for every list and queue of the root. Set before its run fills any.
    void SetExactPaths(bool Exact);
    bool ExactPaths() const { return FExactPaths; }
    // Path as the root's lists compare it.
    std::string PathKey(const std::string& Path) const;

    int64_t ID = -1;         // the server's root id
    int32_t QueueWait = 500; // milliseconds a thread waits for a source
    uint8_t IsFile = 0;      // 0 a folder root, 1 a single-file root

    const std::string& LocalPath() const { return FLocalPath; }
    // A folder root keeps Path with a trailing "/", a single-file root without one. An empty
    // path stays empty (it is not the file system's root).
    void SetLocalPath(const std::string& Path);
    // The local path of a single-file root; else the local path followed by RelativePath.
    std::string GetFullPath(const std::string& RelativePath) const;
    // How the server's report lists the file at RelativePath: by its path within the root, the
    // root named once above the list, so that a report reads alike whatever folder the run
    // worked in. A single-file root's file by its name (as the server stores it); the root's
    // own folder as ".".
    std::string ReportPath(const std::string& RelativePath) const;
    // A folder root: its folder exists; a single-file root: a file that is not a folder.
    bool LocalExists() const;

    // Always false for a single-file root, whose SetRecursive is ignored.
    bool IsRecursive() const { return IsFile == 0 && FRecursive; }
    void SetRecursive(bool Value);

    // With a trailing "/".
    const std::string& WorkFolder() const { return FWorkFolder; }
    // Folder with a trailing "/"; an empty Folder: the system's temporary folder.
    void SetWorkFolder(const std::string& Folder);

    void MarkStart() { StartTime = Now(); }
    void MarkEnd() { EndTime = Now(); }

    // Kind 0 adds only an Amount above 0; kinds 1 to 6 add any Amount; other kinds are
    // ignored. Any thread.
    void AddToCounter(uint8_t Kind, int32_t Amount);
    // 0 for a kind outside 0 to 6.
    int64_t Counter(uint8_t Kind) const;

private:
    std::string FLocalPath;
    bool FRecursive = false;
    bool FExactPaths = false;
    std::string FWorkFolder;
    std::atomic<int64_t> FCounters[kRootCounterKinds] = {};
};

// The roots of a backup, owned, in the server's order.
class TKsRootsOfBackup {
public:
    TKsRootOfBackup& Add();
    size_t Count() const { return FRoots.size(); }
    TKsRootOfBackup& operator[](size_t Index) { return *FRoots[Index]; }
    const TKsRootOfBackup& operator[](size_t Index) const { return *FRoots[Index]; }
    void Clear() { FRoots.clear(); }
    // The failure counters of all roots.
    int64_t TotalFailures() const;

private:
    std::vector<std::unique_ptr<TKsRootOfBackup>> FRoots;
};

// One version a host chose to restore, and where it goes: TargetPath, which is RelativeTarget
// below Destination. The host names Destination (links in it are followed); RelativeTarget
// is walked without following a link. Without a Destination the target's folder is the
// destination and its name the relative target.
class TKsManualRestoreVersion {
public:
    TKsManualRestoreVersion(const TKsFileVersionItem& Item, const std::string& TargetPath, int64_t VersionID)
        : Item(Item), TargetPath(TargetPath), VersionID(VersionID)
    {
    }
    TKsManualRestoreVersion(const TKsFileVersionItem& Item, const std::string& Destination,
                            const std::string& RelativeTarget, int64_t VersionID)
        : Item(Item),
          TargetPath(!Destination.empty() && Destination.back() == '/' ? Destination + RelativeTarget
                                                                       : Destination + "/" + RelativeTarget),
          VersionID(VersionID), Destination(Destination), RelativeTarget(RelativeTarget)
    {
    }

    TKsFileVersionItem Item;
    std::string TargetPath;
    int64_t VersionID;
    std::string Destination;
    std::string RelativeTarget;
};
using TKsManualRestoreItems = std::vector<TKsManualRestoreVersion>;

// Selection modes of a restore root.
enum TKsRestoreSelection : uint8_t {
    rsEveryFile = 0,
    rsOnlyMatching = 1, // only files matching one of the patterns
    rsAllButMatching = 2,
};

// One root of a restore: the backup root it restores and how.
class TKsRestoreRoot {
public:
    TKsRestoreRoot() = default;
    TKsRestoreRoot(const TKsRestoreRoot&) = delete;
    TKsRestoreRoot& operator=(const TKsRestoreRoot&) = delete;

    TKsManualRestoreItems Versions; // the versions of a restore of chosen items
    uint8_t AttributeFlags = 0;
    TDateTime AsOfDate = Now();
    bool Overwrite = false;
    bool UseArchiveBit = false;
    bool UseAsOfDate = false;
    uint8_t GetPV = 0;
    TKsRootOfBackup* BackupRoot = nullptr; // not owned
    bool Selected = true;
    uint8_t SelectionMode = rsEveryFile;
    std::vector<std::string> Patterns;
    // What restores killed before could not remove in the folders this one writes into.
    TKsRestoreLeftovers Leftovers;
    // The folders the restore made, removed at its end when empty.
    TKsMadeFolders MadeFolders;

    // Whether the restore takes the file at RelativePath (its path within the root), by the
    // selection mode and the patterns.
    bool Selects(const std::string& RelativePath) const;

    const std::string& Destination() const { return FDestination; }
    // Keeps Path as the backup root's SetLocalPath would, and points the backup root's local
    // path at it, so that the threads restore into the destination. BackupRoot must be set.
    void SetDestination(const std::string& Path);
    // Whether SetDestination pointed the root elsewhere than where it was backed up from.
    bool Elsewhere() const { return FElsewhere; }

private:
    std::string FDestination;
    bool FElsewhere = false;
};

// The restore roots of a run, owned.
class TKsRestoreRoots {
public:
    TKsRestoreRoot& Add();
    size_t Count() const { return FRoots.size(); }
    TKsRestoreRoot& operator[](size_t Index) { return *FRoots[Index]; }
    void Clear() { FRoots.clear(); }

    // Rebuilds the collection from the backup's roots, in their order. For a restore of the
    // roots (Operation 1) whose record carries options, a root's option is the first whose
    // RootID is the root's ID: Restore false leaves the root out; otherwise the root goes to
    // the option's TargetPath (its own local path when that is empty) with the option's
    // patterns, selection mode 1 (OnlyMatching) or 2. A root without an option goes to its own
    // path with selection mode 0. A count of 0 or less or a null option pointer means no
    // options.
    void FillFromRoots(TKsRootsOfBackup& Roots, const TKsExecuteParams& Params);

    // The failure counters of their backup roots.
    int64_t TotalFailures() const;
    // Restore roots whose version list is not empty.
    size_t CountWithVersions() const;

    // One value for every restore root.
    void SetAttributeFlags(uint8_t Value);
    void SetAsOfDate(TDateTime Value);
    void SetOverwrite(bool Value);
    void SetUseArchiveBit(bool Value);
    void SetUseAsOfDate(bool Value);
    void SetGetPV(uint8_t Value);

private:
    std::vector<std::unique_ptr<TKsRestoreRoot>> FRoots;
};

// The patterns of a restore option's list: pieces separated by "|", blanks before a piece
// skipped, a part in double quotes taken whole without its quotes ("|" inside does not cut),
// empty pieces dropped.
std::vector<std::string> SplitPatternList(const std::string& Text);
