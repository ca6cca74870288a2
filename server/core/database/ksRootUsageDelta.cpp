/*
 * Sums changes per root and renders a sum as an UPDATE relative to the stored row, whose totals
 * need no reading first.
 */
#include "ksRootUsageDelta.h"

#include <algorithm>

#include "ksText.h"

void TKsRootUsageDelta::Add(int64_t RootID, int64_t Versions, int64_t Bytes, int64_t StorageID)
{
    TChange& change = FChanges[RootID];
    change.Versions += Versions;
    change.Bytes += Bytes;
    change.MaxStorageID = std::max(change.MaxStorageID, StorageID);
    // Adding 1 version of 500 bytes and then -1 and -500 cancels out, unless a storage id raised
    // the maximum.
    if (change == TChange{}) {
        FChanges.erase(RootID); // nothing left to write
    }
}

std::string TKsRootUsageDelta::StatementOf(int64_t RootID, const TChange& Change)
{
    return Format("UPDATE TROOTUSAGE SET VERSIONS=VERSIONS+(%d), FILESIZES=FILESIZES+(%d), "
                  "MAXSTORAGEID=MAXVALUE(MAXSTORAGEID, %d) WHERE ROOTID=%d",
                  Change.Versions, Change.Bytes, Change.MaxStorageID, RootID);
}
