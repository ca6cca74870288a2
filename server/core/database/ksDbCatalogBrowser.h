#pragma once
// The read side of the file catalog: the versions of one root at a point in time (what a
// client compares its files with, what a restore fetches), the file list of a root, every
// stored version of a backup (for the storage check), the versions of one file, single file
// and version records, the backup of a file or version, and the search of backup names, root
// paths and file paths.
//
// Long lists are read through cursors: Open takes the driver's operation lock and runs the
// statement (on failure it raises with the lock released), Fetch hands out up to Count rows
// and takes no lock, Close releases the lock. Between Open and Close the caller runs nothing
// else on the driver that sets a statement, and must call Close on every path (also after a
// failed Fetch).
//
// These operations belong with the server catalog driver; they are a class of their own that
// works on a driver given by reference. The single reads hold the operation lock; the row
// readers and GetFileVersions take none (their callers hold it or are serialised by the
// session).

#include <cstdint>
#include <string>
#include <vector>

#include "ksBackupRecords.h"
#include "ksBackupStack.h"
#include "ksBrowseRecords.h"
#include "ksKestrumDbDriver.h"

// Parameters of the file list of a root.
// A listing date after every date the catalog may hold (9999-12-31): a listing at it gives
// the newest state.
inline constexpr double kKsLatestListingDate = 2958465.0;

struct TKsRootFilesParams {
    TDateTime Date = 0;
    bool AtDate = false;     // the files as they were at Date; else the latest state
    bool IncludePVs = false; // partial versions too
};

// Kinds of search hit, bits of the Kinds argument.
inline constexpr uint32_t kKsSearchFiles = 0x1;
inline constexpr uint32_t kKsSearchRoots = 0x2;
inline constexpr uint32_t kKsSearchBackups = 0x8;
// Options of a search.
inline constexpr uint32_t kKsSearchWildcards = 0x1; // "*" and "?" patterns
inline constexpr uint32_t kKsSearchCaseSensitive = 0x2;
inline constexpr uint32_t kKsSearchWholePath = 0x4; // else the last path element

class TKsDbCatalogBrowser {
public:
    explicit TKsDbCatalogBrowser(TKsServerDbDriver& Driver) : FDb(Driver) {}

    // ---- Cursors.

    // Each file of the root that is not marked for deletion with its complete version alive at
    // Params.Date; with Params.GetPV, a file that has partial versions gives its newest partial
    // version instead.
    void OpenRootVersionsQuery(const TKsVersionsListParams& Params, int64_t RootID) KS_ACQUIRE(FDb);
    // Up to Count rows, each with the RunStart of the run that added it (the catalog's date);
    // true when no row is left (also when exactly Count rows remained). Damaged, when given,
    // receives the ids of the rows' versions whose stored copy was found damaged or missing;
    // ClientStarts, when given, the start of the run that added each row's version as its own
    // client read it (one per row, 0 when the catalog has none).
    bool FetchRootVersions(int32_t Count, TKsFileVersionItems& Items, std::vector<int64_t>* Damaged = nullptr,
                           std::vector<TDateTime>* ClientStarts = nullptr) KS_REQUIRES(FDb);
    void CloseRootVersionsQuery() KS_RELEASE(FDb);

    // One row per listed version of each file of the root that is not marked.
    void OpenRootFilesQuery(const TKsRootFilesParams& Params, int64_t RootID) KS_ACQUIRE(FDb);
    bool FetchRootFiles(int32_t Count, TKsBackupFileStructs& Files) KS_REQUIRES(FDb);
    void CloseRootFilesQuery() KS_RELEASE(FDb);

    // Every version of every file of the backup whose file row is not marked, ended ones too.
    void OpenBackupFilesQuery(int64_t BackupID) KS_ACQUIRE(FDb);
    bool FetchBackupFiles(int32_t Count, TKsUnavailableStoredVersionStructs& Versions) KS_REQUIRES(FDb);
    void CloseBackupFilesQuery() KS_RELEASE(FDb);

    // Closes the query open on Browser with its Close... routine when the scope ends, also on an
    // exception; taken right after the Open..., so that the lock analysis follows the driver's
    // lock up to the close.
    class KS_SCOPED_CAPABILITY TQueryEnd {
    public:
        TQueryEnd(TKsDbCatalogBrowser& Browser, void (TKsDbCatalogBrowser::*Close)()) KS_REQUIRES(Browser.FDb)
            : FBrowser(Browser), FClose(Close)
        {
        }
        ~TQueryEnd() KS_RELEASE() KS_NO_THREAD_SAFETY_ANALYSIS { (FBrowser.*FClose)(); }
        TQueryEnd(const TQueryEnd&) = delete;
        TQueryEnd& operator=(const TQueryEnd&) = delete;

    private:
        TKsDbCatalogBrowser& FBrowser;
        void (TKsDbCatalogBrowser::*FClose)();
    };

    // ---- Row readers (no lock).

    void ReadFileVersionItem(TKsFileVersionItem& Item);
    void ReadFileRow(TKsBackupFileStruct& Record);
    void ReadVersionRow(TKsBackupVersionItemStruct& Record);

    // ---- Single reads and lists.

    // Newest first; takes no lock.
    void GetFileVersions(TKsBackupVersionItemStructs& List, int64_t FileID);
    void ReadVersion(TKsBackupVersionItemStruct& Record, int64_t VersionID);
    void GetVersion(TKsBackupVersionItemStruct& Record, int64_t VersionID);
    // The file with its partial or newest version.
    void ReadFileInfo(TKsBackupFileStruct& Record, int64_t FileID);
    void GetFileInfo(TKsBackupFileStruct& Record, int64_t FileID);
    // Emptied first; the version with its file.
    void GetVersionItem(TKsFileVersionItem& Item, int64_t VersionID);
    void GetBackupOfFile(int64_t& BackupID, int64_t FileID);
    // Emptied first; takes the lock. The paths, in path order, of the root's files (not marked)
    // that were first stored at or before Date and whose every kept version was added after it:
    // files that existed then but whose versions of that time were pruned (a backup that keeps
    // one version), which a listing as of Date leaves out. Files first stored before the catalog
    // kept that date are judged by their oldest version, so none of them is named.
    void GetFilesNotKeptAtDate(std::vector<std::string>& Paths, int64_t RootID, TDateTime Date);
    void GetBackupOfVersion(int64_t& BackupID, int64_t VersionID);

    // ---- Search.

    // Backup names, root paths and file paths (Kinds) of the given backups that match
    // SearchText (Options), in the order backups, roots, files. The text is never part of the
    // statement: the rows are narrowed by a bound LIKE pattern, folded over ISO-8859-1
    // letters, and decided by SearchTextMatches. Errors pass after the lock is released, with
    // the hits found so far in Results.
    void SearchObjects(const TKsBackupStructs& Backups, const std::string& SearchText, TKsSearchResults& Results,
                       uint32_t Options, uint32_t Kinds);
    // Candidate (its last element for a path without kKsSearchWholePath) holds SearchText,
    // or matches it as a pattern with kKsSearchWildcards; without kKsSearchCaseSensitive the
    // case of ISO-8859-1 letters is ignored. An empty text matches nothing; an empty pattern
    // raises EKsException.
    static bool SearchTextMatches(const std::string& SearchText, const std::string& Candidate, uint32_t Options,
                                  bool IsPath);

private:
    TKsServerDbDriver& FDb;

    // The versions of a root's files that a listing as of a date must read: those ended before
    // FirstRun or from FirstDoubtful on (see kRootVersionsSql). The defaults read them all.
    struct TKsRootRunBounds {
        int64_t FirstRun = 1;
        int64_t FirstDoubtful = 1;
    };
    // From the runs of the root's backup, by their index. Takes the operation lock for its
    // statement only.
    TKsRootRunBounds RootRunBounds(TDateTime Date, int64_t RootID);

    // Open's statement ran: the lock stays held; it failed: the lock is released.
    template <typename Bind>
    void OpenCursor(const std::string& Sql, Bind BindParams) KS_ACQUIRE(FDb);
};
