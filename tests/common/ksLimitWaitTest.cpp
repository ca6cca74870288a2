#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ksLimitWait.h"

// Which refusals a client waits on: a connection limit's, whatever its text, and a login's for
// a session limit, told by the limit's name in brackets; never a refused password or another
// refusal that names a limit in passing.
TEST(LimitWait, OnlyTheRefusalsOfALimitAreWaitedOn)
{
    struct TCase {
        int32_t Code;
        std::string Text;
        bool Waited;
    };
    const std::vector<TCase> cases = {
        {529, "Too many connections from 127.0.0.1: the server's limit of 2 connections from one address "
              "(MaxConnectionsPerAddress) is reached. (529)",
         true},
        {529, "", true},
        {521, "Login refused for user bob@corp: the server's limit of 2 connected users (MaxUsersConnected) is "
              "reached. A place frees up when a connected user's last session ends. (521)",
         true},
        {521, "Login refused for user bob@corp: the server's limit of 15 sessions per user (MaxSessionsPerUser) is "
              "reached. A place frees up when one of the user's sessions ends. (521)",
         true},
        {521, "Login refused for user bob@corp. (521)", false},
        {521, "Login refused for user MaxUsersConnected@corp. (521)", false},
        {520, "User (MaxUsersConnected)@corp not found in the database. (520)", false},
        {536, "Too much transactions opened on the server. (536)", false},
    };
    for (const TCase& test : cases) {
        EXPECT_EQ(TKsLimitWait::IsLimitRefusal(EKsProtocolError(test.Code, test.Text)), test.Waited)
            << test.Code << " " << test.Text;
    }
}

// The same told from the text a failed request kept (the server's text and its code), as the
// kernel reads it back from the gateway.
TEST(LimitWait, TheRefusalOfALimitIsToldFromTheTextKept)
{
    struct TCase {
        std::string Text;
        bool Waited;
    };
    const std::vector<TCase> cases = {
        {"Too many connections from 127.0.0.1: the server's limit of 2 connections from one address "
         "(MaxConnectionsPerAddress) is reached. (529)",
         true},
        {"Login refused for user bob@corp: the server's limit of 2 connected users (MaxUsersConnected) is "
         "reached. A place frees up when a connected user's last session ends. (521)",
         true},
        {"Login refused for user bob@corp. (521)", false},
        {"Login refused for user bob@corp: (MaxUsersConnected) (520)", false},
        {"Socket error # 111 (connect): Connection refused", false},
        {"(529)", false},
        {"", false},
    };
    for (const TCase& test : cases) {
        EXPECT_EQ(TKsLimitWait::IsLimitRefusalText(test.Text), test.Waited) << test.Text;
    }
}

// A wait's pauses grow from 2 s to 8 s and never run past its bound; the wait that ran to its
// end marks the caller's flag, one that found room does not.
TEST(LimitWait, PausesStayWithinTheWaitsBound)
{
    struct TCase {
        uint32_t Bound;
        std::vector<uint32_t> Pauses;
    };
    const std::vector<TCase> cases = {
        {30000, {2000, 2000, 4000, 8000, 8000, 6000}},
        {5000, {2000, 2000, 1000}},
        {1000, {1000}},
        {600000, {2000, 2000, 4000, 8000, 8000, 8000, 8000, 8000}}, // and on, 8 s each
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Bound);
        std::atomic<bool> spent{false};
        TKsLimitWait wait(test.Bound, &spent);
        std::vector<uint32_t> pauses;
        for (size_t index = 0; index < test.Pauses.size(); ++index) {
            pauses.push_back(wait.NextPause("refused (529)"));
            EXPECT_EQ(wait.FirstPause(), index == 0);
        }
        EXPECT_EQ(pauses, test.Pauses);
        EXPECT_EQ(wait.Refusal(), "refused (529)");
        EXPECT_FALSE(spent.load());
        if (test.Bound <= 30000) {
            EXPECT_EQ(wait.Waited(), test.Bound);
            EXPECT_EQ(wait.NextPause(), 0u);
            EXPECT_TRUE(spent.load());
        }
    }
}
