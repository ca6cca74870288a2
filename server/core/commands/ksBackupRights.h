#pragma once
// The backup rights: what a user's association with a backup lets him do to it, and what only
// its owner may do. The administration commands (changing or deleting a backup, its roots,
// validators, filters, flags, programs or lock) and the transaction commands (the record of an
// existing backup, LockBackup) ask the same questions, so they are answered in one place.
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

// Administrators pass; anyone else must own the backup (the user of its first association, see
// TKsServerDbDriver::GetBackupOwner). What decides what the owner's client reads, stores,
// encrypts, runs and writes back (the backup's record, flags, roots, validators, filters and
// programs) is changed by nobody else: a user the backup is shared with runs it as configured,
// whatever rights the share gives him.
bool KsIsBackupOwnerOrAdmin(TKsServerDbDriver& Db, bool IsAdmin, int64_t UserId, int64_t BackupId);

// Raises 509 unless Session holds an open backup transaction: only a backup transaction
// changes what a backup holds (the others were admitted for the right they need, restore or
// clear). Called with the transaction's gate held, since a commit or rollback on another
// connection of the session may have ended the transaction after the command was admitted.
void KsCheckBackupTransaction(const TKsTransactionSessionData& Session);
