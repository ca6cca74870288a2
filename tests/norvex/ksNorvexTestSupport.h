#pragma once
// Records of the console tests.

#include <cstdint>
#include <cstring>
#include <string>

#include "linkgate.h"

inline TKsUserStruct MakeUser(int64_t UserID, const std::string& UserName, const std::string& GroupDomain)
{
    TKsUserStruct user{};
    user.UserID = UserID;
    std::strncpy(user.UserName, UserName.c_str(), sizeof(user.UserName) - 1);
    std::strncpy(user.GroupDomain, GroupDomain.c_str(), sizeof(user.GroupDomain) - 1);
    return user;
}

// Settings that reach nothing: 127.0.0.1 on a port that was free a moment ago.
TKsConnectionSettings ClosedPortSettings();
