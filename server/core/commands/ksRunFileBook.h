#pragma once
// The book of a transaction's files: the files that failed, those a restore wrote, the versions
// sent to the client (and those of which a block went whole, or failing its stored hash), the
// sends that ended unfinished, and the versions the server's own read found damaged. The
// commands of a session and its client's events note and look files up here side by side; the
// transaction counts and reports what the answers say.
//
// One rule for which file a kernel's path names, in every list: TKsRunFiles::FindNamed (a
// relative path names that file; a full path in the root's folder the path below it; any other
// full path the file whose relative path is its longest trailing part). Two paths are one file
// when they are equal byte for byte, separators aside ('\' and '/'): letter case counts, as the
// lists of the run's report and the kernel's names agree (see ksRunFiles.h).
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
    // Forgets every file and version: a transaction begins.
    void Clear();
    // Forgets the versions sent, whole and damaged: the transaction is reset (its damaged
    // versions were marked by then). The files failed and restored are forgotten at the next
    // Clear.
    void ForgetVersions();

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
};
