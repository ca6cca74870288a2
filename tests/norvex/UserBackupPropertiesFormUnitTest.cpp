/*
 * Runs the backup rights dialog modally and checks what it does to the three flags passed by
 * reference. A handler registered beforehand acts on the open window, since the call returns only
 * after the dialog closes. Leaving by Cancel or Escape must keep the caller's values, and OK must
 * write the final ones.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "UserBackupPropertiesFormUnit.h"
#include "ksQtTestSupport.h"

namespace {

class UserBackupPropertiesFormTest : public TKsQtTest {};

struct TStates {
    bool Backup;
    bool Restore;
    bool Reinit;
};

// The boxes are found by object name; findChild gives null for an unknown name, so renaming a box
// in the form breaks this helper.
TStates Shown(QWidget& Window)
{
    return {Window.findChild<QCheckBox*>(QStringLiteral("cbCanBackup"))->isChecked(),
            Window.findChild<QCheckBox*>(QStringLiteral("cbCanRestore"))->isChecked(),
            Window.findChild<QCheckBox*>(QStringLiteral("cbCanReinit"))->isChecked()};
}

TEST_F(UserBackupPropertiesFormTest, ShowsTheStartingStatesAndCancelLeavesThem)
{
    const std::function<void(QWidget&)> leave[] = {
        [](QWidget& Window) { QTest::mouseClick(Window.findChild<QPushButton*>("btnCancel"), Qt::LeftButton); },
        [](QWidget& Window) { QTest::keyClick(&Window, Qt::Key_Escape); },
    };
    for (const auto& how : leave) {
        TStates shown{};
        AnswerNextModal([&](QWidget& Window) {
            shown = Shown(Window);
            // Changes a box before leaving, so that there is something to discard: restore must
            // still be false afterwards.
            QTest::mouseClick(Window.findChild<QCheckBox*>("cbCanRestore"), Qt::LeftButton);
            how(Window);
        });
        bool backup = true, restore = false, reinit = true;
        EXPECT_FALSE(TUserBackupPropertiesForm::EditUserBackupRights(backup, restore, reinit));
        EXPECT_TRUE(shown.Backup);
        EXPECT_FALSE(shown.Restore);
        EXPECT_TRUE(shown.Reinit);
        EXPECT_TRUE(backup);
        EXPECT_FALSE(restore);
        EXPECT_TRUE(reinit);
    }
}

// Two boxes are flipped and the third is left alone, which shows that changed and unchanged states
// both come back.
TEST_F(UserBackupPropertiesFormTest, OkGivesTheFinalStates)
{
    AnswerNextModal([](QWidget& Window) {
        QTest::mouseClick(Window.findChild<QCheckBox*>("cbCanBackup"), Qt::LeftButton);
        QTest::mouseClick(Window.findChild<QCheckBox*>("cbCanRestore"), Qt::LeftButton);
        QTest::mouseClick(Window.findChild<QPushButton*>("btnOK"), Qt::LeftButton);
    });
    bool backup = true, restore = false, reinit = true;
    EXPECT_TRUE(TUserBackupPropertiesForm::EditUserBackupRights(backup, restore, reinit));
    EXPECT_FALSE(backup);
    EXPECT_TRUE(restore);
    EXPECT_TRUE(reinit);
}

} // namespace
