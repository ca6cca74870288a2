// The user, group and association commands over TCP: the first configuration (account,
// group, user) and the login of the user made, the refusals of each family, the change of a
// connected user shown at once and read again when its session ends, and no password hash in
// any reply.

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksAdminCatalogFixture.h"
#include "ksGatewayStack.h"
#include "ksLogger.h"
#include "ksPolling.h"
#include "ksServerPaths.h"
#include "ksSessionDigest.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Every helper that changes something only sends its request. The reply stays unread on the
// connection, so the same helper serves a case that expects an id, one that expects an error code
// and one that needs the whole reply. Each test must read that reply before it uses the connection
// for the next command.
class TKsUserCommandsTest : public TKsAdminCatalogTest {
protected:
    // The group's domain is "corp" whatever GroupId is, so a record for a user of another group
    // carries a domain that does not match its group. The full name is derived from the name:
    // "bob" gives "bob full", which later checks look for to see that a change arrived. Tests that
    // need other rights overwrite them after the call.
    TKsUserStruct UserRecord(int64_t Id, const std::string& Name, int64_t GroupId, const std::string& Hash)
    {
        // The braces zero the whole record, so a field that is not set here goes out as zero and
        // not as stack garbage.
        TKsUserStruct user{};
        user.UserID = Id;
        CopyToCharArray(user.UserName, Name);
        CopyToCharArray(user.UserFullName, Name + " full");
        CopyToCharArray(user.PasswordHash, Hash);
        CopyToCharArray(user.GroupDomain, "corp");
        user.GroupID = GroupId;
        user.Rights = 0x1 | 0x2;
        return user;
    }

    // Connection and session are parameters because not only root sends this command: alice tries
    // it to be refused, and the built-in user makes the first real user with it.
    void UpdateUser(TKsConnection& Connection, int64_t SessionId, const TKsUserStruct& User)
    {
        SendRecord(Connection, "UpdateUser", SessionId,
                   [&](TKsMessage& M) { TKsGatewayStack::EncodeUserStruct(User, M, -1); });
    }

    // Tied to root's connection and session. A test that changes a group as somebody else has to
    // send the record itself, as the first configuration does.
    void UpdateGroup(const TKsGroupStruct& Group)
    {
        SendRecord(Root(), "UpdateGroup", FRootSession,
                   [&](TKsMessage& M) { TKsAdminStack::EncodeGroupStruct(Group, M, -1); });
    }

    // Sends and reads in one step, so it fits only where the infos are granted; cases that expect
    // a refusal send the query themselves and read an error reply. A UserId of -1 asks for the
    // user of the session.
    TKsUserStruct UserInfos(TKsConnection& Connection, int64_t SessionId, int64_t UserId)
    {
        SendQuery(Connection, "GetUserInfos", SessionId, {{"UserID", std::to_string(UserId)}});
        TKsUserStruct user{};
        TKsGatewayStack::ReadGetUserInfosResponse(Connection, user);
        return user;
    }

    // An ID of -1 in the record asks for a new association, an existing ID changes that one. The
    // answer carries the id as "AssocID".
    void UpdateAssociation(const TKsUserBackupAssociationStruct& Association)
    {
        SendRecord(Root(), "UpdateUserBackupAssociation", FRootSession,
                   [&](TKsMessage& M) { TKsAdminStack::EncodeUserBackupAssociationStruct(Association, M, -1); });
    }
};

// The order is forced by the ids: the group names the account as its default and the user names
// the group, so each step needs the id that the reply before it assigned.
TEST_F(TKsUserCommandsTest, AnAccountAGroupAndAUserMadeOverTheWireCanLogIn)
{
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    CopyToCharArray(account.Name, "second");
    CopyToCharArray(account.Path, FSite->Path() + "/second");
    TKsAdminStack::WriteUpdateStorageAccountRequest(Root(), FRootSession, account);
    const int64_t accountId = TKsAdminStack::ReadUpdateStorageAccountResponse(Root());
    // New ids are larger than those the fixture made. This is an assertion that stops the test
    // because everything after it builds on the id.
    ASSERT_GT(accountId, FAccount);

    TKsGroupStruct group{};
    group.GroupID = -1;
    CopyToCharArray(group.GroupDomain, "sales");
    CopyToCharArray(group.Description, "Sales people");
    group.DefaultStorageAccount = accountId;
    group.DefaultUserMask = 0xe;
    UpdateGroup(group);
    const int64_t groupId = ReadId(Root(), "GroupID");
    ASSERT_GT(groupId, FGroup);

    // The record says "corp" while groupId is that of "sales". The login as carol@sales and the
    // listed domain below show that the group's id decides, not the domain sent.
    UpdateUser(Root(), FRootSession, UserRecord(-1, "carol", groupId, "C0FFEE"));
    // The whole reply is kept because two of its properties are checked; ReadId would hand back
    // the id alone.
    const TKsMessage created = ReadReply(Root());
    const int64_t carol = TKsStackBase::GetInt64Property(created, "UserID", -1, true);
    EXPECT_GT(carol, FRoot);
    // The third argument is the opposite of the value expected, here and where the property is
    // expected to be true, so a result that merely repeats it fails the check.
    EXPECT_FALSE(TKsStackBase::GetBoolProperty(created, "UpdateAfterUserDisconnects", true, true));

    // The new user logs in with its hash at once, and only with it.
    int64_t carolSession = -1;
    // The connection is held in a variable until the end of the test, since the users list further
    // down expects carol to be connected.
    auto carolConnection = Login("carol@sales", carolSession, "C0FFEE");
    EXPECT_GT(carolSession, 0);
    // carolSession is not read again after this line, so it does not matter what a failed login
    // leaves in it.
    EXPECT_THROW(Login("carol@sales", carolSession, "BAD"), EKsProtocolError);

    TKsAdminStack::WriteGetAccountsListRequest(Root(), FRootSession);
    TKsStorageAccountStructs accounts;
    TKsAdminStack::ReadGetAccountsListResponse(Root(), accounts);
    // The fixture's account and the new one. The checks on index 1 also rely on the list giving
    // the older account first.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(CharArrayToString(accounts[1].Name), "second");
    EXPECT_EQ(+accounts[1].AccountID, accountId);

    SendQuery(Root(), "GetGroupsList", FRootSession);
    TKsGroupStructs groups;
    TKsAdminStack::ReadGetGroupsListResponse(Root(), groups);
    ASSERT_EQ(groups.size(), 2u); // no built-in group once real users exist
    EXPECT_EQ(CharArrayToString(groups[1].GroupDomain), "sales");
    EXPECT_EQ(CharArrayToString(groups[1].Description), "Sales people");
    EXPECT_EQ(+groups[1].DefaultStorageAccount, accountId);

    SendQuery(Root(), "GetUsersList", FRootSession, {{"GroupID", std::to_string(groupId)}});
    TKsUserStructs users;
    TKsAdminStack::ReadGetUsersListResponse(Root(), users);
    // The list is limited to the group asked for, so carol is alone in it although the fixture's
    // users exist too.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(+users[0].UserID, carol);
    EXPECT_EQ(CharArrayToString(users[0].UserName), "carol");
    EXPECT_EQ(CharArrayToString(users[0].GroupDomain), "sales");
    EXPECT_TRUE(users[0].Connected);
    // Carol was stored with the hash C0FFEE, so an empty field here means that it was left out of
    // the reply, not that there was none.
    EXPECT_EQ(CharArrayToString(users[0].PasswordHash), "");
    SendQuery(Root(), "GetUsersList", FRootSession, {{"GroupID", std::to_string(FGroup)}});
    TKsAdminStack::ReadGetUsersListResponse(Root(), users);
    // Carol is not counted here because she belongs to the other group. The vector is reused from
    // the query before, so the count is right only if the reader replaces its content.
    ASSERT_EQ(users.size(), 3u);
    for (const TKsUserStruct& user : users) {
        EXPECT_EQ(CharArrayToString(user.PasswordHash), "") << +user.UserID;
    }
    // The third way to read a user: his own record, asked for by himself, hides the hash as well.
    EXPECT_EQ(CharArrayToString(UserInfos(Alice(), FAliceSession, -1).PasswordHash), "");
}

// Each row breaks one rule, and the code tells which: 574 for what belongs to the built-in user,
// 575 for a name already taken, 566 for an id that does not exist, 576 for a new user without a
// hash.
TEST_F(TKsUserCommandsTest, UserChangesAreRefusedForTheSystemUserDuplicatesAndUnknownGroups)
{
    struct TCase {
        const char* Name;
        int64_t Id;
        const char* UserName;
        int64_t Group;
        const char* Hash;
        int32_t Code;
    };
    // An Id of -1 asks for a new user, an existing one for a change. "KESTRUM" and "ALICE" show
    // that names are compared without regard to case. The id -2 is refused even with the free name
    // "someone", so the id is guarded apart from the name.
    const TCase cases[] = {
        {"built-in name", -1, "kestrum", FGroup, "AA", 574},
        {"built-in name in any case", -1, "KESTRUM", FGroup, "AA", 574},
        {"built-in id", -2, "someone", FGroup, "AA", 574},
        {"login taken", -1, "ALICE", FGroup, "AA", 575},
        {"unknown group", -1, "dave", 999999, "AA", 566},
        {"no password hash", -1, "dave", FGroup, "", 576},
        {"unknown user", 999999, "dave", FGroup, "AA", 566},
        {"rename onto another user", FBob, "alice", FGroup, "AA", 575},
        {"change into an unknown group", FBob, "bob", 999999, "AA", 566},
    };
    for (const TCase& test : cases) {
        UpdateUser(Root(), FRootSession, UserRecord(test.Id, test.UserName, test.Group, test.Hash));
        // Reading the refusal also clears the connection for the next row; the session outlives
        // every refused command.
        EXPECT_EQ(ReadErrorReply(Root()).Code, test.Code) << test.Name;
    }
    // Keeping one's own name is no duplicate; an administrator's command is refused to alice.
    UpdateUser(Root(), FRootSession, UserRecord(FBob, "bob", FGroup, ""));
    // The same empty hash that gave 576 for a new user is accepted here, because bob exists
    // already.
    EXPECT_EQ(ReadId(Root(), "UserID"), FBob);
    UpdateUser(Alice(), FAliceSession, UserRecord(FAlice, "alice", FGroup, "AA"));
    // The record is alice's own and valid, so the 502 comes from her missing right and not from
    // the content.
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 502);

    SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", "-2"}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 574);
    // Alice still has her backup's association.
    SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", std::to_string(FAlice)}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 569);
    // Bob has no association in the way, so the deletion that was refused for alice goes through
    // for him. Afterwards both his id and his login must be unknown.
    SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", std::to_string(FBob)}});
    ReadOk(Root());
    SendQuery(Root(), "GetUserInfos", FRootSession, {{"UserID", std::to_string(FBob)}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
    int64_t session = -1;
    EXPECT_THROW(Login("bob@corp", session), EKsProtocolError);
}

// Root is the only administrator: neither his deletion nor a change that takes his right or
// disables him is kept, whoever asks; once bob administers too (enabled), each may go. A
// disabled administrator counts for nobody.
TEST_F(TKsUserCommandsTest, TheServerAlwaysKeepsAnEnabledAdministrator)
{
    // The empty hash leaves root's stored one alone, which the login further down depends on. Only
    // the rights vary between the calls.
    const auto rootRecord = [&](int32_t Rights) {
        TKsUserStruct root = UserRecord(FRoot, "root", FGroup, "");
        root.Rights = Rights;
        return root;
    };
    // The code is checked twice, as the reply's own field and as the suffix " (571)" of its text,
    // so a change in the way texts are put together fails here too.
    const auto expectRefused = [&](const char* Text) {
        const TKsErrorReply refused = ReadErrorReply(Root());
        EXPECT_EQ(refused.Code, 571);
        EXPECT_EQ(refused.Text, std::string(Text) + " (571)");
    };
    const int32_t admin = kKsTestRightsAll | kKsTestRightAdmin;
    // Both passes send the same three refused commands. The first meets bob with the fixture's
    // rights; its last step makes him a disabled administrator, and the second pass shows that
    // this changes nothing. The second pass then stores the same record for bob again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "only administrator" : "the other administrator is disabled");
        SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", std::to_string(FRoot)}});
        expectRefused("The last administrator of the server cannot be deleted.");
        // The first value takes the administrator right away, the second keeps it but clears 0x1,
        // which disables the user. Either one alone must be refused.
        for (const int32_t rights : {kKsTestRightsAll, admin & ~0x1}) {
            UpdateUser(Root(), FRootSession, rootRecord(rights));
            expectRefused("The last administrator of the server cannot lose the administrator right or be disabled.");
        }
        TKsUserStruct bob = UserRecord(FBob, "bob", FGroup, "");
        bob.Rights = admin & ~0x1;
        UpdateUser(Root(), FRootSession, bob);
        EXPECT_EQ(ReadId(Root(), "UserID"), FBob);
    }
    // Refused changes kept nothing: root is still an enabled administrator and logs in.
    EXPECT_EQ(+UserInfos(Root(), FRootSession, FRoot).Rights, admin);
    int64_t again = -1;
    // Proves more than the rights read back above: the refused deletions and changes also left
    // root's login working.
    EXPECT_NO_THROW(Login("root@corp", again));

    // A change that keeps him an administrator is no refusal.
    UpdateUser(Root(), FRootSession, rootRecord(admin & ~0x4));
    EXPECT_EQ(ReadId(Root(), "UserID"), FRoot);

    // Bob enabled: root may take bob's right, and bob's deletion goes through.
    TKsUserStruct bob = UserRecord(FBob, "bob", FGroup, "");
    bob.Rights = admin;
    UpdateUser(Root(), FRootSession, bob);
    EXPECT_EQ(ReadId(Root(), "UserID"), FBob);
    // Bob can lose the right because root still administers. That leaves root as the only one
    // again, so his deletion is refused once more just below.
    bob.Rights = kKsTestRightsAll;
    UpdateUser(Root(), FRootSession, bob);
    EXPECT_EQ(ReadId(Root(), "UserID"), FBob);
    SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", std::to_string(FRoot)}});
    expectRefused("The last administrator of the server cannot be deleted.");
    // Bob becomes an administrator again before he is deleted, so the deletion of an enabled
    // administrator is what gets accepted, root being the other one.
    bob.Rights = admin;
    UpdateUser(Root(), FRootSession, bob);
    EXPECT_EQ(ReadId(Root(), "UserID"), FBob);
    SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", std::to_string(FBob)}});
    ReadOk(Root());
}

TEST_F(TKsUserCommandsTest, AConnectedUsersChangeShowsAtOnceAndIsReadAgainWhenItsSessionEnds)
{
    // An empty hash keeps the stored one; the full name and the rights change.
    TKsUserStruct alice = UserRecord(FAlice, "alice", FGroup, "");
    // Replaces the 0x1 | 0x2 that UserRecord sets, so the rights read back can be told from the
    // helper's default.
    alice.Rights = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;
    UpdateUser(Root(), FRootSession, alice);
    TKsMessage reply = ReadReply(Root());
    EXPECT_EQ(TKsStackBase::GetInt64Property(reply, "UserID", -1, true), FAlice);
    // True because alice has an open session. Bob's change further down, made the same way but
    // without a session, must answer false.
    EXPECT_TRUE(TKsStackBase::GetBoolProperty(reply, "UpdateAfterUserDisconnects", false, true));
    // The server runs in the test's own process, so its list of users to read again can be looked
    // at directly beside what the replies say.
    EXPECT_TRUE(FServer->UsersToReload().Contains(FAlice));
    // The administrator and alice herself read the change back at once.
    const TKsUserStruct seen = UserInfos(Root(), FRootSession, FAlice);
    EXPECT_EQ(CharArrayToString(seen.UserFullName), "alice full");
    EXPECT_EQ(+seen.Rights, +alice.Rights);
    EXPECT_TRUE(seen.Connected);
    const TKsUserStruct own = UserInfos(Alice(), FAliceSession, -1);
    EXPECT_EQ(CharArrayToString(own.UserFullName), "alice full");
    EXPECT_EQ(+own.Rights, +alice.Rights);

    // Bob has no session: his change applies at once.
    UpdateUser(Root(), FRootSession, UserRecord(FBob, "bob", FGroup, ""));
    reply = ReadReply(Root());
    EXPECT_FALSE(TKsStackBase::GetBoolProperty(reply, "UpdateAfterUserDisconnects", true, true));
    EXPECT_EQ(CharArrayToString(UserInfos(Root(), FRootSession, FBob).UserFullName), "bob full");

    SendQuery(Alice(), "TerminateSession", FAliceSession);
    // The reply is awaited before root asks on another connection; otherwise his query could be
    // served while alice's session is still open.
    ReadOk(Alice());
    // The new name must outlive the second reading: a change held only for the open session would
    // be lost at this point.
    const TKsUserStruct changed = UserInfos(Root(), FRootSession, FAlice);
    EXPECT_EQ(CharArrayToString(changed.UserFullName), "alice full");
    EXPECT_EQ(CharArrayToString(changed.PasswordHash), "");
    EXPECT_FALSE(changed.Connected);
    // Applied once: the list is empty and the stored hash still logs alice in.
    EXPECT_EQ(FServer->UsersToReload().Count(), 0);
    EXPECT_FALSE(FServer->ReloadPending(0));
    int64_t session = -1;
    // The login gives no hash of its own and so uses the fixture's, which works only if the empty
    // hash in the update did not overwrite the stored one.
    auto again = Login("alice@corp", session);
    EXPECT_GT(session, 0);
}

TEST_F(TKsUserCommandsTest, OwnInfosAndClientSettings)
{
    const TKsUserStruct own = UserInfos(Alice(), FAliceSession, -1);
    EXPECT_EQ(+own.UserID, FAlice);
    EXPECT_TRUE(own.Connected);
    SendQuery(Alice(), "GetUserInfos", FAliceSession, {{"UserID", std::to_string(FBob)}});
    // Alice may not read bob, which gives 568, while an id that does not exist gives her 566.
    // Whether the user exists is therefore answered before the right to read him.
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 568);
    SendQuery(Alice(), "GetUserInfos", FAliceSession, {{"UserID", "999999"}});
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 566);

    TKsGatewayStack::WriteBroadcastClientSettingsRequest(Alice(), FAliceSession, 4321);
    ReadOk(Alice());
    // The port announced by the client comes back in the user's own record, read through the same
    // session that sent it.
    EXPECT_EQ(+UserInfos(Alice(), FAliceSession, -1).ServerPort, 4321);
}

TEST_F(TKsUserCommandsTest, GroupsAreUniqueNeedAnAccountAndKeepTheirMembers)
{
    // One record serves the whole test. Whatever a step does not set again keeps its value from
    // the step before, so the order of the assignments matters.
    TKsGroupStruct group{};
    group.GroupID = -1;
    group.DefaultStorageAccount = FAccount;
    struct TCase {
        const char* Name;
        int64_t Id;
        const char* Domain;
        int64_t Account;
        int32_t Code;
    };
    // "Kestrum" differs in case from the built-in name and is refused all the same. The last two
    // rows share 566: it stands for any id that is not found, be it the account or the group
    // itself.
    const TCase cases[] = {
        {"built-in group name", -1, "Kestrum", FAccount, 574},
        {"name taken", -1, "corp", FAccount, 575},
        {"unknown account", -1, "new", 999999, 566},
        {"unknown group", 999999, "new", FAccount, 566},
    };
    for (const TCase& test : cases) {
        group.GroupID = test.Id;
        CopyToCharArray(group.GroupDomain, test.Domain);
        group.DefaultStorageAccount = test.Account;
        UpdateGroup(group);
        EXPECT_EQ(ReadErrorReply(Root()).Code, test.Code) << test.Name;
    }
    // The loop leaves the id 999999 and the domain "new" of its last row in the record, so both
    // must be set again before a group can be made.
    group.GroupID = -1;
    CopyToCharArray(group.GroupDomain, "empty");
    group.DefaultStorageAccount = FAccount;
    UpdateGroup(group);
    const int64_t emptyGroup = ReadId(Root(), "GroupID");
    // Renaming onto another group's name is refused, keeping its own name is not.
    group.GroupID = emptyGroup;
    CopyToCharArray(group.GroupDomain, "corp");
    UpdateGroup(group);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 575);
    // The refused rename left "corp" in the record. Its own name goes back in, so that the next
    // update changes nothing but the description.
    CopyToCharArray(group.GroupDomain, "empty");
    CopyToCharArray(group.Description, "changed");
    UpdateGroup(group);
    EXPECT_EQ(ReadId(Root(), "GroupID"), emptyGroup);
    SendQuery(Root(), "GetGroupInfos", FRootSession, {{"GroupID", std::to_string(emptyGroup)}});
    TKsGroupStruct read{};
    TKsAdminStack::DecodeGroupStruct(ReadReply(Root()), -1, read);
    EXPECT_EQ(CharArrayToString(read.Description), "changed");
    SendQuery(Root(), "GetGroupInfos", FRootSession, {{"GroupID", "999999"}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);

    SendQuery(Root(), "DeleteGroup", FRootSession, {{"GroupID", std::to_string(FGroup)}});
    // The group still has members, which blocks its deletion with the same 569 that an association
    // causes for a user. The empty group goes, and a second deletion no longer finds it.
    EXPECT_EQ(ReadErrorReply(Root()).Code, 569);
    SendQuery(Root(), "DeleteGroup", FRootSession, {{"GroupID", std::to_string(emptyGroup)}});
    ReadOk(Root());
    SendQuery(Root(), "DeleteGroup", FRootSession, {{"GroupID", std::to_string(emptyGroup)}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
    SendQuery(Alice(), "GetGroupsList", FAliceSession);
    // Root's session gets this list, so the 502 is about alice's rights and not about the command.
    EXPECT_EQ(ReadErrorReply(Alice()).Code, 502);
}

TEST_F(TKsUserCommandsTest, AGroupChangeShowsAtOnceForItsConnectedMembers)
{
    // An update sends the whole group, so the account is given again although only the domain and
    // the description change.
    TKsGroupStruct group{};
    group.GroupID = FGroup;
    CopyToCharArray(group.GroupDomain, "corp2");
    CopyToCharArray(group.Description, "renamed");
    group.DefaultStorageAccount = FAccount;
    UpdateGroup(group);
    EXPECT_EQ(ReadId(Root(), "GroupID"), FGroup);

    // Alice (logged in) and bob (not) both carry the new group at once, for the administrator
    // and for alice herself; alice is read again when her session ends.
    EXPECT_EQ(CharArrayToString(UserInfos(Root(), FRootSession, FAlice).GroupDomain), "corp2");
    EXPECT_EQ(CharArrayToString(UserInfos(Root(), FRootSession, FBob).GroupDomain), "corp2");
    EXPECT_EQ(CharArrayToString(UserInfos(Alice(), FAliceSession, -1).GroupDomain), "corp2");
    EXPECT_TRUE(FServer->UsersToReload().Contains(FAlice));
    // Only connected members are put down for another reading. Bob has no session, and his record
    // already shows the new domain.
    EXPECT_FALSE(FServer->UsersToReload().Contains(FBob));
    int64_t session = -1;
    // The login name follows the group at once: the new domain works for alice and the old one no
    // longer does for bob. This opens a second session for alice beside the fixture's.
    auto renamed = Login("alice@corp2", session);
    EXPECT_GT(session, 0);
    EXPECT_THROW(Login("bob@corp", session), EKsProtocolError);

    // Ends one of alice's two sessions, as the one opened under the new domain is still held. That
    // is why only the domain is checked afterwards and not whether the list of users to read again
    // is empty.
    SendQuery(Alice(), "TerminateSession", FAliceSession);
    ReadOk(Alice());
    EXPECT_EQ(CharArrayToString(UserInfos(Root(), FRootSession, FAlice).GroupDomain), "corp2");
}

TEST_F(TKsUserCommandsTest, AssociationsAreUniquePerUserAndBackup)
{
    TKsUserBackupAssociationStruct association{};
    association.ID = -1;
    association.UserID = FBob;
    association.BackupID = FAliceBackup;
    association.CanRestore = true;
    UpdateAssociation(association);
    const int64_t bobAssoc = ReadId(Root(), "AssocID");
    ASSERT_GT(bobAssoc, FAliceAssoc);
    // The same record once more, its ID still -1: a request for a second association of bob with
    // this backup, which the pair alone makes a duplicate.
    UpdateAssociation(association);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 575);

    SendQuery(Root(), "GetBackupUsersAssociated", FRootSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsUsersBackupsAssociations list;
    TKsAdminStack::ReadGetBackupUsersAssociatedResponse(Root(), list);
    // Alice's own association and the one just made for bob.
    ASSERT_EQ(list.size(), 2u);
    // Alice sees the associations of her own backup only.
    SendQuery(Alice(), "GetBackupUsersAssociated", FAliceSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsAdminStack::ReadGetBackupUsersAssociatedResponse(Alice(), list);
    EXPECT_EQ(list.size(), 2u);

    // Changing bob's association onto alice's pair is refused; a change of rights is not.
    association.ID = bobAssoc;
    association.UserID = FAlice;
    UpdateAssociation(association);
    EXPECT_EQ(ReadErrorReply(Root()).Code, 575);
    // Bob goes back into the record, so the update meets only itself under that pair and the new
    // right is accepted.
    association.UserID = FBob;
    association.CanBackup = true;
    UpdateAssociation(association);
    EXPECT_EQ(ReadId(Root(), "AssocID"), bobAssoc);

    struct TCase {
        const char* Name;
        int64_t Id;
        int64_t User;
        int64_t Backup;
        int32_t Code;
    };
    // Root has no association with alice's backup, so the rows that use him cannot run into the
    // duplicate rule, and the 566 can come only from the id that is unknown.
    const TCase cases[] = {
        {"unknown user", -1, 999999, FAliceBackup, 566},
        {"unknown backup", -1, FRoot, 999999, 566},
        {"unknown association", 999999, FRoot, FAliceBackup, 566},
    };
    for (const TCase& test : cases) {
        association.ID = test.Id;
        association.UserID = test.User;
        association.BackupID = test.Backup;
        UpdateAssociation(association);
        EXPECT_EQ(ReadErrorReply(Root()).Code, test.Code) << test.Name;
    }

    SendQuery(Root(), "DeleteUserBackupAssociation", FRootSession, {{"AssocID", std::to_string(bobAssoc)}});
    ReadOk(Root());
    SendQuery(Root(), "DeleteUserBackupAssociation", FRootSession, {{"AssocID", std::to_string(bobAssoc)}});
    EXPECT_EQ(ReadErrorReply(Root()).Code, 566);
    SendQuery(Root(), "GetBackupUsersAssociated", FRootSession, {{"BackupID", std::to_string(FAliceBackup)}});
    TKsAdminStack::ReadGetBackupUsersAssociatedResponse(Root(), list);
    // The list held two entries before, so this count also shows that the reader replaces what the
    // vector contained. Alice's association is the one left.
    EXPECT_EQ(list.size(), 1u);
}

// Deletion of a connected user works in two stages: he is refused at login from then on, but his
// record leaves only when the list of users to remove is worked through at the end of a session.
TEST_F(TKsUserCommandsTest, AUserDeletedWhileConnectedCannotLogInAndLeavesWithItsSession)
{
    int64_t bobSession = -1;
    auto bob = Login("bob@corp", bobSession);
    SendQuery(Root(), "DeleteUser", FRootSession, {{"UserID", std::to_string(FBob)}});
    ReadOk(Root());
    EXPECT_TRUE(FServer->UsersToRemove().Contains(FBob));
    // A variable of its own, because bobSession is still needed to use and end the session that is
    // open.
    int64_t session = -1;
    EXPECT_THROW(Login("bob@corp", session), EKsProtocolError);
    // His open session goes on until he ends it.
    SendQuery(*bob, "GetNetworkInfos", bobSession);
    TKsNetworkInfosStruct infos{};
    // The values are not compared. The step asks only that bob's session still gets the proper
    // response to a command after his deletion.
    TKsGatewayStack::ReadGetNetworkInfosResponse(*bob, infos);
    // The lists are worked through when at most one session of each kind is left.
    SendQuery(Alice(), "TerminateSession", FAliceSession);
    ReadOk(Alice());
    // Of the three sessions used here, root's and bob's are still open after alice leaves, one too
    // many for the list to be worked through. When bob ends his, only root's is left and the list
    // is emptied.
    EXPECT_TRUE(FServer->UsersToRemove().Contains(FBob));
    SendQuery(*bob, "TerminateSession", bobSession);
    ReadOk(*bob);
    EXPECT_EQ(FServer->UsersToRemove().Count(), 0);
    EXPECT_FALSE(FServer->UsersManager().UserExists(FBob));
}

// Runs the same helpers against a server that has no account, group or user yet. Root() and
// Alice() have nobody to stand for here, so its test opens each session itself.
class TKsFirstConfigurationTest : public TKsUserCommandsTest {
protected:
    // Set in the constructor because gtest calls SetUp only afterwards, so the flag is already in
    // place when the fixture is prepared.
    TKsFirstConfigurationTest() { FEmptyCatalog = true; }
};

TEST_F(TKsFirstConfigurationTest, TheBuiltInUserConfiguresTheServerAndLeaves)
{
    int64_t session = -1;
    // The built-in user logs in with an empty hash, which works only as long as no real user
    // exists.
    auto kestrum = Login("kestrum@kestrum", session, "");
    // A second session of the built-in user, opened early and kept alive.
    int64_t early = -1;
    auto earlyConnection = Login("kestrum@kestrum", early, "");
    SendQuery(*kestrum, "GetGroupsList", session);
    TKsGroupStructs groups;
    TKsAdminStack::ReadGetGroupsListResponse(*kestrum, groups);
    // Before the configuration the built-in group, with the id -2, is the only one listed. At the
    // end the same command must list only the new group.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(+groups[0].GroupID, -2);
    EXPECT_EQ(CharArrayToString(groups[0].GroupDomain), "kestrum");

    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    CopyToCharArray(account.Name, "main");
    CopyToCharArray(account.Path, FSite->File("storage"));
    TKsAdminStack::WriteUpdateStorageAccountRequest(*kestrum, session, account);
    const int64_t accountId = TKsAdminStack::ReadUpdateStorageAccountResponse(*kestrum);
    TKsGroupStruct group{};
    group.GroupID = -1;
    CopyToCharArray(group.GroupDomain, "corp");
    group.DefaultStorageAccount = accountId;
    // Sent by hand because the UpdateGroup helper is tied to root's connection, and there is no
    // root in an empty catalogue.
    SendRecord(*kestrum, "UpdateGroup", session,
               [&](TKsMessage& M) { TKsAdminStack::EncodeGroupStruct(group, M, -1); });
    const int64_t groupId = ReadId(*kestrum, "GroupID");
    TKsUserStruct admin = UserRecord(-1, "admin", groupId, "ABCDEF");
    admin.Rights = 0x1 | 0x2 | 0x20;
    UpdateUser(*kestrum, session, admin);
    // Making the first real user ends the very session that asked for it, yet its reply still
    // arrives on this connection and has to be read before the refusals below.
    const int64_t adminId = ReadId(*kestrum, "UserID");
    EXPECT_GT(adminId, 0);

    // A real user exists: every session of the built-in user ended with it (the one that
    // made the user and the early one alike), the built-in user can no longer log in, and
    // the new administrator can; the built-in group is gone from the list.
    EXPECT_FALSE(FServer->OnlySystemUser());
    // The commands are kept as calls and not as ready messages, because each one is sent twice, on
    // different connections and with different session ids.
    struct TCase {
        const char* Command;
        std::function<void(TKsConnection&, int64_t)> Send;
    };
    // The lambdas with an empty capture list compile only because SendQuery can be called without
    // the fixture object. The one for UpdateUser needs the fixture and groupId, hence its capture.
    const TCase cases[] = {
        {"GetUsersList",
         [](TKsConnection& C, int64_t S) {
             SendQuery(C, "GetUsersList", S, {{"GroupID", "-1"}});
         }},
        {"UpdateUser",
         [&](TKsConnection& C, int64_t S) {
             // The user asked for would have the same rights as the real administrator. The count
             // of one user at the end of the test would show it if either attempt had been kept.
             TKsUserStruct intruder = UserRecord(-1, "intruder", groupId, "AAAA");
             intruder.Rights = 0x1 | 0x2 | 0x20;
             UpdateUser(C, S, intruder);
         }},
        {"GetServerConfig", [](TKsConnection& C, int64_t S) { SendQuery(C, "GetServerConfig", S); }},
        {"GetGroupsList", [](TKsConnection& C, int64_t S) { SendQuery(C, "GetGroupsList", S); }},
    };
    // Two sessions times four commands make eight refusals. The pairs hold plain pointers; kestrum
    // and earlyConnection keep the connections alive.
    for (const auto& [connection, id] : {std::pair{kestrum.get(), session}, std::pair{earlyConnection.get(), early}}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Command) + (id == early ? " (early session)" : " (configuring session)"));
            c.Send(*connection, id);
            // The dispatcher's refusal: 501 naming the unknown session.
            const TKsErrorReply refused = ReadErrorReply(*connection);
            EXPECT_EQ(refused.Code, 501);
            EXPECT_NE(refused.Text.find("(506)"), std::string::npos) << refused.Text;
        }
    }
    // The set-up then closes its session, which the server ended already: each of these
    // commands met the end the server made, logged as such, none as the client's error.
    SendQuery(*kestrum, "TerminateSession", session);
    // The ninth command refused for an ended session, and the one whose line is searched for in
    // the log.
    EXPECT_EQ(ReadErrorReply(*kestrum).Code, 501);
    // Reads the whole file anew at each call, because the server goes on writing to it while the
    // test waits.
    const auto mainLog = [] {
        std::ifstream file(LogFolderFile(kMainLogFileName), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    };
    // The log names a session by its digest and not by its id, so the expected line is built with
    // the same function.
    const std::string ended = "Command \"TerminateSession\" received for session " + SessionDigest(session) +
                              ", which the server ended itself: answered as an unknown session.";
    // The reply can arrive before its line is in the file, so the log is polled. If the wait
    // fails, the whole log is printed as the reason.
    ASSERT_TRUE(WaitUntil([&] { return mainLog().find(ended) != std::string::npos; })) << mainLog();
    // Lines of other sessions' connections may reach the log after the last one's: wait for all.
    const auto endedCount = [&] {
        std::istringstream file(mainLog());
        size_t count = 0;
        for (std::string line; std::getline(file, line);) {
            count += line.find("which the server ended itself") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    // Waits for at least 2 * 4 + 1 = 9 lines. A surplus also ends the wait and is then caught by
    // the exact count below.
    EXPECT_TRUE(WaitUntil([&] { return endedCount() >= 2 * std::size(cases) + 1; })) << mainLog();
    {
        // The lines are checked only after the wait, on one reading of the file. No line may blame
        // the client with "Invalid session ID", and every line on an ended session must have the
        // information level.
        std::istringstream file(mainLog());
        size_t endedLines = 0;
        for (std::string line; std::getline(file, line);) {
            EXPECT_EQ(line.find("Invalid session ID"), std::string::npos) << line;
            if (line.find("which the server ended itself") != std::string::npos) {
                ++endedLines;
                EXPECT_EQ(LogLineLevel(line), kLogInformation) << line;
            }
        }
        EXPECT_EQ(endedLines, 2 * std::size(cases) + 1);
    }
    int64_t other = -1;
    EXPECT_THROW(Login("kestrum@kestrum", other, ""), EKsProtocolError);
    auto adminConnection = Login("admin@corp", other, "ABCDEF");
    // The comparison is made inside EXPECT_TRUE, so gtest receives a bool and no reference to a
    // member of the packed record.
    EXPECT_TRUE(UserInfos(*adminConnection, other, -1).UserID == adminId);
    SendQuery(*adminConnection, "GetUsersList", other, {{"GroupID", std::to_string(groupId)}});
    TKsUserStructs users;
    TKsAdminStack::ReadGetUsersListResponse(*adminConnection, users);
    // Only the administrator: neither of the two refused attempts to add a user left anything
    // behind.
    EXPECT_EQ(users.size(), 1u);
    SendQuery(*adminConnection, "GetGroupsList", other);
    TKsAdminStack::ReadGetGroupsListResponse(*adminConnection, groups);
    // The vector still held the built-in group from the start of the test; now the new group must
    // be the only entry.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(+groups[0].GroupID, groupId);
}

} // namespace
