#pragma once
// What the administrator's deletions share beside the content deletions of TKsBackupServer
// (root and backup deletion, the quota purge).

#include "ksBackupServer.h"
#include "ksKestrumDbDriver.h"

// Once a deletion has committed on Driver: the rows it deleted leave the catalog's pages now
// (TKsDbFileVersions::CollectDeletedRows), as after a session's commit, not at the cost of the
// next statement that meets them. A failure is logged on Server; the deletion stands.
void CollectDeletedRows(TKsBackupServer& Server, TKsServerDbDriver& Driver);
