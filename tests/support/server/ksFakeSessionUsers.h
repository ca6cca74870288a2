#pragma once
// Users in memory for the server tests, answering the session layer as the users manager
// does: login checks in the same order (users connected, unknown user, password, sessions
// of the user), sessions per user, administrators.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ksSessionUsers.h"

struct TKsFakeUser {
    int64_t Id = 0;
    std::string Login;
    std::string Domain;
    std::string PassHash;
    bool Enabled = true;
    bool Administrator = false;
    std::string LastAddress;
    std::set<int64_t> Sessions;
};

class TKsFakeSessionUsers : public TKsSessionUsers {
public:
    // The built-in user: id -2, "kestrum" in the domain "kestrum", administrator, no password.
    void AddSystemUser();
    void AddUser(const TKsFakeUser& User);
    // Sessions the user holds now.
    size_t SessionCount(int64_t UserId);
    std::string LastAddress(int64_t UserId);
    int32_t MaxUsersConnected();

    bool FindUserIdByName(const std::string& Login, const std::string& Group, int64_t& UserId) override;
    int32_t CheckLogin(const std::string& PassHash, int64_t UserId) override;
    bool GetSessionUser(int64_t UserId, TKsSessionUser& User) override;
    void SetLastAddress(int64_t UserId, const std::string& Address) override;
    void TouchLastActivity(int64_t UserId) override;
    void AddUserSession(int64_t SessionId, int64_t UserId) override;
    void RemoveUserSession(int64_t SessionId, int64_t UserId) override;
    int32_t CountConnectedUsers(bool AdminsOnly) override;
    void SetLimits(int32_t MaxUsersConnected, int32_t MaxSessionsPerUser, int32_t MaxTransactionsPerUsers) override;
    void SetActive(bool Active) override;
    void ReloadTimeRanges(int64_t UserId, TKsSessionCatalog* Catalog) override;
    void ReloadQuotaUsage(int64_t UserId, TKsSessionCatalog* Catalog) override;

private:
    TKsFakeUser* Find(int64_t UserId); // FLock held

    std::mutex FLock; // guards everything below
    std::vector<TKsFakeUser> FUsers;
    int32_t FMaxUsersConnected = 40;
    int32_t FMaxSessionsPerUser = 20;
};
