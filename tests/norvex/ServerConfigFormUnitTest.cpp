#include <gtest/gtest.h>

#include <QTabBar>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <string>

#include "ServerConfigFormUnit.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksTextEdit.h"

namespace {

// The item shown is what the server's log holds at the stored setting, and the item saved is
// read back by the server as that item; an unchanged item keeps the stored value.
TEST(ServerConfigRulesTest, LogLevelShowsAndWritesTheServersOwnLevel)
{
    struct TCase {
        int32_t Stored;
        int Shown;  // the item shown: 0 critical only, 1 warnings, 2 information, 3 everything
        int Chosen; // the item checked at the save
        int32_t Written;
    };
    const TCase cases[] = {
        {4, 3, 3, 4},     // every line: the detailed item, kept as it was
        {4, 3, 0, 1},     // critical only chosen: the setting the server reads so
        {2, 1, 1, 2},     {2, 1, 2, 3}, {3, 2, 2, 3}, {3, 2, 3, 4},
        {1, 0, 0, 1},     {0, 0, 1, 2}, {7, 3, 3, 7}, // beyond 4 still every line, kept
        {-1, 0, 0, -1},   // a negative value: critical only, as the server reads it, kept
        {-6, 0, -1, -6},  // no item checked: the value stays
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(LogLevelItemOfSetting(c.Stored), c.Shown) << c.Stored;
        EXPECT_EQ(LogLevelSettingOfItem(c.Stored, c.Chosen), c.Written) << c.Stored << " " << c.Chosen;
        // What is written is read back by the server as the item chosen.
        if (c.Chosen >= 0) {
            EXPECT_EQ(LogLevelItemOfSetting(c.Written), c.Chosen) << c.Stored << " " << c.Chosen;
        }
    }
}

TEST(ServerConfigRulesTest, ListenAddresses)
{
    EXPECT_TRUE(ListensOnAllInterfaces("0.0.0.0"));
    for (const char* one : {"127.0.0.1", "", "0.0.0.0 ", "0.0.0"}) {
        EXPECT_FALSE(ListensOnAllInterfaces(one)) << one;
    }
    struct TCase {
        const char* Text;
        bool Dotted;
    };
    const TCase cases[] = {
        {"127.0.0.1", true},  {"0.0.0.0", true},     {"255.255.255.255", true}, {"192.168.000.010", true},
        {"256.0.0.1", false}, {"1.2.3", false},      {"1.2.3.4.5", false},      {"1..3.4", false},
        {"1.2.3.4.", false},  {"", false},           {"localhost", false},      {"::1", false},
        {" 1.2.3.4", false},  {"1.2.3.1000", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsDottedIPv4Address(c.Text), c.Dotted) << c.Text;
    }
}

TKsServerSettings LoadedSettings()
{
    TKsServerSettings s;
    s.SystemSettings.ListenPort = 2040;
    s.SystemSettings.ListenIP = "0.0.0.0";
    s.SystemSettings.KeepEventsDuration = 18;
    s.SystemSettings.Netkey = "network key";
    s.SystemSettings.MaxBlocksSize = 4096;
    s.DBSettings.Password = "db secret";
    s.LogSettings = {true, false, "kslog.log", "sysfailures.log", 4};
    s.MailSettings = {587, "smtp.example.org", false, "mailer", "mail secret"};
    s.RSASettings = {"admin@example.org", true, false, "server@example.org"};
    s.ReportsMailSendingSettings = {2, "Rapport", "reports@example.org", true};
    s.NetworkInfos = {"Vault", "Hosting", "Admin", "admin@example.org"};
    return s;
}

class ServerConfigFormTest : public TKsQtTest {
protected:
    ServerConfigFormTest() : Scope(Dialogs) {}

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Closed = ClosedPortSettings();
};

TEST_F(ServerConfigFormTest, ControlsShowTheSettingsAndStoreThemUnchanged)
{
    const TKsServerSettings loaded = LoadedSettings();
    TServerConfigForm form(nullptr, loaded, 7, Closed);
    form.show();
    EXPECT_EQ(form.pgServerConfig->count(), 7);
    EXPECT_EQ(form.pgServerConfig->currentWidget(), form.tsSystem);
    EXPECT_EQ(form.spServerPort->value(), 2040);
    EXPECT_TRUE(form.rbListenAllInterfaces->isChecked());
    EXPECT_EQ(form.edtListenOnThisInterface->text(), QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(form.edtListenOnThisInterface->isEnabled());
    EXPECT_EQ(form.LogLevelIndex(), 3); // the server logs every line at 4
    EXPECT_EQ(form.lbeSMTPServer->Text(), "smtp.example.org");
    EXPECT_EQ(form.spSMTPPort->value(), 587);
    EXPECT_EQ(form.lbePassword->echoMode(), QLineEdit::Password);
    // Without authentication the user and password are greyed out, and still kept.
    EXPECT_FALSE(form.lbeUsername->isEnabled());
    EXPECT_FALSE(form.lbePassword->isEnabled());
    EXPECT_EQ(form.lbePassword->Text(), "mail secret");
    EXPECT_TRUE(form.cbSendOnlyErrorReports->isChecked());
    EXPECT_EQ(form.lbeAdminContact->Text(), "admin@example.org");
    EXPECT_TRUE(form.cbSendDailyReportsByMail->isChecked());
    EXPECT_FALSE(form.cbSendAlertsByMail->isChecked());
    EXPECT_EQ(form.spConservationDuration->value(), 18);

    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    ASSERT_TRUE(form.Accepted());
    TKsServerSettings expected = loaded;
    expected.ReportsMailSendingSettings.Method = 0;
    EXPECT_EQ(form.Settings(), expected);
    EXPECT_TRUE(Dialogs.Calls().empty());
}

// A port is kept as typed, every digit of it; one out of 1-65535 is refused beside its field
// on its page, and nothing is sent.
TEST_F(ServerConfigFormTest, PortsAreKeptAsTypedAndRefusedOutOfRange)
{
    struct TCase {
        const char* Typed;
        bool Kept;
    };
    const TCase cases[] = {{"0", false}, {"99999", false}, {"65536", false}, {"65535", true}, {"1", true}};
    for (const bool smtp : {false, true}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Typed) + (smtp ? " (SMTP)" : " (server)"));
            TServerConfigForm form(nullptr, LoadedSettings(), 7, Closed);
            int saves = 0;
            form.OnSave = [&saves](const TKsServerSettings&, const TKsServerSettings&) { return ++saves > 0; };
            form.show();
            QSpinBox* spin = smtp ? form.spSMTPPort : form.spServerPort;
            TKsFieldNote* note = smtp ? form.lblSMTPPortNote : form.lblServerPortNote;
            form.pgServerConfig->setCurrentWidget(smtp ? form.tsSMTP : form.tsSystem);
            spin->setFocus();
            spin->selectAll();
            QTest::keyClicks(spin, QString::fromLatin1(c.Typed));
            EXPECT_EQ(spin->text(), QString::fromLatin1(c.Typed));
            form.pgServerConfig->setCurrentWidget(form.tsAlerts);
            QTest::mouseClick(form.btnValidate, Qt::LeftButton);
            EXPECT_EQ(form.Accepted(), c.Kept);
            EXPECT_EQ(saves, c.Kept ? 1 : 0);
            if (c.Kept) {
                EXPECT_EQ(smtp ? form.Settings().MailSettings.MailSMTPPort : form.Settings().SystemSettings.ListenPort,
                          std::stoi(c.Typed));
                continue;
            }
            EXPECT_EQ(note->Said(), std::string("Le port ") + c.Typed +
                                        " n'existe pas : un port est un nombre de 1 \xE0 65535.");
            EXPECT_EQ(form.pgServerConfig->currentWidget(), smtp ? form.tsSMTP : form.tsSystem);
            EXPECT_EQ(spin->text(), QString::fromLatin1(c.Typed));
        }
    }
    EXPECT_TRUE(Dialogs.Calls().empty());
}

// Escape closes at once what nobody changed; after a change it asks, and No keeps the dialog
// with what was typed.
TEST_F(ServerConfigFormTest, EscapeAsksBeforeThrowingAwayWhatWasTyped)
{
    {
        TServerConfigForm form(nullptr, LoadedSettings(), 7, Closed);
        form.show();
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(Dialogs.Calls().empty());
    }
    TServerConfigForm form(nullptr, LoadedSettings(), 7, Closed);
    form.show();
    form.lbeNetname->SetText("Autre nom");
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    QTest::keyClick(&form, Qt::Key_Escape);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[0].Text,
              "Vos modifications ne sont pas enregistr\xE9\x65s. Fermer ce dialogue et les abandonner ?");
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.lbeNetname->Text(), "Autre nom");
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Accepted());
}

TEST_F(ServerConfigFormTest, ChangedControlsReachTheRecord)
{
    TServerConfigForm form(nullptr, LoadedSettings(), 7, Closed);
    form.show();
    form.rbListenOnThisInterface->click();
    EXPECT_TRUE(form.edtListenOnThisInterface->isEnabled());
    form.edtListenOnThisInterface->setText(QStringLiteral("10.1.2.3"));
    QTest::mouseClick(form.cbNeedAuthentication, Qt::LeftButton);
    EXPECT_TRUE(form.lbeUsername->isEnabled());
    EXPECT_TRUE(form.lbePassword->isEnabled());
    form.SetLogLevelIndex(2);
    form.spServerPort->setValue(1986);
    form.lbeNetname->SetText("R\xE9seau");
    form.cbSendAlertsByMail->setChecked(true);
    QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    ASSERT_TRUE(form.Accepted());
    const TKsServerSettings& s = form.Settings();
    EXPECT_EQ(s.SystemSettings.ListenIP, "10.1.2.3");
    EXPECT_EQ(s.SystemSettings.ListenPort, 1986);
    EXPECT_TRUE(s.MailSettings.MailNeedAuthentication);
    EXPECT_EQ(s.LogSettings.LogLevel, 3); // "Toutes les informations", as the server reads it
    EXPECT_EQ(s.NetworkInfos.Name, "R\xE9seau");
    EXPECT_TRUE(s.RSASettings.SendAlerts);
}

// An interface in any case of "0.0.0.0" shows all interfaces and is stored as "0.0.0.0"; another
// shows itself; one the server could not listen on is refused at the save.
TEST_F(ServerConfigFormTest, ListenInterface)
{
    struct TCase {
        const char* Stored;
        bool All;
        const char* Edit;
        bool Accepted;
        const char* Written;
    };
    const TCase cases[] = {
        {"0.0.0.0", true, "127.0.0.1", true, "0.0.0.0"},
        {"192.168.1.20", false, "192.168.1.20", true, "192.168.1.20"},
        {"myhost", false, "myhost", false, "myhost"},
    };
    for (const TCase& c : cases) {
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        TKsServerSettings settings = LoadedSettings();
        settings.SystemSettings.ListenIP = c.Stored;
        TServerConfigForm form(nullptr, settings, 7, Closed);
        form.show();
        EXPECT_EQ(form.rbListenAllInterfaces->isChecked(), c.All) << c.Stored;
        EXPECT_EQ(ShownText(form.edtListenOnThisInterface->text()), c.Edit);
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_EQ(form.Accepted(), c.Accepted) << c.Stored;
        EXPECT_EQ(form.isVisible(), !c.Accepted);
        EXPECT_EQ(form.Settings().SystemSettings.ListenIP, c.Written);
        EXPECT_EQ(dialogs.Calls().size(), c.Accepted ? 0u : 1u);
    }
}

TEST_F(ServerConfigFormTest, MailTestWithABlankAddressSendsNothing)
{
    TServerConfigForm form(nullptr, LoadedSettings(), 7, Closed);
    form.show();
    form.lbeReportsFromAddr->SetText("  ");
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Vous devrez entrer une adresse de destination dans la zone de texte.");
    // With an address the request goes out; nothing answers here, which is said as such: the
    // settings were not what failed.
    form.lbeReportsFromAddr->SetText("admin@example.org");
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_TRUE(SaysServerUnreachable(Dialogs.Calls()[1].Text)) << Dialogs.Calls()[1].Text;
}

// At its default size the dialog shows every one of its tabs, whole, without scroll arrows.
TEST_F(ServerConfigFormTest, EveryTabIsInSightAtTheDefaultSize)
{
    TServerConfigForm form(nullptr, LoadedSettings(), 1, Closed);
    form.show();
    ASSERT_TRUE(WaitForGui([&] { return form.isVisible(); }));
    const QTabBar* tabs = form.pgServerConfig->tabBar();
    ASSERT_EQ(tabs->count(), 7);
    EXPECT_FALSE(tabs->usesScrollButtons());
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(i);
        const QRect tab = tabs->tabRect(i);
        EXPECT_GE(tab.left(), 0);
        EXPECT_LE(tab.right(), tabs->width() - 1);
        EXPECT_GE(tab.width(), tabs->fontMetrics().horizontalAdvance(tabs->tabText(i))) << "a title cut";
    }
}

TEST_F(ServerConfigFormTest, EscapeCancelsWithoutStoring)
{
    TServerConfigForm form(nullptr, LoadedSettings(), 7, Closed);
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes); // throw the change away
    AnswerNextModal([](QWidget& Window) {
        auto& shown = dynamic_cast<TServerConfigForm&>(Window);
        shown.spServerPort->setValue(3000);
        QTest::keyClick(&shown, Qt::Key_Escape);
    });
    form.exec();
    EXPECT_FALSE(form.Accepted());
    EXPECT_EQ(form.Settings().SystemSettings.ListenPort, 2040);
}

} // namespace
