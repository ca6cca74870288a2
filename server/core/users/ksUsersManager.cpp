/*
 * Keeps the connected server's users in memory, with their sessions, rights, quotas and time
 * ranges, and decides who may log in and start a transaction. A record becomes a TKsUser, which
 * the manager holds in one list sorted by id under its re-entrant lock. A login runs through
 * CheckLogin and then AddUserSession; a transaction through CanStartTransaction,
 * RegisterTransaction and UnregisterTransaction, which keep the session's backup and the shared
 * busy-backup table in step. The checks reserve nothing, so their answer holds only until another
 * call changes the state. A user deleted while logged in stays in the list, marked, until the last
 * session goes.
 */
#include "ksUsersManager.h"

#include <algorithm>
#include <array>

#include "ksBackupStack.h"
#include "ksClock.h"
#include "ksExceptions.h"
#include "ksSessionCatalog.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// Catalog bit of each rights member, by member.
constexpr std::array<int32_t, 10> kRightBits = {
    kUserRightEnabled,        kUserRightDeleteBackups, kUserRightCreateBackups, kUserRightModifyBackups,
    kUserRightTransactions,   kUserRightAdministrator, kUserRightCarried,       kUserRightNoBackup,
    kUserRightNoReinitialise, kUserRightNoRestore};

// Keeps at most Capacity - 1 characters, as the record fields do.
std::string Bounded(const std::string& Text, size_t Capacity)
{
    // One place is left for the terminating zero: with a capacity of 32, a text of 31 bytes is
    // kept whole and one of 32 or more is cut to 31.
    return Text.size() < Capacity ? Text : Text.substr(0, Capacity - 1);
}

// The built-in group is made here and not read from the catalog, so it can be had before any
// catalog is at hand.
TKsGroupStruct SystemGroup()
{
    TKsGroupStruct group{};
    group.GroupID = kKsSystemGroupId;
    CopyToCharArray(group.GroupDomain, kKsSystemGroupName);
    return group;
}

// Whether the user's own rights forbid a transaction of Kind.
bool KindForbidden(const TKsUser& User, uint8_t Kind)
{
    // Backup, restore and reinitialise are allowed unless a right bars them, while delete is
    // barred unless a right grants it. A user with no right set may therefore do the first three
    // and not the last. A kind outside these four is not forbidden here.
    return (Kind == tkBackup && User.HasRight(kKsRightNoBackup)) ||
           (Kind == tkRestore && User.HasRight(kKsRightNoRestore)) ||
           (Kind == tkReinitialise && User.HasRight(kKsRightNoReinitialise)) ||
           (Kind == tkDelete && !User.HasRight(kKsRightDeleteBackups));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Sessions of a user

TKsUserSessionInfo* TKsUserSessionList::Find(int64_t SessionId)
{
    // The result points into the list itself, so it must not be used after an Add or a Remove.
    for (TKsUserSessionInfo& item : FItems) {
        if (item.SessionId == SessionId) {
            return &item;
        }
    }
    return nullptr;
}

bool TKsUserSessionList::Add(int64_t SessionId)
{
    // A session id stands in the list once at most; a repeated Add changes nothing and keeps the
    // transaction the session may have.
    if (Find(SessionId) != nullptr) {
        return false;
    }
    TKsUserSessionInfo info;
    info.SessionId = SessionId;
    FItems.push_back(info);
    return true;
}

bool TKsUserSessionList::Remove(int64_t SessionId)
{
    const auto position = std::find_if(FItems.begin(), FItems.end(), [SessionId](const TKsUserSessionInfo& Item) {
        return Item.SessionId == SessionId;
    });
    if (position == FItems.end()) {
        return false;
    }
    FItems.erase(position);
    return true;
}

int32_t TKsUserSessionList::CountWithTransaction() const
{
    // A session holds one backup at a time, so the number of busy sessions is also the number of
    // the user's running transactions.
    return static_cast<int32_t>(std::count_if(FItems.begin(), FItems.end(),
                                              [](const TKsUserSessionInfo& Item) { return Item.HasTransaction(); }));
}

// ---------------------------------------------------------------------------------------------
// One user

TKsUser::TKsUser(const std::string& Login, const std::string& PasswordHash, const std::string& FullName, int64_t UserId)
    : FUserId(UserId), FLogin(Bounded(Login, 32)), FPasswordHash(Bounded(PasswordHash, 128)),
      FFullName(Bounded(FullName, 128))
{
}

void TKsUser::LoadFromRecord(const TKsUserStruct& Record, TKsUsersCatalog* Catalog)
{
    // The group is read into a local first: if the catalog raises an error here, the user still
    // has all the old values.
    TKsGroupStruct group{};
    if (Record.GroupID < 0) {
        // A negative group id stands for the built-in group, which is not looked up even when a
        // catalog is given.
        group = SystemGroup();
    } else if (Catalog != nullptr) {
        Catalog->GetGroup(group, Record.GroupID);
    } else {
        // Without a catalog only the id is known, and the group's name stays empty.
        group.GroupID = Record.GroupID;
    }
    FGroup = group;
    FFullName = CharArrayToString(Record.UserFullName);
    FLogin = CharArrayToString(Record.UserName);
    FPasswordHash = CharArrayToString(Record.PasswordHash);
    FQuotas.SetExceedDate(Record.GraceStartDate);
    FQuotas.SetGracePeriod(Record.GraceTime);
    FQuotas.SetLimits(Record.VQSoft, Record.VQHard, Record.SQSoft, Record.SQHard);
    FLastAddress = CharArrayToString(Record.LastIP);
    FClientPort = Record.ServerPort;
    FRights = RightsFromCatalog(Record.Rights);
    // Usage and time ranges come from the catalog and not from the record. Without a catalog they
    // keep what they had. An error in these reads leaves the new fields above in place beside the
    // old usage or ranges.
    if (Catalog != nullptr) {
        LoadQuotaUsage(*Catalog);
        LoadTimeRanges(*Catalog);
    }
}

// Reads the user's version count and total size and hands them to the quotas, which may turn them
// down. Returns false when both tries were turned down.
bool TKsUser::LoadQuotaUsage(TKsUsersCatalog& Catalog, TKsUsageRead Read)
{
    // Held over the read and the apply, so two reloads of one user run one after the other. It is
    // taken inside the manager's lock where that is held, and that order must be kept.
    TKsMutexLock guard(FQuotaReloadLock);
    // Twice at most: a commit that ended between the note and the read is done by the second
    // try; one still on its way reloads by itself when it ends.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The ticket must be taken before the catalog is read: it lets ApplyReload tell whether
        // the figures were overtaken while they were being read.
        const uint64_t ticket = FQuotas.NoteReload();
        int64_t versions = 0;
        int64_t bytes = 0;
        Catalog.GetQuotaUsage(Read == TKsUsageRead::Committed, FUserId, versions, bytes);
        if (FQuotas.ApplyReload(ticket, versions, bytes)) {
            return true;
        }
    }
    return false;
}

void TKsUser::LoadTimeRanges(TKsUsersCatalog& Catalog)
{
    // Held from the read to the replacement, so a slower reload cannot put older rows over newer
    // ones. The rows go to a local first, and a failed read leaves the present ranges alone.
    TKsMutexLock guard(FTimeRangesReloadLock);
    TKsTimeRangeStructs rows;
    Catalog.GetTimeRangesOfUser(rows, FUserId);
    FTimeRanges.Replace(rows);
}

// Turns the catalog's bits into a compact mask in which bit n stands for entry n of kRightBits.
// The administrator bit, entry 5, becomes 1 << 5 = 32. Catalog bits that are not in the table are
// dropped, so they do not come back through RightsToCatalog.
uint16_t TKsUser::RightsFromCatalog(int32_t Rights)
{
    uint16_t result = 0;
    for (size_t member = 0; member < kRightBits.size(); ++member) {
        if ((Rights & kRightBits[member]) != 0) {
            result = static_cast<uint16_t>(result | (1u << member));
        }
    }
    return result;
}

// The reverse of RightsFromCatalog: a mask of 34, bits 1 and 5, gives the delete-backups bit
// joined with the administrator bit. Mask bits from 10 up have no entry and are ignored. The order
// of the table must match the numbering of the rights members.
int32_t TKsUser::RightsToCatalog(uint16_t Rights)
{
    int32_t result = 0;
    for (size_t member = 0; member < kRightBits.size(); ++member) {
        if ((Rights & (1u << member)) != 0) {
            result |= kRightBits[member];
        }
    }
    return result;
}

bool TKsUser::HasRight(int32_t Member) const
{
    // The range is tested before the shift, so a member outside 0 to 15 counts as a right the user
    // does not have.
    return Member >= 0 && Member <= 15 && ((FRights >> Member) & 1u) != 0;
}

std::string TKsUser::GetLoginName() const
{
    return JoinUserAndDomain(FLogin, CharArrayToString(FGroup.GroupDomain));
}

bool TKsUser::PasswordMatches(const std::string& Hash) const
{
    return SameText(FPasswordHash, Hash);
}

void TKsUser::SetLastAddress(const std::string& Address)
{
    FLastAddress = Bounded(Address, 32);
}

void TKsUser::TouchLastActivity()
{
    FLastActivity.store(LocalNowSeconds());
}

// ---------------------------------------------------------------------------------------------
// The users manager

TKsUsersManager::TKsUsersManager() = default;

// Gives the first user whose id is not below UserId, by binary search. With ids 2, 5 and 9, asking
// for 5 gives 5, asking for 6 gives 9, and asking for 12 gives the end. FUsers must stay sorted by
// id; AddUser keeps it so by inserting at this position.
std::vector<TKsUserPtr>::iterator TKsUsersManager::LowerBound(int64_t UserId)
{
    return std::lower_bound(FUsers.begin(), FUsers.end(), UserId,
                            [](const TKsUserPtr& Item, int64_t Id) { return Item->UserId() < Id; });
}

// Finds users marked for removal too, because their open sessions must still be served and closed.
// Expects the manager's lock to be held.
TKsUserPtr TKsUsersManager::FindUser(int64_t UserId)
{
    const auto position = LowerBound(UserId);
    return position != FUsers.end() && (*position)->UserId() == UserId ? *position : nullptr;
}

// As FindUser, but a user marked for removal counts as absent. New logins and the console's reads
// go through this one.
TKsUserPtr TKsUsersManager::FindVisible(int64_t UserId)
{
    TKsUserPtr user = FindUser(UserId);
    return user != nullptr && !user->PendingRemoval() ? user : nullptr;
}

// Takes the user out of the list only. Whoever still holds the shared pointer keeps the object
// alive.
void TKsUsersManager::EraseUser(int64_t UserId)
{
    const auto position = LowerBound(UserId);
    if (position != FUsers.end() && (*position)->UserId() == UserId) {
        FUsers.erase(position);
    }
}

void TKsUsersManager::AddUser(const TKsUserPtr& User)
{
    EKsLocalException::RaiseIfNil(User.get(), "No user to insert.");
    TKsLockGuard guard(*this);
    const auto position = LowerBound(User->UserId());
    // A user marked for removal still occupies the id, so adding the same id again is refused
    // until the last session has ended.
    EKsLocalException::RaiseIf(position != FUsers.end() && (*position)->UserId() == User->UserId(),
                               "User already inserted.");
    FUsers.insert(position, User);
    if (User->UserId() != kKsSystemUserId) {
        // The built-in user only serves the first configuration.
        DeleteUser(kKsSystemUserId);
    }
}

// The id is set by the constructor alone, since LoadFromRecord does not touch it. The record is
// loaded before the user enters the list, so a catalog error leaves the list as it was.
TKsUserPtr TKsUsersManager::AddUserFromRecord(const TKsUserStruct& Record, TKsUsersCatalog* Catalog)
{
    // make_shared forwards by reference, and no reference may bind to a packed record's member.
    auto user = std::make_shared<TKsUser>(CharArrayToString(Record.UserName), CharArrayToString(Record.PasswordHash),
                                          CharArrayToString(Record.UserFullName), int64_t{Record.UserID});
    user->LoadFromRecord(Record, Catalog);
    AddUser(user);
    return user;
}

bool TKsUsersManager::UpdateUserFromRecord(const TKsUserStruct& Record, TKsUsersCatalog* Catalog)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(Record.UserID);
    if (user == nullptr) {
        return false;
    }
    // The user is changed in place, which keeps the open sessions and the pointers others hold. A
    // removal mark is not cleared by this.
    user->LoadFromRecord(Record, Catalog);
    return true;
}

// Makes sure that somebody can log in when no visible user is left. Returns true when the built-in
// user is the only visible one, and Added tells whether this call brought it in. With one ordinary
// user in the list both are false.
bool TKsUsersManager::EnsureSystemUser(bool& Added)
{
    TKsLockGuard guard(*this);
    Added = false;
    std::vector<TKsUserPtr> visible;
    for (const TKsUserPtr& user : FUsers) {
        if (!user->PendingRemoval()) {
            visible.push_back(user);
        }
    }
    if (visible.empty()) {
        // The built-in user may still be in the list, waiting for its sessions to end. Inserting
        // it again would raise the duplicate error, so the mark is taken back instead.
        if (TKsUserPtr waiting = FindUser(kKsSystemUserId)) {
            waiting->SetPendingRemoval(false);
        } else {
            TKsUserStruct record{};
            CopyToCharArray(record.UserName, kKsSystemUserName);
            record.Rights = kKsSystemUserRights;
            // A negative id makes LoadFromRecord choose the built-in group, so no catalog is
            // needed.
            record.GroupID = -1;
            record.UserID = kKsSystemUserId;
            AddUserFromRecord(record, nullptr);
        }
        Added = true;
        return true;
    }
    return visible.size() == 1 && visible.front()->Login() == kKsSystemUserName;
}

// With KeepLocked, the manager stays locked for the caller only when a user is returned, and the
// caller must then unlock it once. On nullptr no extra hold remains, and an unlock would be one
// too many.
TKsUserPtr TKsUsersManager::LockUser(bool KeepLocked, int64_t UserId)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(UserId);
    if (user != nullptr && KeepLocked) {
        // The caller's hold, beside this scope's: the lock is re-entrant.
        Lock();
    }
    return user;
}

// Counts users marked for removal as existing. It is not the opposite of UserRemoved: for a marked
// user both return true.
bool TKsUsersManager::UserExists(int64_t UserId)
{
    TKsLockGuard guard(*this);
    return FindUser(UserId) != nullptr;
}

int32_t TKsUsersManager::GetCount()
{
    TKsLockGuard guard(*this);
    return static_cast<int32_t>(FUsers.size());
}

// Takes no lock of its own. A walk from 0 to GetCount needs the caller to hold the manager's lock
// throughout, as an insertion or removal shifts the indexes. Users marked for removal are
// included.
TKsUserPtr TKsUsersManager::GetUser(int32_t Index)
{
    return Index >= 0 && static_cast<size_t>(Index) < FUsers.size() ? FUsers[static_cast<size_t>(Index)] : nullptr;
}

// Returns true only when the user left the list at once. False means either an unknown id or a
// user with open sessions, who is now marked and will be erased by RemoveUserSession with the last
// session.
bool TKsUsersManager::DeleteUser(int64_t UserId)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return false;
    }
    if (user->HasSessions()) {
        user->SetPendingRemoval(true);
        return false;
    }
    EraseUser(UserId);
    return true;
}

// UserId is written only when a user is found. The list is in id order, so if several users match,
// the lowest id is given.
bool TKsUsersManager::FindUserIdByName(const std::string& Login, const std::string& Group, int64_t& UserId)
{
    TKsLockGuard guard(*this);
    for (const TKsUserPtr& user : FUsers) {
        if (!user->PendingRemoval() && SameText(user->Login(), Login) &&
            SameText(CharArrayToString(user->Group().GroupDomain), Group)) {
            UserId = user->UserId();
            return true;
        }
    }
    return false;
}

bool TKsUsersManager::ExistsLogin(const std::string& Login, const std::string& Group)
{
    // The joined name is built once, before the lock, and compared with each visible user's joined
    // name, not part by part as FindUserIdByName does.
    const std::string name = JoinUserAndDomain(Login, Group);
    TKsLockGuard guard(*this);
    return std::any_of(FUsers.begin(), FUsers.end(), [&name](const TKsUserPtr& User) {
        return !User->PendingRemoval() && SameText(User->GetLoginName(), name);
    });
}

bool TKsUsersManager::IsSystemUser(const std::string& Login, const std::string& Group)
{
    return IsSystemUserName(JoinUserAndDomain(Login, Group));
}

bool TKsUsersManager::IsSystemUserName(const std::string& LoginName)
{
    return SameText(LoginName, JoinUserAndDomain(kKsSystemUserName, kKsSystemGroupName));
}

bool TKsUsersManager::IsReservedUserName(const std::string& Login)
{
    // Trimmed first, so the reserved name with blanks around it is reserved as well.
    return SameText(Trim(Login), kKsSystemUserName);
}

bool TKsUsersManager::IsReservedGroupName(const std::string& GroupName)
{
    return SameText(Trim(GroupName), kKsSystemGroupName);
}

// Counts users and not sessions: a user with three sessions counts once. Users marked for removal
// still count while they have sessions. The caller must hold the lock.
int32_t TKsUsersManager::CountConnectedNoLock(bool AdminsOnly) const
{
    return static_cast<int32_t>(std::count_if(FUsers.begin(), FUsers.end(), [AdminsOnly](const TKsUserPtr& User) {
        return User->HasSessions() && (!AdminsOnly || User->IsAdministrator());
    }));
}

int32_t TKsUsersManager::CountConnectedUsers(bool AdminsOnly)
{
    TKsLockGuard guard(*this);
    return CountConnectedNoLock(AdminsOnly);
}

// Returns the first reason to refuse, or acceptance. It records nothing: the counts change only
// when AddUserSession is called, so two logins checked before either is added see the same free
// place.
int32_t TKsUsersManager::CheckLogin(const std::string& PassHash, int64_t UserId)
{
    TKsLockGuard guard(*this);
    // The password first: only a user who proved who he is learns that the server is full.
    TKsUserPtr user = FindVisible(UserId);
    if (user == nullptr) {
        return kKsLoginUnknownUser;
    }
    if (!user->PasswordMatches(PassHash)) {
        return kKsLoginWrongPassword;
    }
    // Administrators get extra places above the limit, so a full server can still be entered by
    // one. With a limit of 10 and 10 users connected, 11 > 10 refuses an ordinary user. The sum is
    // made in 64 bits so that a very large limit cannot overflow.
    const int64_t places = int64_t{FMaxUsersConnected} + (user->IsAdministrator() ? kKsAdministratorPlaces : 0);
    if (CountConnectedNoLock(false) + 1 > places) {
        return kKsLoginTooManyUsers;
    }
    // With a limit of 3, a user with 2 sessions passes, as 3 > 3 is false, and one with 3 sessions
    // is refused.
    if (static_cast<int64_t>(user->Sessions().Count()) + 1 > FMaxSessionsPerUser) {
        return kKsLoginTooManySessions;
    }
    return kKsLoginAccepted;
}

bool TKsUsersManager::UserRemoved(int64_t UserId)
{
    TKsLockGuard guard(*this);
    return FindVisible(UserId) == nullptr;
}

bool TKsUsersManager::GetSessionUser(int64_t UserId, TKsSessionUser& User)
{
    TKsLockGuard guard(*this);
    // Marked users are found too, since their sessions go on until they are closed.
    TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return false;
    }
    User.UserId = user->UserId();
    User.LoginName = user->GetLoginName();
    User.Enabled = user->IsEnabled();
    User.Administrator = user->IsAdministrator();
    User.LastAddress = user->LastAddress();
    User.HasSessions = user->HasSessions();
    return true;
}

void TKsUsersManager::SetLastAddress(int64_t UserId, const std::string& Address)
{
    TKsLockGuard guard(*this);
    if (TKsUserPtr user = FindUser(UserId)) {
        user->SetLastAddress(Address);
    }
}

void TKsUsersManager::TouchLastActivity(int64_t UserId)
{
    TKsLockGuard guard(*this);
    if (TKsUserPtr user = FindUser(UserId)) {
        user->TouchLastActivity();
    }
}

void TKsUsersManager::AddUserSession(int64_t SessionId, int64_t UserId)
{
    TKsLockGuard guard(*this);
    // A user marked for removal takes no new session, or the wait for the last one might not end.
    // The limits are not tested again here; CheckLogin must come first.
    if (TKsUserPtr user = FindVisible(UserId)) {
        user->Sessions().Add(SessionId);
    }
}

// Closes whatever the session still holds, then completes a removal that DeleteUser had to put
// off.
void TKsUsersManager::RemoveUserSession(int64_t SessionId, int64_t UserId)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return;
    }
    if (TKsUserSessionInfo* session = user->Sessions().Find(SessionId)) {
        // An open transaction must leave the busy table before its session is forgotten;
        // afterwards nothing would know which kind and backup to release, and the backup would
        // stay in use.
        if (session->HasTransaction()) {
            FBusyBackups.RemoveTransaction(session->Kind, session->BackupId);
            session->BackupId = -1;
        }
        user->Sessions().Remove(SessionId);
    }
    // Tested even when the session was not found, so a marked user without sessions is erased in
    // that case too.
    if (user->PendingRemoval() && !user->HasSessions()) {
        EraseUser(UserId);
    }
}

// Runs the tests in a fixed order and returns the first refusal. Nothing is claimed by an
// admission: RegisterTransaction must follow, and it can still fail if the backup was taken in
// between.
int32_t TKsUsersManager::CanStartTransaction(TKsUsersCatalog& Catalog, uint8_t Kind, int64_t BackupId, int64_t UserId,
                                             int64_t SessionId, bool Owner)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return kKsAdmitUnknownUser;
    }
    const TKsUserSessionInfo* session = user->Sessions().Find(SessionId);
    if (session == nullptr) {
        return kKsAdmitUnknownSession;
    }
    if (session->HasTransaction()) {
        return kKsAdmitSessionBusy;
    }
    // The new transaction is counted in: with a limit of 2 and one running, 2 > 2 is false and the
    // start is admitted; with two running, 3 > 2 refuses it.
    if (user->Sessions().CountWithTransaction() + 1 > FMaxTransactionsPerUsers) {
        return kKsAdmitTooManyTransactions;
    }
    // This is the right given by the association with this one backup. The user's own rights,
    // which hold for all backups, are tested at the end, and both must allow the kind.
    if (!Catalog.HasBackupRight(Kind, BackupId, UserId)) {
        return kKsAdmitNotAllowed;
    }
    if (!FBusyBackups.CanStart(Kind, BackupId, UserId, Owner)) {
        return kKsAdmitBackupInUse;
    }
    // Tested last, so a user whose own rights forbid the kind is told that the backup is in use
    // when that is also the case.
    return KindForbidden(*user, Kind) ? kKsAdmitNotAllowed : kKsAdmitted;
}

// Looks at the user's own rights only; neither the association with a backup nor its present use
// is considered. An unknown user may run nothing.
bool TKsUsersManager::MayRunKind(int64_t UserId, uint8_t Kind)
{
    TKsLockGuard guard(*this);
    const TKsUserPtr user = FindUser(UserId);
    return user != nullptr && !KindForbidden(*user, Kind);
}

// Names what holds the backup, or returns an empty text. An exclusive purpose comes first, then a
// transaction of another user, and last one of the refused user.
std::string TKsUsersManager::DescribeBackupHolder(int64_t BackupId, int64_t RefusedUser)
{
    const std::string purpose = FBusyBackups.ExclusivePurpose(BackupId);
    if (!purpose.empty()) {
        return purpose;
    }
    TKsLockGuard guard(*this);
    std::string own;
    for (const TKsUserPtr& user : FUsers) {
        for (size_t i = 0; i < user->Sessions().Count(); ++i) {
            const TKsUserSessionInfo& session = user->Sessions().Item(i);
            if (session.BackupId != BackupId) {
                continue;
            }
            const char* const kind = TransactionKindName(session.Kind);
            std::string holder =
                Format("a %s of user \"%s\"", kind != nullptr ? kind : "transaction", user->GetLoginName());
            if (user->UserId() != RefusedUser) {
                return holder;
            }
            // The refused user's own transaction is only remembered, as a later user in the list
            // may hold the backup too. If users 3 and 7 both hold it and 3 was refused, the text
            // names 7.
            own = std::move(holder);
        }
    }
    return own;
}

std::string TKsUsersManager::BackupInUseText(int64_t BackupId, int64_t RefusedUser, bool RefusedOwner)
{
    const std::string holder = DescribeBackupHolder(BackupId, RefusedUser);
    if (!holder.empty()) {
        return Format("Backup currently in use. It is held by %s.", holder);
    }
    // Reached when no holder could be named: the backup may then be refused because another run is
    // waiting for it. A negative id means there is no such claimant, and one no longer in the list
    // falls through to the plain text.
    const int64_t claimant = FBusyBackups.RefusingClaimant(BackupId, RefusedUser, RefusedOwner);
    if (claimant >= 0) {
        TKsLockGuard guard(*this);
        if (const TKsUserPtr user = FindUser(claimant)) {
            return Format("Backup currently in use. It is awaited by a run of user \"%s\".", user->GetLoginName());
        }
    }
    return "Backup currently in use.";
}

bool TKsUsersManager::HasTransactionOn(int64_t UserId, int64_t BackupId)
{
    TKsLockGuard guard(*this);
    const TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return false;
    }
    for (size_t i = 0; i < user->Sessions().Count(); ++i) {
        if (user->Sessions().Item(i).BackupId == BackupId) {
            return true;
        }
    }
    return false;
}

// Records a started transaction in both the busy table and the session. Rights and limits are not
// tested here; that is the part of CanStartTransaction.
bool TKsUsersManager::RegisterTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId, int64_t SessionId,
                                          bool Owner)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return false;
    }
    TKsUserSessionInfo* session = user->Sessions().Find(SessionId);
    // A backup id of -1 marks a session without a transaction, so it cannot be registered as a
    // backup.
    if (session == nullptr || session->HasTransaction() || BackupId == -1) {
        return false;
    }
    // The busy table decides first. The session is written only after it agreed, so a refusal
    // leaves both unchanged.
    if (!FBusyBackups.AddTransaction(Kind, BackupId, UserId, Owner)) {
        return false;
    }
    session->BackupId = BackupId;
    session->Kind = Kind;
    return true;
}

void TKsUsersManager::UnregisterTransaction(uint8_t Kind, int64_t BackupId, int64_t UserId, int64_t SessionId)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindUser(UserId);
    if (user == nullptr) {
        return;
    }
    TKsUserSessionInfo* session = user->Sessions().Find(SessionId);
    // Everything must match what was registered. A repeated or mistaken call then does nothing,
    // instead of releasing a transaction that belongs to another session.
    if (session == nullptr || !session->HasTransaction() || session->BackupId != BackupId || session->Kind != Kind) {
        return;
    }
    FBusyBackups.RemoveTransaction(Kind, BackupId);
    session->BackupId = -1;
}

// Builds the record from the user's present state, with the rights turned back into catalog bits.
// The caller must hold the lock while the fields are read.
void TKsUsersManager::UserToRecord(TKsUser& User, TKsUserStruct& Record)
{
    // Cleared first, so no value from an earlier use of the record remains.
    Record = TKsUserStruct{};
    TKsUserQuotasStruct quotas{};
    User.Quotas().FillRecord(quotas);
    Record.UserID = User.UserId();
    CopyToCharArray(Record.UserName, User.Login());
    CopyToCharArray(Record.UserFullName, User.FullName());
    CopyToCharArray(Record.PasswordHash, User.PasswordHash());
    CopyToCharArray(Record.LastIP, User.LastAddress());
    Record.ServerPort = User.ClientPort();
    Record.Rights = TKsUser::RightsToCatalog(User.Rights());
    Record.GroupID = User.Group().GroupID;
    // Copies as many bytes as the record's field has, so the group's field must be at least that
    // long. The last byte is then set to zero, which keeps the text terminated even if the source
    // filled the whole field.
    std::memcpy(Record.GroupDomain, User.Group().GroupDomain, sizeof(Record.GroupDomain));
    Record.GroupDomain[sizeof(Record.GroupDomain) - 1] = '\0';
    Record.VQSoft = quotas.VersionCountSoftLimit;
    Record.VQHard = quotas.VersionCountHardLimit;
    Record.SQSoft = quotas.SizeSoftLimit;
    Record.SQHard = quotas.SizeHardLimit;
    Record.GraceStartDate = quotas.GraceStartDate;
    Record.GraceTime = quotas.GraceTime;
    Record.Connected = User.HasSessions();
}

bool TKsUsersManager::GetUserRecord(TKsUserStruct& Record, int64_t UserId)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindVisible(UserId);
    if (user == nullptr) {
        return false;
    }
    UserToRecord(*user, Record);
    return true;
}

void TKsUsersManager::GetUsersOfGroup(TKsUserStructs& Records, int64_t GroupId)
{
    TKsLockGuard guard(*this);
    // The caller's list is emptied first, so an unknown group gives an empty list and not the
    // former content.
    Records.clear();
    for (const TKsUserPtr& user : FUsers) {
        if (!user->PendingRemoval() && user->Group().GroupID == GroupId) {
            TKsUserStruct record;
            UserToRecord(*user, record);
            Records.push_back(record);
        }
    }
}

bool TKsUsersManager::GetUserQuotas(TKsUserQuotasStruct& Record, int64_t UserId)
{
    TKsLockGuard guard(*this);
    TKsUserPtr user = FindVisible(UserId);
    if (user == nullptr) {
        return false;
    }
    user->Quotas().FillRecord(Record);
    return true;
}

// Gives the changed group to its members, those marked for removal included, and returns the ids
// of the members with sessions for the caller's follow-up.
void TKsUsersManager::ApplyGroup(const TKsGroupStruct& Group, std::vector<int64_t>& UsersWithSessions)
{
    TKsLockGuard guard(*this);
    UsersWithSessions.clear();
    for (const TKsUserPtr& user : FUsers) {
        if (user->Group().GroupID != Group.GroupID) {
            continue;
        }
        // Members who are logged in take it at once too, as a changed user does: what the
        // console saved is what every reader sees. Their later reload reads the catalog again.
        user->SetGroup(Group);
        if (user->HasSessions()) {
            UsersWithSessions.push_back(user->UserId());
        }
    }
}

// Ids no longer in the list are skipped. An error from the catalog ends the loop: users before it
// have their new usage and those after it keep the old.
void TKsUsersManager::ReloadQuotaUsage(const std::vector<int64_t>& UserIds, TKsUsersCatalog& Catalog, TKsUsageRead Read)
{
    TKsLockGuard guard(*this);
    for (int64_t id : UserIds) {
        if (TKsUserPtr user = FindUser(id)) {
            user->LoadQuotaUsage(Catalog, Read);
        }
    }
}

// Reloads the usage of the backup's users except those in ExceptIds: with users 3 and 7 and 7
// excepted, only 3 is reloaded. If nobody remains, the cached views are not dropped either.
void TKsUsersManager::ReloadQuotaUsageOfBackup(TKsUsersCatalog& Catalog, const std::vector<int64_t>& ExceptIds,
                                               int64_t BackupId, TKsUsageRead Read)
{
    std::vector<int64_t> users;
    Catalog.GetUsersOfBackup(users, BackupId);
    std::erase_if(users, [&ExceptIds](int64_t Id) {
        return std::find(ExceptIds.begin(), ExceptIds.end(), Id) != ExceptIds.end();
    });
    if (users.empty()) {
        return;
    }
    ReloadQuotaUsage(users, Catalog, Read);
    // Comes after the reload, and drops the views of all the backup's users, the excepted ones
    // included.
    Catalog.DeleteBackupExInfosOfBackup(BackupId);
}

void TKsUsersManager::ReloadQuotaUsageOfAll(TKsUsersCatalog& Catalog, int64_t BackupId, TKsUsageRead Read)
{
    ReloadQuotaUsageOfBackup(Catalog, {}, BackupId, Read);
}

void TKsUsersManager::ReloadQuotaUsageExcept(TKsUsersCatalog& Catalog, int64_t UserId, int64_t BackupId)
{
    ReloadQuotaUsageOfBackup(Catalog, {UserId}, BackupId);
}

void TKsUsersManager::ReloadTimeRanges(int64_t UserId, TKsUsersCatalog& Catalog)
{
    TKsLockGuard guard(*this);
    if (TKsUserPtr user = FindUser(UserId)) {
        user->LoadTimeRanges(Catalog);
    }
}

void TKsUsersManager::ReloadTimeRanges(int64_t UserId, TKsSessionCatalog* Catalog)
{
    // A catalog that does not also implement TKsUsersCatalog, or a null pointer, gives null here,
    // and the call does nothing.
    if (auto* catalog = dynamic_cast<TKsUsersCatalog*>(Catalog)) {
        ReloadTimeRanges(UserId, *catalog);
    }
}

void TKsUsersManager::ReloadQuotaUsage(int64_t UserId, TKsSessionCatalog* Catalog)
{
    if (auto* catalog = dynamic_cast<TKsUsersCatalog*>(Catalog)) {
        ReloadQuotaUsage(std::vector<int64_t>{UserId}, *catalog);
    }
}

// New limits count from the next check on. Sessions and transactions already running are not
// ended, even when they are above the new figures.
void TKsUsersManager::SetLimits(int32_t MaxUsersConnected, int32_t MaxSessionsPerUser, int32_t MaxTransactionsPerUsers)
{
    TKsLockGuard guard(*this);
    FMaxUsersConnected = MaxUsersConnected;
    FMaxSessionsPerUser = MaxSessionsPerUser;
    FMaxTransactionsPerUsers = MaxTransactionsPerUsers;
}

int32_t TKsUsersManager::MaxUsersConnected()
{
    TKsLockGuard guard(*this);
    return FMaxUsersConnected;
}

int32_t TKsUsersManager::MaxSessionsPerUser()
{
    TKsLockGuard guard(*this);
    return FMaxSessionsPerUser;
}

int32_t TKsUsersManager::MaxTransactionsPerUsers()
{
    TKsLockGuard guard(*this);
    return FMaxTransactionsPerUsers;
}

void TKsUsersManager::SetActive(bool Active)
{
    TKsLockGuard guard(*this);
    if (Active) {
        // Going active always succeeds. Going inactive is ignored while any user has a session,
        // without an error, so a caller that needs to know must ask Active afterwards.
        FActive = true;
    } else if (CountConnectedNoLock(false) == 0) {
        FActive = false;
    }
}

bool TKsUsersManager::Active()
{
    TKsLockGuard guard(*this);
    return FActive;
}
