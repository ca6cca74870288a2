#include "DisableServerWaitFormUnit.h"

#include <QApplication>
#include <QCoreApplication>
#include <QShowEvent>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"
#include "ksGuiThreadCalls.h"
#include "ksLinkLabel.h"
#include "ksLocalAccess.h"
#include "ksQtText.h"
#include "ksServerConfig.h"
#include "ksServiceVerbs.h"
#include "ksText.h"
#include "ksThreadLoaders.h"
#include "ksWinSvcUtils.h"
#include "liblinkgateintf.h"
#include "serverpaths.h"

namespace {

constexpr int32_t kStateMaintenance = 1;
constexpr uint32_t kPollMs = 1000;
constexpr int kConfigPathCapacity = 254;

template <size_t N>
void PutText(char (&Field)[N], const std::string& Text)
{
    std::memset(Field, 0, N);
    std::memcpy(Field, Text.data(), std::min(Text.size(), N - 1));
}

// The port the local server listens on: its configuration's, else the local access's.
int32_t LocalServerPort(const TKsLocalAccess& Access)
{
    char path[kConfigPathCapacity + 1] = {};
    TKsSystemSettings system;
    try {
        if (ksbGetServerConfigFile(path, kConfigPathCapacity) && ReadSystemSettings(path, system)) {
            return system.ListenPort;
        }
    } catch (const std::exception&) {
        // An unreadable configuration: the local access says where to look.
    }
    return TextToIntDef(Access.Port, 1985);
}

// The wait cursor while the object lives.
class TWaitCursor {
public:
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// What the failure boxes add once maintenance was asked, by whether the server took its
// cancellation.
std::string BackInServiceText(bool BackInService)
{
    return BackInService ? " Le serveur a \xE9t\xE9 remis en service : il accepte de nouveau les connexions."
                         : " Le serveur n'a pas pu \xEAtre remis en service : il reste en maintenance et refuse les "
                           "connexions des clients.";
}

} // namespace

bool CancelServerMaintenance(const TKsConnectionSettings& Settings, const TKsUserSettings& User)
{
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, User.UserName, User.Password, -1, 0);
    TKsConnectionSettings settings = Settings;
    int64_t session = -1;
    if (!IsSuccess(ksbOpenSession(&settings, request, &session))) {
        return false;
    }
    const bool cancelled = IsSuccess(ksbCancelDisabling(settings, session));
    ksbCloseSession(settings, session);
    ksbGracefullyDisconnectSockets(settings, session);
    return cancelled;
}

TDisableServerThread::TDisableServerThread(const TKsConnectionSettings& Settings, const TKsUserSettings& User)
    : FUser(User), FSettings(Settings)
{
}

TDisableServerThread::~TDisableServerThread()
{
    StopAndJoin();
}

void TDisableServerThread::StartWithCallback(QObject* Receiver, std::function<void()> Callback)
{
    FReceiver = Receiver;
    FCallback = std::move(Callback);
    Start();
}

void TDisableServerThread::Execute()
{
    FOutcome.store(kDisableNoSession);
    try {
        Disable();
    } catch (...) {
        // The outcome says what was reached; the window must be closed whatever happened.
    }
    RequestStop();
    if (FReceiver != nullptr && FCallback) {
        PostToGuiThread(FReceiver, FCallback);
    }
}

void TDisableServerThread::Disable()
{
    TKsOpenSessionSettings request;
    ksbInitOpenSessionSettings(&request, FUser.UserName, FUser.Password, -1, 0);
    int64_t session = -1;
    const uint32_t opened = ksbOpenSession(&FSettings, request, &session);
    FOpenResult.store(opened);
    if (!IsSuccess(opened)) {
        return;
    }
    if (!IsSuccess(ksbChangeServerState(FSettings, session, kStateMaintenance))) {
        FOutcome.store(kDisableRefused);
    } else {
        while (!StopRequested()) {
            int32_t state = -1;
            if (!IsSuccess(ksbGetServerState(FSettings, session, &state))) {
                FOutcome.store(kDisableRefused);
                break;
            }
            if (state == kStateMaintenance) {
                FOutcome.store(kDisableReached);
                break;
            }
            WaitForStop(kPollMs, false);
        }
    }
    if (FOutcome.load() != kDisableReached) {
        FBackInService.store(IsSuccess(ksbCancelDisabling(FSettings, session)));
    }
    ksbCloseSession(FSettings, session);
}

TDisableServerWaitForm::TDisableServerWaitForm() : lblWaitForm(new TKsLinkLabel(this))
{
    setObjectName(QStringLiteral("DisableServerWaitForm"));
    lblWaitForm->setObjectName(QStringLiteral("lblWaitForm"));
    lblWaitForm->setWordWrap(true);
    lblWaitForm->SetCaption(
        "<b>Veuillez patienter pendant que Orvalis Norvex attend que tous les utilisateurs soient "
        "d\xE9\x63onnect\xE9s du serveur...</b><br><br>\r\nLes nouvelles connexions sont bloqu\xE9\x65s. Une fois "
        "que tous les utilisateurs seront d\xE9\x63onnect\xE9s, le serveur sera arr\xEAt\xE9 et un message vous "
        "pr\xE9viendra du succ\xE8s de l'op\xE9ration.<br><br>\r\nPour annuler l'op\xE9ration, fermez cette "
        "fen\xEAtre.\r\n\r\n");
    (new QVBoxLayout(this))->addWidget(lblWaitForm);
    // 432 x 127 with the small dialog font of the original; taller when this desktop's font
    // needs it, so that no line of the text is cut.
    setFixedWidth(432);
    setMinimumHeight(127);
    resize(432, std::max(127, heightForWidth(432)));
}

void TDisableServerWaitForm::showEvent(QShowEvent* Event)
{
    TKsModalPreActionForm::showEvent(Event);
    if (!Event->spontaneous()) {
        setWindowTitle(TextToQString(GetApplicationTitle()));
    }
}

void TDisableServerWaitForm::CloseFromThread()
{
    done(QDialog::Accepted);
}

bool RunDisableServerWait(const TKsConnectionSettings& Settings, const TKsUserSettings& User)
{
    TDisableServerThread thread(Settings, User);
    TDisableServerWaitForm form;
    // Cleared once the thread is joined: a completion still pending then closes nothing.
    bool waiting = true;
    thread.StartWithCallback(&form, [&form, &waiting] {
        if (waiting) {
            form.CloseFromThread();
        }
    });
    form.exec();

    // The administrator closed the window: the thread cancels the request on its way out.
    const bool interrupted = !thread.StopRequested();
    if (interrupted) {
        thread.RequestStop();
    }
    // The thread's completion routine is posted to this thread: keep serving events until
    // the thread has ended, then join it, before the window it reports to goes away. No box
    // comes before: a run that did not reach maintenance has put the server back in service
    // by then, so no box keeps the server shut while it waits for the administrator.
    while (!thread.Terminated()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    thread.WaitFor();
    waiting = false;

    bool reached = false;
    if (interrupted) {
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Warning, TKsMessageButtons::Ok, GetApplicationTitle(),
                               "L'arr\xEAt du service a \xE9t\xE9 annul\xE9. Le service de sauvegarde est toujours "
                               "en fonctionnement. ");
    } else {
        switch (thread.Outcome()) {
        case kDisableReached:
            reached = true;
            break;
        case kDisableNoSession: {
            const uint32_t code = thread.OpenResult() & 0xFFFFu;
            const std::string name = CharArrayToString(User.UserName);
            KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                                   code == kLoginRefusedCode  ? FormatShown(kGstopLoginRefusedText, name)
                                   : code == kUnknownUserCode ? FormatShown(kGstopUnknownUserText, name)
                                                              : std::string(kGstopNoSessionText));
            break;
        }
        case kDisableRefused:
            // Maintenance was asked: the server may be in it, and the box says where it is now.
            KsDialogs().MessageBox(nullptr, TKsMessageKind::Error, TKsMessageButtons::Ok, GetApplicationTitle(),
                                   std::string("Impossible de changer l'\xE9tat serveur. Le passage en mode "
                                               "maintenance a \xE9\x63hou\xE9.") +
                                       BackInServiceText(thread.BackInService()));
            break;
        default:
            break;
        }
    }
    return reached;
}

bool StopServerGracefully(bool Verbose)
{
    return StopServerGracefully(Verbose, ReadLocalAccess());
}

bool StopServerGracefully(bool Verbose, const TKsLocalAccess& Access)
{
    TKsUserSettings user{};
    PutText(user.UserName, Access.User);
    PutText(user.Password, Access.Password);
    TKsConnectionSettings settings{};
    PutText(settings.Host, "localhost");
    settings.Port = LocalServerPort(Access);
    uint32_t answer = 0;
    RunServerCall([&] { answer = ksbTestConnection(settings); });
    if (!IsSuccess(answer)) {
        return true;
    }
    TWaitCursor cursor;
    if (!RunDisableServerWait(settings, user)) {
        return false;
    }
    if (!StopNamedService("", kServerServiceName)) {
        // The server is in maintenance and would refuse every client until it is told
        // otherwise: it goes back in service before any box waits for the administrator.
        const std::string why = ServiceLastErrorText();
        bool backInService = false;
        RunServerCall([&] { backInService = CancelServerMaintenance(settings, user); });
        ShowServiceStopFailure(why);
        KsDialogs().MessageBox(nullptr, backInService ? TKsMessageKind::Information : TKsMessageKind::Error,
                               TKsMessageButtons::Ok, GetApplicationTitle(),
                               std::string("Le service n'a pas \xE9t\xE9 arr\xEAt\xE9.") +
                                   BackInServiceText(backInService));
        return false;
    }
    if (Verbose) {
        KsDialogs().MessageBox(nullptr, TKsMessageKind::Information, TKsMessageButtons::Ok,
                               "Succ\xE8s de l'arr\xEAt du service",
                               "Le service de sauvegarde a \xE9t\xE9 stopp\xE9 avec succ\xE8s.");
    }
    return true;
}
