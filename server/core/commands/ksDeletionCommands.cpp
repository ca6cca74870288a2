// Root and backup deletion, and the content deletions that the quota purge shares with them.
// Every handler follows the shape of ksAdminCommands.h.
//
// Order of a deletion: the catalog rows go first and the session's catalog transaction is
// committed; only then does the storage remove the stored files (its commit) or the whole
// backup folder. A crash or a failed commit in between leaves stored files that nothing
// names (the storage check does not miss them), never catalog rows naming files that are
// gone.

#include "ksDeletionCommands.h"

#include "ksAdminCommands.h"
#include "ksBackupRecords.h"
#include "ksBackupServer.h"
#include "ksBlockFileStream.h"
#include "ksClientTracker.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksDriverUsersCatalog.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksScopeExit.h"
#include "ksServerStorageManager.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUsersManager.h"

namespace {

// The session user's right, read under the users manager's lock; false for a user the
// manager does not hold.
bool SessionUserHasRight(TKsAdminSession& Admin, int32_t Member)
{
    TKsUsersManager& users = Admin.Users();
    TKsLockGuard guard(users);
    const TKsUserPtr user = users.FindUser(Admin.UserId());
    return user != nullptr && user->HasRight(Member);
}

} // namespace

void CollectDeletedRows(TKsBackupServer& Server, TKsServerDbDriver& Driver)
{
    try {
        TKsDbFileVersions(Driver).CollectDeletedRows();
    } catch (const std::exception& E) {
        Server.Log(kLogCritical, Format("Error after the commit of a deletion (catalog garbage): %s", E.what()));
    }
}

void TKsBackupServer::DeleteRootContent(TKsServerDbDriver& Driver, uint8_t Flags, TKsServerStorageManager* Storage,
                                        int64_t RootId, int64_t BackupId)
{
    TKsRootOfBackupStruct root{};
    Driver.GetRoot(root, RootId, BackupId);
    TKsDbFileVersions files(Driver);
    files.MarkRootContentForDeletion(RootId);
    if (Storage != nullptr) {
        // The marked rows go however the walk ends.
        TScopeFailure dropMarked([&] {
            try {
                files.DeleteMarkedRows(BackupId);
            } catch (const std::exception&) {
                // The walk's own failure is on its way: its cause is the one reported.
            }
        });
        TKsRemovedFiles marked;
        files.GetMarkedVersions(marked, BackupId);
        TKsDbCatalogBrowser browser(Driver);
        for (const TKsRemovedFile& file : marked) {
            TKsFileVersionItem item;
            browser.GetVersionItem(item, file.ID);
            TKsStoredFileInfo info{};
            BuildStoredFileInfoFromVersion(root, item, info);
            if (!Storage->MarkFileForDeletion(file.Reason, info, file.StorageID)) {
                PostAlert(Format("Backup file cannot be removed : ID=#%d (BackupID:#%d, user name:%s). The backup "
                                 "archive may be damaged on the server.",
                                 file.ID, BackupId, "<current user>"));
            }
        }
    }
    files.DeleteMarkedRows(BackupId);
    if ((Flags & kKsDeleteRootRow) != 0 && !Driver.DeleteRoot(RootId)) {
        KsAdminReply::RaiseCannotDelete();
    }
    Driver.CacheEngine().DeleteRootStats(RootId);
    if ((Flags & kKsReloadQuotas) != 0) {
        if (TKsUsersManager* users = TransactionUsers()) {
            TKsDriverUsersCatalog<TKsServerDbDriver> catalog(Driver);
            // The deletion is not committed yet: the usage is read with it.
            users->ReloadQuotaUsageOfAll(catalog, BackupId, TKsUsageRead::OwnTransaction);
        }
    }
}

void TKsBackupServer::DeleteBackupContent(TKsServerDbDriver& Driver, uint8_t Flags, TKsServerStorageManager* Storage,
                                          int64_t BackupId)
{
    TKsRootsOfBackupStructs roots;
    Driver.GetRootsOfBackup(roots, BackupId);
    for (size_t i = 0; i < roots.size(); ++i) {
        const uint8_t flags = i + 1 == roots.size() ? kKsReloadQuotas : 0;
        DeleteRootContent(Driver, flags, Storage, roots[i].ID, BackupId);
    }
    if ((Flags & kKsClearBackup) != 0) {
        Driver.SetBackupEmpty(true, BackupId);
    } else {
        TKsDbFileVersions(Driver).DeleteBackupVersionsOfBackup(BackupId);
        Driver.DeleteBackup(BackupId);
    }
    TKsCacheEngine& cache = Driver.CacheEngine();
    cache.DeleteBackupInfo(BackupId);
    cache.DeleteRootStatsOfBackup(BackupId);
    cache.DeleteBackupExInfosOfBackup(BackupId);
}

void TKsBackupServer::HandleDeleteRoot(TKsClientTracker& Context, int64_t)
{
    int64_t rootId = -1;
    TKsGatewayStack::ReadDeleteRootRequest(Context.Connection(), rootId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.RootExists(rootId)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t backupId = db.GetBackupOfRoot(rootId);
        admin.CheckBackupRight(backupId, kKsBackupRightClear);
        TKsBackupStruct backup{};
        db.GetBackupInfo(backup, backupId);
        {
            // Exclusive before the storage opens: opening it clears the incoming files that a
            // running upload is writing.
            TKsAdminExclusiveUse exclusive(admin, backupId);
            TKsAdminStorage storage(*this, db, backup, admin.Session().ToClientTime());
            DeleteRootContent(db, kKsDeleteRootRow | kKsReloadQuotas, &storage.Storage(), rootId, backupId);
            if (db.CountFilesOfBackup(backupId) < 1) {
                db.SetBackupEmpty(true, backupId);
                db.CacheEngine().DeleteBackupInfo(backupId);
            }
            db.CommitAndRestart();
            // What other sessions cached from before the commit goes again.
            db.CacheEngine().DeleteBackupInfo(backupId);
            db.CacheEngine().DeleteRootStats(rootId);
            storage.CommitWithExport(true);
            storage.Close();
        }
        CollectDeletedRows(*this, db);
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, Format("Root #%d deleted by the peer.", rootId));
    });
}

void TKsBackupServer::HandleDeleteBackup(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    bool detach = false;
    TKsGatewayStack::ReadDeleteBackupRequest(Context.Connection(), backupId, detach);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!SessionUserHasRight(admin, kKsRightDeleteBackups)) {
            KsAdminReply::RaiseNotAllowedDelete();
        }
        admin.CheckBackupRight(backupId, kKsBackupRightClear);
        // An administrator passes the access check for any id: a backup that is not there
        // has no account or folder to open.
        if (!db.BackupExists(backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.LogSuccess(kLogDetail, Format("Backup #%d deleted by the user.", backupId));
        TKsBackupStruct backup{};
        db.GetBackupInfo(backup, backupId);
        {
            // Exclusive before the storage opens (see DeleteRoot).
            TKsAdminExclusiveUse exclusive(admin, backupId);
            std::unique_ptr<TKsAdminStorage> storage;
            if (!detach) {
                storage = std::make_unique<TKsAdminStorage>(*this, db, backup, admin.Session().ToClientTime());
            }
            DeleteBackupContent(db, kKsDeleteBackupRows, storage ? &storage->Storage() : nullptr, backupId);
            db.CommitAndRestart();
            TKsCacheEngine& cache = db.CacheEngine();
            cache.DeleteBackupInfo(backupId);
            cache.DeleteRootStatsOfBackup(backupId);
            cache.DeleteBackupExInfosOfBackup(backupId);
            if (storage) {
                // The backup has no catalog rows left to export: the commit only removes the
                // stored files, then the folder goes whole.
                if (!storage->Storage().Commit(TKsCommitExport{})) {
                    KsAdminReply::RaiseCommitFailed();
                }
                storage->Storage().DeleteBackupDirectory();
                storage->Close();
            }
        }
        CollectDeletedRows(*this, db);
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, Format("Backup #%d deleted by the peer.", backupId));
    });
}
