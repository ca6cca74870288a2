/*
 * Exercises the user picker: what its list displays, what each way of closing the window gives
 * back, and the lookup of a user's names from an identifier. The modal tests hand AnswerNextModal
 * the user's action before calling SelectUsers, because the call returns only once that action has
 * closed the window. They then check two separate results: the returned bool tells confirmed from
 * cancelled, and the output list holds the chosen users, possibly none even when confirmed.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "SelectUserFormUnit.h"
#include "ksConsoleUtils.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

class SelectUserFormTest : public TKsQtTest {
protected:
    // Row numbers in the tests are positions in this list, so row 2 is zoe, identifier 13. The
    // user bob has no group, which covers the label shown without an "@" part.
    const TKsUserStructs Users{MakeUser(11, "ana", "compta"), MakeUser(12, "bob", ""), MakeUser(13, "zoe", "compta")};
};

QPushButton* Button(QWidget& Window, const char* Name)
{
    return Window.findChild<QPushButton*>(QLatin1String(Name));
}

TEST_F(SelectUserFormTest, ListShowsEveryUserWithItsGroupUnderTheApplicationTitle)
{
    TSelectUserForm form(Users);
    form.show();
    EXPECT_EQ(form.windowTitle().toStdString(), GetApplicationTitle());
    const QAbstractItemModel* model = form.UsersTree->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("ana@compta"));
    EXPECT_EQ(model->index(1, 0).data().toString(), QStringLiteral("bob"));
    EXPECT_FALSE(model->index(2, 0).data(Qt::DecorationRole).isNull());
}

TEST_F(SelectUserFormTest, OkWithoutSelectionConfirmsWithNoUser)
{
    AnswerNextModal([](QWidget& Window) { QTest::mouseClick(Button(Window, "btnOK"), Qt::LeftButton); });
    // The leftover entry makes the emptiness check meaningful: confirming with no selection must
    // clear the caller's list, not merely add nothing to it.
    TKsUserStructs selected{MakeUser(1, "stale", "")};
    EXPECT_TRUE(TSelectUserForm::SelectUsers(Users, selected));
    EXPECT_TRUE(selected.empty());
}

TEST_F(SelectUserFormTest, DoubleClickOnAUserConfirmsThatUserAlone)
{
    AnswerNextModal([](QWidget& Window) {
        auto* tree = Window.findChild<QTreeView*>(QStringLiteral("UsersTree"));
        // visualRect answers in viewport coordinates, so the clicks go to the viewport and not to
        // the tree widget itself.
        const QRect row = tree->visualRect(tree->model()->index(2, 0));
        // A person's double click: the first press selects, the second is the double click
        // (QTest's double click on a widget sends the second alone).
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    });
    TKsUserStructs selected;
    EXPECT_TRUE(TSelectUserForm::SelectUsers(Users, selected));
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(+selected[0].UserID, 13);
}

TEST_F(SelectUserFormTest, DoubleClickOnEmptyPartConfirmsWithNoUser)
{
    AnswerNextModal([](QWidget& Window) {
        auto* tree = Window.findChild<QTreeView*>(QStringLiteral("UsersTree"));
        // A point 5 pixels above the viewport's bottom edge, expected to lie below the three rows;
        // the assertion confirms that no row is there before clicking.
        const QPoint below(5, tree->viewport()->height() - 5);
        ASSERT_FALSE(tree->indexAt(below).isValid());
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, below);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, below);
    });
    TKsUserStructs selected;
    EXPECT_TRUE(TSelectUserForm::SelectUsers(Users, selected));
    EXPECT_TRUE(selected.empty());
}

TEST_F(SelectUserFormTest, CancelAndEscapeGiveNothing)
{
    const std::function<void(QWidget&)> answers[] = {
        [](QWidget& Window) {
            auto* tree = Window.findChild<QTreeView*>(QStringLiteral("UsersTree"));
            // Makes ana current first, so the empty result shows that Cancel discards a choice
            // already made.
            tree->setCurrentIndex(tree->model()->index(0, 0));
            QTest::mouseClick(Button(Window, "btnCancel"), Qt::LeftButton);
        },
        [](QWidget& Window) { QTest::keyClick(&Window, Qt::Key_Escape); },
    };
    for (const auto& answer : answers) {
        AnswerNextModal(answer);
        TKsUserStructs selected{MakeUser(1, "stale", "")};
        EXPECT_FALSE(TSelectUserForm::SelectUsers(Users, selected));
        EXPECT_TRUE(selected.empty());
    }
}

TEST_F(SelectUserFormTest, FindUserNames)
{
    const TKsUserStructs users{MakeUser(5, "ana", "compta"), MakeUser(6, "bob", ""), MakeUser(5, "twin", "autre")};
    const struct {
        int64_t UserID;
        bool Found;
        std::string UserName;
        std::string GroupName;
    } cases[] = {
        {5, true, "ana", "compta"}, // the first of two with one id
        {6, true, "bob", ""},
        {7, false, "", ""},
    };
    for (const auto& c : cases) {
        // Non-empty starting values show that both names are overwritten: identifier 6 must turn
        // "y" into an empty group, and the unknown 7 must empty both.
        std::string userName = "x";
        std::string groupName = "y";
        EXPECT_EQ(TSelectUserForm::FindUserNames(users, userName, groupName, c.UserID), c.Found) << c.UserID;
        EXPECT_EQ(userName, c.UserName);
        EXPECT_EQ(groupName, c.GroupName);
    }
}

} // namespace
