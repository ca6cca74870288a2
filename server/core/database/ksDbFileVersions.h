#pragma once
// What a backup run changes in the file catalog: the run itself (a TBACKUPVERSIONS row), each
// uploaded file (a TFILES row found or added, a TVERSIONS row inserted, older versions ended
// or marked), each file deleted on the client, and at the end of the run the partial-version
// bookkeeping, the retention of old versions and the removal of what was marked.
//
// Removal is in two phases inside the session's database transaction: rows are first marked
// with the driver's OwnerId (DSESSION) and a reason (DREASON); the marked versions are listed
// so that the storage removes their stored files; then the marked rows are deleted. A
// driver's marks are found by its owner id alone. The caller commits (or rolls back, which
// clears every mark).
//
// These operations belong with the server catalog driver; they are a class of their own that
// works on a driver given by reference. Every public operation holds the driver's operation
// lock; the helpers (FindOrAddFile, InsertFileVersion, EndCurrentFileVersion,
// MarkReplacedFileVersions, MarkFileDeleted, MarkDeletedFileVersions, GetBackupVersionCounts)
// are for callers that hold it. Database errors pass after the lock is released.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksKestrumDbDriver.h"

// DREASON of a marked version.
enum TKsDeleteReason : uint8_t {
    drNone = 0,
    drClear = 1,             // the root or the whole backup is cleared
    drFileDeleted = 2,       // the file was deleted in a single-version backup
    drReplaced = 3,          // replaced or ended in a single-version backup
    drRetention = 4,         // retention by age or count of a multiple-version backup
    drPartialSuperseded = 5, // a partial version superseded by a complete one
};

// One marked version, for the storage's removal of its stored file.
struct TKsRemovedFile {
    int64_t ID = 0;        // version id
    int64_t StorageID = 0; // number of its stored file
    int64_t RootID = 0;
    std::string RelativePath;
    uint8_t Reason = 0; // TKsDeleteReason
};
using TKsRemovedFiles = std::vector<TKsRemovedFile>;

// What an upload recorded.
struct TKsFileVersionResult {
    int64_t FileID = 0;
    int64_t VersionID = 0;
};

// A version's STORAGEOPTS bit, above the byte of storage options the client chose, set once
// the server's own read found its stored copy damaged or missing (a client's word alone never
// sets it): the next backup run lists the version as changed, so that the kernel stores the
// file again though it did not change locally.
inline constexpr int32_t kKsStorageOptDamaged = 0x100;
// A version's STORAGEOPTS bit that earlier servers set once their read found whole a copy a
// client reported damaged. No word makes a copy immune to later reads any more: the bit is
// neither set nor read, and keeps its place so that no other meaning takes it.
inline constexpr int32_t kKsStorageOptFoundSoundRetired = 0x200;
// A version's STORAGEOPTS bit set while a client's report that its stored copy is damaged
// waits for the server's read in the catalog ("reported, not read yet"): the word came past
// its backup's share of the reader's queue (TKsReportedCopies), and is read when there is
// room; the read takes the bit off.
inline constexpr int32_t kKsStorageOptReported = 0x400;

// How the stored blocks of a version were made (what a download needs).
struct TKsVersionStorageInfo {
    std::string CmprAlgo;
    std::string EncrAlgo;
    uint8_t StorageOpts = 0;
};

// How an upload finds the file row of its path among its root's files.
enum class TKsPathMatch : uint8_t {
    IgnoreCase, // ISO-8859-1 letters compared without case: backups of Windows and generic platforms
    Exact,      // byte for byte: backups of the Unix platform, whose files may differ only in case
};

// The path match of a backup of that platform (the index of the platform table).
TKsPathMatch PathMatchOfPlatform(uint8_t Platform);

// The longest relative path a file row of the catalog holds (TFILES.FILEPATH), in bytes: the
// catalog's character set has one byte a character.
inline constexpr size_t kKsCatalogPathBytes = 512;
// The longest hash and module names a version row holds (TVERSIONS.HASH, CMPRALGO, ENCRALGO).
inline constexpr size_t kKsCatalogHashBytes = 32;
inline constexpr size_t kKsCatalogModuleNameBytes = 32;

class TKsDbFileVersions {
public:
    // PathMatch is how FindOrAddFile compares paths; only uploads look files up by path.
    explicit TKsDbFileVersions(TKsServerDbDriver& Driver, TKsPathMatch PathMatch = TKsPathMatch::IgnoreCase)
        : FDb(Driver), FPathMatch(PathMatch)
    {
    }

    // ---- Runs (backup versions). Dates are written without their milliseconds.

    // The run's dates are on the server's clock as UTC (UtcNow), as the server's sessions give
    // them (each session converts what its client sends and is sent by its own offset).
    // ServerDate is also kept as the date the retention by age measures from (0: none kept, as
    // for the runs recorded before the server kept one; their age is then measured from
    // StartDate), and ClientStart beside it, the run's client's own reading of its clock as its
    // session began (0: not known).
    int64_t AddBackupVersion(TDateTime StartDate, int64_t BackupID, TDateTime ServerDate = 0,
                             TDateTime ClientStart = 0);
    // The end is never before the run's start.
    void SetBackupVersionEndDate(TDateTime EndDate, int64_t BackupVersionID);
    // Newest first, with the added and removed counters of each run.
    void GetBackupVersions(TKsBackupVersionStructs& List, int64_t BackupID);
    void GetBackupVersionCounts(TKsBackupVersionStruct& Element, int64_t BackupVersionID);
    // The runs of the backup that no version of its files names as added or ended.
    void DeleteUnusedBackupVersions(int64_t BackupID);
    void DeleteBackupVersionsOfBackup(int64_t BackupID);

    // ---- Upload.

    // The file row of FilePath in the root, found as the path match says when Lookup, else (or
    // when none) added with the path as given; its id.
    // Added, when given, tells whether the row was inserted now (such a file has no version).
    // A row made now keeps the client start date of the run AddingVersion as the date its file
    // was first stored (none when that run is not found).
    int64_t FindOrAddFile(const std::string& FilePath, bool Lookup, int64_t RootID, bool* Added = nullptr,
                          int64_t AddingVersion = 0);
    // The version counts in RootID's usage (the root of FileID), written at the commit
    // (TKsDbVersionRows).
    int64_t InsertFileVersion(const TKsFileVersionItem& Item, const std::string& CmprAlgo, uint8_t StorageOpts,
                              const std::string& EncrAlgo, int64_t StorageID, int64_t AddingVersion, int64_t FileID,
                              int64_t RootID);
    // Multiple-version backups: the file's live complete version is ended by Version; with
    // MarkPartials its live partial versions are marked (reason 5); the new version is live.
    void AddFileVersion(bool Lookup, const TKsPutFileInfos& PutFileInfos, TKsFileVersionResult& Result,
                        uint8_t StorageOpts, bool MarkPartials, int64_t StorageID, int64_t Version, int64_t RootID);
    // Single-version backups: every version of the file is marked (reason 3); the new one is
    // live.
    void ReplaceFileVersion(bool Lookup, const TKsPutFileInfos& PutFileInfos, TKsFileVersionResult& Result,
                            uint8_t StorageOpts, int64_t StorageID, int64_t Version, int64_t RootID);
    void EndCurrentFileVersion(int64_t FileID, int64_t DVersion, bool MarkPartials);
    void MarkReplacedFileVersions(int64_t FileID);
    // The file's metadata (not its stored size or storage columns).
    void UpdateFileVersionMetadata(const TKsFileVersionItem& Item, int64_t VersionID);
    void GetVersionStorageInfo(TKsVersionStorageInfo& Info, int64_t VersionID);
    // Marks the version's stored copy as damaged or missing (see kKsStorageOptDamaged); the
    // caller commits.
    void MarkVersionDamaged(int64_t VersionID);
    // Takes the mark of MarkVersionDamaged off: the stored copy reads whole again. The caller
    // commits.
    void ClearVersionDamaged(int64_t VersionID);
    // The stored copy of VersionID, a version of BackupID.
    struct TVersionCopy {
        int64_t StorageID = 0;
        int64_t StoredSize = 0;
        int32_t StorageOpts = 0;
        bool Live = false; // no run ended the version: it is its file's current one
    };
    // False when the backup keeps no such version.
    bool ReadVersionCopy(int64_t VersionID, int64_t BackupID, TVersionCopy& Copy);
    // Sets or takes off kKsStorageOptReported on the version; the caller commits.
    void MarkVersionReported(int64_t VersionID, bool Reported);
    // Up to Most versions of BackupID marked kKsStorageOptReported.
    std::vector<int64_t> ReportedVersions(int64_t BackupID, int32_t Most);
    // The upload of a file listed as changed because its live version's stored copy was found
    // damaged is that version's repair: the damaged versions of FileID that the run Version
    // ended are marked (reason 3), so that they go when the run commits and the file keeps as
    // many versions as before; the retention by count costs no older version its place.
    void MarkRepairedVersions(int64_t FileID, int64_t Version);
    // The largest storage id of the backup's versions; 0 without versions. Reads every version
    // of the backup.
    int64_t GetMaxStorageID(int64_t BackupID);
    // The largest storage id a version of the backup's roots was ever given, kept when that
    // version is gone (at least GetMaxStorageID); 0 when none was. One row per root, written
    // first with the transaction's own changes (WriteRootUsage).
    int64_t GetStorageIdHighWater(int64_t BackupID);

    // ---- File deletion on the client.

    void DeleteFileInVersion(bool MarkPartials, int64_t FileID, int64_t DVersion);
    void DeleteFileEntirely(int64_t FileID);
    void MarkFileDeleted(int64_t FileID);
    void MarkDeletedFileVersions(int64_t FileID);
    // Sum of the stored sizes and number of the file's versions.
    void GetFileVersionTotals(int64_t& StoredSize, int64_t& Count, int64_t FileID);

    // ---- End of a run.

    // True when the backup holds partial versions.
    bool CountPartialVersions(int64_t BackupID);
    // A run closed as partial: the versions it ended are live again, those it added partial.
    void RevertBackupVersion(int64_t Version);
    void MarkSupersededPartialVersions(int64_t Version, int64_t BackupID);
    void ResolvePartialVersions(int64_t Version, int64_t BackupID);
    void MarkEndedVersionsForDeletion(int64_t BackupID);
    // Versions ended by a run that began before Now minus TTLMinutes, both on the server's
    // clock (a run without a server date: its client date).
    void MarkExpiredVersionsForDeletion(int32_t TTLMinutes, int64_t BackupID, TDateTime Now);
    // Ended versions with at least CountVers newer committed, unmarked versions of their file,
    // newer meaning stored later; a file's live version is never marked. With Version, only
    // the files that run gave a version or ended one of; else every file of the backup. A
    // CountVers below 1 marks nothing.
    void MarkSurplusVersionsForDeletion(int64_t BackupID, int64_t CountVers, int64_t Version = 0);
    void MarkBackupContentForDeletion(int64_t BackupID);
    void MarkRootContentForDeletion(int64_t RootID);
    // Every version marked by this driver's owner id, whatever its backup, by root.
    void GetMarkedVersions(TKsRemovedFiles& List, int64_t BackupID);
    // Deletes the versions and files this driver's owner id marked, and the files whose every
    // version it deletes.
    void DeleteMarkedRows(int64_t BackupID);
    // Every file of the backup that has no version, root by root: its cost follows the backup's
    // files (for a whole backup's work, as an import; a commit's deletions go by DeleteMarkedRows).
    void DeleteFilesWithoutVersions(int64_t BackupID);
    // Once the transaction that deleted this driver's marked rows has committed: reads them
    // again by the owner id, in a snapshot of its own taken now, so that the engine removes
    // what they left behind (record versions, index entries) in this run. Otherwise it is left
    // to the first later statement that meets them: after a clear, the next backup's commit
    // pays for every row of the cleared backup. While a transaction older than that commit is
    // open, the engine keeps the rows for it and this removes nothing; they go later. The
    // driver's own transaction is untouched.
    void CollectDeletedRows();

private:
    TKsServerDbDriver& FDb;
    const TKsPathMatch FPathMatch;

    void BindMark(TKsDeleteReason Reason);
};

// The form of a path that the file lookup without case compares: ISO-8859-1 letters
// upper-cased as the catalog's UPPER does under the ISO8859_1 collation.
std::string FilePathLookupKey(const std::string& FilePath);
