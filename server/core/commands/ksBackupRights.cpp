#include "ksBackupRights.h"

#include "ksBackupStack.h"
#include "ksExceptions.h"
#include "ksKestrumDbDriver.h"
#include "ksTransactionSessionData.h"

// The catalog reads a right by the transaction kind it admits, so the two numberings must
// not drift apart.
static_assert(kKsBackupRightBackup == tkBackup);
static_assert(kKsBackupRightRestore == tkRestore);
static_assert(kKsBackupRightClear == tkReinitialise);

bool KsHasBackupRight(TKsServerDbDriver& Db, bool IsAdmin, int64_t UserId, int64_t BackupId, int Right)
{
    return IsAdmin || Db.HasBackupRight(Right, BackupId, UserId);
}

bool KsIsBackupOwnerOrAdmin(TKsServerDbDriver& Db, bool IsAdmin, int64_t UserId, int64_t BackupId)
{
    return IsAdmin || Db.GetBackupOwner(BackupId) == UserId;
}

void KsCheckBackupTransaction(const TKsTransactionSessionData& Session)
{
    EKsProtocolError::RaiseIfNot(Session.InBackupTransaction(), 509, "Invalid command received in transaction.");
}
