// The time range and passive scheduling commands of the backup server: a user's weekly
// windows for the backups the server schedules, and the client's two questions (is this
// moment inside my windows; may this backup be scheduled now, given its minimum delay since
// its last run). A change reloads the in-memory windows of the user it concerns, so the
// answers follow at once whoever made the change. Every handler follows the shape of
// ksAdminCommands.h.

#include <cstdlib>

#include "ksAdminCommands.h"
#include "ksBackupRecords.h"
#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUserRecords.h"
#include "ksUsersManager.h"

namespace {

constexpr int32_t kMaxTimeRangesPerUser = 64;
// A range's days are bits 0 to 6; its hours date-times the catalog can
// hold (years 1 to 9999, in seconds since 1970).
constexpr int32_t kAllDays = 0x7F;
constexpr int64_t kFirstStorableSecond = -62135596800;
constexpr int64_t kLastStorableSecond = 253402300799;

bool IsStorableRange(const TKsTimeRangeStruct& Record)
{
    const auto storable = [](int64_t Seconds) {
        return Seconds >= kFirstStorableSecond && Seconds <= kLastStorableSecond;
    };
    return Record.Day >= 0 && Record.Day <= kAllDays && storable(Record.StartHour) && storable(Record.EndHour);
}

int64_t TimeRangeUser(TKsServerDbDriver& Db, int64_t TimeRangeId)
{
    int64_t userId = -1;
    Db.GetTimeRangeUser(userId, TimeRangeId);
    return userId;
}

// Whether the moment lies in the user's windows (always, for a user without any), asked of
// the in-memory user under the users manager's lock; 566 when the user is not in memory.
bool IsAllowedFor(TKsUsersManager& Users, int64_t UserId, int64_t Moment)
{
    TKsLockGuard guard(Users);
    const TKsUserPtr user = Users.FindUser(UserId);
    if (!user) {
        KsAdminReply::RaiseNotFound();
    }
    return user->TimeRanges().IsAllowedAt(Moment);
}

} // namespace

void TKsBackupServer::HandleGetTimeRangesList(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    TKsGatewayStack::ReadGetTimeRangesListRequest(Context.Connection(), userId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        TKsTimeRangeStructs ranges;
        admin.Db().GetTimeRangesOfUser(ranges, userId);
        TKsGatewayStack::WriteGetTimeRangesListResponse(Context.Connection(), ranges);
        admin.LogSuccess(kLogInformation, "Timeranges sent to the client.");
    });
}

void TKsBackupServer::HandleUpdateTimeRange(TKsClientTracker& Context, int64_t)
{
    TKsTimeRangeStruct record{};
    TKsGatewayStack::ReadUpdateTimeRangeRequest(Context.Connection(), record);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        record.UserID = admin.OwnUser(record.UserID);
        admin.CheckUserAccess(record.UserID);
        if (!IsStorableRange(record)) {
            KsAdminReply::RaiseInvalidValue();
        }
        int64_t rangeId = record.ID;
        int64_t previousOwner = record.UserID;
        if (record.ID == -1) {
            if (db.CountTimeRangesOfUser(record.UserID) >= kMaxTimeRangesPerUser) {
                KsAdminReply::RaiseTooManyObjects();
            }
            rangeId = db.AddTimeRange(record);
        } else {
            if (!db.TimeRangeExists(record.ID)) {
                KsAdminReply::RaiseNotFound();
            }
            // Whoever owns the range now must be the session's too: a change may not take
            // another user's range over.
            previousOwner = TimeRangeUser(db, record.ID);
            admin.CheckUserAccess(previousOwner);
            db.UpdateTimeRange(record);
        }
        // The windows in memory follow once the catalog holds the change.
        admin.Session().AfterCommit(
            [&users = admin.Users(), &catalog = admin.Session().DbCatalog(), userId = record.UserID, previousOwner] {
                users.ReloadTimeRanges(userId, catalog);
                if (previousOwner != userId) {
                    users.ReloadTimeRanges(previousOwner, catalog);
                }
            });
        TKsGatewayStack::WriteUpdateTimeRangeResponse(Context.Connection(), rangeId);
        admin.LogSuccess(kLogInformation, "Timerange updated by the user.");
    });
}

void TKsBackupServer::HandleDeleteTimeRange(TKsClientTracker& Context, int64_t)
{
    int64_t rangeId = -1;
    TKsGatewayStack::ReadDeleteTimeRangeRequest(Context.Connection(), rangeId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.TimeRangeExists(rangeId)) {
            KsAdminReply::RaiseNotFound();
        }
        const int64_t owner = TimeRangeUser(db, rangeId);
        admin.CheckUserAccess(owner);
        if (!db.DeleteTimeRange(rangeId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        admin.Session().AfterCommit([&users = admin.Users(), &catalog = admin.Session().DbCatalog(), owner] {
            users.ReloadTimeRanges(owner, catalog);
        });
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, "Timerange deleted by the peer.");
    });
}

void TKsBackupServer::HandleIsInPassiveTimerange(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    int64_t moment = 0;
    TKsGatewayStack::ReadIsInPassiveTimerangeRequest(Context.Connection(), userId, moment);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        const bool allowed = IsAllowedFor(admin.Users(), userId, moment);
        TKsGatewayStack::WriteIsInPassiveTimerangeResponse(Context.Connection(), allowed);
        admin.LogSuccess(kLogInformation, "Checking passive status.");
    });
}

void TKsBackupServer::HandleCanSchedulePassiveBackup(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    int64_t moment = 0;
    int64_t backupId = -1;
    TKsGatewayStack::ReadCanSchedulePassiveBackupRequest(Context.Connection(), userId, moment, backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        userId = admin.OwnUser(userId);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        if (!admin.IsAdmin() && !db.IsBackupOfUser(backupId, userId)) {
            KsAdminReply::RaiseNotOwned();
        }
        TKsBackupStruct backup{};
        db.GetBackupInfo(backup, backupId);
        bool possible = false;
        if (backup.Delay != 0) {
            const bool allowed = IsAllowedFor(admin.Users(), userId, moment);
            if (backup.Cleared) {
                possible = allowed;
            } else {
                try {
                    TKsBackupExStruct ext{};
                    db.GetBackupInfoEx(ext, userId, backupId);
                    const int64_t minutes = std::llabs(moment - ext.BackupDate) / 60;
                    possible = allowed && minutes >= static_cast<int64_t>(backup.Delay);
                } catch (const std::exception&) {
                    // Without a last run to measure from, the windows alone decide.
                    possible = allowed;
                }
            }
        }
        TKsGatewayStack::WriteCanSchedulePassiveBackupResponse(Context.Connection(), possible);
        admin.LogSuccess(kLogInformation, "Scheduling of a backup checked.");
    });
}
