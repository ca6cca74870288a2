/*
 * Checks the test support itself: the private desktop folders and the answering of modal windows.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <cstdlib>

#include "ksQtTestSupport.h"

namespace {

class QtTestSupportTest : public TKsQtTest {};

TEST_F(QtTestSupportTest, DesktopFoldersArePrivateToTheTest)
{
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    EXPECT_EQ(config, Desktop.ConfigHome());
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(), config);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr) << name;
        // rfind from position 0 finds a match only at the start, so this tests that the folder
        // lies under the private path.
        EXPECT_EQ(std::string(value).rfind(Desktop.Path(), 0), 0u) << name;
    }
}

TEST_F(QtTestSupportTest, ModalWindowIsAnsweredByTheArmedAction)
{
    QDialog dialog;
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setObjectName(QStringLiteral("btnOK"));
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QWidget* seen = nullptr;
    // The action must be armed before exec(), which blocks until the dialog closes. The click then
    // reaches accept(), which ends exec() with Accepted.
    AnswerNextModal([&](QWidget& Window) {
        seen = &Window;
        QTest::mouseClick(Window.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(seen, &dialog);
}

} // namespace
