/*
 * Plays a service manager from memory. Each verb first passes through Call, which logs it and may
 * fail it; after that the verbs that change something update Services, and those that report a
 * status take it from NextStatus. Sleep moves the clock that Now reads, so a polling loop runs
 * through its whole timeout at once.
 */
#include "ksFakeServiceControl.h"

void TKsFakeServiceControl::Script(std::vector<TKsServiceStatus> Statuses)
{
    FScript.assign(Statuses.begin(), Statuses.end());
}

bool TKsFakeServiceControl::Call(const std::string& Text, std::string& Error)
{
    // Logged before the failure check, so a call made to fail still shows in Calls().
    FCalls.push_back(Text);
    if (!FFailure.empty()) {
        Error = FFailure;
        // Cleared once used: a failure hits one call, and the next succeeds again.
        FFailure.clear();
        return false;
    }
    return true;
}

bool TKsFakeServiceControl::NextStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    if (Services.count(Name) == 0) {
        Error = kServiceMissingText;
        return false;
    }
    // Without a script a registered service reads as stopped.
    if (FScript.empty()) {
        Status = {kServiceStopped, 0, 0, {}};
        return true;
    }
    Status = FScript.front();
    // The last entry is kept: a script of A, B answers A, B, B and so on.
    if (FScript.size() > 1) {
        FScript.pop_front();
    }
    return true;
}

bool TKsFakeServiceControl::IsRegistered(const std::string& Name, bool& Registered, std::string& Error)
{
    Registered = Services.count(Name) != 0;
    return Call("IsRegistered " + Name, Error);
}

bool TKsFakeServiceControl::Register(const TKsServiceDefinition& Definition, std::string& Error)
{
    if (!Call("Register " + Definition.Name + " " + Definition.BinaryPath, Error)) {
        return false;
    }
    Services[Definition.Name] = kServiceAutoStart;
    return true;
}

bool TKsFakeServiceControl::Remove(const std::string& Name, std::string& Error)
{
    if (!Call("Remove " + Name, Error)) {
        return false;
    }
    Services.erase(Name);
    return true;
}

bool TKsFakeServiceControl::SetStartType(const std::string& Name, bool Enabled, std::string& Error)
{
    const uint32_t type = Enabled ? kServiceAutoStart : kServiceDisabled;
    if (!Call("SetStartType " + Name + " " + std::to_string(type), Error)) {
        return false;
    }
    Services[Name] = type;
    return true;
}

bool TKsFakeServiceControl::RequestStart(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    if (!Call("RequestStart " + Name, Error)) {
        return false;
    }
    // A disabled service fails before NextStatus, so the attempt uses up no script entry.
    if (auto found = Services.find(Name); found != Services.end() && found->second == kServiceDisabled) {
        Error = kServiceDisabledText;
        return false;
    }
    return NextStatus(Name, Status, Error);
}

bool TKsFakeServiceControl::RequestStop(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    // The && stops at a failed Call, which leaves the script where it was.
    return Call("RequestStop " + Name, Error) && NextStatus(Name, Status, Error);
}

bool TKsFakeServiceControl::QueryStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error)
{
    return Call("QueryStatus " + Name, Error) && NextStatus(Name, Status, Error);
}

std::chrono::steady_clock::time_point TKsFakeServiceControl::Now()
{
    return std::chrono::steady_clock::time_point(FSlept);
}

void TKsFakeServiceControl::Sleep(std::chrono::milliseconds Duration)
{
    FSlept += Duration;
}
