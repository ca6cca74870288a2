/*
 * Inserts, updates and deletes version rows while keeping each root's totals of versions and bytes
 * in step. Insert, UpdateMetadata and DeleteMarked run their statement first and then add the
 * difference to the driver's RootUsage, which WriteRootUsage later puts into TROOTUSAGE. DeleteAll
 * and MendUsage call WriteRootUsage first, because they then work on the TROOTUSAGE rows directly.
 * Each method holds the driver's operation lock from start to end.
 */
#include "ksDbVersionRows.h"

#include <algorithm>
#include <map>

// RootID must be the root that owns Row.FileID. It is not checked against TFILES, and a wrong one
// would count the version under another root.
int64_t TKsDbVersionRows::Insert(const TRow& Row, int64_t RootID)
{
    TKsDbOperationGuard lock(FDb);
    // The id is taken inside the insert: one statement per version instead of two.
    FDb.SetSQL("INSERT INTO TVERSIONS (ID, FILEID, CVERSION, DVERSION, HASH, FILESIZE, STOREDSIZE, "
               "LASTMODDATE, CREATDATE, LASTACCESSDATE, WINATTR, UNIXRIGHTS, UNIXUID, UNIXGID, "
               "CMPRALGO, ENCRALGO, PV, DSESSION, STORAGEOPTS, STORAGEID) VALUES (GEN_ID(GEN_TVERSIONS, 1), "
               ":FileID, :CVersion, :DVersion, :Hash, :FileSize, :StoredSize, :LastModDate, "
               ":CreatDate, :LastAccessDate, :WinAttr, :UnixRights, :UnixUID, :UnixGID, :CmprAlgo, "
               ":EncrAlgo, :PV, :DSession, :StorageOpts, :StorageID) RETURNING ID");
    FDb.SetParamInt64("FileID", Row.FileID);
    FDb.SetParamInt64("CVersion", Row.CVersion);
    FDb.SetParamInt64("DVersion", Row.DVersion);
    FDb.SetParamString("Hash", Row.Hash);
    FDb.SetParamInt64("FileSize", Row.FileSize);
    FDb.SetParamInt64("StoredSize", Row.StoredSize);
    FDb.SetParamDateTime("LastModDate", Row.LastModDate);
    FDb.SetParamDateTime("CreatDate", Row.CreatDate);
    FDb.SetParamDateTime("LastAccessDate", Row.LastAccessDate);
    FDb.SetParamInt64("WinAttr", Row.WinAttr);
    FDb.SetParamInt64("UnixRights", Row.UnixRights);
    FDb.SetParamInt64("UnixUID", Row.UnixUID);
    FDb.SetParamInt64("UnixGID", Row.UnixGID);
    FDb.SetParamString("CmprAlgo", Row.CmprAlgo);
    FDb.SetParamString("EncrAlgo", Row.EncrAlgo);
    FDb.SetParamBoolean("PV", Row.Partial);
    FDb.SetParamInt64("DSession", Row.DSession);
    FDb.SetParamInteger("StorageOpts", Row.StorageOpts);
    FDb.SetParamInt64("StorageID", Row.StorageID);
    FDb.Execute();
    // The RETURNING clause hands back the generated id. The usage is added only after the insert
    // has succeeded, so a failed one counts nothing.
    const int64_t id = FDb.GetFieldInt64("ID");
    // Complete or partial, a version counts in its root's usage.
    FDb.RootUsage().Add(RootID, 1, Row.FileSize, Row.StorageID);
    return id;
}

void TKsDbVersionRows::UpdateMetadata(const TKsFileVersionItem& Item, int64_t VersionID)
{
    TKsDbOperationGuard lock(FDb);
    // One statement both changes the row and returns what the usage needs: the size before the
    // change, through OLD, and the root, looked up through the file because the caller gives only
    // the version id.
    FDb.SetSQL("UPDATE TVERSIONS SET  HASH=:Hash,  FILESIZE=:FileSize,  LASTMODDATE=:LastModDate,  "
               "CREATDATE=:CreatDate,  LASTACCESSDATE=:LastAccessDate,  WINATTR=:WinAttr,  "
               "UNIXRIGHTS=:UnixRights,  UNIXUID=:UnixUID,  UNIXGID=:UnixGID  WHERE ID=:VersionID RETURNING "
               "OLD.FILESIZE AS OLDSIZE, OLD.PV AS PV, (SELECT ROOTID FROM TFILES WHERE TFILES.ID=OLD.FILEID) AS ROOTID");
    FDb.SetParamString("Hash", Item.FileHash);
    FDb.SetParamInt64("FileSize", Item.Size);
    FDb.SetParamDateTime("LastModDate", Item.Modification);
    FDb.SetParamDateTime("CreatDate", Item.Creation);
    FDb.SetParamDateTime("LastAccessDate", Item.LastAccess);
    // 32-bit record values bound to 64-bit columns keep a zero high half.
    FDb.SetParamInt64("WinAttr", static_cast<int64_t>(Item.Attributes));
    FDb.SetParamInt64("UnixRights", static_cast<int64_t>(Item.Rights));
    FDb.SetParamInt64("UnixUID", static_cast<int64_t>(Item.UID));
    FDb.SetParamInt64("UnixGID", static_cast<int64_t>(Item.GID));
    FDb.SetParamInt64("VersionID", VersionID);
    FDb.Execute();
    // No row came back when there is no such version (or its file is gone).
    if (!FDb.FieldIsNull("ROOTID") && (FDb.GetFieldInteger("PV") == 0 || FDb.GetFieldInteger("PV") == 1)) {
        // A null old size counts as 0. Only the difference is added and the number of versions
        // stays: a file going from 1000 to 400 bytes adds -600.
        const int64_t before = FDb.FieldIsNull("OLDSIZE") ? 0 : FDb.GetFieldInt64("OLDSIZE");
        FDb.RootUsage().Add(FDb.GetFieldInt64("ROOTID"), 0, Item.Size - before);
    }
}

void TKsDbVersionRows::DeleteMarked()
{
    TKsDbOperationGuard lock(FDb);
    // What the versions deleted take out of their roots' usage, root by root, read in the same
    // transaction just before they go.
    FDb.SetSQL("SELECT TFILES.ROOTID AS ROOTID, COUNT(*) AS CNT, SUM(TVERSIONS.FILESIZE) AS FSZ FROM TVERSIONS, "
               "TFILES WHERE TVERSIONS.DSESSION=:SessionID AND TFILES.ID=TVERSIONS.FILEID AND TVERSIONS.PV IN (0, 1) "
               "GROUP BY TFILES.ROOTID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    std::map<int64_t, std::pair<int64_t, int64_t>> gone; // root: versions, bytes
    for (FDb.Open(); !FDb.Eof(); FDb.Next()) {
        // SUM gives null when every size in the group is null; such a root still loses its
        // versions, with 0 bytes.
        gone[FDb.GetFieldInt64("ROOTID")] = {FDb.GetFieldInt64("CNT"),
                                             FDb.FieldIsNull("FSZ") ? 0 : FDb.GetFieldInt64("FSZ")};
    }
    // Goes by the owner id alone, without the PV and TFILES conditions of the query above, so a
    // marked row outside those conditions is deleted without changing the usage.
    FDb.SetSQL("DELETE FROM TVERSIONS WHERE DSESSION=:SessionID");
    FDb.SetParamInt64("SessionID", FDb.OwnerId());
    FDb.Execute();
    // Counted once the rows are gone: a delete that fails leaves both as they were.
    for (const auto& [root, count] : gone) {
        // A root that lost 3 versions of 900 bytes together gets -3 and -900. No storage id is
        // passed, since deleting versions does not lower the highest one given.
        FDb.RootUsage().Add(root, -count.first, -count.second);
    }
}

// Empties TVERSIONS for all roots, whichever driver marked the rows and whether they are marked or
// not.
void TKsDbVersionRows::DeleteAll()
{
    TKsDbOperationGuard lock(FDb);
    // This transaction's own changes first, for the rows to keep the highest storage ids given.
    FDb.WriteRootUsage();
    FDb.SetSQL("DELETE FROM TVERSIONS");
    FDb.Execute();
    // MAXSTORAGEID is left out on purpose: the highest id given must outlast the versions that had
    // it.
    FDb.SetSQL("UPDATE TROOTUSAGE SET VERSIONS=0, FILESIZES=0");
    FDb.Execute();
}

// Recounts the usage of every root from its versions, rewrites the TROOTUSAGE rows that differ or
// are missing, and returns those with their old and new figures.
std::vector<TKsDbVersionRows::TUsageMend> TKsDbVersionRows::MendUsage()
{
    TKsDbOperationGuard lock(FDb);
    // Without this, versions changed earlier in the transaction would be in the count but not in
    // the rows. They would look like differences, and the pending changes would then be added a
    // second time.
    FDb.WriteRootUsage();
    struct TCount {
        int64_t Versions = 0;
        int64_t Bytes = 0;
        int64_t MaxStorageID = 0;
    };
    // Holds only roots that have versions; a root not found here keeps the zeros of its
    // TUsageMend.
    std::map<int64_t, TCount> counted;
    FDb.SetSQL("SELECT TFILES.ROOTID AS ROOTID, COUNT(*) AS CNT, SUM(TVERSIONS.FILESIZE) AS FSZ, "
               "MAX(TVERSIONS.STORAGEID) AS SID FROM TVERSIONS, TFILES WHERE TFILES.ID=TVERSIONS.FILEID AND "
               "TVERSIONS.PV IN (0, 1) GROUP BY TFILES.ROOTID");
    for (FDb.Open(); !FDb.Eof(); FDb.Next()) {
        TCount& count = counted[FDb.GetFieldInt64("ROOTID")];
        count.Versions = FDb.GetFieldInt64("CNT");
        count.Bytes = FDb.FieldIsNull("FSZ") ? 0 : FDb.GetFieldInt64("FSZ");
        count.MaxStorageID = FDb.FieldIsNull("SID") ? 0 : FDb.GetFieldInt64("SID");
    }
    std::vector<TUsageMend> mends;
    // The left join also brings roots without a usage row; their ROWID is null, which is how
    // RowMissing is told.
    FDb.SetSQL("SELECT TROOTS.ID AS ROOTID, TROOTUSAGE.ROOTID AS ROWID, TROOTUSAGE.VERSIONS AS CNT, "
               "TROOTUSAGE.FILESIZES AS FSZ, TROOTUSAGE.MAXSTORAGEID AS SID FROM TROOTS LEFT JOIN TROOTUSAGE ON "
               "TROOTUSAGE.ROOTID=TROOTS.ID ORDER BY TROOTS.ID");
    for (FDb.Open(); !FDb.Eof(); FDb.Next()) {
        TUsageMend mend;
        mend.RootID = FDb.GetFieldInt64("ROOTID");
        mend.RowMissing = FDb.FieldIsNull("ROWID");
        if (!mend.RowMissing) {
            mend.RowVersions = FDb.GetFieldInt64("CNT");
            mend.RowBytes = FDb.GetFieldInt64("FSZ");
            mend.RowHighest = FDb.GetFieldInt64("SID");
        }
        int64_t versionsHighest = 0;
        if (const auto count = counted.find(mend.RootID); count != counted.end()) {
            mend.Versions = count->second.Versions;
            mend.Bytes = count->second.Bytes;
            versionsHighest = count->second.MaxStorageID;
        }
        // The highest id only goes up. A row with 50 over versions reaching 42 keeps 50, while a
        // row with 40 is raised to 42.
        mend.Highest = std::max(mend.RowHighest, versionsHighest);
        // A missing row is tested on its own, because for a root without versions all the figures
        // would be 0 on both sides and compare equal.
        if (mend.RowMissing || mend.RowVersions != mend.Versions || mend.RowBytes != mend.Bytes ||
            mend.RowHighest != mend.Highest) {
            mends.push_back(mend);
        }
    }
    // Written after the reading loop has ended, since SetSQL on the same driver would replace the
    // query being read.
    for (const TUsageMend& mend : mends) {
        // Matching on ROOTID lets one statement serve both cases, a row with wrong figures and a
        // root with no row.
        FDb.SetSQL("UPDATE OR INSERT INTO TROOTUSAGE (ROOTID, VERSIONS, FILESIZES, MAXSTORAGEID) VALUES (:RootID, "
                   ":Versions, :Bytes, :Highest) MATCHING (ROOTID)");
        FDb.SetParamInt64("RootID", mend.RootID);
        FDb.SetParamInt64("Versions", mend.Versions);
        FDb.SetParamInt64("Bytes", mend.Bytes);
        FDb.SetParamInt64("Highest", mend.Highest);
        FDb.Execute();
    }
    return mends;
}
