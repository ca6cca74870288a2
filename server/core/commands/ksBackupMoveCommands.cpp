// A backup's catalog rows leaving one server (ExportBackup) and entering another as a new
// backup (ImportBackup), and the check of a backup's stored files against its catalog
// (CheckBackupFilesAvaibility). Every handler follows the shape of ksAdminCommands.h.

#include <optional>
#include <string>
#include <vector>

#include "ksAdminCommands.h"
#include "ksAdminRecords.h"
#include "ksBackupServer.h"
#include "ksBackupsExporter.h"
#include "ksBlockFileStream.h"
#include "ksBrowseRecords.h"
#include "ksClientTracker.h"
#include "ksCommandCodec.h"
#include "ksCommandHandlers.h"
#include "ksDbCatalogBrowser.h"
#include "ksDbFileVersions.h"
#include "ksKestrumDbDriver.h"
#include "ksServerStorageManager.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUsersManager.h"

namespace {

// A user may be linked to at most this many backups.
constexpr int32_t kMaxBackupsPerUser = 255;

// The storage check reads and answers this many versions at a time.
constexpr int32_t kCheckBatchSize = 1000;

[[noreturn]] void RaiseMoveError(int32_t Code, const std::string& Text, const std::string& Cause)
{
    EKsProtocolError::RaiseCode(Code, Cause.empty() ? Text : Text + " " + Cause);
}

bool SessionUserHasRight(TKsAdminSession& Admin, int32_t Member)
{
    TKsUsersManager& users = Admin.Users();
    TKsLockGuard guard(users);
    const TKsUserPtr user = users.FindUser(Admin.UserId());
    return user != nullptr && user->HasRight(Member);
}

} // namespace

void TKsBackupServer::HandleExportBackup(TKsClientTracker& Context, int64_t)
{
    TKsExportBackupRequest request;
    TKsAdminStack::ReadExportBackupRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.BackupExists(request.BackupID)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupAccess(request.BackupID);
        TKsAdminExclusiveUse exclusive(admin, request.BackupID);
        TKsBackupSerializer serializer;
        {
            TKsDbOperationGuard lock(db);
            std::string error;
            if ((request.Options & kMoveMetadata) != 0 &&
                !ExportBackupMetadata(db, serializer, request.BackupID, &error)) {
                RaiseMoveError(800, "Error while exporting backup metadata.", error);
            }
            if ((request.Options & kMoveContent) != 0 &&
                !ExportBackupContent(db, serializer, request.BackupID, &error)) {
                RaiseMoveError(801, "Error while exporting backup content.", error);
            }
        }
        TKsAdminStack::WriteExportBackupResponse(Context.Connection(), serializer.GetStream());
    });
}

void TKsBackupServer::HandleImportBackup(TKsClientTracker& Context, int64_t)
{
    // The request and the export text after it are read whole before anything is checked,
    // so a refusal or an undecodable request leaves the connection at the next message.
    TKsConnection& connection = Context.Connection();
    const TKsMessage message = ReadRequestMessage(connection);
    TKsBackupSerializer serializer;
    const int64_t size = ReadPayloadSize(connection);
    if (!TKsStackBase::ReceiveStream(connection, serializer.Stream(), size, kKsMaxFileTransferSize)) {
        connection.Close();
        throw EKsNetworkError("The export text of an import did not arrive whole.");
    }
    TKsImportBackupRequest request;
    DecodeRecord(TKsAdminStack::ImportBackupRequestFields(), message, -1, request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        const int64_t parentId = admin.OwnUser(request.ParentUserID);
        admin.CheckUserExists(parentId);
        if (!SessionUserHasRight(admin, kKsRightCreateBackups)) {
            KsAdminReply::RaiseNotAllowedCreate();
        }
        if (db.CountBackupsOfUser(parentId) >= kMaxBackupsPerUser) {
            KsAdminReply::RaiseTooManyObjects();
        }
        if ((request.Options & kMoveContent) != 0 && (request.Options & kMoveMetadata) == 0) {
            KsAdminReply::RaiseTooManyObjects();
        }
        // Neither part asked: there would be no backup to name in the reply.
        if ((request.Options & (kMoveMetadata | kMoveContent)) == 0) {
            KsAdminReply::RaiseInvalidValue();
        }
        serializer.Stream().SetPosition(0);
        serializer.LoadFromOwnStream();
        TKsIDMap rootMap;
        int64_t newBackupId = -1;
        std::string error;
        {
            TKsDbOperationGuard lock(db);
            if (!ImportBackupMetadata(request.AutoLink, request.NewAccessStrKeys,
                                      (request.Options & kMoveAccessStringAsIs) != 0, newBackupId, serializer, db,
                                      rootMap, request.ReadOnly, (request.Options & kMoveContent) == 0, true, parentId,
                                      &error)) {
                RaiseMoveError(803, "Error while importing backup metadata.", error);
            }
        }
        std::vector<std::string> versionLines;
        {
            TKsAdminExclusiveUse exclusive(admin, newBackupId);
            if ((request.Options & kMoveContent) != 0) {
                TKsDbOperationGuard lock(db);
                if (!ImportBackupContent(db, serializer, rootMap, versionLines, newBackupId, &error)) {
                    RaiseMoveError(802, "Error while importing backup content.", error);
                }
            }
        }
        if ((request.Options & kMoveContent) != 0) {
            // The imported versions count for the users the import linked to the new backup
            // once the catalog holds them.
            admin.Session().AfterCommit([&users = admin.Users(), &catalog = admin.Session().DbCatalog(), newBackupId] {
                users.ReloadQuotaUsageOfAll(catalog, newBackupId);
            });
        }
        TKsMemoryStream lines;
        for (const std::string& line : versionLines) {
            const std::string text = line + "\r\n";
            lines.Write(text.data(), static_cast<int64_t>(text.size()));
        }
        lines.SetPosition(0);
        TKsAdminStack::WriteImportBackupResponse(connection, newBackupId);
        TKsStackBase::SendStream(connection, lines, true, 0);
    });
}

void TKsBackupServer::HandleCheckBackupFilesAvaibility(TKsClientTracker& Context, int64_t)
{
    const int64_t backupId = TKsAdminStack::ReadCheckBackupFilesAvaibilityRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.BackupExists(backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupAccess(backupId);
        TKsBackupStruct backup{};
        db.GetBackupInfo(backup, backupId);
        {
            // Exclusive before the storage opens, as every command on a backup's storage.
            std::optional<TKsAdminExclusiveUse> exclusive;
            try {
                exclusive.emplace(admin, backupId, kKsStorageCheckPurpose);
            } catch (const EKsProtocolError&) {
                throw;
            } catch (const EKsException&) {
                // Refused while a run holds the backup: the administrator is told whose run it is
                // (also one a killed client left, until the idle removal ends it).
                throw EKsException(admin.Users().BackupInUseText(backupId));
            }
            TKsAdminStorage storage(*this, db, backup, admin.Session().ToClientTime(), 1);
            TKsDbCatalogBrowser browser(db);
            std::vector<int64_t> damaged;
            {
                browser.OpenBackupFilesQuery(backupId);
                TKsDbCatalogBrowser::TQueryEnd closeQuery(browser, &TKsDbCatalogBrowser::CloseBackupFilesQuery);
                // A stored file that is there but damaged fails a restore as surely as a
                // missing one: every version's file is read whole and its blocks checked
                // against their stored hashes.
                TKsBlockBuffer buffer;
                bool last = false;
                while (!last) {
                    TKsUnavailableStoredVersionStructs rows;
                    last = browser.FetchBackupFiles(kCheckBatchSize, rows);
                    TKsUnavailableStoredVersionStructs missing;
                    for (const TKsUnavailableStoredVersionStruct& row : rows) {
                        if (!storage.Storage().VerifyStoredFile(row.StorageID, buffer)) {
                            missing.push_back(row);
                            damaged.push_back(int64_t{row.VID}); // a copy: the record is packed
                        }
                    }
                    TKsAdminStack::WriteCheckBackupFilesAvaibilityPacket(Context.Connection(), missing, last);
                }
            }
            // Remembered on each version, so that the next backup run stores its file again.
            if (!damaged.empty()) {
                TKsDbFileVersions versions(db);
                for (const int64_t versionId : damaged) {
                    versions.MarkVersionDamaged(versionId);
                }
                db.CommitAndRestart();
            }
            storage.Close();
        }
    });
}
