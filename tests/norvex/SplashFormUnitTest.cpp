/*
 * Checks the life of the wait window: showing it sets the wait cursor, and only handing it back to
 * HideSplash destroys it and clears the cursor. The caller owns the window in between through a
 * unique_ptr, so each test must end with that hand-over or the override cursor would leak into the
 * next one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QWindow>

#include <memory>

#include "SplashFormUnit.h"
#include "ksQtTestSupport.h"

namespace {

class SplashFormTest : public TKsQtTest {};

TEST_F(SplashFormTest, WaitCursorBetweenShowAndHide)
{
    std::unique_ptr<TSplashForm> shown = TSplashForm::ShowSplash("Chargement de l'historique des op\xE9rations...");
    // The QPointer turns null when the window is destroyed, which lets the test look at it after
    // ownership has moved away.
    QPointer<TSplashForm> splash = shown.get();
    ASSERT_TRUE(splash);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_TRUE(splash->isVisible());
    // The caller passes the accented letter as the single byte E9; the label must hold the same
    // letter, written here as UTF-8.
    EXPECT_EQ(splash->lblWaitText->text(), QString::fromUtf8("Chargement de l'historique des op\xC3\xA9rations..."));
    EXPECT_EQ(splash->lblPleaseWait->text(), QStringLiteral("Veuillez patienter..."));
    EXPECT_FALSE(splash->imgWait->pixmap().isNull());

    TSplashForm::HideSplash(std::move(shown));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(splash.isNull());
}

// Whatever another window pushed meanwhile, the default cursor comes back.
TEST_F(SplashFormTest, HideRestoresTheDefaultCursorOverOtherChanges)
{
    std::unique_ptr<TSplashForm> splash = TSplashForm::ShowSplash("Chargement...");
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // Qt stacks override cursors, so three are pending now and restoring just one would leave the
    // busy cursor showing.
    QApplication::setOverrideCursor(Qt::PointingHandCursor);
    TSplashForm::HideSplash(std::move(splash));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The window manager's close (Alt+F4) leaves the window up: only its wait ends it.
TEST_F(SplashFormTest, TheWindowManagerCannotCloseIt)
{
    std::unique_ptr<TSplashForm> splash = TSplashForm::ShowSplash("Enregistrement...");
    ASSERT_NE(splash->windowHandle(), nullptr);
    splash->windowHandle()->close();
    // QWidget::close returns false when the window refuses the close event.
    EXPECT_FALSE(splash->close());
    EXPECT_TRUE(splash->isVisible());
    TSplashForm::HideSplash(std::move(splash));
}

} // namespace
