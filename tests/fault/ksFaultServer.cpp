#include "ksFaultServer.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ksCacheEngine.h"
#include "ksCatalogSeed.h"
#include "ksClock.h"
#include "ksExceptions.h"
#include "ksGatewayStack.h"
#include "ksKestrumDbDriver.h"
#include "ksServerPaths.h"
#include "ksStackBase.h"
#include "ksText.h"

TKsFaultHome::TKsFaultHome(const TKsFaultConfig& Config)
{
    ::mkdir(FHome.File("etc").c_str(), 0750);
    ::mkdir(FHome.File("log").c_str(), 0750);
    FStorage = FHome.File("storage");
    std::filesystem::create_directories(FStorage);
    WriteTextFile(FHome.File("etc/vaultd.ini"),
                  Format("[SystemSettings]\r\nListenIP=127.0.0.1\r\nListenPort=%d\r\nTrustLoopbackLogins=0\r\n"
                         "MaxUsersConnected=%d\r\nMaxSessionsPerUser=%d\r\n%s"
                         "[DBAccess]\r\nFilePath=%s\r\n[LogSettings]\r\nLogLevel=4\r\n%s",
                         static_cast<int>(Config.Port), Config.MaxUsersConnected, Config.MaxSessionsPerUser,
                         Config.ExtraSystemSettings, FCatalog.FilePath(), Config.ExtraSections));
    TKsCacheEngine cache;
    TKsServerDbDriver db(cache, TKsTempCatalog::ClientLibrary(), -1, FCatalog.Settings());
    if (!db.ConnectAndStart()) {
        ADD_FAILURE() << db.LastError();
        return;
    }
    const int64_t groupId = KsSeedCorpGroup(db, FStorage).GroupID;
    auto addUser = [&](const std::string& Name, int32_t Rights) {
        return KsSeedUser(db, Name, kFaultPassHash, groupId, Rights, Config.VersionsHard, Config.SizeHard);
    };
    for (int i = 0; i < Config.Users; ++i) {
        FUserIds.push_back(addUser(Format("user%02d", i), 0x1 | 0x2 | 0x4 | 0x8 | 0x10));
    }
    FAdminId = addUser("admin", 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20);
    db.CommitAndRestart();
    db.EndTransactionAndDisconnect(0);
}

std::string TKsFaultHome::UserName(int Index)
{
    return Format("user%02d@corp", Index);
}

std::string TKsFaultHome::StartLog() const
{
    return ReadTextFile(FHome.File(std::string("log/") + kStartLogFileName));
}

std::string TKsFaultHome::MainLog() const
{
    return ReadTextFile(FHome.File(std::string("log/") + kMainLogFileName));
}

std::vector<std::string> TKsFaultHome::StorageFiles(const std::string& Prefix) const
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(FStorage, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file() && it->path().filename().string().rfind(Prefix, 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

TKsFaultServer::TKsFaultServer(const TKsFaultConfig& Config, const TKsServerOptions& Options) : FHome(Config)
{
    FServer = std::make_unique<TKsKestrumServer>(Options);
    FServer->SetActive(true);
    EXPECT_TRUE(FServer->Active());
}

TKsFaultServer::~TKsFaultServer()
{
    if (FServer) {
        FServer->SetActive(false);
    }
}

TKsServerOptions TKsFaultServer::ShortOptions()
{
    TKsServerOptions options;
    options.SessionTickMs = 100;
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
        bytes[i] = static_cast<uint8_t>(i * 31 + Seed);
    }
    return bytes;
}
