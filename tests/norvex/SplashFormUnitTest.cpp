#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>

#include "SplashFormUnit.h"
#include "ksQtTestSupport.h"

namespace {

class SplashFormTest : public TKsQtTest {};

TEST_F(SplashFormTest, WaitCursorBetweenShowAndHide)
{
    QPointer<TSplashForm> splash = TSplashForm::ShowSplash("Chargement de l'historique des op\xE9rations...");
    ASSERT_TRUE(splash);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->lblWaitText->text(), QString::fromUtf8("Chargement de l'historique des op\xC3\xA9rations..."));
    EXPECT_EQ(splash->lblPleaseWait->text(), QStringLiteral("Veuillez patienter..."));
    EXPECT_FALSE(splash->imgWait->pixmap().isNull());

    TSplashForm::HideSplash(splash);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(WaitForGui([&] { return splash.isNull(); }));
}

// Whatever another window pushed meanwhile, the default cursor comes back.
TEST_F(SplashFormTest, HideRestoresTheDefaultCursorOverOtherChanges)
{
    TSplashForm* splash = TSplashForm::ShowSplash("Chargement...");
    QApplication::setOverrideCursor(Qt::BusyCursor);
    QApplication::setOverrideCursor(Qt::PointingHandCursor);
    TSplashForm::HideSplash(splash);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

} // namespace
