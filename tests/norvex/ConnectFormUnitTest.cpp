/*
 * Drives the login dialog, the login loop and the first-run set-up window with simulated clicks
 * and keys, against a port where nothing listens, so a login tried here fails or is cancelled. A
 * modal dialog blocks its caller, so a test queues its answer with AnswerNextModal first and then
 * calls Login or RunLoginLoop. Checks inside the answer see the open dialog; checks after the call
 * see the result code, the cache file and the recorded messages. The switches, LastLoginFailed and
 * the password variable belong to the whole process, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConfigNorvexFormUnit.h"
#include "ConnectFormUnit.h"
#include "FastReg.h"
#include "ksCmdLineReader.h"
#include "ksDialogs.h"
#include "ksLinkLabel.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksQtText.h"
#include "ksTextEdit.h"

namespace {

class ConnectFormTest : public TKsQtTest {
protected:
    // Dialogs is declared before Scope, so the recorder exists before the scope that takes it and
    // is destroyed after it. Keep that order of the members.
    ConnectFormTest() : Scope(Dialogs)
    {
        // A true left by an earlier test would bring up a dialog where "-login" is expected to go
        // without one, and the test would wait on a window it has no answer for.
        LastLoginFailed = false;
        ::unsetenv("NORVEX_PASSWORD");
    }
    ~ConnectFormTest() override
    {
        // The login was handed a bare pointer to the reader that Switches owns, and Switches is
        // destroyed right after this body. Detaching first keeps the login from holding a pointer
        // to a dead reader.
        SetLoginCommandLine(nullptr);
        LastLoginFailed = false;
        ::unsetenv("NORVEX_PASSWORD");
    }

    void UseSwitches(const std::string& Line)
    {
        // The leading word takes the program's place on the command line, so Line holds switches
        // only. An empty Line gives a reader without switches, which is not the same as no reader.
        Switches = std::make_unique<TKsCmdLineReader>("norvex " + Line);
        SetLoginCommandLine(Switches.get());
    }

    std::string CacheFile() const { return Desktop.ConfigHome() + "/vault/KestrumAdmin.ini"; }

    // Takes the raw bytes of the whole cache file, so a search finds a text under whatever key it
    // was written. A missing file gives an empty string.
    std::string CacheText() const
    {
        std::ifstream in(CacheFile(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string Cached(const std::string& Name) const
    {
        std::string value;
        RegReadString(kLoginWindowCacheKey, Name, "<none>", value);
        return value;
    }

    // Drops the session, user and settings that the login fills in. Callers judge by the result
    // code and by what stays behind: the cache, LastLoginFailed and the recorded dialogs.
    int Login(bool DefaultMode)
    {
        int64_t session = -1;
        TKsUserSettings user{};
        TKsConnectionSettings settings{};
        return ExecuteLogin(DefaultMode, session, user, settings);
    }

    TKsRecordingDialogs Dialogs;
    TKsDialogsScope Scope;
    std::unique_ptr<TKsCmdLineReader> Switches;
    // Kept for the whole test, so the port given on the switches and the port quoted in an
    // expected message are the same number.
    TKsConnectionSettings Closed = ClosedPortSettings();
};

// The switches win over the cache; only a login that succeeded writes it (see the login's
// end-to-end tests), never a failed one, and never a password.
TEST_F(ConnectFormTest, RemoteModeShowsTheSwitchesAndCachesOnlyWhatLoggedIn)
{
    // Server and port stand both here and on the switches with different values, so the dialog
    // shows which source won. The user has no switch and must come through from the cache.
    ASSERT_TRUE(RegWriteString(kLoginWindowCacheKey, "Server", "10.0.0.9"));
    ASSERT_TRUE(RegWriteString(kLoginWindowCacheKey, "Port", "1"));
    ASSERT_TRUE(RegWriteString(kLoginWindowCacheKey, "User", "admin@site"));
    const std::string port = std::to_string(Closed.Port);
    // One switch is written with a slash and the others with a dash; the dialog below must show
    // the values of both forms.
    UseSwitches("-Server:127.0.0.1 -Port:" + port + " /password:s3cret");

    // Cancel first: nothing is written.
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TConnectForm&>(Window);
        EXPECT_EQ(form.pcConnectionSettings->currentWidget(), form.tsConnectionParams);
        EXPECT_EQ(form.ServerText(), "127.0.0.1");
        EXPECT_EQ(form.lbePort->Text(), port);
        EXPECT_EQ(form.lbeUser->Text(), "admin@site");
        EXPECT_EQ(form.lbePassword->Text(), "s3cret");
        EXPECT_EQ(form.lbePassword->echoMode(), QLineEdit::Password);
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Connexion..."));
        QTest::mouseClick(form.btnCancel, Qt::LeftButton);
    });
    EXPECT_EQ(Login(false), kLoginCancelled);
    EXPECT_EQ(Cached("Server"), "10.0.0.9");
    EXPECT_EQ(Cached("Port"), "1");

    AnswerNextModal(
        [&](QWidget& Window) { QTest::mouseClick(dynamic_cast<TConnectForm&>(Window).btnOk, Qt::LeftButton); });
    EXPECT_EQ(Login(false), kLoginFailed); // nothing listens there
    EXPECT_TRUE(LastLoginFailed);
    EXPECT_EQ(Cached("Server"), "10.0.0.9");
    EXPECT_EQ(Cached("Port"), "1");
    EXPECT_EQ(Cached("User"), "admin@site");
    EXPECT_EQ(Cached("Password"), "<none>");
    // The check above looks at one key only; this one covers the whole file, whatever name the
    // password might be stored under.
    EXPECT_EQ(CacheText().find("s3cret"), std::string::npos);
}

// Without the switch the password comes from the environment; the cache is never read for it.
TEST_F(ConnectFormTest, RemotePasswordComesFromTheEnvironment)
{
    // The password line is planted by hand, since the login does not write one. The folder has to
    // be made first because ofstream does not create folders.
    std::filesystem::create_directories(Desktop.ConfigHome() + "/vault");
    std::ofstream(CacheFile()) << "[NvLoginWindowCache]\r\nPassword=cached\r\n";
    UseSwitches("");
    // The null pass leaves the variable unset, as the constructor did, and expects an empty field,
    // so the planted "cached" must not appear. The cast is needed because a braced list of nullptr
    // and a string literal has no common type to deduce.
    for (const char* variable : {static_cast<const char*>(nullptr), "from-env"}) {
        if (variable != nullptr) {
            ::setenv("NORVEX_PASSWORD", variable, 1);
        }
        // LoadSettings fills the fields without running the dialog, so no modal answer is queued.
        // With neither switches nor cached values for them, server and port take their defaults.
        TConnectForm form(false);
        form.LoadSettings();
        EXPECT_EQ(form.lbePassword->Text(), variable != nullptr ? variable : "");
        EXPECT_EQ(form.ServerText(), "127.0.0.1");
        EXPECT_EQ(form.lbePort->Text(), "1985");
    }
}

// Default mode offers the local access; its link shows the parameters; nothing is written.
TEST_F(ConnectFormTest, DefaultModeOffersTheLocalAccessAndWritesNothing)
{
    UseSwitches("");
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TConnectForm&>(Window);
        EXPECT_EQ(form.pcConnectionSettings->currentWidget(), form.tsDefaultLocalConnection);
        // Emitting the signal stands in for a click on the link, and the page changes within the
        // same open dialog.
        emit form.DefaultSettingsLabel->LinkClicked(0);
        EXPECT_EQ(form.pcConnectionSettings->currentWidget(), form.tsConnectionParams);
        EXPECT_EQ(form.ServerText(), "127.0.0.1");
        EXPECT_EQ(form.lbePort->Text(), "1985");
        EXPECT_EQ(form.lbeUser->Text(), "root@norvex");
        EXPECT_EQ(form.lbePassword->Text(), "QuillBrambleFox");
        // A real server could be listening on the default port of this machine. The closed port
        // makes the failure certain.
        form.lbePort->SetText(std::to_string(Closed.Port));
        QTest::mouseClick(form.btnOk, Qt::LeftButton);
    });
    EXPECT_EQ(Login(true), kLoginFailed);
    // Nothing in this test writes the cache beforehand, so the mere absence of the file proves
    // that the login made none.
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
}

// A port that is not a whole number fails as any login; the next dialog holds what was typed,
// even with "login" (a failure shows the dialog again).
TEST_F(ConnectFormTest, PortThatIsNoNumberFailsAndComesBack)
{
    UseSwitches("-login -Server:127.0.0.1 -Port:" + std::to_string(Closed.Port));
    EXPECT_EQ(Login(false), kLoginFailed); // "login": no dialog; nothing listens there
    ASSERT_TRUE(LastLoginFailed);
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TConnectForm&>(Window);
        form.SetServerText("localhost");
        // The third character is a letter. A conversion that stops at the first non-digit would
        // read 20 and try that port; here the whole text has to be a number.
        form.lbePort->SetText("20o0");
        QTest::mouseClick(form.btnOk, Qt::LeftButton);
    });
    EXPECT_EQ(Login(false), kLoginFailed);
    AnswerNextModal([&](QWidget& Window) {
        auto& form = dynamic_cast<TConnectForm&>(Window);
        EXPECT_EQ(form.ServerText(), "localhost");
        EXPECT_EQ(form.lbePort->Text(), "20o0");
        QTest::keyClick(&form, Qt::Key_Escape);
    });
    EXPECT_EQ(Login(false), kLoginCancelled);
}

TEST_F(ConnectFormTest, LoopShowsTheFailureAndEndsOnCancel)
{
    UseSwitches("-Server:127.0.0.1 -Port:" + std::to_string(Closed.Port));
    AnswerNextModal([&](QWidget& Window) {
        QTest::mouseClick(dynamic_cast<TConnectForm&>(Window).btnOk, Qt::LeftButton);
        // Queued from inside the first answer, after OK was clicked, so it is taken by the dialog
        // that the loop opens next. The failure message in between goes to the recorder and does
        // not use it up.
        AnswerNextModal(
            [&](QWidget& Next) { QTest::mouseClick(dynamic_cast<TConnectForm&>(Next).btnCancel, Qt::LeftButton); });
    });
    TKsOpenedSession opened;
    EXPECT_FALSE(RunLoginLoop(true, opened));
    // One call only: the failed attempt is reported, while the cancel that ends the loop adds no
    // message.
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    // The expected text is Latin-1. A hex escape takes in all hex digits that follow it, so the
    // "c" and "e" after an accented letter are written as escapes too. 111 is the number Linux
    // gives to a refused connection.
    EXPECT_EQ(Dialogs.Calls()[0].Kind, TKsMessageKind::Error);
    // Why follows: the server named, with the system's reason.
    EXPECT_EQ(Dialogs.Calls()[0].Text, "La tentative de connexion a \xE9\x63hou\xE9\x65.\r\nLe serveur de sauvegarde "
                                       "127.0.0.1:" +
                                           std::to_string(Closed.Port) +
                                           " ne r\xE9pond pas : Socket error # 111 (connect): Connection refused.");
}

// A port that is no number is said as such.
TEST_F(ConnectFormTest, APortThatIsNoNumberIsSaid)
{
    UseSwitches("-login -Server:127.0.0.1 -Port:20o0");
    int64_t session = -1;
    TKsUserSettings user{};
    TKsConnectionSettings settings{};
    std::string why;
    // "-login" goes straight to the attempt, so no modal answer is queued. The reason comes back
    // through the last argument, which Login leaves out.
    EXPECT_EQ(ExecuteLogin(false, session, user, settings, &why), kLoginFailed);
    EXPECT_EQ(why, "Le port \"20o0\" n'est pas un nombre entier.");
}

// What the set-up refuses before it touches the server, and a server that does not answer:
// the message, the dialog open with what was typed.
TEST_F(ConnectFormTest, FirstRunSetupRefusals)
{
    const std::string folder = Desktop.Path();
    struct TCase {
        const char* Password;
        const char* Confirmation;
        std::string Folder;
        std::string Error;
    };
    const std::string mismatch = "Le mot de passe et sa confirmation ne sont pas identiques.";
    // Each row passes the checks before the one it aims at: password, confirmation, folder, then
    // server. Two equal blank entries get the message for a missing password, not the mismatch,
    // and "pw " against "pw" shows that the comparison does not trim.
    const TCase cases[] = {
        {" \t ", " \t ", folder, "Vous devez entrer un mot de passe."},
        {"pw", "", folder, mismatch},
        {"pw", "pW", folder, mismatch},
        {"pw", "pw ", folder, mismatch},
        {"pw", "pw", folder + "/missing", "Le dossier du compte de storage n'existe pas."},
        {"pw", "pw", "", "Le dossier du compte de storage n'existe pas."},
        {"pw", "pw", folder,
         "Le serveur ne r\xE9ponds pas.\r\nAssurez-vous que le service est bien d\xE9marr\xE9 sur 127.0.0.1:" +
             std::to_string(Closed.Port) + " puis recommencez."},
    };
    for (const TCase& c : cases) {
        // A recorder for each case, installed over the fixture's, so the count of one message
        // below covers this case alone.
        TKsRecordingDialogs dialogs;
        TKsDialogsScope scope(dialogs);
        TConfigNorvexForm form(Closed.Port, "127.0.0.1");
        form.show();
        EXPECT_EQ(form.lbePassword->echoMode(), QLineEdit::Password);
        EXPECT_EQ(form.lbePasswordConfirm->echoMode(), QLineEdit::Password);
        form.lbePassword->SetText(c.Password);
        form.lbePasswordConfirm->SetText(c.Confirmation);
        form.lbeStorageAccount->SetText(c.Folder);
        QTest::mouseClick(form.btnOK, Qt::LeftButton);
        EXPECT_TRUE(form.isVisible()) << c.Error;
        EXPECT_FALSE(form.Done());
        EXPECT_EQ(form.lbePassword->Text(), c.Password);
        ASSERT_EQ(dialogs.Calls().size(), 1u) << c.Error;
        EXPECT_EQ(dialogs.Calls()[0].Kind, TKsMessageKind::Error);
        EXPECT_EQ(dialogs.Calls()[0].Text, c.Error);
    }
}

TEST_F(ConnectFormTest, FirstRunBrowseAndSupportLink)
{
    TConfigNorvexForm form(1985, "127.0.0.1");
    form.show();
    form.lbeStorageAccount->SetText("/start");
    // Set before the click, because the folder request is made and answered while the click is
    // being handled.
    Dialogs.AnswerValue("/srv/store");
    QTest::mouseClick(form.btnBrowse, Qt::LeftButton);
    EXPECT_EQ(form.lbeStorageAccount->Text(), "/srv/store");
    ASSERT_EQ(Dialogs.Calls().size(), 1u);
    EXPECT_EQ(Dialogs.Calls()[0].Request, TKsDialogRequest::SelectFolder);
    // Value in the record is the folder the request started from, "/start", and not the answer
    // that replaced it in the field.
    EXPECT_EQ(Dialogs.Calls()[0].Value, "/start");
    emit form.lbeReplications->LinkClicked(0);
    ASSERT_EQ(Dialogs.Calls().size(), 2u);
    EXPECT_EQ(Dialogs.Calls()[1].Request, TKsDialogRequest::OpenWebAddress);
    EXPECT_EQ(Dialogs.Calls()[1].Text, kSupportWebAddress);
}

} // namespace

// The refusal of a user who may not administer names him as he logs in, a UTF-8 login beside
// the console's accented words included, and each reads as itself on the display.
TEST(NotAdministratorTextTest, TheLoginReadsAsItselfBesideTheConsolesWords)
{
    // The first login is plain ASCII and reads the same in either encoding. The second holds the
    // bytes C3 A9, which read as Latin-1 would show two wrong characters for each accented letter,
    // while the words around it are the console's own.
    for (const char* login : {"anne@norvex", "\xC3\xA9t\xC3\xA9@norvex"}) {
        SCOPED_TRACE(login);
        const QString shown = TextToQString(NotAdministratorText(login));
        EXPECT_TRUE(shown.startsWith(QString::fromUtf8("Impossible de se connecter en tant qu'administrateur au "
                                                       "syst\xC3\xA8me de sauvegarde.\r\nLe nom \"") +
                                     QString::fromUtf8(login) + QStringLiteral("\" et son mot de passe")))
            << shown.toStdString();
    }
}
