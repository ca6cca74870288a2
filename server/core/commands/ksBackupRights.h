#pragma once
// The backup rights: what a user's association with a backup lets him do to it. The
// administration commands (changing or deleting a backup, its roots, validators, filters or
// lock) and the transaction commands (CreateBackup on an existing backup, LockBackup) ask the
// same question, so it is answered in one place.
//
// Threads: no state of its own; the caller's catalog driver is used, on the caller's thread.

#include <cstdint>

class TKsServerDbDriver;
class TKsTransactionSessionData;

// The rights of a user's association with a backup, numbered as the catalog's
// HasBackupRight reads them (the transaction kinds they admit).
inline constexpr int kKsBackupRightBackup = 0;  // CANBACKUP
inline constexpr int kKsBackupRightRestore = 1; // CANRESTORE
inline constexpr int kKsBackupRightClear = 2;   // CANCLEAR

// Administrators pass; anyone else needs an association with the backup that grants Right.
// Being associated is not enough: a user given restore access to another user's backup must
// not change what that backup holds or runs.
bool KsHasBackupRight(TKsServerDbDriver& Db, bool IsAdmin, int64_t UserId, int64_t BackupId, int Right);

// Raises 509 unless Session holds an open backup transaction: only a backup transaction
// changes what a backup holds (the others were admitted for the right they need, restore or
// clear). Called with the transaction's gate held, since a commit or rollback on another
// connection of the session may have ended the transaction after the command was admitted.
void KsCheckBackupTransaction(const TKsTransactionSessionData& Session);
