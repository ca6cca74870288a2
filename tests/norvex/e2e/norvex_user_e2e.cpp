// The user dialog against a real server that checks passwords: the rights words its boxes
// store, the password it asks for and the digest a later login sends, the uniqueness of a
// login in its group, the move to another group, the default administrator's warning, and the
// save's reading again of a record another console changed or deleted meanwhile.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UserFormUnit.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksRecordMerge.h"
#include "ksRereadMerge.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksScopeExit.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class NorvexUserE2E : public TKsQtTest {
protected:
    NorvexUserE2E() : Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
        std::filesystem::create_directories(Server.File("storage"));
        TKsStorageAccountStruct account{};
        account.AccountID = -1;
        CopyToCharArray(account.Name, "Principal");
        CopyToCharArray(account.Path, Server.File("storage"));
        int64_t accountId = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateStorageAccount(Settings, &account, &accountId, Session)));
        for (const char* name : {"compta", "atelier"}) {
            TKsGroupStruct group{};
            group.GroupID = -1;
            CopyToCharArray(group.GroupDomain, name);
            CopyToCharArray(group.Description, name);
            group.DefaultStorageAccount = accountId;
            int64_t id = -1;
            ASSERT_TRUE(IsSuccess(ksbUpdateGroup(Settings, &group, &id, Session)));
        }
        ASSERT_GE(LoadGroups(Settings, Groups, Session), 2); // atelier first
        // The first user of the catalog ends the built-in administrator's sessions: an
        // administrator of our own first, and the dialogs work in its session.
        TKsOpenSessionSettings chef;
        ksbInitOpenSessionSettings(&chef, "chef@atelier", "chef pw", -1, 0);
        TKsUserStruct admin{};
        admin.UserID = -1;
        CopyToCharArray(admin.UserName, "chef");
        CopyToCharArray(admin.PasswordHash, chef.PassHash);
        CopyToCharArray(admin.GroupDomain, "atelier");
        admin.GroupID = Groups[0].GroupID;
        admin.Rights = 63;
        int64_t adminId = -1;
        ASSERT_TRUE(IsSuccess(ksbUpdateUser(Settings, &admin, &adminId, Session)));
        ksbGracefullyDisconnectSockets(Settings, Session);
        ASSERT_TRUE(IsSuccess(ksbOpenSession(&Settings, chef, &Session)));
        ASSERT_EQ(LoadGroups(Settings, Groups, Session), 2); // atelier, then compta
    }

    void TearDown() override
    {
        ksbCloseSession(Settings, Session);
        ksbGracefullyDisconnectSockets(Settings, Session);
        TKsQtTest::TearDown();
    }

    // Saves a new user of the group at Index through the dialog, the password given at the
    // prompt; the saved record.
    TKsUserStruct SaveNewUser(const std::string& Login, int Index, const std::string& Password, bool AllBoxes)
    {
        Dialogs.AnswerMessage(TKsMessageAnswer::Ok);
        Dialogs.AnswerValue(Password);
        Dialogs.AnswerValue(Password);
        TUserForm form(Settings, Groups, nullptr, {}, Session);
        form.show();
        form.lbeFullName->SetText("Poste " + Login);
        form.lbeUserName->SetText(Login);
        form.cmbParentGroup->setCurrentIndex(Index);
        for (QCheckBox* box :
             {form.cbCanCreateBackup, form.cbCanModifyBackup, form.cbCanRemoveBackup, form.cbAdminRights,
              form.cbDefaultCanBackup, form.cbDefaultCanClear, form.cbDefaultCanRestore}) {
            box->setChecked(AllBoxes);
        }
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Saved()) << Login;
        EXPECT_GT(+form.User().UserID, 0);
        return form.User();
    }

    TKsUserStruct ServerUser(int64_t UserID)
    {
        TKsUserStruct user{};
        EXPECT_TRUE(IsSuccess(ksbGetUserInformation(Settings, &user, UserID, Session)));
        return user;
    }

    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
    TKsGroupStructs Groups;
};

TEST_F(NorvexUserE2E, SavedUsersKeepTheirRightsAndLogInWithTheirPassword)
{
    // Without a password: the prompt cancelled, or confirmed empty, sends nothing.
    for (const TKsDialogAnswer& prompt :
         {TKsDialogAnswer{TKsMessageAnswer::Cancel, false, ""}, TKsDialogAnswer{TKsMessageAnswer::Ok, true, ""}}) {
        Dialogs.AnswerMessage(TKsMessageAnswer::Ok);
        Dialogs.Answer(prompt);
        TUserForm form(Settings, Groups, nullptr, {}, Session);
        form.show();
        form.lbeUserName->SetText("sanspasse");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        TKsUserStructs users;
        EXPECT_EQ(LoadAllUsers(Settings, users, Session), 1); // the administrator
    }

    const TKsUserStruct all = ServerUser(SaveNewUser("poste1", 1, "secret un", true).UserID);
    EXPECT_EQ(+all.Rights, 63);
    EXPECT_STREQ(all.GroupDomain, "compta");
    EXPECT_STREQ(all.UserFullName, "Poste poste1");
    const TKsUserStruct none = ServerUser(SaveNewUser("poste2", 1, "secret deux", false).UserID);
    EXPECT_EQ(+none.Rights, 899);
    EXPECT_TRUE(KsLogsIn(Settings, "poste1@compta", "secret un"));
    EXPECT_FALSE(KsLogsIn(Settings, "poste1@compta", "secret deux"));

    // An edit without a new password keeps the stored one; with one, the new one logs in.
    TKsUserStruct edited = ServerUser(none.UserID);
    {
        TUserForm form(Settings, Groups, &edited, {}, Session);
        form.show();
        form.cbDefaultCanBackup->setChecked(true);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved());
    }
    EXPECT_EQ(+ServerUser(none.UserID).Rights, 899 & ~128);
    EXPECT_TRUE(KsLogsIn(Settings, "poste2@compta", "secret deux"));
    Dialogs.AnswerValue("nouveau secret");
    Dialogs.AnswerValue("nouveau secret");
    {
        TUserForm form(Settings, Groups, &edited, {}, Session);
        form.show();
        QTest::mouseClick(form.btnAttribNewPassword, Qt::LeftButton);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(form.Saved());
    }
    EXPECT_TRUE(KsLogsIn(Settings, "poste2@compta", "nouveau secret"));
    EXPECT_FALSE(KsLogsIn(Settings, "poste2@compta", "secret deux"));
}

TEST_F(NorvexUserE2E, LoginsAreUniqueInTheirGroupWhateverTheCase)
{
    const TKsUserStruct first = SaveNewUser("Poste1", 1, "secret", true);
    const size_t before = Dialogs.Calls().size();
    TUserForm form(Settings, Groups, nullptr, {}, Session);
    form.show();
    form.lbeUserName->SetText("poste1");
    form.cmbParentGroup->setCurrentIndex(1);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    ASSERT_EQ(Dialogs.Calls().size(), before + 1);
    EXPECT_EQ(Dialogs.Calls().back().Text, "Impossible de continuer car le nom que vous avez choisi (\"poste1\") n'est "
                                           "pas\r\nunique dans le groupe.");

    // The same login in the other group is another login; the user edited does not collide
    // with itself.
    SaveNewUser("poste1", 0, "secret", true);
    TKsUserStruct edited = ServerUser(first.UserID);
    TUserForm self(Settings, Groups, &edited, {}, Session);
    self.show();
    QTest::mouseClick(self.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(self.Saved());
}

// A session the server ended, and no window to open another: the user's figures are said
// unknown, not 0, and a save, which reads the group's members first to keep logins unique,
// says the session is lost and saves nothing.
TEST_F(NorvexUserE2E, ALostSessionIsSaidAndSavesNothing)
{
    const TKsUserStruct user = SaveNewUser("poste1", 0, "pw", false);
    TKsConnectionSettings settings = Settings;
    int64_t ended = -1;
    ASSERT_TRUE(KsOpenSession(settings, "chef@atelier", "chef pw", ended));
    ksbCloseSession(settings, ended);
    const size_t boxes = Dialogs.Calls().size();
    TUserForm form(settings, Groups, &user, {}, ended);
    form.show();
    EXPECT_EQ(ShownText(form.lblFileCount->text()), "Nombre de fichiers stock\xE9s : (Non disponible)");
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_EQ(Dialogs.Calls().back().Text, kLoadSessionLostText);
    form.lbeFullName->SetText("Poste renomme");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    EXPECT_TRUE(form.isVisible());
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 2);
    EXPECT_EQ(Dialogs.Calls().back().Text, kSaveSessionLostText);
    EXPECT_STREQ(ServerUser(user.UserID).UserFullName, "Poste poste1");
    ksbGracefullyDisconnectSockets(settings, ended);
}

// Two consoles edit one user: B's save of the full name, made while A's dialog is open, is
// kept by A's save of the rights; a field both changed takes the last save's; a user deleted
// meanwhile is said, and nothing is made again.
TEST_F(NorvexUserE2E, TwoConsolesKeepEachOthersChanges)
{
    const TKsUserStruct user = ServerUser(SaveNewUser("poste1", 1, "secret", false).UserID);
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "chef@atelier", "chef pw", other));

    TUserForm a(Settings, Groups, &user, {}, Session);
    a.show();
    {
        TUserForm b(Settings, Groups, &user, {}, other);
        b.show();
        b.lbeFullName->SetText("Fran\xC3\xA7oise B");
        QTest::mouseClick(b.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(b.Saved());
    }
    a.cbCanCreateBackup->setChecked(true);
    QTest::mouseClick(a.btnValidate, Qt::LeftButton);
    ASSERT_TRUE(a.Saved());
    TKsUserStruct saved = ServerUser(user.UserID);
    EXPECT_STREQ(saved.UserFullName, "Fran\xC3\xA7oise B");
    EXPECT_EQ(+saved.Rights & 4, 4);
    EXPECT_TRUE(KsLogsIn(Settings, "poste1@compta", "secret"));

    // Both change the full name: the later save asks before it replaces the other's; No saves
    // nothing and keeps the dialog, Yes saves.
    {
        TUserForm c(Settings, Groups, &saved, {}, Session);
        c.show();
        {
            TUserForm d(Settings, Groups, &saved, {}, other);
            d.show();
            d.lbeFullName->SetText("Nom D");
            QTest::mouseClick(d.btnValidate, Qt::LeftButton);
            ASSERT_TRUE(d.Saved());
        }
        c.lbeFullName->SetText("Nom C");
        const size_t asked = Dialogs.Calls().size();
        Dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::mouseClick(c.btnValidate, Qt::LeftButton);
        ASSERT_EQ(Dialogs.Calls().size(), asked + 1);
        EXPECT_EQ(Dialogs.Calls().back().Text, ConflictQuestion({{"Nom complet", "Nom D", "Nom C"}}));
        EXPECT_FALSE(c.Saved());
        EXPECT_STREQ(ServerUser(user.UserID).UserFullName, "Nom D");
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        QTest::mouseClick(c.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(c.Saved());
    }
    saved = ServerUser(user.UserID);
    EXPECT_STREQ(saved.UserFullName, "Nom C");
    EXPECT_EQ(+saved.Rights & 4, 4);

    // Deleted by the other console while the dialog was open: said, nothing made again.
    TUserForm e(Settings, Groups, &saved, {}, Session);
    e.show();
    ASSERT_TRUE(IsSuccess(ksbDeleteUser(Settings, user.UserID, other)));
    const size_t boxes = Dialogs.Calls().size();
    e.lbeFullName->SetText("Nom E");
    QTest::mouseClick(e.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(e.Saved());
    EXPECT_TRUE(e.isVisible());
    ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
    EXPECT_EQ(Dialogs.Calls().back().Text.rfind("Impossible d'enregistrer : l'utilisateur a \xE9t\xE9 supprim\xE9", 0),
              0u)
        << Dialogs.Calls().back().Text;
    TKsUserStructs users;
    EXPECT_EQ(LoadAllUsers(Settings, users, Session), 1); // the administrator
    ksbCloseSession(Settings, other);
    ksbGracefullyDisconnectSockets(Settings, other);
}

// The save of an edit dialog (RereadAndMerge, which the group and storage account dialogs
// share): the record is read again, only the dialog's changes go over what another console
// changed meanwhile, a field both changed is asked about, and a record deleted meanwhile is
// said, as GoneText when given. Nothing is stored by it: the server keeps what the other
// console left.
TEST_F(NorvexUserE2E, ASaveReadsTheRecordAgainAndOnlyItsChangesGoOverIt)
{
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "chef@atelier", "chef pw", other));
    const TScopeExit closeOther([&] {
        ksbCloseSession(Settings, other);
        ksbGracefullyDisconnectSockets(Settings, other);
    });
    // What the other console does between the dialog's read and its save.
    enum class TMeanwhile { Nothing, ClearsARight, RenamesToo, Deletes };
    struct TCase {
        const char* Name;
        TMeanwhile Meanwhile;
        std::string GoneText;
        std::optional<TKsMessageAnswer> Answer; // to the one box, when one is expected
        bool Merged;                            // whether a record to send comes back
        int32_t Rights;                         // of the record to send
        TKsMessageKind Kind;                    // of the one box
        std::string Box;                        // its text, or the start of it; empty: no box
    };
    const std::string gone = "L'utilisateur a \xE9t\xE9 supprim\xE9.";
    const std::string conflict = ConflictQuestion({{"Nom complet", "Nom de l'autre", "Nom du dialogue"}});
    const std::string refused = "Le serveur a refus\xE9 l'enregistrement (code 566)";
    const std::vector<TCase> cases = {
        {"unchanged meanwhile", TMeanwhile::Nothing, "", {}, true, 0x1F, {}, ""},
        {"another field changed meanwhile", TMeanwhile::ClearsARight, "", {}, true, 0x1B, {}, ""},
        {"the same field changed, replaced", TMeanwhile::RenamesToo, "", TKsMessageAnswer::Yes, true, 0x1F,
         TKsMessageKind::Warning, conflict},
        {"the same field changed, kept", TMeanwhile::RenamesToo, "", TKsMessageAnswer::No, false, 0,
         TKsMessageKind::Warning, conflict},
        {"deleted, said as deleted", TMeanwhile::Deletes, gone, TKsMessageAnswer::Ok, false, 0,
         TKsMessageKind::Error, gone},
        {"deleted, said as refused", TMeanwhile::Deletes, "", TKsMessageAnswer::Ok, false, 0, TKsMessageKind::Error,
         refused},
    };
    QWidget parent;
    int number = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t userId =
            KsAddUser(Settings, Session, "poste" + std::to_string(++number), "pw", Groups[0].GroupID);
        ASSERT_GT(userId, 0);
        const TKsUserStruct read = ServerUser(userId);
        TKsUserStruct mine = read;
        CopyToCharArray(mine.UserFullName, "Nom du dialogue");

        TKsUserStruct others = read;
        switch (c.Meanwhile) {
        case TMeanwhile::Nothing:
            break;
        case TMeanwhile::ClearsARight:
            others.Rights = 0x1B;
            break;
        case TMeanwhile::RenamesToo:
            CopyToCharArray(others.UserFullName, "Nom de l'autre");
            break;
        case TMeanwhile::Deletes:
            ASSERT_TRUE(IsSuccess(ksbDeleteUser(Settings, userId, other)));
            break;
        }
        if (c.Meanwhile == TMeanwhile::ClearsARight || c.Meanwhile == TMeanwhile::RenamesToo) {
            int64_t id = userId;
            ASSERT_TRUE(IsSuccess(ksbUpdateUser(Settings, &others, &id, other)));
        }

        if (c.Answer) {
            Dialogs.AnswerMessage(*c.Answer);
        }
        const size_t boxes = Dialogs.Calls().size();
        TKsConnectionSettings settings = Settings;
        int64_t session = Session;
        const std::optional<TKsUserStruct> merged = RereadAndMerge(
            &parent, settings, session, read, mine, UserFields(),
            [userId](const TKsConnectionSettings& Connection, int64_t Current, TKsUserStruct& User) {
                return ksbGetUserInformation(Connection, &User, userId, Current);
            },
            c.GoneText);

        ASSERT_EQ(merged.has_value(), c.Merged);
        if (c.Merged) {
            EXPECT_EQ(+merged->UserID, userId);
            EXPECT_STREQ(merged->UserFullName, "Nom du dialogue");
            EXPECT_EQ(+merged->Rights, c.Rights);
        }
        EXPECT_EQ(session, Session);
        EXPECT_EQ(Dialogs.PendingAnswers(), 0u);
        ASSERT_EQ(Dialogs.Calls().size(), boxes + (c.Box.empty() ? 0 : 1));
        if (!c.Box.empty()) {
            const TKsDialogCall& box = Dialogs.Calls().back();
            EXPECT_EQ(box.Kind, c.Kind);
            EXPECT_EQ(box.Text.rfind(c.Box, 0), 0u) << box.Text;
        }
        if (c.Meanwhile != TMeanwhile::Deletes) {
            // Read, merged and asked about: nothing was stored.
            const TKsUserStruct stored = ServerUser(userId);
            EXPECT_STREQ(stored.UserFullName, others.UserFullName);
            EXPECT_EQ(+stored.Rights, +others.Rights);
        }
    }
}

// The edit dialog opens from the server's record, not the stale copy it is given: a right that
// another console removed since shows removed. Two consoles that change different rights'
// boxes keep both changes without a question, and so do two that changed one box alike.
TEST_F(NorvexUserE2E, TheDialogOpensFromTheServersRecordAndRightsMergeBoxByBox)
{
    const TKsUserStruct stale = ServerUser(SaveNewUser("poste1", 1, "secret", false).UserID);
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "chef@atelier", "chef pw", other));
    // Another console, its dialog opened from the record as the server has it then.
    const auto changeElsewhere = [&](const std::function<void(TUserForm&)>& Change) {
        const TKsUserStruct now = ServerUser(stale.UserID);
        TUserForm b(Settings, Groups, &now, {}, other);
        b.show();
        Change(b);
        // A click by the program: the dialog under test may be modal meanwhile.
        b.btnValidate->click();
        ASSERT_TRUE(b.Saved());
    };
    changeElsewhere([](TUserForm& B) { B.cbCanRemoveBackup->setChecked(true); });
    ASSERT_EQ(+ServerUser(stale.UserID).Rights & 0x10, 0x10);
    changeElsewhere([](TUserForm& B) { B.cbCanRemoveBackup->setChecked(false); });

    // Opened from the tree's copy of before: the box shows what the server has now.
    bool shownRemoved = false;
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TUserForm&>(Window);
        shownRemoved = !form.cbCanRemoveBackup->isChecked();
        // Meanwhile another console gives the right to create backups; this one the right to
        // change them.
        changeElsewhere([](TUserForm& B) { B.cbCanCreateBackup->setChecked(true); });
        form.cbCanModifyBackup->setChecked(true);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    });
    TKsUserStruct copy = stale;
    copy.Rights = stale.Rights | 0x10;
    const size_t boxes = Dialogs.Calls().size();
    EXPECT_TRUE(TUserForm::ExecuteEdit(Settings, copy, Groups, {}, Session));
    EXPECT_TRUE(shownRemoved);
    EXPECT_EQ(Dialogs.Calls().size(), boxes);
    const int32_t rights = ServerUser(stale.UserID).Rights;
    EXPECT_EQ(rights & 0x1C, 0x0C) << rights;

    // One box changed alike on both sides, and another box on each side: no question.
    TKsUserStruct opened = ServerUser(stale.UserID);
    TUserForm a(Settings, Groups, &opened, {}, Session);
    a.show();
    {
        TUserForm b(Settings, Groups, &opened, {}, other);
        b.show();
        b.cbAdminRights->setChecked(true);
        b.cbCanCreateBackup->setChecked(false);
        QTest::mouseClick(b.btnValidate, Qt::LeftButton);
        ASSERT_TRUE(b.Saved());
    }
    a.cbCanCreateBackup->setChecked(false);
    a.cbDefaultCanRestore->setChecked(!a.cbDefaultCanRestore->isChecked());
    QTest::mouseClick(a.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(a.Saved());
    EXPECT_EQ(Dialogs.Calls().size(), boxes);
    const TKsUserStruct both = ServerUser(stale.UserID);
    EXPECT_EQ(+both.Rights & 0x20, 0x20);
    EXPECT_EQ(+both.Rights & 0x04, 0);
    EXPECT_NE(+both.Rights & 0x200, +opened.Rights & 0x200);
    ksbCloseSession(Settings, other);
    ksbGracefullyDisconnectSockets(Settings, other);
}

// A save whose wait on a stopped server is given up while only a read had been sent (the
// group's members) says so: nothing was sent to be stored, and nothing is once the server goes
// on.
TEST_F(NorvexUserE2E, AGivenUpSaveSaysWhatWasSent)
{
    const TKsUserStruct user = ServerUser(SaveNewUser("poste1", 1, "secret", false).UserID);
    TUserForm form(Settings, Groups, &user, {}, Session);
    form.show();
    form.lbeFullName->SetText("Nouveau nom");
    Server.Signal(SIGSTOP);
    const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
    {
        TKsWaitCanceller canceller;
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(canceller.Presses(), 1);
    }
    EXPECT_FALSE(form.Saved());
    ASSERT_FALSE(Dialogs.Calls().empty());
    EXPECT_TRUE(Dialogs.Calls().back().Text.ends_with(kAbandonedReadText)) << Dialogs.Calls().back().Text;
    Server.Signal(SIGCONT);
    EXPECT_EQ(CharArrayToString(ServerUser(user.UserID).UserFullName), CharArrayToString(user.UserFullName));
}

// Chef is the server's only administrator: the dialog says so before it sends a save that
// takes his right, and the server refuses such a change and his deletion with its reason,
// which the console shows with what to do. Once another administrator exists, it goes.
TEST_F(NorvexUserE2E, TheLastAdministratorKeepsHisRight)
{
    TKsUserStructs users;
    ASSERT_EQ(LoadAllUsers(Settings, users, Session), 1);
    const int64_t chefId = users[0].UserID;
    TKsUserStruct chef = ServerUser(chefId);
    {
        TUserForm form(Settings, Groups, &chef, {}, Session);
        form.show();
        form.cbAdminRights->setChecked(false);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        EXPECT_TRUE(form.isVisible());
        ASSERT_EQ(Dialogs.Calls().size(), 1u);
        EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
        EXPECT_EQ(Dialogs.Calls()[0].Text, kLastAdministratorRightText);
    }
    EXPECT_EQ(+ServerUser(chefId).Rights & 0x20, 0x20);

    // Whichever client asks, the server refuses, and says why.
    TKsUserStruct demoted = chef;
    demoted.Rights = 0x1F;
    int64_t id = chefId;
    TKsRequestOutcome outcome = RunSessionRequest(Settings, Session, [&](const TKsConnectionSettings& S, int64_t Id) {
        return ksbUpdateUser(S, &demoted, &id, Id);
    });
    ASSERT_TRUE(outcome.Failed());
    EXPECT_EQ(SaveFailureText(Settings, outcome),
              "Le serveur a refus\xE9 l'enregistrement (code 571) : Le dernier administrateur du serveur ne peut ni "
              "partir, ni perdre ce droit (The last administrator of the server cannot lose the administrator right "
              "or be disabled).\r\nSans administrateur, plus personne ne pourrait "
              "administrer le serveur : donnez d'abord le droit d'administration \xE0 un autre utilisateur.");
    outcome = RunSessionRequest(Settings, Session,
                                [&](const TKsConnectionSettings& S, int64_t Id) { return ksbDeleteUser(S, chefId, Id); });
    ASSERT_TRUE(outcome.Failed());
    EXPECT_EQ(outcome.Result & 0xFFFFu, 571u);
    EXPECT_NE(outcome.Reason.find("The last administrator of the server cannot be deleted."), std::string::npos);
    EXPECT_TRUE(KsLogsIn(Settings, "chef@atelier", "chef pw"));

    // With a second administrator, chef may give up his right.
    SaveNewUser("adjoint", 0, "adjoint pw", true);
    TUserForm form(Settings, Groups, &chef, {}, Session);
    form.show();
    form.cbAdminRights->setChecked(false);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.Saved());
    EXPECT_EQ(+ServerUser(chefId).Rights & 0x20, 0);
}

// Escape closes a dialog nobody changed at once; after a change (or a new password given) it
// asks first, and No keeps the dialog with what was typed.
TEST_F(NorvexUserE2E, EscapeAsksBeforeThrowingAwayWhatWasTyped)
{
    const TKsUserStruct user = ServerUser(SaveNewUser("poste1", 1, "secret", false).UserID);
    const size_t before = Dialogs.Calls().size();
    {
        TUserForm form(Settings, Groups, &user, {}, Session);
        form.show();
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(Dialogs.Calls().size(), before);
    }
    const std::function<void(TUserForm&)> changes[] = {
        [](TUserForm& Form) { Form.lbeFullName->SetText("Autre nom"); },
        [](TUserForm& Form) { Form.cbCanRemoveBackup->setChecked(!Form.cbCanRemoveBackup->isChecked()); },
        [this](TUserForm& Form) {
            Dialogs.AnswerValue("nouveau");
            Dialogs.AnswerValue("nouveau");
            QTest::mouseClick(Form.btnAttribNewPassword, Qt::LeftButton);
        },
    };
    for (const auto& change : changes) {
        TUserForm form(Settings, Groups, &user, {}, Session);
        form.show();
        change(form);
        const size_t asked = Dialogs.Calls().size();
        Dialogs.AnswerMessage(TKsMessageAnswer::No);
        QTest::keyClick(&form, Qt::Key_Escape);
        ASSERT_EQ(Dialogs.Calls().size(), asked + 1);
        EXPECT_EQ(Dialogs.Calls().back().Text, kDiscardChangesText);
        EXPECT_TRUE(form.isVisible());
        Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
        EXPECT_FALSE(form.Saved());
    }
    EXPECT_STREQ(ServerUser(user.UserID).UserFullName, "Poste poste1");
    EXPECT_TRUE(KsLogsIn(Settings, "poste1@compta", "secret"));
}

TEST_F(NorvexUserE2E, MovingAUserToAnotherGroupAsksFirst)
{
    TKsUserStruct user = ServerUser(SaveNewUser("poste1", 1, "secret", true).UserID);
    for (const TKsMessageAnswer answer : {TKsMessageAnswer::No, TKsMessageAnswer::Yes}) {
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        dialogs.AnswerMessage(answer);
        TUserForm form(Settings, Groups, &user, {}, Session);
        form.show();
        form.cmbParentGroup->setCurrentIndex(0);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_EQ(dialogs.Calls().size(), 1u);
        EXPECT_EQ(dialogs.Calls()[0].Text.rfind("Attention, vous avez modifi\xE9 le groupe parent", 0), 0u);
        EXPECT_EQ(form.Saved(), answer == TKsMessageAnswer::Yes);
    }
    EXPECT_STREQ(ServerUser(user.UserID).GroupDomain, "atelier");
    EXPECT_TRUE(KsLogsIn(Settings, "poste1@atelier", "secret"));
}

TEST_F(NorvexUserE2E, DefaultAdministratorWithoutAdministrationRightsAsksFirst)
{
    TKsGroupStruct norvex{};
    norvex.GroupID = -1;
    CopyToCharArray(norvex.GroupDomain, "norvex");
    norvex.DefaultStorageAccount = Groups[0].DefaultStorageAccount;
    int64_t id = -1;
    ASSERT_TRUE(IsSuccess(ksbUpdateGroup(Settings, &norvex, &id, Session)));
    ASSERT_EQ(LoadGroups(Settings, Groups, Session), 3);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    TUserForm form(Settings, Groups, nullptr, {}, Session);
    form.show();
    form.lbeUserName->SetText("root");
    form.cmbParentGroup->setCurrentIndex(2);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    TKsUserStructs users;
    EXPECT_EQ(LoadAllUsers(Settings, users, Session), 1); // the administrator
}

} // namespace
