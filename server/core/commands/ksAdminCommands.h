#pragma once
// What every administration handler of the backup server shares: the session it works for
// (its user, administrator flag and own catalog driver), the access checks, the reply codes
// of the administration families, and the exclusive use of a backup.
//
// Shape of a handler (see ksBackupCommands.cpp for examples):
//   1. read the request with the command's reader, outside any failure scope: a request that
//      cannot be decoded raises out of the handler and the dispatcher answers it with 502
//      "Error while decoding the command: <the reader's text>" (the whole message was read,
//      so the session stays usable);
//   2. RunAdminCommand(Context, [&] { TKsAdminSession admin(*this, Context); checks; work;
//      reply; success line }): whatever the checks or the work raise is answered with its
//      protocol code (500 for any other exception) and logged; network errors pass.
//
// Threads: a TKsAdminSession lives for one command on the session's own serialised thread;
// it holds the session data alive and uses the session's driver only.
//
// Commands that work on a backup's storage (deletions, purges, exports, storage checks) take
// the backup's exclusive use first and open the storage with TKsAdminStorage inside it:
// opening a backup clears its incoming files, which a running upload may be writing.
//   TKsAdminExclusiveUse exclusive(admin, record.ID);
//   TKsAdminStorage storage(*this, admin.Db(), record, admin.Session().ToClientTime());
//   work; storage.CommitWithExport(); storage.Close();

#include <cstdint>
#include <memory>
#include <string>

#include "ksBackupRecords.h"
#include "ksBackupRights.h"
#include "ksBusyBackups.h"
#include "ksClock.h"
#include "ksCommandCodec.h"
#include "ksExceptions.h"
#include "ksMutex.h"

class TKsBackupServer;
class TKsClientTracker;
class TKsServerDbDriver;
class TKsServerStorageManager;
class TKsTransactionSessionData;
class TKsUsersManager;

// The reply codes shared by the administration families, with their texts as clients see
// them.
namespace KsAdminReply {
inline constexpr int32_t kFailed = 500;            // "Failed."
inline constexpr int32_t kAdminRightsNeeded = 510; // "Admin rights are needed to execute this command."
inline constexpr int32_t kNotAllowedDelete = 559;  // "Not allowed to delete this backup."
inline constexpr int32_t kCommitFailed = 560;      // "Error while comitting the current operation."
inline constexpr int32_t kNotAllowedCreate = 565;  // "Not allowed to create this backup."
inline constexpr int32_t kNotFound = 566;          // "Requested object(s) not found."
inline constexpr int32_t kNotOwned = 568;          // "Invalid object - or the object is not owned by you."
inline constexpr int32_t kCannotDelete = 569;      // "Cannot delete the requested object."
inline constexpr int32_t kNotInMaintenance = 570;  // "Cannot continue out of a maintenance session."
inline constexpr int32_t kSystemUser = 574;        // "Invalid action for system user."
inline constexpr int32_t kAlreadyExists = 575;     // "Object already exists."
inline constexpr int32_t kInvalidValue = 576;      // kInvalidValueText
inline constexpr const char* kInvalidValueText = "Invalid value for object received, aborted.";
inline constexpr int32_t kTooManyObjects = 578; // "Maximum number of objects reached, aborted."
// A change that would leave the server without an enabled administrator (nobody could
// administer it again but through a reset of the catalog).
inline constexpr int32_t kLastAdministrator = 571;
inline constexpr const char* kLastAdministratorDeleteText = "The last administrator of the server cannot be deleted.";
inline constexpr const char* kLastAdministratorRightText =
    "The last administrator of the server cannot lose the administrator right or be disabled.";
// A storage account's folder that cannot hold backups; the text says which folder and why.
inline constexpr int32_t kStorageFolderRefused = 572;
// A text longer than the catalog keeps is refused as an invalid value (kInvalidValue), its
// text naming the field and both lengths: cut, it would be another name, perhaps ending in
// part of a character.
inline constexpr const char* kTextTooLongFormat =
    "Invalid value for object received: its %s holds %d bytes, the catalog holds at most %d.";

// Each raises EKsProtocolError with its code and text.
[[noreturn]] void RaiseFailed();
[[noreturn]] void RaiseAdminRightsNeeded();
[[noreturn]] void RaiseNotAllowedDelete();
[[noreturn]] void RaiseCommitFailed();
[[noreturn]] void RaiseNotAllowedCreate();
[[noreturn]] void RaiseNotFound();
[[noreturn]] void RaiseNotOwned();
[[noreturn]] void RaiseCannotDelete();
[[noreturn]] void RaiseNotInMaintenance();
[[noreturn]] void RaiseSystemUser();
[[noreturn]] void RaiseAlreadyExists();
// The same code with a text that names the object already there.
[[noreturn]] void RaiseAlreadyExists(const std::string& Text);
[[noreturn]] void RaiseInvalidValue();
[[noreturn]] void RaiseTooManyObjects();
// Text: kLastAdministratorDeleteText or kLastAdministratorRightText.
[[noreturn]] void RaiseLastAdministrator(const char* Text);
[[noreturn]] void RaiseStorageFolderRefused(const std::string& Text);
// Raises kInvalidValue with kTextTooLongFormat when Text names a field (a request reader's
// KsFirstLongText); nothing when its Key is empty.
void RefuseLongText(const TKsLongText& Text);
} // namespace KsAdminReply

// The session an administration command works for, with the checks every family uses.
class TKsAdminSession {
public:
    // The connection's session with its catalog; EKsLocalException when it has none (a
    // server without catalog access answers administration commands with 500).
    TKsAdminSession(TKsBackupServer& Server, TKsClientTracker& Context);

    TKsTransactionSessionData& Session() { return *FSession; }
    // The session's own catalog driver, inside the command's catalog transaction.
    TKsServerDbDriver& Db();
    int64_t SessionId() const;
    int64_t UserId() const;
    bool IsAdmin() const;
    const std::string& LoginName() const;
    // The server's users; EKsLocalException when the server has no users manager.
    TKsUsersManager& Users();

    // Own-user substitution: -1 stands for the session's user.
    int64_t OwnUser(int64_t UserId) const;
    // The user is in memory or in the catalog; else 566.
    void CheckUserExists(int64_t UserId);
    // The session is an administrator or UserId is the session's user; else 568.
    void CheckUserAccess(int64_t UserId) const;
    // The session is an administrator or the backup is associated with the session's user;
    // else 568. HasBackupAccess is the same test without raising.
    bool HasBackupAccess(int64_t BackupId);
    void CheckBackupAccess(int64_t BackupId);
    // The session is an administrator or the session user's association with the backup
    // grants Right (see KsHasBackupRight); else 568. Deleting the backup or a root needs
    // kKsBackupRightClear.
    void CheckBackupRight(int64_t BackupId, int Right);
    // The session is an administrator or its user owns the backup (see
    // KsIsBackupOwnerOrAdmin); else 568. Every change of a backup's record, flags, roots,
    // validators, filters or programs needs it: they decide what the owner's client reads,
    // stores, encrypts and runs under his account.
    void CheckBackupOwner(int64_t BackupId);

    // The success line of the command: LogSession with the session's login name.
    void LogSuccess(int Level, const std::string& Text);

private:
    TKsBackupServer& FServer;
    std::shared_ptr<TKsTransactionSessionData> FSession;
};

// The exclusive use of a backup around a change (see TKsBusyBackupsList): raises the plain
// "Backup currently in use." (answered 500) while a client transaction is open on it, and
// ends the use when it leaves its scope, also when the work raised.
// The storage check's exclusive use, as a run refused meanwhile is told.
inline constexpr const char* kKsStorageCheckPurpose = "a storage check";

class TKsAdminExclusiveUse {
public:
    // Purpose: see TKsBusyBackupTracker::BeginExclusiveUse.
    TKsAdminExclusiveUse(TKsAdminSession& Admin, int64_t BackupId, const std::string& Purpose = "");

private:
    TKsExclusiveUseGuard FGuard;
};

// The storage of one backup for an administration command: a fresh storage manager on the
// server's log with the account (the backup's AccountID) and the backup folder opened, the
// folder created when the backup never ran (kStorageOptionNeverRun). Open failures raise 538 or
// 539 with nothing left open.
//
// Close checks both closes (540, 538). When the scope is left without Close (the work
// raised), the destructor closes both without raising and logs what failed, so the work's
// own failure is what the client hears.
class TKsAdminStorage {
public:
    // Kind 0, or 1 for the storage availability check. ClientTime: the session's client
    // clock now (TKsSessionData::ToClientTime).
    TKsAdminStorage(TKsBackupServer& Server, TKsServerDbDriver& Db, const TKsBackupStruct& Backup, TDateTime ClientTime,
                    uint8_t Kind = 0);
    ~TKsAdminStorage();
    TKsAdminStorage(const TKsAdminStorage&) = delete;
    TKsAdminStorage& operator=(const TKsAdminStorage&) = delete;

    TKsServerStorageManager& Storage() { return *FStorage; }
    // The storage's commit with the catalog exports read through Db (content changed as
    // given); a refused commit raises 560.
    void CommitWithExport(bool ContentChanged = true);
    void Close();

private:
    TKsBackupServer& FServer;
    TKsServerDbDriver& FDb;
    TDateTime FClientTime;
    int64_t FBackupId;
    std::unique_ptr<TKsServerStorageManager> FStorage;
    bool FClosed = false;
};

// The server-wide catalog work bracket: Lock (the server-wide driver's lock) taken, then the
// driver's transaction rolled back and a new one started, so the work reads a fresh snapshot;
// on leaving, a forced rollback (the driver holds no transaction between works) and the lock
// released. Work that must persist commits inside the bracket itself. A failed rollback on
// leaving is swallowed: the next bracket starts afresh anyway.
class KS_SCOPED_CAPABILITY TKsServerDbWork {
public:
    TKsServerDbWork(TKsRecursiveMutex& Lock, TKsServerDbDriver& Driver) KS_ACQUIRE(Lock);
    ~TKsServerDbWork() KS_RELEASE();
    TKsServerDbWork(const TKsServerDbWork&) = delete;
    TKsServerDbWork& operator=(const TKsServerDbWork&) = delete;

private:
    TKsRecursiveLock FLock;
    TKsServerDbDriver& FDriver;
};
