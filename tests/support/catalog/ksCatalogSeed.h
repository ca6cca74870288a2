#pragma once
// The rows most server tests start from, written straight into a catalog: a storage account
// "main" on a folder of the test, the group "corp" that uses it by default, and users of that
// group. The caller's driver must have a transaction started; nothing is committed here.

#include <cstdint>
#include <string>

#include "ksKestrumDbDriver.h"

struct TKsSeededGroup {
    int64_t AccountID = -1;
    int64_t GroupID = -1;
};

// Account "main" on StoragePath and group "corp" (default user mask 0xe) whose default
// account it is.
TKsSeededGroup KsSeedCorpGroup(TKsServerDbDriver& Db, const std::string& StoragePath);

// A user Name of GroupId with PassHash, Rights and hard quotas (0: none); its id.
int64_t KsSeedUser(TKsServerDbDriver& Db, const std::string& Name, const std::string& PassHash, int64_t GroupId,
                   int32_t Rights, int64_t VersionsHard = 0, int64_t SizeHard = 0);
