#pragma once
// The catalog work that the session layer does through a session's own catalog connection:
// the database transaction around a session command and the user's last address written at
// login. The server catalog driver answers it through an adapter; tests use a fake.
//
// One session's commands run one at a time, so a session catalog is used by one thread at a
// time.

#include <cstdint>
#include <string>

// Kinds of EndTransaction, as the catalog driver numbers them.
inline constexpr int kKsSessionCommit = 0;
inline constexpr int kKsSessionRollback = 1;

class TKsSessionCatalog {
public:
    virtual ~TKsSessionCatalog() = default;

    // Opens the database transaction of one session command: at once, or (the server's
    // driver) with the command's first statement.
    virtual void StartTransaction() = 0;
    // Ends it: kKsSessionCommit commits, kKsSessionRollback rolls back. Forced ends it even
    // when the driver would keep it open.
    virtual void EndTransaction(int Kind, bool Forced) = 0;
    // Stores the address the user last logged in from (catalog LastIP).
    virtual void SetUserLastIP(int64_t UserId, const std::string& Address) = 0;
};
