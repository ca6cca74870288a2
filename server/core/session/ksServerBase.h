#pragma once
// The protocol server: a TCP listener with one thread per open connection (kept for the next
// connection once its own ends) that reads one query per pass, finds it in the command table, checks the session it
// names, puts it in line behind the other commands of that session, runs it through the command layer and makes sure
// the client gets exactly one answer when the command cannot run. It owns the session manager, the users the sessions
// belong to, the command table and the loggers, and offers the logging operations of the whole server. The backup
// server derives from it, registers the commands and adds the start-up.
//
// Locks, in the order one command takes them: the shutdown gate (shared, for the whole
// command); the session lock (briefly: session lookup, binding, ownership check; logins and
// session ends); the session-list lock inside it; the session's first-in first-out gate;
// the resource locks of the command; then the handler's own locks. The session lock is
// always taken before the session-list lock, expiry included, and the work that follows a
// session's removal runs outside both. The connections lock guards the list of open
// connections only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "ksClientTracker.h"
#include "ksCommandHandlers.h"
#include "ksLogger.h"
#include "ksLoginBackoff.h"
#include "ksMutex.h"
#include "ksServerConfig.h"
#include "ksServerSocket.h"
#include "ksSessionManager.h"
#include "ksConnectionLimit.h"
#include "ksSessionUsers.h"

class TKsIniFile;
struct TKsStatus;

// Settings of the server core that live in the SystemSettings section beside those of
// TKsSystemSettings.
struct TKsServerCoreSettings {
    // Logins from a loopback peer whose socket belongs to root or to the server's own user
    // skip the password check. Off unless the configuration turns it on: with it, any local
    // process of those accounts is an administrator with any password.
    bool TrustLoopbackLogins = false;
    // Connections served at once; one more is accepted, answered with the refusal naming the
    // limit (kKsConnectionLimitCode) and closed.
    int32_t MaxConnections = 1024;
    // Connections served at once from one peer address, loopback included; one more is
    // refused as one past MaxConnections is. 0 (the default, or a value below 1): enough for
    // MaxUsersConnected runs of the backup kernel at once from one address (an office behind
    // one router) and the administrators' places, see EffectiveConnectionsPerAddress.
    int32_t MaxConnectionsPerAddress = 0;
    // Connections without a session (not logged in yet) served at once from one peer address
    // ("MaxPreLoginConnectionsPerAddress"), at most MaxConnectionsPerAddress. One more closes
    // the one of them that has waited longest for its request, once that wait passed the
    // grace of TKsServerOptions::PreLoginGraceMs; while each waited less or runs a request it
    // sent whole (the kernels of an office behind one router starting together) it is served
    // beyond this bound, up to the address's limit. At the address's limit, one more closes the
    // connection without a session that has waited longest, whatever its wait, and is refused
    // as one past MaxConnections is only when none may go: whoever holds or keeps reopening
    // idle connections never takes a login's place.
    int32_t MaxPreLoginConnectionsPerAddress = 30;
    // Seconds a connection without a session has for each whole message, counted from the
    // moment the server waits for it ("PreLoginTimeout"); then it is closed.
    int32_t PreLoginTimeoutSeconds = 30;
    // Seconds a request of a connection with a session has, after its query line, to arrive
    // whole ("MessageTimeout"); then the connection is closed. The transfers that follow a
    // request (file blocks, uploaded files) have the command read time-out instead.
    int32_t MessageTimeoutSeconds = 120;
    // MiB of block buffers the server keeps between file transfers (0 keeps none), up to
    // kMaxBlockBufferPoolMiB.
    int32_t BlockBufferPoolMiB = 64;
    // Catalog attachments kept between sessions ("CatalogPoolSize"; 0 keeps none, each
    // session then attaches and detaches its own).
    int32_t CatalogPoolSize = 8;
};
inline constexpr int32_t kMaxBlockBufferPoolMiB = 65536;
// The connections one run of the backup kernel holds at most with its default senders: the
// run's own, the watchdog's, the walk's, the listing's, four senders' and the gateway's two
// pooled ones.
inline constexpr int32_t kKsConnectionsPerRun = 10;
// The per-address limit Settings set, or, when they leave it to the server (0), room for
// MaxUsersConnected runs at once and as many more as the administrators' places
// (kKsAdministratorPlaces), kKsConnectionsPerRun each.
int32_t EffectiveConnectionsPerAddress(const TKsServerCoreSettings& Settings, int32_t MaxUsersConnected);
// MaxPreLoginConnectionsPerAddress of Settings, at most PerAddress (the address's limit of
// connections, see EffectiveConnectionsPerAddress).
int32_t EffectivePreLoginConnectionsPerAddress(const TKsServerCoreSettings& Settings, int32_t PerAddress);
// A property block of a connection without a session holds at most this much text and this
// many properties; a larger one closes the connection.
inline constexpr size_t kKsPreLoginBlockBytes = 64 * 1024;
inline constexpr size_t kKsPreLoginBlockProperties = 256;
// Counts and seconds below 1 take their defaults.
void ReadServerCoreSettings(const TKsIniFile& Ini, TKsServerCoreSettings& Settings);

// The process-wide settings, read from the configuration file. LoadServerSettings is false,
// and the settings keep their previous values, when the file cannot be read. Each getter
// returns a copy taken under the settings lock.
bool LoadServerSettings();
bool ServerSettingsLoaded();
TKsServerSettings ServerSettings();
TKsServerCoreSettings ServerCoreSettings();
// The text of the GreetingsFilePath file, lines joined by CR LF ("" without one).
std::string GreetingsText();
// A replaced configuration file whose changes apply at once: the mail, remote-alert,
// report-mailing, network-information and log settings of Settings replace those of the
// process-wide settings; the system, database access and database optimization settings stay
// until the next start.
void ApplyRuntimeServerSettings(const TKsServerSettings& Settings);

// Text as a line of the server's log, console and events: lines quote what peers sent (user
// names, commands), so every control byte (CR, LF, ESC and the rest of 0x00-0x1F, DEL)
// becomes a blank; none may end a line, ring, or start a terminal's escape sequence.
std::string KsLogLine(std::string Text);

// The read time-out of every read inside a running command.
inline constexpr int kKsCommandReadTimeout = 60000;

// Tunings of one server object; the defaults are those of the product.
struct TKsServerOptions {
    int32_t SessionMaxIdleTicks = 7;
    int32_t SessionTickMs = 10000;
    // Address and port listened on before a configuration names them.
    std::string ListenAddress = "0.0.0.0";
    uint16_t ListenPort = 1985;
    // Read time-out inside a running command, after its query line.
    int CommandReadTimeoutMs = kKsCommandReadTimeout;
    // How long a connection without a session may wait for its request before another from
    // its address, past MaxPreLoginConnectionsPerAddress, may close it: a client sends its
    // request as soon as it connected, and between its requests it waits a moment at most.
    int PreLoginGraceMs = 10000;
};

class TKsServerBase : public TKsSessionListener {
public:
    using TLogHook = std::function<void(uint8_t Level, const std::string& Text)>;

    // Users: the users the sessions belong to (owned). The loggers write "startlog.log" and
    // "sysfailures.log" in the log folder until a configuration is loaded; the session
    // manager is switched on. The derived constructor registers the commands.
    TKsServerBase(std::unique_ptr<TKsSessionUsers> Users, const TKsServerOptions& Options = {});
    // A derived server must switch itself off (SetActive(false)) in its own destructor: the
    // connection threads call its handlers.
    virtual ~TKsServerBase();
    TKsServerBase(const TKsServerBase&) = delete;
    TKsServerBase& operator=(const TKsServerBase&) = delete;

    // SetActive(true) / SetActive(false); false when it raised (the error is logged).
    bool Start();
    bool Stop();
    // On: LoadConfig, then listening, then the "started" line. Off: waits for the running
    // commands, removes every session, stops the users, stops listening and ends every
    // connection. A server switched off can be switched on again.
    // Never from a connection thread (EKsLocalException): a server that stops itself posts
    // the stop to another thread.
    virtual void SetActive(bool Value);
    bool Active() const { return FActive.load(); }
    // The port listened on (the one the system chose for port 0); 0 when not listening.
    uint16_t BoundPort() const;
    // Address and port to listen on at the next switch-on.
    void SetBinding(const std::string& Address, uint16_t Port);

    // Reads the configuration and applies it: listening address and port, users' limits, log
    // files. Called by SetActive(true), which holds the switching lock.
    bool LoadConfig() KS_REQUIRES(FActiveLock);

    // Logging: every line of the server goes through Log.
    void Log(int Level, const std::string& Text) override;
    virtual void PostAlert(const std::string& Text);
    void LogPeer(int Level, const std::string& PeerAddress, const std::string& Text);
    void LogSession(int Level, const std::string& Login, const std::string& Text, int64_t SessionId);
    // A line about what the peer of Tracker did: named by the login and session of the
    // session the connection is bound to, and the address ("<login:digest, address>"), else
    // by the address alone as LogPeer names it.
    void LogTracker(int Level, const TKsClientTracker& Tracker, const std::string& Text);
    // A system-failure record for failures that are neither network nor protocol errors nor
    // a request that does not decode, then LogTracker at Level (a warning unless the caller
    // knows another line tells the same refusal).
    void LogException(const std::exception& E, const TKsClientTracker& Tracker, const std::string& Text,
                      int Level = kLogWarning);
    void SetLogHook(TLogHook Hook);

    // The password and connection limits of a login: one of the kKsLogin... results.
    virtual int32_t CheckLogin(const std::string& PassHash, int64_t UserId) = 0;
    virtual void RegisterCommands() = 0;

    // A new session's data; by default with the catalog of CreateSessionCatalog.
    virtual std::shared_ptr<TKsSessionData> CreateSessionData(int64_t SessionId);
    // The session's own catalog connection; none by default.
    virtual std::unique_ptr<TKsSessionCatalog> CreateSessionCatalog(int64_t SessionId);
    // A command named SessionId, a session the server no longer has: true when the server
    // still ran it (read its request and answered), false to refuse it as an unknown session.
    // None is run by default.
    virtual bool RunForEndedSession(TKsClientTracker& /*Tracker*/, const TKsCommandHandler& /*Entry*/,
                                    int64_t /*SessionId*/)
    {
        return false;
    }

    // The session list's listener (the locks each call runs under: ksSessionListener.h).
    // A session was added: it counts for its user.
    void NotifySessionRegistered(const std::string& Login, const std::string& PeerAddress, int64_t SessionId,
                                 int64_t UserId) override;
    // With no lock held, after the session left the list.
    virtual void NotifySessionUnregistered(TKsSessionTracker& Entry);
    // The work after a session left the list: NotifySessionUnregistered, then every
    // connection bound to it is unbound.
    void FinishSessionRemoval(TKsSessionTracker& Entry) override;
    void UnbindSession(const TKsSessionData* Session);

    // The shutdown gate around every command.
    void BeginCommand() KS_ACQUIRE_SHARED(FShutdownGate);
    void EndCommand() KS_RELEASE_SHARED(FShutdownGate);
    // No command starts any more; waits for the running ones.
    void BeginShutdown();
    bool ShuttingDown() const { return FShuttingDown.load(); }
    int32_t RunningCommands() const { return FRunningCommands.load(); }

    TKsSessionManager& SessionManager() { return *FSessionManager; }
    TKsSessionUsers& Users() { return *FUsers; }
    TKsCommandHandlers& Commands() { return FCommands; }
    // Logins, session ends, session lookups and the server-state changes hold it.
    TKsRecursiveMutex& SessionLock() KS_RETURN_CAPABILITY(FSessionLock) { return FSessionLock; }
    // Failed logins and the waits they cost their callers; the stop ends every wait.
    TKsLoginBackoff& LoginBackoff() { return FLoginBackoff; }
    TKsLogger& ServerLogger() { return FServerLogger; }
    TKsLogger& FailureLogger() { return FFailureLogger; }
    int32_t ConnectionCount();
    // Open connections from PeerAddress (those closed to make room for another connection
    // without a session, whose threads wind down, left out).
    int32_t ConnectionCountFrom(const std::string& PeerAddress);

    // True while the built-in user is the only user (the server was never configured).
    bool OnlySystemUser() const { return FOnlySystemUser.load(); }
    // False means the catalog has users of its own: the built-in user is gone, and so are
    // its sessions, at once (EndSessionsOfUser), an early one kept alive included.
    void SetOnlySystemUser(bool Value);
    // Ends every session of UserId as TerminateSession ends one (an open transaction is
    // closed as on expiry) and unbinds their connections: their next command answers 506.
    // Takes the session lock, then works outside it.
    void EndSessionsOfUser(int64_t UserId);
    // The catalog has users of its own and the built-in user has left the users.
    bool SystemUserGone();

protected:
    // One pass of a connection: one query read and answered. Network errors pass through
    // and end the connection.
    void HandleExecute(TKsClientTracker& Tracker);

private:
    // The next request's status line, after the block a peer sent to the bare request
    // before it, if any (see TKsClientTracker::SetBareRequest): every request gets one reply.
    void ReadNextQueryLine(TKsClientTracker& Tracker, std::string& Line, TKsStatus& Status);
    // Reads a bare request's message to its end, FirstLine (read already) being the first
    // line after its query line: an empty one starts the end (one more in a row ends it),
    // any other the block that the end closes.
    static void FinishBareMessage(TKsConnection& Connection, const std::string& FirstLine);

    struct TConnectionSlot {
        std::unique_ptr<TKsAcceptedConnection> Connection;
        std::unique_ptr<TKsClientTracker> Tracker;
        // Set by the thread that served it, as the last thing it does with the slot.
        std::atomic<bool> Done{false};
        // Closed to make room for another connection (MakeRoom);
        // guarded by the server's FConnectionsLock.
        bool Evicted = false;
    };
    // A thread that serves connections one after another. Starting a thread per connection
    // and ending it after is most of a short visit's cost (on exit the stack is given back to
    // the system, which flushes every core's page tables), so a thread that finished with a
    // connection waits for the next one.
    struct TConnectionWorker {
        std::thread Thread;
        bool Ended = false; // guarded by the server's FWorkersLock
    };

    void AcceptLoop();
    // Answers Connection with the refusal Text (code kKsConnectionLimitCode) and lets it go:
    // its write side is shut at once, and what the client sent meanwhile is read and dropped
    // for a moment before it closes (DrainRefused), so that the client reads the refusal
    // instead of a reset. Accept thread only.
    void RefuseConnection(std::unique_ptr<TKsAcceptedConnection> Connection, const std::string& Text);
    // Whether one more connection from PeerAddress is served, as
    // TKsServerCoreSettings::MaxPreLoginConnectionsPerAddress says: AddressLimit is the
    // address's limit of connections, PreLoginLimit that of its connections without a session.
    // Room is made by shutting down the connection without a session that has waited longest
    // for its request, one that heard nothing going before one whose message is still coming.
    // False when the address is at its limit and each of its connections has a session or runs
    // a request it sent whole. Accept thread only; takes the connections lock.
    bool MakeRoom(const std::string& PeerAddress, int32_t AddressLimit, int32_t PreLoginLimit);
    // The sentence that says which limit is reached: the address's, or that of its connections
    // without a session.
    static std::string RoomLimitText(bool AddressLimit, const std::string& PeerAddress, int32_t Limit);
    // Closes the refused connections whose client closed or whose moment passed (All: every
    // one). Accept thread only.
    void DrainRefused(bool All);
    // Hands Slot to an idle worker, or to a new one. On failure (no thread could be made) the
    // slot is marked done and the error passes. Workers lock not held.
    void DispatchConnection(TConnectionSlot& Slot);
    void RunWorker(TConnectionWorker& Worker);
    void RunConnection(TConnectionSlot& Slot);
    // Joins the workers that ended (All: tells every worker to end once no connection waits,
    // then joins them all). Workers lock not held.
    void ReapWorkers(bool All);
    // Frees the connections that are done (All: every one; the workers must be joined).
    // Connections lock not held.
    void ReapConnections(bool All);
    void StopListening();
    // True on a thread that serves one of this server's connections. No lock.
    bool OnConnectionThread() const;

    void RunSessionQuery(TKsClientTracker& Tracker, const TKsCommandHandler& Entry, int64_t SessionId);
    void RunSessionlessQuery(TKsClientTracker& Tracker, const TKsCommandHandler& Entry);
    bool EnterCommandSerializer(TKsClientTracker& Tracker, const TKsCommandHandler& Entry,
                                const std::shared_ptr<TKsSessionData>& Session);
    void LeaveCommandSerializer(TKsClientTracker& Tracker, const TKsCommandHandler& Entry,
                                const std::shared_ptr<TKsSessionData>& Session, bool Entered);
    void ExecuteSessionCommand(TKsClientTracker& Tracker, const TKsCommandHandler& Entry, int64_t SessionId,
                               const std::shared_ptr<TKsSessionData>& Session);
    void ExecuteSessionlessCommand(TKsClientTracker& Tracker, const TKsCommandHandler& Entry);

    TKsLogger FServerLogger;
    TKsLogger FFailureLogger;
    TKsMutex FHookLock; // guards FLogHook
    TLogHook FLogHook KS_GUARDED_BY(FHookLock);
    std::unique_ptr<TKsSessionUsers> FUsers;
    TKsCommandHandlers FCommands;
    // Lock order: FSessionLock before the session-list lock of FSessionManager, everywhere
    // (the expiry timer included); removal work runs outside both.
    // Guards which sessions exist and what they are bound to, from a lookup to the use of what
    // it found: logins, session ends and server-state changes hold it (the list itself is
    // guarded by its own lock).
    TKsRecursiveMutex FSessionLock;
    std::unique_ptr<TKsSessionManager> FSessionManager;
    std::atomic<bool> FOnlySystemUser{false};
    const int FCommandReadTimeoutMs;
    const std::chrono::milliseconds FPreLoginGrace;

    TKsLoginBackoff FLoginBackoff;
    // Guards no member: every command holds it shared, the stop takes it alone to wait for them.
    TKsSharedMutex FShutdownGate;
    std::atomic<int32_t> FRunningCommands{0};
    std::atomic<bool> FShuttingDown{false};

    TKsMutex FActiveLock; // serialises SetActive; guards FListenAddress, FListenPort
    std::atomic<bool> FActive{false};
    std::string FListenAddress KS_GUARDED_BY(FActiveLock);
    uint16_t FListenPort KS_GUARDED_BY(FActiveLock);
    std::unique_ptr<TKsServerSocket> FSocket; // set while listening
    std::atomic<uint16_t> FBoundPort{0};
    std::atomic<bool> FStopAccepting{false};
    std::thread FAcceptThread;

    // The refused connections being drained, with the moment each closes at the latest.
    // Accept thread only.
    struct TRefusedConnection {
        std::unique_ptr<TKsAcceptedConnection> Connection;
        std::chrono::steady_clock::time_point Deadline;
    };
    std::deque<TRefusedConnection> FRefused;

    TKsMutex FConnectionsLock; // guards FConnections
    std::list<std::unique_ptr<TConnectionSlot>> FConnections KS_GUARDED_BY(FConnectionsLock);

    // Lock order: FWorkersLock is taken alone (never with FConnectionsLock or a session lock).
    TKsMutex FWorkersLock; // guards the four members below and every worker's Ended
    std::condition_variable FConnectionWaiting;
    std::list<std::unique_ptr<TConnectionWorker>> FWorkers KS_GUARDED_BY(FWorkersLock);
    // Accepted, no worker has taken them yet.
    std::deque<TConnectionSlot*> FWaitingConnections KS_GUARDED_BY(FWorkersLock);
    int32_t FIdleWorkers KS_GUARDED_BY(FWorkersLock) = 0; // workers waiting for a connection
    bool FWorkersEnding KS_GUARDED_BY(FWorkersLock) = false;
};
// Workers kept waiting for the next connection; past that many, a worker that finished with
// its connection ends.
inline constexpr int32_t kKsIdleConnectionWorkers = 64;
