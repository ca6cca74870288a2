#pragma once
// Power actions of the machine (power off, restart, log off, suspend, hibernate) behind an
// executor interface, so that tests record them instead of running them.
//
// The system executor asks systemd: "systemctl poweroff|reboot|suspend|hibernate" (with
// "--ignore-inhibitors" when forced; never "--force", which would skip the orderly stop of
// the services) and "loginctl terminate-session" of the caller's session ($XDG_SESSION_ID,
// else "self") for a log off. When the environment variable VAULT_NO_POWER_ACTIONS is "1" it
// refuses every action and runs nothing: the test scripts set it, so no test can power off
// the machine that runs it.

#include <atomic>
#include <string>
#include <vector>

enum class TKsPowerAction { PowerOff = 1, Restart = 2, LogOff = 3, Suspend = 4, Hibernate = 5 };

enum class TKsPowerResult {
    Done,    // the command ran and reported success
    Failed,  // the command could not be started or reported a failure
    Refused, // VAULT_NO_POWER_ACTIONS is set: nothing ran
};

// Implementations may be called from any thread.
class TKsPowerExecutor {
public:
    virtual ~TKsPowerExecutor() = default;
    virtual TKsPowerResult Run(TKsPowerAction Action, bool Force) = 0;
};

class TKsSystemPowerExecutor : public TKsPowerExecutor {
public:
    // ToolFolder holds systemctl and loginctl.
    explicit TKsSystemPowerExecutor(std::string ToolFolder = "/usr/bin");
    TKsPowerResult Run(TKsPowerAction Action, bool Force) override;

    // The command line of an action, program first.
    std::vector<std::string> CommandLine(TKsPowerAction Action, bool Force) const;
    // Whether VAULT_NO_POWER_ACTIONS forbids every action.
    static bool Guarded();

private:
    std::string FToolFolder;
};

// The executor the kernel's power actions go to: the system executor unless a test installed
// another. InstallPowerExecutor returns the one it replaces (null: the system executor); the
// caller keeps ownership and restores the previous one before destroying its own.
TKsPowerExecutor& CurrentPowerExecutor();
TKsPowerExecutor* InstallPowerExecutor(TKsPowerExecutor* Executor);
