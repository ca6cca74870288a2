#pragma once
// The users of the catalog in memory for the life of the server: identity, password hash,
// rights, group, quotas and passive-backup time ranges, the sessions each user holds and the
// transaction each session has open. The users manager answers the server core's questions:
// may this login open a session (connection limits and password), which user a login names,
// may this session open a transaction of this kind on this backup (transaction limit,
// association, rights, backups in use), and the users' records for the administration.
//
// Users are held by shared ownership: a user taken out of the manager while a command still
// holds it stays alive until that command lets it go, and a user removed while it holds
// sessions stays in memory (invisible to logins and lists) until its last session ends.
//
// Locks, in the order they are taken: the manager's lock (guards the users list, every
// user's fields and session list); a user's quota or time-range reload lock; the lock of a
// user's TKsUserQuotas or TKsTimeRanges; the catalog's locks. The busy-backups list has its
// own lock and is taken inside the manager's lock or alone. Nothing here calls back into the
// session manager.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksBusyBackups.h"
#include "ksLockObject.h"
#include "ksMutex.h"
#include "ksSessionUsers.h"
#include "ksTimeRanges.h"
#include "ksUserQuotas.h"
#include "ksUserRecords.h"
#include "ksUsersCatalog.h"

// Members of a user's rights set (the catalog's Rights bits are numbered differently).
inline constexpr int32_t kKsRightEnabled = 0;        // catalog 0x001
inline constexpr int32_t kKsRightDeleteBackups = 1;  // catalog 0x010
inline constexpr int32_t kKsRightCreateBackups = 2;  // catalog 0x004
inline constexpr int32_t kKsRightModifyBackups = 3;  // catalog 0x008
inline constexpr int32_t kKsRightTransactions = 4;   // catalog 0x002
inline constexpr int32_t kKsRightAdministrator = 5;  // catalog 0x020
inline constexpr int32_t kKsRightCarried = 6;        // catalog 0x040
inline constexpr int32_t kKsRightNoBackup = 7;       // catalog 0x080
inline constexpr int32_t kKsRightNoReinitialise = 8; // catalog 0x100
inline constexpr int32_t kKsRightNoRestore = 9;      // catalog 0x200

// The built-in user and group that exist while the catalog holds no user.
inline constexpr const char* kKsSystemUserName = "kestrum";
inline constexpr const char* kKsSystemGroupName = "kestrum";
inline constexpr int64_t kKsSystemGroupId = -2;
inline constexpr int32_t kKsSystemUserRights = 97; // enabled, administrator, 0x040

// Results of CanStartTransaction.
inline constexpr int32_t kKsAdmitted = 0;
inline constexpr int32_t kKsAdmitUnknownUser = 1;
inline constexpr int32_t kKsAdmitUnknownSession = 2;
inline constexpr int32_t kKsAdmitSessionBusy = 3;
inline constexpr int32_t kKsAdmitNotAllowed = 4;
inline constexpr int32_t kKsAdmitBackupInUse = 5;
inline constexpr int32_t kKsAdmitTooManyTransactions = 6;

// What a reload of quota usage reads: the catalog as committed, in a snapshot begun after
// the reload noted its ticket (TKsUserQuotas), so that no commit of the user can be lost;
// or the catalog's own transaction, for a command that changed what the usage counts
// (associations, content) and has not committed yet.
enum class TKsUsageRead { Committed, OwnTransaction };

// One session of a user and the transaction it has open.
struct TKsUserSessionInfo {
    int64_t SessionId = -1;
    int64_t BackupId = -1; // -1: no transaction
    uint8_t Kind = 0;      // meaningful while BackupId is not -1
    bool HasTransaction() const { return BackupId != -1; }
};

// A user's sessions in the order they were added.
class TKsUserSessionList {
public:
    // nullptr when the session is not in the list.
    TKsUserSessionInfo* Find(int64_t SessionId);
    // False when already there.
    bool Add(int64_t SessionId);
    bool Remove(int64_t SessionId);
    size_t Count() const { return FItems.size(); }
    const TKsUserSessionInfo& Item(size_t Index) const { return FItems[Index]; }
    int32_t CountWithTransaction() const;

private:
    std::vector<TKsUserSessionInfo> FItems;
};

// One user. Inside a users manager, every field but the quotas, the time ranges and the last
// activity is read and changed under the manager's lock.
class TKsUser {
public:
    // Empty session list, quotas and time ranges; no last address; client port 0.
    TKsUser(const std::string& Login, const std::string& PasswordHash, const std::string& FullName, int64_t UserId);
    TKsUser(const TKsUser&) = delete;
    TKsUser& operator=(const TKsUser&) = delete;

    // Fills the user from its catalog record: group (the built-in group for a negative
    // GroupID, else the catalog's row), full name, login, password hash, exceed date, grace
    // period, limits, last address, client port, rights, then the usage and the time ranges
    // from the catalog. The group is read before anything changes, so a catalog error there
    // leaves the user as it was. Catalog nullptr: nothing is read (the built-in user, which
    // has no rows); a non-negative group then keeps only its id.
    void LoadFromRecord(const TKsUserStruct& Record, TKsUsersCatalog* Catalog);
    // Under the user's quota reload lock: the base usage becomes the versions and total size
    // of the complete and partial versions the catalog counts for the user, unless a commit
    // of the user changed the usage meanwhile (TKsUserQuotas::ApplyReload): then it is read
    // once more, and when that is refused too the in-memory usage stays (it holds the
    // commit) and the committing session reloads. False when nothing was applied.
    bool LoadQuotaUsage(TKsUsersCatalog& Catalog, TKsUsageRead Read = TKsUsageRead::Committed);
    // Under the user's time-range reload lock: the ranges become the user's rows.
    void LoadTimeRanges(TKsUsersCatalog& Catalog);

    static uint16_t RightsFromCatalog(int32_t Rights);
    static int32_t RightsToCatalog(uint16_t Rights);

    int64_t UserId() const { return FUserId; }
    // False for a member above 15.
    bool HasRight(int32_t Member) const;
    bool IsEnabled() const { return HasRight(kKsRightEnabled); }
    bool IsAdministrator() const { return HasRight(kKsRightAdministrator); }
    bool HasSessions() const { return FSessions.Count() > 0; }
    // The login joined with the group's domain by an at sign (the login alone without one).
    std::string GetLoginName() const;
    // Compared without regard to case.
    bool PasswordMatches(const std::string& Hash) const;

    const std::string& Login() const { return FLogin; }
    const std::string& FullName() const { return FFullName; }
    const std::string& PasswordHash() const { return FPasswordHash; }
    uint16_t Rights() const { return FRights; }
    void SetRights(uint16_t Rights) { FRights = Rights; }
    const TKsGroupStruct& Group() const { return FGroup; }
    void SetGroup(const TKsGroupStruct& Group) { FGroup = Group; }
    const std::string& LastAddress() const { return FLastAddress; }
    void SetLastAddress(const std::string& Address);
    int32_t ClientPort() const { return FClientPort; }
    void SetClientPort(int32_t Port) { FClientPort = Port; }
    int64_t LastActivity() const { return FLastActivity.load(); }
    void TouchLastActivity();

    TKsUserSessionList& Sessions() { return FSessions; }
    const TKsUserSessionList& Sessions() const { return FSessions; }
    TKsUserQuotas& Quotas() { return FQuotas; }
    TKsTimeRanges& TimeRanges() { return FTimeRanges; }

    // Removed from the catalog; leaves the manager with its last session.
    bool PendingRemoval() const { return FPendingRemoval; }
    void SetPendingRemoval(bool Value) { FPendingRemoval = Value; }

private:
    const int64_t FUserId;
    std::string FLogin;        // at most 31 characters
    std::string FPasswordHash; // at most 127 characters
    std::string FFullName;     // at most 127 characters
    uint16_t FRights = 0;
    TKsGroupStruct FGroup{};
    std::string FLastAddress; // at most 31 characters
    int32_t FClientPort = 0;
    std::atomic<int64_t> FLastActivity{0}; // local-clock seconds
    bool FPendingRemoval = false;
    TKsUserSessionList FSessions;
    TKsUserQuotas FQuotas;
    TKsTimeRanges FTimeRanges;
    // Held while the usage is reloaded: guards no member, keeps two reloads of one user's
    // usage from interleaving.
    TKsMutex FQuotaReloadLock;
    // Held while the time ranges are reloaded: guards no member, keeps two reloads of one
    // user's time ranges from interleaving.
    TKsMutex FTimeRangesReloadLock;
};

using TKsUserPtr = std::shared_ptr<TKsUser>;

class TKsUsersManager : public TKsLockObject, public TKsSessionUsers {
public:
    // Limits 20 sessions per user, 20 transactions per user, 40 users connected; active.
    TKsUsersManager();

    // Inserts the user in id order; EKsLocalException "User already inserted." when the id
    // is present. A user of the catalog (any id but -2) makes the built-in user leave: at
    // once, or with its last session.
    void AddUser(const TKsUserPtr& User);
    // Creates a user from its catalog record (TKsUser::LoadFromRecord) and adds it.
    TKsUserPtr AddUserFromRecord(const TKsUserStruct& Record, TKsUsersCatalog* Catalog);
    // Refreshes the in-memory user of Record.UserID from its new catalog record, under the
    // manager's lock (TKsUser::LoadFromRecord). False, changing nothing, for an unknown user.
    bool UpdateUserFromRecord(const TKsUserStruct& Record, TKsUsersCatalog* Catalog);
    // The built-in user when no user is in memory (a built-in user waiting to leave is kept
    // instead). The answer is the only-system-user flag: true when the only user left is
    // called "kestrum" (with regard to case). Added: the built-in user was added or kept.
    bool EnsureSystemUser(bool& Added);

    // No lock taken: the caller holds it.
    TKsUserPtr FindUser(int64_t UserId) KS_REQUIRES(this);
    // Takes the lock; with KeepLocked and a user found it returns with the lock held, and
    // the caller calls Unlock when done. In every other case the lock is released. Whether
    // it returns held depends on its answer, which the analysis cannot follow: callers that
    // keep it are not checked either (prefer TKsLockGuard and FindUser).
    TKsUserPtr LockUser(bool KeepLocked, int64_t UserId) KS_NO_THREAD_SAFETY_ANALYSIS;
    bool UserExists(int64_t UserId);
    // Users in memory (those waiting to leave included); GetUser without lock: the caller
    // holds it.
    int32_t GetCount();
    TKsUserPtr GetUser(int32_t Index) KS_REQUIRES(this);
    // Removes the user: at once when it holds no session (true), else it stays, invisible
    // to logins and lists, until its last session ends (false). False for an unknown user.
    bool DeleteUser(int64_t UserId);

    // The first visible user in id order whose login and group domain equal Login and
    // Group, without regard to case.
    bool FindUserIdByName(const std::string& Login, const std::string& Group, int64_t& UserId) override;
    // Some visible user's login name equals Login joined with Group, without regard to case.
    bool ExistsLogin(const std::string& Login, const std::string& Group);
    // The joined name is the built-in user's, without regard to case.
    static bool IsSystemUser(const std::string& Login, const std::string& Group);
    static bool IsSystemUserName(const std::string& LoginName);
    // Names that no user or group of the catalog may be given: the built-in user's and
    // group's, without regard to case.
    static bool IsReservedUserName(const std::string& Login);
    static bool IsReservedGroupName(const std::string& GroupName);

    // Too many users connected (0: MaxUsersConnected users, this one's session counted as a
    // new user's; an administrator may also take the kKsAdministratorPlaces above them),
    // unknown user (2), wrong password (3), too many sessions of the user (4), else accepted (1).
    int32_t CheckLogin(const std::string& PassHash, int64_t UserId) override;
    bool GetSessionUser(int64_t UserId, TKsSessionUser& User) override;
    // Not in memory, or waiting there for its last session to end.
    bool UserRemoved(int64_t UserId) override;
    void SetLastAddress(int64_t UserId, const std::string& Address) override;
    void TouchLastActivity(int64_t UserId) override;
    // Nothing for an unknown user or one waiting to leave; a session is held once.
    void AddUserSession(int64_t SessionId, int64_t UserId) override;
    // The session's transaction, when still registered, leaves the busy backups first, so
    // a session that is gone never keeps a backup busy. A user waiting to leave goes with
    // its last session.
    void RemoveUserSession(int64_t SessionId, int64_t UserId) override;
    int32_t CountConnectedUsers(bool AdminsOnly) override;

    // The kKsAdmit... results, tested in order: unknown user, session not the user's,
    // session with a transaction, too many transactions of the user, no association right,
    // backup in use (or in exclusive use), user rights.
    // Owner: the user owns the backup (no other user's claim keeps him out, see
    // TKsBusyBackupsList::NoteClaim).
    int32_t CanStartTransaction(TKsUsersCatalog& Catalog, uint8_t Kind, int64_t BackupId, int64_t UserId,
                                int64_t SessionId, bool Owner = false);
    // Who holds BackupId, for a run or a command that was refused it: an exclusive use's
    // purpose ("a storage check"), else the kind of a transaction on it and its user's login
    // ("a restore of user \"bob@corp\""): another user's before one of RefusedUser's own, and
    // his own when it alone holds it (a transaction a killed client left holds the backup until
    // the idle removal ends it); "" when nobody does.
    std::string DescribeBackupHolder(int64_t BackupId, int64_t RefusedUser = -1);
    // The refusal's text for BackupId in use, to RefusedUser (-1: to an administrator's
    // command; RefusedOwner: he owns the backup): "Backup currently in use.", then "It is held
    // by ..." naming DescribeBackupHolder's holder when there is one, else "It is awaited by a
    // run of user ..." naming the user of the claim that keeps him out (see
    // TKsBusyBackupsList::RefusingClaimant), never himself.
    std::string BackupInUseText(int64_t BackupId, int64_t RefusedUser = -1, bool RefusedOwner = false);
    // Whether a session of UserId has a transaction registered on BackupId.
    bool HasTransactionOn(int64_t UserId, int64_t BackupId);
    // Whether the user's own rights let him run a transaction of Kind (the last test of
    // CanStartTransaction); false for an unknown user.
    bool MayRunKind(int64_t UserId, uint8_t Kind);
    // Marks the session's transaction and registers it on the backup (Owner as for
    // CanStartTransaction). False, registering nothing, for an unknown user or session, or when
    // the backup no longer admits it (an exclusive use began after the admission): the caller
    // then refuses with 550.
    bool RegisterTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId, int64_t SessionId, bool Owner = false);
    // Only the transaction the session has registered (same backup and kind) is removed.
    void UnregisterTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId, int64_t SessionId);
    // The bracket of an administration command that changes a backup; see TKsBusyBackupsList.
    void BeginExclusiveUse(int64_t BackupId) { FBusyBackups.BeginExclusiveUse(BackupId); }
    void EndExclusiveUse(int64_t BackupId) { FBusyBackups.EndExclusiveUse(BackupId); }
    TKsBusyBackupsList& BusyBackups() { return FBusyBackups; }

    // Records of visible users.
    bool GetUserRecord(TKsUserStruct& Record, int64_t UserId);
    void GetUsersOfGroup(TKsUserStructs& Records, int64_t GroupId);
    bool GetUserQuotas(TKsUserQuotasStruct& Record, int64_t UserId);
    static void UserToRecord(TKsUser& User, TKsUserStruct& Record);
    // A changed group: every member takes it at once; the ids of those with sessions are
    // returned for a later reload.
    void ApplyGroup(const TKsGroupStruct& Group, std::vector<int64_t>& UsersWithSessions);

    // TKsUser::LoadQuotaUsage of each listed user in memory.
    void ReloadQuotaUsage(const std::vector<int64_t>& UserIds, TKsUsersCatalog& Catalog,
                          TKsUsageRead Read = TKsUsageRead::Committed);
    // The users of the backup but ExceptIds get their usage reloaded; when there were any,
    // the cached per-user views of the backup are dropped.
    void ReloadQuotaUsageOfBackup(TKsUsersCatalog& Catalog, const std::vector<int64_t>& ExceptIds, int64_t BackupId,
                                  TKsUsageRead Read = TKsUsageRead::Committed);
    void ReloadQuotaUsageOfAll(TKsUsersCatalog& Catalog, int64_t BackupId, TKsUsageRead Read = TKsUsageRead::Committed);
    void ReloadQuotaUsageExcept(TKsUsersCatalog& Catalog, int64_t UserId, int64_t BackupId);

    // Reloads after a command (flags 0x20 and 0x10) through the session's catalog, which
    // must also answer TKsUsersCatalog; nothing is reloaded when it does not.
    void ReloadTimeRanges(int64_t UserId, TKsSessionCatalog* Catalog) override;
    void ReloadQuotaUsage(int64_t UserId, TKsSessionCatalog* Catalog) override;
    void ReloadTimeRanges(int64_t UserId, TKsUsersCatalog& Catalog);

    void SetLimits(int32_t MaxUsersConnected, int32_t MaxSessionsPerUser, int32_t MaxTransactionsPerUsers) override;
    int32_t MaxUsersConnected();
    int32_t MaxSessionsPerUser();
    int32_t MaxTransactionsPerUsers();
    // False clears the active mark when no user is connected; it never waits.
    void SetActive(bool Active) override;
    bool Active();

private:
    // Lock held.
    std::vector<TKsUserPtr>::iterator LowerBound(int64_t UserId) KS_REQUIRES(this);
    TKsUserPtr FindVisible(int64_t UserId) KS_REQUIRES(this);
    void EraseUser(int64_t UserId) KS_REQUIRES(this);
    int32_t CountConnectedNoLock(bool AdminsOnly) const KS_REQUIRES(this);

    // All guarded by the manager's lock.
    std::vector<TKsUserPtr> FUsers KS_GUARDED_BY(this); // ascending user ids
    int32_t FMaxSessionsPerUser KS_GUARDED_BY(this) = 20;
    int32_t FMaxTransactionsPerUsers KS_GUARDED_BY(this) = 20;
    int32_t FMaxUsersConnected KS_GUARDED_BY(this) = 40;
    bool FActive KS_GUARDED_BY(this) = true;
    TKsBusyBackupsList FBusyBackups; // has its own lock
};
