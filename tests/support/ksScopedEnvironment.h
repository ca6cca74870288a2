#pragma once
// One environment variable set, or removed, for a scope of a test: the value it had (or its
// absence) comes back when the object goes. Not thread-safe, as the environment is not.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Sets (or, with no value, removes) one environment variable while the object lives.
class TKsScopedEnvironment {
public:
    TKsScopedEnvironment(const char* Name, const std::optional<std::string>& Value) : FName(Name)
    {
        if (const char* previous = std::getenv(Name)) {
            FPrevious = previous;
        }
        if (Value) {
            ::setenv(Name, Value->c_str(), 1);
        } else {
            ::unsetenv(Name);
        }
    }
    ~TKsScopedEnvironment()
    {
        if (FPrevious) {
            ::setenv(FName.c_str(), FPrevious->c_str(), 1);
        } else {
            ::unsetenv(FName.c_str());
        }
    }
    TKsScopedEnvironment(const TKsScopedEnvironment&) = delete;
    TKsScopedEnvironment& operator=(const TKsScopedEnvironment&) = delete;

private:
    std::string FName;
    std::optional<std::string> FPrevious;
};

// This process's time zone set to Zone for a scope (the C library reads it again at once), and
// its own back afterwards: dates the code converts by the local zone are read in that zone.
class TKsScopedZone {
public:
    explicit TKsScopedZone(const std::string& Zone)
    {
        FVariable.emplace("TZ", Zone);
        ::tzset();
    }
    ~TKsScopedZone()
    {
        FVariable.reset();
        ::tzset();
    }
    TKsScopedZone(const TKsScopedZone&) = delete;
    TKsScopedZone& operator=(const TKsScopedZone&) = delete;

private:
    std::optional<TKsScopedEnvironment> FVariable;
};
