#pragma once
// The first configuration of a fresh server over TCP, as an administrator does it: the
// built-in user, which exists while the catalog has no user, makes a storage account, a group
// and the first user. For tests that run the server as a program and need a user that backs
// up.

#include <cstdint>
#include <string>

#include "ksConnection.h"

// Opens a session of Login (with its password hash; "" for the built-in user) on Connection,
// freshly connected to 127.0.0.1:Port with a read time-out of a minute; the session id.
// Raises what the server answers on a refusal.
int64_t KsStartSession(TKsClientConnection& Connection, uint16_t Port, const std::string& Login,
                       const std::string& PasswordHash);

struct TKsFirstConfiguration {
    int64_t AccountId = -1;
    int64_t GroupId = -1;
    int64_t UserId = -1;
};

// Storage account "main" at StoragePath, group GroupDomain using it, and user UserName of
// that group with every user right; the user logs in as "<UserName>@<GroupDomain>".
TKsFirstConfiguration KsConfigureFirstUser(uint16_t Port, const std::string& StoragePath,
                                           const std::string& GroupDomain, const std::string& UserName,
                                           const std::string& PasswordHash);
