#pragma once
// What the session layer asks of the users the server keeps in memory: which user a login
// names, whether it may open a session, its rights, and which sessions each user holds. The
// users manager implements it; tests use a small in-memory fake.
//
// Every operation may be called from any connection thread and from the session-expiry
// timer; an implementation takes its own lock around each one. The session layer calls it
// with the session lock held (logins) or with no lock held (removals), never the reverse, so
// an implementation must not call back into the session manager.

#include <cstdint>
#include <string>

class TKsSessionCatalog;

// The built-in system user: recognised by its id alone, never by its names.
inline constexpr int64_t kKsSystemUserId = -2;

// Places above MaxUsersConnected that only an administrator's login may take, as a database
// server keeps places for its superuser: the console and the tools reach a server whose users
// fill it. An administrator's login counts among the connected users as any other.
inline constexpr int32_t kKsAdministratorPlaces = 3;

// Results of CheckLogin.
inline constexpr int32_t kKsLoginTooManyUsers = 0;
inline constexpr int32_t kKsLoginAccepted = 1;
inline constexpr int32_t kKsLoginUnknownUser = 2;
inline constexpr int32_t kKsLoginWrongPassword = 3;
inline constexpr int32_t kKsLoginTooManySessions = 4;

// What a login needs to know of one user, copied out under the users' lock.
struct TKsSessionUser {
    int64_t UserId = -1;
    // The login joined with its group's domain by an at sign (the login alone when the
    // domain is empty).
    std::string LoginName;
    bool Enabled = false;
    bool Administrator = false;
    // Peer address of the user's last session.
    std::string LastAddress;
    // The user holds at least one session.
    bool HasSessions = false;
};

class TKsSessionUsers {
public:
    virtual ~TKsSessionUsers() = default;

    // The first user, in id order, whose login and group domain equal Login and Group
    // without regard to case.
    virtual bool FindUserIdByName(const std::string& Login, const std::string& Group, int64_t& UserId) = 0;
    // The connection limits and the password: one of the kKsLogin... results.
    virtual int32_t CheckLogin(const std::string& PassHash, int64_t UserId) = 0;
    // False when the user is not in memory.
    virtual bool GetSessionUser(int64_t UserId, TKsSessionUser& User) = 0;
    // The user was removed (it may stay in memory, hidden, until its last session ends).
    virtual bool UserRemoved(int64_t UserId)
    {
        TKsSessionUser user;
        return !GetSessionUser(UserId, user);
    }
    virtual void SetLastAddress(int64_t UserId, const std::string& Address) = 0;
    virtual void TouchLastActivity(int64_t UserId) = 0;

    // A session added to or removed from its user; nothing for an unknown user.
    virtual void AddUserSession(int64_t SessionId, int64_t UserId) = 0;
    virtual void RemoveUserSession(int64_t SessionId, int64_t UserId) = 0;
    // Users that hold a session; with AdminsOnly only administrators.
    virtual int32_t CountConnectedUsers(bool AdminsOnly) = 0;

    // Limits of the configuration, applied at every configuration load.
    virtual void SetLimits(int32_t MaxUsersConnected, int32_t MaxSessionsPerUser, int32_t MaxTransactionsPerUsers) = 0;
    virtual void SetActive(bool Active) = 0;

    // Reloads after a command that changed them (command flags 0x20 and 0x10), read through
    // the session's catalog connection (nullptr when the session has none).
    virtual void ReloadTimeRanges(int64_t UserId, TKsSessionCatalog* Catalog) = 0;
    virtual void ReloadQuotaUsage(int64_t UserId, TKsSessionCatalog* Catalog) = 0;
};
