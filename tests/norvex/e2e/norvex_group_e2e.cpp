// The group dialog against a real server: the masks its boxes store, the refusal without a
// storage account, the domain-change question for a group with members or whose members
// could not be read, and a save on a server that stopped answering.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <signal.h>

#include <filesystem>
#include <string>

#include "GroupFormUnit.h"
#include "SplashFormUnit.h"
#include "ksDialogs.h"
#include "ksRecordMerge.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksSessionGuard.h"
#include "ksScopeExit.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksThreadLoaders.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class NorvexGroupE2E : public TKsQtTest {
protected:
    NorvexGroupE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
    }

    void TearDown() override
    {
        ksbCloseSession(Settings, Session);
        ksbGracefullyDisconnectSockets(Settings, Session);
        TKsQtTest::TearDown();
    }

    TKsStorageAccountStructs AddAccount()
    {
        std::filesystem::create_directories(Server.File("storage"));
        TKsStorageAccountStruct account{};
        account.AccountID = -1;
        CopyToCharArray(account.Name, "Principal");
        CopyToCharArray(account.Path, Server.File("storage"));
        int64_t id = -1;
        EXPECT_TRUE(IsSuccess(ksbUpdateStorageAccount(Settings, &account, &id, Session)));
        TKsStorageAccountStructs accounts;
        EXPECT_EQ(LoadStorageAccounts(Settings, accounts, Session), 1);
        return accounts;
    }

    // Saves a new group through the dialog with the three boxes as given; its id.
    int64_t SaveNewGroup(const TKsStorageAccountStructs& Accounts, const std::string& Domain, bool Boxes)
    {
        TGroupForm form(Settings, Accounts, nullptr, Session);
        form.show();
        form.lbeGroupDomain->SetText(Domain);
        for (QCheckBox* box : {form.cbBackupRight, form.cbRestoreRight, form.cbReinitRight}) {
            box->setChecked(Boxes);
        }
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Saved()) << Domain;
        EXPECT_FALSE(form.isVisible());
        EXPECT_GT(+form.Group().GroupID, 0);
        return form.Group().GroupID;
    }

    TKsGroupStruct ServerGroup(int64_t GroupID)
    {
        TKsGroupStruct group{};
        EXPECT_TRUE(IsSuccess(ksbGetGroupInformation(Settings, GroupID, &group, Session)));
        return group;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
};

TEST_F(NorvexGroupE2E, SavedGroupsKeepTheMaskOfTheirBoxes)
{
    // The server has no storage account yet: refused with the first error, nothing made.
    TKsStorageAccountStructs none;
    ASSERT_EQ(LoadStorageAccounts(Settings, none, Session), 0);
    TKsGroupStructs groups;
    const int32_t groupsBefore = LoadGroups(Settings, groups, Session);
    {
        TGroupForm form(Settings, none, nullptr, Session);
        form.show();
        form.lbeGroupDomain->SetText("compta");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        ASSERT_EQ(Dialogs.Calls().size(), 1u);
        EXPECT_EQ(Dialogs.Calls()[0].Text, "Vous devez lier le groupe \xE0 un compte de stockage par d\xE9\x66\x61ut.");
        EXPECT_EQ(LoadGroups(Settings, groups, Session), groupsBefore);
    }

    const TKsStorageAccountStructs accounts = AddAccount();
    const TKsGroupStruct all = ServerGroup(SaveNewGroup(accounts, "compta", true));
    EXPECT_EQ(all.DefaultUserMask, 14);
    EXPECT_EQ(+all.DefaultStorageAccount, +accounts[0].AccountID);
    EXPECT_STREQ(all.Description, "Nouveau groupe");
    EXPECT_EQ(ServerGroup(SaveNewGroup(accounts, "atelier", false)).DefaultUserMask, 0);

    // A name the server already has: its refusal, with its code, and the dialog stays open.
    TGroupForm twice(Settings, accounts, nullptr, Session);
    twice.show();
    twice.lbeGroupDomain->SetText("compta");
    QTest::mouseClick(twice.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(twice.Saved());
    EXPECT_TRUE(twice.isVisible());
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Text.rfind("Le serveur a refus\xE9 l'enregistrement (code ", 0), 0u)
        << Dialogs.Calls()[1].Text;
}

// A group without members changes its domain without the members' question. Members that
// cannot be read (the session ended, and no window to open another) are said when the dialog
// opens and may be there: the question is asked, and No sends nothing.
TEST_F(NorvexGroupE2E, RenamingAGroupWithoutMembersAsksOnlyWhenTheyAreUnknown)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    TKsGroupStruct group = ServerGroup(SaveNewGroup(accounts, "compta", true));
    {
        TGroupForm form(Settings, accounts, &group, Session);
        form.show();
        EXPECT_TRUE(form.MembersKnown());
        form.lbeGroupDomain->SetText("ventes");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Saved());
        EXPECT_TRUE(Dialogs.Calls().empty());
    }
    group = ServerGroup(group.GroupID);
    ASSERT_STREQ(group.GroupDomain, "ventes");

    TKsConnectionSettings settings = Settings;
    int64_t ended = -1;
    ASSERT_TRUE(KsOpenSession(settings, "kestrum@kestrum", "", ended));
    ksbCloseSession(settings, ended);
    TGroupForm form(settings, accounts, &group, ended);
    form.show();
    EXPECT_FALSE(form.MembersKnown());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, kLoadSessionLostText);
    form.lbeGroupDomain->SetText("achats");
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Text.rfind("Attention, vous avez modifi\xE9 le domaine du groupe.\r\n", 0), 0u);
    EXPECT_FALSE(form.Saved());
    EXPECT_STREQ(ServerGroup(group.GroupID).GroupDomain, "ventes");
    ksbGracefullyDisconnectSockets(settings, ended);
}

// A group with a member: renaming its domain asks first; No sends nothing, Yes saves.
TEST_F(NorvexGroupE2E, RenamingAGroupWithMembersAsksFirst)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    TKsGroupStruct group = ServerGroup(SaveNewGroup(accounts, "compta", true));
    // The first user of the catalog ends the built-in administrator's sessions: the member is
    // an administrator, and the dialog works in her session.
    TKsOpenSessionSettings anne;
    ksbInitOpenSessionSettings(&anne, "anne@compta", "anne pw", -1, 0);
    TKsUserStruct user{};
    user.UserID = -1;
    CopyToCharArray(user.UserName, "anne");
    CopyToCharArray(user.PasswordHash, anne.PassHash);
    CopyToCharArray(user.GroupDomain, "compta");
    user.GroupID = group.GroupID;
    user.Rights = 63;
    int64_t userId = -1;
    ASSERT_TRUE(IsSuccess(ksbUpdateUser(Settings, &user, &userId, Session)));
    ksbGracefullyDisconnectSockets(Settings, Session);
    ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, anne, &Session)));

    for (const TKsMessageAnswer answer : {TKsMessageAnswer::No, TKsMessageAnswer::Yes}) {
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        dialogs.AnswerMessage(answer);
        TGroupForm form(Settings, accounts, &group, Session);
        form.show();
        ASSERT_EQ(form.Members().size(), 1u);
        form.lbeGroupDomain->SetText("comptabilite");
        form.cbReinitRight->setChecked(false);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_EQ(dialogs.Calls().size(), 1u);
        EXPECT_EQ(dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
        EXPECT_EQ(dialogs.Calls()[0].Text.rfind("Attention, vous avez modifi\xE9 le domaine du groupe.\r\n", 0), 0u);
        EXPECT_EQ(form.Saved(), answer == TKsMessageAnswer::Yes);
    }
    const TKsGroupStruct saved = ServerGroup(group.GroupID);
    EXPECT_STREQ(saved.GroupDomain, "comptabilite");
    EXPECT_EQ(saved.DefaultUserMask, 12);
}

// Two consoles edit one group: the other's description, saved while this dialog is open, is
// kept by this dialog's save of a box; when both change the description, this one asks before
// it replaces the other's, and No saves nothing and keeps the dialog.
TEST_F(NorvexGroupE2E, TwoConsolesKeepEachOthersChangesAndAreToldOfTheSameField)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    const int64_t groupId = SaveNewGroup(accounts, "compta", false);
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", other));
    const auto saveElsewhere = [&](const std::string& Description) {
        TKsGroupStruct group = ServerGroup(groupId);
        CopyToCharArray(group.Description, Description);
        int64_t id = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateGroup(Settings, &group, &id, other)));
    };

    TKsGroupStruct read = ServerGroup(groupId);
    {
        TGroupForm form(Settings, accounts, &read, Session);
        form.show();
        saveElsewhere("Service comptable");
        form.cbRestoreRight->setChecked(true);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved());
    }
    EXPECT_TRUE(Dialogs.Calls().empty());
    TKsGroupStruct saved = ServerGroup(groupId);
    EXPECT_STREQ(saved.Description, "Service comptable");
    EXPECT_EQ(+saved.DefaultUserMask, +BuildGroupUserMask(false, true, false));

    for (const TKsMessageAnswer answer : {TKsMessageAnswer::No, TKsMessageAnswer::Yes}) {
        TKsGroupStruct opened = ServerGroup(groupId);
        TGroupForm form(Settings, accounts, &opened, Session);
        form.show();
        const std::string theirs = answer == TKsMessageAnswer::No ? "Leur description" : "Leur autre description";
        saveElsewhere(theirs);
        form.lbeGroupDescription->SetText("Ma description");
        const size_t before = Dialogs.Calls().size();
        Dialogs.AnswerMessage(answer);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        EXPECT_EQ(Dialogs.Calls().back().Text, ConflictQuestion({{"Description", theirs, "Ma description"}}));
        EXPECT_EQ(form.Saved(), answer == TKsMessageAnswer::Yes);
        EXPECT_EQ(form.isVisible(), answer == TKsMessageAnswer::No);
        EXPECT_EQ(CharArrayToString(ServerGroup(groupId).Description),
                  answer == TKsMessageAnswer::Yes ? "Ma description" : theirs);
    }
    ksbCloseSession(Settings, other);
    ksbGracefullyDisconnectSockets(Settings, other);
}

// A server that stops answering (stopped, not killed: its port still takes the connection):
// the save's wait ends when the administrator cancels it, and of itself past its bound; each
// time the dialog says the server does not answer and stays with what was typed. Once the
// server goes on, the same dialog saves on a new connection.
TEST_F(NorvexGroupE2E, WaitOnAStoppedServerEndsAndTheDialogKeepsItsTyping)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    const TKsGroupStruct group = ServerGroup(SaveNewGroup(accounts, "compta", true));
    TGroupForm form(Settings, accounts, &group, Session);
    form.show();
    const std::string typed = "Comptabilit\xE9 et paie";
    form.lbeGroupDescription->SetText(typed);
    const std::string unanswered = Format("Le serveur de sauvegarde 127.0.0.1:%d ne r\xE9pond pas : ", Server.Port());

    Server.Signal(SIGSTOP);
    const TScopeExit goOn([this] {
        Server.Signal(SIGCONT);
        SetServerAnswerWaitMs(0);
    });

    // Cancelled: the wait window's button, pressed once it is shown.
    int presses = 0;
    QTimer presser;
    presser.setInterval(20);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* splash = qobject_cast<TSplashForm*>(window);
            if (splash != nullptr && splash->isVisible() && splash->btnCancel->isEnabled()) {
                presser.stop();
                ++presses;
                QTest::mouseClick(splash->btnCancel, Qt::LeftButton);
                return;
            }
        }
    });
    presser.start();
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    presser.stop();
    EXPECT_EQ(presses, 1);
    EXPECT_FALSE(form.Saved());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.lbeGroupDescription->Text(), typed);
    ASSERT_FALSE(Dialogs.Calls().empty());
    EXPECT_EQ(Dialogs.Calls().back().Text, unanswered + "attente annul\xE9\x65.\r\n" + kAbandonedReadText);

    // Past the bound, made a few seconds here: the same, without a press.
    SetServerAnswerWaitMs(kMinServerAnswerWaitMs);
    const size_t boxes = Dialogs.Calls().size();
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.lbeGroupDescription->Text(), typed);
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_TRUE(Dialogs.Calls().back().Text.starts_with(unanswered + "pas de r\xE9ponse en 3 secondes.\r\n"))
        << Dialogs.Calls().back().Text;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // The server goes on: the next save connects anew and is stored.
    Server.Signal(SIGCONT);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    EXPECT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_EQ(CharArrayToString(ServerGroup(group.GroupID).Description), typed);
}

// The wait window of a save on a stopped server cannot be closed by the window manager (Alt+F4):
// it stays up, the dialog beneath stays blocked, and a second press of Valider meanwhile starts
// no second save. Only "Annuler" ends the wait; once the server goes on, nothing but the
// dialog's next save is stored, once. The window is closed once the stopped server holds the
// save's first request, so that the wait is one on the server whatever the machine's load.
TEST_F(NorvexGroupE2E, TheWaitWindowClosesOnlyThroughItsButtonAndNoSecondSaveStarts)
{
    const TKsStorageAccountStructs accounts = AddAccount();
    const TKsGroupStruct group = ServerGroup(SaveNewGroup(accounts, "compta", true));
    TGroupForm form(Settings, accounts, &group, Session);
    form.show();
    form.lbeGroupDescription->SetText("Premier texte");

    Server.Signal(SIGSTOP);
    const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
    bool stayedUp = false;
    const size_t boxes = Dialogs.Calls().size();
    {
        TKsWaitCanceller canceller([&](TSplashForm& Splash) {
            Splash.windowHandle()->close();
            stayedUp = Splash.isVisible();
            // A click by the program: the dialog is blocked by the wait window meanwhile.
            form.lbeGroupDescription->SetText("Second texte");
            form.btnValidate->click();
        },
                                     [this] { return Server.HoldsUnreadBytes(); });
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(canceller.Presses(), 1);
    }
    EXPECT_TRUE(stayedUp);
    EXPECT_FALSE(form.Saved());
    EXPECT_TRUE(form.isVisible());
    // One box: the first save's, given up; the second press asked and sent nothing.
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_TRUE(Dialogs.Calls().back().Text.ends_with(kAbandonedReadText)) << Dialogs.Calls().back().Text;

    Server.Signal(SIGCONT);
    EXPECT_EQ(CharArrayToString(ServerGroup(group.GroupID).Description), CharArrayToString(group.Description));
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    EXPECT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_EQ(CharArrayToString(ServerGroup(group.GroupID).Description), "Second texte");
}

} // namespace
