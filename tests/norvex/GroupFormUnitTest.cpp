#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "GroupFormUnit.h"
#include "ksDialogs.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksText.h"
#include "ksTextEdit.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

TKsStorageAccountStruct MakeAccount(int64_t ID, const std::string& Name, const std::string& Location)
{
    TKsStorageAccountStruct account{};
    account.AccountID = ID;
    CopyToCharArray(account.Name, Name);
    CopyToCharArray(account.DisplayLocation, Location);
    return account;
}

TEST(GroupMaskTest, EachBoxOwnsOneBit)
{
    struct TCase {
        bool Backup, Restore, Reinit;
        uint32_t Mask;
    };
    const TCase cases[] = {
        {true, true, true, 14},  {false, false, false, 0}, {true, false, false, 8},
        {false, true, false, 4}, {false, false, true, 2},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(BuildGroupUserMask(c.Backup, c.Restore, c.Reinit), c.Mask) << c.Backup << c.Restore << c.Reinit;
    }
}

class GroupFormTest : public TKsQtTest {
protected:
    GroupFormTest() : Scope(Dialogs) {}

    // The boxes of one kind that the dialog showed, in order.
    std::vector<TKsDialogCall> Boxes(TKsMessageKind Kind) const
    {
        std::vector<TKsDialogCall> boxes;
        for (const TKsDialogCall& call : Dialogs.Calls()) {
            if (call.Request == TKsDialogRequest::MessageBox && call.Kind == Kind) {
                boxes.push_back(call);
            }
        }
        return boxes;
    }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Closed = ClosedPortSettings();
    TKsStorageAccountStructs Accounts{MakeAccount(4, "Principal", "/srv/a/"), MakeAccount(9, "Second", "/srv/b/")};
};

TEST_F(GroupFormTest, NewGroupStartsFromTheDesignValues)
{
    TGroupForm form(Closed, Accounts, nullptr, 7);
    form.show();
    EXPECT_EQ(form.pgGroups->currentWidget(), form.tsGeneral);
    EXPECT_FALSE(form.pgGroups->isTabVisible(form.pgGroups->indexOf(form.tsAdvanced)));
    EXPECT_TRUE(form.pgGroups->isTabVisible(form.pgGroups->indexOf(form.tsDefaultInherits)));
    EXPECT_EQ(form.lbeGroupDescription->Text(), "Nouveau groupe");
    EXPECT_EQ(form.lbeGroupDescription->maxLength(), 127);
    EXPECT_EQ(form.lbeGroupDomain->maxLength(), 31);
    EXPECT_EQ(+form.Group().GroupID, -1);
    for (QCheckBox* box : {form.cbBackupRight, form.cbRestoreRight, form.cbReinitRight}) {
        EXPECT_TRUE(box->isChecked()) << box->objectName().toStdString();
    }
    ASSERT_EQ(form.cmbDefaultAccount->count(), 2);
    EXPECT_EQ(form.cmbDefaultAccount->itemText(1), QStringLiteral("Second (/srv/b/)"));
    EXPECT_EQ(form.cmbDefaultAccount->currentIndex(), 0);
}

TEST_F(GroupFormTest, EditShowsTheRecord)
{
    struct TCase {
        int32_t Mask;
        int64_t Account;
        int Selected; // the entry shown: the account's, else one added for it
    };
    // Account 77 is not in the list, and the server cannot be asked: it is shown by its number,
    // never as another account that a save would then store.
    const TCase cases[] = {{8, 9, 1}, {6, 4, 0}, {0, 77, 2}};
    for (const TCase& c : cases) {
        TKsGroupStruct group{};
        group.GroupID = 31;
        CopyToCharArray(group.GroupDomain, "compta");
        CopyToCharArray(group.Description, "Comptabilit\xE9");
        group.DefaultStorageAccount = c.Account;
        group.DefaultUserMask = c.Mask;
        TGroupForm form(Closed, Accounts, &group, 7);
        form.show();
        EXPECT_TRUE(form.pgGroups->isTabVisible(form.pgGroups->indexOf(form.tsAdvanced)));
        EXPECT_EQ(form.lbeGroupDomain->Text(), "compta");
        EXPECT_EQ(form.lbeGroupDescription->Text(), "Comptabilit\xE9");
        EXPECT_EQ(form.lblServerIdentifierValue->text(), QStringLiteral("L'objet porte l'idenfiant #31."));
        EXPECT_EQ(form.cbBackupRight->isChecked(), (c.Mask & 8) != 0) << c.Mask;
        EXPECT_EQ(form.cbRestoreRight->isChecked(), (c.Mask & 4) != 0) << c.Mask;
        EXPECT_EQ(form.cbReinitRight->isChecked(), (c.Mask & 2) != 0) << c.Mask;
        EXPECT_EQ(form.cmbDefaultAccount->currentIndex(), c.Selected) << c.Account;
        EXPECT_EQ(form.cmbDefaultAccount->currentData().toLongLong(), c.Account);
        if (c.Selected == 2) {
            EXPECT_EQ(form.cmbDefaultAccount->currentText(), QStringLiteral("Compte de stockage #77 (non lu)"));
        }
    }
}

// Refusals before anything is sent: the error, the dialog open with what was typed.
TEST_F(GroupFormTest, MissingAccountOrDomainIsRefused)
{
    struct TCase {
        bool WithAccounts;
        const char* Domain;
        const char* Error;
    };
    const TCase cases[] = {
        {false, "compta", "Vous devez lier le groupe \xE0 un compte de stockage par d\xE9\x66\x61ut."},
        {false, "", "Vous devez lier le groupe \xE0 un compte de stockage par d\xE9\x66\x61ut."},
        {true, "", "Vous devez entrer un identificateur de groupe."},
        {true, "   ", "Vous devez entrer un identificateur de groupe."},
    };
    for (const TCase& c : cases) {
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        TGroupForm form(Closed, c.WithAccounts ? Accounts : TKsStorageAccountStructs{}, nullptr, 7);
        form.show();
        form.lbeGroupDomain->SetText(c.Domain);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.isVisible()) << c.Domain;
        EXPECT_FALSE(form.Saved());
        EXPECT_EQ(form.lbeGroupDomain->Text(), c.Domain);
        ASSERT_EQ(dialogs.Calls().size(), 1u) << c.Domain;
        EXPECT_EQ(dialogs.Calls()[0].Kind, TKsMessageKind::Error);
        EXPECT_EQ(dialogs.Calls()[0].Text, c.Error);
    }
}

// A save that cannot reach the server says so, with the cause, and keeps the dialog open
// (nothing listens here).
TEST_F(GroupFormTest, SaveToAnUnreachableServerSaysSo)
{
    TGroupForm form(Closed, Accounts, nullptr, 7);
    form.show();
    TypeText(*form.lbeGroupDomain, QStringLiteral("compta"));
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.Saved());
    ASSERT_EQ(Boxes(TKsMessageKind::Error).size(), 1u);
    const std::string text = Boxes(TKsMessageKind::Error)[0].Text;
    EXPECT_TRUE(SaysServerUnreachable(text)) << text;
    EXPECT_EQ(text.substr(text.size() - 26), "\r\nRien n'a \xE9t\xE9 enregistr\xE9.");
    EXPECT_EQ(form.lbeGroupDomain->Text(), "compta");
}

// The administrators' group renamed: the warning; No keeps the dialog open and sends nothing.
// Members that could not be read are said when the dialog opens, and may be there: the
// members' question comes first.
TEST_F(GroupFormTest, RenamingTheAdministratorsGroupAsksFirst)
{
    TKsGroupStruct group{};
    group.GroupID = 2;
    CopyToCharArray(group.GroupDomain, "Norvex");
    group.DefaultStorageAccount = 4;
    TGroupForm form(Closed, Accounts, &group, 7);
    form.show();
    EXPECT_FALSE(form.MembersKnown());
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[0].Text)) << Dialogs.Calls()[0].Text;
    form.lbeGroupDomain->SetText("admins");
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[1].Text.rfind("Attention, vous avez modifi\xE9 le domaine du groupe.\r\n", 0), 0u);
    EXPECT_EQ(Dialogs.Calls()[2].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[2].Buttons, TKsMessageButtons::YesNo);
    EXPECT_EQ(Dialogs.Calls()[2].Text,
              "Vous modifiez le nom de domaine du groupe dont l'administrateur par d\xE9\x66\x61ut est membre.\r\n"
              "Vous ne pourrez plus vous connecter directement via cette interface d'administration pour g\xE9rer "
              "le serveur.\r\nContinuer ?");
    EXPECT_TRUE(form.isVisible());

    // The same name in other case is no change: nothing asked, the request sent (and refused).
    form.lbeGroupDomain->SetText("NORVEX");
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 4u);
    EXPECT_EQ(Dialogs.Calls()[3].Kind, TKsMessageKind::Error);
}

TEST_F(GroupFormTest, EscapeCancels)
{
    AnswerNextModal([](QWidget& Window) { QTest::keyClick(&Window, Qt::Key_Escape); });
    EXPECT_FALSE(TGroupForm::ExecuteNew(Closed, Accounts, 7));
    EXPECT_TRUE(Dialogs.Calls().empty());
}

} // namespace
