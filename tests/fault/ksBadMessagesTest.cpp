// Bad messages on a connection: a Response as the first message, unknown commands with a
// property block, a session id that is not a number, an Error line from the client, and a
// line of 1 MiB. Each gets exactly one Error reply (the long line a closed connection), the
// connection that sent it goes on with the next query, and a logged-in client on another
// connection is served all along.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksFaultServer.h"
#include "ksStackBase.h"

namespace {

// No byte follows within a moment: the bad message got no second reply.
void ExpectNothingMore(TKsConnection& Connection)
{
    EXPECT_EQ(Connection.BufferedBytes(), 0u);
    const int previous = Connection.ReadTimeout();
    Connection.SetReadTimeout(200);
    EXPECT_THROW(Connection.ReadLn(), EKsReadTimeout);
    Connection.SetReadTimeout(previous);
}

TEST(TKsBadMessagesTest, EachBadMessageGetsOneErrorAndTheServerGoesOn)
{
    TKsFaultServer server;
    auto other = FaultConnect(server.Port());
    const int64_t session = FaultLogin(*other, TKsFaultHome::UserName(0));

    struct TCase {
        const char* What;
        std::string Bytes;
        int32_t Code;
    };
    const std::vector<TCase> cases = {
        {"a response first", "<Response>\nCount:1\n\r\n\r\n", 501},
        {"an unknown command with a block", "<Query NoSuchCommand @-1>\nName:x\nOther:\"a b\"\n\r\n\r\n", 501},
        {"an unknown command of a session", "<Query NoSuchCommand @12345>\nName:x\n\r\n\r\n", 501},
        // No number is no session: a session command on the session-less path.
        {"a session id that is no number", "<Query GetBackupListForUser @abc>\nUserID:-1\n\r\n\r\n", 504},
        {"a bare session id that is no number", "<Query WatchDogSeq @12a>\n", 504},
        {"an unknown session", "<Query GetBackupListForUser @999999>\nUserID:-1\n\r\n\r\n", 501},
        {"an error line", "<Error 500 Something failed here. (500)>\n\r\n\r\n", 501},
        {"a notification line", "<Notification 100 OK>\n\r\n\r\n", 501},
        {"a line of no kind", "hello there\n\r\n\r\n", 501},
    };
    auto connection = FaultConnect(server.Port());
    for (const TCase& entry : cases) {
        SCOPED_TRACE(entry.What);
        connection->Write(entry.Bytes);
        EXPECT_EQ(FaultReadErrorCode(*connection), entry.Code);
        // The same connection answers the next query, and nothing else came before it.
        TKsStackBase::SendQueryLine(*connection, "Echo", false, true, -1);
        EXPECT_NO_THROW(TKsStackBase::ExpectOk(*connection));
        ExpectNothingMore(*connection);
        EXPECT_NO_THROW(FaultWatchDog(*other, session));
    }

    // A line longer than any the protocol has closes that connection only.
    {
        auto flood = FaultConnect(server.Port());
        const std::string line = "<Query Echo>" + std::string(1024 * 1024, 'x') + "\n\r\n\r\n";
        try {
            flood->Write(line);
        } catch (const EKsNetworkError&) {
            // The server may close before it has taken every byte.
        }
        EXPECT_THROW(flood->ReadLn(), EKsNetworkError);
    }
    EXPECT_NO_THROW(FaultWatchDog(*other, session));
    TKsStackBase::SendQueryLine(*connection, "Echo", false, true, -1);
    EXPECT_NO_THROW(TKsStackBase::ExpectOk(*connection));
    FaultCommand(*other, session, "TerminateSession");
}

} // namespace
