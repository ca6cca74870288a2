// Catalog browsing: cursors over root versions, root files and backup files, single file and
// version reads, and the search.

#include "ksDbCatalogBrowser.h"

#include <algorithm>
#include <exception>

#include "ksCatalogPlans.h"
#include "ksDbFileVersions.h"
#include "ksExceptions.h"
#include "ksScopeExit.h"
#include "ksText.h"
#include "ksWildcards.h"

namespace {

// The columns that ReadFileVersionItem reads, of version v1 and its file, and the start date of
// the run that added it (RUNSTART, and as the run's client read it, RUNCLIENTSTART). The dates of a version are joined from its backup versions
// (CB added it, DB ended it) rather than read through the computed CDATE and DDATE, each of
// which runs a sub-select per row: the same values (a missing backup version gives NULL, as the
// sub-select does) at a fraction of the cost. v1 is the root's versions, a derived table with a
// plan of its own that goes from the root's files to their versions: the engine's own choice
// reads every version of the catalog, and a plan of the whole statement would have to name the
// primary key's index, whose name the engine makes up. The rows come by file.
#define KS_ROOT_VERSIONS_OF_ROOT                                                                                       \
    "SELECT v1.ID, v1.FILEID, v1.HASH, v1.FILESIZE, v1.STOREDSIZE, v1.LASTMODDATE, v1.CREATDATE, "                     \
    "v1.LASTACCESSDATE, v1.WINATTR, v1.UNIXRIGHTS, v1.UNIXUID, v1.UNIXGID, v1.STORAGEID, v1.STORAGEOPTS, "             \
    "v1.FILEPATH, CB.CLIENTSTARTDATE AS RUNSTART, SD.CLIENTCLOCKSTART AS RUNCLIENTSTART FROM (SELECT TVERSIONS.ID, TVERSIONS.FILEID, TVERSIONS.HASH, "        \
    "TVERSIONS.FILESIZE, TVERSIONS.STOREDSIZE, TVERSIONS.LASTMODDATE, TVERSIONS.CREATDATE, "                           \
    "TVERSIONS.LASTACCESSDATE, TVERSIONS.WINATTR, TVERSIONS.UNIXRIGHTS, TVERSIONS.UNIXUID, TVERSIONS.UNIXGID, "        \
    "TVERSIONS.STORAGEID, TVERSIONS.STORAGEOPTS, TVERSIONS.PV, TVERSIONS.CVERSION, TVERSIONS.DVERSION, "               \
    "TFILES.FILEPATH FROM TFILES, TVERSIONS WHERE TFILES.ROOTID=:RootID AND TFILES.DSESSION=0 AND "                    \
    "TVERSIONS.FILEID=TFILES.ID"
#define KS_ROOT_VERSIONS_DATES                                                                                         \
    ") v1 LEFT JOIN TBACKUPVERSIONS CB ON CB.ID=v1.CVERSION LEFT JOIN TBACKUPVERSIONS DB ON DB.ID=v1.DVERSION "   \
    "LEFT JOIN TBACKUPVERSIONSERVERDATES SD ON SD.ID=v1.CVERSION WHERE "
#define KS_ALIVE_AT_DATE "CB.CLIENTSTARTDATE<=:DateRef AND (DB.CLIENTSTARTDATE IS NULL OR DB.CLIENTSTARTDATE>:DateRef)"

// A version ended by one of the backup's runs dated at or before the date is never listed, nor
// does it keep another from being listed: the catalog ends a root's versions only in runs of
// its own backup, which stay while a version names them, and never ends a partial version. So
// of a file's versions only those ended outside [:FirstRun, :FirstDoubtful) are read, by the
// index on (FILEID, DVERSION): the live ones, and those ended by a run undated or dated after
// the date or by no run of the backup. The date tests then keep what they kept when every
// version was read. At each run's listing, as of now, a file costs its live version whatever
// the length of its history.
#define KS_NOT_ENDED_BEFORE "(TVERSIONS.DVERSION<:FirstRun OR TVERSIONS.DVERSION>=:FirstDoubtful)"
#define KS_V3_NOT_ENDED_BEFORE "(v3.DVERSION<:FirstRun OR v3.DVERSION>=:FirstDoubtful)"
#define KS_ROOT_VERSIONS_BASE                                                                                          \
    KS_ROOT_VERSIONS_OF_ROOT " AND " KS_NOT_ENDED_BEFORE KS_PLAN_LIVE_VERSIONS_OF_ROOT KS_ROOT_VERSIONS_DATES

const char* const kRootVersionsSql = KS_ROOT_VERSIONS_BASE "v1.PV=0 AND " KS_ALIVE_AT_DATE;

// One row per file that is not marked: its newest partial version when it has any, else its
// newest complete version alive at the date. Said as "no other version of the file is
// preferred to this one", one index look-up per row instead of a sorted sub-select, among the
// versions read (a partial one is live, and one alive at the date is read). "ID+0" keeps the
// engine from scanning the primary key's range above each version.
const char* const kRootVersionsWithPartialsSql = KS_ROOT_VERSIONS_BASE
    "((v1.PV=1 AND NOT EXISTS (SELECT 1 FROM TVERSIONS v3 WHERE v3.FILEID=v1.FILEID AND " KS_V3_NOT_ENDED_BEFORE
    " AND v3.PV=1 AND v3.ID+0>v1.ID)) OR (v1.PV=0 AND " KS_ALIVE_AT_DATE
    " AND NOT EXISTS (SELECT 1 FROM TVERSIONS v3 WHERE v3.FILEID=v1.FILEID AND " KS_V3_NOT_ENDED_BEFORE
    " AND (v3.PV=1 OR (v3.ID+0>v1.ID AND v3.CDATE<=:DateRef AND (v3.DDATE IS NULL OR v3.DDATE>:DateRef))))))";

// The bounds of the statements above for the root's backup, from its runs by their index: its
// first run, and its first run undated or dated after :DateRef (else the one after its newest).
const char* const kRootRunBoundsSql =
    "SELECT MIN(ID) AS FIRSTRUN, MIN(CASE WHEN CLIENTSTARTDATE IS NULL OR CLIENTSTARTDATE>:DateRef THEN ID END) AS "
    "DOUBTFUL, MAX(ID) AS NEWEST FROM TBACKUPVERSIONS WHERE BACKUPID=(SELECT BACKUPID FROM TROOTS WHERE ID=:RootID)";

// The files of a root with their listed version. A live version has DVERSION 0 (backup
// versions are numbered from 1), so its DDATE is NULL without the sub-select that the computed
// DDATE runs: "DVERSION=0 OR ..." and the CASE ask for DDATE only for an ended version. For a
// root of 100,000 live files this spares two sub-selects a row, most of the engine's time.
#define KS_ROOT_FILES_BASE                                                                                             \
    "SELECT TFILES.ID, ROOTID, FILEPATH, PV, CASE WHEN TVERSIONS.DVERSION=0 THEN NULL ELSE DDATE END AS DDATE FROM "   \
    "TFILES, TVERSIONS WHERE TFILES.ROOTID=:RootID AND TVERSIONS.FILEID=TFILES.ID AND TFILES.DSESSION=0 AND "
#define KS_ENDED_AFTER_DATE "(TVERSIONS.DVERSION=0 OR DDATE IS NULL OR DDATE > :DateRef)"

const char* const kRootFilesAtDateWithPartialsSql =
    KS_ROOT_FILES_BASE "TVERSIONS.DSESSION=0 AND (CDATE IS NULL OR CDATE <= :DateRef) AND " KS_ENDED_AFTER_DATE
        KS_PLAN_VERSIONS_OF_ROOT;
const char* const kRootFilesAtDateSql =
    KS_ROOT_FILES_BASE "TVERSIONS.DSESSION=0 AND CDATE <= :DateRef AND " KS_ENDED_AFTER_DATE KS_PLAN_VERSIONS_OF_ROOT;
// The latest state: each version that is live, or whose end is unknown, or that a run added as
// late as the newest of its file's versions (its CDATE, the newest CDATE of the file). The
// file's newest date is found once per file, in the grouped derived table N, instead of once
// per ended version, itself a sub-select per version of the file: a file's history then costs
// in proportion to its length, not to its square. The dates are joined from the runs, the
// values that CDATE and DDATE give. "+0": the root's files come by the root's index alone, not
// ANDed with the unmarked files of the whole catalog.
#define KS_ROOT_FILES_LATEST                                                                                           \
    "SELECT N.ID, N.ROOTID, N.FILEPATH, TVERSIONS.PV, DB.CLIENTSTARTDATE AS DDATE FROM (SELECT TFILES.ID, "            \
    "TFILES.ROOTID, TFILES.FILEPATH, MAX(B.CLIENTSTARTDATE) AS NEWEST FROM TFILES LEFT JOIN TVERSIONS ON "             \
    "TVERSIONS.FILEID=TFILES.ID LEFT JOIN TBACKUPVERSIONS B ON B.ID=TVERSIONS.CVERSION WHERE TFILES.ROOTID=:RootID "   \
    "AND TFILES.DSESSION+0=0 GROUP BY TFILES.ID, TFILES.ROOTID, TFILES.FILEPATH) N JOIN TVERSIONS ON "                 \
    "TVERSIONS.FILEID=N.ID LEFT JOIN TBACKUPVERSIONS CB ON CB.ID=TVERSIONS.CVERSION LEFT JOIN TBACKUPVERSIONS DB ON "  \
    "DB.ID=TVERSIONS.DVERSION WHERE (TVERSIONS.DVERSION=0 OR DB.CLIENTSTARTDATE IS NULL OR "                           \
    "CB.CLIENTSTARTDATE=N.NEWEST)"

const char* const kRootFilesLatestWithPartialsSql = KS_ROOT_FILES_LATEST;
const char* const kRootFilesLatestSql = KS_ROOT_FILES_LATEST " AND TVERSIONS.PV=0";

const char* const kBackupFilesSql =
    "SELECT TFILES.ID AS FID, TVERSIONS.ID AS VID, TVERSIONS.STORAGEID AS SID, TFILES.ROOTID AS "
    "RID, TROOTS.LOCALPATH, TFILES.FILEPATH FROM TVERSIONS, TFILES, TROOTS WHERE "
    "TVERSIONS.FILEID=TFILES.ID AND TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID AND "
    "TFILES.DSESSION=0" KS_PLAN_VERSIONS_OF_BACKUP;

// A date read from the catalog; NULL reads as 0 and so as -2209161600.
int64_t SecondsOf(TKsServerDbDriver& Db, const char* Field)
{
    return DateTimeToLocalSeconds(Db.GetFieldDateTime(Field));
}

// The rows of an open cursor into List, at most Count; true when none is left.
template <typename Row, typename Read>
bool FetchRows(TKsServerDbDriver& Db, int32_t Count, std::vector<Row>& List, Read ReadRow)
{
    List.clear();
    // Room for a packet at once, but never more than a packet's worth on the caller's word.
    constexpr int32_t kMostReserved = 1000;
    if (Count > 0) {
        List.reserve(static_cast<size_t>(Count < kMostReserved ? Count : kMostReserved));
    }
    while (static_cast<int32_t>(List.size()) < Count && !Db.Eof()) {
        List.emplace_back();
        ReadRow(List.back());
        Db.Next();
    }
    return Db.Eof();
}

// The last element of a path: trailing delimiters removed, then what follows the last one.
std::string LastPathElement(const std::string& Path)
{
    std::string trimmed = Path;
    while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) {
        trimmed.pop_back();
    }
    const size_t delimiter = trimmed.find_last_of("\\/");
    return delimiter == std::string::npos ? trimmed : trimmed.substr(delimiter + 1);
}

std::string IdList(const TKsBackupStructs& Backups)
{
    std::string text = "(";
    for (size_t i = 0; i < Backups.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += IntToStr(Backups[i].ID);
    }
    return text + ")";
}

void AddSearchResult(TKsSearchResults& List, uint32_t Kind, const std::string& Text, int64_t PID, int64_t OID,
                     int64_t BID)
{
    TKsSearchResult result{};
    result.OKind = Kind;
    CopyToCharArray(result.OName, Text);
    result.PID = PID;
    result.OID = OID;
    result.BID = BID;
    List.push_back(result);
}

} // namespace

template <typename Bind>
void TKsDbCatalogBrowser::OpenCursor(const std::string& Sql, Bind BindParams)
{
    FDb.Lock();
    // Held on return only: the matching Close...Query lets it go.
    TScopeFailure unlock([this]() KS_NO_THREAD_SAFETY_ANALYSIS { FDb.Unlock(); });
    FDb.SetSQL(Sql);
    BindParams();
    FDb.Open();
}

// ---------------------------------------------------------------------------------------------
// Cursors

void TKsDbCatalogBrowser::OpenRootVersionsQuery(const TKsVersionsListParams& Params, int64_t RootID)
{
    const TKsRootRunBounds bounds = RootRunBounds(Params.Date, RootID);
    OpenCursor(Params.GetPV ? kRootVersionsWithPartialsSql : kRootVersionsSql, [&] {
        FDb.SetParamInt64("RootID", RootID);
        FDb.SetParamDateTime("DateRef", Params.Date);
        FDb.SetParamInt64("FirstRun", bounds.FirstRun);
        FDb.SetParamInt64("FirstDoubtful", bounds.FirstDoubtful);
    });
}

TKsDbCatalogBrowser::TKsRootRunBounds TKsDbCatalogBrowser::RootRunBounds(TDateTime Date, int64_t RootID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL(kRootRunBoundsSql);
    FDb.SetParamDateTime("DateRef", Date);
    FDb.SetParamInt64("RootID", RootID);
    FDb.Open();
    if (FDb.FieldIsNull("FIRSTRUN")) {
        return {}; // no run: every version is read, and none is alive at any date
    }
    const int64_t newest = FDb.GetFieldInt64("NEWEST");
    return {FDb.GetFieldInt64("FIRSTRUN"), FDb.FieldIsNull("DOUBTFUL") ? newest + 1 : FDb.GetFieldInt64("DOUBTFUL")};
}

bool TKsDbCatalogBrowser::FetchRootVersions(int32_t Count, TKsFileVersionItems& Items,
                                            std::vector<int64_t>* Damaged, std::vector<TDateTime>* ClientStarts)
{
    if (ClientStarts != nullptr) {
        ClientStarts->clear();
    }
    return FetchRows(FDb, Count, Items, [this, Damaged, ClientStarts](TKsFileVersionItem& Item) {
        ReadFileVersionItem(Item);
        Item.RunStart = FDb.GetFieldDateTime("RUNSTART");
        if (ClientStarts != nullptr) {
            ClientStarts->push_back(FDb.FieldIsNull("RUNCLIENTSTART") ? 0 : FDb.GetFieldDateTime("RUNCLIENTSTART"));
        }
        if (Damaged != nullptr && (FDb.GetFieldInteger("STORAGEOPTS") & kKsStorageOptDamaged) != 0) {
            Damaged->push_back(Item.VersionID);
        }
    });
}

void TKsDbCatalogBrowser::CloseRootVersionsQuery()
{
    FDb.Unlock();
}

void TKsDbCatalogBrowser::OpenRootFilesQuery(const TKsRootFilesParams& Params, int64_t RootID)
{
    const char* sql = Params.AtDate ? (Params.IncludePVs ? kRootFilesAtDateWithPartialsSql : kRootFilesAtDateSql)
                                    : (Params.IncludePVs ? kRootFilesLatestWithPartialsSql : kRootFilesLatestSql);
    OpenCursor(sql, [&] {
        FDb.SetParamInt64("RootID", RootID);
        if (Params.AtDate) {
            FDb.SetParamDateTime("DateRef", Params.Date);
        }
    });
}

bool TKsDbCatalogBrowser::FetchRootFiles(int32_t Count, TKsBackupFileStructs& Files)
{
    return FetchRows(FDb, Count, Files, [this](TKsBackupFileStruct& Record) { ReadFileRow(Record); });
}

void TKsDbCatalogBrowser::CloseRootFilesQuery()
{
    FDb.Unlock();
}

void TKsDbCatalogBrowser::OpenBackupFilesQuery(int64_t BackupID)
{
    OpenCursor(kBackupFilesSql, [&] { FDb.SetParamInt64("BackupID", BackupID); });
}

bool TKsDbCatalogBrowser::FetchBackupFiles(int32_t Count, TKsUnavailableStoredVersionStructs& Versions)
{
    return FetchRows(FDb, Count, Versions, [this](TKsUnavailableStoredVersionStruct& Record) {
        Record = TKsUnavailableStoredVersionStruct{};
        Record.VID = FDb.GetFieldInt64("VID");
        Record.FID = FDb.GetFieldInt64("FID");
        Record.RID = FDb.GetFieldInt64("RID");
        Record.StorageID = FDb.GetFieldInt64("SID");
        CopyToCharArray(Record.RootPath, FDb.GetFieldString("LOCALPATH"));
        CopyToCharArray(Record.RelativeFilePath, FDb.GetFieldString("FILEPATH"));
    });
}

void TKsDbCatalogBrowser::CloseBackupFilesQuery()
{
    FDb.Unlock();
}

// ---------------------------------------------------------------------------------------------
// Row readers

void TKsDbCatalogBrowser::ReadFileVersionItem(TKsFileVersionItem& Item)
{
    Item = TKsFileVersionItem{};
    Item.RelativePath = FDb.GetFieldString("FILEPATH");
    Item.VersionID = FDb.GetFieldInt64("ID"); // the version's columns come first
    Item.FileID = FDb.GetFieldInt64("FILEID");
    Item.FileHash = FDb.GetFieldString("HASH");
    Item.Modification = FDb.GetFieldDateTime("LASTMODDATE");
    Item.Creation = FDb.GetFieldDateTime("CREATDATE");
    Item.LastAccess = FDb.GetFieldDateTime("LASTACCESSDATE");
    Item.Size = FDb.GetFieldInt64("FILESIZE");
    Item.StoredSize = FDb.GetFieldInt64("STOREDSIZE");
    Item.Attributes = static_cast<uint32_t>(FDb.GetFieldInteger("WINATTR"));
    Item.UID = static_cast<uint32_t>(FDb.GetFieldInteger("UNIXUID"));
    Item.GID = static_cast<uint32_t>(FDb.GetFieldInteger("UNIXGID"));
    Item.Rights = static_cast<uint32_t>(FDb.GetFieldInteger("UNIXRIGHTS"));
    Item.StorageID = FDb.GetFieldInt64("STORAGEID");
}

void TKsDbCatalogBrowser::ReadFileRow(TKsBackupFileStruct& Record)
{
    Record = TKsBackupFileStruct{};
    Record.FileID = FDb.GetFieldInt64("ID");
    Record.RootID = FDb.GetFieldInt64("ROOTID");
    CopyToCharArray(Record.FilePath, FDb.GetFieldString("FILEPATH"));
    Record.FVP = FDb.GetFieldBoolean("PV");
    Record.EAD = FDb.FieldIsNull("DDATE");
}

void TKsDbCatalogBrowser::ReadVersionRow(TKsBackupVersionItemStruct& Record)
{
    Record = TKsBackupVersionItemStruct{};
    Record.VersionID = FDb.GetFieldInt64("ID");
    Record.FileID = FDb.GetFieldInt64("FILEID");
    Record.IsOverrided = !FDb.FieldIsNull("DDATE");
    Record.CreationDate = SecondsOf(FDb, "CDATE");
    Record.OverrideDate = SecondsOf(FDb, "DDATE");
    Record.FileSize = FDb.GetFieldInt64("FILESIZE");
    Record.StoredSize = FDb.GetFieldInt64("STOREDSIZE");
    Record.IsCompressed = !FDb.GetFieldString("CMPRALGO").empty();
    Record.IsEncrypted = !FDb.GetFieldString("ENCRALGO").empty();
    Record.PartialVersion = FDb.GetFieldBoolean("PV");
    Record.StorageOptions = TruncToByte(FDb.GetFieldInteger("STORAGEOPTS"));
}

// ---------------------------------------------------------------------------------------------
// Single reads and lists

void TKsDbCatalogBrowser::GetFileVersions(TKsBackupVersionItemStructs& List, int64_t FileID)
{
    List.clear();
    FDb.SetSQL("SELECT * FROM TVERSIONS WHERE FILEID=:FileID ORDER BY CDATE DESC");
    FDb.SetParamInt64("FileID", FileID);
    FDb.Open();
    while (!FDb.Eof()) {
        List.emplace_back();
        ReadVersionRow(List.back());
        FDb.Next();
    }
}

void TKsDbCatalogBrowser::ReadVersion(TKsBackupVersionItemStruct& Record, int64_t VersionID)
{
    FDb.SetSQL("SELECT * FROM TVERSIONS WHERE ID=:VersionID");
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.Open();
    ReadVersionRow(Record);
}

void TKsDbCatalogBrowser::GetVersion(TKsBackupVersionItemStruct& Record, int64_t VersionID)
{
    TKsDbOperationGuard lock(FDb);
    ReadVersion(Record, VersionID);
}

void TKsDbCatalogBrowser::ReadFileInfo(TKsBackupFileStruct& Record, int64_t FileID)
{
    FDb.SetSQL("SELECT FIRST 1 TFILES.ID, FILEPATH, ROOTID, DDATE, PV FROM TFILES, TVERSIONS WHERE "
               "TFILES.ID=:FileID AND TVERSIONS.FILEID=TFILES.ID AND (CDATE IS NULL OR "
               "CDATE=(SELECT MAX(v2.CDATE) FROM TVERSIONS v2 WHERE v2.FILEID=TFILES.ID))");
    FDb.SetParamInt64("FileID", FileID);
    FDb.Open();
    ReadFileRow(Record);
}

void TKsDbCatalogBrowser::GetFilesNotKeptAtDate(std::vector<std::string>& Paths, int64_t RootID, TDateTime Date)
{
    Paths.clear();
    TKsDbOperationGuard lock(FDb);
    // The run dates are joined rather than read through the computed CDATE, a sub-select per
    // version; the versions of each file come by its index.
    FDb.SetSQL("SELECT TFILES.FILEPATH FROM TFILES WHERE TFILES.ROOTID=:RootID AND TFILES.DSESSION=0 AND "
               "TFILES.FIRSTSTOREDDATE<=:DateRef AND NOT EXISTS (SELECT 1 FROM TVERSIONS V JOIN TBACKUPVERSIONS CB "
               "ON CB.ID=V.CVERSION WHERE V.FILEID=TFILES.ID AND CB.CLIENTSTARTDATE<=:DateRef)" KS_PLAN_FILES_OF_ROOT);
    FDb.SetParamInt64("RootID", RootID);
    FDb.SetParamDateTime("DateRef", Date);
    for (FDb.Open(); !FDb.Eof(); FDb.Next()) {
        Paths.push_back(FDb.GetFieldString("FILEPATH"));
    }
    std::sort(Paths.begin(), Paths.end());
}

void TKsDbCatalogBrowser::GetFileInfo(TKsBackupFileStruct& Record, int64_t FileID)
{
    TKsDbOperationGuard lock(FDb);
    ReadFileInfo(Record, FileID);
}

void TKsDbCatalogBrowser::GetVersionItem(TKsFileVersionItem& Item, int64_t VersionID)
{
    Item = TKsFileVersionItem{};
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT * FROM TVERSIONS v1, TFILES WHERE v1.ID=:VID AND TFILES.ID=v1.FILEID");
    FDb.SetParamInt64("VID", VersionID);
    FDb.Open();
    ReadFileVersionItem(Item);
}

void TKsDbCatalogBrowser::GetBackupOfFile(int64_t& BackupID, int64_t FileID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT TBACKUPS.ID AS BACKUPID FROM TBACKUPS, TROOTS, TFILES WHERE TFILES.ID=:FID "
               "AND TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=TBACKUPS.ID");
    FDb.SetParamInt64("FID", FileID);
    FDb.Open();
    BackupID = FDb.GetFieldInt64("BACKUPID");
}

void TKsDbCatalogBrowser::GetBackupOfVersion(int64_t& BackupID, int64_t VersionID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT TBACKUPS.ID AS BACKUPID FROM TBACKUPS, TROOTS, TFILES, TVERSIONS WHERE "
               "TVERSIONS.ID=:VID  AND TFILES.ID=TVERSIONS.FILEID AND TFILES.ROOTID=TROOTS.ID AND "
               "TROOTS.BACKUPID=TBACKUPS.ID");
    FDb.SetParamInt64("VID", VersionID);
    FDb.Open();
    BackupID = FDb.GetFieldInt64("BACKUPID");
}

// ---------------------------------------------------------------------------------------------
// Search

bool TKsDbCatalogBrowser::SearchTextMatches(const std::string& SearchText, const std::string& Candidate,
                                            uint32_t Options, bool IsPath)
{
    std::string subject = IsPath && (Options & kKsSearchWholePath) == 0 ? LastPathElement(Candidate) : Candidate;
    std::string text = SearchText;
    if ((Options & kKsSearchCaseSensitive) == 0) {
        subject = Latin1LowerCase(subject);
        text = Latin1LowerCase(text);
    }
    if ((Options & kKsSearchWildcards) != 0) {
        if (text.empty()) {
            throw EKsException("The search pattern is empty.");
        }
        return WildcardMatches(subject, text);
    }
    return !text.empty() && subject.find(text) != std::string::npos;
}

void TKsDbCatalogBrowser::SearchObjects(const TKsBackupStructs& Backups, const std::string& SearchText,
                                        TKsSearchResults& Results, uint32_t Options, uint32_t Kinds)
{
    Results.clear();
    if (Backups.empty()) {
        return;
    }
    const std::string ids = IdList(Backups); // decimal identifiers only
    // The LIKE filter only narrows the rows: it lets through every row that the exact test
    // accepts. The text is bound, never formatted into the statement, and folded as the
    // catalog's UPPER folds ISO-8859-1 letters ("%" and "_" in it only widen the filter).
    const bool filtered = (Options & kKsSearchWildcards) == 0 && !Trim(SearchText).empty();
    const std::string pattern = "%" + Latin1UpperCase(SearchText) + "%";

    TKsDbOperationGuard lock(FDb);
    if ((Kinds & kKsSearchBackups) != 0) {
        for (const TKsBackupStruct& backup : Backups) {
            const std::string name = CharArrayToString(backup.Name);
            if (SearchTextMatches(SearchText, name, Options, false)) {
                AddSearchResult(Results, kKsSearchBackups, name, -1, backup.ID, backup.ID);
            }
        }
    }
    if ((Kinds & kKsSearchRoots) != 0) {
        std::string sql = "SELECT * FROM TROOTS WHERE BACKUPID IN " + ids;
        if (filtered) {
            sql += " AND UPPER(LOCALPATH COLLATE ISO8859_1) LIKE :Pattern";
        }
        FDb.SetSQL(sql);
        if (filtered) {
            FDb.SetParamString("Pattern", pattern);
        }
        FDb.Open();
        while (!FDb.Eof()) {
            const std::string path = FDb.GetFieldString("LOCALPATH");
            if (SearchTextMatches(SearchText, path, Options, true)) {
                const int64_t backup = FDb.GetFieldInt64("BACKUPID");
                AddSearchResult(Results, kKsSearchRoots, path, backup, FDb.GetFieldInt64("ID"), backup);
            }
            FDb.Next();
        }
    }
    if ((Kinds & kKsSearchFiles) != 0) {
        std::string sql = "SELECT TFILES.ID, TFILES.FILEPATH, TFILES.ROOTID, TROOTS.BACKUPID FROM "
                          "TFILES, TROOTS WHERE TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID IN " +
                          ids;
        if (filtered) {
            sql += " AND UPPER(TFILES.FILEPATH COLLATE ISO8859_1) LIKE :Pattern";
        }
        FDb.SetSQL(sql);
        if (filtered) {
            FDb.SetParamString("Pattern", pattern);
        }
        FDb.Open();
        while (!FDb.Eof()) {
            const std::string path = FDb.GetFieldString("FILEPATH");
            if (SearchTextMatches(SearchText, path, Options, true)) {
                AddSearchResult(Results, kKsSearchFiles, path, FDb.GetFieldInt64("ROOTID"), FDb.GetFieldInt64("ID"),
                                FDb.GetFieldInt64("BACKUPID"));
            }
            FDb.Next();
        }
    }
}
