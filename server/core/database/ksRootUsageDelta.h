#pragma once
// What one catalog transaction changed in its roots' usage rows (TROOTUSAGE: the versions that
// count for the quotas, PV 0 or 1, the sum of their FILESIZE, and the highest storage id a
// version of the root was given), kept in memory by the one writer of version rows
// (ksDbVersionRows.h) and written once per root when the transaction commits, instead of once
// per version inserted or deleted: a run of thousands of files writes each of its roots' rows
// once.
//
// The driver that owns it writes it before each commit and drops it at each rollback; a
// savepoint rolled back takes back what was added since it was set. Threads: guarded as the
// driver's statements, by its operation lock.

#include <cstdint>
#include <map>
#include <string>

class TKsRootUsageDelta {
public:
    struct TChange {
        int64_t Versions = 0;
        int64_t Bytes = 0;
        int64_t MaxStorageID = 0; // 0: no version given one
        bool operator==(const TChange&) const = default;
    };

    // Versions and Bytes are added (negative for versions gone); StorageID raises the root's
    // highest storage id.
    void Add(int64_t RootID, int64_t Versions, int64_t Bytes, int64_t StorageID = 0);
    bool Empty() const { return FChanges.empty(); }
    void Clear() { FChanges.clear(); }
    const std::map<int64_t, TChange>& Changes() const { return FChanges; }
    // Takes the root's change out, once written.
    void Forget(int64_t RootID) { FChanges.erase(RootID); }
    // The statement that writes Change into the root's row; its values are the numbers given,
    // written as literals.
    static std::string StatementOf(int64_t RootID, const TChange& Change);

private:
    std::map<int64_t, TChange> FChanges;
};
