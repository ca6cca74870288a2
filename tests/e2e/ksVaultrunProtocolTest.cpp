// The line protocol against the real vaultrun, over TCP: every request gets one answer (a
// request that cannot be read is refused at once with the reader's text and the session goes
// on; a bare query's message is one request whatever it holds), and the built-in account of a
// server never configured logs in from the server's own machine only.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksGatewayStack.h"
#include "ksPolling.h"
#include "ksProgramRun.h"
#include "ksStackBase.h"
#include "ksVaultrunServer.h"

namespace {

constexpr char kBuiltInUser[] = "kestrum@kestrum";

// What the next message is: "OK", "Response", or "<code> <text>" of an Error.
std::string NextReply(TKsConnection& Connection)
{
    try {
        std::string line;
        TKsStatus status;
        TKsStackBase::ReadNextStatusLine(Connection, line, status);
        if (status.Kind == stNotification) {
            TKsStackBase::SkipToMessageEnd(Connection);
            return status.Code == 100 ? "OK" : line;
        }
        TKsMessage message;
        TKsStackBase::ReadPropertyBlock(Connection, message);
        return status.Kind == stResponse ? "Response" : line;
    } catch (const EKsProtocolError& E) {
        return std::to_string(E.Code()) + " " + E.what();
    }
}

std::unique_ptr<TKsClientConnection> Connect(const std::string& Host, uint16_t Port)
{
    auto connection = std::make_unique<TKsClientConnection>();
    connection->Connect(Host, Port);
    connection->SetReadTimeout(30000);
    return connection;
}

// StartSession of the built-in user: the session id, or the refusal as NextReply gives it.
std::string StartBuiltInSession(TKsConnection& Connection, int64_t& SessionId)
{
    Connection.Write(std::string("<Query StartSession>\nUserName:") + kBuiltInUser +
                     "\nPassHash:\nUserAgent:protocol-test\n\r\n\r\n");
    try {
        TKsStartSessionReply reply;
        TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
        SessionId = reply.Result.SessionID;
        return "Response";
    } catch (const EKsProtocolError& E) {
        return std::to_string(E.Code()) + " " + E.what();
    }
}

// An IPv4 address of this machine outside 127.0.0.0/8, "" when it has none.
std::string NonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return "";
    }
    std::string found;
    for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) != 127 &&
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            found = text;
        }
    }
    ::freeifaddrs(list);
    return found;
}

class VaultrunProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TKsVaultrunConfig config;
        // Every address, as scripts/serve listens: the built-in user is then within reach of
        // the machine's other addresses too.
        config.ListenIP = "0.0.0.0";
        FServer = std::make_unique<TKsVaultrunServer>(config);
    }
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override { ASSERT_TRUE(FServer != nullptr && FServer->Ready()); }

    static inline std::unique_ptr<TKsVaultrunServer> FServer;
};

} // namespace

TEST_F(VaultrunProtocol, ARequestThatCannotBeReadIsRefusedAtOnceAndTheSessionGoesOn)
{
    auto client = Connect("127.0.0.1", FServer->Port());
    int64_t session = -1;
    ASSERT_EQ(StartBuiltInSession(*client, session), "Response");
    const std::string at = " @" + std::to_string(session) + ">\n";
    // The reader's text inside the dispatcher's reply.
    const std::string decoding = "502 Error while decoding the command: The requested property (\"";
    struct TCase {
        const char* Name;
        std::string Request;
        std::string Reply;
    };
    const std::vector<TCase> cases = {
        {"GetRootsListForBackup without its key", "<Query GetRootsListForBackup" + at + "\r\n\r\n",
         decoding + "BackupID\") does not exists."},
        {"GetRootsListForBackup with a text", "<Query GetRootsListForBackup" + at + "BackupID:abc\n\r\n\r\n",
         decoding + "BackupID\") has a value of the wrong type."},
        {"GetBackupFlags without its key", "<Query GetBackupFlags" + at + "Other:1\n\r\n\r\n",
         decoding + "BackupID\") does not exists."},
        {"SetBackupFlags with a text for its flags", "<Query SetBackupFlags" + at + "BackupID:1\nNewFlags:x\n\r\n\r\n",
         decoding + "NewFlags\") has a value of the wrong type."},
        {"UpdateRoot without LocalPath", "<Query UpdateRoot" + at + "ID:-1\nBackupID:1\nRecursive:1\n\r\n\r\n",
         decoding + "LocalPath\") does not exists."},
        {"UpdateValidator without its record", "<Query UpdateValidator" + at + "\r\n\r\n",
         decoding + "ID\") does not exists."},
        {"StartTransaction with a text for its kind",
         "<Query StartTransaction" + at + "BackupID:1\nSessionType:backup\nClientPlatform:1\n\r\n\r\n",
         decoding + "SessionType\") has a value of the wrong type."},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        client->Write(test.Request);
        EXPECT_EQ(NextReply(*client), test.Reply);
        // The session goes on, and the next request gets its own reply.
        client->Write("<Query GetBackupFlags" + at + "BackupID:424242\n\r\n\r\n");
        EXPECT_EQ(NextReply(*client), "566 Requested object(s) not found. (566)");
    }
}

TEST_F(VaultrunProtocol, ABareQuerysMessageIsOneRequestWhateverItHolds)
{
    auto client = Connect("127.0.0.1", FServer->Port());
    const std::string unknown = "<Query NoSuchCommand>\n\r\n\r\n";
    const std::string unknownReply = "501 Error when analyzing command: Command not understood. (504)";
    struct TCase {
        const char* Name;
        std::vector<std::string> Writes; // each written whole, after the reply to the one before
    };
    const std::vector<TCase> cases = {
        {"the query line alone", {"<Query Echo>\n"}},
        {"with its end", {"<Query Echo>\n\r\n\r\n"}},
        {"with a block", {"<Query Echo>\nA:1\n\r\n\r\n"}},
        {"with a second query line", {"<Query Echo>\n<Query Echo>\n\r\n\r\n"}},
        {"with a second query line after an empty one", {"<Query Echo>\n\r\n<Query Echo>\n\r\n\r\n"}},
        {"with its end in a later write", {"<Query Echo>\n", "\r\n<Query Echo>\n\r\n\r\n"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        client->Write(test.Writes[0]);
        EXPECT_EQ(NextReply(*client), "OK");
        for (size_t i = 1; i < test.Writes.size(); ++i) {
            client->Write(test.Writes[i]);
        }
        // A second answer to the bare query would come before this one's.
        client->Write(unknown);
        EXPECT_EQ(NextReply(*client), unknownReply);
    }
}

TEST_F(VaultrunProtocol, AMessageThatIsNoQueryGetsOneReplyAndNoneOfItsLinesRuns)
{
    auto client = Connect("127.0.0.1", FServer->Port());
    const std::string unknown = "<Query NoSuchCommand>\n\r\n\r\n";
    const std::string unknownReply = "501 Error when analyzing command: Command not understood. (504)";
    struct TCase {
        const char* Name;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {"a damaged query word", "<Qu@ry GetBackupFlags>\nBackupID:1\nA:2\nB:3\n\r\n\r\n"},
        {"a query line inside a property", "<Qu@ry GetBackupFlags>\nBackupID:<Query Echo>\nA:2\n\r\n\r\n"},
        {"a response sent as a request", "<Response Echo>\nA:<Query Echo>\n\r\n\r\n"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        client->Write(test.Message);
        EXPECT_EQ(NextReply(*client).rfind("501 Error when analyzing command: Invalid status type read", 0), 0u);
        // A second reply (or an Echo's) would come before this one's.
        client->Write(unknown);
        EXPECT_EQ(NextReply(*client), unknownReply);
    }
}

TEST_F(VaultrunProtocol, TheBuiltInUserLogsInFromTheServersOwnMachineOnly)
{
    // From the loopback, as the first configuration is made on the server's machine.
    {
        auto local = Connect("127.0.0.1", FServer->Port());
        int64_t session = -1;
        EXPECT_EQ(StartBuiltInSession(*local, session), "Response");
        EXPECT_GT(session, 0);
    }
    const std::string address = NonLoopbackAddress();
    if (address.empty()) {
        GTEST_SKIP() << "this machine has no address but the loopback (the address test is in test_server)";
    }
    auto remote = Connect(address, FServer->Port());
    int64_t session = -1;
    EXPECT_EQ(StartBuiltInSession(*remote, session), "521 Login refused for user kestrum@kestrum. (521)");
    // The connection stays usable, and the log says why.
    remote->Write("<Query Echo>\n\r\n\r\n");
    EXPECT_EQ(NextReply(*remote), "OK");
    const std::string why = "<" + address +
                            "> Login of the built-in user kestrum@kestrum refused: the first configuration is made "
                            "from the server's own machine (a loopback address) only.";
    EXPECT_TRUE(WaitUntil([&] { return FServer->Output().find(why) != std::string::npos; },
                          std::chrono::seconds(30)))
        << FServer->Output();
}

TEST_F(VaultrunProtocol, ASizedTransferOfARefusedSizeIsAnsweredBeforeTheConnectionCloses)
{
    const std::string refused = "502 Error while decoding the command: Transfer size ";
    struct TCase {
        const char* Name;
        std::string Query;   // up to the size line; " @<session>>" follows the command's name
        std::string Size;
        bool LoggedIn;
    };
    const std::vector<TCase> cases = {
        {"an import with a negative size", "ImportBackup", "-5", true},
        {"an import beyond what the server takes", "ImportBackup", "4611686018427387904", true},
        {"a configuration with a negative size", "SetServerConfig", "-5", true},
        {"a configuration beyond what the server takes", "SetServerConfig", "4611686018427387904", true},
        {"a configuration refused before it is read", "SetServerConfig", "-5", false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        auto client = Connect("127.0.0.1", FServer->Port());
        int64_t session = 424242;
        if (test.LoggedIn) {
            ASSERT_EQ(StartBuiltInSession(*client, session), "Response");
        }
        std::string request = "<Query " + test.Query + " @" + std::to_string(session) + ">\n";
        if (test.Query == "ImportBackup") {
            request += "ParentUserID:1\nOptions:1\nAutoLink:0\nReadOnly:0\nNewAccessStrKeys:\n\r\n\r\n";
        }
        client->Write(request + test.Size + "\r\n");
        const std::string reply = NextReply(*client);
        EXPECT_EQ(reply.rfind(refused + test.Size + " refused", 0), 0u) << reply;
        // The bytes after a size that was refused cannot be read as the protocol: the server
        // closes the connection after its one answer.
        EXPECT_THROW(
            {
                std::string line;
                TKsStatus status;
                TKsStackBase::ReadNextStatusLine(*client, line, status);
            },
            EKsNetworkError);
    }
}
