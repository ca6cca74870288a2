/*
 * Logs an administrator in, with connection values taken from a dialog or, unseen, from the
 * switches and the registry cache. RunLoginLoop repeats ExecuteLogin until a session is open or
 * the login is given up; each attempt fills a new TConnectForm through LoadSettings, sends a
 * server never configured through the first-run set-up and then opens the session. LastLoginFailed
 * and gLastTyped carry a failure over to the next attempt: the one makes the dialog appear, the
 * other refills it. They are plain globals without a lock, so attempts must not overlap.
 */
#include "ConnectFormUnit.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>

#include "ConfigNorvexFormUnit.h"
#include "FastReg.h"
#include "ksCmdLineReader.h"
#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksFieldChecks.h"
#include "ksLinkLabel.h"
#include "ksLocalAccess.h"
#include "ksQtText.h"
#include "ksScopeExit.h"
#include "ksSessionGuard.h"
#include "ksText.h"
#include "ksTextEdit.h"
#include "ksThreadLoaders.h"
#include "liblinkgateintf.h"

// Set by an attempt that fails and cleared by an administrator's login; giving up leaves it as it
// is. Without it, the "login" switch would send the same refused values again and again, as
// RunLoginLoop would never see a dialog to cancel.
bool LastLoginFailed = false;

namespace {

// LoadSettings has the same port as the text "1985", so the two must change together.
constexpr int32_t kDefaultPort = 1985;

// Not owned: the reader must live as long as it is set here. Null means the automatic one.
const TKsCmdLineReader* gLoginCommandLine = nullptr;

// What the last failed attempt's dialog held, for the next one.
struct TTyped {
    // False until an attempt gets past the dialog, and again after a login that succeeded;
    // LoadSettings then goes by the switches and the cache. No password is kept among these
    // values.
    bool Valid = false;
    std::string Server;
    std::string Port;
    std::string User;
};
TTyped gLastTyped;

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    // User.UserName can be written twice in one attempt: without the zeroing, "root@norvex" over
    // the longer "administrator" would leave "or" behind it.
    std::memset(Field, 0, N);
    std::memcpy(Field, Text.data(), std::min(Text.size(), N - 1));
}

TKsTextEdit* MakeEdit(const char* Name, int FieldSize, QWidget* Parent)
{
    auto* edit = new TKsTextEdit(Parent, FieldSize);
    edit->setObjectName(QLatin1String(Name));
    return edit;
}

} // namespace

const TKsCmdLineReader& LoginCommandLine()
{
    return gLoginCommandLine != nullptr ? *gLoginCommandLine : AutoCmdLineReader();
}

void SetLoginCommandLine(const TKsCmdLineReader* Reader)
{
    // Null brings back the automatic reader.
    gLoginCommandLine = Reader;
}

std::string NotAdministratorText(const std::string& UserName)
{
    return FormatShown("Impossible de se connecter en tant qu'administrateur au syst\xE8me de sauvegarde.\r\n"
                       "Le nom \"%s\" et son mot de passe sont corrects, mais cet utilisateur n'a pas le droit "
                       "d'administrer le serveur : connectez-vous avec un administrateur.",
                       UserName);
}

// Asks the server for its public information, for which no session is opened. A port text that is
// no number falls back to kDefaultPort here, while ExecuteLogin has refused such a text before it
// asks.
bool IsServerNeverConfigured(const std::string& Host, const std::string& PortText)
{
    TKsConnectionSettings settings;
    TKsUserSettings user;
    MakePublicConnectionSettings(Host, TextToIntDef(PortText, kDefaultPort), settings, user);
    TKsServerPublicInfos info{};
    uint32_t result = 0;
    RunServerCall([&] { result = ksbGetServerPublicInformation(settings, &info); });
    // The flag counts only when the request succeeded. A server that does not answer gives false,
    // so the login goes on and reports the failure in its own words.
    return IsSuccess(result) && (info.Flags & kKsServerNeverConfigured) != 0;
}

// Makes one attempt. Session is written only with kLoginAdministrator; User is zeroed at the
// start, but Settings only once the dialog is confirmed or skipped, so after a cancelled dialog
// they hold what the caller had.
int ExecuteLogin(bool DefaultMode, int64_t& Session, TKsUserSettings& User, TKsConnectionSettings& Settings,
                 std::string* Failure)
{
    // Declared before the guard, so that it still exists when the guard's destructor hands it out.
    std::string failure;
    // Handed out however the attempt ends.
    const TScopeExit giveFailure([&failure, Failure] {
        if (Failure != nullptr) {
            *Failure = failure;
        }
    });
    std::memset(&User, 0, sizeof(User));
    TConnectForm form(DefaultMode);
    // Needed even when the dialog is not shown, as the values are read from its widgets below.
    form.LoadSettings();
    // With "login" the first attempt skips the dialog; once one has failed, the dialog is shown
    // whatever the switches say.
    if (LastLoginFailed || !LoginCommandLine().HasSwitch("login")) {
        form.exec();
        if (!form.Confirmed()) {
            return kLoginCancelled;
        }
    }
    const std::string serverText = form.ServerText();
    const std::string portText = form.lbePort->Text();
    // Kept before the port is checked, so that a mistyped port comes back in the next dialog to be
    // corrected.
    gLastTyped = {true, serverText, portText, form.lbeUser->Text()};
    PutText(User.UserName, form.lbeUser->Text());
    std::string password = form.lbePassword->Text();

    std::memset(&Settings, 0, sizeof(Settings));
    PutText(Settings.Host, serverText);
    int32_t port = 0;
    // A port that is not a number reaches no server: the attempt fails as any failed login.
    if (!TryTextToInt(portText, port)) {
        LastLoginFailed = true;
        failure = FormatShown("Le port \"%s\" n'est pas un nombre entier.", portText);
        return kLoginFailed;
    }
    // IsPortValue puts the reason into failure itself.
    if (!IsPortValue(port, failure)) {
        LastLoginFailed = true;
        return kLoginFailed;
    }
    Settings.Port = port;

    // Must come before the session is opened: such a server has no administrator yet, and any
    // login would just be refused.
    if (IsServerNeverConfigured(serverText, portText)) {
        std::string newPassword;
        // A set-up the administrator gave up is a login given up: with "login" a failure would
        // skip the dialog again and bring the set-up straight back.
        if (!ExecuteFirstRunSetup(serverText, TextToIntDef(portText, kDefaultPort), newPassword)) {
            return kLoginCancelled;
        }
        // The session is opened as the administrator the set-up made, whatever name was typed,
        // and that name is remembered: the one typed is no user of this server.
        PutText(User.UserName, kFirstRunAdministrator);
        password = newPassword;
        gLastTyped.User = kFirstRunAdministrator;
        // The edit is changed too, because SaveLoginCache reads the name from there and would
        // otherwise store the one typed.
        form.lbeUser->SetText(kFirstRunAdministrator);
        // Written at once, so that the name is remembered even if opening the session fails below.
        // The default mode leaves the cache alone, as in SaveLoginCache.
        if (!DefaultMode) {
            RegWriteString(kLoginWindowCacheKey, "User", kFirstRunAdministrator);
        }
    }
    // Filled only now, when it is settled whether the typed password or the one chosen in the
    // set-up applies.
    PutText(User.Password, password);

    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, User.UserName, User.Password, -1, 0);
    TKsOpenSessionResult opened{};
    std::string reason;
    RunServerCall([&] {
        ksbOpenSessionEx(&opened, &Settings, request);
        // Read right after the opening and in the same call, before closing the session could put
        // another text in its place.
        reason = LastFailureText();
        // A session that may not administer is of no use here.
        if (opened.Success != 0 && opened.LoggedAsSysAdmin == 0) {
            ksbCloseSession(Settings, opened.SessionID);
        }
    });
    // Covers the refused login only. A user without the right to administer leaves failure empty,
    // and RunLoginLoop has a text of its own for that case.
    if (opened.Success == 0) {
        failure = LoginFailureText(Settings, CharArrayToString(User.UserName), opened.ErrorCode, reason);
    }

    // Three outcomes: no success gives kLoginFailed, success with the right gives
    // kLoginAdministrator, and success without it gives kLoginNotAdministrator, whose session was
    // already closed in the call above.
    int result = kLoginFailed;
    if (opened.Success != 0) {
        if (opened.LoggedAsSysAdmin != 0) {
            LastLoginFailed = false;
            Session = opened.SessionID;
            result = kLoginAdministrator;
        } else {
            result = kLoginNotAdministrator;
        }
    }
    if (result != kLoginAdministrator) {
        LastLoginFailed = true;
        // Only the password is wiped: RunLoginLoop still needs the user's name for its message.
        std::memset(User.Password, 0, sizeof(User.Password));
    } else {
        // The next login of this run starts from the switches or the cache again, not from what an
        // earlier failure left.
        gLastTyped.Valid = false;
        // Only what logged in is offered next time: a name the server refused is no name.
        form.SaveLoginCache();
    }
    return result;
}

bool RunLoginLoop(bool Remote, TKsOpenedSession& Opened)
{
    const bool defaultMode = !Remote;
    for (;;) {
        // New on each turn, so a failed attempt passes nothing on to the next, and Opened is
        // written only on success. From then on the open session is the caller's to close.
        TKsOpenedSession attempt;
        std::string why;
        switch (ExecuteLogin(defaultMode, attempt.Session, attempt.User, attempt.Settings, &why)) {
        case kLoginAdministrator:
            Opened = attempt;
            return true;
        case kLoginNotAdministrator:
            KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                                   NotAdministratorText(CharArrayToString(attempt.User.UserName)));
            break;
        case kLoginFailed:
            // The general text stands alone when no reason is known; otherwise the reason follows
            // on a line of its own.
            KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                                   why.empty() ? std::string(kLoginFailedText)
                                               : FormatShown("%s\r\n%s", kLoginFailedText, why));
            break;
        // Giving up, in the dialog or in the first-run set-up, ends the loop without a box.
        default:
            return false;
        }
    }
}

// Members are initialised in the order the class declares them, whatever the order written here,
// so a widget used as a parent must be declared before its children: pnBottom before btnOk,
// gbParameters before the edits.
TConnectForm::TConnectForm(bool DefaultMode)
    : imgConnectLogo(new QLabel(this)), pcConnectionSettings(new QStackedWidget(this)),
      tsDefaultLocalConnection(new QWidget(pcConnectionSettings)),
      DefaultSettingsLabel(new TKsLinkLabel(tsDefaultLocalConnection)),
      tsConnectionParams(new QWidget(pcConnectionSettings)),
      gbParameters(new QGroupBox(TextToQString("Param\xE8tres de connexion "), tsConnectionParams)),
      cmbServer(new QComboBox(gbParameters)),
      lbeUser(MakeEdit("lbeUser", sizeof(TKsUserSettings::UserName), gbParameters)),
      lbePort(MakeEdit("lbePort", 12, gbParameters)),
      lbePassword(MakeEdit("lbePassword", sizeof(TKsUserSettings::Password), gbParameters)),
      pnBottom(new QWidget(this)), btnOk(new QPushButton(QStringLiteral("&Connexion"), pnBottom)),
      btnCancel(new QPushButton(QStringLiteral("&Annuler"), pnBottom)), FDefaultMode(DefaultMode)
{
    setObjectName(QStringLiteral("ConnectForm"));
    setWindowTitle(QStringLiteral("Connexion..."));
    imgConnectLogo->setObjectName(QStringLiteral("imgConnectLogo"));
    pcConnectionSettings->setObjectName(QStringLiteral("pcConnectionSettings"));
    tsDefaultLocalConnection->setObjectName(QStringLiteral("tsDefaultLocalConnection"));
    DefaultSettingsLabel->setObjectName(QStringLiteral("DefaultSettingsLabel"));
    tsConnectionParams->setObjectName(QStringLiteral("tsConnectionParams"));
    gbParameters->setObjectName(QStringLiteral("gbParameters"));
    cmbServer->setObjectName(QStringLiteral("cmbServer"));
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    imgConnectLogo->setFixedHeight(49);
    imgConnectLogo->setAlignment(Qt::AlignCenter);
    imgConnectLogo->setPixmap(ConsolePicture("user.png"));
    imgConnectLogo->setAutoFillBackground(true);
    imgConnectLogo->setStyleSheet(QStringLiteral("background-color: white;"));

    DefaultSettingsLabel->setWordWrap(true);
    DefaultSettingsLabel->SetCaption(
        "Les param\xE8tres d'acc\xE8s par d\xE9\x66\x61ut au service seront utilis\xE9s.<br>\r\n"
        "Pour vous connecter avec ces param\xE8tres, cliquez sur \"Connexion\".<br>\r\n<br>\r\n"
        "Pour modifier ces param\xE8tres, <link>cliquez ici</link>.");
    auto* defaultLayout = new QVBoxLayout(tsDefaultLocalConnection);
    defaultLayout->addWidget(DefaultSettingsLabel);
    defaultLayout->addStretch();

    cmbServer->setEditable(true);
    // One less than the field, to leave room for the final zero that PutText keeps in
    // Settings.Host.
    cmbServer->lineEdit()->setMaxLength(sizeof(TKsConnectionSettings::Host) - 1);
    cmbServer->lineEdit()->setValidator(new TKsTextValidator(sizeof(TKsConnectionSettings::Host) - 1, cmbServer));
    lbePassword->setEchoMode(QLineEdit::Password);
    auto* fields = new QFormLayout(gbParameters);
    fields->addRow(QStringLiteral("Serveur :"), cmbServer);
    fields->addRow(QStringLiteral("Utilisateur :"), lbeUser);
    fields->addRow(QStringLiteral("Port :"), lbePort);
    fields->addRow(QStringLiteral("Mot de passe :"), lbePassword);
    (new QVBoxLayout(tsConnectionParams))->addWidget(gbParameters);
    // Makes the Tab key follow the rows of the form from top to bottom.
    setTabOrder(cmbServer, lbeUser);
    setTabOrder(lbeUser, lbePort);
    setTabOrder(lbePort, lbePassword);

    pcConnectionSettings->addWidget(tsDefaultLocalConnection);
    pcConnectionSettings->addWidget(tsConnectionParams);

    btnOk->setDefault(true);
    auto* buttons = new QHBoxLayout(pnBottom);
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);

    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addWidget(imgConnectLogo);
    whole->addWidget(pcConnectionSettings, 1);
    whole->addWidget(pnBottom);
    setFixedSize(345, 279);

    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(DefaultSettingsLabel, &TKsLinkLabel::LinkClicked, this, [this] { DefaultSettingsLabelLinkClick(); });
}

std::string TConnectForm::ServerText() const
{
    return QStringToText(cmbServer->currentText());
}

void TConnectForm::SetServerText(const std::string& Text)
{
    cmbServer->setEditText(TextToQString(Text));
}

void TConnectForm::LoadSettings()
{
    // The edits are filled although their page is hidden, since ExecuteLogin reads them in either
    // mode and the link can bring them into view.
    if (FDefaultMode) {
        const TKsLocalAccess access = ReadLocalAccess();
        SetServerText(access.Server);
        lbePort->SetText(access.Port);
        lbeUser->SetText(access.User);
        lbePassword->SetText(access.Password);
        pcConnectionSettings->setCurrentWidget(tsDefaultLocalConnection);
        btnOk->setFocus();
        return;
    }
    // Both are needed: an attempt given up in the set-up also leaves values in gLastTyped, but
    // without an earlier failure they are not offered again.
    if (LastLoginFailed && gLastTyped.Valid) {
        // The administrator corrects what was typed, whatever the switches or the cache say.
        SetServerText(gLastTyped.Server);
        lbePort->SetText(gLastTyped.Port);
        lbeUser->SetText(gLastTyped.User);
    } else {
        SetServerText(ReadSetting("Server", "127.0.0.1"));
        lbePort->SetText(ReadSetting("Port", "1985"));
        lbeUser->SetText(ReadSetting("User", ""));
    }
    const TKsCmdLineReader& switches = LoginCommandLine();
    // getenv gives null for a variable that is not set, and a std::string must not be built from
    // null. The switch comes before the variable, and with neither the field is empty.
    const char* variable = std::getenv(kLoginPasswordVariable);
    lbePassword->SetText(switches.HasSwitch("Password") ? switches.GetValue("Password")
                                                        : std::string(variable != nullptr ? variable : ""));
    pcConnectionSettings->setCurrentWidget(tsConnectionParams);
    lbePassword->setFocus();
}

// Looks at the command line first, then at the registry cache, then takes Default. A switch that
// is present settles it: the cache is not read, even if the switch has no value.
std::string TConnectForm::ReadSetting(const std::string& Name, const std::string& Default) const
{
    const TKsCmdLineReader& switches = LoginCommandLine();
    if (switches.HasSwitch(Name)) {
        return switches.GetValueDef(Name, Default);
    }
    std::string value;
    RegReadString(kLoginWindowCacheKey, Name, Default, value);
    return value;
}

void TConnectForm::SaveLoginCache()
{
    // The values of the default mode come from ReadLocalAccess and must not replace those
    // remembered for the parameters page. The password is not written in either mode.
    if (FDefaultMode) {
        return;
    }
    RegWriteString(kLoginWindowCacheKey, "Server", ServerText());
    RegWriteString(kLoginWindowCacheKey, "Port", lbePort->Text());
    RegWriteString(kLoginWindowCacheKey, "User", lbeUser->Text());
}

void TConnectForm::keyPressEvent(QKeyEvent* Event)
{
    // FConfirmed stays false, so ExecuteLogin takes this as giving up.
    if (Event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    TKsModalPreActionForm::keyPressEvent(Event);
}

void TConnectForm::btnOkClick()
{
    // Set before accept ends exec. ExecuteLogin asks this flag and not the result of exec.
    FConfirmed = true;
    accept();
}

void TConnectForm::btnCancelClick()
{
    reject();
}

void TConnectForm::DefaultSettingsLabelLinkClick()
{
    // Nothing has to be copied: LoadSettings already put the default values into these edits. The
    // dialog remains in default mode, so changes made here are used for this login but not cached.
    pcConnectionSettings->setCurrentWidget(tsConnectionParams);
    lbePassword->setFocus();
}
