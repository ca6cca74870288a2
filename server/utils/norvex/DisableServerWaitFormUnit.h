#pragma once
// The graceful stop of the local server: a session as the local administrator asks the server
// for maintenance (no new sessions; it waits until the other users are gone), a wait window
// shows while a thread polls the server's state once a second, and the service is stopped only
// once maintenance is reached. Closing the wait window cancels: the thread asks the server to
// go back to normal operation.

#include <atomic>
#include <cstdint>
#include <functional>

#include "ksLocalAccess.h"
#include "ksModalPreActionForm.h"
#include "ksSessionGuard.h"
#include "ksThreads.h"
#include "linkgate.h"
#include "profilerecords.h"

class QObject;
class TKsLinkLabel;

// Outcomes of TDisableServerThread.
inline constexpr uint8_t kDisableReached = 0;   // the server is in maintenance
inline constexpr uint8_t kDisableNoSession = 1; // no session could be opened
inline constexpr uint8_t kDisableRefused = 2;   // the state change or a state query failed

// Asks for maintenance on its own session and waits for it (state 1), polling once a second
// until then or until a stop is requested; a run that did not reach it cancels the request.
// At its end the thread requests its own stop, then posts its completion routine to the
// receiver's thread (the GUI thread), so that it never waits on that thread.
class TDisableServerThread final : public TKsBaseThread {
public:
    // Copies both records; created suspended.
    TDisableServerThread(const TKsConnectionSettings& Settings, const TKsUserSettings& User);
    ~TDisableServerThread() override;

    // Keeps the completion routine (run in Receiver's thread; dropped if Receiver is gone)
    // and starts the thread. Receiver must outlive the thread.
    void StartWithCallback(QObject* Receiver, std::function<void()> Callback);
    // Read once the thread has requested its stop.
    uint8_t Outcome() const { return FOutcome.load(); }
    // Whether the server took the cancellation of a run that did not reach maintenance.
    bool BackInService() const { return FBackInService.load(); }
    // The result of the session's open (kDisableNoSession: why no session was had).
    uint32_t OpenResult() const { return FOpenResult.load(); }

protected:
    void Execute() override;

private:
    void Disable();

    QObject* FReceiver = nullptr;
    std::function<void()> FCallback;
    TKsUserSettings FUser;
    TKsConnectionSettings FSettings;
    std::atomic<uint8_t> FOutcome{kDisableReached};
    std::atomic<bool> FBackInService{false};
    std::atomic<uint32_t> FOpenResult{KSB_SUCCESS};
};

// The boxes of a graceful stop that had no session: the server refused the login (with the
// user's name), does not know the user (with the name), or could not be reached or took no new
// session.
inline constexpr char kGstopLoginRefusedText[] =
    "Le service de sauvegarde a refus\xE9 la connexion de l'utilisateur \"%s\". V\xE9rifiez l'utilisateur et le "
    "mot de passe donn\xE9s pour l'arr\xEAt (-User: et NORVEX_PASSWORD ou -Password:), puis recommencez.";
inline constexpr char kGstopUnknownUserText[] =
    "Le service de sauvegarde ne conna\xEEt pas l'utilisateur \"%s\". V\xE9rifiez l'utilisateur donn\xE9 pour "
    "l'arr\xEAt (-User:, de la forme utilisateur@groupe), puis recommencez.";
inline constexpr char kGstopNoSessionText[] =
    "Impossible de se connecter au service de sauvegarde. V\xE9rifiez qu'il est activ\xE9, ou qu'il n'est pas en "
    "maintenance avec un administrateur d\xE9j\xE0 connect\xE9.";

class TDisableServerWaitForm : public TKsModalPreActionForm {
    Q_OBJECT
public:
    TDisableServerWaitForm();

    // The thread's completion routine: closes the window.
    void CloseFromThread();

    TKsLinkLabel* lblWaitForm;

protected:
    void showEvent(QShowEvent* Event) override;
};

// The verb "gstop": the local server, at the ListenPort of its configuration (else the
// [NvLocalAccess] port), host "localhost", is asked for maintenance as the administrator of
// Access (by default the [NvLocalAccess] user, who logs in with his password like anyone:
// the server trusts no local process by default); once reached, its service is stopped and,
// when Verbose, the success box shown. When the stop fails, the server is taken out of
// maintenance again and a second box says whether it is. When nothing answers there is
// nothing to stop: nothing is shown, and true. False after a failure box or the cancel
// warning.
bool StopServerGracefully(bool Verbose);
bool StopServerGracefully(bool Verbose, const TKsLocalAccess& Access);

// Opens a session as User and asks the server to leave maintenance (CancelDisabling); true
// when the server took it.
bool CancelServerMaintenance(const TKsConnectionSettings& Settings, const TKsUserSettings& User);

// Runs the thread behind the wait window; true when the server reached maintenance. Shows the
// failure's box, or the cancel warning when the window was closed first. Returns only once
// the thread has ended.
bool RunDisableServerWait(const TKsConnectionSettings& Settings, const TKsUserSettings& User);
