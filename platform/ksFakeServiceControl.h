#pragma once
// An in-memory service manager for the tests of the status loops and of the verbs: it
// answers each status request from a script (the last entry repeats), records every call,
// and its clock only counts the sleeps asked of it, so a wait that never ends is bounded
// without waiting.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ksWinSvcUtils.h"

class TKsFakeServiceControl final : public TKsServiceControl {
public:
    // Statuses answered in order by RequestStart, RequestStop and QueryStatus; the last one
    // repeats.
    void Script(std::vector<TKsServiceStatus> Statuses);
    // The next call of any kind fails with Error.
    void FailNext(std::string Error) { FFailure = std::move(Error); }

    // "IsRegistered", "Register <binary>", "Remove", "SetStartType 2|4", "RequestStart",
    // "RequestStop", "QueryStatus", each with the service's name after the verb.
    const std::vector<std::string>& Calls() const { return FCalls; }
    // Registered services and their start types.
    std::map<std::string, uint32_t> Services;
    // The time the sleeps add up to.
    std::chrono::milliseconds Slept() const { return FSlept; }

    bool IsRegistered(const std::string& Name, bool& Registered, std::string& Error) override;
    bool Register(const TKsServiceDefinition& Definition, std::string& Error) override;
    bool Remove(const std::string& Name, std::string& Error) override;
    bool SetStartType(const std::string& Name, bool Enabled, std::string& Error) override;
    bool RequestStart(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;
    bool RequestStop(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;
    bool QueryStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error) override;

    std::chrono::steady_clock::time_point Now() override;
    void Sleep(std::chrono::milliseconds Duration) override;

private:
    bool Call(const std::string& Text, std::string& Error);
    bool NextStatus(const std::string& Name, TKsServiceStatus& Status, std::string& Error);

    std::deque<TKsServiceStatus> FScript;
    std::vector<std::string> FCalls;
    std::string FFailure;
    std::chrono::milliseconds FSlept{0};
};
