// The main window's actions for groups, users and the server's configuration, against a real
// server that checks passwords: each opens its dialog, and what the accepted dialog changed is
// on the server and in the window's tree (reloaded where the action reloads it). The dialogs'
// own rules are the dialogs' tests; here only the way from the window to them and back.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "GroupFormUnit.h"
#include "NorvexMainFormUnit.h"
#include "ServerConfigFormUnit.h"
#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksLinkLabel.h"
#include "ksMainFormTestSupport.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksServerConfigUtils.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

class NorvexActionsE2E : public TKsQtTest {
protected:
    NorvexActionsE2E() : Scope(Dialogs) {}

    // An account, the group "atelier", its administrator "chef", whose session the window
    // gets (the first user of the catalog ends the built-in administrator's sessions), and
    // "paul", who is not logged in: the server defers the change of a logged-in user.
    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
        std::filesystem::create_directories(Server.File("storage"));
        const int64_t account = KsAddStorageAccount(Settings, Session, "Principal", Server.File("storage"));
        Atelier = KsAddGroup(Settings, Session, "atelier", account);
        AddUser("chef", "chef pw", 63);
        ksbGracefullyDisconnectSockets(Settings, Session);
        TKsOpenSessionSettings chef;
        ksbInitOpenSessionSettings(&chef, "chef@atelier", "chef pw", -1, 0);
        ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, chef, &Session)));
        Paul = AddUser("paul", "paul pw", 0x1F);
    }

    int64_t AddUser(const std::string& Name, const std::string& Password, int32_t Rights)
    {
        TKsOpenSessionSettings login;
        ksbInitOpenSessionSettings(&login, (Name + "@atelier").c_str(), Password.c_str(), -1, 0);
        TKsUserStruct user{};
        user.UserID = -1;
        CopyToCharArray(user.UserName, Name);
        CopyToCharArray(user.PasswordHash, login.PassHash);
        CopyToCharArray(user.GroupDomain, "atelier");
        user.GroupID = Atelier;
        user.Rights = Rights;
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateUser(Settings, &user, &id, Session))) << Name;
        return id;
    }

    void TearDown() override
    {
        if (Session != -1) {
            ksbCloseSession(Settings, Session);
            ksbGracefullyDisconnectSockets(Settings, Session);
        }
        TKsQtTest::TearDown();
    }

    // The window over the session, shown and loaded once; it closes the session at its end.
    // The boxes its load showed (a new server has no failure log yet) are not the actions'.
    void Open(TAppMainForm& Window)
    {
        Window.SetSession(Settings, TKsUserSettings{}, Session);
        Window.show();
        ASSERT_EQ(Window.ReloadCount(), 1);
        Opened = Dialogs.Calls().size();
    }

    // The texts of the boxes shown since the window's load, each in brackets.
    std::string Shown() const
    {
        std::string shown;
        for (size_t i = Opened; i < Dialogs.Calls().size(); ++i) {
            shown += "[" + Dialogs.Calls()[i].Text + "]";
        }
        return shown;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    int64_t Atelier = -1;
    int64_t Paul = -1;
    size_t Opened = 0;
};

TEST_F(NorvexActionsE2E, AddedGroupAndUserAreOnTheServerAndInTheReloadedTree)
{
    TAppMainForm window;
    Open(window);

    AnswerNextModal([](QWidget& Window) {
        auto* form = qobject_cast<TGroupForm*>(&Window);
        ASSERT_NE(form, nullptr);
        form->lbeGroupDomain->SetText("compta");
        form->lbeGroupDescription->SetText("Postes de la comptabilit\xE9");
        QTest::mouseClick(form->btnValidate, Qt::LeftButton);
    });
    window.actAddGroup->trigger();
    EXPECT_EQ(Shown(), "");
    TKsGroupStructs groups;
    ASSERT_EQ(LoadGroups(Settings, groups, Session), 2);
    const auto compta = std::find_if(groups.begin(), groups.end(), [](const TKsGroupStruct& Group) {
        return CharArrayToString(Group.GroupDomain) == "compta";
    });
    ASSERT_NE(compta, groups.end());
    EXPECT_EQ(CharArrayToString(compta->Description), "Postes de la comptabilit\xE9");
    EXPECT_EQ(window.ReloadCount(), 2);
    EXPECT_NE(window.FindNode("Utilisateurs et groupes:compta:"), nullptr);

    // The new user's dialog offers the groups of the reload, the new one among them, and opens
    // on the group selected in the tree; its password is asked for at the save.
    SelectTreeNode(window, "Utilisateurs et groupes:compta:");
    Dialogs.AnswerMessage(TKsMessageAnswer::Ok);
    Dialogs.AnswerValue("poste pw");
    Dialogs.AnswerValue("poste pw");
    AnswerNextModal([](QWidget& Window) {
        auto* form = qobject_cast<TUserForm*>(&Window);
        ASSERT_NE(form, nullptr);
        form->lbeFullName->SetText("Poste de Anne");
        form->lbeUserName->SetText("poste1");
        const int item = form->cmbParentGroup->findText(QStringLiteral("(compta)"), Qt::MatchEndsWith);
        ASSERT_GE(item, 0);
        EXPECT_EQ(form->cmbParentGroup->currentIndex(), item);
        EXPECT_EQ(form->lblGroupExt->text(), QStringLiteral("@compta"));
        form->cmbParentGroup->setCurrentIndex(item);
        QTest::mouseClick(form->btnValidate, Qt::LeftButton);
    });
    window.actAddUser->trigger();
    EXPECT_EQ(Shown(), "[Vous n'avez pas attribu\xE9 de mot de passe \xE0 l'utilisateur. Vous allez devoir en "
                       "choisir un maintenant.][Nouveau mot de passe: ][Confirmez le nouveau mot de passe: ]");
    TKsUserStructs members;
    ASSERT_EQ(LoadUsersOfGroup(Settings, members, compta->GroupID, Session), 1);
    EXPECT_EQ(CharArrayToString(members[0].UserName), "poste1");
    EXPECT_EQ(CharArrayToString(members[0].UserFullName), "Poste de Anne");
    EXPECT_TRUE(KsLogsIn(Settings, "poste1@compta", "poste pw"));
    EXPECT_EQ(window.ReloadCount(), 3);
    const TAppMainForm::TObjectNode* node = window.FindNode("Utilisateurs et groupes:compta:poste1:");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(+node->Data.User.UserID, +members[0].UserID);
    Session = -1; // the window closes it
}

TEST_F(NorvexActionsE2E, EditedGroupAndUserNodesAreSavedAndShown)
{
    TAppMainForm window;
    Open(window);

    SelectTreeNode(window, "Utilisateurs et groupes:atelier:");
    AnswerNextModal([](QWidget& Window) {
        auto* form = qobject_cast<TGroupForm*>(&Window);
        ASSERT_NE(form, nullptr);
        form->lbeGroupDescription->SetText("Atelier de montage");
        form->cbReinitRight->setChecked(false);
        QTest::mouseClick(form->btnValidate, Qt::LeftButton);
    });
    window.actEditCurrentObject->trigger();
    EXPECT_EQ(Shown(), "");
    TKsGroupStruct group{};
    ASSERT_TRUE(IsSuccess(ksbGetGroupInformation(Settings, Atelier, &group, Session)));
    EXPECT_EQ(CharArrayToString(group.Description), "Atelier de montage");
    const TAppMainForm::TObjectNode* groupNode = window.FindNode("Utilisateurs et groupes:atelier:");
    ASSERT_NE(groupNode, nullptr);
    EXPECT_EQ(CharArrayToString(groupNode->Data.Group.Description), "Atelier de montage");
    EXPECT_EQ(+groupNode->Data.Group.DefaultUserMask, +group.DefaultUserMask);

    SelectTreeNode(window, "Utilisateurs et groupes:atelier:paul:");
    AnswerNextModal([](QWidget& Window) {
        auto* form = qobject_cast<TUserForm*>(&Window);
        ASSERT_NE(form, nullptr);
        form->lbeFullName->SetText("Paul, poste de l'atelier");
        QTest::mouseClick(form->btnValidate, Qt::LeftButton);
    });
    window.actEditCurrentObject->trigger();
    EXPECT_EQ(Shown(), "");
    TKsUserStruct user{};
    ASSERT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &user, Paul, Session)));
    EXPECT_EQ(CharArrayToString(user.UserFullName), "Paul, poste de l'atelier");
    EXPECT_EQ(+user.Rights, 0x1F);
    // Sent without a digest, the password stays the one stored.
    EXPECT_TRUE(KsLogsIn(Settings, "paul@atelier", "paul pw"));
    EXPECT_EQ(window.ReloadCount(), 2);
    const TAppMainForm::TObjectNode* userNode = window.FindNode("Utilisateurs et groupes:atelier:paul:");
    ASSERT_NE(userNode, nullptr);
    EXPECT_EQ(CharArrayToString(userNode->Data.User.UserFullName), "Paul, poste de l'atelier");
    Session = -1; // the window closes it
}

// The action and the home page's link open the same dialog over the server's configuration.
TEST_F(NorvexActionsE2E, ConfigurationOpensFromTheActionAndTheHomePageLink)
{
    TAppMainForm window;
    Open(window);
    struct Case {
        const char* Name;
        std::function<void()> Open;
        std::string SmtpServer;
    };
    const Case cases[] = {
        {"action", [&window] { window.actConfigServer->trigger(); }, "smtp1.example.org"},
        {"home page link", [&window] { emit window.lblConfigureBackupServerLink->LinkClicked(0); },
         "smtp2.example.org"},
    };
    for (const Case& c : cases) {
        const std::string smtp = c.SmtpServer;
        AnswerNextModal([smtp](QWidget& Window) {
            auto* form = qobject_cast<TServerConfigForm*>(&Window);
            ASSERT_NE(form, nullptr);
            form->lbeSMTPServer->SetText(smtp);
            QTest::mouseClick(form->btnValidate, Qt::LeftButton);
        });
        c.Open();
        EXPECT_EQ(Shown(), "") << c.Name;
        TKsServerSettings stored;
        ASSERT_TRUE(ConsoleConfig::ReadServerConfig(Server.File("etc/vaultd.ini"), stored)) << c.Name;
        EXPECT_EQ(stored.MailSettings.MailSMTP, smtp) << c.Name;
    }
    Session = -1; // the window closes it
}

} // namespace
