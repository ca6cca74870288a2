// The catalog browsing and search commands of the backup server: the files of a root, the
// versions of a file, one root, file or version, and a search by name. An object belongs to
// its backup: each command checks that the object exists, then the session's access to its
// backup. Nothing here changes the catalog. Every handler follows the shape of
// ksAdminCommands.h.

#include <optional>

#include "ksAdminCommands.h"
#include "ksBackupRecords.h"
#include "ksBackupServer.h"
#include "ksBrowseRecords.h"
#include "ksClientTracker.h"
#include "ksDbCatalogBrowser.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"

namespace {

// The backup search that names every backup.
constexpr int64_t kSearchAllBackups = -2;
// The backup search that names the session user's backups.
constexpr int64_t kSearchOwnBackups = -1;

} // namespace

// The request is read off the connection before RunAdminCommand, so the command body works on
// plain values. The checks rely on the KsAdminReply::Raise functions not returning: the lines
// after them take the root to exist and its backup to be known. The same holds for the other
// handlers here.
void TKsBackupServer::HandleGetRootFileList(TKsClientTracker& Context, int64_t)
{
    TKsRootFileListRequest request;
    TKsGatewayStack::ReadGetRootFileListRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.RootExists(request.RootID)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupAccess(db.GetBackupOfRoot(request.RootID));
        admin.LogSuccess(kLogDetail, Format("Sending content of the root #%d...", request.RootID));
        TKsDbCatalogBrowser browser(db);
        TKsRootFilesParams params;
        // As of now is as of the newest (see HandleGetRootVersions).
        const std::optional<TDateTime> date = admin.Session().ListingDate(request.Date);
        // The listing is dated only when the peer asked for a date and ListingDate gave one back.
        // A request with AtDate set for which ListingDate returns nothing becomes AtDate = false
        // with Date = 0; the 0 only fills the field.
        params.AtDate = request.AtDate && date.has_value();
        params.Date = date.value_or(0);
        params.IncludePVs = request.IncludePVs;
        // The list streams a packet at a time; the driver stays locked until it is sent.
        {
            browser.OpenRootFilesQuery(params, request.RootID);
            // Made right after the query opens, so the query is closed however the block is left,
            // also when a fetch or a write to the peer throws halfway through the list.
            TKsDbCatalogBrowser::TQueryEnd closeQuery(browser, &TKsDbCatalogBrowser::CloseRootFilesQuery);
            TKsBackupFileStructs files;
            bool last = false;
            while (!last) {
                // The loop body runs at least once, so a root without files still gets a packet.
                // The end of the list travels as the last flag of the final packet, and no
                // separate end message follows.
                last = browser.FetchRootFiles(kKsRootFileListPacketSize, files);
                TKsGatewayStack::WriteGetRootFileListPacket(Context.Connection(), files, last);
            }
        }
        // Logged only after the last packet is written: a "Sending content" line without this one
        // after it means the listing broke off.
        admin.LogSuccess(kLogDetail, Format("Content of the root #%d sent to the peer.", request.RootID));
    });
}

// The request names only a file, so its backup has to be looked up in the catalog before access
// can be judged. FileIDExists comes first because an unknown file has no backup to find.
void TKsBackupServer::HandleGetFileVersions(TKsClientTracker& Context, int64_t)
{
    const int64_t fileId = TKsGatewayStack::ReadGetFileVersionsRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.FileIDExists(fileId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsDbCatalogBrowser browser(db);
        int64_t backupId = -1;
        browser.GetBackupOfFile(backupId, fileId);
        // Must stay ahead of GetFileVersions and the response: until this check passes, nothing
        // read about the file may reach the peer.
        admin.CheckBackupAccess(backupId);
        TKsBackupVersionItemStructs versions;
        browser.GetFileVersions(versions, fileId);
        TKsGatewayStack::WriteGetFileVersionsResponse(Context.Connection(), versions);
    });
}

// The backup id is taken from the catalog, not from the peer, and the same value serves both the
// access check and GetRoot. The record returned is thus of the backup that was checked.
void TKsBackupServer::HandleGetBackupRootInfos(TKsClientTracker& Context, int64_t)
{
    int64_t rootId = -1;
    TKsGatewayStack::ReadGetBackupRootInfosRequest(Context.Connection(), rootId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.RootExists(rootId)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t backupId = db.GetBackupOfRoot(rootId);
        admin.CheckBackupAccess(backupId);
        TKsRootOfBackupStruct root{};
        db.GetRoot(root, rootId, backupId);
        TKsGatewayStack::WriteGetBackupRootInfosResponse(Context.Connection(), root);
    });
}

// Takes the same path from file to backup to access check as HandleGetFileVersions, but answers
// with the single record of the file.
void TKsBackupServer::HandleGetFileInfos(TKsClientTracker& Context, int64_t)
{
    const int64_t fileId = TKsGatewayStack::ReadGetFileInfosRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.FileIDExists(fileId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsDbCatalogBrowser browser(db);
        int64_t backupId = -1;
        browser.GetBackupOfFile(backupId, fileId);
        admin.CheckBackupAccess(backupId);
        TKsBackupFileStruct file{};
        browser.GetFileInfo(file, fileId);
        TKsGatewayStack::WriteGetFileInfosResponse(Context.Connection(), file);
    });
}

// Here the backup is found from the version id itself, so the peer need not name the file or the
// root it belongs to.
void TKsBackupServer::HandleGetVersionInfos(TKsClientTracker& Context, int64_t)
{
    const int64_t versionId = TKsGatewayStack::ReadGetVersionInfosRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.VersionExists(versionId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsDbCatalogBrowser browser(db);
        int64_t backupId = -1;
        browser.GetBackupOfVersion(backupId, versionId);
        admin.CheckBackupAccess(backupId);
        TKsBackupVersionItemStruct version{};
        browser.GetVersion(version, versionId);
        TKsGatewayStack::WriteGetVersionInfosResponse(Context.Connection(), version);
    });
}

// Turns the BackupID of the request into a list of backups, then runs one search over that list.
// Each branch does its own rights check before it fills the list, because SearchObjects is handed
// no user and so cannot filter by one.
void TKsBackupServer::HandleSearchForObject(TKsClientTracker& Context, int64_t)
{
    TKsSearchRequest request;
    TKsGatewayStack::ReadSearchForObjectRequest(Context.Connection(), request);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        TKsBackupStructs backups;
        if (request.BackupID == kSearchAllBackups) {
            if (!admin.IsAdmin()) {
                KsAdminReply::RaiseAdminRightsNeeded();
            }
            db.GetAllBackups(backups);
        } else if (request.BackupID == kSearchOwnBackups) {
            // No access check per backup is made: the list is built from the session user's own
            // id. It may come back empty; the search and the response still follow.
            db.GetBackupsOfUser(backups, admin.UserId());
        } else {
            // Access is checked before existence here. An administrator passes the access check
            // for any id (see HandleDeleteBackup), so BackupExists is still needed before
            // GetBackupInfo reads the record.
            admin.CheckBackupAccess(request.BackupID);
            if (!db.BackupExists(request.BackupID)) {
                KsAdminReply::RaiseNotFound();
            }
            backups.emplace_back();
            db.GetBackupInfo(backups.back(), request.BackupID);
        }
        TKsSearchResults results;
        TKsDbCatalogBrowser(db).SearchObjects(backups, request.QueryString, results, request.SearchOptions,
                                              request.SearchWhat);
        TKsGatewayStack::WriteSearchForObjectResponse(Context.Connection(), results);
        // The second number counts the backups searched, not those with a match: 3 hits in one of
        // 5 backups log as 3 objects in 5 backups.
        admin.LogSuccess(kLogInformation,
                         Format("Search results sent to the peer (%d objects found in %d backups).",
                                static_cast<int64_t>(results.size()), static_cast<int64_t>(backups.size())));
    });
}
