#pragma once
// The one writer of the catalog's version rows (TVERSIONS) as the quotas see them: each row it
// inserts, each size it changes and each row it deletes is counted in its root's usage row
// (TROOTUSAGE, see ksRootUsageDelta.h) by the same call, so that no writer of versions (an
// upload, an import, a commit's or a clear's deletions, the retention, a copy emptied of its
// versions) can store or drop one and leave the quotas counting what was. The driver's
// usage changes are reachable from here alone. It also recounts the usage rows from the
// versions and mends those that disagree.
//
// What the other columns of a row become (its ending run, its marks, its storage options, PV
// between complete and partial) changes no count: every version counts, as PV holds 0 or 1
// only. A file row deleted, or moved to another root, with its versions is counted by the
// catalog's trigger on TFILES.
//
// Works on a driver given by reference; every operation holds the driver's operation lock.
// Database errors pass after the lock is released. The counts are written when the driver's
// transaction commits (or before a read that must see them: WriteRootUsage) and dropped with
// what a rollback drops.

#include <cstdint>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksUIBDriver.h"

class TKsDbVersionRows {
public:
    explicit TKsDbVersionRows(TKsUIBDriver& Driver) : FDb(Driver) {}

    // A version row as it is inserted.
    struct TRow {
        int64_t FileID = 0;
        int64_t CVersion = 0; // the run that added it (0: none, as a partial version's)
        int64_t DVersion = 0; // the run that ended it (0: live)
        std::string Hash;
        int64_t FileSize = 0;
        int64_t StoredSize = 0;
        TDateTime LastModDate = 0;
        TDateTime CreatDate = 0;
        TDateTime LastAccessDate = 0;
        int64_t WinAttr = 0;
        int64_t UnixRights = 0;
        int64_t UnixUID = 0;
        int64_t UnixGID = 0;
        std::string CmprAlgo;
        std::string EncrAlgo;
        bool Partial = false;
        int64_t DSession = 0; // a mark already set (0: none)
        int32_t StorageOpts = 0;
        int64_t StorageID = 0;
    };

    // Inserts Row, a version of a file of RootID, under a new id of GEN_TVERSIONS; its id. It
    // counts in RootID's usage, its storage id raising the root's highest.
    int64_t Insert(const TRow& Row, int64_t RootID);
    // Writes Item's metadata (hash, size, dates, attributes, owner) into VersionID; the change
    // of its size counts in its root's usage. Nothing when there is no such version.
    void UpdateMetadata(const TKsFileVersionItem& Item, int64_t VersionID);
    // Deletes every version marked with the driver's owner id; they leave their roots' usage.
    void DeleteMarked();
    // Deletes every version of the catalog; every usage row then counts none (each keeps its
    // highest storage id).
    void DeleteAll();

    // What the recount found in one root's usage row and what its versions count.
    struct TUsageMend {
        int64_t RootID = 0;
        int64_t RowVersions = 0; // as the row said (0 when it had none)
        int64_t RowBytes = 0;
        bool RowMissing = false;
        int64_t RowHighest = 0; // its highest storage id
        int64_t Versions = 0;   // as the versions count (PV 0 or 1)
        int64_t Bytes = 0;
        int64_t Highest = 0; // the highest storage id kept: the row's, or its versions' when above
    };
    // Counts every root's versions and rewrites each usage row that says otherwise (making a
    // missing one), keeping its highest storage id but raising it to its versions' highest; the
    // rows it rewrote, in root order. One pass over the catalog's versions, in the driver's
    // transaction, which the caller commits; written first with the transaction's own changes.
    std::vector<TUsageMend> MendUsage();

private:
    TKsUIBDriver& FDb;
};
