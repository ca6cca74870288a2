/*
 * Runs service requests against the manager in use and turns their outcome into true or false plus
 * a last-error text. Each routine clears that text, obtains the manager from ServiceControl and
 * passes failures through Fail. Start and stop hand the first status to WaitForState, which polls
 * until the goal, a failure or the limit; the other requests check the registration first and do
 * not wait. The installed manager, the default one and the limit are shared by the whole process
 * without locking, while the error text is kept per thread.
 */
#include "ksWinSvcUtils.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ksServiceSupervisor.h"
#include "ksServiceSystemd.h"
#include "ksVaultHome.h"

namespace {

// Not owned; null means that no scope is active and gDefault is used.
TKsServiceControl* gInstalled = nullptr;
std::unique_ptr<TKsServiceControl> gDefault;
std::chrono::milliseconds gWaitLimit = std::chrono::minutes(1);
thread_local std::string gLastError;

bool SystemdIsInit()
{
    // The file holds the name of process 1 and a line feed, which getline drops. If it cannot be
    // read the name stays empty and the answer is false.
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "systemd";
}

// Returns false so that a caller can record the text and leave in one expression, as in
// "Remove(...) || Fail(error)".
bool Fail(const std::string& Error)
{
    gLastError = Error;
    return false;
}

// Waits while the service is neither at Goal nor stopped by itself, as the service control
// manager's clients do: sleep the wait hint, read again; a checkpoint that goes backwards
// ends the wait with the state last read. True when Goal was read last.
bool WaitForState(TKsServiceControl& Control, const std::string& Name, uint32_t Goal, TKsServiceStatus Status)
{
    // Taken from the manager's own clock, so a fake Sleep must advance Now for the limit to be
    // reached.
    const auto deadline = Control.Now() + gWaitLimit;
    bool timedOut = false;
    while (Status.CurrentState != Goal) {
        if (Goal == kServiceRunning && Status.CurrentState == kServiceStopped) {
            break; // it will not start by itself any more
        }
        // Checked before each sleep and not during it, so the wait can overrun by one hint: with a
        // limit of 60 s and a hint of 10 s, a check at 59 s returns to the loop at 69 s.
        if (Control.Now() >= deadline) {
            timedOut = true;
            break;
        }
        const uint32_t checkPoint = Status.CheckPoint;
        // A hint of 0 becomes 1 ms, which keeps the loop from spinning.
        Control.Sleep(std::chrono::milliseconds(std::max<uint32_t>(Status.WaitHint, 1)));
        TKsServiceStatus next;
        std::string error;
        if (!Control.QueryStatus(Name, next, error)) {
            return Fail(error);
        }
        Status = next;
        // An equal checkpoint keeps waiting; a fall from 3 to 2 ends the loop. A fall to 0 on
        // arrival at the goal is harmless, since the goal is tested again below.
        if (Status.CheckPoint < checkPoint) {
            break;
        }
    }
    if (Status.CurrentState == Goal) {
        return true;
    }
    if (timedOut) {
        return Fail(kServiceTimeoutText);
    }
    // The service's own reason goes before the general texts. The stopped text below can only
    // appear when running was the goal.
    if (!Status.Reason.empty()) {
        return Fail(Status.Reason);
    }
    return Fail(Status.CurrentState == kServiceStopped ? "le service s'est arr\xEAt\xE9"
                                                       : "le service n'a pas atteint l'\xE9tat demand\xE9");
}

} // namespace

std::chrono::steady_clock::time_point TKsServiceControl::Now()
{
    return std::chrono::steady_clock::now();
}

void TKsServiceControl::Sleep(std::chrono::milliseconds Duration)
{
    std::this_thread::sleep_for(Duration);
}

std::unique_ptr<TKsServiceControl> CreateServiceControl()
{
    const char* chosen = std::getenv("VAULT_SERVICE_MANAGER");
    const std::string manager = chosen != nullptr ? chosen : "";
    // Any value other than the two names, an empty one included, leaves the choice to process 1.
    const bool systemd = manager == "systemd" || (manager != "supervisor" && SystemdIsInit());
    if (systemd) {
        return std::make_unique<TKsSystemdService>(VaultHomeFolder());
    }
    return std::make_unique<TKsSupervisorService>(VaultHomeFolder());
}

TKsServiceControl& ServiceControl()
{
    if (gInstalled != nullptr) {
        return *gInstalled;
    }
    // Made once, so a later change of VAULT_SERVICE_MANAGER has no effect. While a scope is active
    // the default is not created.
    if (!gDefault) {
        gDefault = CreateServiceControl();
    }
    return *gDefault;
}

// Control is not owned and must outlive the scope. Scopes may nest if they end in reverse order,
// as each puts back what it found.
TKsServiceControlScope::TKsServiceControlScope(TKsServiceControl& Control) : FPrevious(gInstalled)
{
    gInstalled = &Control;
}

TKsServiceControlScope::~TKsServiceControlScope()
{
    gInstalled = FPrevious;
}

// The result lets the caller restore the old limit. A wait reads the limit once at its start, so
// only later waits see the change.
std::chrono::milliseconds SetServiceWaitLimit(std::chrono::milliseconds Limit)
{
    const auto previous = gWaitLimit;
    gWaitLimit = Limit;
    return previous;
}

std::string ServiceLastErrorText()
{
    return gLastError;
}

bool StopNamedService(const std::string& /*Machine*/, const std::string& Name)
{
    // Cleared first, so the text is empty after a success. A service already stopped in the status
    // of the request returns true without any sleep.
    gLastError.clear();
    TKsServiceControl& control = ServiceControl();
    TKsServiceStatus status;
    std::string error;
    if (!control.RequestStop(Name, status, error)) {
        return Fail(error);
    }
    return WaitForState(control, Name, kServiceStopped, status);
}

bool StartNamedService(const std::string& /*Machine*/, const std::string& Name)
{
    gLastError.clear();
    TKsServiceControl& control = ServiceControl();
    TKsServiceStatus status;
    std::string error;
    // A refused request ends here with the manager's text, before any waiting.
    if (!control.RequestStart(Name, status, error)) {
        return Fail(error);
    }
    return WaitForState(control, Name, kServiceRunning, status);
}

bool InstallServerService(const std::string& BinaryPath, const std::string& ServiceName, const std::string& DisplayName)
{
    gLastError.clear();
    TKsServiceControl& control = ServiceControl();
    bool registered = false;
    std::string error;
    if (!control.IsRegistered(ServiceName, registered, error)) {
        return Fail(error);
    }
    // The existing registration is left as it is, even when its path or display name differs from
    // the arguments.
    if (registered) {
        return true;
    }
    if (!control.Register({ServiceName, DisplayName, BinaryPath}, error)) {
        return Fail(error);
    }
    return true;
}

bool RemoveService(const std::string& ServiceName)
{
    gLastError.clear();
    TKsServiceControl& control = ServiceControl();
    bool registered = false;
    std::string error;
    if (!control.IsRegistered(ServiceName, registered, error)) {
        return Fail(error);
    }
    if (!registered) {
        return true;
    }
    // Only the removal is asked for here; no stop is requested or waited for.
    return control.Remove(ServiceName, error) || Fail(error);
}

bool SetServiceStartType(const std::string& ServiceName, bool Enabled)
{
    gLastError.clear();
    TKsServiceControl& control = ServiceControl();
    bool registered = false;
    std::string error;
    if (!control.IsRegistered(ServiceName, registered, error)) {
        return Fail(error);
    }
    // Nothing is written for a missing service, so a later registration does not inherit Enabled.
    if (!registered) {
        return true;
    }
    return control.SetStartType(ServiceName, Enabled, error) || Fail(error);
}
