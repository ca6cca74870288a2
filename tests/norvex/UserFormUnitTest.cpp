/*
 * Checks the user dialog, from its helper functions to complete saves. The helpers come first: the
 * login proposed from a full name, the keys the login field takes, the rights word behind the
 * check boxes, and the password digest. The form tests then use two servers: a closed port, where
 * each request fails, and a scripted peer on the loopback that answers with empty counts and
 * refuses each user update. Questions and errors go to recording dialogs, so the tests queue the
 * answers first, act on the widgets, and then check the calls by index.
 */
#include <gtest/gtest.h>

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "UserFormUnit.h"
#include "ksClock.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksScriptedPeer.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksUserRecords.h"
#include "profilestore.h"

namespace {

TKsGroupStruct MakeGroup(int64_t ID, const std::string& Domain, const std::string& Description)
{
    // The braces zero the record, so the fields not copied here stay 0 or empty.
    TKsGroupStruct group{};
    group.GroupID = ID;
    CopyToCharArray(group.GroupDomain, Domain);
    CopyToCharArray(group.Description, Description);
    return group;
}

// With several words the login is the first character of the first word followed by the other
// words joined: "Poste Accueil Nord" gives p + accueil + nord. A single word is kept whole, and
// blanks at the ends or doubled inside do not count. In the expected texts \x64 and \x66 are plain
// d and f: written as letters they would be read as more digits of the hex escape before them.
TEST(UserLoginTest, ProposalFromTheFullName)
{
    struct TCase {
        const char* FullName;
        const char* Login;
    };
    const TCase cases[] = {
        {"Ab Cd Ef", "acdef"},
        {"Abc", "abc"},
        {"Poste Accueil Nord", "paccueilnord"},
        {"  Jean  ", "jean"},
        {"", ""},
        {"Jean  Paul Dupont", "jpauldupont"},
        // Only ASCII letters are lowered; the first character is a whole one, read from either
        // encoding, and the login is UTF-8.
        {"\xC9lise Dupont", "\xC3\x89\x64upont"},
        {"\xC3\x89lise Fran\xC3\xA7ois", "\xC3\x89\x66ran\xC3\xA7ois"},
        {"Fran\xC3\xA7ois", "fran\xC3\xA7ois"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(MakeLoginFromFullName(c.FullName), c.Login) << c.FullName;
    }
}

// The backspace character is among the accepted keys. "@" is refused: the form shows the group's
// domain after an "@" in a label of its own.
TEST(UserLoginTest, KeysOfTheLoginField)
{
    // What the proposal from a full name holds can be typed: accented letters and blanks too.
    for (const char32_t key : std::u32string(U"0123456789:!#$%&*,-._~azAZ\b \u00E9\u00E7\u00C9")) {
        EXPECT_TRUE(IsLoginKeyAccepted(key)) << static_cast<uint32_t>(key);
    }
    for (const char32_t key : std::u32string(U"/@\"'()+;<=>?[\\]^`{|}\u20AC")) {
        EXPECT_FALSE(IsLoginKeyAccepted(key)) << static_cast<uint32_t>(key);
    }
}

// Bits 1 and 2 are set in each word built here. Create, modify, remove and admin add 4, 8, 16 and
// 32 when ticked. The three default rights work the other way round: 128, 256 and 512 are set when
// backup, clear and restore are not ticked. So no box gives 3 + 128 + 256 + 512 = 899, all boxes
// give 3 + 4 + 8 + 16 + 32 = 63, and default backup alone gives 899 - 128 = 771.
TEST(UserRightsTest, WordOfTheBoxesAndBack)
{
    const TKsUserRightBoxes all{true, true, true, true, true, true, true};
    const TKsUserRightBoxes none{false, false, false, false, false, false, false};
    struct TCase {
        TKsUserRightBoxes Boxes;
        uint32_t Rights;
    };
    // Takes a pointer to member, so that each case names the one box it ticks and the others stay
    // off.
    auto alone = [&none](bool TKsUserRightBoxes::*Box) {
        TKsUserRightBoxes boxes = none;
        boxes.*Box = true;
        return boxes;
    };
    const TCase cases[] = {
        {all, 63},
        {none, 899},
        {alone(&TKsUserRightBoxes::CanCreateBackup), 903},
        {alone(&TKsUserRightBoxes::CanModifyBackup), 907},
        {alone(&TKsUserRightBoxes::CanRemoveBackup), 915},
        {alone(&TKsUserRightBoxes::AdminRights), 931},
        {alone(&TKsUserRightBoxes::DefaultCanBackup), 771},
        {alone(&TKsUserRightBoxes::DefaultCanClear), 643},
        {alone(&TKsUserRightBoxes::DefaultCanRestore), 387},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(BuildUserRights(c.Boxes), c.Rights);
        // The way back is checked on the same table, so a bit changed in only one of the two
        // functions fails here.
        EXPECT_EQ(UserRightBoxes(c.Rights), c.Boxes) << c.Rights;
    }
    // Bits the dialog does not own do not change what the boxes show.
    EXPECT_EQ(UserRightBoxes(63u | (1u << 6) | (1u << 20)), all);
}

TEST(UserPasswordTest, DigestIsWhatALoginSends)
{
    // The buffer is zeroed and one byte longer than the 254 offered to the hash, so the result is
    // terminated and can be compared as a string. 12 is the length of the password without its
    // final zero.
    char expected[255] = {};
    ASSERT_EQ(ksbHashObject("mot de passe", 12, expected, 254), 1);
    EXPECT_EQ(UserPasswordDigest("mot de passe"), expected);
    EXPECT_NE(UserPasswordDigest("mot de passe"), UserPasswordDigest("Mot de passe"));
}

class UserFormTest : public TKsQtTest {
protected:
    UserFormTest() : Scope(Dialogs) {}

    // Group 8 is the second of Groups, so the form should select index 1. The rights word 3 + 4 +
    // 32 + 256 reads as create and admin ticked, modify and remove not, and default clear off,
    // because 256 is one of the inverted bits.
    TKsUserStruct EditedUser() const
    {
        TKsUserStruct user = MakeUser(41, "poste1", "atelier");
        CopyToCharArray(user.UserFullName, "Poste un");
        user.GroupID = 8;
        user.Rights = 3 | 4 | 32 | 256;
        return user;
    }

    bool TabShown(const TUserForm& Form, QWidget* Page) const
    {
        return Form.pgUsers->isTabVisible(Form.pgUsers->indexOf(Page));
    }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Closed = ClosedPortSettings();
    // A server whose groups have no members, and which refuses every user sent as one that
    // already exists.
    TKsScriptedPeer NoMembers{[](const TKsPeerRequest& Request) {
        // Requests are told apart by a word in their status line; whatever is not a user update
        // gets a count of 0, which is enough for the checks made before a save.
        if (Request.StatusLine.find("UpdateUser") != std::string::npos) {
            return TKsPeerReply::Error(575, "Object already exists.");
        }
        TKsMessage message;
        TKsStackBase::AddIntegerProperty(message, "Count", 0);
        return TKsPeerReply::Response(std::vector<TKsMessagePart>(message.Parts.begin(), message.Parts.end()));
    }};
    // Reads the port of NoMembers while the fixture is being built, so it must stay declared after
    // it.
    TKsConnectionSettings Answering = KsLoopbackSettings(NoMembers.Port());
    TKsGroupStructs Groups{MakeGroup(3, "compta", "Comptabilit\xE9"), MakeGroup(8, "atelier", "Atelier")};
};

// A null user opens the form for a new one. The first group of the list is selected, and the label
// beside the login follows the selection at once.
TEST_F(UserFormTest, NewUserShowsTheGeneralPagesOnly)
{
    TUserForm form(Closed, Groups, nullptr, {}, 7);
    form.show();
    EXPECT_EQ(form.pgUsers->currentWidget(), form.tsGeneral);
    for (QWidget* hidden : {form.tsStats, form.tsPassword, form.tsBrowseBackups, form.tsAdvanced}) {
        EXPECT_FALSE(TabShown(form, hidden)) << hidden->objectName().toStdString();
    }
    EXPECT_TRUE(TabShown(form, form.tsRights));
    EXPECT_TRUE(form.AutoLogin());
    ASSERT_EQ(form.cmbParentGroup->count(), 2);
    EXPECT_EQ(ShownText(form.cmbParentGroup->itemText(0)), "Comptabilit\xE9 (compta)");
    EXPECT_EQ(form.lblGroupExt->text(), QStringLiteral("@compta"));
    form.cmbParentGroup->setCurrentIndex(1);
    EXPECT_EQ(form.lblGroupExt->text(), QStringLiteral("@atelier"));
    EXPECT_EQ(form.lbeUserName->maxLength(), 31);
    // The default boxes must survive being turned into a word and back; the form starts from a
    // mix, with admin off and default restore on.
    EXPECT_EQ(UserRightBoxes(BuildUserRights({})), TKsUserRightBoxes{});
    EXPECT_FALSE(form.cbAdminRights->isChecked());
    EXPECT_TRUE(form.cbDefaultCanRestore->isChecked());
}

// A user whose group the list lacks (another console moved him into a group made since), the
// server out of reach: his group is shown by the domain his record holds, never as another.
TEST_F(UserFormTest, AGroupTheListLacksIsShownByItsDomain)
{
    TKsUserStruct user = EditedUser();
    user.GroupID = 99;
    CopyToCharArray(user.GroupDomain, "ventes");
    TUserForm form(Closed, Groups, &user, {}, 7);
    form.show();
    // The missing group becomes one more entry at the end of the list and is selected there. The
    // indexes of the known groups do not move.
    EXPECT_EQ(form.cmbParentGroup->count(), static_cast<int>(Groups.size()) + 1);
    EXPECT_EQ(form.cmbParentGroup->currentIndex(), static_cast<int>(Groups.size()));
    EXPECT_EQ(form.lblGroupExt->text(), QStringLiteral("@ventes"));
}

// For an existing user the form asks the server for his figures when it opens. With the port
// closed that fails, and a single error box covers both figures.
TEST_F(UserFormTest, EditShowsTheUser)
{
    const TKsUserStruct user = EditedUser();
    TUserForm form(Closed, Groups, &user, {}, 7);
    form.show();
    for (QWidget* shown : {form.tsStats, form.tsPassword, form.tsAdvanced, form.tsRights}) {
        EXPECT_TRUE(TabShown(form, shown)) << shown->objectName().toStdString();
    }
    EXPECT_FALSE(TabShown(form, form.tsBrowseBackups));
    // The login of an existing user is not tied to his full name, so the proposals are off from
    // the start.
    EXPECT_FALSE(form.AutoLogin());
    EXPECT_EQ(form.lbeUserName->Text(), "poste1");
    EXPECT_EQ(form.lbeFullName->Text(), "Poste un");
    EXPECT_EQ(form.cmbParentGroup->currentIndex(), 1);
    EXPECT_EQ(ShownText(form.cmbParentGroup->itemText(1)), "Atelier (@atelier)");
    EXPECT_EQ(form.lblGroupExt->text(), QStringLiteral("@atelier"));
    EXPECT_EQ(form.lblObjectID->text(), QStringLiteral("L'objet porte l'idenfiant #41."));
    // These states come from the rights word of EditedUser; default clear is off because its bit
    // is set.
    EXPECT_TRUE(form.cbCanCreateBackup->isChecked());
    EXPECT_FALSE(form.cbCanModifyBackup->isChecked());
    EXPECT_TRUE(form.cbAdminRights->isChecked());
    EXPECT_TRUE(form.cbDefaultCanBackup->isChecked());
    EXPECT_FALSE(form.cbDefaultCanClear->isChecked());
    // Nothing answers here: the figures are said unknown, not 0, and the box says why.
    EXPECT_EQ(ShownText(form.lblFileCount->text()), "Nombre de fichiers stock\xE9s : (Non disponible)");
    EXPECT_EQ(ShownText(form.lblSize->text()), "Volume occup\xE9 : (Non disponible)");
    EXPECT_TRUE(form.gbServerOccupation->isVisibleTo(form.tsStats));
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[0].Text)) << Dialogs.Calls()[0].Text;

    // A full-name change of an existing user proposes nothing.
    form.lbeFullName->SetText("Autre nom");
    EXPECT_EQ(form.lbeUserName->Text(), "poste1");
}

TEST_F(UserFormTest, LoginFollowsTheFullNameUntilTyped)
{
    TUserForm form(Closed, Groups, nullptr, {}, 7);
    form.show();
    // The text goes in key by key, and the proposal is worked out again as the full name grows.
    TypeText(*form.lbeFullName, QStringLiteral("Poste Accueil Nord"));
    EXPECT_EQ(form.lbeUserName->Text(), "paccueilnord");

    // One key stops the proposals; the filter drops "/" and keeps "0", ":", accents and
    // blanks, which go out as UTF-8.
    TypeText(*form.lbeUserName, QString::fromUtf8("0/: \xC3\xA9\xC3\xA7"));
    EXPECT_FALSE(form.AutoLogin());
    EXPECT_EQ(form.lbeUserName->Text(), "paccueilnord0: \xC3\xA9\xC3\xA7");
    TypeText(*form.lbeFullName, QStringLiteral("x"));
    EXPECT_EQ(form.lbeUserName->Text(), "paccueilnord0: \xC3\xA9\xC3\xA7");

    // Both fields emptied: the next full name is proposed again.
    form.lbeUserName->clear();
    form.lbeFullName->clear();
    EXPECT_TRUE(form.AutoLogin());
    TypeText(*form.lbeFullName, QStringLiteral("Jean Dupont"));
    EXPECT_EQ(form.lbeUserName->Text(), "jdupont");

    // The proposal from an accented full name is what typing it would give.
    form.lbeUserName->clear();
    form.lbeFullName->clear();
    // The first letter arrives as a whole character, so the proposal keeps it in both its bytes;
    // it also stays a capital, since only ASCII letters are lowered.
    TypeText(*form.lbeFullName, QString::fromUtf8("\xC3\x89lise Fran\xC3\xA7ois"));
    EXPECT_EQ(form.lbeUserName->Text(), "\xC3\x89\x66ran\xC3\xA7ois");
}

// A new user without a password: the notice, then the masked prompt; a cancelled notice, a
// cancelled prompt or an empty password refuse the save before anything is sent.
TEST_F(UserFormTest, NewUserNeedsAPassword)
{
    struct TCase {
        std::vector<TKsDialogAnswer> Answers;
        bool Refused; // the no-password error shown
    };
    // The answers are used in order: the notice, then the prompt. In the second case the cancelled
    // prompt still carries x, which must not be taken as a password. In the last one an empty
    // password is refused without asking for a confirmation.
    const std::vector<TCase> cases = {
        {{{TKsMessageAnswer::Cancel, true, ""}}, false},
        {{{TKsMessageAnswer::Ok, true, ""}, {TKsMessageAnswer::Cancel, false, "x"}}, true},
        {{{TKsMessageAnswer::Ok, true, ""}, {TKsMessageAnswer::Ok, true, ""}}, true},
    };
    for (const TCase& c : cases) {
        // Hides the fixture's recorder during each case, so the count of four calls further down
        // starts from zero.
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        for (const TKsDialogAnswer& answer : c.Answers) {
            dialogs.Answer(answer);
        }
        // The server has to answer here: with one out of reach the save would stop before the
        // password is asked for.
        TUserForm form(Answering, Groups, nullptr, {}, 7);
        form.show();
        form.lbeUserName->SetText("poste2");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Saved());
        EXPECT_TRUE(form.isVisible());
        const auto& calls = dialogs.Calls();
        // Each queued answer matches one call, plus one for the error where there is one: 1, 3 and
        // 3 calls.
        ASSERT_EQ(calls.size(), c.Answers.size() + (c.Refused ? 1 : 0));
        EXPECT_EQ(calls[0].Kind, TKsMessageKind::Information);
        EXPECT_EQ(calls[0].Buttons, TKsMessageButtons::OkCancel);
        if (c.Answers.size() > 1) {
            EXPECT_EQ(calls[1].Request, TKsDialogRequest::InputBox);
            EXPECT_TRUE(calls[1].Masked);
            EXPECT_EQ(calls[1].Text, "Nouveau mot de passe: ");
        }
        if (c.Refused) {
            EXPECT_EQ(calls.back().Text, "Impossible de continuer car aucun mot de passe n'a \xE9t\xE9 "
                                         "sp\xE9\x63ifi\xE9 pour l'utilisateur.");
        }
    }

    // With a password the request goes out, and the server's refusal is said.
    Dialogs.AnswerMessage(TKsMessageAnswer::Ok);
    Dialogs.AnswerValue("secret");
    Dialogs.AnswerValue("secret");
    {
        TUserForm form(Answering, Groups, nullptr, {}, 7);
        form.show();
        form.lbeUserName->SetText("poste2");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(form.NewPassword(), "secret");
        ASSERT_EQ(Dialogs.Calls().size(), 4u);
        EXPECT_EQ(Dialogs.Calls()[2].Text, "Confirmez le nouveau mot de passe: ");
        EXPECT_EQ(Dialogs.Calls()[3].Text,
                  "Le serveur a refus\xE9 l'enregistrement (code 575) : Cet objet existe d\xE9j\xE0 (Object already "
                  "exists).\r\nUn objet de ce nom existe d\xE9j\xE0 sur le serveur : choisissez un autre nom.");
    }

    // A server that cannot be reached leaves the login's uniqueness unknown: said before any
    // question, and nothing is sent.
    TUserForm form(Closed, Groups, nullptr, {}, 7);
    form.show();
    form.lbeUserName->SetText("poste2");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_FALSE(form.Saved());
    // The recorder still holds the four calls of the save above, so exactly one more, the error,
    // is expected.
    ASSERT_EQ(Dialogs.Calls().size(), 5u);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[4].Text)) << Dialogs.Calls()[4].Text;
}

// Saving this login without admin rights opens a warning before anything else, and No ends the
// save there, with a single call. With the rights ticked the first call is another one, since a
// new user still lacks a password.
TEST_F(UserFormTest, DefaultAdministratorWithoutAdministrationRightsAsksFirst)
{
    const TKsGroupStructs groups{MakeGroup(2, "NORVEX", "Administrateurs")};
    for (const bool admin : {false, true}) {
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        dialogs.AnswerMessage(TKsMessageAnswer::No);
        TUserForm form(Answering, groups, nullptr, {}, 7);
        form.show();
        form.lbeUserName->SetText("Root");
        form.cbAdminRights->setChecked(admin);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        ASSERT_FALSE(dialogs.Calls().empty());
        EXPECT_EQ(dialogs.Calls()[0].Kind == TKsMessageKind::Warning, !admin);
        if (!admin) {
            EXPECT_EQ(dialogs.Calls().size(), 1u);
            // rfind with position 0 can match only at the start, so this compares the beginning of
            // the message and leaves the rest free.
            EXPECT_EQ(dialogs.Calls()[0].Text.rfind("Le login habituellement utilis\xE9 pour administrer", 0), 0u);
        }
    }
}

// A button press makes up to three calls: the prompt, its confirmation, and a closing message. The
// password stays in the form, and the message says that it takes effect when the dialog is
// validated.
TEST_F(UserFormTest, PasswordButtonKeepsThePasswordForTheSave)
{
    const TKsUserStruct user = EditedUser();
    TUserForm form(Closed, Groups, &user, {}, 7);
    form.show();
    // Opening the form has already recorded an error, so the indexes below are counted from here.
    const size_t opened = Dialogs.Calls().size(); // the figures that could not be read
    // Typed twice, blind both times.
    Dialogs.AnswerValue("first");
    Dialogs.AnswerValue("first");
    QTest::mouseClick(form.btnAttribNewPassword, Qt::LeftButton);
    EXPECT_EQ(form.NewPassword(), "first");
    ASSERT_EQ(Dialogs.Calls().size(), opened + 3);
    EXPECT_TRUE(Dialogs.Calls()[opened + 1].Masked);
    EXPECT_EQ(Dialogs.Calls()[opened + 1].Text, "Confirmez le nouveau mot de passe: ");
    EXPECT_EQ(Dialogs.Calls()[opened + 2].Text,
              "Le mot de passe sera mis \xE0 jour \xE0 la validation de ce dialogue.");
    // A cancelled prompt keeps the password typed before; the next prompt starts from it.
    Dialogs.Answer({TKsMessageAnswer::Cancel, false, "other"});
    QTest::mouseClick(form.btnAttribNewPassword, Qt::LeftButton);
    EXPECT_EQ(form.NewPassword(), "first");
    // One call more and not two: a cancelled prompt asks for no confirmation. Its Value is the
    // password kept from before, not the "other" that came with the cancel.
    ASSERT_EQ(Dialogs.Calls().size(), opened + 4);
    EXPECT_EQ(Dialogs.Calls()[opened + 3].Value, "first");
    // A confirmation that differs is said and keeps the password typed before.
    Dialogs.AnswerValue("second");
    Dialogs.AnswerValue("secnod");
    QTest::mouseClick(form.btnAttribNewPassword, Qt::LeftButton);
    EXPECT_EQ(form.NewPassword(), "first");
    // Prompt, confirmation and error make three more calls, from opened + 4 to opened + 6.
    ASSERT_EQ(Dialogs.Calls().size(), opened + 7);
    EXPECT_EQ(Dialogs.Calls()[opened + 6].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[opened + 6].Text, "Le mot de passe et sa confirmation ne sont pas identiques.");
}

// The chart counts the edited user's operations only, per day.
TEST_F(UserFormTest, ChartShowsTheUsersOwnOperations)
{
    const TKsUserStruct user = EditedUser();
    const int64_t day = DateTimeToLocalSeconds(EncodeDateTime({2024, 3, 4, 10, 0, 0, 0}));
    // Three of the four operations belong to user 41: two on the same day an hour apart and one
    // the day before. The one of user 99 must be left out.
    TKsActionsHistoryStructs history(4);
    const int64_t owners[] = {41, 41, 99, 41};
    const int64_t starts[] = {day + 3600, day, day, day - 86400};
    for (size_t i = 0; i < history.size(); ++i) {
        history[i].UserID = owners[i];
        history[i].StartDate = starts[i];
        history[i].EndDate = starts[i] + 60;
        history[i].Updated = 5;
    }
    TUserForm form(Closed, Groups, &user, history, 7);
    form.show();
    // Adds up the points of all series, so the result does not depend on how the chart spreads
    // them over days and lines. The cast requires each series in the chart to be a QLineSeries.
    auto totals = [&form] {
        double sum = 0;
        for (QAbstractSeries* series : form.ServerStatsChart->chart()->series()) {
            for (const QPointF& point : static_cast<QLineSeries*>(series)->points()) {
                sum += point.y();
            }
        }
        return sum;
    };
    // The first view counts operations, 3 for this user. The third one adds up their Updated
    // figures, 3 * 5 = 15; counting the other user's operation would give 4 and 20.
    EXPECT_EQ(totals(), 3.0);
    form.cmbStatsViewMode->setCurrentIndex(2);
    EXPECT_EQ(totals(), 15.0);
}

// The edit dialog opens from the user as the server has it now; Escape cancels it. A server
// that cannot be reached opens no dialog and says why.
TEST_F(UserFormTest, EscapeCancels)
{
    const TKsUserStruct user = EditedUser();
    // Captures the user by value, so the peer answers from its own copy. The request for the user
    // gets the full record and the others a count of 0.
    TKsScriptedPeer server{[user](const TKsPeerRequest& Request) {
        TKsMessage message;
        if (Request.StatusLine.find("GetUserInfos") != std::string::npos) {
            TKsGatewayStack::EncodeUserStruct(user, message, -1);
        } else {
            TKsStackBase::AddIntegerProperty(message, "Count", 0);
        }
        return TKsPeerReply::Response(std::vector<TKsMessagePart>(message.Parts.begin(), message.Parts.end()));
    }};
    TKsUserStruct edited = user;
    // Registered before the call, which returns only when the dialog is closed.
    AnswerNextModal([](QWidget& Window) { QTest::keyClick(&Window, Qt::Key_Escape); });
    EXPECT_FALSE(TUserForm::ExecuteEdit(KsLoopbackSettings(server.Port()), edited, Groups, {}, 7));
    // Compares the whole record byte by byte, so a change in any field would show.
    EXPECT_EQ(std::memcmp(&edited, &user, sizeof(user)), 0);

    // No modal answer is registered this time: no dialog should open, and the error goes to the
    // recorder.
    EXPECT_FALSE(TUserForm::ExecuteEdit(Closed, edited, Groups, {}, 7));
    ASSERT_FALSE(Dialogs.Calls().empty());
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls().back().Text)) << Dialogs.Calls().back().Text;
    EXPECT_EQ(std::memcmp(&edited, &user, sizeof(user)), 0);
}

} // namespace
