#pragma once
// Control of the server's service on this computer: register, remove, enable, disable, start
// and stop it, and wait until it has reached the state asked for.
//
// One interface (TKsServiceControl) with two managers behind it: systemd when it is PID 1,
// else our own supervisor over <VAULT_HOME>/service; VAULT_SERVICE_MANAGER=systemd or
// supervisor overrides the choice. The routines below run the status loops over whichever
// is in use, as the console's verbs call them; a test installs its own with
// TKsServiceControlScope.
//
// A service's status is a state, a checkpoint that rises while it makes progress and a wait
// hint (how long to wait before looking again). Every wait is bounded (SetServiceWaitLimit,
// a minute by default).
//
// Failures leave their text in ServiceLastErrorText, in the place of the system's message
// for its last error: the layer's own texts are French, as the console's messages are.
// For the GUI thread, or any one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// States of a service, with the values of the service control manager.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Start types written by SetServiceStartType.
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDisabled = 4;

// The layer's own failures.
inline constexpr const char* kServiceMissingText = "le service n'existe pas";
inline constexpr const char* kServiceDisabledText = "le service est d\xE9sactiv\xE9";
inline constexpr const char* kServiceTimeoutText = "le service n'a pas r\xE9pondu dans le d\xE9lai imparti";
// Formatted with the program's exit code (128 + the signal's number when a signal ended it).
inline constexpr const char* kServiceProgramEndedText = "le programme du service s'est arr\xEAt\xE9 (code %d)";
// Formatted with systemctl's exit code.
inline constexpr const char* kSystemctlFailedText = "systemctl a \xE9\x63hou\xE9 (code %d)";

struct TKsServiceStatus {
    uint32_t CurrentState = 0; // 0 until a status was read
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0; // milliseconds
    // Why a service stopped by itself (its program ended while starting), empty otherwise.
    std::string Reason;
};

// What registering writes.
struct TKsServiceDefinition {
    std::string Name;
    std::string DisplayName; // also the description
    std::string BinaryPath;  // the program, without arguments
};

// One service manager. Each call returns false with Error set when it fails; a service that
// is not registered is the failure kServiceMissingText, except for IsRegistered.
class TKsServiceControl {
public:
    virtual ~TKsServiceControl() = default;

    virtual bool IsRegistered(const std::string& Name, bool& Registered, std::string& Error) = 0;
    // Registers a service that does not exist yet, with automatic start.
    virtual bool Register(const TKsServiceDefinition& Definition, std::string& Error) = 0;
    virtual bool Remove(const std::string& Name, std::string& Error) = 0;
    virtual bool SetStartType(const std::string& Name, bool Enabled, std::string& Error) = 0;
    // Asks for the start (refused for a disabled service) and reads the status that follows.
    virtual bool RequestStart(const std::string& Name, TKsServiceStatus& Status, std::string& Error) = 0;
    // Asks for the stop and reads the status that follows; a stopped service stays stopped.
    virtual bool RequestStop(const std::string& Name, TKsServiceStatus& Status, std::string& Error) = 0;
    virtual bool QueryStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error) = 0;

    // The clock of the status loops: the real one sleeps, a test's fake only counts.
    virtual std::chrono::steady_clock::time_point Now();
    virtual void Sleep(std::chrono::milliseconds Duration);
};

// The manager of this computer as VAULT_SERVICE_MANAGER, else /proc/1/comm, selects it.
std::unique_ptr<TKsServiceControl> CreateServiceControl();

// The manager the routines use: the one a scope installed, else one made by
// CreateServiceControl at the first call and kept.
TKsServiceControl& ServiceControl();

// Installs Control as ServiceControl() while the scope lives.
class TKsServiceControlScope {
public:
    explicit TKsServiceControlScope(TKsServiceControl& Control);
    ~TKsServiceControlScope();
    TKsServiceControlScope(const TKsServiceControlScope&) = delete;
    TKsServiceControlScope& operator=(const TKsServiceControlScope&) = delete;

private:
    TKsServiceControl* FPrevious;
};

// The longest a status loop waits without reaching its goal (a minute unless a test changes
// it); returns the previous limit.
std::chrono::milliseconds SetServiceWaitLimit(std::chrono::milliseconds Limit);

// The text of the last failure of the routines below (of this thread).
std::string ServiceLastErrorText();

// Machine is the computer's name, empty for this one (no other is reached).
// True once the status read last says stopped. The wait ends at the goal, at a failed query,
// when the checkpoint goes backwards (the state last read then decides) or at the limit.
bool StopNamedService(const std::string& Machine, const std::string& Name);
// The same with the running state as the goal.
bool StartNamedService(const std::string& Machine, const std::string& Name);

// An existing service counts as registered (true).
bool InstallServerService(const std::string& BinaryPath, const std::string& ServiceName,
                          const std::string& DisplayName);
// A missing service counts as removed (true).
bool RemoveService(const std::string& ServiceName);
// Automatic start when Enabled, else disabled; a missing service counts as success.
bool SetServiceStartType(const std::string& ServiceName, bool Enabled);
