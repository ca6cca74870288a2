// The user, group and user-backup association commands of the backup server. Users live in
// the catalog and, for logins and transactions, in the users manager: a change to a user
// that holds sessions reaches the catalog at once and the in-memory user when the last
// sessions end (ApplyDeferredUserChanges), so its open sessions keep a consistent view.
//
// Password hashes are as good as passwords here: no reply carries one, and a change that
// gives an empty hash keeps the stored one. The names of the built-in user and group are
// never given to a user or group of the catalog. Every handler follows the shape of
// ksAdminCommands.h.

#include <cstring>
#include <string>
#include <vector>

#include "ksAdminCommands.h"
#include "ksBackupServer.h"
#include "ksClientTracker.h"
#include "ksClock.h"
#include "ksEventRecords.h"
#include "ksKestrumDbDriver.h"
#include "ksLogger.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTransactionSessionData.h"
#include "ksUserRecords.h"
#include "ksUsersManager.h"

namespace {

constexpr int32_t kMaxUsersForAssociation = 128;

void HidePassword(TKsUserStruct& Record)
{
    Record.PasswordHash[0] = '\0';
}

// The users manager's lock, held until the scope ends, and one user found under it.
class KS_SCOPED_CAPABILITY TKsLockedUser {
public:
    TKsLockedUser(TKsUsersManager& Users, int64_t UserId) KS_ACQUIRE(Users)
        : FGuard(Users), FUser(Users.FindUser(UserId))
    {
    }
    ~TKsLockedUser() KS_RELEASE() {}
    TKsLockedUser(const TKsLockedUser&) = delete;
    TKsLockedUser& operator=(const TKsLockedUser&) = delete;

    // 566 when the user is not in memory.
    TKsUser& Get()
    {
        if (!FUser) {
            KsAdminReply::RaiseNotFound();
        }
        return *FUser;
    }

private:
    TKsLockGuard FGuard;
    TKsUserPtr FUser;
};

// The user of an association of the backup; -1 when the backup has no such association.
int64_t AssociationUser(TKsServerDbDriver& Db, int64_t BackupId, int64_t AssocId)
{
    TKsUsersBackupsAssociations associations;
    Db.GetBackupAssociations(associations, BackupId);
    for (const TKsUserBackupAssociationStruct& association : associations) {
        if (association.ID == AssocId) {
            return association.UserID;
        }
    }
    return -1;
}

TKsUserStruct StoredUser(TKsServerDbDriver& Db, int64_t UserId)
{
    TKsDbOperationGuard lock(Db);
    TKsUserStruct stored{};
    Db.ReadUser(stored, UserId);
    return stored;
}

std::string StoredPasswordHash(TKsServerDbDriver& Db, int64_t UserId)
{
    return CharArrayToString(StoredUser(Db, UserId).PasswordHash);
}

// A user who can open an administration session: enabled (catalog 0x001) and an
// administrator (catalog 0x020).
bool CanAdminister(int32_t Rights)
{
    constexpr int32_t kEnabledAdministrator = 0x001 | 0x020;
    return (Rights & kEnabledAdministrator) == kEnabledAdministrator;
}

// Whether the catalog holds an enabled administrator other than UserId. The command holds the
// users' write lock, so no other command changes the answer before this one commits.
bool OtherAdministratorExists(TKsServerDbDriver& Db, int64_t UserId)
{
    TKsGroupStructs groups;
    Db.GetGroups(groups);
    for (const TKsGroupStruct& group : groups) {
        TKsUserStructs members;
        Db.GetUsersOfGroup(members, group.GroupID);
        for (const TKsUserStruct& member : members) {
            if (member.UserID != UserId && CanAdminister(member.Rights)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void TKsBackupServer::HandleGetUsersList(TKsClientTracker& Context, int64_t)
{
    int64_t groupId = -1;
    TKsAdminStack::ReadGetUsersListRequest(Context.Connection(), groupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsUserStructs users;
        admin.Users().GetUsersOfGroup(users, groupId);
        for (TKsUserStruct& user : users) {
            HidePassword(user);
        }
        TKsAdminStack::WriteGetUsersListResponse(Context.Connection(), users);
        LogSession(kLogInformation, Context.PeerAddress(),
                   Format("User list from group #%d sent to the client.", groupId), admin.SessionId());
    });
}

void TKsBackupServer::HandleGetUserInfos(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    TKsGatewayStack::ReadGetUserInfosRequest(Context.Connection(), userId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        userId = admin.OwnUser(userId);
        admin.CheckUserExists(userId);
        admin.CheckUserAccess(userId);
        TKsUserStruct record{};
        if (!admin.Users().GetUserRecord(record, userId)) {
            KsAdminReply::RaiseNotFound();
        }
        HidePassword(record);
        TKsGatewayStack::WriteGetUserInfosResponse(Context.Connection(), record);
        admin.LogSuccess(kLogInformation, Format("Sent user informations for user #%d.", userId));
    });
}

void TKsBackupServer::HandleUpdateUser(TKsClientTracker& Context, int64_t)
{
    TKsUserStruct record{};
    TKsLongText longText;
    TKsGatewayStack::ReadUpdateUserRequest(Context.Connection(), record, &longText);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        KsAdminReply::RefuseLongText(longText);
        TKsServerDbDriver& db = admin.Db();
        TKsUsersManager& users = admin.Users();
        const std::string userName = CharArrayToString(record.UserName);
        if (record.UserID == kKsSystemUserId || TKsUsersManager::IsReservedUserName(userName)) {
            KsAdminReply::RaiseSystemUser();
        }
        bool deferred = false;
        int64_t userId = record.UserID;
        if (record.UserID == -1) {
            // The login is the name joined with the name of the group the user really joins.
            const bool groupKnown = db.GroupExists(record.GroupID);
            if (groupKnown) {
                TKsGroupStruct group{};
                db.GetGroup(group, record.GroupID);
                std::memcpy(record.GroupDomain, group.GroupDomain, sizeof(record.GroupDomain));
            }
            int64_t sameName = -1;
            if (users.ExistsLogin(userName, CharArrayToString(record.GroupDomain)) ||
                (groupKnown && db.FindUserInGroup(userName, sameName, record.GroupID))) {
                KsAdminReply::RaiseAlreadyExists();
            }
            if (!groupKnown) {
                KsAdminReply::RaiseNotFound();
            }
            // Without a hash the user could log in with an empty one.
            if (CharArrayToString(record.PasswordHash).empty()) {
                KsAdminReply::RaiseInvalidValue();
            }
            record.LastIP[0] = '\0';
            record.GraceStartDate = LocalNowSeconds();
            userId = db.AddUser(record);
            record.UserID = userId;
            // The server's memory takes the user once the catalog holds it.
            admin.Session().AfterCommit([this, &users, record, catalog = &admin.Session().DbCatalog()] {
                users.AddUserFromRecord(record, catalog);
                EnsureSystemUser();
            });
        } else {
            admin.CheckUserExists(record.UserID);
            // Without an administrator only a reset of the catalog gives the server back.
            if (db.UserExists(record.UserID) && CanAdminister(StoredUser(db, record.UserID).Rights) &&
                !CanAdminister(record.Rights) && !OtherAdministratorExists(db, record.UserID)) {
                KsAdminReply::RaiseLastAdministrator(KsAdminReply::kLastAdministratorRightText);
            }
            if (!db.GroupExists(record.GroupID)) {
                KsAdminReply::RaiseNotFound();
            }
            int64_t sameName = -1;
            if (db.FindUserInGroup(userName, sameName, record.GroupID) && sameName != record.UserID) {
                KsAdminReply::RaiseAlreadyExists();
            }
            if (CharArrayToString(record.PasswordHash).empty()) {
                CopyToCharArray(record.PasswordHash, StoredPasswordHash(db, record.UserID));
            }
            {
                TKsLockedUser locked(users, record.UserID);
                deferred = locked.Get().HasSessions();
            }
            db.UpdateUser(record);
            // The server's memory follows once the catalog holds the change, for a user who is
            // logged in too: the console's reload and the user's information show what was
            // saved. Such a user is read again when its sessions have ended, as the reply
            // tells the console.
            admin.Session().AfterCommit([this, &users, record, deferred, catalog = &admin.Session().DbCatalog()] {
                users.UpdateUserFromRecord(record, catalog);
                if (deferred) {
                    AddUserToReload(record.UserID);
                    MarkReloadPending(0);
                }
            });
        }
        TKsGatewayStack::WriteUpdateUserResponse(Context.Connection(), userId, deferred);
        admin.LogSuccess(kLogInformation, "User infos updated.");
    });
}

void TKsBackupServer::HandleDeleteUser(TKsClientTracker& Context, int64_t)
{
    int64_t userId = -1;
    TKsGatewayStack::ReadDeleteUserRequest(Context.Connection(), userId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        if (userId == kKsSystemUserId) {
            KsAdminReply::RaiseSystemUser();
        }
        admin.CheckUserAccess(userId);
        if (admin.Db().UserExists(userId) && CanAdminister(StoredUser(admin.Db(), userId).Rights) &&
            !OtherAdministratorExists(admin.Db(), userId)) {
            KsAdminReply::RaiseLastAdministrator(KsAdminReply::kLastAdministratorDeleteText);
        }
        if (!admin.Db().DeleteUser(userId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        if (!admin.Users().UserExists(userId)) {
            KsAdminReply::RaiseNotFound();
        }
        // The server's memory lets the user go once the catalog did.
        admin.Session().AfterCommit([this, &users = admin.Users(), userId] {
            {
                TKsLockedUser locked(users, userId);
                TKsUser& user = locked.Get();
                if (user.HasSessions()) {
                    AddUserToRemove(userId);
                    MarkReloadPending(0);
                }
                // A user with sessions keeps them but can no longer log in; it leaves memory
                // with its last session.
                users.DeleteUser(userId);
            }
            EnsureSystemUser();
        });
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogDetail, Format("User #%d deleted by the user.", userId));
    });
}

void TKsBackupServer::HandleBroadcastClientSettings(TKsClientTracker& Context, int64_t)
{
    const int32_t port = TKsGatewayStack::ReadBroadcastClientSettingsRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsUsersManager& users = admin.Users();
        bool changed = false;
        {
            TKsLockedUser locked(users, admin.UserId());
            TKsUser& user = locked.Get();
            if (user.ClientPort() != port) {
                user.SetClientPort(port);
                changed = true;
            }
        }
        if (changed) {
            admin.Db().SetUserServerPort(port, admin.UserId());
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, "Received broadcasted settings sent by the peer.");
    });
}

void TKsBackupServer::HandleGetGroupsList(TKsClientTracker& Context, int64_t)
{
    TKsAdminStack::ReadGetGroupsListRequest(Context.Connection());
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsGroupStructs groups;
        admin.Db().GetGroups(groups);
        if (OnlySystemUser()) {
            TKsGroupStruct system{};
            system.GroupID = kKsSystemGroupId;
            CopyToCharArray(system.GroupDomain, kKsSystemGroupName);
            groups.push_back(system);
        }
        TKsAdminStack::WriteGetGroupsListResponse(Context.Connection(), groups);
        admin.LogSuccess(kLogInformation, "Group list send to the client.");
    });
}

void TKsBackupServer::HandleGetGroupInfos(TKsClientTracker& Context, int64_t)
{
    int64_t groupId = -1;
    TKsAdminStack::ReadGetGroupInfosRequest(Context.Connection(), groupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        if (!admin.Db().GroupExists(groupId)) {
            KsAdminReply::RaiseNotFound();
        }
        TKsGroupStruct group{};
        admin.Db().GetGroup(group, groupId);
        TKsAdminStack::WriteGetGroupInfosResponse(Context.Connection(), group);
    });
}

void TKsBackupServer::HandleUpdateGroup(TKsClientTracker& Context, int64_t)
{
    TKsGroupStruct record{};
    TKsLongText longText;
    TKsAdminStack::ReadUpdateGroupRequest(Context.Connection(), record, &longText);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        KsAdminReply::RefuseLongText(longText);
        TKsServerDbDriver& db = admin.Db();
        const std::string name = CharArrayToString(record.GroupDomain);
        if (TKsUsersManager::IsReservedGroupName(name)) {
            KsAdminReply::RaiseSystemUser();
        }
        int64_t groupId = record.GroupID;
        if (record.GroupID == -1) {
            if (db.GroupNameExists(name)) {
                KsAdminReply::RaiseAlreadyExists();
            }
            if (!db.AccountExists(record.DefaultStorageAccount)) {
                KsAdminReply::RaiseNotFound();
            }
            groupId = db.AddGroup(record);
        } else {
            if (!db.GroupExists(record.GroupID)) {
                KsAdminReply::RaiseNotFound();
            }
            int64_t sameName = -1;
            if (db.FindGroupByName(name, sameName) && sameName != record.GroupID) {
                KsAdminReply::RaiseAlreadyExists();
            }
            if (!db.AccountExists(record.DefaultStorageAccount)) {
                KsAdminReply::RaiseNotFound();
            }
            db.UpdateGroup(record);
            // The users in memory take the group once the catalog holds it.
            admin.Session().AfterCommit([this, &users = admin.Users(), record] {
                std::vector<int64_t> connected;
                users.ApplyGroup(record, connected);
                for (int64_t id : connected) {
                    AddUserToReload(id);
                }
                if (!connected.empty()) {
                    MarkReloadPending(0);
                }
            });
        }
        TKsAdminStack::WriteUpdateGroupResponse(Context.Connection(), groupId);
        admin.LogSuccess(kLogInformation, "Group has been updated.");
    });
}

void TKsBackupServer::HandleDeleteGroup(TKsClientTracker& Context, int64_t)
{
    int64_t groupId = -1;
    TKsAdminStack::ReadDeleteGroupRequest(Context.Connection(), groupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        if (!admin.Db().GroupExists(groupId)) {
            KsAdminReply::RaiseNotFound();
        }
        if (!admin.Db().DeleteGroup(groupId)) {
            KsAdminReply::RaiseCannotDelete();
        }
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogDetail, Format("Group #%d deleted by the user.", groupId));
    });
}

void TKsBackupServer::HandleGetBackupUsersAssociated(TKsClientTracker& Context, int64_t)
{
    int64_t backupId = -1;
    TKsAdminStack::ReadGetBackupUsersAssociatedRequest(Context.Connection(), backupId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        admin.CheckBackupAccess(backupId);
        TKsUsersBackupsAssociations associations;
        admin.Db().GetBackupAssociations(associations, backupId);
        TKsAdminStack::WriteGetBackupUsersAssociatedResponse(Context.Connection(), associations);
        admin.LogSuccess(kLogInformation, "Sent users<->backups associations list.");
    });
}

void TKsBackupServer::HandleUpdateUserBackupAssociation(TKsClientTracker& Context, int64_t)
{
    TKsUserBackupAssociationStruct record{};
    TKsAdminStack::ReadUpdateUserBackupAssociationRequest(Context.Connection(), record);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        admin.CheckUserExists(record.UserID);
        if (!db.BackupExists(record.BackupID)) {
            KsAdminReply::RaiseNotFound();
        }
        int64_t assocId = record.ID;
        int64_t previousBackup = record.BackupID;
        int64_t previousUser = record.UserID;
        if (record.ID == -1) {
            if (db.CountUsers() >= kMaxUsersForAssociation) {
                KsAdminReply::RaiseTooManyObjects();
            }
            if (db.UserBackupPairExists(record.UserID, record.BackupID)) {
                KsAdminReply::RaiseAlreadyExists();
            }
            assocId = db.AddUserBackupAssociation(false, record.CanBackup, record.CanRestore, record.CanClear,
                                                  record.BackupID, record.UserID);
        } else {
            if (!db.AssociationExists(record.ID)) {
                KsAdminReply::RaiseNotFound();
            }
            TKsUsersBackupsAssociations others;
            db.GetBackupAssociations(others, record.BackupID);
            for (const TKsUserBackupAssociationStruct& other : others) {
                if (other.ID != record.ID && other.UserID == record.UserID && other.BackupID == record.BackupID) {
                    KsAdminReply::RaiseAlreadyExists();
                }
            }
            db.GetAssociationBackup(previousBackup, record.ID);
            previousUser = AssociationUser(db, previousBackup, record.ID);
            // An association that moves changes the rights on the backup it leaves as well.
            TKsAdminExclusiveUse exclusive(admin, record.BackupID);
            if (previousBackup != record.BackupID) {
                TKsAdminExclusiveUse leaving(admin, previousBackup);
                db.UpdateUserBackupAssociation(record);
            } else {
                db.UpdateUserBackupAssociation(record);
            }
        }
        // The quotas in memory count the change once the catalog holds it.
        admin.Session().AfterCommit([&users = admin.Users(), &catalog = admin.Session().DbCatalog(),
                                     backupId = record.BackupID, userId = record.UserID, previousBackup, previousUser] {
            users.ReloadQuotaUsageOfAll(catalog, backupId);
            if (previousBackup != backupId) {
                users.ReloadQuotaUsageOfAll(catalog, previousBackup);
            }
            // A user the association no longer names counts the backup no more.
            if (previousUser != userId && previousUser != -1) {
                users.ReloadQuotaUsage(std::vector<int64_t>{previousUser}, catalog);
            }
        });
        TKsAdminStack::WriteUpdateUserBackupAssociationResponse(Context.Connection(), assocId);
        admin.LogSuccess(kLogInformation, "Updated an users<->backups association.");
    });
}

void TKsBackupServer::HandleDeleteUserBackupAssociation(TKsClientTracker& Context, int64_t)
{
    int64_t assocId = -1;
    TKsAdminStack::ReadDeleteUserBackupAssociationRequest(Context.Connection(), assocId);
    RunAdminCommand(Context, [&] {
        TKsAdminSession admin(*this, Context);
        TKsServerDbDriver& db = admin.Db();
        if (!db.AssociationExists(assocId)) {
            KsAdminReply::RaiseNotFound();
        }
        int64_t backupId = -1;
        db.GetAssociationBackup(backupId, assocId);
        const int64_t userId = AssociationUser(db, backupId, assocId);
        {
            TKsAdminExclusiveUse exclusive(admin, backupId);
            if (!db.DeleteUserBackupAssociation(backupId, assocId)) {
                KsAdminReply::RaiseCannotDelete();
            }
        }
        // The quotas in memory count the change once the catalog holds it; the user that lost
        // the backup counts it no more.
        admin.Session().AfterCommit([&users = admin.Users(), &catalog = admin.Session().DbCatalog(), backupId, userId] {
            users.ReloadQuotaUsageOfAll(catalog, backupId);
            if (userId != -1) {
                users.ReloadQuotaUsage(std::vector<int64_t>{userId}, catalog);
            }
        });
        TKsStackBase::SendOK(Context.Connection());
        admin.LogSuccess(kLogInformation, "Deleted an users<->backups association.");
    });
}
