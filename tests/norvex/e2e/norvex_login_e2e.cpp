// The console's login against a real server that was never configured: the first-run set-up
// driven through the recording dialogs, the objects it makes read back through linkgate, and
// the login attempts that follow.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>

#include "ConfigNorvexFormUnit.h"
#include "ConnectFormUnit.h"
#include "FastReg.h"
#include "StorageAccountFormUnit.h"
#include "ksCmdLineReader.h"
#include "ksDialogs.h"
#include "ksLinkLabel.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksSessionGuard.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"
#include "profilestore.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// The set-up's names reach the catalog in UTF-8, as every name typed in the console.
constexpr char kAccountName[] = "Compte de sauvegarde par d\xC3\xA9\x66\x61ut";

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::strncpy(Field, Text.c_str(), N - 1);
    Field[N - 1] = '\0';
}

class NorvexLoginE2E : public TKsQtTest {
protected:
    NorvexLoginE2E() : Scope(Dialogs) { LastLoginFailed = false; }
    ~NorvexLoginE2E() override
    {
        SetLoginCommandLine(nullptr);
        LastLoginFailed = false;
    }

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Store = Server.File("store");
        std::filesystem::create_directories(Store);
        // The local access at the test's server; its password stays the built-in one.
        std::filesystem::create_directories(Desktop.ConfigHome() + "/vault");
        std::ofstream(Desktop.ConfigHome() + "/vault/KestrumAdmin.ini")
            << "[NvLocalAccess]\r\nPort=" << Server.Port() << "\r\n";
    }

    void UseSwitches(const std::string& Line)
    {
        Switches = std::make_unique<TKsCmdLineReader>("norvex " + Line);
        SetLoginCommandLine(Switches.get());
    }

    std::string StoreAccessString() const
    {
        std::string root;
        std::string sub;
        std::string location;
        SplitDrivePath(Store, root, sub);
        BuildDriveAccessString(root, sub, "", location, kDriveAccessDiskFree);
        return location;
    }

    // Answers the first-run dialog with a password of one letter between blanks and the store
    // folder, chosen through the folder dialog.
    void AnswerFirstRun()
    {
        AnswerNextModal([this](QWidget& Window) {
            auto& form = dynamic_cast<TConfigNorvexForm&>(Window);
            form.lbePassword->SetText(" a ");
            form.lbePasswordConfirm->SetText(" a ");
            Dialogs.AnswerValue(Store);
            QTest::mouseClick(form.btnBrowse, Qt::LeftButton);
            QTest::mouseClick(form.btnOK, Qt::LeftButton);
        });
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    std::unique_ptr<TKsCmdLineReader> Switches;
    std::string Store;
};

// Default mode with "login": no connect dialog, the set-up, then the login as root@norvex
// with the new password.
TEST_F(NorvexLoginE2E, FirstRunSetupConfiguresTheServerAndTheLoginGoesOn)
{
    UseSwitches("-login");
    ASSERT_TRUE(IsServerNeverConfigured("127.0.0.1", std::to_string(Server.Port())));
    AnswerFirstRun();
    int64_t session = -1;
    TKsUserSettings user{};
    TKsConnectionSettings settings{};
    ASSERT_EQ(ExecuteLogin(true, session, user, settings), kLoginAdministrator);
    EXPECT_STREQ(user.UserName, "root@norvex");
    EXPECT_STREQ(user.Password, " a ");
    EXPECT_FALSE(LastLoginFailed);
    EXPECT_FALSE(IsServerNeverConfigured("127.0.0.1", std::to_string(Server.Port())));

    TKsStorageAccountStructs accounts;
    ASSERT_EQ(LoadStorageAccounts(settings, accounts, session), 1);
    EXPECT_STREQ(accounts[0].Name, kAccountName);
    EXPECT_EQ(std::string(accounts[0].Path), StoreAccessString());
    EXPECT_EQ(std::string(accounts[0].DisplayLocation), Store + "/"); // the server found the folder
    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(settings, groups, session), 1);
    EXPECT_STREQ(groups[0].GroupDomain, "norvex");
    EXPECT_STREQ(groups[0].Description, "Utilisateurs du syst\xC3\xA8me de sauvegarde");
    EXPECT_EQ(+groups[0].DefaultStorageAccount, +accounts[0].AccountID);
    EXPECT_EQ(groups[0].DefaultUserMask, 255);
    TKsUserStructs users;
    ASSERT_EQ(LoadUsersOfGroup(settings, users, groups[0].GroupID, session), 1);
    EXPECT_STREQ(users[0].UserName, "root");
    EXPECT_STREQ(users[0].UserFullName, "Administrateur du syst\xC3\xA8me de sauvegarde");
    EXPECT_EQ(+users[0].Rights, 63);
    EXPECT_EQ(+users[0].GroupID, +groups[0].GroupID);
    EXPECT_TRUE(Dialogs.Calls().size() == 1 && Dialogs.Calls()[0].Request == TKsDialogRequest::SelectFolder);
    ksbCloseSession(settings, session);
}

// A login typed with another name than the administrator the set-up makes: the session is
// opened as the one made (root@norvex), never as the name typed, which the server does not
// know. The set-up's explanations read whole: each label has the height its text needs.
TEST_F(NorvexLoginE2E, FirstRunSetupLogsInAsTheAdministratorItMade)
{
    UseSwitches("-login -Server:127.0.0.1 -Port:" + std::to_string(Server.Port()) + " -User:admin@ventes");
    AnswerNextModal([this](QWidget& Window) {
        auto& form = dynamic_cast<TConfigNorvexForm&>(Window);
        for (QWidget* text : std::initializer_list<QWidget*>{form.lblNeverConfigured, form.lblConfigUserPassword,
                                                             form.lblStorageAccountLabel, form.lbeReplications}) {
            EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->objectName().toStdString();
            EXPECT_TRUE(text->isVisible());
        }
        form.lbePassword->SetText("pw");
        form.lbePasswordConfirm->SetText("pw");
        form.lbeStorageAccount->SetText(Store);
        QTest::mouseClick(form.btnOK, Qt::LeftButton);
    });
    int64_t session = -1;
    TKsUserSettings user{};
    TKsConnectionSettings settings{};
    ASSERT_EQ(ExecuteLogin(false, session, user, settings), kLoginAdministrator);
    EXPECT_STREQ(user.UserName, "root@norvex");
    EXPECT_STREQ(user.Password, "pw");
    EXPECT_TRUE(Dialogs.Calls().empty());
    ksbCloseSession(settings, session);
}

// With "login", giving up the set-up gives up the login: no failure box, no second set-up.
TEST_F(NorvexLoginE2E, CancelledFirstRunSetupEndsTheLogin)
{
    UseSwitches("-login");
    AnswerNextModal(
        [](QWidget& Window) { QTest::mouseClick(dynamic_cast<TConfigNorvexForm&>(Window).btnCancel, Qt::LeftButton); });
    TKsOpenedSession opened;
    EXPECT_FALSE(RunLoginLoop(false, opened));
    EXPECT_TRUE(Dialogs.Calls().empty());
    EXPECT_FALSE(LastLoginFailed);
    EXPECT_TRUE(IsServerNeverConfigured("127.0.0.1", std::to_string(Server.Port())));
}

// An account and the group "norvex" left by an earlier try are taken again.
TEST_F(NorvexLoginE2E, FirstRunSetupReusesWhatAnEarlierTryLeft)
{
    TKsConnectionSettings settings{};
    TKsUserSettings system{};
    MakePublicConnectionSettings("127.0.0.1", Server.Port(), settings, system);
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, "kestrum@kestrum", "", -1, 0);
    int64_t session = -1;
    ASSERT_TRUE(IsSuccess(ksbOpenSession(&settings, request, &session)));
    TKsStorageAccountStruct account{};
    account.AccountID = -1;
    PutText(account.Name, kAccountName);
    PutText(account.Path, StoreAccessString());
    int64_t accountId = -1;
    ASSERT_TRUE(IsSuccess(ksbUpdateStorageAccount(settings, &account, &accountId, session)));
    TKsGroupStruct group{};
    group.GroupID = -1;
    PutText(group.GroupDomain, "norvex");
    group.DefaultStorageAccount = accountId;
    group.DefaultUserMask = 255;
    int64_t groupId = -1;
    ASSERT_TRUE(IsSuccess(ksbUpdateGroup(settings, &group, &groupId, session)));
    ksbCloseSession(settings, session);

    UseSwitches("-login");
    AnswerFirstRun();
    TKsUserSettings user{};
    ASSERT_EQ(ExecuteLogin(true, session, user, settings), kLoginAdministrator);
    TKsStorageAccountStructs accounts;
    EXPECT_EQ(LoadStorageAccounts(settings, accounts, session), 1);
    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(settings, groups, session), 1);
    EXPECT_EQ(+groups[0].GroupID, groupId);
    TKsUserStructs users;
    EXPECT_EQ(LoadUsersOfGroup(settings, users, groupId, session), 1);
    ksbCloseSession(settings, session);
}

// After the set-up: the local access's built-in password is refused (loopback logins are not
// trusted), the dialog comes back after that one attempt, and its parameters page takes the
// real password. A user without the administrator right is let in and put out again.
TEST_F(NorvexLoginE2E, LoginAfterAFailureAndNonAdministrator)
{
    UseSwitches("-login");
    AnswerFirstRun();
    TKsOpenedSession first;
    ASSERT_EQ(ExecuteLogin(true, first.Session, first.User, first.Settings), kLoginAdministrator);

    // A user of the group without the administrator right.
    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(first.Settings, groups, first.Session), 1);
    ASSERT_GT(KsAddUser(first.Settings, first.Session, "bob", "pw", groups[0].GroupID), 0);
    ksbCloseSession(first.Settings, first.Session);

    const size_t before = Dialogs.Calls().size();
    AnswerNextModal([](QWidget& Window) {
        auto& form = dynamic_cast<TConnectForm&>(Window);
        EXPECT_EQ(form.pcConnectionSettings->currentWidget(), form.tsDefaultLocalConnection);
        emit form.DefaultSettingsLabel->LinkClicked(0);
        form.lbePassword->SetText(" a ");
        QTest::mouseClick(form.btnOk, Qt::LeftButton);
    });
    TKsOpenedSession opened;
    ASSERT_TRUE(RunLoginLoop(false, opened));
    ASSERT_EQ(Dialogs.Calls().size(), before + 1);
    EXPECT_EQ(Dialogs.Calls()[before].Text,
              std::string(kLoginFailedText) + "\r\n" +
                  LoginFailureText(opened.Settings, "root@norvex", kLoginRefusedCode, ""));
    EXPECT_STREQ(opened.User.UserName, "root@norvex");
    // Default mode wrote no login cache.
    std::ifstream cache(Desktop.ConfigHome() + "/vault/KestrumAdmin.ini");
    const std::string text((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("NvLoginWindowCache"), std::string::npos);

    UseSwitches("-login -Server:127.0.0.1 -Port:" + std::to_string(Server.Port()) + " -User:bob@norvex -Password:pw");
    AnswerNextModal([](QWidget& Window) {
        auto& form = dynamic_cast<TConnectForm&>(Window);
        EXPECT_EQ(form.lbeUser->Text(), "bob@norvex");
        QTest::mouseClick(form.btnCancel, Qt::LeftButton);
    });
    TKsOpenedSession refused;
    EXPECT_FALSE(RunLoginLoop(true, refused));
    ASSERT_EQ(Dialogs.Calls().size(), before + 2);
    // The name and password were right: what is missing is the right.
    EXPECT_EQ(Dialogs.Calls()[before + 1].Text,
              "Impossible de se connecter en tant qu'administrateur au syst\xE8me de sauvegarde.\r\nLe nom "
              "\"bob@norvex\" et son mot de passe sont corrects, mais cet utilisateur n'a pas le droit d'administrer "
              "le serveur : connectez-vous avec un administrateur.");

    // Bob's session was closed again: only the one handed out is open.
    TKsServerStatsStruct stats{};
    ASSERT_TRUE(IsSuccess(ksbGetServerStats(opened.Settings, &stats, opened.Session)));
    EXPECT_EQ(stats.OpenedSessions, 1u);
    ksbCloseSession(opened.Settings, opened.Session);
}

// The first run typed with another name than the administrator it makes: the name remembered
// is the one the console logged in with, so that the next start logs in with the password
// alone. Each refused login then says why: a user the server does not know, a wrong password,
// a server in maintenance, a server that does not answer.
TEST_F(NorvexLoginE2E, TheFirstRunRemembersItsAdministratorAndFailuresSayWhy)
{
    const std::string port = std::to_string(Server.Port());
    UseSwitches("-Server:127.0.0.1 -Port:" + port);
    AnswerNextModal([this](QWidget& Window) {
        auto& login = dynamic_cast<TConnectForm&>(Window);
        login.lbeUser->SetText("chef@site");
        QTest::mouseClick(login.btnOk, Qt::LeftButton);
        AnswerFirstRun();
    });
    TKsOpenedSession first;
    ASSERT_TRUE(RunLoginLoop(true, first));
    EXPECT_STREQ(first.User.UserName, "root@norvex");
    EXPECT_TRUE(Dialogs.Calls().size() == 1 && Dialogs.Calls()[0].Request == TKsDialogRequest::SelectFolder);
    std::string cached;
    RegReadString(kLoginWindowCacheKey, "User", "", cached);
    EXPECT_EQ(cached, "root@norvex");

    // A user without the administrator right, to meet the maintenance.
    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(first.Settings, groups, first.Session), 1);
    ASSERT_GT(KsAddUser(first.Settings, first.Session, "bob", "pw", groups[0].GroupID), 0);

    // The next start offers the administrator made; his password is enough.
    AnswerNextModal([](QWidget& Window) {
        auto& login = dynamic_cast<TConnectForm&>(Window);
        EXPECT_EQ(login.lbeUser->Text(), "root@norvex");
        login.lbePassword->SetText(" a ");
        QTest::mouseClick(login.btnOk, Qt::LeftButton);
    });
    TKsOpenedSession second;
    ASSERT_TRUE(RunLoginLoop(true, second));
    EXPECT_EQ(Dialogs.Calls().size(), 1u);
    ksbCloseSession(second.Settings, second.Session);

    const struct {
        const char* Name;
        const char* User;
        const char* Password;
        std::function<void()> Before;
        std::string Said;
    } cases[] = {
        {"unknown user", "chef@site", " a ", [] {},
         LoginFailureText(first.Settings, "chef@site", kUnknownUserCode, "")},
        {"wrong password", "root@norvex", "not it", [] {},
         LoginFailureText(first.Settings, "root@norvex", kLoginRefusedCode, "")},
        {"maintenance", "bob@norvex", "pw",
         [&] { ASSERT_TRUE(IsSuccess(ksbChangeServerState(first.Settings, first.Session, 1))); },
         LoginFailureText(first.Settings, "bob@norvex", 524, "")},
        {"no server", "root@norvex", " a ", [&] { ASSERT_GE(Server.Stop(), 0); },
         "Le serveur de sauvegarde 127.0.0.1:" + port +
             " ne r\xE9pond pas : Socket error # 111 (connect): Connection refused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Before();
        AnswerNextModal([&c](QWidget& Window) {
            auto& login = dynamic_cast<TConnectForm&>(Window);
            login.lbeUser->SetText(c.User);
            login.lbePassword->SetText(c.Password);
            QTest::mouseClick(login.btnOk, Qt::LeftButton);
            AnswerNextModal(
                [](QWidget& Next) { QTest::mouseClick(dynamic_cast<TConnectForm&>(Next).btnCancel, Qt::LeftButton); });
        });
        const size_t before = Dialogs.Calls().size();
        TKsOpenedSession refused;
        EXPECT_FALSE(RunLoginLoop(true, refused));
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        EXPECT_EQ(Dialogs.Calls()[before].Kind, TKsMessageKind::Error);
        EXPECT_EQ(Dialogs.Calls()[before].Text, std::string(kLoginFailedText) + "\r\n" + c.Said);
    }
    // None of the refused names is offered next time: only one that logged in.
    RegReadString(kLoginWindowCacheKey, "User", "", cached);
    EXPECT_EQ(cached, "root@norvex");
}

} // namespace
