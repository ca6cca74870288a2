/*
 * Fills plain row structs and hands them to the driver's Add calls, which give back the new ids.
 * The account goes in first because the group row carries its id, and a user row in turn carries
 * the id of a group.
 */
#include "ksCatalogSeed.h"

#include "ksText.h"

TKsSeededGroup KsSeedCorpGroup(TKsServerDbDriver& Db, const std::string& StoragePath)
{
    TKsSeededGroup seeded;
    TKsStorageAccountStruct account{};
    CopyToCharArray(account.Name, "main");
    CopyToCharArray(account.Path, StoragePath);
    seeded.AccountID = Db.AddAccount(account);
    TKsGroupStruct group{};
    CopyToCharArray(group.GroupDomain, "corp");
    group.DefaultStorageAccount = seeded.AccountID;
    group.DefaultUserMask = 0xe;
    seeded.GroupID = Db.AddGroup(group);
    return seeded;
}

int64_t KsSeedUser(TKsServerDbDriver& Db, const std::string& Name, const std::string& PassHash, int64_t GroupId,
                   int32_t Rights, int64_t VersionsHard, int64_t SizeHard)
{
    // The braces give the fields not set below their default values instead of leftover memory.
    TKsUserStruct user{};
    CopyToCharArray(user.UserName, Name);
    CopyToCharArray(user.PasswordHash, PassHash);
    user.GroupID = GroupId;
    user.Rights = Rights;
    user.VQHard = VersionsHard;
    user.SQHard = SizeHard;
    return Db.AddUser(user);
}
