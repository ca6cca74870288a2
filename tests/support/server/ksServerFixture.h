#pragma once
// A backup server for the tests: a fresh home with a configuration that listens on
// 127.0.0.1 with a port chosen by the system, fake users, and the client-side helpers that
// talk to it over TCP as a client would.

#include <cstdint>
#include <memory>
#include <string>

#include "ksBackupServer.h"
#include "ksConnection.h"
#include "ksExceptions.h"
#include "ksFakeSessionUsers.h"
#include "ksGatewayStack.h"
#include "ksStackBase.h"
#include "ksTempHome.h"

struct TKsTestServerConfig {
    // Written as the key TrustLoopbackLogins, unless NameTrustKey is false: then the
    // configuration does not name it and the server's default holds.
    bool TrustLoopbackLogins = true;
    bool NameTrustKey = true;
    int32_t MaxConnections = 1024;
    int32_t MaxUsersConnected = 40;
    int32_t MaxSessionsPerUser = 20;
    // Extra lines of the SystemSettings section.
    std::string ExtraSystemSettings;
};

class TKsTestServer {
public:
    // Writes the configuration, creates the server with the fake users (the built-in user
    // among them when WithSystemUser) and starts it.
    explicit TKsTestServer(const TKsTestServerConfig& Config = {}, const TKsServerOptions& Options = {},
                           bool WithSystemUser = true);
    ~TKsTestServer();

    TKsBackupServer& Server() { return *FServer; }
    TKsFakeSessionUsers& Users() { return *FUsers; }
    uint16_t Port() const { return FServer->BoundPort(); }
    // A client connection reading with the tests' time-out (kKsTestReadTimeoutMs).
    std::unique_ptr<TKsClientConnection> Connect();
    // The same from another loopback address (127.0.0.2 ...): a peer the server tells apart.
    std::unique_ptr<TKsConnection> ConnectFrom(const std::string& SourceAddress);
    // The main log as written so far.
    std::string LogText() const;
    // Waits (up to 10 s) until the main log holds Text: the server logs a command's line
    // after it has answered.
    bool LogHas(const std::string& Text) const;

private:
    TKsTempHome FHome;
    TKsFakeSessionUsers* FUsers = nullptr; // owned by the server
    std::unique_ptr<TKsBackupServer> FServer;
};

// "<Query Command @SessionId>" and the properties, ended as a message.
void SendQuery(TKsConnection& Connection, const std::string& Command, int64_t SessionId,
               const TKsMessageParts& Parts = {});
// Reads an acknowledgement (Notification 100); an Error raises EKsProtocolError.
void ReadOk(TKsConnection& Connection);
// The Error reply the next message is: its code and text. Fails the test when the next
// message is not an Error.
TKsErrorReply ReadErrorReply(TKsConnection& Connection);
// StartSession with a user name and password hash; the reply, or EKsProtocolError.
TKsOpenSessionResult StartSession(TKsConnection& Connection, const std::string& UserName,
                                  const std::string& PassHash = "", uint32_t Options = 0, int64_t SessionBID = -1);
