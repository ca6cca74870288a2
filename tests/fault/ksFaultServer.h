#pragma once
// What the fault tests share: a home with a configuration of real logins (TrustLoopbackLogins
// 0) on a catalog of its own with a storage account, a group and users made by the catalog
// driver; the server run in the test process on it; and the client's side of a login, a
// backup with a root, and the checks on the storage folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksBackupStack.h"
#include "ksConnection.h"
#include "ksServerHost.h"
#include "ksTestSite.h"

inline constexpr const char* kFaultPassHash = kKsTestPassHash;

struct TKsFaultConfig {
    int Users = 1;
    int32_t MaxUsersConnected = 15;
    int32_t MaxSessionsPerUser = 15;
    // Quota limits of every user (0: none).
    int64_t VersionsHard = 0;
    int64_t SizeHard = 0;
    // The listening port (0: the system chooses; a child program needs a fixed one).
    uint16_t Port = 0;
    // Extra lines of the SystemSettings section and extra sections after it.
    std::string ExtraSystemSettings;
    std::string ExtraSections;
};

// The home (VAULT_HOME while it lives), its catalog and storage, and the users
// "user00@corp", "user01@corp"... with kFaultPassHash and every right but administrator;
// user "admin@corp" is an administrator.
class TKsFaultHome {
public:
    explicit TKsFaultHome(const TKsFaultConfig& Config = {});

    const std::string& Path() const { return FSite.Path(); }
    std::string File(const std::string& Name) const { return FSite.File(Name); }
    const std::string& StoragePath() const { return FSite.StoragePath(); }
    const TKsTempCatalog& Catalog() const { return FSite.Catalog(); }
    static std::string UserName(int Index);
    int64_t UserId(int Index) const { return FUserIds.at(static_cast<size_t>(Index)); }
    int64_t AdminId() const { return FAdminId; }
    std::string StartLog() const { return FSite.StartLog(); }
    std::string MainLog() const { return FSite.MainLog(); }

    // Files below the storage folder whose name starts with Prefix ("~~T", "T", "S").
    std::vector<std::string> StorageFiles(const std::string& Prefix) const;

private:
    TKsTestSite FSite;
    std::vector<int64_t> FUserIds;
    int64_t FAdminId = -1;
};

// The server of vaultd and vaultrun, started in the test process on a fault home.
class TKsFaultServer {
public:
    explicit TKsFaultServer(const TKsFaultConfig& Config = {}, const TKsServerOptions& Options = ShortOptions());
    ~TKsFaultServer();

    // Sessions expire after 10 s idle; a command waits 10 s for a silent client. Both hold
    // on a busy machine, where a client may wait seconds between two commands.
    static TKsServerOptions ShortOptions();

    TKsFaultHome& Home() { return FHome; }
    TKsServerHost& Server() { return *FServer; }
    uint16_t Port() const { return FServer->BoundPort(); }

private:
    TKsFaultHome FHome;
    std::unique_ptr<TKsServerHost> FServer;
};

// A connection to 127.0.0.1:Port reading with a time-out of ReadTimeoutMs.
std::unique_ptr<TKsClientConnection> FaultConnect(uint16_t Port, int ReadTimeoutMs = 120000);
// StartSession as UserName with kFaultPassHash (or PassHash); the session id, or
// EKsProtocolError with the server's code.
int64_t FaultLogin(TKsConnection& Connection, const std::string& UserName,
                   const std::string& PassHash = kFaultPassHash);
// A query without properties on SessionId, answered by an acknowledgement.
void FaultCommand(TKsConnection& Connection, int64_t SessionId, const std::string& Name);
// WatchDogSeq: the bare query line; acknowledged.
void FaultWatchDog(TKsConnection& Connection, int64_t SessionId);
// The code of the Error reply that the next message is; 0 (and a test failure) when it is
// not an Error.
int32_t FaultReadErrorCode(TKsConnection& Connection);
// The versions of the current root of the session's open transaction.
TKsFileVersionItems FaultRootVersions(TKsConnection& Connection, int64_t SessionId);
// Bytes of a test file: Size bytes from Seed.
std::vector<uint8_t> FaultPattern(size_t Size, uint8_t Seed);
