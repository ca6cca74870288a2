/*
 * Builds a complete server inside the test process and plays its clients over loopback TCP. A
 * TKsFaultConfig becomes a site with accounts in its catalog, the home closes that catalog, and
 * only then does TKsFaultServer start a host on it. The free functions are the client's side:
 * FaultConnect gives the connection, FaultLogin the session id that the later queries carry.
 * Requests and replies alternate on a connection, so each helper reads the reply to what it sent
 * before it returns.
 */
#include "ksFaultServer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ksClock.h"
#include "ksExceptions.h"
#include "ksGatewayStack.h"
#include "ksKestrumDbDriver.h"
#include "ksServerPaths.h"
#include "ksStackBase.h"
#include "ksText.h"

namespace {

TKsTestSiteConfig SiteConfig(const TKsFaultConfig& Config)
{
    TKsTestSiteConfig site;
    site.TrustLoopbackLogins = false;
    site.Port = Config.Port;
    // ExtraSystemSettings follows directly on the line end of the second setting, so each line in
    // it must bring its own "\r\n".
    site.ExtraSystemSettings = Format("MaxUsersConnected=%d\r\nMaxSessionsPerUser=%d\r\n%s", Config.MaxUsersConnected,
                                      Config.MaxSessionsPerUser, Config.ExtraSystemSettings);
    site.ExtraSections = Config.ExtraSections;
    site.LogFolder = true;
    return site;
}

} // namespace

TKsFaultHome::TKsFaultHome(const TKsFaultConfig& Config) : FSite(SiteConfig(Config))
{
    for (int i = 0; i < Config.Users; ++i) {
        FUserIds.push_back(FSite.AddUser(Format("user%02d", i), kKsTestRightsAll, Config.VersionsHard, Config.SizeHard,
                                         kFaultPassHash));
    }
    // The administrator stays out of FUserIds, so UserId(i) matches UserName(i) for every index
    // below Config.Users.
    FAdminId = FSite.AddUser("admin", kKsTestRightsAll | kKsTestRightAdmin, Config.VersionsHard, Config.SizeHard,
                             kFaultPassHash);
    FSite.CloseDb();
}

std::string TKsFaultHome::UserName(int Index)
{
    // Accounts are added under the bare name but log in with the domain: index 3 gives
    // "user03@corp".
    return Format("user%02d@corp", Index);
}

std::vector<std::string> TKsFaultHome::StorageFiles(const std::string& Prefix) const
{
    std::vector<std::string> found;
    std::error_code error;
    // With the error_code overloads a missing folder gives an empty list, and a failing step ends
    // the walk with the files found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(FSite.StoragePath(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file() && it->path().filename().string().rfind(Prefix, 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

TKsFaultServer::TKsFaultServer(const TKsFaultConfig& Config, const TKsServerOptions& Options) : FHome(Config)
{
    FServer = std::make_unique<TKsServerHost>(Options);
    FServer->SetActive(true);
    EXPECT_TRUE(FServer->Active());
}

TKsFaultServer::~TKsFaultServer()
{
    // Stops the server while FHome still exists; members are destroyed only after this body.
    if (FServer) {
        FServer->SetActive(false);
    }
}

TKsServerOptions TKsFaultServer::ShortOptions()
{
    TKsServerOptions options;
    options.SessionTickMs = 100;
    // 100 ticks of 100 ms make the 10 s; a test that sets 600 ticks gets 60 s.
    options.SessionMaxIdleTicks = 100;
    options.CommandReadTimeoutMs = 10000;
    return options;
}

std::unique_ptr<TKsClientConnection> FaultConnect(uint16_t Port, int ReadTimeoutMs)
{
    auto connection = std::make_unique<TKsClientConnection>();
    connection->Connect("127.0.0.1", Port, 10000);
    connection->SetReadTimeout(ReadTimeoutMs);
    return connection;
}

int64_t FaultLogin(TKsConnection& Connection, const std::string& UserName, const std::string& PassHash)
{
    TKsOpenSessionSettings request{};
    request.UserDateTime = LocalNowSeconds();
    CopyToCharArray(request.UserName, UserName);
    CopyToCharArray(request.PassHash, PassHash);
    CopyToCharArray(request.UserAgent, "fault tests");
    TKsGatewayStack::WriteStartSessionRequest(Connection, request);
    TKsStartSessionReply reply;
    TKsGatewayStack::ReadStartSessionResponse(Connection, reply);
    return reply.Result.SessionID;
}

void FaultCommand(TKsConnection& Connection, int64_t SessionId, const std::string& Name)
{
    TKsMessage message;
    message.Status.Kind = stQuery;
    message.Status.Text = Name;
    message.Status.SessionID = SessionId;
    TKsStackBase::WriteMessage(Connection, message);
    TKsStackBase::ReadNotificationExpecting(Connection, {100});
}

void FaultWatchDog(TKsConnection& Connection, int64_t SessionId)
{
    TKsStackBase::SendBareQuery(Connection, "WatchDogSeq", SessionId);
    TKsStackBase::ReadNotificationExpecting(Connection, {100});
}

int32_t FaultReadErrorCode(TKsConnection& Connection)
{
    // The exception is the expected path: an Error reply is thrown as EKsProtocolError, and a line
    // that reads normally is the failure.
    try {
        std::string line;
        TKsStatus status;
        TKsStackBase::ReadNextStatusLine(Connection, line, status);
        ADD_FAILURE() << "expected an Error, read: " << line;
    } catch (const EKsProtocolError& E) {
        return E.Code();
    }
    return 0;
}

TKsFileVersionItems FaultRootVersions(TKsConnection& Connection, int64_t SessionId)
{
    TKsVersionsListParams params;
    params.Date = Now() + 1;
    TKsBackupStack::WriteGetRootVersionsRequest(Connection, SessionId, params);
    TKsFileVersionItems items;
    TKsBackupStack::ReadGetRootVersionsResponse(Connection, items);
    return items;
}

std::vector<uint8_t> FaultPattern(size_t Size, uint8_t Seed)
{
    std::vector<uint8_t> bytes(Size);
    for (size_t i = 0; i < Size; ++i) {
        // The cast keeps the low eight bits: with Seed 1 the bytes run 1, 32, 63, and index 9
        // gives 280, stored as 24. The sequence repeats every 256 bytes.
        bytes[i] = static_cast<uint8_t>(i * 31 + Seed);
    }
    return bytes;
}
