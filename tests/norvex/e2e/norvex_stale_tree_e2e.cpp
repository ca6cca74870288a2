// The console's dialogs against a real server that another console (a protocol client here)
// changes behind the tree's back: the lists beside a record (storage accounts, groups) are the
// server's when a dialog opens, a stored value its list lacks is shown and kept, and a field the
// administrator did not touch is read back unchanged; a user deleted elsewhere is said as gone.
// A storage account's creation given up on a stopped server and tried again makes one account;
// a save given up and one after it say what may have happened, and the later save takes the
// given-up one's text as its own.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <signal.h>

#include <string>

#include "GroupFormUnit.h"
#include "StorageAccountFormUnit.h"
#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksRecordMerge.h"
#include "ksScopeExit.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

constexpr char kRootPassword[] = "root pw";

class NorvexStaleTreeE2E : public TKsQtTest {
protected:
    NorvexStaleTreeE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
        Principal = KsAddStorageAccount(Settings, Session, "Principal", Server.File("storage"));
        Compta = KsAddGroup(Settings, Session, "compta", Principal);
        // The first user of the catalog ends the built-in administrator's sessions.
        KsAddUser(Settings, Session, "root", kRootPassword, Compta, 0x3F);
        ksbGracefullyDisconnectSockets(Settings, Session);
        ASSERT_TRUE(KsOpenSession(Settings, "root@compta", kRootPassword, Session));
        Anne = KsAddUser(Settings, Session, "anne", "anne pw", Compta);
        OtherSettings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(OtherSettings, "root@compta", kRootPassword, Other));
        // The tree's lists, as its last load read them.
        LoadStorageAccounts(Settings, TreeAccounts, Session);
        LoadGroups(Settings, TreeGroups, Session);
    }

    void TearDown() override
    {
        for (auto [settings, session] : {std::pair{&Settings, Session}, std::pair{&OtherSettings, Other}}) {
            ksbCloseSession(*settings, session);
            ksbGracefullyDisconnectSockets(*settings, session);
        }
        TKsQtTest::TearDown();
    }

    TKsGroupStruct ServerGroup(int64_t GroupID)
    {
        TKsGroupStruct group{};
        EXPECT_TRUE(IsSuccess(ksbGetGroupInformation(Settings, GroupID, &group, Session)));
        return group;
    }

    TKsUserStruct ServerUser(int64_t UserID)
    {
        TKsUserStruct user{};
        EXPECT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &user, UserID, Session)));
        return user;
    }

    TKsStorageAccountStructs ServerAccounts()
    {
        TKsStorageAccountStructs accounts;
        LoadStorageAccounts(Settings, accounts, Session);
        return accounts;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    // The other console's.
    TKsConnectionSettings OtherSettings{};
    int64_t Other = -1;
    int64_t Principal = -1;
    int64_t Compta = -1;
    int64_t Anne = -1;
    TKsStorageAccountStructs TreeAccounts;
    TKsGroupStructs TreeGroups;
};

// The other console makes the account "Secours" compta's default, makes the group "ventes" and
// moves anne into it. This console, its tree not reloaded, changes the group's description and
// anne's full name: the account and the group it did not touch are read back as the other set
// them, and nothing asks about them. The new-user dialog offers "ventes".
TEST_F(NorvexStaleTreeE2E, ADialogKeepsWhatAnotherConsoleSetThatItsTreeDoesNotKnow)
{
    const int64_t secours = KsAddStorageAccount(OtherSettings, Other, "Secours", Server.File("spare"));
    TKsGroupStruct moved{};
    ASSERT_TRUE(IsSuccess(ksbGetGroupInformation(OtherSettings, Compta, &moved, Other)));
    const TKsGroupStruct treeGroup = moved;
    moved.DefaultStorageAccount = secours;
    int64_t id = Compta;
    ASSERT_TRUE(IsSuccess(ksbUpdateGroup(OtherSettings, &moved, &id, Other)));
    const int64_t ventes = KsAddGroup(OtherSettings, Other, "ventes", Principal);
    const TKsUserStruct treeAnne = ServerUser(Anne);
    TKsUserStruct anne = treeAnne;
    anne.GroupID = ventes;
    CopyToCharArray(anne.GroupDomain, "ventes");
    id = Anne;
    ASSERT_TRUE(IsSuccess(ksbUpdateUser(OtherSettings, &anne, &id, Other)));
    const TKsGroupStruct groupBefore = ServerGroup(Compta);
    const TKsUserStruct anneBefore = ServerUser(Anne);

    // The group dialog, opened from the tree's copy over the tree's accounts.
    int64_t shownAccount = -1;
    std::string shownEntry;
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TGroupForm&>(Window);
        shownAccount = form.cmbDefaultAccount->currentData().toLongLong();
        shownEntry = ShownText(form.cmbDefaultAccount->currentText());
        form.lbeGroupDescription->SetText("Service comptable");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    });
    TKsGroupStruct group = treeGroup;
    EXPECT_TRUE(TGroupForm::ExecuteEdit(Settings, TreeAccounts, group, Session));
    EXPECT_EQ(shownAccount, secours);
    EXPECT_EQ(shownEntry.rfind("Secours (", 0), 0u) << shownEntry;
    TKsGroupStruct saved = ServerGroup(Compta);
    EXPECT_STREQ(saved.Description, "Service comptable");
    EXPECT_EQ(+saved.DefaultStorageAccount, secours);
    EXPECT_STREQ(saved.GroupDomain, groupBefore.GroupDomain);
    EXPECT_EQ(+saved.DefaultUserMask, +groupBefore.DefaultUserMask);

    // Built over the tree's accounts alone, the dialog reads the one they lack.
    {
        TGroupForm form(Settings, TreeAccounts, &saved, Session);
        form.show();
        EXPECT_EQ(form.cmbDefaultAccount->count(), 2);
        EXPECT_EQ(form.cmbDefaultAccount->currentData().toLongLong(), secours);
        form.cbReinitRight->setChecked(!form.cbReinitRight->isChecked());
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Saved());
    }
    EXPECT_EQ(+ServerGroup(Compta).DefaultStorageAccount, secours);

    // The user dialog, opened from the tree's copy of anne over the tree's groups.
    std::string shownGroup;
    std::string shownDomain;
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TUserForm&>(Window);
        shownGroup = ShownText(form.cmbParentGroup->currentText());
        shownDomain = ShownText(form.lblGroupExt->text());
        form.lbeFullName->SetText("Anne Martin");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    });
    TKsUserStruct edited = treeAnne;
    EXPECT_TRUE(TUserForm::ExecuteEdit(Settings, edited, TreeGroups, {}, Session));
    EXPECT_EQ(shownDomain, "@ventes");
    EXPECT_NE(shownGroup.find("ventes"), std::string::npos) << shownGroup;
    const TKsUserStruct anneAfter = ServerUser(Anne);
    EXPECT_STREQ(anneAfter.UserFullName, "Anne Martin");
    EXPECT_EQ(+anneAfter.GroupID, ventes);
    EXPECT_STREQ(anneAfter.UserName, anneBefore.UserName);
    EXPECT_STREQ(anneAfter.GroupDomain, anneBefore.GroupDomain);
    EXPECT_EQ(+anneAfter.Rights, +anneBefore.Rights);

    // Built over the tree's groups alone, the dialog reads anne's group they lack.
    {
        TUserForm form(Settings, TreeGroups, &anneAfter, {}, Session);
        form.show();
        EXPECT_EQ(ShownText(form.lblGroupExt->text()), "@ventes");
        EXPECT_EQ(form.cmbParentGroup->count(), static_cast<int>(TreeGroups.size()) + 1);
    }

    // The new-user dialog offers the group made since the tree's load, selected when asked for.
    std::string offered;
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TUserForm&>(Window);
        offered = ShownText(form.lblGroupExt->text());
        form.btnCancel->click();
    });
    EXPECT_FALSE(TUserForm::ExecuteNew(Settings, Session, ventes));
    EXPECT_EQ(offered, "@ventes");
    // Not one question or error box in all of it.
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
}

// A user deleted by the other console: the dialog opened on him says so and tells its caller
// he is gone (the tree drops him); so does a save refused because he went meanwhile.
TEST_F(NorvexStaleTreeE2E, AUserDeletedElsewhereIsSaidGone)
{
    const int64_t bruno = KsAddUser(Settings, Session, "bruno", "bruno pw", Compta);
    const TKsUserStruct treeBruno = ServerUser(bruno);
    ASSERT_TRUE(IsSuccess(ksbDeleteUser(OtherSettings, bruno, Other)));
    bool gone = false;
    TKsUserStruct edited = treeBruno;
    EXPECT_FALSE(TUserForm::ExecuteEdit(Settings, edited, TreeGroups, {}, Session, &gone));
    EXPECT_TRUE(gone);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);

    const int64_t carl = KsAddUser(Settings, Session, "carl", "carl pw", Compta);
    const TKsUserStruct treeCarl = ServerUser(carl);
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TUserForm&>(Window);
        ASSERT_TRUE(IsSuccess(ksbDeleteUser(OtherSettings, carl, Other)));
        form.lbeFullName->SetText("Carl");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        form.btnCancel->click();
    });
    gone = false;
    edited = treeCarl;
    EXPECT_FALSE(TUserForm::ExecuteEdit(Settings, edited, TreeGroups, {}, Session, &gone));
    EXPECT_TRUE(gone);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_NE(Dialogs.Calls()[1].Text.find("supprim\xE9"), std::string::npos) << Dialogs.Calls()[1].Text;

    // A user still there is not gone when his dialog is cancelled.
    AnswerNextModal([](QWidget& Window) { dynamic_cast<TUserForm&>(Window).btnCancel->click(); });
    gone = true;
    edited = ServerUser(Anne);
    EXPECT_FALSE(TUserForm::ExecuteEdit(Settings, edited, TreeGroups, {}, Session, &gone));
    EXPECT_FALSE(gone);
}

// A new account's creation given up on a stopped server (its request held by the server): the
// dialog says it may still be stored. Cancelled, and the server going on, the creation lands;
// "Ajouter stockage" again with the same name and folder is refused naming the account made,
// and so is another name on that folder: one account, as the other console sees too.
TEST_F(NorvexStaleTreeE2E, AGivenUpCreationAndItsRetryMakeOneAccount)
{
    const std::string folder = Server.File("archives");
    const auto fill = [&](TStorageAccountForm& Form, const std::string& Name) {
        Form.show();
        Form.lbeStorageAccountName->SetText(Name);
        Dialogs.AnswerValue(folder);
        QTest::mouseClick(Form.btnManuelAdd, Qt::LeftButton);
    };
    {
        TStorageAccountForm form(Settings, nullptr, Session);
        fill(form, "Archives");
        const size_t before = Dialogs.Calls().size();
        Server.Signal(SIGSTOP);
        const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
        {
            TKsWaitCanceller canceller({}, [this] { return Server.HoldsUnreadBytes(); });
            QTest::mouseClick(form.btnValidate, Qt::LeftButton);
            EXPECT_EQ(canceller.Presses(), 1);
        }
        EXPECT_FALSE(form.Saved());
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        EXPECT_TRUE(Dialogs.Calls().back().Text.ends_with(kAbandonedSaveText)) << Dialogs.Calls().back().Text;
        form.btnCancel->click();
    }
    Server.Signal(SIGCONT);
    ASSERT_TRUE(WaitForGui([&] { return ServerAccounts().size() == 2; }, 30000));
    int64_t made = -1;
    for (const TKsStorageAccountStruct& account : ServerAccounts()) {
        if (account.AccountID != Principal) {
            made = account.AccountID;
        }
    }
    const std::string named = Format("compte de stockage #%d \"Archives\"", made);
    for (const char* name : {"Archives", "Archives bis"}) {
        SCOPED_TRACE(name);
        TStorageAccountForm form(Settings, nullptr, Session);
        fill(form, name);
        const size_t before = Dialogs.Calls().size();
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        ASSERT_EQ(Dialogs.Calls().size(), before + 1);
        const std::string said = Dialogs.Calls().back().Text;
        EXPECT_NE(said.find(named), std::string::npos) << said;
        EXPECT_EQ(said.rfind("Le serveur a refus\xE9 l'enregistrement (code ", 0), 0u) << said;
        form.btnCancel->click();
    }
    TKsStorageAccountStructs seen;
    LoadStorageAccounts(OtherSettings, seen, Other);
    EXPECT_EQ(seen.size(), 2u);
}

// A save whose store is given up on a stopped server says it may still land; the next one,
// given up at its first read, says that the earlier one may still land, never that nothing
// was saved. The server goes on and stores the first; the save after that takes the text the
// server then holds as this dialog's own: no question about another console.
TEST_F(NorvexStaleTreeE2E, AGivenUpSaveIsThisDialogsOwnAfterwards)
{
    const TKsGroupStruct group = ServerGroup(Compta);
    TGroupForm form(Settings, TreeAccounts, &group, Session);
    form.show();
    // Another console's change, asked about between the save's read and its store: the server
    // is stopped there, so that it holds the store.
    TKsGroupStruct theirs = group;
    CopyToCharArray(theirs.Description, "Leur texte");
    int64_t id = Compta;
    ASSERT_TRUE(IsSuccess(ksbUpdateGroup(OtherSettings, &theirs, &id, Other)));
    form.lbeGroupDescription->SetText("Premier texte");
    const std::string question = ConflictQuestion({{"Description", "Leur texte", "Premier texte"}});
    bool stopped = false;
    TKsDialogsBeforeQuestion hooked(Dialogs, question, [&] {
        Server.Signal(SIGSTOP);
        stopped = true;
    });
    const TKsDialogsScope scope(hooked);
    const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
    const std::string unanswered =
        Format("Le serveur de sauvegarde 127.0.0.1:%d ne r\xE9pond pas : attente annul\xE9\x65.\r\n", Server.Port());
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    {
        TKsWaitCanceller canceller({}, [&] { return stopped && Server.HoldsUnreadBytes(); });
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(canceller.Presses(), 1);
    }
    ASSERT_TRUE(stopped);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, question);
    EXPECT_EQ(Dialogs.Calls()[1].Text, unanswered + kAbandonedSaveText);

    // Still stopped: the next save's read is given up.
    {
        TKsWaitCanceller canceller;
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(canceller.Presses(), 1);
    }
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Text, unanswered + kEarlierSaveMayLandText);
    EXPECT_FALSE(form.Saved());

    Server.Signal(SIGCONT);
    ASSERT_TRUE(WaitForGui([&] { return CharArrayToString(ServerGroup(Compta).Description) == "Premier texte"; }, 30000));
    form.lbeGroupDescription->SetText("Second texte");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    EXPECT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_STREQ(ServerGroup(Compta).Description, "Second texte");
}

// Looking at a group's tabs types nothing: Escape closes the dialog without a question (a page
// shown is raised in its stack, which reorders the dialog's fields, not their values).
TEST_F(NorvexStaleTreeE2E, EscapeAfterLookingAtTheTabsAsksNothing)
{
    const TKsGroupStruct group = ServerGroup(Compta);
    TGroupForm form(Settings, TreeAccounts, &group, Session);
    form.show();
    for (QWidget* tab : {form.tsDefaultInherits, form.tsAdvanced, form.tsGeneral, form.tsDefaultInherits}) {
        form.pgGroups->setCurrentWidget(tab);
        QCoreApplication::processEvents();
    }
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(Dialogs.Calls().empty()) << Dialogs.Calls().front().Text;
    EXPECT_FALSE(form.isVisible());
}

} // namespace
