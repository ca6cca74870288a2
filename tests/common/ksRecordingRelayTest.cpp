// The recording relay reads back what a client said as the server reads it: raw bytes that the
// framing announces (a block after its header, a sized transfer after its query) are skipped by
// their count, so a query that follows them is found, and text inside them is never taken for
// a query.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ksBlockStack.h"
#include "ksConnection.h"
#include "ksPolling.h"
#include "ksRecordingRelay.h"
#include "ksStackBase.h"

namespace {

constexpr int64_t kSession = 7;

void SendQuery(TKsConnection& Connection, const std::string& Command,
               const std::vector<std::pair<std::string, std::string>>& Properties = {})
{
    TKsMessage message;
    message.Status.Text = Command;
    message.Status.SessionID = kSession;
    for (const auto& [name, value] : Properties) {
        TKsStackBase::AddStringProperty(message, name, value);
    }
    TKsStackBase::SendQuery(Connection, message, true);
}

// Raw bytes that look like protocol text and end without a line feed, so the next message
// starts on the same line.
std::string Deceptive(const std::string& Tag)
{
    return "\n<Query Forged" + Tag + " @1>\nName:value\r\n\r\n<Response>\nBlockSize:99999\r\n\r\ntail of " + Tag;
}

} // namespace

TEST(RecordingRelay, QueriesAfterRawBytesAreFoundAndRawBytesAreNeverReadAsMessages)
{
    TKsListener server("127.0.0.1", 0);
    TKsRecordingRelay relay(server.Port());
    TKsClientConnection client;
    client.Connect("127.0.0.1", relay.Port());
    const std::unique_ptr<TKsAcceptedConnection> accepted = server.Accept(30000);
    ASSERT_TRUE(accepted != nullptr);

    const std::string first = Deceptive("A");
    const std::string last = Deceptive("B");
    const std::string config = "[Server]\n<Query ForgedC @1>\r\n\r\n";
    const std::string exported = "<Query ForgedD @1>\nno line end";
    SendQuery(client, "PutFile", {{"RelativePath", "sub/a b.txt"}});
    TKsBlockStack::WriteFileHeader(client, 4096, kSession);
    ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(client, static_cast<int32_t>(first.size()), false, "AB", 7));
    ASSERT_TRUE(TKsBlockStack::SendBlockData(client, first.data(), first.size()));
    ASSERT_TRUE(TKsBlockStack::WriteBlockHeader(client, static_cast<int32_t>(last.size()), true, "CD", 8));
    ASSERT_TRUE(TKsBlockStack::SendBlockData(client, last.data(), last.size()));
    SendQuery(client, "SetProperties", {{"RelativePath", "c"}});
    TKsStackBase::SendBareQuery(client, "WatchDogSeq", kSession);
    TKsStackBase::SendBareQuery(client, "SetServerConfig", kSession);
    client.Write(std::to_string(config.size()) + "\r\n" + config);
    TKsStackBase::SendQueryLine(client, "Echo", false, false, -1);
    SendQuery(client, "ImportBackup", {{"ParentUserID", "3"}});
    client.Write(std::to_string(exported.size()) + "\r\n" + exported);
    SendQuery(client, "CommitTransaction");
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> bytes = relay.ClientBytes();
        return !bytes.empty() && bytes[0].find("CommitTransaction") != std::string::npos;
    }));

    std::vector<std::string> commands;
    for (const TKsRelayQuery& query : relay.Queries()) {
        commands.push_back(query.Command);
        EXPECT_EQ(query.SessionID, query.Command == "Echo" ? -1 : kSession) << query.Command;
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"PutFile", "FileHeader", "SetProperties", "WatchDogSeq",
                                                  "SetServerConfig", "Echo", "ImportBackup", "CommitTransaction"}));
    EXPECT_EQ(relay.QueriesOf("PutFile").at(0).Properties.at("RelativePath"), "\"sub/a b.txt\"");

    std::vector<std::string> blocks;
    std::vector<std::string> transfers;
    for (const TKsRelayMessage& message : relay.Messages()) {
        if (message.Kind == stResponse) {
            blocks.push_back(message.Raw);
            EXPECT_EQ(message.Properties.at("LastBlock"), blocks.size() == 2 ? "1" : "0");
        } else if (!message.Raw.empty()) {
            transfers.push_back(message.Command + ":" + message.Raw);
        }
    }
    EXPECT_EQ(blocks, (std::vector<std::string>{first, last}));
    EXPECT_EQ(transfers, (std::vector<std::string>{"SetServerConfig:" + config, "ImportBackup:" + exported}));
}

TEST(RecordingRelay, MessagesCutOffByTheEndKeepWhatArrived)
{
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::vector<std::string> Commands;
        std::string LastRaw;
    };
    const TCase cases[] = {
        {"a bare query last", "<Query A @1>\n\r\n\r\n<Query WatchDogSeq @1>\n", {"A", "WatchDogSeq"}, ""},
        {"a property block cut", "<Query PutFile @1>\nRelativePath:x\n", {"PutFile"}, ""},
        {"a block cut",
         "<Query PutFile @1>\n\r\n\r\n<Response>\nBlockSize:10\nLastBlock:1\r\n\r\n<Query X",
         {"PutFile"},
         "<Query X"},
        {"a status line cut", "<Query A @1>\n\r\n\r\n<Query B", {"A"}, ""},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::vector<std::string> commands;
        for (const TKsRelayQuery& query : ParseClientQueries(test.Bytes, 0)) {
            commands.push_back(query.Command);
        }
        EXPECT_EQ(commands, test.Commands);
        const std::vector<TKsRelayMessage> messages = ParseClientMessages(test.Bytes, 0);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().Raw, test.LastRaw);
    }
}

// A client that resets its connection while the server writes to it: the relay's thread that
// reads the client meets the reset as its other thread writes there, and neither pulls the
// socket from under the other. The server's side is closed in turn, so its next write fails
// instead of waiting for a reader that is gone.
TEST(RecordingRelay, AClientResetWhileTheServerWritesClosesTheServersSide)
{
    TKsListener server("127.0.0.1", 0);
    TKsRecordingRelay relay(server.Port());
    TKsClientConnection client;
    client.Connect("127.0.0.1", relay.Port());
    client.SetReadTimeout(30000);
    const std::unique_ptr<TKsAcceptedConnection> accepted = server.Accept(30000);
    ASSERT_TRUE(accepted != nullptr);

    const std::string chunk(64 * 1024, 'x');
    accepted->Write(chunk);
    char first = 0;
    client.ReadBytes(&first, 1);
    // Closed with a zero linger time, the socket sends a reset instead of an orderly end.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client.Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client.Close();

    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!failed && std::chrono::steady_clock::now() < deadline) {
        try {
            accepted->Write(chunk);
        } catch (const EKsNetworkError&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed) << "the server's writes went on for a minute after the client's reset";
}

// A Hold keeps the client's close from the server until Resume: the server then reads the end,
// and ServerClosed tells once it closed its side.
TEST(RecordingRelay, AHeldConnectionPassesTheClientsCloseOnlyAtResume)
{
    TKsListener server("127.0.0.1", 0);
    TKsRecordingRelay relay(server.Port());
    relay.ArmFault(TKsRelayFault::Hold, "<Query GetFile", TKsRelaySide::FromServer, 4);
    auto client = std::make_unique<TKsClientConnection>();
    client->Connect("127.0.0.1", relay.Port());
    const std::unique_ptr<TKsAcceptedConnection> accepted = server.Accept(30000);
    ASSERT_TRUE(accepted != nullptr);
    SendQuery(*client, "GetFile");
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> bytes = relay.ClientBytes();
        return !bytes.empty() && bytes[0].find("GetFile") != std::string::npos;
    }));
    std::string query(relay.ClientBytes()[0].size(), '\0');
    accepted->ReadBytes(query.data(), query.size());
    accepted->Write(std::string("abcdefgh"));
    char got[4] = {};
    client->ReadBytes(got, sizeof got);
    EXPECT_EQ(std::string(got, sizeof got), "abcd");
    ASSERT_TRUE(WaitUntil([&] { return relay.FaultHit(); }));
    client.reset();

    // The client is gone, and the server does not know it yet.
    pollfd watch{accepted->Handle(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&watch, 1, 3000), 0) << "the server saw the close before the resume";
    EXPECT_FALSE(relay.ServerClosed(0));
    char byte = 0;

    relay.Resume();
    accepted->SetReadTimeout(30000);
    try {
        accepted->ReadBytes(&byte, 1);
        ADD_FAILURE() << "a byte the client never sent";
    } catch (const EKsReadTimeout&) {
        ADD_FAILURE() << "the client's end never came";
    } catch (const EKsNetworkError&) {
        // The client's end.
    }
    accepted->Close();
    EXPECT_TRUE(WaitUntil([&] { return relay.ServerClosed(0); }, std::chrono::seconds(30)));
}
