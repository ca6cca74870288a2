// Catalog operations on file versions, backup versions and the two-phase deletion.

#include "ksDbFileVersions.h"

#include <algorithm>
#include <map>

#include "ksCatalogPlans.h"
#include "ksClock.h"
#include "ksDbVersionRows.h"
#include "ksPlatforms.h"
#include "ksText.h"

namespace {

// The versions of the files of one backup, for the statements limited to a backup.
#define KS_FILES_OF_BACKUP                                                                                             \
    "(SELECT TFILES.ID FROM TFILES, TROOTS WHERE TFILES.ROOTID=TROOTS.ID AND "                                         \
    "TROOTS.BACKUPID=:BackupID)"

// The ids of the files of one backup, then of one root, as the source F of a MERGE that marks
// their rows or their versions' rows (see ksCatalogPlans.h).
#define KS_MERGE_FILES_OF_BACKUP                                                                                       \
    "(SELECT TFILES.ID FROM TROOTS, TFILES WHERE TROOTS.BACKUPID=:BackupID AND "                                       \
    "TFILES.ROOTID=TROOTS.ID" KS_PLAN_FILES_OF_BACKUP ") F"
#define KS_MERGE_FILES_OF_ROOT "(SELECT ID FROM TFILES WHERE ROOTID=:RootID" KS_PLAN_FILES_OF_ROOT ") F"

constexpr double kMinutesPerDay = 1440.0;

TDateTime WithoutMilliseconds(TDateTime Value)
{
    TKsDateTimeParts parts = DecodeDateTime(Value);
    parts.Millisecond = 0;
    return EncodeDateTime(parts);
}

// 32-bit record values bound to 64-bit columns keep a zero high half.
int64_t Widen(uint32_t Value)
{
    return static_cast<int64_t>(Value);
}

} // namespace

std::string FilePathLookupKey(const std::string& FilePath)
{
    return Latin1UpperCase(FilePath);
}

TKsPathMatch PathMatchOfPlatform(uint8_t Platform)
{
    return PlatformPathsMatchExactly(Platform) ? TKsPathMatch::Exact : TKsPathMatch::IgnoreCase;
}

void TKsDbFileVersions::BindMark(TKsDeleteReason Reason)
{
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.SetParamInteger("DReason", Reason);
}

// ---------------------------------------------------------------------------------------------
// Runs

int64_t TKsDbFileVersions::AddBackupVersion(TDateTime StartDate, int64_t BackupID, TDateTime ServerDate,
                                            TDateTime ClientStart)
{
    TKsDbOperationGuard lock(FDb);
    const TDateTime date = WithoutMilliseconds(StartDate);
    const int64_t id = FDb.NextGeneratorValue("GEN_TBACKUPVERSIONS");
    FDb.SetSQL("INSERT INTO TBACKUPVERSIONS VALUES (:ID, :BackupID, :ClientStartDate, :ClientEndDate)");
    FDb.SetParamInt64("ID", id);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.SetParamDateTime("ClientStartDate", date);
    FDb.SetParamDateTime("ClientEndDate", date);
    FDb.Execute();
    if (ServerDate > 0) {
        const bool clientKnown = ClientStart > kUnixDateDelta;
        FDb.SetSQL(clientKnown ? "INSERT INTO TBACKUPVERSIONSERVERDATES (ID, SERVERSTARTDATE, CLIENTCLOCKSTART) "
                                 "VALUES (:ID, :ServerStartDate, :ClientClockStart)"
                               : "INSERT INTO TBACKUPVERSIONSERVERDATES (ID, SERVERSTARTDATE) VALUES (:ID, "
                                 ":ServerStartDate)");
        FDb.SetParamInt64("ID", id);
        FDb.SetParamDateTime("ServerStartDate", WithoutMilliseconds(ServerDate));
        if (clientKnown) {
            FDb.SetParamDateTime("ClientClockStart", WithoutMilliseconds(ClientStart));
        }
        FDb.Execute();
    }
    return id;
}

void TKsDbFileVersions::SetBackupVersionEndDate(TDateTime EndDate, int64_t BackupVersionID)
{
    TKsDbOperationGuard lock(FDb);
    // Never before its start: the server's clock goes back an hour when summer time ends.
    FDb.SetSQL("UPDATE TBACKUPVERSIONS SET CLIENTENDDATE=CASE WHEN CLIENTSTARTDATE>:ClientEndDate THEN "
               "CLIENTSTARTDATE ELSE :ClientEndDate END WHERE ID=:BackupVersionID");
    FDb.SetParamDateTime("ClientEndDate", WithoutMilliseconds(EndDate));
    FDb.SetParamInt64("BackupVersionID", BackupVersionID);
    FDb.Execute();
}

void TKsDbFileVersions::GetBackupVersions(TKsBackupVersionStructs& List, int64_t BackupID)
{
    List.clear();
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT ID, CLIENTSTARTDATE, CLIENTENDDATE FROM TBACKUPVERSIONS WHERE "
               "BACKUPID=:BackupID  ORDER BY CLIENTENDDATE DESC");
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Open();
    while (!FDb.Eof()) {
        TKsBackupVersionStruct element{};
        element.ID = FDb.GetFieldInt64("ID");
        element.ClientStartDate = TruncToCardinal(DateTimeToLocalSeconds(FDb.GetFieldDateTime("CLIENTSTARTDATE")));
        element.ClientEndDate = TruncToCardinal(DateTimeToLocalSeconds(FDb.GetFieldDateTime("CLIENTENDDATE")));
        List.push_back(element);
        FDb.Next();
    }
    for (TKsBackupVersionStruct& element : List) {
        GetBackupVersionCounts(element, element.ID);
    }
}

void TKsDbFileVersions::GetBackupVersionCounts(TKsBackupVersionStruct& Element, int64_t BackupVersionID)
{
    FDb.SetSQL("SELECT COUNT(ID) AS CID, SUM(STOREDSIZE) AS SFZ FROM TVERSIONS WHERE CVERSION=:VersionID");
    FDb.SetParamInt64("VersionID", BackupVersionID);
    FDb.Open();
    Element.CountAddedFiles = FDb.GetFieldInt64("CID");
    Element.CountAddedAmount = FDb.GetFieldInt64("SFZ");
    FDb.SetSQL("SELECT COUNT(ID) AS CID, SUM(STOREDSIZE) AS SFZ FROM TVERSIONS WHERE DVERSION=:VersionID");
    FDb.SetParamInt64("VersionID", BackupVersionID);
    FDb.Open();
    Element.CountRemovedFiles = FDb.GetFieldInt64("CID");
    Element.CountRemovedAmount = FDb.GetFieldInt64("SFZ");
}

void TKsDbFileVersions::DeleteUnusedBackupVersions(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("DELETE FROM TBACKUPVERSIONS WHERE BACKUPID=:BackupID AND NOT EXISTS (SELECT 1 "
               "FROM TVERSIONS WHERE TVERSIONS.FILEID IN " KS_FILES_OF_BACKUP " AND "
               "(TVERSIONS.CVERSION=TBACKUPVERSIONS.ID OR TVERSIONS.DVERSION=TBACKUPVERSIONS.ID))");
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
}

void TKsDbFileVersions::DeleteBackupVersionsOfBackup(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("DELETE FROM TBACKUPVERSIONS WHERE BACKUPID=:BackupID");
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
}

// ---------------------------------------------------------------------------------------------
// Upload

int64_t TKsDbFileVersions::FindOrAddFile(const std::string& FilePath, bool Lookup, int64_t RootID, bool* Added,
                                         int64_t AddingVersion)
{
    if (Added != nullptr) {
        *Added = false;
    }
    if (Lookup) {
        if (FPathMatch == TKsPathMatch::Exact) {
            // The column's collation compares bytes, so "Case.txt" never finds "case.txt"; the
            // length keeps "a" from finding "a " (the comparison pads the shorter with blanks).
            FDb.SetSQL("SELECT ID FROM TFILES WHERE ROOTID=:RootID AND FILEPATH=:FilePath AND "
                       "OCTET_LENGTH(FILEPATH)=:PathLength" KS_PLAN_FILE_BY_PATH);
            FDb.SetParamString("FilePath", FilePath);
            FDb.SetParamInteger("PathLength", static_cast<int32_t>(FilePath.size()));
        } else {
            // Both sides fold every ISO-8859-1 letter alike, so a path with accented letters is
            // found again instead of gaining another file row at each upload.
            FDb.SetSQL("SELECT ID FROM TFILES WHERE UPPER(FILEPATH COLLATE ISO8859_1)=:FilePath AND "
                       "ROOTID=:RootID");
            FDb.SetParamString("FilePath", FilePathLookupKey(FilePath));
        }
        FDb.SetParamInt64("RootID", RootID);
        FDb.Open();
        if (!FDb.Eof()) {
            return FDb.GetFieldInt64("ID");
        }
    }
    // The id is taken inside the insert: one statement per new file instead of two.
    // The run's date is read inside the insert too: the row keeps the date its file was first stored.
    FDb.SetSQL("INSERT INTO TFILES (ID, RootID, FilePath, DSession, FirstStoredDate) VALUES (GEN_ID(GEN_TFILES, 1), "
               ":RootID, :FilePath, 0, (SELECT BV.CLIENTSTARTDATE FROM TBACKUPVERSIONS BV WHERE BV.ID=:AddingVersion)) "
               "RETURNING ID");
    FDb.SetParamInt64("RootID", RootID);
    FDb.SetParamString("FilePath", FilePath);
    FDb.SetParamInt64("AddingVersion", AddingVersion);
    FDb.Execute();
    if (Added != nullptr) {
        *Added = true;
    }
    return FDb.GetFieldInt64("ID");
}

int64_t TKsDbFileVersions::InsertFileVersion(const TKsFileVersionItem& Item, const std::string& CmprAlgo,
                                             uint8_t StorageOpts, const std::string& EncrAlgo, int64_t StorageID,
                                             int64_t AddingVersion, int64_t FileID, int64_t RootID)
{
    TKsDbVersionRows::TRow row;
    row.FileID = FileID;
    row.CVersion = AddingVersion;
    row.Hash = Item.FileHash;
    row.FileSize = Item.Size;
    row.StoredSize = Item.StoredSize;
    row.LastModDate = Item.Modification;
    row.CreatDate = Item.Creation;
    row.LastAccessDate = Item.LastAccess;
    row.WinAttr = Widen(Item.Attributes);
    row.UnixRights = Widen(Item.Rights);
    row.UnixUID = Widen(Item.UID);
    row.UnixGID = Widen(Item.GID);
    row.CmprAlgo = CmprAlgo;
    row.EncrAlgo = EncrAlgo;
    row.StorageOpts = StorageOpts;
    row.StorageID = StorageID;
    return TKsDbVersionRows(FDb).Insert(row, RootID);
}

void TKsDbFileVersions::AddFileVersion(bool Lookup, const TKsPutFileInfos& PutFileInfos, TKsFileVersionResult& Result,
                                       uint8_t StorageOpts, bool MarkPartials, int64_t StorageID, int64_t Version,
                                       int64_t RootID)
{
    TKsDbOperationGuard lock(FDb);
    bool added = false;
    Result.FileID = FindOrAddFile(PutFileInfos.Item.RelativePath, Lookup, RootID, &added, Version);
    // A file row made just now has no version to end.
    if (Lookup && !added) {
        EndCurrentFileVersion(Result.FileID, Version, MarkPartials);
    }
    Result.VersionID = InsertFileVersion(PutFileInfos.Item, PutFileInfos.Algo.CustomCompressAlgoName, StorageOpts,
                                         PutFileInfos.Algo.CustomEncryptAlgoName, StorageID, Version, Result.FileID,
                                         RootID);
}

void TKsDbFileVersions::ReplaceFileVersion(bool Lookup, const TKsPutFileInfos& PutFileInfos,
                                           TKsFileVersionResult& Result, uint8_t StorageOpts, int64_t StorageID,
                                           int64_t Version, int64_t RootID)
{
    TKsDbOperationGuard lock(FDb);
    bool added = false;
    Result.FileID = FindOrAddFile(PutFileInfos.Item.RelativePath, Lookup, RootID, &added, Version);
    // A file row made just now has no version to end.
    if (Lookup && !added) {
        MarkReplacedFileVersions(Result.FileID);
    }
    Result.VersionID = InsertFileVersion(PutFileInfos.Item, PutFileInfos.Algo.CustomCompressAlgoName, StorageOpts,
                                         PutFileInfos.Algo.CustomEncryptAlgoName, StorageID, Version, Result.FileID,
                                         RootID);
}

void TKsDbFileVersions::EndCurrentFileVersion(int64_t FileID, int64_t DVersion, bool MarkPartials)
{
    FDb.SetSQL("UPDATE TVERSIONS SET DVERSION=:DVersion WHERE (DVERSION=0 AND FILEID=:FileID AND "
               "PV<>1 AND DSESSION=0)" KS_PLAN_LIVE_VERSIONS_OF_FILE);
    FDb.SetParamInt64("DVersion", DVersion);
    FDb.SetParamInt64("FileID", FileID);
    FDb.Execute();
    if (MarkPartials) {
        FDb.SetSQL("UPDATE TVERSIONS SET DSESSION=:DSession, DREASON=:DReason WHERE (DVERSION=0 "
                   "AND FILEID=:FileID AND PV=1 AND DSESSION=0)" KS_PLAN_LIVE_VERSIONS_OF_FILE);
        FDb.SetParamInt64("DSession", FDb.OwnerId());
        FDb.SetParamInteger("DReason", drPartialSuperseded);
        FDb.SetParamInt64("FileID", FileID);
        FDb.Execute();
    }
}

void TKsDbFileVersions::MarkReplacedFileVersions(int64_t FileID)
{
    FDb.SetSQL("UPDATE TVERSIONS SET DSESSION=:SessionID, DREASON=:DReason WHERE FILEID=:FileID");
    BindMark(drReplaced);
    FDb.SetParamInt64("FileID", FileID);
    FDb.Execute();
}

void TKsDbFileVersions::UpdateFileVersionMetadata(const TKsFileVersionItem& Item, int64_t VersionID)
{
    TKsDbVersionRows(FDb).UpdateMetadata(Item, VersionID);
}

void TKsDbFileVersions::GetVersionStorageInfo(TKsVersionStorageInfo& Info, int64_t VersionID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT CMPRALGO, ENCRALGO, STORAGEOPTS FROM TVERSIONS WHERE ID=:VersionID");
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.Open();
    Info.CmprAlgo = FDb.GetFieldString("CMPRALGO");
    Info.EncrAlgo = FDb.GetFieldString("ENCRALGO");
    Info.StorageOpts = TruncToByte(FDb.GetFieldInteger("STORAGEOPTS"));
}

void TKsDbFileVersions::MarkVersionDamaged(int64_t VersionID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("UPDATE TVERSIONS SET STORAGEOPTS=BIN_OR(STORAGEOPTS, :Damaged) WHERE ID=:VersionID");
    FDb.SetParamInteger("Damaged", kKsStorageOptDamaged);
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.Execute();
}

void TKsDbFileVersions::ClearVersionDamaged(int64_t VersionID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("UPDATE TVERSIONS SET STORAGEOPTS=BIN_AND(STORAGEOPTS, :Kept) WHERE ID=:VersionID");
    FDb.SetParamInteger("Kept", ~kKsStorageOptDamaged);
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.Execute();
}

bool TKsDbFileVersions::ReadVersionCopy(int64_t VersionID, int64_t BackupID, TVersionCopy& Copy)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT TVERSIONS.STORAGEID, TVERSIONS.STOREDSIZE, TVERSIONS.STORAGEOPTS, TVERSIONS.DSESSION FROM "
               "TVERSIONS, TFILES, TROOTS WHERE TVERSIONS.ID=:VersionID AND TFILES.ID=TVERSIONS.FILEID AND "
               "TROOTS.ID=TFILES.ROOTID AND TROOTS.BACKUPID=:BackupID");
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Open();
    if (FDb.Eof()) {
        return false;
    }
    Copy.StorageID = FDb.GetFieldInt64("STORAGEID");
    Copy.StoredSize = FDb.GetFieldInt64("STOREDSIZE");
    Copy.StorageOpts = FDb.GetFieldInteger("STORAGEOPTS");
    Copy.Live = FDb.GetFieldInt64("DSESSION") == 0;
    return true;
}

void TKsDbFileVersions::MarkVersionReported(int64_t VersionID, bool Reported)
{
    TKsDbOperationGuard lock(FDb);
    if (Reported) {
        FDb.SetSQL("UPDATE TVERSIONS SET STORAGEOPTS=BIN_OR(STORAGEOPTS, :Reported) WHERE ID=:VersionID");
        FDb.SetParamInteger("Reported", kKsStorageOptReported);
    } else {
        FDb.SetSQL("UPDATE TVERSIONS SET STORAGEOPTS=BIN_AND(STORAGEOPTS, :Kept) WHERE ID=:VersionID");
        FDb.SetParamInteger("Kept", ~kKsStorageOptReported);
    }
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.Execute();
}

std::vector<int64_t> TKsDbFileVersions::ReportedVersions(int64_t BackupID, int32_t Most)
{
    TKsDbOperationGuard lock(FDb);
    // From the backup's roots to their versions: the engine's own choice reads every file of
    // the catalog.
    FDb.SetSQL("SELECT TVERSIONS.ID FROM TVERSIONS, TFILES, TROOTS WHERE TVERSIONS.FILEID=TFILES.ID AND "
               "TFILES.ROOTID=TROOTS.ID AND TROOTS.BACKUPID=:BackupID AND "
               "BIN_AND(TVERSIONS.STORAGEOPTS, :Reported)<>0" KS_PLAN_VERSIONS_OF_BACKUP);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.SetParamInteger("Reported", kKsStorageOptReported);
    std::vector<int64_t> versions;
    for (FDb.Open(); !FDb.Eof() && versions.size() < static_cast<size_t>(Most); FDb.Next()) {
        versions.push_back(FDb.GetFieldInt64("ID"));
    }
    return versions;
}

void TKsDbFileVersions::MarkRepairedVersions(int64_t FileID, int64_t Version)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("UPDATE TVERSIONS SET DSESSION=:SessionID, DREASON=:DReason WHERE FILEID=:FileID AND "
               "DVERSION=:Version AND DSESSION=0 AND BIN_AND(STORAGEOPTS, :Damaged)<>0");
    BindMark(drReplaced);
    FDb.SetParamInt64("FileID", FileID);
    FDb.SetParamInt64("Version", Version);
    FDb.SetParamInteger("Damaged", kKsStorageOptDamaged);
    FDb.Execute();
}

int64_t TKsDbFileVersions::GetMaxStorageID(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    // From the backup's roots to their versions: the engine's own choice reads every file of
    // the catalog.
    FDb.SetSQL("SELECT MAX(TVERSIONS.STORAGEID) AS STARTID FROM TVERSIONS, TFILES, TROOTS WHERE "
               "TVERSIONS.FILEID=TFILES.ID AND TFILES.ROOTID=TROOTS.ID AND "
               "TROOTS.BACKUPID=:BackupID" KS_PLAN_VERSIONS_OF_BACKUP);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Open();
    return FDb.GetFieldInt64("STARTID");
}

int64_t TKsDbFileVersions::GetStorageIdHighWater(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.WriteRootUsage(); // for the read to count this transaction's versions
    FDb.SetSQL("SELECT MAX(TROOTUSAGE.MAXSTORAGEID) AS HIGHEST FROM TROOTS, TROOTUSAGE WHERE "
               "TROOTS.BACKUPID=:BackupID AND TROOTUSAGE.ROOTID=TROOTS.ID" KS_PLAN_USAGE_OF_BACKUP);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Open();
    return FDb.FieldIsNull("HIGHEST") ? 0 : FDb.GetFieldInt64("HIGHEST");
}

// ---------------------------------------------------------------------------------------------
// File deletion on the client

void TKsDbFileVersions::DeleteFileInVersion(bool MarkPartials, int64_t FileID, int64_t DVersion)
{
    TKsDbOperationGuard lock(FDb);
    EndCurrentFileVersion(FileID, DVersion, MarkPartials);
}

void TKsDbFileVersions::DeleteFileEntirely(int64_t FileID)
{
    TKsDbOperationGuard lock(FDb);
    MarkFileDeleted(FileID);
}

void TKsDbFileVersions::MarkFileDeleted(int64_t FileID)
{
    MarkDeletedFileVersions(FileID);
    FDb.SetSQL("UPDATE TFILES SET DSESSION=:SessionID WHERE ID=:FileID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.SetParamInt64("FileID", FileID);
    FDb.Execute();
}

void TKsDbFileVersions::MarkDeletedFileVersions(int64_t FileID)
{
    FDb.SetSQL("UPDATE TVERSIONS SET DSESSION=:SessionID, DREASON=:DReason WHERE FILEID=:FileID");
    BindMark(drFileDeleted);
    FDb.SetParamInt64("FileID", FileID);
    FDb.Execute();
}

void TKsDbFileVersions::GetFileVersionTotals(int64_t& StoredSize, int64_t& Count, int64_t FileID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT SUM(STOREDSIZE) AS SFZ, COUNT(ID) AS CNT FROM TVERSIONS WHERE FILEID=:FileID");
    FDb.SetParamInt64("FileID", FileID);
    FDb.Open();
    StoredSize = FDb.GetFieldInt64("SFZ");
    Count = FDb.GetFieldInt64("CNT");
}

// ---------------------------------------------------------------------------------------------
// End of a run

bool TKsDbFileVersions::CountPartialVersions(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    // From the backup's roots to their versions, up to the first partial one: a version "IN"
    // the backup's versions would be every partial version of the catalog, each looked up.
    FDb.SetSQL("SELECT FIRST 1 TVERSIONS.ID FROM TROOTS, TFILES, TVERSIONS WHERE TROOTS.BACKUPID=:BackupID AND "
               "TFILES.ROOTID=TROOTS.ID AND TVERSIONS.FILEID=TFILES.ID AND TVERSIONS.PV=1" KS_PLAN_VERSIONS_OF_BACKUP);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Open();
    return !FDb.Eof();
}

void TKsDbFileVersions::RevertBackupVersion(int64_t Version)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("UPDATE TVERSIONS SET DVERSION=0 WHERE DVERSION=:Version");
    FDb.SetParamInt64("Version", Version);
    FDb.Execute();
    FDb.SetSQL("UPDATE TVERSIONS SET PV=1, CVERSION=0 WHERE CVERSION=:Version");
    FDb.SetParamInt64("Version", Version);
    FDb.Execute();
}

void TKsDbFileVersions::MarkSupersededPartialVersions(int64_t Version, int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    // Each statement on the partial versions goes from the backup's files to their versions
    // by the file's index (see ksCatalogPlans.h): "FILEID IN (...)" reads every partial or
    // live version of the catalog. "+0" keeps the marks compared with constants, whose ranges
    // hold every backup's rows, out of the plan.
    FDb.SetSQL("MERGE INTO TVERSIONS v0 USING " KS_MERGE_FILES_OF_BACKUP " ON v0.FILEID=F.ID AND v0.PV+0=1 AND "
               "EXISTS (SELECT 1 FROM TVERSIONS v1 WHERE v1.FILEID=v0.FILEID AND v1.PV+0=0 AND v1.CVERSION=:Version) "
               "WHEN MATCHED THEN UPDATE SET DSESSION=:SessionID, DREASON=:DReason");
    BindMark(drPartialSuperseded);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.SetParamInt64("Version", Version);
    FDb.Execute();
}

void TKsDbFileVersions::ResolvePartialVersions(int64_t Version, int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    // From the backup's files to their versions, as MarkSupersededPartialVersions.
    // 1. The complete versions that unmarked partial versions supersede end with this run:
    // the live ones, by the index on (FILEID, DVERSION).
    FDb.SetSQL("MERGE INTO TVERSIONS v0 USING " KS_MERGE_FILES_OF_BACKUP " ON v0.FILEID=F.ID AND v0.DVERSION=0 AND "
               "v0.PV+0=0 AND EXISTS (SELECT 1 FROM TVERSIONS v1 WHERE v1.FILEID=v0.FILEID AND v1.PV+0=1 AND "
               "v1.DSESSION+0=0) WHEN MATCHED THEN UPDATE SET DVERSION=:Version");
    FDb.SetParamInt64("Version", Version);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
    // 2. A partial version of a file with several complete versions is dated as added by the
    // last run that ended one of them.
    FDb.SetSQL("MERGE INTO TVERSIONS v0 USING " KS_MERGE_FILES_OF_BACKUP " ON v0.FILEID=F.ID AND v0.PV+0=1 AND "
               "v0.DSESSION+0=0 AND (SELECT COUNT(*) FROM TVERSIONS v2 WHERE v2.FILEID=v0.FILEID AND v2.PV+0=0)>1 "
               "WHEN MATCHED THEN UPDATE SET CVERSION=(SELECT MAX(v3.DVERSION) FROM TVERSIONS v3 WHERE "
               "v3.FILEID=v0.FILEID AND v3.DVERSION+0<>0 AND v3.PV+0=0)");
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
    // 3. The other unmarked partial versions are added by this run.
    FDb.SetSQL("MERGE INTO TVERSIONS USING " KS_MERGE_FILES_OF_BACKUP " ON TVERSIONS.FILEID=F.ID AND "
               "TVERSIONS.DVERSION=0 AND TVERSIONS.PV+0=1 AND TVERSIONS.DSESSION+0=0 AND TVERSIONS.CVERSION+0=0 WHEN "
               "MATCHED THEN UPDATE SET CVERSION=:Version");
    FDb.SetParamInt64("Version", Version);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
    // 4. The live ones are complete now.
    FDb.SetSQL("MERGE INTO TVERSIONS USING " KS_MERGE_FILES_OF_BACKUP " ON TVERSIONS.FILEID=F.ID AND "
               "TVERSIONS.PV+0=1 AND TVERSIONS.DDATE IS NULL WHEN MATCHED THEN UPDATE SET PV=0");
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
}

void TKsDbFileVersions::MarkEndedVersionsForDeletion(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    // From the backup's files to their ended versions, two ranges of the index on (FILEID,
    // DVERSION) per file: the ended versions of the whole catalog (other backups keep theirs)
    // are never read. "+0": the marks compared with constants would add the ranges of every
    // backup's rows.
    FDb.SetSQL("MERGE INTO TVERSIONS USING " KS_MERGE_FILES_OF_BACKUP " ON TVERSIONS.FILEID=F.ID AND "
               "(TVERSIONS.DVERSION>0 OR TVERSIONS.DVERSION<0) AND TVERSIONS.PV+0<>1 AND TVERSIONS.DSESSION+0=0 "
               "WHEN MATCHED THEN UPDATE SET DSESSION=:SessionID, DREASON=:DReason");
    BindMark(drReplaced);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
}

void TKsDbFileVersions::MarkExpiredVersionsForDeletion(int32_t TTLMinutes, int64_t BackupID, TDateTime Now)
{
    TKsDbOperationGuard lock(FDb);
    // The versions ended by the backup's runs that began on the server's clock before the
    // threshold: a client's clock, ahead or behind, neither shortens nor stretches a version's
    // retention. A run recorded before the server kept its own date is taken at its client date.
    FDb.SetSQL("MERGE INTO TVERSIONS USING (SELECT TBACKUPVERSIONS.ID FROM TBACKUPVERSIONS LEFT JOIN "
               "TBACKUPVERSIONSERVERDATES ON TBACKUPVERSIONSERVERDATES.ID=TBACKUPVERSIONS.ID WHERE "
               "TBACKUPVERSIONS.BACKUPID=:BackupID AND COALESCE(TBACKUPVERSIONSERVERDATES.SERVERSTARTDATE, "
               "TBACKUPVERSIONS.CLIENTSTARTDATE)<:DelTreshold) R ON TVERSIONS.DVERSION=R.ID "
               "WHEN MATCHED THEN UPDATE SET DSESSION=:SessionID, DREASON=:DReason");
    BindMark(drRetention);
    FDb.SetParamDateTime("DelTreshold", Now - TTLMinutes / kMinutesPerDay);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
}

void TKsDbFileVersions::MarkSurplusVersionsForDeletion(int64_t BackupID, int64_t CountVers, int64_t Version)
{
    if (CountVers < 1) {
        return; // every version has at least 0 newer ones: nothing would be kept
    }
    TKsDbOperationGuard lock(FDb);
    // Versions are ranked by the order they were stored (their id), never by their dates, which
    // a client's clock sets: a version stored after one dated ahead is still the newest. A
    // version counts among the newer ones once its run committed and while it is not marked;
    // the live version of a file is never marked. "+0" leaves the file's index alone to find
    // them: the primary key's range above a version and the unmarked rows are the catalog's.
    const char* const kKeep = " ON v0.FILEID=F.ID AND v0.DVERSION<>0 AND v0.CVERSION<>0 AND (SELECT COUNT(*) FROM "
                              "TVERSIONS v1 WHERE v1.FILEID=v0.FILEID AND v1.ID+0>v0.ID AND v1.CVERSION<>0 AND "
                              "v1.DSESSION+0=0)>=:CountVers WHEN MATCHED THEN UPDATE SET DSESSION=:SessionID, "
                              "DREASON=:DReason";
    if (Version > 0) {
        // Only the files to which the run added a version, or whose version it ended, have
        // more versions than before: they are found by the run's id.
        FDb.SetSQL(std::string("MERGE INTO TVERSIONS v0 USING (SELECT DISTINCT FILEID AS ID FROM TVERSIONS WHERE "
                               "CVERSION=:Version OR DVERSION=:Version) F") +
                   kKeep);
        FDb.SetParamInt64("Version", Version);
    } else {
        FDb.SetSQL(std::string("MERGE INTO TVERSIONS v0 USING " KS_MERGE_FILES_OF_BACKUP) + kKeep);
        FDb.SetParamInt64("BackupID", BackupID);
    }
    BindMark(drRetention);
    FDb.SetParamInt64("CountVers", CountVers);
    FDb.Execute();
}

void TKsDbFileVersions::MarkBackupContentForDeletion(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("MERGE INTO TVERSIONS USING " KS_MERGE_FILES_OF_BACKUP " ON TVERSIONS.FILEID=F.ID WHEN MATCHED "
               "THEN UPDATE SET DSESSION=:SessionID, DREASON=:DReason");
    BindMark(drClear);
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
    FDb.SetSQL("MERGE INTO TFILES USING " KS_MERGE_FILES_OF_BACKUP " ON TFILES.ID=F.ID WHEN MATCHED THEN UPDATE SET "
               "DSESSION=:SessionID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.SetParamInt64("BackupID", BackupID);
    FDb.Execute();
}

void TKsDbFileVersions::MarkRootContentForDeletion(int64_t RootID)
{
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("UPDATE TFILES SET DSESSION=:SessionID WHERE ROOTID=:RootID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.SetParamInt64("RootID", RootID);
    FDb.Execute();
    FDb.SetSQL("MERGE INTO TVERSIONS USING " KS_MERGE_FILES_OF_ROOT " ON TVERSIONS.FILEID=F.ID WHEN MATCHED THEN "
               "UPDATE SET DSESSION=:SessionID, DREASON=:DReason");
    BindMark(drClear);
    FDb.SetParamInt64("RootID", RootID);
    FDb.Execute();
}

void TKsDbFileVersions::GetMarkedVersions(TKsRemovedFiles& List, int64_t /*BackupID*/)
{
    List.clear();
    TKsDbOperationGuard lock(FDb);
    FDb.SetSQL("SELECT TVERSIONS.ID, TVERSIONS.STORAGEID, TVERSIONS.DREASON, TFILES.FILEPATH AS "
               "RELATIVEPATH, TROOTS.ID AS ROOTID FROM TVERSIONS, TFILES, TROOTS WHERE "
               "TVERSIONS.FILEID=TFILES.ID AND TROOTS.ID=TFILES.ROOTID AND "
               "TVERSIONS.DSESSION=:SessionID ORDER BY TROOTS.ID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.Open();
    while (!FDb.Eof()) {
        TKsRemovedFile removed;
        removed.ID = FDb.GetFieldInt64("ID");
        removed.StorageID = FDb.GetFieldInt64("STORAGEID");
        removed.Reason = TruncToByte(FDb.GetFieldInteger("DREASON"));
        removed.RelativePath = FDb.GetFieldString("RELATIVEPATH");
        removed.RootID = FDb.GetFieldInt64("ROOTID");
        List.push_back(std::move(removed));
        FDb.Next();
    }
}

void TKsDbFileVersions::DeleteMarkedRows(int64_t /*BackupID*/)
{
    TKsDbOperationGuard lock(FDb);
    // A file whose every version goes now goes with them. Its row is found from the marked
    // versions, by the index on the marks and the file's key, so that a commit reads the files
    // it deletes from, not every file of the backup. A file that keeps a version marked by
    // another owner keeps its row, as it keeps that version. "+0": the file comes by its key, not
    // ANDed with the unmarked files of the whole catalog.
    FDb.SetSQL("MERGE INTO TFILES USING (SELECT DISTINCT FILEID FROM TVERSIONS WHERE DSESSION=:SessionID) M ON "
               "TFILES.ID=M.FILEID WHEN MATCHED AND TFILES.DSESSION+0=0 AND NOT EXISTS (SELECT 1 FROM TVERSIONS V "
               "WHERE V.FILEID=TFILES.ID AND V.DSESSION<>:SessionID) THEN UPDATE SET DSESSION=:SessionID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.Execute();
    TKsDbVersionRows(FDb).DeleteMarked();
    FDb.SetSQL("DELETE FROM TFILES WHERE DSESSION=:SessionID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.Execute();
}

void TKsDbFileVersions::DeleteFilesWithoutVersions(int64_t BackupID)
{
    TKsDbOperationGuard lock(FDb);
    // One statement per root: "ROOTID IN (SELECT ...)" can use no index and reads every file
    // of the catalog at each commit, where "ROOTID=" reads the root's files by index. NOT
    // EXISTS stops at a file's first version where a count would read them all.
    std::vector<int64_t> roots;
    FDb.SetSQL("SELECT ID FROM TROOTS WHERE BACKUPID=:BackupID");
    FDb.SetParamInt64("BackupID", BackupID);
    for (FDb.Open(); !FDb.Eof(); FDb.Next()) {
        roots.push_back(FDb.GetFieldInt64("ID"));
    }
    for (const int64_t root : roots) {
        FDb.SetSQL("DELETE FROM TFILES f1 WHERE ROOTID=:RootID AND NOT EXISTS (SELECT 1 FROM TVERSIONS WHERE "
                   "f1.ID=FILEID)");
        FDb.SetParamInt64("RootID", root);
        FDb.Execute();
    }
}

void TKsDbFileVersions::CollectDeletedRows()
{
    if (FDb.OwnerId() == 0) {
        return; // 0 marks nothing: it is the value of every live row
    }
    // A row is met through the index entries that its deleted versions left: those of the
    // owner id that marked it. Counting fetches each one, and the engine removes a row it
    // fetches once no open transaction can still see it.
    FDb.RunInFreshSnapshot([this] {
        FDb.SetSQL("SELECT COUNT(*) AS CNT FROM TVERSIONS WHERE DSESSION=:SessionID");
        FDb.SetParamInt64("SessionID", FDb.OwnerId());
        FDb.Open();
        FDb.SetSQL("SELECT COUNT(*) AS CNT FROM TFILES WHERE DSESSION=:SessionID");
        FDb.SetParamInt64("SessionID", FDb.OwnerId());
        FDb.Open();
    });
}
