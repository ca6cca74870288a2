#pragma once
// The book of a transaction's files: the files that failed, those a restore wrote, the versions
// sent to the client (and those of which a block went whole, or failing its stored hash), the
// sends that ended unfinished, the versions the server's own read found damaged, and the paths
// a backup run stored and those it lists as changed because their stored copy was damaged. The
// commands of a session and its client's events note and look files up here side by side; the
// transaction counts and reports what the answers say.
//
// What "one file" is, for every list of the book, said here alone. Two rules, side by side:
// - The paths stored and found damaged stand for the catalog's file rows that the run's uploads
//   find (CatalogKey): two paths are one file when the catalog's lookup by the path match of the
//   files' platform takes them for one (PathMatchOfPlatform: byte for byte where the platform's
//   file names keep letter case, ISO-8859-1 letters case aside elsewhere; '\' and '/' are bytes
//   like the others, as the catalog's lookup keeps them). Else a file named as a damaged one in
//   other capitals would pass for its repair, or a path stored once would get a second row.
//   The platform is the one Begin was given.
// - The files failed, restored, sent and left unfinished are named by the catalog's rows (the
//   server's side) and by a kernel (TKsRunFiles::FindNamed: a relative path names that file; a
//   full path in the root's folder the path below it; any other full path the file whose
//   relative path is its longest trailing part). Two paths are one file when they are equal
//   byte for byte, separators aside: a kernel may write a file under a folder of its own
//   platform's separators. Letter case counts on every platform: a kernel names a file in the
//   bytes the server sent or listed it by, so the platform's rule would win nothing, and it
//   would merge what the catalog keeps apart: a backup run first from a Unix client holds
//   "A.txt" beside "a.txt", which stay two rows once a later run from a case-blind platform
//   makes the backup's platform that one; a restore sends both, and each is written, failed,
//   counted and listed as its own file.
//
// Each call costs the same however many files the run met: a restore notes every file it
// sends, hundreds of thousands in one run.
//
// Lock: FLock guards everything below and is taken alone: nothing else is locked or called
// out while it is held, but the lock of the book HandFilesTo fills, which no one else holds.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ksDbFileVersions.h"
#include "ksGatewayRecords.h"
#include "ksMutex.h"
#include "ksRunFiles.h"

class TKsRunFileBook {
public:
    // ---- Failed and restored files.
    // The server failed the file at RelativePath of RootId: true when it had not failed yet.
    bool NoteFailed(int64_t RootId, const std::string& RelativePath);
    // An upload of the file at RelativePath of RootId failed on the server, which reported it
    // under ReportCode: true when the file had not failed yet; the failure is then kept as the
    // upload's until a later attempt stores the file (TakeFailedUpload) or the book is cleared.
    bool NoteFailedUpload(int64_t RootId, const std::string& RelativePath, int32_t ReportCode);
    // A later attempt stored the file at RelativePath of RootId: its upload's failure is
    // forgotten, the file no longer failed. The report code the failure was reported under; 0
    // when the file had no upload's failure to forget.
    int32_t TakeFailedUpload(int64_t RootId, const std::string& RelativePath);
    // The server's send of the file at RelativePath of RootId ended before its last block went:
    // true when the file had not failed yet; the send is then kept as unfinished until the
    // client tells it ended the send itself (TakeUnfinishedSend) or the book is cleared.
    bool NoteUnfinishedSend(int64_t RootId, const std::string& RelativePath);
    // What NoteClientFailed found.
    struct TClientFailure {
        bool New = false;      // the file had not failed yet: it is noted failed now
        bool Restored = false; // the file was noted restored (NoteRestored)
    };
    // The client failed the file it names Path in Root.
    TClientFailure NoteClientFailed(const TKsRootOfBackupStruct& Root, const std::string& Path);
    // The client wrote the file it names Path in Root: true when it was not noted restored yet.
    bool NoteRestored(const TKsRootOfBackupStruct& Root, const std::string& Path);
    // The unfinished send of the file the client names Path in Root, forgotten here: the
    // relative path the server reported the send's failure with (NoteUnfinishedSend's, as it
    // came); "" when none is kept.
    std::string TakeUnfinishedSend(const TKsRootOfBackupStruct& Root, const std::string& Path);

    // ---- Paths a backup run stored and found damaged (see the top of this file for which
    // paths are one file).
    // The run stores the file at Path of RootId: false when it stored the same file before. An
    // upload that skips the search for its file row (the first run of an empty backup) must
    // search when it is not the first of its file, or the file would get a second live row.
    // Only a digest of each path is kept: two paths sharing one only cost a search.
    bool NoteStoredPath(int64_t RootId, const std::string& Path);
    // The backup run listed the file at Path of RootId as changed because its stored copy was
    // found damaged; TakeDamagedPath is true once for such a file when it is stored again.
    // IsDamagedPath tells the same without taking it: the upload of such a file is the repair of
    // the damaged version (see TKsDbFileVersions::MarkRepairedVersions).
    void NoteDamagedPath(int64_t RootId, const std::string& Path);
    bool TakeDamagedPath(int64_t RootId, const std::string& Path);
    bool IsDamagedPath(int64_t RootId, const std::string& Path);

    // ---- Versions sent and damaged.
    // The restore sent the version VersionId of the file at RelativePath in RootId; a later send
    // of that file replaces it.
    void NoteSent(int64_t RootId, const std::string& RelativePath, int64_t VersionId);
    // A block of VersionId went to the client whole.
    void NoteBlockSent(int64_t VersionId);
    // A block of VersionId went out not matching the hash stored with it: a client that checks
    // the blocks' hashes fails it.
    void NoteBlockFailingHash(int64_t VersionId);
    bool SentBlockFailingHash(int64_t VersionId);
    // The version sent for the file the client names Path in Root, when a block of it reached
    // the client whole (a client can find damage only in what it received); -1 otherwise.
    int64_t WholeSentVersion(const TKsRootOfBackupStruct& Root, const std::string& Path);
    // The server's own read found the stored copy of VersionId damaged or missing.
    void NoteDamagedVersion(int64_t VersionId);
    // The versions NoteDamagedVersion noted, in order.
    std::set<int64_t> DamagedVersions();

    // The files failed and restored go to Other, which noted none yet: the run they belong to
    // goes on without its transaction (see TKsLateRuns). Takes Other's lock after this one's.
    void HandFilesTo(TKsRunFileBook& Other);
    // A transaction begins on the files of FilesPlatform (see
    // TKsTransactionSessionData::FilesPlatform): every file and version is forgotten, and the
    // paths stored and found damaged compare by that platform's path match until the next Begin.
    void Begin(uint8_t FilesPlatform);
    // The transaction is reset: the versions sent, whole and damaged (marked by then), and the
    // paths stored and found damaged are forgotten. The files failed and restored are forgotten
    // at the next Begin.
    void Reset();

    // How the report names the file a client names Path in Root: by its path within the root.
    // A full path in the root's folder (a single-file root: its own path) is made so; a
    // relative path, or a full path elsewhere (an older kernel restoring to another folder),
    // stays as it came.
    static std::string NameInRoot(const TKsRootOfBackupStruct& Root, const std::string& Path);

private:
    // A root and a relative path with '/' separators (TKsRunFiles::SlashedRelative), as the
    // sends are keyed.
    using TRootPath = std::pair<int64_t, std::string>;
    struct TRootPathHash {
        size_t operator()(const TRootPath& Key) const noexcept;
    };
    // The entry of Sends for the file the client names Path in Root (TKsRunFiles::FindNamed);
    // Sends.end() when none.
    template <typename TSends>
    static typename TSends::iterator NamedSend(TSends& Sends, const TKsRootOfBackupStruct& Root,
                                               const std::string& Path);
    // The key of the catalog's file row that Path of RootId stands for, among the paths stored
    // and found damaged: the first rule at the top of this file, by FPathMatch.
    TRootPath CatalogKey(int64_t RootId, const std::string& Path) const KS_REQUIRES(FLock);

    TKsMutex FLock;
    TKsRunFiles FFailed KS_GUARDED_BY(FLock);
    TKsRunFiles FRestored KS_GUARDED_BY(FLock);
    // The failed uploads, each with the report code of its failure.
    std::unordered_map<TRootPath, int32_t, TRootPathHash> FFailedUploads KS_GUARDED_BY(FLock);
    // The unfinished sends, each with its relative path as reported.
    std::unordered_map<TRootPath, std::string, TRootPathHash> FUnfinishedSends KS_GUARDED_BY(FLock);
    // The version sent for each file.
    std::unordered_map<TRootPath, int64_t, TRootPathHash> FSentVersions KS_GUARDED_BY(FLock);
    std::unordered_set<int64_t> FWholeBlockVersions KS_GUARDED_BY(FLock);
    std::unordered_set<int64_t> FFailingHashVersions KS_GUARDED_BY(FLock);
    std::set<int64_t> FDamagedVersions KS_GUARDED_BY(FLock);
    // The path match of the files' platform (Begin); a book never begun matches as the generic
    // platform's files do.
    TKsPathMatch FPathMatch KS_GUARDED_BY(FLock) = PathMatchOfPlatform(0);
    // The digest of each path stored (TRootPathHash of its CatalogKey).
    std::unordered_set<size_t> FStoredPaths KS_GUARDED_BY(FLock);
    std::unordered_set<TRootPath, TRootPathHash> FDamagedPaths KS_GUARDED_BY(FLock);
};
