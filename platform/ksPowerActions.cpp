/*
 * Turns a power action into a systemd command, runs it and waits for its exit status. Run checks
 * the guard before anything is started. Callers reach the executor through CurrentPowerExecutor,
 * which prefers an installed one over the built-in.
 */
#include "ksPowerActions.h"

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::atomic<TKsPowerExecutor*> GInstalled{nullptr};

} // namespace

TKsSystemPowerExecutor::TKsSystemPowerExecutor(std::string ToolFolder) : FToolFolder(std::move(ToolFolder)) {}

bool TKsSystemPowerExecutor::Guarded()
{
    const char* value = std::getenv("VAULT_NO_POWER_ACTIONS");
    // Just the exact text "1" counts; "0" or "true" leaves actions allowed.
    return value != nullptr && std::string(value) == "1";
}

std::vector<std::string> TKsSystemPowerExecutor::CommandLine(TKsPowerAction Action, bool Force) const
{
    // Returns early with another tool, so Force has no effect on a log off.
    if (Action == TKsPowerAction::LogOff) {
        const char* session = std::getenv("XDG_SESSION_ID");
        return {FToolFolder + "/loginctl", "terminate-session",
                session != nullptr && *session != '\0' ? session : "self"};
    }
    // PowerOff reaches the default branch and keeps this verb. A forced Restart gives
    // "/usr/bin/systemctl reboot --ignore-inhibitors" with the default folder.
    const char* verb = "poweroff";
    switch (Action) {
    case TKsPowerAction::Restart:
        verb = "reboot";
        break;
    case TKsPowerAction::Suspend:
        verb = "suspend";
        break;
    case TKsPowerAction::Hibernate:
        verb = "hibernate";
        break;
    default:
        break;
    }
    std::vector<std::string> command{FToolFolder + "/systemctl", verb};
    if (Force) {
        command.emplace_back("--ignore-inhibitors");
    }
    return command;
}

TKsPowerResult TKsSystemPowerExecutor::Run(TKsPowerAction Action, bool Force)
{
    if (Guarded()) {
        return TKsPowerResult::Refused;
    }
    const std::vector<std::string> command = CommandLine(Action, Force);
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        // These point into command's strings, so command must stay unchanged until the spawn
        // returns.
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t child = 0;
    // Takes the program's path as given, without searching PATH, and returns an error number
    // instead of setting errno.
    if (::posix_spawn(&child, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) {
        return TKsPowerResult::Failed;
    }
    int status = 0;
    // A signal may interrupt the wait; giving up then would lose the result and leave the child
    // unreaped.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return TKsPowerResult::Failed;
        }
    }
    // A command killed by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TKsPowerResult::Done : TKsPowerResult::Failed;
}

TKsPowerExecutor& CurrentPowerExecutor()
{
    static TKsSystemPowerExecutor system;
    TKsPowerExecutor* installed = GInstalled.load();
    return installed != nullptr ? *installed : system;
}

TKsPowerExecutor* InstallPowerExecutor(TKsPowerExecutor* Executor)
{
    return GInstalled.exchange(Executor);
}
