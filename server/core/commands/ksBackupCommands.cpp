// The backup and root commands of the backup server: the backups a user may see, one
// backup's details, versions, algorithms, roots and flags, and the creation or change of a
// root. Every handler follows the shape of ksAdminCommands.h.

#include "ksAdminCommands.h"
#include "ksBackupRecords.h"
#include "ksBackupServer.h"
#include "ksBackupStack.h"
#include "ksClientTracker.h"
#include "ksDbFileVersions.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUsersManager.h"

namespace {

// At most this many roots per backup.
constexpr int32_t kMaxRootsPerBackup = 255;

} // namespace

// The lambda holds userId by reference and replaces it with the result of OwnUser first, so the
// checks and the query that follow all work on the resolved id.
void TKsBackupServer::HandleGetBackupListForUser(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    TKsGatewayStack::ReadGetBackupListForUserRequest(Context.Connection(), userId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        // Existence is tested before access, so an unknown id gives 566 to everyone. For session
        // user 7 without the administrator flag, -1 becomes 7 and passes, an existing user 9 gives
        // 568 and an id in use by nobody gives 566.
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        TKsBackupStructs backups;
        admin.Db().GetBackupsOfUser(backups, userId);
        TKsGatewayStack::WriteGetBackupListForUserResponse(Context.Connection(), backups);
        admin.LogSuccess(kLogInformation, "List of the user's backups sent to the client.");
    });
}

void TKsBackupServer::HandleGetBackupList(TKsClientTracker& Context, int64_t)
{
    // The request yields no value to the handler, but it still has to be taken off the connection
    // before the reply is written.
    TKsAdminStack::ReadGetBackupListRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsBackupStructs backups;
        admin.Db().GetAllBackups(backups);
        TKsAdminStack::WriteGetBackupListResponse(Context.Connection(), backups);
        admin.LogSuccess(kLogInformation, "List of the user's backups sent to the client.");
    });
}

void TKsBackupServer::HandleGetBackupInfos(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetBackupInfosRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        // CheckBackupAccess lets an administrator pass whatever the id, so this test is what stops
        // GetBackupInfo from being asked for a backup that does not exist.
        if (!admin.Db().BackupExists(backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupAccess(backupId);
        TKsBackupStruct record{};
        admin.Db().GetBackupInfo(record, backupId);
        TKsGatewayStack::WriteGetBackupInfosResponse(Context.Connection(), record);
        admin.LogSuccess(kLogInformation, Format("Sent informations for backup #%d.", backupId));
    });
}

void TKsBackupServer::HandleGetBackupInfosExt(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    int64_t userId = -1;
    TKsGatewayStack::ReadGetBackupInfosExtRequest(Context.Connection(), backupId, userId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        admin.CheckUserAccess(userId);
        TKsServerDbDriver& db = admin.Db();
        // Past CheckUserAccess, a session without the administrator flag can only have its own id
        // in userId, so this tests its own association with the backup. An administrator skips it
        // and may name another user.
        if (!admin.IsAdmin() && !db.IsBackupOfUser(backupId, userId)) {
            KsAdminReply::RaiseNotOwned();
        }
        // The extended record belongs to a user and backup pair, so the pair must exist for
        // administrators too. An administrator naming a user who has no link to the backup gets
        // 566 here.
        if (!db.UserBackupPairExists(userId, backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsBackupExStruct record{};
        db.GetBackupInfoEx(record, userId, backupId);
        // Set after GetBackupInfoEx has filled the record, because this value comes from the users
        // manager's count of open transactions and not from that query. It holds for this moment
        // only: a run may start or end before the client reads it.
        record.InUse = admin.Users().BusyBackups().CountTransactions(backupId) > 0;
        TKsGatewayStack::WriteGetBackupInfosExtResponse(Context.Connection(), record);
        admin.LogSuccess(kLogInformation, Format("Sent extended informations for backup #%d.", backupId));
    });
}

void TKsBackupServer::HandleGetBackupVersionsList(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetBackupVersionsListRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        admin.CheckBackupAccess(backupId);
        TKsBackupVersionStructs versions;
        // The temporary works through the session's own driver, so the versions are read inside
        // this command's catalog transaction.
        TKsDbFileVersions(admin.Db()).GetBackupVersions(versions, backupId);
        TKsGatewayStack::WriteGetBackupVersionsListResponse(Context.Connection(), versions);
        // This line carries the peer's address where the neighbouring handlers log the login name
        // through LogSuccess.
        LogPeer(kLogInformation, Context.PeerAddress(),
                Format("Retrieving list of the versions for backup #%d.", backupId));
    });
}

void TKsBackupServer::HandleGetAlgoList(TKsClientTracker& Context, int64_t)
{
    int32_t algoClass = 0;
    int64_t backupId = -1;
    TKsBackupStack::ReadGetAlgoListRequest(Context.Connection(), algoClass, backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        admin.CheckBackupAccess(backupId);
        TKsAlgoInfosArray algos;
        admin.Db().GetBackupAlgorithms(algoClass, algos, backupId);
        TKsBackupStack::WriteGetAlgoListResponse(Context.Connection(), algos);
        admin.LogSuccess(kLogInformation, Format("Algorithms used in backup #%d sent to the client.", backupId));
    });
}

void TKsBackupServer::HandleGetRootsListForBackup(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetRootsListForBackupRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        // Association with the backup is enough to read its roots; changing them in
        // HandleUpdateRoot takes ownership.
        admin.CheckBackupAccess(backupId);
        TKsRootsOfBackupStructs roots;
        admin.Db().GetRootsOfBackup(roots, backupId);
        TKsGatewayStack::WriteGetRootsListForBackupResponse(Context.Connection(), roots);
        admin.LogSuccess(kLogInformation, Format("List of roots for backup #%d sent to the user.", backupId));
    });
}

void TKsBackupServer::HandleGetRootsList(TKsClientTracker& Context, int64_t)
{
    TKsAdminStack::ReadGetRootsListRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        TKsBackupStructs backups;
        db.GetAllBackups(backups);
        // Everything is gathered before the reply starts, so a query that fails halfway is
        // answered with an error code and not after a partial list. Backups with 2, 0 and 3 roots
        // give one list of 5, in the order of the backups.
        TKsRootsOfBackupStructs all;
        for (const TKsBackupStruct& backup : backups) {
            // A fresh array for each backup keeps the roots of the previous one from being
            // appended to the full list twice.
            TKsRootsOfBackupStructs roots;
            db.GetRootsOfBackup(roots, backup.ID);
            all.insert(all.end(), roots.begin(), roots.end());
        }
        TKsAdminStack::WriteGetRootsListResponse(Context.Connection(), all);
        admin.LogSuccess(kLogDetail, "Full root list sent.");
    });
}

// Serves both creation and change: an ID of -1 asks for a new root, another value names the root
// to change. The reply carries the root's id in both cases.
void TKsBackupServer::HandleUpdateRoot(TKsClientTracker& Context, int64_t)
{
    TKsRootOfBackupStruct record{};
    TKsLongText longText;
    // A text that is too long is only noted in longText here; RefuseLongText raises it later,
    // inside the failure scope, where it can be answered with its own code.
    TKsGatewayStack::ReadUpdateRootRequest(Context.Connection(), record, &longText);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        const bool creation = record.ID == -1;
        if (!creation) {
            if (!db.RootExists(record.ID)) {
                KsAdminReply::RaiseNotFound();
            }
            // A root never changes backup: the access is that of the backup it belongs to,
            // and a request naming another backup is refused.
            if (db.GetBackupOfRoot(record.ID) != record.BackupID) {
                KsAdminReply::RaiseNotOwned();
            }
        }
        // For a change, the test above has shown that record.BackupID is the backup the root
        // really belongs to, so ownership is checked on the right one. Ownership also comes before
        // the text length: a stranger gets 568, not 576.
        admin.CheckBackupOwner(record.BackupID);
        KsAdminReply::RefuseLongText(longText);
        int64_t rootId = record.ID;
        {
            // Raises while a client transaction is open on the backup, before the catalog is
            // touched. The block ends this use before the reply is sent, so a slow client does not
            // keep the backup blocked.
            TKsAdminExclusiveUse exclusive(admin, record.BackupID);
            if (creation) {
                // The count is taken before the addition: with 254 roots one more is accepted and
                // makes 255, with 255 the request gets 578.
                if (db.CountRootsOfBackup(record.BackupID) >= kMaxRootsPerBackup) {
                    KsAdminReply::RaiseTooManyObjects();
                }
                // Only an administrator gets here for a backup that is not its own.
                if (!db.BackupExists(record.BackupID)) {
                    KsAdminReply::RaiseNotFound();
                }
                rootId = db.AddRoot(record);
            } else {
                // A change adds no root, so the limit is not tested and a full backup can still
                // have its roots edited.
                db.UpdateRoot(record);
            }
        }
        TKsGatewayStack::WriteUpdateRootResponse(Context.Connection(), rootId);
        const int64_t backupId = record.BackupID; // Format takes references; the packed member is misaligned
        admin.LogSuccess(kLogInformation, Format("New root created for backup #%d.", backupId));
    });
}

void TKsBackupServer::HandleGetBackupFlags(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsGatewayStack::ReadGetBackupFlagsRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        if (!admin.Db().BackupExists(backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        admin.CheckBackupAccess(backupId);
        const uint32_t flags = admin.Db().GetBackupFlags(backupId);
        TKsGatewayStack::WriteGetBackupFlagsResponse(Context.Connection(), flags);
        admin.LogSuccess(kLogInformation, Format("Sending flags for backup #%d.", backupId));
    });
}

void TKsBackupServer::HandleSetBackupFlags(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    uint32_t flags = 0;
    TKsGatewayStack::ReadSetBackupFlagsRequest(Context.Connection(), backupId, flags);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        if (!admin.Db().BackupExists(backupId)) {
            KsAdminReply::RaiseNotFound();
        }
        // Stricter than HandleGetBackupFlags: a user who is linked to the backup without owning it
        // can read the flags but gets 568 here.
        admin.CheckBackupOwner(backupId);
        {
            TKsAdminExclusiveUse exclusive(admin, backupId);
            admin.Db().SetBackupFlags(flags, backupId);
        }
        // Sent once the exclusive use has ended. If sending raises a network error, it passes out
        // of the handler and the success line is not logged.
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, Format("Setting flags for backup #%d.", backupId));
    });
}
