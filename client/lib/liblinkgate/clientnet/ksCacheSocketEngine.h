#pragma once
// The process-wide pool of server connections of the gateway library. Every request runs on
// a pooled socket tied to its session id and to the server settings it was made for: it asks
// the pool for a free connected socket of its session and server, uses it for one exchange
// and gives it back, so the connection serves the session's next request. Idle sockets are
// closed and dropped by a timer; sockets that lost their connection are set aside under the
// session id -1 and taken up by a later request that finds no socket of its own.
//
// Lock order: the pool's lock, then a socket's own lock, never the reverse. Connects and all
// protocol traffic run outside the pool's lock, on a socket lent to exactly one request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ksBaseSockets.h"
#include "ksThreads.h"

class TKsCachedClientSocket : public TKsBaseClientSocket {
public:
    // With the channel key of Settings; Reinitialize(Settings, Session, NowMs).
    TKsCachedClientSocket(const TKsConnectionSettings& Settings, int64_t Session, int64_t NowMs);

    // Each under the socket's own lock. Thread: the system id of the thread whose request
    // takes the socket.
    void MarkInUse(int64_t Thread);
    void MarkFree(int64_t NowMs);
    // The in-use flag; stamps the last use with NowMs as it looks.
    bool IsInUse(int64_t NowMs);
    int64_t LastUse();
    // Shuts the connection down (TKsConnection::Shutdown) when a request of Thread holds the
    // socket; true when it did.
    bool ShutdownIfLentTo(int64_t Thread);

    // Settings copy, session id and last use, without the socket's lock: the pool calls it
    // under its own lock on a socket nobody else can reach at that moment.
    void Reinitialize(const TKsConnectionSettings& Settings, int64_t Session, int64_t NowMs);

    // Guarded by the pool's lock.
    int64_t SessionID() const { return FSession; }
    void SetSessionID(int64_t Session) { FSession = Session; }
    const TKsConnectionSettings& Settings() const { return FSettings; }

private:
    std::mutex FLock; // guards FInUse, FThread and FLastUse
    bool FInUse = false;
    int64_t FThread = 0; // the thread of the request that holds the socket
    int64_t FLastUse = 0;
    int64_t FSession = -1;             // guarded by the pool's lock
    TKsConnectionSettings FSettings{}; // guarded by the pool's lock
};

class TKsCachedSocketSystem {
public:
    // Milliseconds of a monotonic clock; tests give their own.
    using TClock = std::function<int64_t()>;

    // The idle limit: a socket whose last use lies more than 5 whole minutes back goes.
    static constexpr int64_t kIdleMinutes = 5;
    static constexpr uint32_t kPurgePeriodMs = 60000;

    // Starts the purge timer with the pool's period and callback; raises what a thread start
    // raises. Tests give their own.
    using TTimerStart =
        std::function<std::unique_ptr<TKsTimerThread>(uint32_t PeriodMs, TKsTimerThread::TOnTimer OnTimer)>;

    // PurgePeriodMs 0 runs no timer (PurgeIdle is then the caller's). An empty Clock is the
    // steady clock; an empty TimerStart starts a TKsTimerThread. A timer that cannot start
    // (no thread to be had on a busy machine) is started by a later Acquire: no request
    // fails for the want of it.
    explicit TKsCachedSocketSystem(uint32_t PurgePeriodMs = kPurgePeriodMs, TClock Clock = {},
                                   TTimerStart TimerStart = {});
    // DisconnectAll, stops and joins the timer, frees every socket.
    ~TKsCachedSocketSystem();
    TKsCachedSocketSystem(const TKsCachedSocketSystem&) = delete;
    TKsCachedSocketSystem& operator=(const TKsCachedSocketSystem&) = delete;

    // The one pool of the process, made on first use; it goes when the library is unloaded.
    static TKsCachedSocketSystem& Instance();

    // The socket belongs to Session (all 64 bits), speaks the channel key of Settings, and
    // reaches the same server: the redirect pair when Settings has a redirect host (host
    // compared without regard to case), else Host and Port.
    static bool MatchesSettings(const TKsCachedClientSocket& Socket, const TKsConnectionSettings& Settings,
                                int64_t Session);

    // A socket of Session for Settings, marked in use: a free matching one, else a
    // set-aside one (session -1, not connected, not in use) taken up with the request's
    // settings and channel key, else a new one. Never waits for a busy socket.
    TKsCachedClientSocket* Acquire(const TKsConnectionSettings& Settings, int64_t Session);
    // Acquire, then connect when it is not connected: to the redirect pair when UseRedirect
    // and Settings has a redirect host, else to Host and Port; one attempt when SingleAttempt
    // or Settings' Flags bit 0 is set, else three. On failure Flags bit 0 is set, the socket
    // goes back disconnected and the result is false (Socket nullptr); on a successful
    // connect bit 0 is cleared. Failure (when given) receives why the last attempt failed.
    // Raises nothing.
    bool AcquireConnected(TKsConnectionSettings& Settings, TKsCachedClientSocket*& Socket, bool SingleAttempt,
                          bool UseRedirect, int64_t Session, std::string* Failure = nullptr);
    // Gives the socket back: free again, and set aside under session -1 when it is no longer
    // connected. A socket not in the pool is ignored.
    void Release(TKsCachedClientSocket* Socket);
    // Disconnects (outside the pool's lock), then Release.
    void ReleaseAndDisconnect(TKsCachedClientSocket* Socket);
    // Moves the socket to Session, keeping the list ordered.
    void Rekey(TKsCachedClientSocket* Socket, int64_t Session);
    // Disconnects every socket (failures ignored); they stay in the list.
    void DisconnectAll();
    // Removes, disconnected, every socket idle for more than kIdleMinutes whole minutes and
    // not in use. The timer's callback.
    void PurgeIdle();
    // Disconnects every free socket of Session that matches Settings and sets it aside;
    // returns how many.
    uint32_t GracefullyDisconnect(const TKsConnectionSettings& Settings, int64_t Session);

    // Shuts down every connection lent at this moment to a request of Thread (a system thread
    // id), so that its wait on the server ends at once: the request fails and gives its socket
    // back disconnected. A socket still connecting is not reached. Returns how many. Any
    // thread; under the pool's lock, then each socket's. A request of Thread waiting for room
    // (PauseForRoom) ends its wait at once and counts as one.
    uint32_t AbortRequestsOf(int64_t Thread);
    // The pause of a request of the calling thread whose connection a connection limit of the
    // server refused: waits up to Ms; false when AbortRequestsOf reached the thread meanwhile.
    // Under FPauseLock, never the pool's lock.
    bool PauseForRoom(uint32_t Ms);

    // For tests and diagnostics.
    size_t SocketCount();
    size_t SocketCountOfSession(int64_t Session);
    // Connect attempts made since the pool was created.
    uint64_t ConnectAttempts() const { return FConnectAttempts.load(); }
    bool PurgeTimerRunning();
    int64_t NowMs() const { return FClock(); }

private:
    // The first position whose socket's session is not below Session.
    size_t LowerBound(int64_t Session) const;
    // Under the pool's lock: from the first socket of Session on, the first one that matches
    // Settings (with OnlyFree, passing over those in use): true and its Index. False with
    // Index where a socket of Session belongs when none does.
    bool FindSession(const TKsConnectionSettings& Settings, bool OnlyFree, size_t& Index, int64_t Session);
    // Under the pool's lock.
    void RekeyLocked(TKsCachedClientSocket* Socket, int64_t Session);
    bool IndexOf(const TKsCachedClientSocket* Socket, size_t& Index) const;
    // Under the pool's lock: starts the timer when the pool has one and it is not running;
    // a thread that cannot be had now is left to the next call.
    void EnsurePurgeTimer();

    const TClock FClock;
    const uint32_t FPurgePeriodMs;
    const TTimerStart FTimerStart;
    std::recursive_mutex FLock; // guards FSockets, every socket's session id and settings, and FTimer
    std::vector<std::unique_ptr<TKsCachedClientSocket>> FSockets; // ordered by session id
    std::atomic<uint64_t> FConnectAttempts{0};
    std::mutex FPauseLock; // guards FPausing
    std::condition_variable FPauseWake;
    // The threads waiting in PauseForRoom, each with whether an abort reached it.
    std::map<int64_t, bool> FPausing;
    std::unique_ptr<TKsTimerThread> FTimer; // last: stopped first
};
