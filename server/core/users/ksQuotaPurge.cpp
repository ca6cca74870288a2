/*
 * Chooses which backups to empty so that a user gets back under the soft limits, working only on
 * copied counts. Duplicates are dropped first and the remaining usage is totalled. Two passes then
 * take backups off those running totals, and both passes share the set of cleared ids.
 */
#include "ksQuotaPurge.h"

#include <algorithm>
#include <set>

void SortBackupsForPurge(uint8_t Mode, TKsPurgeEntries& Entries)
{
    const auto key = [Mode](const TKsPurgeEntry& Entry) {
        return Mode == kKsPurgeByVersions ? Entry.Versions() : Entry.TotalSize();
    };
    // The sort must be stable: entries with equal keys keep their earlier order, so the same input
    // gives the same plan.
    std::stable_sort(Entries.begin(), Entries.end(),
                     [&key](const TKsPurgeEntry& A, const TKsPurgeEntry& B) { return key(A) > key(B); });
}

TKsPurgePlan PlanQuotaPurge(TKsPurgeEntries Entries, int64_t VersionSoftLimit, int64_t SizeSoftLimit)
{
    TKsPurgePlan plan;
    // A backup listed twice (two association rows) is one backup.
    std::set<int64_t> seen;
    // The insert fails for an id already seen, so the first entry of each backup stays. The set is
    // captured by reference because the algorithm may copy the predicate.
    Entries.erase(
        std::remove_if(Entries.begin(), Entries.end(),
                       [&seen](const TKsPurgeEntry& Entry) { return !seen.insert(int64_t{Entry.Backup.ID}).second; }),
        Entries.end());
    int64_t totalVersions = 0;
    int64_t totalStored = 0;
    for (const TKsPurgeEntry& entry : Entries) {
        totalVersions += entry.Versions();
        totalStored += entry.StoredSize();
    }
    std::set<int64_t> cleared;
    const auto clear = [&](const TKsPurgeEntry& Entry) {
        const int64_t id = Entry.Backup.ID; // the set takes a reference; the packed member is misaligned
        cleared.insert(id);
        plan.Backups.push_back(Entry.Backup);
        totalVersions -= Entry.Versions();
        totalStored -= Entry.StoredSize();
        plan.PurgedVersions += Entry.Versions();
        plan.PurgedSize += Entry.StoredSize();
    };

    SortBackupsForPurge(kKsPurgeByVersions, Entries);
    if (VersionSoftLimit > 0) {
        for (const TKsPurgeEntry& entry : Entries) {
            // Tested before each clearing, so nothing goes at or below the limit. With a limit of
            // 10 and backups of 8, 5 and 3 versions, the total of 16 drops to 8 after the first
            // and the pass stops.
            if (totalVersions <= VersionSoftLimit) {
                break;
            }
            clear(entry);
        }
    }
    // Reordering the entries is why cleared backups are remembered by id and not by position. The
    // order follows total size, while the stop test below counts stored bytes.
    SortBackupsForPurge(kKsPurgeBySize, Entries);
    if (SizeSoftLimit > 0) {
        for (const TKsPurgeEntry& entry : Entries) {
            if (totalStored <= SizeSoftLimit) {
                break;
            }
            const int64_t id = entry.Backup.ID;
            if (cleared.count(id) == 0) {
                clear(entry);
            }
        }
    }
    return plan;
}
