#pragma once
// What the engine's tests share: an engine's events recorded by name in firing order, the
// run's records filled for a server on 127.0.0.1, and a scripted server that answers the
// engine's session-level and transaction requests as vaultrun would, with the parts a test
// wants to break.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ksCoreEngine.h"
#include "ksScriptedPeer.h"

// The names of an engine's events in the order they fired (any thread).
class TEventLog {
public:
    void Add(const std::string& Name);
    std::vector<std::string> Names() const;
    bool Has(const std::string& Name) const;
    size_t Count(const std::string& Name) const;

private:
    mutable std::mutex FLock; // guards FNames
    std::vector<std::string> FNames;
};

// Assigns a handler that records its name to every event of Engine (answering events leave
// their answer as it came).
void RecordEvents(TKsBaseBackupClient& Engine, TEventLog& Log);

// An execute record for BackupID: zeros, no host session, ExecFlags as given.
TKsExecuteParams RunParams(int64_t BackupID, int32_t ExecFlags = 0);
// The engine's records for a server at 127.0.0.1:Port: the connection, the user's login and
// password, and the alert name "Engine.job".
void SetServer(TKsBaseBackupClient& Engine, uint16_t Port, const std::string& Login, const std::string& Password);

// The value of a request's property Name ("" when it has none).
std::string PropertyOf(const TKsPeerRequest& Request, const std::string& Name);

// The bytes Write puts on a connection.
std::string Rendered(const std::function<void(TKsConnection&)>& Write);

// A scripted server for one engine run: it opens session 77, announces Interval and
// Protocol, lists no program, describes backup 5 (StorageOptions as set) with root 11
// "/srv/scripted/" (see Roots), no validator and no module, and answers StartTransaction with
// the greeting it was made with.
// Everything else a run sends is acknowledged.
//
// The members below are read on the peer's thread: set them before the engine connects, in the
// same process (its connect orders them before the peer's reads). The greeting is fixed before
// the peer starts, as a client in another process orders nothing.
class TFakeKernelServer {
public:
    // Greeting: the raw reply to StartTransaction.
    explicit TFakeKernelServer(std::string Greeting = PlainGreeting());

    int32_t Interval = 70000;
    int64_t Protocol = 8;
    uint32_t StorageOptions = 0;
    // Called before StartTransaction is answered, on the peer's thread.
    std::function<void()> BeforeStartTransaction;
    // The roots GetRootsListForBackup lists: root 11 at creation.
    std::vector<TKsRootOfBackupStruct> Roots;
    // Changes the backup record before GetBackupInfos answers with it.
    std::function<void(TKsBackupStruct&)> EditBackup;
    // Asked first about every request: a reply of its own, or none for the usual one.
    std::function<std::optional<TKsPeerReply>(const TKsPeerRequest&)> Reply;

    TKsScriptedPeer& Peer() { return *FPeer; }
    uint16_t Port() const { return FPeer->Port(); }
    // Requests of Command so far.
    std::vector<TKsPeerRequest> RequestsOf(const std::string& Command);

    // A greeting: BackupCleared 0, OriginalPlatform 2, no greetings text.
    static std::string PlainGreeting();

private:
    TKsPeerReply Answer(const TKsPeerRequest& Request);

    const std::string FGreeting;
    std::unique_ptr<TKsScriptedPeer> FPeer;
};
