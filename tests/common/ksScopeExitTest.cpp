#include "ksScopeExit.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs Body inside a scope that holds one guard of each kind, and says which of them fired.
template <typename TBody>
std::string GuardsFiredAround(TBody Body)
{
    std::string fired;
    try {
        TScopeExit always([&] { fired += "exit;"; });
        TScopeFailure onFailure([&] { fired += "failure;"; });
        Body();
    } catch (const std::runtime_error&) {
        fired += "caught;";
    }
    return fired;
}

} // namespace

TEST(ScopeExitTest, TheFailureGuardFiresOnlyWhenItsOwnScopeRaises)
{
    EXPECT_EQ(GuardsFiredAround([] {}), "exit;");
    EXPECT_EQ(GuardsFiredAround([] { throw std::runtime_error("lost"); }), "failure;exit;caught;");
}

TEST(ScopeExitTest, AFailureGuardMadeWhileAnExceptionUnwindsKeepsWorkThatSucceeded)
{
    // A clean-up that runs during unwinding may itself open a scope with a failure guard; that
    // scope succeeding must not count as a failure because of the exception already on its way.
    std::string fired;
    struct TUnwinder {
        std::string& Fired;
        ~TUnwinder()
        {
            TScopeFailure inner([this] { Fired += "undone;"; });
            Fired += "done;";
        }
    };
    try {
        TUnwinder unwinder{fired};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fired, "done;");
}
