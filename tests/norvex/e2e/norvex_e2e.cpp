// The console's list wrappers against a real server: objects made through linkgate's update
// exports, read back through the wrappers, sorted as the console shows them.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ksNorvexTestSupport.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::strncpy(Field, Text.c_str(), N - 1);
    Field[N - 1] = '\0';
}

class NorvexListsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        // An empty catalog: the built-in administrator logs in with an empty password.
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
        std::filesystem::create_directories(Server.File("storage"));
        TKsStorageAccountStruct account{};
        account.AccountID = -1;
        PutText(account.Name, "main");
        PutText(account.Path, Server.File("storage"));
        ASSERT_TRUE(IsSuccess(ksbUpdateStorageAccount(Settings, &account, &AccountID, Session)));
    }

    int64_t AddGroup(const std::string& Name)
    {
        TKsGroupStruct group{};
        group.GroupID = -1;
        PutText(group.GroupDomain, Name);
        group.DefaultStorageAccount = AccountID;
        group.DefaultUserMask = 0xE;
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateGroup(Settings, &group, &id, Session))) << Name;
        return id;
    }

    void AddUser(const std::string& Name, const std::string& Group, int64_t GroupID)
    {
        // The password hash a login of the user would send.
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, (Name + "@" + Group).c_str(), "secret", -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        PutText(user.UserName, Name);
        PutText(user.PasswordHash, login.PassHash);
        PutText(user.GroupDomain, Group);
        user.GroupID = GroupID;
        // The first user ends the built-in user and its session: it is an administrator, and
        // the set-up goes on in its session, as after the console's first run.
        const bool first = !UserMade;
        user.Rights = first ? 0x3F : 0x1F;
        int64_t id = -1;
        const uint32_t result = ksbUpdateUser(Settings, &user, &id, Session);
        EXPECT_TRUE(IsSuccess(result)) << Name << ": " << (result & 0xFFFFu);
        UserMade = true;
        if (first) {
            ksbGracefullyDisconnectSockets(Settings, Session);
            EXPECT_TRUE(IsSuccess(ksbOpenSession(&Settings, login, &Session))) << Name;
        }
    }

    TKsVaultrunServer Server;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    int64_t AccountID = -1;
    bool UserMade = false;
};

TEST_F(NorvexListsE2E, GroupsAndUsersComeBackInTheConsolesOrder)
{
    const int64_t beta = AddGroup("beta");
    const int64_t alpha = AddGroup("Alpha");
    AddUser("zed", "beta", beta);
    AddUser("bob", "beta", beta);
    AddUser("amy", "Alpha", alpha);

    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(Settings, groups, Session), 2);
    EXPECT_STREQ(groups[0].GroupDomain, "Alpha");
    EXPECT_STREQ(groups[1].GroupDomain, "beta");

    TKsUserStructs users;
    ASSERT_EQ(LoadAllUsers(Settings, users, Session), 3);
    std::vector<std::string> names;
    for (const TKsUserStruct& user : users) {
        names.emplace_back(user.UserName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"amy", "bob", "zed"}));

    TKsStorageAccountStructs accounts;
    ASSERT_EQ(LoadStorageAccounts(Settings, accounts, Session), 1);
    EXPECT_STREQ(accounts[0].Name, "main");
}

// A wrapper that reaches no server (result 1000) returns what an empty success returns.
TEST_F(NorvexListsE2E, UnreachableServerAndEmptyAnswerLookAlike)
{
    TKsUserStructs empty{TKsUserStruct{}};
    EXPECT_EQ(LoadUsersOfGroup(Settings, empty, AccountID + 1000, Session), 0);
    EXPECT_TRUE(empty.empty());

    TKsConnectionSettings closed = Settings;
    ASSERT_TRUE(Server.Stop() >= 0);
    TKsGroupStructs groups{TKsGroupStruct{}};
    EXPECT_EQ(LoadGroups(closed, groups, Session), 0);
    EXPECT_TRUE(groups.empty());
}

} // namespace
