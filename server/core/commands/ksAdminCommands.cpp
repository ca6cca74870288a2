/*
 * Shared groundwork for the administrator commands: error replies, checks on the calling session,
 * and scoped use of a backup's storage and of the catalog. A handler reads its request first, then
 * passes its work to RunAdminCommand, and inside that work builds a TKsAdminSession to reach the
 * catalog driver and the caller's identity. Refusals travel as exceptions carrying a reply code,
 * so handlers go straight on after a check without testing a result. TKsAdminStorage and
 * TKsServerDbWork tie cleanup to scope, so a command that raises midway still closes its storage
 * or rolls back its transaction.
 */
#include "ksAdminCommands.h"

#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksConnection.h"
#include "ksDriverSessionCatalog.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksServerPaths.h"
#include "ksServerStorageManager.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUsersManager.h"

namespace KsAdminReply {

void RaiseFailed()
{
    EKsProtocolError::RaiseCode(kFailed, "Failed.");
}

void RaiseAdminRightsNeeded()
{
    EKsProtocolError::RaiseCode(kAdminRightsNeeded, "Admin rights are needed to execute this command.");
}

void RaiseNotAllowedDelete()
{
    EKsProtocolError::RaiseCode(kNotAllowedDelete, "Not allowed to delete this backup.");
}

void RaiseCommitFailed()
{
    EKsProtocolError::RaiseCode(kCommitFailed, "Error while comitting the current operation.");
}

void RaiseNotAllowedCreate()
{
    EKsProtocolError::RaiseCode(kNotAllowedCreate, "Not allowed to create this backup.");
}

void RaiseNotFound()
{
    EKsProtocolError::RaiseCode(kNotFound, "Requested object(s) not found.");
}

void RaiseNotOwned()
{
    EKsProtocolError::RaiseCode(kNotOwned, "Invalid object - or the object is not owned by you.");
}

void RaiseCannotDelete()
{
    EKsProtocolError::RaiseCode(kCannotDelete, "Cannot delete the requested object.");
}

void RaiseNotInMaintenance()
{
    EKsProtocolError::RaiseCode(kNotInMaintenance, "Cannot continue out of a maintenance session.");
}

void RaiseSystemUser()
{
    EKsProtocolError::RaiseCode(kSystemUser, "Invalid action for system user.");
}

void RaiseAlreadyExists()
{
    EKsProtocolError::RaiseCode(kAlreadyExists, "Object already exists.");
}

// Same reply code as the plain overload, so only the text differs; the storage account checks use
// it to name the account that is in the way.
void RaiseAlreadyExists(const std::string& Text)
{
    EKsProtocolError::RaiseCode(kAlreadyExists, Text);
}

void RaiseInvalidValue()
{
    EKsProtocolError::RaiseCode(kInvalidValue, kInvalidValueText);
}

void RaiseTooManyObjects()
{
    EKsProtocolError::RaiseCode(kTooManyObjects, "Maximum number of objects reached, aborted.");
}

void RaiseLastAdministrator(const char* Text)
{
    EKsProtocolError::RaiseCode(kLastAdministrator, Text);
}

void RaiseStorageFolderRefused(const std::string& Text)
{
    EKsProtocolError::RaiseCode(kStorageFolderRefused, Text);
}

// An empty Key means that no text was too long. The refusal shares its code with
// RaiseInvalidValue, but its text gives the key, the length received and the room there is.
void RefuseLongText(const TKsLongText& Text)
{
    if (!Text.Key.empty()) {
        EKsProtocolError::RaiseCode(kInvalidValue, Format(kTextTooLongFormat, Text.Key, Text.Length, Text.Room));
    }
}

} // namespace KsAdminReply

// The cast yields null both for a client without a session and for a session of another kind.
// Refusing null here lets the other methods use FSession unchecked.
TKsAdminSession::TKsAdminSession(TKsBackupServer& Server, TKsClientTracker& Context)
    : FServer(Server), FSession(std::dynamic_pointer_cast<TKsTransactionSessionData>(Context.BoundSession()))
{
    if (!FSession) {
        throw EKsLocalException("The session has no catalog access.");
    }
}

TKsServerDbDriver& TKsAdminSession::Db()
{
    return FSession->Driver();
}

int64_t TKsAdminSession::SessionId() const
{
    return FSession->SessionId();
}

int64_t TKsAdminSession::UserId() const
{
    return FSession->UserId();
}

bool TKsAdminSession::IsAdmin() const
{
    return FSession->IsAdmin();
}

const std::string& TKsAdminSession::LoginName() const
{
    return FSession->LoginName();
}

TKsUsersManager& TKsAdminSession::Users()
{
    TKsUsersManager* users = FServer.TransactionUsers();
    EKsLocalException::RaiseIfNil(users, "The server has no users manager.");
    return *users;
}

// -1 stands for the caller: for a session of user 7, -1 gives 7 and 12 stays 12. No right is
// checked here.
int64_t TKsAdminSession::OwnUser(int64_t UserId) const
{
    return UserId == -1 ? FSession->UserId() : UserId;
}

void TKsAdminSession::CheckUserExists(int64_t UserId)
{
    // Unlike Users(), this accepts a server without a users manager. The catalog is asked when
    // there is no manager or the manager does not know the id.
    TKsUsersManager* users = FServer.TransactionUsers();
    if (users != nullptr && users->UserExists(UserId)) {
        return;
    }
    if (!Db().UserExists(UserId)) {
        KsAdminReply::RaiseNotFound();
    }
}

// Compares ids as given, so a -1 has to go through OwnUser first.
void TKsAdminSession::CheckUserAccess(int64_t UserId) const
{
    if (!IsAdmin() && UserId != FSession->UserId()) {
        KsAdminReply::RaiseNotOwned();
    }
}

// An administrator passes without a catalog query, so true does not prove that the backup exists.
bool TKsAdminSession::HasBackupAccess(int64_t BackupId)
{
    return IsAdmin() || Db().IsBackupOfUser(BackupId, FSession->UserId());
}

void TKsAdminSession::CheckBackupAccess(int64_t BackupId)
{
    if (!HasBackupAccess(BackupId)) {
        KsAdminReply::RaiseNotOwned();
    }
}

void TKsAdminSession::CheckBackupRight(int64_t BackupId, int Right)
{
    if (!KsHasBackupRight(Db(), IsAdmin(), FSession->UserId(), BackupId, Right)) {
        KsAdminReply::RaiseNotOwned();
    }
}

void TKsAdminSession::CheckBackupOwner(int64_t BackupId)
{
    if (!KsIsBackupOwnerOrAdmin(Db(), IsAdmin(), FSession->UserId(), BackupId)) {
        KsAdminReply::RaiseNotOwned();
    }
}

// The account handlers call this after writing their response, so a failed write leaves no success
// line.
void TKsAdminSession::LogSuccess(int Level, const std::string& Text)
{
    FServer.LogSession(Level, FSession->LoginName(), Text, FSession->SessionId());
}

TKsAdminExclusiveUse::TKsAdminExclusiveUse(TKsAdminSession& Admin, int64_t BackupId, const std::string& Purpose)
    : FGuard(Admin.Users().BusyBackups(), BackupId, Purpose)
{
}

// A network error is passed up instead of being answered on the same connection. Other standard
// exceptions become the error reply, including one from the TKsAdminSession constructor, since
// that runs inside Work.
void TKsBackupServer::RunAdminCommand(TKsClientTracker& Context, const std::function<void()>& Work)
{
    try {
        Work();
    } catch (const EKsNetworkError&) {
        throw;
    } catch (const std::exception& E) {
        SendError(Context, E);
    }
}

TKsAdminStorage::TKsAdminStorage(TKsBackupServer& Server, TKsServerDbDriver& Db, const TKsBackupStruct& Backup,
                                 TDateTime ClientTime, uint8_t Kind)
    : FServer(Server), FDb(Db), FClientTime(ClientTime), FBackupId(Backup.ID),
      FStorage(std::make_unique<TKsServerStorageManager>(
          [&Server](const std::string& Text, int Level) { Server.Log(Level, Text); }))
{
    TKsStorageAccountStruct account{};
    Db.GetAccount(account, Backup.AccountID);
    // Only a backup with the kStorageOptionNeverRun bit set lets OpenStorage create.
    const bool createAllowed = (Backup.StorageOptions & kStorageOptionNeverRun) != 0;
    const uint8_t options = Backup.Cleared ? 0x2 : 0x0;
    // A failure here frees FStorage with the object's other members: the manager's own
    // destructor closes whatever did open.
    TKsBackupStorageManager::CheckOpenStorageResult(
        FStorage->OpenStorage(Kind, createAllowed, false, options, QueryLocalWriterUID(),
                              CharArrayToString(account.Path), CharArrayToString(Backup.Name), Backup.ID),
        nullptr, FClientTime);
    TKsBackupStorageManager::CheckOpenBackupResult(FStorage->OpenBackup(Backup), nullptr, FClientTime);
}

// Does the closing only when Close() was not reached, normally while an exception unwinds.
// Problems are logged, not raised, because an exception leaving a destructor would end the
// program.
TKsAdminStorage::~TKsAdminStorage()
{
    if (FClosed || !FStorage) {
        return;
    }
    try {
        const bool backupClosed = FStorage->CloseBackup();
        const bool storageClosed = FStorage->CloseStorage();
        if (!backupClosed || !storageClosed) {
            FServer.Log(kLogCritical,
                        Format("The storage of backup #%d did not close cleanly after a failed command.", FBackupId));
        }
    } catch (const std::exception& E) {
        FServer.Log(kLogCritical, Format("Error while closing the storage of backup #%d: %s", FBackupId, E.what()));
    }
}

void TKsAdminStorage::CommitWithExport(bool ContentChanged)
{
    TKsDriverCatalogExporter exporter(FDb);
    // A refused commit raises with FClosed still unset, so the destructor closes the storage.
    if (!FStorage->CommitWithExport(exporter, ContentChanged)) {
        KsAdminReply::RaiseCommitFailed();
    }
}

void TKsAdminStorage::Close()
{
    // Set before closing, so that the destructor does not close a second time if a step below
    // raises.
    FClosed = true;
    const bool backupClosed = FStorage->CloseBackup();
    // Both closes run before either result is checked; otherwise a backup that failed to close
    // would leave the storage open.
    const bool storageClosed = FStorage->CloseStorage();
    TKsBackupStorageManager::CheckCloseBackupResult(backupClosed, nullptr, FClientTime);
    TKsBackupStorageManager::CheckCloseStorageResult(storageClosed, nullptr, FClientTime);
}

TKsServerDbWork::TKsServerDbWork(TKsRecursiveMutex& Lock, TKsServerDbDriver& Driver) : FLock(Lock), FDriver(Driver)
{
    // Drops whatever the driver had pending, so the work starts in a new transaction.
    FDriver.EndTransactionAndRestart(kKsEndRollback);
}

// Rolls back after success too: work that must last has to be committed before this object goes.
TKsServerDbWork::~TKsServerDbWork()
{
    try {
        // Ended, not retained: a retained transaction keeps its snapshot, and while it is open
        // the engine removes none of the rows deleted or replaced after it began.
        FDriver.EndTransaction(kKsEndRollback, true);
    } catch (...) {
    }
}
