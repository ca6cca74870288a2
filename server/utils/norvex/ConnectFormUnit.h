#pragma once
// The login of the console: the connect dialog, the login attempt, the detection of a server
// that was never configured (which runs the first-run set-up of ConfigNorvexFormUnit.h, a
// unit that knows nothing of this one) and the
// loop that repeats the attempt until a session is open as administrator or the administrator
// gives up.
//
// Two modes. Default mode (the server of this computer) offers the local access of
// [NvLocalAccess] (ksLocalAccess.h) and remembers nothing. Remote mode offers the last server,
// port and user of the login window cache (FastReg.h), or the switches "Server", "Port" and
// "User"; the password comes from the switch "Password", else from the environment variable
// NORVEX_PASSWORD, and is never stored. With the switch "login" the first attempt is made
// without showing the dialog.
//
// GUI thread only.

#include <cstdint>
#include <string>

#include "ksModalPreActionForm.h"
#include "linkgate.h"
#include "profilerecords.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QWidget;
class TKsCmdLineReader;
class TKsTextEdit;
class TKsLinkLabel;

// Results of ExecuteLogin.
inline constexpr int kLoginAdministrator = 0; // session open as administrator
inline constexpr int kLoginNotAdministrator = 1;
inline constexpr int kLoginFailed = 2;
inline constexpr int kLoginCancelled = 3;

// The last login attempt of this process failed: the next attempt shows the dialog even with
// the switch "login".
extern bool LastLoginFailed;

// The switches the login reads: AutoCmdLineReader(), unless a test put a reader of its own in
// place (nullptr puts AutoCmdLineReader() back).
const TKsCmdLineReader& LoginCommandLine();
void SetLoginCommandLine(const TKsCmdLineReader* Reader);

// A session open as administrator, as the login hands it to the main window.
struct TKsOpenedSession {
    int64_t Session = -1;
    TKsUserSettings User{};
    TKsConnectionSettings Settings{};
};

// The first line of the box of a failed login; the reason follows on the next line.
inline constexpr char kLoginFailedText[] = "La tentative de connexion a \xE9\x63hou\xE9\x65.";

// Repeats ExecuteLogin, showing the failure's message after each failed attempt, until a
// session is open as administrator (true, Opened filled) or the dialog or the first-run set-up
// was given up (false).
bool RunLoginLoop(bool Remote, TKsOpenedSession& Opened);
// One attempt; kLogin... results. Session, User and Settings are those of the open session
// when the result is kLoginAdministrator. After kLoginFailed, Failure (when given) says why
// (LoginFailureText). A server set up by the first run is logged in as the administrator the
// set-up made, and that name is the one remembered (remote mode's cache, the next dialog).
int ExecuteLogin(bool DefaultMode, int64_t& Session, TKsUserSettings& User, TKsConnectionSettings& Settings,
                 std::string* Failure = nullptr);
// What a login refused for lack of the administrator right says: the name and its password
// were right, the right is what is missing.
std::string NotAdministratorText(const std::string& UserName);
// True when the server at Host and the port of PortText (1985 when it is not a whole number)
// answers that it was never configured.
bool IsServerNeverConfigured(const std::string& Host, const std::string& PortText);

class TConnectForm : public TKsModalPreActionForm {
    Q_OBJECT
public:
    explicit TConnectForm(bool DefaultMode);

    // Fills the edits: the local access in default mode, else the switches and the cache.
    void LoadSettings();
    // The switch Name when given (empty without a value), else the cache's value or Default.
    std::string ReadSetting(const std::string& Name, const std::string& Default) const;
    // Remote mode: the server, port and user texts into the cache, once they logged in as an
    // administrator (ExecuteLogin). Never the password.
    void SaveLoginCache();

    bool Confirmed() const { return FConfirmed; }
    bool DefaultMode() const { return FDefaultMode; }
    std::string ServerText() const;
    void SetServerText(const std::string& Text);

    QLabel* imgConnectLogo;
    QStackedWidget* pcConnectionSettings;
    QWidget* tsDefaultLocalConnection;
    TKsLinkLabel* DefaultSettingsLabel;
    QWidget* tsConnectionParams;
    QGroupBox* gbParameters;
    QComboBox* cmbServer;
    TKsTextEdit* lbeUser;
    TKsTextEdit* lbePort;
    TKsTextEdit* lbePassword;
    QWidget* pnBottom;
    QPushButton* btnOk;
    QPushButton* btnCancel;

protected:
    void keyPressEvent(QKeyEvent* Event) override;

private:
    void btnOkClick();
    void btnCancelClick();
    void DefaultSettingsLabelLinkClick();

    bool FConfirmed = false;
    bool FDefaultMode;
};
