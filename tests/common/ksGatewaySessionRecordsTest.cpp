/*
 * Sends session requests and information replies through a connected socket pair and checks what
 * the other end reads. The client end writes requests and reads replies, the server end does the
 * reverse, both in the test's own thread, so a message must be written before it is read. A
 * request reader expects the status line to be consumed already, whereas the response readers are
 * called directly on a fresh reply. Most tests pass several messages over one pair, so a reader
 * that leaves bytes behind would disturb the next step.
 */
#include "ksGatewayStack.h"

#include <gtest/gtest.h>

#include "ksCodecTestSupport.h"
#include "ksSocketPair.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

// Writes a query of the given properties and reads its status line on the other side, so
// that the request reader starts at the property block as the server's dispatch leaves it.
void SendRequest(TKsSocketPair& Pair, const std::string& Command, const std::vector<TKsMessagePart>& Parts)
{
    TKsMessage message;
    for (const TKsMessagePart& part : Parts) {
        TKsStackBase::AppendProperty(message, part.Name, part.Value);
    }
    // The last argument is the session number of the status line; -1 is written as "@-1".
    WriteQuery(*Pair.Client, Command, message, false, -1);
    std::string line;
    TKsStatus status;
    TKsStackBase::ReadNextStatusLine(*Pair.Server, line, status);
    // A fatal assertion leaves only this helper, so the calling test still goes on to its reader
    // after a mismatch.
    ASSERT_EQ(status.Text, Command);
}

} // namespace

TEST(GatewaySessionRecordsTest, StartSessionRequestRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsOpenSessionSettings sent{};
    // 3000000000 is above the signed 32-bit maximum of 2147483647, so the options must travel as
    // an unsigned number.
    sent.Options = 3000000000u;
    sent.SessionBID = 77;
    sent.UserDateTime = 1700000000;
    CopyToCharArray(sent.UserName, "admin@group one");
    CopyToCharArray(sent.PassHash, "ABCDEF0123");
    CopyToCharArray(sent.UserAgent, "agent 1.0");
    CopyToCharArray(sent.ReportRecipientsMailAddresses, "a@b.c");
    TKsGatewayStack::WriteStartSessionRequest(*pair.Client, sent);
    std::string line;
    TKsStatus status;
    // The status line has to be taken off first, because ReadStartSessionRequest starts at the
    // properties.
    TKsStackBase::ReadNextStatusLine(*pair.Server, line, status);
    EXPECT_EQ(line, "<Query StartSession @-1>");
    TKsOpenSessionSettings read{};
    TKsGatewayStack::ReadStartSessionRequest(*pair.Server, read);
    EXPECT_EQ(+read.Options, 3000000000u);
    EXPECT_EQ(+read.SessionBID, 77);
    EXPECT_EQ(+read.UserDateTime, 1700000000);
    EXPECT_STREQ(read.UserName, "admin@group one");
    EXPECT_STREQ(read.PassHash, "ABCDEF0123");
    EXPECT_STREQ(read.UserAgent, "agent 1.0");
    EXPECT_STREQ(read.ReportRecipientsMailAddresses, "a@b.c");
}

TEST(GatewaySessionRecordsTest, StartSessionRequestDefaultsTruncationAndErrors)
{
    TKsSocketPair pair = MakeSocketPair();
    // Both texts are longer than their fields: the reader cuts 300 characters to 254 and 80 to 63
    // instead of refusing the request.
    const std::string longName(300, 'u');
    const std::string longMail(80, 'm');
    SendRequest(
        pair, "StartSession",
        {{"UserName", longName}, {"PassHash", "h"}, {"UserAgent", "a"}, {"ReportRecipientsMailAddresses", longMail}});
    // A request without UserDateTime gets the local time of the reading, so the clock is taken
    // before and after to bracket it.
    const int64_t before = LocalNowSeconds();
    TKsOpenSessionSettings read{};
    TKsGatewayStack::ReadStartSessionRequest(*pair.Server, read);
    EXPECT_EQ(std::string(read.UserName), longName.substr(0, 254));
    EXPECT_EQ(std::string(read.ReportRecipientsMailAddresses), longMail.substr(0, 63));
    EXPECT_EQ(+read.Options, 0u);
    EXPECT_EQ(+read.SessionBID, -1);
    EXPECT_GE(+read.UserDateTime, before);
    EXPECT_LE(+read.UserDateTime, LocalNowSeconds());

    const char* const required[] = {"UserName", "PassHash", "UserAgent"};
    for (const char* missing : required) {
        std::vector<TKsMessagePart> parts;
        for (const char* key : required) {
            // One of them is a std::string, so the texts are compared and not the pointers.
            if (std::string(key) != missing) {
                parts.push_back({key, "x"});
            }
        }
        // Each round leaves out one required key and reuses the same connection, so a refused
        // request must still leave it ready for the next.
        SendRequest(pair, "StartSession", parts);
        try {
            TKsGatewayStack::ReadStartSessionRequest(*pair.Server, read);
            FAIL() << missing;
        } catch (const EKsPropertyNotExists& e) {
            EXPECT_EQ(std::string(e.what()), Format("The requested property (\"%s\") does not exists.", missing));
        }
    }
    // SessionBID may be absent, which gives -1, but a value that is present and not a number is an
    // error and does not fall back to the default.
    SendRequest(pair, "StartSession", {{"UserName", "u"}, {"PassHash", "h"}, {"UserAgent", "a"}, {"SessionBID", "x"}});
    EXPECT_THROW(TKsGatewayStack::ReadStartSessionRequest(*pair.Server, read), EKsPropertyBadType);
}

TEST(GatewaySessionRecordsTest, StartSessionReplyBytesAndRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsOpenSessionResult sent{};
    sent.Success = 1;
    // 2 to the power 40 is 1099511627776, which would be lost in a 32-bit session number.
    sent.SessionID = int64_t{1} << 40;
    sent.LoggedAsSysAdmin = true;
    sent.SessionAutoCloseInterval = 70000;
    sent.ProtocolVersion = 3;
    CopyToCharArray(sent.ServerSoftware, "Vault Server 1.0");
    sent.SessionOptions = 5;
    TKsGatewayStack::WriteStartSessionResponse(*pair.Server, sent);
    // The exact text fixes the order of the keys, quotes around strings only, the boolean as 1,
    // and the closing pair of CR LF. Success is set above but does not appear on the wire.
    const std::string expected = "<Response>\nKsSessID:1099511627776\nLoggedAsSysAdmin:1\n"
                                 "SessionAutoCloseInterval:70000\nProtocolVersion:3\n"
                                 "ServerSoftware:\"Vault Server 1.0\"\nSessionOptions:5\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);

    // The raw read consumed the first reply, so the same record is written again for the real
    // reader.
    TKsGatewayStack::WriteStartSessionResponse(*pair.Server, sent);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(*pair.Client, reply);
    EXPECT_FALSE(reply.Redirected);
    EXPECT_EQ(+reply.Result.SessionID, +sent.SessionID);
    EXPECT_TRUE(reply.Result.LoggedAsSysAdmin);
    EXPECT_EQ(+reply.Result.SessionAutoCloseInterval, 70000);
    EXPECT_EQ(+reply.Result.ProtocolVersion, 3);
    EXPECT_STREQ(reply.Result.ServerSoftware, "Vault Server 1.0");
    EXPECT_EQ(+reply.Result.SessionOptions, 5);
}

TEST(GatewaySessionRecordsTest, StartSessionReplyRedirectionAndMissingKeys)
{
    TKsSocketPair pair = MakeSocketPair();
    struct Case {
        std::vector<TKsMessagePart> Parts;
        bool Fails;
        bool Redirected;
    };
    // Host and port without the Redirected key do not make a redirection: the reply is then read
    // as a normal one and fails on KsSessID. The third case has just the required keys, without
    // ServerSoftware and SessionOptions.
    const Case cases[] = {
        {{{"Redirected", "1"}, {"RedirectedHost", "other"}, {"RedirectedPort", "1986"}}, false, true},
        {{{"RedirectedHost", "other"}, {"RedirectedPort", "1986"}}, true, false},
        {{{"KsSessID", "4"}, {"LoggedAsSysAdmin", "0"}, {"SessionAutoCloseInterval", "1"}, {"ProtocolVersion", "2"}},
         false,
         false},
    };
    for (const Case& c : cases) {
        TKsMessage message;
        for (const TKsMessagePart& part : c.Parts) {
            TKsStackBase::AppendProperty(message, part.Name, part.Value);
        }
        TKsStackBase::WriteResponse(*pair.Server, message);
        TKsStartSessionReply reply;
        if (c.Fails) {
            try {
                TKsGatewayStack::ReadStartSessionResponse(*pair.Client, reply);
                FAIL();
            } catch (const EKsPropertyNotExists& e) {
                EXPECT_STREQ(e.what(), "The requested property (\"KsSessID\") does not exists.");
            }
            // The reader threw, so there is no result to compare.
            continue;
        }
        TKsGatewayStack::ReadStartSessionResponse(*pair.Client, reply);
        EXPECT_EQ(reply.Redirected, c.Redirected);
        if (c.Redirected) {
            EXPECT_EQ(reply.RedirectedHost, "other");
            EXPECT_EQ(reply.RedirectedPort, 1986);
            // A redirection opens no session, and the session number stays at -1.
            EXPECT_EQ(+reply.Result.SessionID, -1);
        } else {
            EXPECT_EQ(+reply.Result.SessionID, 4);
            EXPECT_EQ(+reply.Result.SessionOptions, 0);
            EXPECT_STREQ(reply.Result.ServerSoftware, "");
        }
    }
}

TEST(GatewaySessionRecordsTest, InformationRepliesRoundTrip)
{
    TKsSocketPair pair = MakeSocketPair();
    TKsNetworkInfosStruct network{};
    CopyToCharArray(network.NetworkName, std::string(300, 'n'));
    // The quotes inside the value must survive the quoting that strings get on the wire.
    CopyToCharArray(network.Company, "ACME \"Backups\"");
    CopyToCharArray(network.AdminName, "Jean Dupont");
    CopyToCharArray(network.AdminMail, "jd@acme.fr");
    network.ProtocolID = -5;
    TKsGatewayStack::WriteGetNetworkInfosResponse(*pair.Server, network);
    TKsNetworkInfosStruct networkRead{};
    TKsGatewayStack::ReadGetNetworkInfosResponse(*pair.Client, networkRead);
    EXPECT_EQ(std::string(networkRead.NetworkName), std::string(254, 'n'));
    EXPECT_STREQ(networkRead.Company, "ACME \"Backups\"");
    EXPECT_STREQ(networkRead.AdminName, "Jean Dupont");
    EXPECT_STREQ(networkRead.AdminMail, "jd@acme.fr");
    EXPECT_EQ(+networkRead.ProtocolID, -5);

    // The initializer gives the flags, the current time and then the start date, while the wire
    // has StartDate before DateTime. 0x80000001 is 2147483649, so the top bit must not turn the
    // flags negative.
    const TKsServerPublicInfos infos{0x80000001u, 1700000100, 1700000000};
    TKsGatewayStack::WriteGetServerPublicInfosResponse(*pair.Server, infos);
    const std::string expected = "<Response>\nFlags:2147483649\nStartDate:1700000000\nDateTime:1700000100\n\r\n\r\n";
    EXPECT_EQ(ReadRaw(*pair.Client, expected.size()), expected);
    TKsGatewayStack::WriteGetServerPublicInfosResponse(*pair.Server, infos);
    TKsServerPublicInfos infosRead{};
    TKsGatewayStack::ReadGetServerPublicInfosResponse(*pair.Client, infosRead);
    EXPECT_EQ(infosRead.Flags, 0x80000001u);
    EXPECT_EQ(+infosRead.StartDate, 1700000000);
    EXPECT_EQ(+infosRead.DateTime, 1700000100);

    TKsMessage onlyFlags;
    TKsStackBase::AddCardinalProperty(onlyFlags, "Flags", 1);
    TKsStackBase::WriteResponse(*pair.Server, onlyFlags);
    // infosRead still holds the dates of the previous reply, so the zeros below show that the
    // reader resets the keys a reply lacks.
    TKsGatewayStack::ReadGetServerPublicInfosResponse(*pair.Client, infosRead);
    EXPECT_EQ(infosRead.Flags, 1u);
    EXPECT_EQ(+infosRead.StartDate, 0);
    EXPECT_EQ(+infosRead.DateTime, 0);
}

TEST(GatewaySessionRecordsTest, EmptyRequestsLeaveTheConnectionAtTheNextMessage)
{
    TKsSocketPair pair = MakeSocketPair();
    using TReader = void (*)(TKsConnection&);
    // These requests carry no properties, yet their readers still have to consume the empty
    // property block.
    const std::pair<const char*, TReader> cases[] = {
        {"TerminateSession", TKsGatewayStack::ReadTerminateSessionRequest},
        {"GetNetworkInfos", TKsGatewayStack::ReadGetNetworkInfosRequest},
        {"GetServerPublicInfos", TKsGatewayStack::ReadGetServerPublicInfosRequest},
        {"Echo", TKsGatewayStack::ReadEchoRequest},
        {"WatchDogSeq", TKsGatewayStack::ReadWatchDogSeqRequest},
    };
    for (const auto& [command, reader] : cases) {
        TKsMessage empty;
        WriteQuery(*pair.Client, command, empty, true, 12);
        // The notification goes out from the same end, directly behind the query, and marks where
        // the next message starts.
        TKsStackBase::SendOK(*pair.Client);
        std::string line;
        TKsStatus status;
        TKsStackBase::ReadNextStatusLine(*pair.Server, line, status);
        EXPECT_EQ(status.SessionID, 12);
        reader(*pair.Server);
        // This succeeds only if the reader stopped exactly at the end of the request: stopping
        // short or reading too far would miss the notification.
        TKsStackBase::ReadNotificationExpecting(*pair.Server, {100});
    }
}
