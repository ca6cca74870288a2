#include <gtest/gtest.h>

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
