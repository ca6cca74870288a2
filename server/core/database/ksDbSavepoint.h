#pragma once
// A savepoint in a catalog driver's transaction, for catalog work that must stay whole with
// work outside the catalog: the rows of a stored version are kept only once its file is in
// place, and a failure in between leaves the transaction as it was before the rows.
//
// The constructor sets the savepoint (starting the driver's transaction when none is open);
// Release keeps what was done since, Rollback undoes it; the destructor rolls back when
// neither was called, so an exception that leaves the scope undoes the work. Savepoints nest:
// an inner one ends before the one around it.
//
// Locks: the driver's operation lock is held from the constructor to Release or Rollback, so
// that no other thread's statements on the same driver (commands of one session run side by
// side under its shared transaction gate) land inside the savepoint and are undone with it.
// The work inside may take that lock again (it is re-entrant). Lock order: the caller's
// locks, the driver's operation lock, then the locks the work inside takes (for instance a
// storage manager's); inside, never wait for a lock that another thread may hold while it
// waits for this driver (a session's version lock: take the backup version before). Work
// that needs none of the rows (a wait for a write) goes before the constructor: whatever runs
// inside holds up every other user of the driver.
//
// Contract: the work inside neither commits nor rolls back the driver's transaction.

#include <string>

#include "ksUIBDriver.h"

class TKsDbSavepoint {
public:
    explicit TKsDbSavepoint(TKsUIBDriver& Driver);
    // Rolls back when still open. A rollback that fails is dropped: it fails only when the
    // transaction or its connection is lost already, and then its commit fails too.
    ~TKsDbSavepoint();
    TKsDbSavepoint(const TKsDbSavepoint&) = delete;
    TKsDbSavepoint& operator=(const TKsDbSavepoint&) = delete;

    // Keeps the work done since the constructor in the transaction. Nothing once closed.
    void Release();
    // Undoes the work done since the constructor; the rest of the transaction stays. Nothing
    // once closed. The lock is released even when the rollback raises.
    void Rollback();

private:
    // Releases the lock the constructor took, when still open. The lock is held from the
    // constructor for as long as FOpen says, which the analysis cannot follow.
    void Close(bool Keep) KS_NO_THREAD_SAFETY_ANALYSIS;

    TKsUIBDriver& FDriver;
    std::string FName;
    // The driver's root usage changes when the savepoint was set, back on a rollback to it.
    TKsRootUsageDelta FRootUsage;
    bool FOpen = false;
};
