#pragma once
// The backup server: the protocol server with the whole command table registered, the
// server state, and the session commands (Echo, GetServerPublicInfos, StartSession,
// GetNetworkInfos, TerminateSession). The handlers of the other command families are
// members of this class too, each named in the table of RegisterCommands; a command whose
// handler is not there yet reads its request and answers 500 "Command not implemented.".
//
// Server state: written under the session lock, read at any time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ksClock.h"
#include "ksServerBase.h"

// Server states.
inline constexpr uint8_t kKsServerRunning = 0;
inline constexpr uint8_t kKsServerDisabling = 1; // maintenance asked, other users connected
inline constexpr uint8_t kKsServerStopping = 2;  // stop asked, other users connected
inline constexpr uint8_t kKsServerDisabled = 3;  // maintenance reached; also during start-up

// What StartSession answers.
inline constexpr int64_t kKsProtocolVersion = 8;
inline constexpr const char* kKsServerSoftware = "Halvern KestrumBackup Server (Linux)";

class TKsBackupServer : public TKsServerBase {
public:
    // A command handler of this server.
    using THandler = void (TKsBackupServer::*)(TKsClientTracker& Context, int64_t SessionId);

    // Registers the commands. The state is running until a start-up says otherwise.
    TKsBackupServer(std::unique_ptr<TKsSessionUsers> Users, const TKsServerOptions& Options = {});
    ~TKsBackupServer() override;

    void RegisterCommands() override;
    int32_t CheckLogin(const std::string& PassHash, int64_t UserId) override;
    void NotifySessionUnregistered(TKsSessionTracker& Entry) override;

    uint8_t ServerState() const { return FServerState.load(); }
    // Takes the session lock.
    void SetServerState(uint8_t State);
    TDateTime StartTime() const { return FStartTime; }

    // Whether BackupId is a backup of UserId, asked of the server-wide catalog; false
    // without catalog access.
    virtual bool IsBackupOfUser(int64_t BackupId, int64_t UserId);
    // The server asks to be switched off (the last session ended while stopping). The stop
    // must run on another thread than the caller's; the hook posts it there.
    void SetStopRequestHook(std::function<void()> Hook);
    virtual void RequestSelfStop();

    // Runs when the last sessions end (at most one administrator session and one other
    // left, the ending one counted): the users changed or deleted by administrators while
    // connected are reloaded or removed here. Nothing by default. No server lock held.
    virtual void ApplyDeferredUserChanges();

    // A login from a loopback peer whose socket belongs to root or to the server's own user,
    // while TrustLoopbackLogins is on.
    static bool IsTrustedLoopbackPeer(const TKsClientTracker& Context);

    // Session commands.
    void HandleEcho(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetServerPublicInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleStartSession(TKsClientTracker& Context, int64_t SessionId);
    void HandleGetNetworkInfos(TKsClientTracker& Context, int64_t SessionId);
    void HandleTerminateSession(TKsClientTracker& Context, int64_t SessionId);

protected:
    // Answers a handler's failure (the protocol code, or 500) and logs it.
    void SendError(TKsClientTracker& Context, const std::exception& E);

private:
    // The answer of a command whose handler is not built yet.
    void AnswerNotImplemented(TKsClientTracker& Context, TKsRequestForm Form);

    const TDateTime FStartTime;
    std::atomic<uint8_t> FServerState{kKsServerRunning};
    std::mutex FStopHookLock; // guards FStopHook
    std::function<void()> FStopHook;
};
