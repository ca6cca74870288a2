/*
 * Drives the updater's main window and checks its panels, links, beta box and messages. The feed,
 * settings and package files a form should find are written before it is built and shown, because
 * showing it runs the check. Links are triggered by emitting LinkClicked, so the tests do not
 * depend on where a link is laid out. The outcome is read from the widgets, from the settings file
 * and from the calls kept by the recording dialogs.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstring>

#include "AppMainFormUnit.h"
#include "ksLinkLabel.h"
#include "ksRenewerTestSupport.h"
#include "ksRenewerUtils.h"
#include "ksTempFolder.h"
#include "ksUtils.h"

namespace {

class AppMainFormTest : public TRenewerWindowTest {
protected:
    // Shows the main window (which checks for updates) and lets it lay out.
    void Show(TAppMainForm& Form)
    {
        Form.show();
        // windowHandle() is null until the native window exists, so it is tested first. A failing
        // ASSERT returns from this helper only; the calling test goes on with its next statement.
        ASSERT_TRUE(WaitForGui([&] { return Form.windowHandle() != nullptr && Form.windowHandle()->isExposed(); }));
    }
};

std::vector<TFeedOffer> AllFourKinds()
{
    // The order is the exact reverse of the panels' order on the page, so a window that simply
    // followed the feed would fail the order test. The digests only have the right shape, 64
    // hexadecimal digits; nothing is downloaded with them here.
    return {{"NewLineStable", "https://downloads.example/new.run", "Nouveau", std::string(64, 'a')},
            {"NewLineBeta", "https://downloads.example/newbeta.run", "Nouveau b\xE9ta", std::string(64, 'b')},
            {"SameLineStable", "https://downloads.example/stable.run", "Stable", std::string(64, 'c')},
            {"SameLineBeta", "https://downloads.example/beta.run", "B\xE9ta", std::string(64, 'd')}};
}

void SaveSettings(uint8_t DownloadBetas)
{
    // Value initialisation sets the remaining bytes to zero before the one setting is filled in.
    TKsUpdateSettings settings{};
    settings.DownloadBetas = DownloadBetas;
    ASSERT_TRUE(ksbSaveUpdateSettings(&settings));
}

// A click on the box itself (a check box stretched by its layout does not take clicks at its
// centre).
void ClickBox(QCheckBox& Box)
{
    QTest::mouseClick(&Box, Qt::LeftButton, {}, QPoint(6, Box.height() / 2));
}

// The visible panels from the top of the page.
std::vector<std::string> VisiblePanels(TAppMainForm& Form)
{
    std::vector<QFrame*> panels;
    for (QFrame* panel : {Form.pnSameLineBeta, Form.pnSameLineStable, Form.pnNewLineBeta, Form.pnNewLineStable,
                          Form.pnCannotGetUpdates, Form.pnNoUpdateReady}) {
        // isVisible() also needs every parent to be visible, so this finds panels only while the
        // form is shown and their page is the current one.
        if (panel->isVisible()) {
            panels.push_back(panel);
        }
    }
    // The list above is already in the expected order; sorting by the laid-out position makes the
    // result speak for the page and not for that list.
    std::sort(panels.begin(), panels.end(), [](QFrame* a, QFrame* b) { return a->y() < b->y(); });
    std::vector<std::string> names;
    for (QFrame* panel : panels) {
        names.push_back(panel->objectName().toStdString());
    }
    return names;
}

TEST_F(AppMainFormTest, ShowsThePanelsOfTheCheckInTheirFixedOrder)
{
    using TNames = std::vector<std::string>;
    struct TCase {
        const char* Name;
        const char* Feed; // nullptr: the four kinds
        bool Betas;
        TNames Panels;
    };
    // The second case uses the same feed as the first and differs only in the setting, which takes
    // the two beta panels away. The last two tell a readable feed without offers from a text that
    // is no feed at all.
    const TCase cases[] = {
        {"all four", nullptr, true, {"pnSameLineBeta", "pnSameLineStable", "pnNewLineBeta", "pnNewLineStable"}},
        {"stable ones", nullptr, false, {"pnSameLineStable", "pnNewLineStable"}},
        {"none", "[Feed]\r\n", true, {"pnNoUpdateReady"}},
        {"no feed", "<html></html>", true, {"pnCannotGetUpdates"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PublishFeed(c.Feed != nullptr ? std::string(c.Feed) : FeedText(AllFourKinds()));
        SaveSettings(c.Betas ? 1 : 0);
        // A new form for each case, so each case gets its own check and starts with no panels left
        // over from the one before.
        TAppMainForm form;
        Show(form);
        EXPECT_EQ(VisiblePanels(form), c.Panels);
        // Hidden panels take no room: the first visible one is at the top.
        EXPECT_LT(form.findChild<QFrame*>(QString::fromStdString(c.Panels.front()))->y(), 20);
        EXPECT_EQ(form.pcMain->currentWidget(), form.tsUpdates);
        EXPECT_EQ(form.windowTitle().toStdString(), QueryPackageName());
        EXPECT_EQ(form.size(), QSize(554, 419));
    }
}

TEST_F(AppMainFormTest, KeepsTheOfferedRecordsForItsLinks)
{
    PublishFeed(FeedText(AllFourKinds()));
    SaveSettings(1);
    TAppMainForm form;
    Show(form);
    // The four addresses differ, so a record stored under the wrong kind shows up here.
    EXPECT_EQ(FieldText(form.SameLineBeta().DownloadUrl), "https://downloads.example/beta.run");
    EXPECT_EQ(FieldText(form.SameLineStable().DownloadUrl), "https://downloads.example/stable.run");
    EXPECT_EQ(FieldText(form.NewLineBeta().DownloadUrl), "https://downloads.example/newbeta.run");
    EXPECT_EQ(FieldText(form.NewLineStable().DownloadUrl), "https://downloads.example/new.run");
    // Two links for each offer: link 0 shows the description and link 1 asks for the download.
    EXPECT_EQ(form.lblDescribeSameLineBeta->LinkCount(), 2);
    EXPECT_EQ(form.lblDescribeNextLineStable->LinkCount(), 2);
}

TEST_F(AppMainFormTest, TheCannotGetUpdatesLinkOpensTheWebSite)
{
    // No feed was published or configured, so the check fails and the panel with the web link
    // appears.
    TAppMainForm form;
    Show(form);
    ASSERT_TRUE(form.pnCannotGetUpdates->isVisible());
    emit form.lblDescribeCannotGetUpdates->LinkClicked(0);
    ASSERT_EQ(Dialogs.Recorded.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Recorded.Calls()[0].Request, TKsDialogRequest::OpenWebAddress);
    EXPECT_EQ(Dialogs.Recorded.Calls()[0].Text, kMakerWebSite);
}

TEST_F(AppMainFormTest, TheBetaBoxFollowsTheSettingsAndAnInstalledBeta)
{
    struct TCase {
        const char* Name;
        int Settings; // the DownloadBetas byte; -1: a settings file that cannot be read
        int Package;  // -1: no package.ini
        bool Checked;
        bool Enabled;
    };
    // An installed beta forces the box on and locks it although the stored byte is 0. When the
    // settings cannot be read the box stays off and usable, even with a beta installed.
    const TCase cases[] = {
        {"stable user", 0, 0, false, true},
        {"beta wanted", 1, -1, true, true},
        {"beta installed", 0, 1, true, false},
        {"settings unreadable", -1, 1, false, true},
    };
    PublishFeed("[Feed]\r\n");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ::unlink(SettingsFileName().c_str());
        ::unlink((StoreFolder() + "/package.ini").c_str());
        // Both files of the previous case are removed by now, so a Package of -1 really means no
        // package.ini.
        if (c.Settings >= 0) {
            SaveSettings(static_cast<uint8_t>(c.Settings));
        } else {
            // Five bytes, where a saved settings file has 129.
            WriteTextFile(SettingsFileName(), "short");
        }
        if (c.Package >= 0) {
            InstallPackage(c.Package == 1);
        }
        TAppMainForm form;
        Show(form);
        EXPECT_EQ(form.cbDownloadBetas->isChecked(), c.Checked);
        EXPECT_EQ(form.cbDownloadBetas->isEnabled(), c.Enabled);
    }
}

TEST_F(AppMainFormTest, ApplyingStoresTheBetaByteAndKeepsTheOtherBytes)
{
    PublishFeed("[Feed]\r\n");
    TKsUpdateSettings stored{};
    // Bytes 1 to 128 get the values 254 down to 127, all different and none zero, so a byte that
    // was cleared or moved is noticed. Byte 0 is left at 0: it is DownloadBetas, which the
    // comparisons below expect at the front of the file.
    for (size_t i = 1; i < sizeof stored; ++i) {
        reinterpret_cast<uint8_t*>(&stored)[i] = static_cast<uint8_t>(255 - i);
    }
    ASSERT_TRUE(ksbSaveUpdateSettings(&stored));
    // Taken from the saved file, so the later comparisons are with what the library itself wrote.
    const std::string rest = ReadTextFile(SettingsFileName()).substr(1);
    ASSERT_EQ(rest.size(), 128u);

    TAppMainForm form;
    Show(form);
    // The box can only be clicked once its page is the current one and has been laid out.
    form.pcMain->setCurrentWidget(form.tsConfig);
    ASSERT_TRUE(WaitForGui([&] { return form.cbDownloadBetas->isVisible(); }));
    // The box starts off, so the first click stores 1 and the second stores 0.
    for (const char expected : {'\1', '\0'}) {
        ClickBox(*form.cbDownloadBetas);
        QTest::mouseClick(form.btnApplySettings, Qt::LeftButton);
        EXPECT_EQ(ReadTextFile(SettingsFileName()), std::string(1, expected) + rest);
    }
    EXPECT_TRUE(Messages().empty());

    // An installed beta keeps the box on: applying stores 1.
    InstallPackage(true);
    // The loop above left 0 in the file, so the 1 read back below must come from this form.
    TAppMainForm beta;
    Show(beta);
    QTest::mouseClick(beta.btnApplySettings, Qt::LeftButton);
    EXPECT_EQ(ReadTextFile(SettingsFileName()), std::string(1, '\1') + rest);
}

TEST_F(AppMainFormTest, SettingsThatCannotBeSavedAreReported)
{
    PublishFeed("[Feed]\r\n");
    TAppMainForm form;
    Show(form);
    // The settings' place is taken by a folder.
    ASSERT_EQ(::mkdir(SettingsFileName().c_str(), 0700), 0);
    // mkdir fails on a name that exists, so its success also shows that opening the window had not
    // written a settings file.
    form.pcMain->setCurrentWidget(form.tsConfig);
    ASSERT_TRUE(WaitForGui([&] { return form.cbDownloadBetas->isVisible(); }));
    ClickBox(*form.cbDownloadBetas);
    QTest::mouseClick(form.btnApplySettings, Qt::LeftButton);
    EXPECT_EQ(Messages(), std::vector<std::string>{"error: Impossible de sauvegarder la configuration."});
    // The failed save does not undo the user's choice in the box.
    EXPECT_TRUE(form.cbDownloadBetas->isChecked());
}

TEST_F(AppMainFormTest, TheFirstLinkOfAnOfferShowsItsDescription)
{
    struct TCase {
        const char* Description; // as written in the feed
        QString Shown;
    };
    // The doubled backslash puts the two characters \n into the feed, which the window shows as a
    // line break. A description made only of spaces and such breaks counts as empty and gets the
    // placeholder text.
    const TCase cases[] = {
        {"Corrections :\\n- sauvegarde plus rapide", QStringLiteral("Corrections :\n- sauvegarde plus rapide")},
        {"", QStringLiteral("(Aucune description disponible)")},
        {"   \\n  ", QStringLiteral("(Aucune description disponible)")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Description);
        PublishFeed(FeedText({{"SameLineStable", "https://downloads.example/stable.run", c.Description, ""}}));
        TAppMainForm form;
        Show(form);
        QString shown;
        QString caption;
        QSize size;
        // Has to be set up before the link is triggered: the emit below returns only after the
        // dialog is closed. The values are copied out because the dialog is examined only while it
        // is open.
        AnswerNextModal([&](QWidget& Window) {
            shown = Window.findChild<QPlainTextEdit*>(QStringLiteral("mmVersionDescription"))->toPlainText();
            caption = Window.windowTitle();
            size = Window.size();
            QTest::mouseClick(Window.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        });
        emit form.lblDescribeSameLineStable->LinkClicked(0);
        EXPECT_EQ(shown, c.Shown);
        EXPECT_EQ(caption.toStdString(), QueryPackageName());
        EXPECT_EQ(size, QSize(313, 231));
    }
}

TEST_F(AppMainFormTest, ABlankAddressIsRefusedWithoutADialog)
{
    // The address is two spaces. The offer still gets its panel, so the refusal happens at the
    // click and not during the check.
    PublishFeed(FeedText({{"NewLineStable", "  ", "Nouveau", std::string(64, 'a')}}));
    TAppMainForm form;
    Show(form);
    ASSERT_TRUE(form.pnNewLineStable->isVisible());
    // A dialog that opened would wait here for ever: close it and say so.
    bool dialogOpened = false;
    QTimer guard;
    // A modal dialog runs its own event loop inside the emit below, and this timer still fires in
    // that loop, so it can close the dialog and let the emit return.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* window = QApplication::activeModalWidget()) {
            dialogOpened = true;
            window->close();
        }
    });
    guard.start(50);
    // Link 1 is the download link; link 0 would open the description.
    emit form.lblDescribeNextLineStable->LinkClicked(1);
    EXPECT_FALSE(dialogOpened);
    EXPECT_EQ(Messages(), std::vector<std::string>{std::string("error: L'URL est invalide. Contactez Halvern sur ") +
                                                   kMakerSupportForum});
}

} // namespace
