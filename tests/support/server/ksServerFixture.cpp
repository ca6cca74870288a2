/*
 * Runs a backup server on fake users inside the test process and talks to it as a client. The
 * constructor writes the configuration, hands the users to the server and activates it, after
 * which Connect can ask for the bound port. The free functions send queries and read each reply as
 * an acknowledgement, an error or a session result. They need just a connection, so they also work
 * with servers started elsewhere.
 */
#include "ksServerFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ksConnectFrom.h"
#include "ksPolling.h"
#include "ksServerPaths.h"
#include "ksTestSite.h"
#include "ksText.h"

TKsTestServer::TKsTestServer(const TKsTestServerConfig& Config, const TKsServerOptions& Options, bool WithSystemUser)
{
    const std::string configFile = IncludeTrailingPathDelimiter(QueryServerEtcDir()) + "vaultd.ini";
    std::ofstream file(configFile, std::ios::binary | std::ios::trunc);
    // Port 0 lets the system pick a free port, which Port() then reads from the running server.
    // ExtraSystemSettings must end with a line break, or the [LogSettings] header would join its
    // last line.
    file << "[SystemSettings]\r\n"
         << "ListenIP=127.0.0.1\r\nListenPort=0\r\n"
         << (Config.NameTrustKey ? Format("TrustLoopbackLogins=%d\r\n", Config.TrustLoopbackLogins ? 1 : 0) : "")
         << "MaxConnections=" << Config.MaxConnections << "\r\n"
         << "MaxUsersConnected=" << Config.MaxUsersConnected << "\r\n"
         << "MaxSessionsPerUser=" << Config.MaxSessionsPerUser << "\r\n"
         << Config.ExtraSystemSettings << "[LogSettings]\r\nLogLevel=4\r\n"
         << "[NetworkInfos]\r\nName=Test network\r\nHostedBy=Halvern\r\nAdminName=Ada Admin\r\n"
         << "AdminMail=admin@example.org\r\n";
    // Flushes the text to disk before the server is created and can read it.
    file.close();
    auto users = std::make_unique<TKsFakeSessionUsers>();
    // Taken before the move empties the unique_ptr; the pointer is valid only while the server
    // lives.
    FUsers = users.get();
    if (WithSystemUser) {
        FUsers->AddSystemUser();
    }
    FServer = std::make_unique<TKsBackupServer>(std::move(users), Options);
    FServer->SetActive(true);
}

TKsTestServer::~TKsTestServer()
{
    FServer.reset();
}

std::unique_ptr<TKsClientConnection> TKsTestServer::Connect()
{
    auto connection = std::make_unique<TKsClientConnection>();
    connection->Connect("127.0.0.1", Port());
    connection->SetReadTimeout(kKsTestReadTimeoutMs);
    return connection;
}

std::unique_ptr<TKsConnection> TKsTestServer::ConnectFrom(const std::string& SourceAddress)
{
    // The leading :: selects the free function; the member of the same name would hide it and does
    // not take these arguments.
    return ::ConnectFrom(SourceAddress, Port(), kKsTestReadTimeoutMs);
}

std::string TKsTestServer::LogText() const
{
    std::ifstream file(LogFolderFile(kMainLogFileName), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool TKsTestServer::LogHas(const std::string& Text) const
{
    return WaitUntil([&] { return LogText().find(Text) != std::string::npos; });
}

void SendQuery(TKsConnection& Connection, const std::string& Command, int64_t SessionId, const TKsMessageParts& Parts)
{
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Command;
    message.Status.SessionID = SessionId;
    for (const TKsMessagePart& part : Parts) {
        TKsStackBase::AppendProperty(message, part.Name, part.Value);
    }
    TKsStackBase::WriteMessage(Connection, message);
}

void ReadOk(TKsConnection& Connection)
{
    TKsStackBase::ReadNotificationExpecting(Connection, {100});
}

TKsErrorReply ReadErrorReply(TKsConnection& Connection)
{
    try {
        std::string line;
        TKsStatus status;
        // An Error reply arrives as an EKsProtocolError thrown here, so getting past this call
        // means another kind of message came. Exceptions of other types pass through to the test.
        TKsStackBase::ReadNextStatusLine(Connection, line, status);
        ADD_FAILURE() << "expected an Error, read: " << line;
    } catch (const EKsProtocolError& E) {
        return {E.Code(), E.what()};
    }
    // ADD_FAILURE does not stop the test, so the caller still gets a reply, with code 0 and no
    // text.
    return {0, ""};
}

TKsOpenSessionResult StartSession(TKsConnection& Connection, const std::string& UserName, const std::string& PassHash,
                                  uint32_t Options, int64_t SessionBID)
{
    TKsOpenSessionSettings request{};
    request.Options = Options;
    request.SessionBID = SessionBID;
    request.UserDateTime = LocalNowSeconds();
    CopyToCharArray(request.UserName, UserName);
    CopyToCharArray(request.PassHash, PassHash);
    CopyToCharArray(request.UserAgent, "server tests");
    TKsGatewayStack::WriteStartSessionRequest(Connection, request);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
    return reply.Result;
}
