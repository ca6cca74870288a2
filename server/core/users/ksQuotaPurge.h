#pragma once
// The plan of a quota purge: which backups of a user over quota are emptied, in which
// order, and what that takes off the user's usage. A purge empties whole backups, the
// largest first, until the user is back under the soft limits: first by versions, then by
// stored size. The plan is made from the counts read before anything is cleared, so it can
// be tested without a catalog.

#include <cstdint>
#include <vector>

#include "ksBackupRecords.h"

// One backup of the purged user with that user's view of it (its two statistics blocks).
struct TKsPurgeEntry {
    TKsBackupStruct Backup{};
    TKsBackupExStruct Ext{};

    int64_t Versions() const { return Ext.Complete.VersionCount + Ext.Partial.VersionCount; }
    int64_t StoredSize() const { return Ext.Complete.StoredSize + Ext.Partial.StoredSize; }
    int64_t TotalSize() const { return Ext.Complete.TotalSize + Ext.Partial.TotalSize; }
};

using TKsPurgeEntries = std::vector<TKsPurgeEntry>;

// Sort modes of SortBackupsForPurge.
inline constexpr uint8_t kKsPurgeBySize = 0;     // total (uncompressed) size
inline constexpr uint8_t kKsPurgeByVersions = 1; // version count

// Largest key first; entries with equal keys keep their order.
void SortBackupsForPurge(uint8_t Mode, TKsPurgeEntries& Entries);

struct TKsPurgePlan {
    std::vector<TKsBackupStruct> Backups; // in the order they are to be cleared
    int64_t PurgedVersions = 0;
    int64_t PurgedSize = 0; // stored bytes
};

// The versions pass (entries by versions, while the user's versions are above
// VersionSoftLimit), then the size pass (entries by total size, while the stored bytes are
// above SizeSoftLimit). A pass runs only when its soft limit is set (positive): a limit that
// is not set is no target to purge down to. A backup listed twice is taken once; it is cleared, and counted, once: what
// the versions pass cleared also leaves the stored total, and the size pass skips it.
TKsPurgePlan PlanQuotaPurge(TKsPurgeEntries Entries, int64_t VersionSoftLimit, int64_t SizeSoftLimit);
