/*
 * Keeps users and their open session ids in memory and answers login checks and session
 * bookkeeping from them. FLock guards the list and the limits; Find expects its caller to hold it,
 * so a found user is used only inside that locked scope. AddUserSession and RemoveUserSession
 * maintain the ids from which the connected users and the sessions per user are counted.
 * CheckLogin compares those counts with the limits but registers no session itself.
 */
#include "ksFakeSessionUsers.h"

#include "ksText.h"
#include "ksUtils.h"

void TKsFakeSessionUsers::AddSystemUser()
{
    TKsFakeUser user;
    user.Id = kKsSystemUserId;
    user.Login = "kestrum";
    user.Domain = "kestrum";
    user.Administrator = true;
    AddUser(user);
}

void TKsFakeSessionUsers::AddUser(const TKsFakeUser& User)
{
    std::lock_guard guard(FLock);
    FUsers.push_back(User);
}

// The pointer leads into the vector and may dangle after the next AddUser, so it must not outlive
// the lock.
TKsFakeUser* TKsFakeSessionUsers::Find(int64_t UserId)
{
    for (TKsFakeUser& user : FUsers) {
        if (user.Id == UserId) {
            return &user;
        }
    }
    return nullptr;
}

size_t TKsFakeSessionUsers::SessionCount(int64_t UserId)
{
    std::lock_guard guard(FLock);
    const TKsFakeUser* user = Find(UserId);
    return user != nullptr ? user->Sessions.size() : 0;
}

std::string TKsFakeSessionUsers::LastAddress(int64_t UserId)
{
    std::lock_guard guard(FLock);
    const TKsFakeUser* user = Find(UserId);
    return user != nullptr ? user->LastAddress : "";
}

int32_t TKsFakeSessionUsers::MaxUsersConnected()
{
    std::lock_guard guard(FLock);
    return FMaxUsersConnected;
}

bool TKsFakeSessionUsers::FindUserIdByName(const std::string& Login, const std::string& Group, int64_t& UserId)
{
    // The first match in order of adding wins; without a match UserId keeps the caller's value.
    std::lock_guard guard(FLock);
    for (const TKsFakeUser& user : FUsers) {
        if (SameText(user.Login, Login) && SameText(user.Domain, Group)) {
            UserId = user.Id;
            return true;
        }
    }
    return false;
}

int32_t TKsFakeSessionUsers::CheckLogin(const std::string& PassHash, int64_t UserId)
{
    // Counted before locking, because CountConnectedUsers takes FLock itself and std::mutex is not
    // recursive.
    const int32_t connected = CountConnectedUsers(false);
    std::lock_guard guard(FLock);
    // Counts users, not sessions. With a limit of 40, a login passes at 39 connected users and is
    // refused at 40, even for a user who is already connected.
    if (connected + 1 > FMaxUsersConnected) {
        return kKsLoginTooManyUsers;
    }
    const TKsFakeUser* user = Find(UserId);
    if (user == nullptr) {
        return kKsLoginUnknownUser;
    }
    if (!SameText(user->PassHash, PassHash)) {
        return kKsLoginWrongPassword;
    }
    if (static_cast<int32_t>(user->Sessions.size()) + 1 > FMaxSessionsPerUser) {
        return kKsLoginTooManySessions;
    }
    // Enabled plays no part in this result; GetSessionUser reports it to the caller separately.
    return kKsLoginAccepted;
}

bool TKsFakeSessionUsers::GetSessionUser(int64_t UserId, TKsSessionUser& User)
{
    std::lock_guard guard(FLock);
    const TKsFakeUser* user = Find(UserId);
    if (user == nullptr) {
        return false;
    }
    User.UserId = user->Id;
    User.LoginName = JoinUserAndDomain(user->Login, user->Domain);
    User.Enabled = user->Enabled;
    User.Administrator = user->Administrator;
    User.LastAddress = user->LastAddress;
    User.HasSessions = !user->Sessions.empty();
    return true;
}

void TKsFakeSessionUsers::SetLastAddress(int64_t UserId, const std::string& Address)
{
    std::lock_guard guard(FLock);
    if (TKsFakeUser* user = Find(UserId)) {
        user->LastAddress = Address;
    }
}

void TKsFakeSessionUsers::TouchLastActivity(int64_t) {}

void TKsFakeSessionUsers::AddUserSession(int64_t SessionId, int64_t UserId)
{
    std::lock_guard guard(FLock);
    if (TKsFakeUser* user = Find(UserId)) {
        // Being a set, it counts a session id added twice once. Unknown users are ignored.
        user->Sessions.insert(SessionId);
    }
}

void TKsFakeSessionUsers::RemoveUserSession(int64_t SessionId, int64_t UserId)
{
    std::lock_guard guard(FLock);
    if (TKsFakeUser* user = Find(UserId)) {
        user->Sessions.erase(SessionId);
    }
}

int32_t TKsFakeSessionUsers::CountConnectedUsers(bool AdminsOnly)
{
    std::lock_guard guard(FLock);
    int32_t count = 0;
    for (const TKsFakeUser& user : FUsers) {
        if (!user.Sessions.empty() && (!AdminsOnly || user.Administrator)) {
            ++count;
        }
    }
    return count;
}

// New limits take effect at the next CheckLogin; sessions already open stay. The third limit is
// not kept.
void TKsFakeSessionUsers::SetLimits(int32_t MaxUsersConnected, int32_t MaxSessionsPerUser, int32_t)
{
    std::lock_guard guard(FLock);
    FMaxUsersConnected = MaxUsersConnected;
    FMaxSessionsPerUser = MaxSessionsPerUser;
}

void TKsFakeSessionUsers::SetActive(bool) {}
void TKsFakeSessionUsers::ReloadTimeRanges(int64_t, TKsSessionCatalog*) {}
void TKsFakeSessionUsers::ReloadQuotaUsage(int64_t, TKsSessionCatalog*) {}
