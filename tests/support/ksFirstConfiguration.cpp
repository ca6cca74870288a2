/*
 * Sets up a fresh server through its own requests on a single connection, reading each reply
 * before sending the next request. The order is fixed by the ids: the group record needs the
 * account's id and the user record needs the group's. New objects go out with the id -1, and the
 * reply brings the real one.
 */
#include "ksFirstConfiguration.h"

#include "ksAdminRecords.h"
#include "ksClock.h"
#include "ksCommandCodec.h"
#include "ksGatewayStack.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksUserRecords.h"

namespace {

// UpdateGroup or UpdateUser of a new object: its id from the reply.
template <typename R>
int64_t CreateObject(TKsConnection& Connection, int64_t Session, const std::string& Command,
                     const TKsRecordFields<R>& Fields, const R& Record, const std::string& IdKey)
{
    KsWriteRecordQuery(Connection, Command, Session, Fields, Record);
    TKsMessage reply;
    TKsStackBase::ReadResponse(Connection, reply);
    return TKsStackBase::GetInt64Property(reply, IdKey, -1, true);
}

} // namespace

int64_t KsStartSession(TKsClientConnection& Connection, uint16_t Port, const std::string& Login,
                       const std::string& PasswordHash)
{
    Connection.Connect("127.0.0.1", Port, 5000);
    Connection.SetReadTimeout(60000);
    // The braces initialize every member, so those not set below do not go out with leftover
    // memory contents.
    TKsOpenSessionSettings request{};
    request.SessionBID = -1;
    request.UserDateTime = LocalNowSeconds();
    CopyToCharArray(request.UserName, Login);
    CopyToCharArray(request.PassHash, PasswordHash);
    CopyToCharArray(request.UserAgent, "tests");
    TKsGatewayStack::WriteStartSessionRequest(Connection, request);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
    return reply.Result.SessionID;
}

TKsFirstConfiguration KsConfigureFirstUser(uint16_t Port, const std::string& StoragePath,
                                           const std::string& GroupDomain, const std::string& UserName,
                                           const std::string& PasswordHash)
{
    TKsFirstConfiguration made;
    TKsClientConnection admin;
    // The built-in login exists only while the catalog has no user, so this suits a fresh server
    // and not one that already has its first user.
    const int64_t session = KsStartSession(admin, Port, "kestrum@kestrum", "");
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    CopyToCharArray(account.Name, "main");
    CopyToCharArray(account.Path, StoragePath);
    TKsAdminStack::WriteUpdateStorageAccountRequest(admin, session, account);
    made.AccountId = TKsAdminStack::ReadUpdateStorageAccountResponse(admin);
    TKsGroupStruct group{};
    group.GroupID = -1;
    CopyToCharArray(group.GroupDomain, GroupDomain);
    group.DefaultStorageAccount = made.AccountId;
    group.DefaultUserMask = 0x0E;
    made.GroupId = CreateObject(admin, session, "UpdateGroup", TKsAdminStack::GroupFields(), group, "GroupID");
    TKsUserStruct user{};
    user.UserID = -1;
    CopyToCharArray(user.UserName, UserName);
    CopyToCharArray(user.PasswordHash, PasswordHash);
    user.GroupID = made.GroupId;
    // Sets the six lowest bits (63); a right added above them would need a wider mask here.
    user.Rights = 0x3F;
    made.UserId = CreateObject(admin, session, "UpdateUser", TKsAdminStack::UserFields(), user, "UserID");
    return made;
}
