// The server configuration dialog against a real server whose mail goes to the fake SMTP
// listener: a validated change reaches the server's file and nothing else moves, Cancel sends
// nothing and leaves no temporary file, the mail test goes through the server with the settings
// it keeps, and an address that is none is refused beside its field.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ServerConfigFormUnit.h"
#include "ksDialogs.h"
#include "ksFakeSmtpServer.h"
#include "ksFieldChecks.h"
#include "ksRecordMerge.h"
#include "ksScopeExit.h"
#include "ksTextEdit.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksServerConfigUtils.h"
#include "ksSessionGuard.h"
#include "ksTempFolder.h"
#include "ksText.h"
#include "ksVaultrunServer.h"
#include "liblinkgateintf.h"

namespace {

TKsVaultrunConfig MailingConfig(uint16_t SmtpPort)
{
    TKsVaultrunConfig config;
    // Every line logged: the dialog shows its detailed item, and a save keeps the 4.
    config.LogLevel = 4;
    config.ExtraSections = "[MailSettings]\nMailSMTP=127.0.0.1\nMailSMTPPort=" + std::to_string(SmtpPort) +
                           "\n[ReportsMailSendingSettings]\nFromAddr=vault@example.org\n";
    return config;
}

// The listener refuses this recipient (550), as a real server refuses an unknown one.
constexpr char kRefusedRecipient[] = "nobody@example.org";

TKsFakeSmtpServer::TOptions RefusingOneRecipient()
{
    TKsFakeSmtpServer::TOptions options;
    options.RefusedRecipients = {kRefusedRecipient};
    return options;
}

// TMPDIR pointed at a folder of the test while the object lives.
class TPrivateTempDir {
public:
    TPrivateTempDir()
    {
        if (const char* previous = std::getenv("TMPDIR")) {
            FPrevious = previous;
        }
        ::setenv("TMPDIR", FFolder.Path().c_str(), 1);
    }
    ~TPrivateTempDir()
    {
        if (FPrevious) {
            ::setenv("TMPDIR", FPrevious->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    bool Empty() const { return std::filesystem::is_empty(FFolder.Path()); }

private:
    TKsTempFolder FFolder;
    std::optional<std::string> FPrevious;
};

class NorvexConfigE2E : public TKsQtTest {
protected:
    NorvexConfigE2E() : Server(MailingConfig(Smtp.Port())), Scope(Dialogs) {}

    void SetUp() override
    {
        ASSERT_TRUE(Server.Ready());
        Settings = KsLoopbackSettings(Server.Port());
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
    }

    void TearDown() override
    {
        ksbCloseSession(Settings, Session);
        ksbGracefullyDisconnectSockets(Settings, Session);
        TKsQtTest::TearDown();
    }

    std::string ConfigFile() const { return Server.File("etc/vaultd.ini"); }
    int32_t ServerState()
    {
        int32_t state = -1;
        EXPECT_TRUE(IsSuccess(ksbGetServerState(Settings, Session, &state)));
        return state;
    }

    TKsFakeSmtpServer Smtp{RefusingOneRecipient()};
    TKsVaultrunServer Server;
    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    TKsConnectionSettings Settings{};
    int64_t Session = -1;
};

TEST_F(NorvexConfigE2E, ValidatedChangeReachesTheServerFileAndKeepsTheRest)
{
    TKsServerSettings before;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), before));
    ASSERT_EQ(before.LogSettings.LogLevel, 4);
    const TPrivateTempDir temporary;

    AnswerNextModal([](QWidget& Window) {
        auto& form = dynamic_cast<TServerConfigForm&>(Window);
        // The server logs every line at 4: the page says so.
        EXPECT_EQ(form.LogLevelIndex(), 3);
        form.lbeSMTPServer->SetText("smtp.example.org");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
    });
    EditServerConfig(Settings, Session);
    EXPECT_TRUE(Dialogs.Calls().empty());
    EXPECT_TRUE(temporary.Empty());

    TKsServerSettings after;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), after));
    TKsServerSettings expected = before;
    expected.MailSettings.MailSMTP = "smtp.example.org";
    EXPECT_EQ(after, expected);

    // The bare log file names written back are the server's log folder's.
    const std::string log = Server.File("log/kslog.log");
    EXPECT_TRUE(WaitForGui([&] {
        return std::filesystem::exists(log) &&
               ReadTextFile(log).find("Server configuration replaced by the user.") != std::string::npos;
    }));
    EXPECT_FALSE(std::filesystem::exists(Server.File("kslog.log")));
    EXPECT_EQ(ServerState(), 0);
}

TEST_F(NorvexConfigE2E, CancelSendsNothingAndLeavesNoTemporaryFile)
{
    const std::string before = ReadTextFile(ConfigFile());
    const TPrivateTempDir temporary;
    for (const bool escape : {false, true}) {
        if (escape) {
            // Escape over a change asks first; Yes throws it away.
            Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
        }
        AnswerNextModal([escape](QWidget& Window) {
            auto& form = dynamic_cast<TServerConfigForm&>(Window);
            form.lbeSMTPServer->SetText("elsewhere.example.org");
            if (escape) {
                QTest::keyClick(&form, Qt::Key_Escape);
            } else {
                QTest::mouseClick(form.btnCancel, Qt::LeftButton);
            }
        });
        EditServerConfig(Settings, Session);
        EXPECT_TRUE(temporary.Empty()) << escape;
    }
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, kDiscardChangesText);
    EXPECT_EQ(ReadTextFile(ConfigFile()), before);
}

// A session the server ended, and no window to open another: the fetch error says the session
// is lost, no dialog, no temporary file.
TEST_F(NorvexConfigE2E, UnreachableServerOpensNoDialog)
{
    const TPrivateTempDir temporary;
    ksbCloseSession(Settings, Session);
    EditServerConfig(Settings, Session);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[0].Text,
              std::string("Impossible d'obtenir la configuration serveur.\r\n") + kLoadSessionLostText);
    EXPECT_TRUE(temporary.Empty());
}

// The session keeper of a console window, as the main window opens a session again: the
// console's own login.
class TKsLoginAgainKeeper final : public TKsSessionKeeper {
public:
    bool RenewSession(TKsConnectionSettings& Settings, int64_t& Session) override
    {
        ++Renewed;
        return KsOpenSession(Settings, "kestrum@kestrum", "", Session);
    }
    int Renewed = 0;
};

// What happens to the server while the dialog is open decides the save: a restart is met by a
// login again and the save goes through; a session ended with no window to open another, or a
// server stopped, is said after the save's own error, and the server's file is left as it was.
TEST_F(NorvexConfigE2E, ASaveAfterTheSessionWasLostLogsInAgainOrSaysWhy)
{
    struct TCase {
        const char* Name;
        bool Keeper;
        std::function<void()> Meanwhile; // while the dialog is open
        std::string Said;                // after the save's error, "" when saved
    };
    const std::string address = "127.0.0.1:" + std::to_string(Server.Port());
    const TCase cases[] = {
        {"session ended, no window", false, [this] { ksbCloseSession(Settings, Session); }, kSaveSessionLostText},
        {"server stopped", true, [this] { ASSERT_GE(Server.Stop(), 0); },
         "Le serveur de sauvegarde " + address + " ne r\xE9pond pas"},
        {"server restarted", true,
         [this] {
             ASSERT_GE(Server.Stop(), 0);
             ASSERT_TRUE(Server.Start());
         },
         ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TKsLoginAgainKeeper keeper;
        std::optional<TKsSessionKeeperScope> scope;
        if (c.Keeper) {
            scope.emplace(&keeper);
        }
        const std::string before = ReadTextFile(ConfigFile());
        const std::string smtp = std::string("smtp-") + (c.Said.empty() ? "saved" : "lost") + ".example.org";
        const size_t boxes = Dialogs.Calls().size();
        bool keptOpen = false;
        AnswerNextModal([&](QWidget& Window) {
            auto& form = dynamic_cast<TServerConfigForm&>(Window);
            form.lbeSMTPServer->SetText(smtp);
            form.lbeAdminName->SetText("Admin typed");
            c.Meanwhile();
            QTest::mouseClick(form.btnValidate, Qt::LeftButton);
            // A failed save leaves the dialog open with everything typed in it.
            keptOpen =
                form.isVisible() && form.lbeSMTPServer->Text() == smtp && form.lbeAdminName->Text() == "Admin typed";
            if (form.isVisible()) {
                QTest::mouseClick(form.btnCancel, Qt::LeftButton);
            }
        });
        EditServerConfig(Settings, Session);
        EXPECT_EQ(keptOpen, !c.Said.empty());
        if (c.Said.empty()) {
            EXPECT_EQ(Dialogs.Calls().size(), boxes);
            EXPECT_EQ(keeper.Renewed, 1);
            TKsServerSettings after;
            ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), after));
            EXPECT_EQ(after.MailSettings.MailSMTP, smtp);
        } else {
            ASSERT_EQ(Dialogs.Calls().size(), boxes + 1);
            const std::string said = Dialogs.Calls().back().Text;
            EXPECT_EQ(said.rfind(std::string("Impossible de d\xE9\x66inir la configuration serveur.\r\n") + c.Said, 0),
                      0u)
                << said;
            EXPECT_EQ(keeper.Renewed, 0);
            if (!Server.Ready()) {
                EXPECT_EQ(said.substr(said.size() - 26), "\r\nRien n'a \xE9t\xE9 enregistr\xE9.");
                ASSERT_TRUE(Server.Start());
            }
            EXPECT_EQ(ReadTextFile(ConfigFile()), before);
        }
        // The next case starts in a session of its own.
        ksbGracefullyDisconnectSockets(Settings, Session);
        ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", Session));
    }
}

// Two consoles edit the configuration at once: B saves the administrator's address while A's
// dialog is open; A's save of another field keeps B's address, and a field both changed is
// named in a question first: Yes takes A's, the last saved.
TEST_F(NorvexConfigE2E, TwoConsolesKeepEachOthersChanges)
{
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", other));
    const TPrivateTempDir temporary;
    AnswerNextModal([&](QWidget& First) {
        auto& a = dynamic_cast<TServerConfigForm&>(First);
        AnswerNextModal([](QWidget& Second) {
            auto& b = dynamic_cast<TServerConfigForm&>(Second);
            b.lbeAdminContact->SetText("b@example.org");
            b.lbeNetCompany->SetText("Soci\xE9t\xE9 B");
            QTest::mouseClick(b.btnValidate, Qt::LeftButton);
        });
        EditServerConfig(Settings, other);
        a.lbeSMTPServer->SetText("smtp-a.example.org");
        a.lbeNetCompany->SetText("Soci\xC3\xA9t\xC3\xA9 A");
        QTest::mouseClick(a.btnValidate, Qt::LeftButton);
    });
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    EditServerConfig(Settings, Session);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, ConflictQuestion({{"H\xE9\x62\x65rgeur", "Soci\xE9t\xE9 B", "Soci\xC3\xA9t\xC3\xA9 A"}}));
    EXPECT_TRUE(temporary.Empty());

    TKsServerSettings after;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), after));
    EXPECT_EQ(after.NetworkInfos.AdminMail, "b@example.org");
    EXPECT_EQ(after.MailSettings.MailSMTP, "smtp-a.example.org");
    EXPECT_EQ(after.NetworkInfos.HostedBy, "Soci\xC3\xA9t\xC3\xA9 A");
    ksbCloseSession(Settings, other);
    ksbGracefullyDisconnectSockets(Settings, other);
}

// A save whose store is given up on a stopped server is said as every dialog says it: the
// configuration may still be stored, with no "Impossible" before it; the server goes on and
// stores it. The server is stopped once the save's read is answered: at the question about the
// other console's change, which comes between the read and the store.
TEST_F(NorvexConfigE2E, AGivenUpSaveSaysTheConfigurationMayStillBeStored)
{
    int64_t other = -1;
    ASSERT_TRUE(KsOpenSession(Settings, "kestrum@kestrum", "", other));
    const std::string question = ConflictQuestion({{"H\xE9\x62\x65rgeur", "Soci\xE9t\xE9 B", "Soci\xE9t\xE9 A"}});
    bool stopped = false;
    TKsDialogsBeforeQuestion hooked(Dialogs, question, [&] {
        Server.Signal(SIGSTOP);
        stopped = true;
    });
    const TKsDialogsScope scope(hooked);
    const TScopeExit goOn([this] { Server.Signal(SIGCONT); });
    int presses = 0;
    AnswerNextModal([&](QWidget& First) {
        auto& a = dynamic_cast<TServerConfigForm&>(First);
        AnswerNextModal([](QWidget& Second) {
            auto& b = dynamic_cast<TServerConfigForm&>(Second);
            b.lbeNetCompany->SetText("Soci\xE9t\xE9 B");
            QTest::mouseClick(b.btnValidate, Qt::LeftButton);
        });
        EditServerConfig(Settings, other);
        a.lbeNetCompany->SetText("Soci\xE9t\xE9 A");
        {
            TKsWaitCanceller canceller({}, [&] { return stopped && Server.HoldsUnreadBytes(); });
            QTest::mouseClick(a.btnValidate, Qt::LeftButton);
            presses = canceller.Presses();
        }
        a.btnCancel->click();
    });
    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    EditServerConfig(Settings, Session);
    EXPECT_EQ(presses, 1);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[0].Text, question);
    EXPECT_EQ(Dialogs.Calls()[1].Text,
              Format("Le serveur de sauvegarde 127.0.0.1:%d ne r\xE9pond pas : attente annul\xE9\x65.\r\n",
                     Server.Port()) +
                  kAbandonedSaveText);

    Server.Signal(SIGCONT);
    EXPECT_TRUE(WaitForGui(
        [&] {
            TKsServerSettings after;
            return ConsoleConfig::ReadServerConfig(ConfigFile(), after) &&
                   after.NetworkInfos.HostedBy == "Soci\xE9t\xE9 A";
        },
        30000));
    ksbCloseSession(Settings, other);
    ksbGracefullyDisconnectSockets(Settings, other);
}

TEST_F(NorvexConfigE2E, MailTestGoesThroughTheServer)
{
    TKsServerSettings settings;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), settings));
    TServerConfigForm form(nullptr, settings, Session, Settings);
    form.show();

    form.lbeReportsFromAddr->SetText("   ");
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    EXPECT_EQ(Dialogs.Calls()[0].Text, "Vous devrez entrer une adresse de destination dans la zone de texte.");
    EXPECT_EQ(Smtp.Connections(), 0);

    form.lbeReportsFromAddr->SetText("admin@example.org");
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Kind, TKsMessageKind::Information);
    ASSERT_TRUE(Smtp.WaitForTransactions(1, std::chrono::seconds(30)));
    const TKsSmtpTransaction mail = Smtp.Transactions()[0];
    ASSERT_EQ(mail.RcptTo.size(), 1u);
    EXPECT_EQ(mail.RcptTo[0], "admin@example.org");
    EXPECT_EQ(mail.MailFrom, "vault@example.org");
    EXPECT_NE(mail.Data.find("Test de l'envoi d'e-mails"), std::string::npos);
}

// A test mail the SMTP server refused: the console says why, as the server's log does, and
// the refusal is no failure of the server (no record in its system-failure log).
TEST_F(NorvexConfigE2E, FailedMailTestSaysWhy)
{
    TKsServerSettings settings;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), settings));
    TServerConfigForm form(nullptr, settings, Session, Settings);
    form.show();

    form.lbeReportsFromAddr->SetText(kRefusedRecipient);
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    const std::string& text = Dialogs.Calls()[0].Text;
    EXPECT_EQ(text.rfind("L'envoi n'a pu s'effectuer.", 0), 0u) << text;
    const std::string answered = "\r\nLe serveur a r\xE9pondu : Failed. Mail \"";
    EXPECT_NE(text.find(answered), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("to ") + kRefusedRecipient + " not sent: "), std::string::npos) << text;
    EXPECT_TRUE(Smtp.Transactions().empty());

    const std::string recorded = ReadTextFile(Server.File("log/sysfailures.log"));
    EXPECT_EQ(recorded.find("TestServerObject"), std::string::npos) << recorded;
}

// Each mail address of the dialog that is none is refused beside its field, on its page, and
// nothing is kept; an empty one is no address to check.
TEST_F(NorvexConfigE2E, AnAddressThatIsNoneIsRefusedBesideItsField)
{
    TKsServerSettings settings;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), settings));
    const struct {
        const char* Field;
        std::function<TKsTextEdit*(TServerConfigForm&)> Edit;
        std::function<TKsFieldNote*(TServerConfigForm&)> Note;
        std::function<QWidget*(TServerConfigForm&)> Page;
    } cases[] = {
        {"report sender", [](TServerConfigForm& F) { return F.lbeReportsFromAddr; },
         [](TServerConfigForm& F) { return F.lblReportsFromAddrNote; },
         [](TServerConfigForm& F) { return F.tsReports; }},
        {"administrator", [](TServerConfigForm& F) { return F.lbeAdminContact; },
         [](TServerConfigForm& F) { return F.lblAdminContactNote; }, [](TServerConfigForm& F) { return F.tsNetinfos; }},
        {"alerts sender", [](TServerConfigForm& F) { return F.lbeAlertsSrcAddr; },
         [](TServerConfigForm& F) { return F.lblAlertsSrcAddrNote; }, [](TServerConfigForm& F) { return F.tsAlerts; }},
        {"alerts recipient", [](TServerConfigForm& F) { return F.lbeAlertsRcptAddr; },
         [](TServerConfigForm& F) { return F.lblAlertsRcptAddrNote; }, [](TServerConfigForm& F) { return F.tsAlerts; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Field);
        TServerConfigForm form(nullptr, settings, Session, Settings);
        form.show();
        c.Edit(form)->SetText("pas-une-adresse");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_FALSE(form.Accepted());
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(c.Note(form)->Said(),
                  "\"pas-une-adresse\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).");
        EXPECT_EQ(form.pgServerConfig->currentWidget(), c.Page(form));
        EXPECT_EQ(form.Settings(), settings);

        c.Edit(form)->SetText("");
        QTest::mouseClick(form.btnValidate, Qt::LeftButton);
        EXPECT_TRUE(form.Accepted());
        EXPECT_EQ(c.Note(form)->Said(), "");
    }
    EXPECT_TRUE(Dialogs.Calls().empty());
}

// The server tests the SMTP settings it keeps: while the page shows others, the test says so
// first, and No sends nothing; Yes sends with the kept ones. A target that is no address is
// refused beside its field.
TEST_F(NorvexConfigE2E, MailTestSaysItTestsTheSavedSettings)
{
    TKsServerSettings settings;
    ASSERT_TRUE(ConsoleConfig::ReadServerConfig(ConfigFile(), settings));
    TServerConfigForm form(nullptr, settings, Session, Settings);
    form.show();

    form.lbeReportsFromAddr->SetText("pas-une-adresse");
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    EXPECT_EQ(form.lblReportsFromAddrNote->Said(),
              "\"pas-une-adresse\" n'est pas une adresse e-mail (nom@domaine.fr par exemple).");
    EXPECT_TRUE(Dialogs.Calls().empty());

    form.lbeReportsFromAddr->SetText("admin@example.org");
    form.spSMTPPort->setValue(form.spSMTPPort->value() == 25 ? 26 : 25);
    Dialogs.AnswerMessage(TKsMessageAnswer::No);
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Warning);
    EXPECT_EQ(Dialogs.Calls()[0].Buttons, TKsMessageButtons::YesNo);
    EXPECT_EQ(Dialogs.Calls()[0].Text, kMailTestUsesSavedText);
    EXPECT_EQ(form.lblReportsFromAddrNote->Said(), "");
    EXPECT_EQ(Smtp.Connections(), 0);

    Dialogs.AnswerMessage(TKsMessageAnswer::Yes);
    QTest::mouseClick(form.btnTest, Qt::LeftButton);
    ASSERT_EQ(Dialogs.Calls().size(), 3u);
    EXPECT_EQ(Dialogs.Calls()[2].Kind, TKsMessageKind::Information);
    ASSERT_TRUE(Smtp.WaitForTransactions(1, std::chrono::seconds(30)));
    EXPECT_EQ(Smtp.Transactions()[0].RcptTo.at(0), "admin@example.org");
}

} // namespace
