#pragma once
// The base of the kernel's worker threads (list maker, remote comparison, sender, restore,
// watchdog): a thread of its own with a connection of its own to the run's server, a wake
// event beside the stop event, a return value that says whether its work succeeded, and a
// priority of its own.
//
// A worker's body is Work. When Work returns, the thread marks itself finished (a stop request
// of its own); when Work raises, the return value becomes 1 first, so a worker that died early
// never counts as a success and WaitForStop(..., true) raises "Thread terminated abnormally,
// exited with error code 1.".

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ksBaseSockets.h"
#include "ksLimitWait.h"
#include "ksLockObject.h"
#include "ksThreads.h"

class TKsBackupSettings;

// The seven priorities of a worker, in rising order.
enum class TKsThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A priority byte of the execute record: the value modulo 7.
TKsThreadPriority ThreadPriorityOf(uint8_t Value);
// The nice value a priority gives a thread: 19, 15, 5, 0, -5, -10, -15. A real-time policy
// is never used: a worker must not starve the host.
int NiceOf(TKsThreadPriority Priority);

// Every connection of a run probes a silent server: after 60 s without traffic, every 10 s,
// 6 times; so a read waiting on a server that vanished ends within about two minutes.
inline constexpr int kKsKeepAliveIdleSeconds = 60;
inline constexpr int kKsKeepAliveIntervalSeconds = 10;
inline constexpr int kKsKeepAliveProbes = 6;
// A socket of the run to the Host and Port of Settings' connection record (never the redirect
// pair) through the channel cipher of its ChannelKey (none when empty), with the keep-alive
// above and the run's bound on a silent server (TKsBackupSettings::ReplyWaitMs): keep-alive
// probes are answered by whatever holds the connection open on the way (a relay, a firewall),
// so only the bound ends a wait for a server that stopped answering there.
std::unique_ptr<TKsBaseClientSocket> NewRunSocket(const TKsBackupSettings& Settings);

class TKsBaseBackupClientThread : public TKsBaseThread {
public:
    // Suspended until Start. The socket reaches the Host and Port of the settings' connection
    // record (never its redirect pair) through the channel cipher of its ChannelKey (none when
    // empty). Settings must outlive the thread and stay unchanged while it runs.
    TKsBaseBackupClientThread(const TKsBackupSettings& Settings, int64_t SessionID);
    ~TKsBaseBackupClientThread() override;

    const TKsBackupSettings& Settings() const { return FSettings; }
    int64_t SessionID() const { return FSessionID; }
    // The worker's own connection; used only by the worker's thread while it runs.
    TKsBaseClientSocket& Socket() { return *FSocket; }

    // The socket's EnsureConnected. After Cancel it raises EKsConnectionClosed "Not
    // Connected." instead, also when Cancel comes while it connects: a cancelled worker never
    // talks to the server again.
    bool Connect();
    // The socket's DisconnectIfConnected; never raises.
    void Disconnect();
    // A pause of Ms of Wait, a wait of this worker for a place: told as
    // TKsBackupSettings::TellLimitWait tells it, then waited unless a stop comes first (then
    // false at once). The worker's thread only.
    bool PauseForRoom(const TKsLimitWait& Wait, uint32_t Ms);
    // A wait of this worker for a place: the run's (TKsBackupSettings::NewLimitWait).
    TKsLimitWait NewLimitWait() const;
    // Runs Exchange(Handler) (a request and the first reply of its answer) on the worker's
    // connection, connected through Connect when needed, and returns what it returns. A
    // connection the server refused for a connection limit is closed and the exchange made
    // again on a fresh one after the pauses of the run's wait (TKsBackupSettings::
    // NewLimitWait); a stop ends them and the refusal is raised. The worker's thread only.
    template <typename TExchange>
    auto ExchangeWithRoom(TExchange&& Exchange)
    {
        TKsLimitWait limitWait = NewLimitWait();
        return limitWait.Run(
            [&] {
                Connect();
                return Exchange(FSocket->IOHandler());
            },
            [this] { Disconnect(); }, [&](uint32_t Ms) { return PauseForRoom(limitWait, Ms); });
    }
    // The system id of the worker's thread while its body runs, else 0. Any thread.
    pid_t SystemThreadID();
    // Asks the worker to end: a stop request, then its socket shut down, so that a read or
    // write blocked on the server returns at once. Any thread; the socket stays the worker's to
    // close.
    void Cancel();
    bool Cancelled() const { return FCancelled.load(); }

    // A client event on the worker's own socket, connected through Connect when needed; false
    // when it could not be sent (never raises). The worker's thread only.
    bool SendClientEvent(int32_t Class, const std::string& Content);
    // Client event 6 for a file the worker could not read, open or create: the same, except
    // that a failure to send raises and so ends the worker's step for that file.
    void SendFileErrorEvent(const std::string& Path);

    // The priority Value modulo 7, applied with setpriority to the worker's own thread: at
    // once when it runs, else when it starts. A refusal (raising a priority needs a right the
    // host may not have) leaves the priority as it was. Any thread.
    void SetPriorityLevel(uint8_t Value);
    using TKsBaseThread::SetReturnValue;
    // A stop was requested (or the body ended) and the return value is 0.
    bool StoppedOk() const { return StopRequested() && ReturnValue() == 0; }

    // Signals the wake event (auto-reset: one wait passes per signal). Any thread.
    void Wake() { FWakeEvent.SetEvent(); }
    // Waits on the wake event up to TimeoutMs (kInfinite: without end).
    TKsWaitResult WaitWake(uint32_t TimeoutMs) { return FWakeEvent.WaitFor(TimeoutMs); }
    // True when that wait timed out.
    bool WaitWakeTimedOut(uint32_t TimeoutMs) { return WaitWake(TimeoutMs) == TKsWaitResult::wrTimeout; }

    // Nothing needs initialising per thread here: always true.
    static bool InitThreadCom() { return true; }

protected:
    // The worker's work, on its own thread. A subclass calls StopAndJoin in its destructor
    // (see TKsBaseThread).
    virtual void Work() = 0;
    // The name of the worker's class in trace lines.
    virtual const char* ThreadClassName() const { return "TKsBaseBackupClientThread"; }

private:
    void Execute() final;
    // Applies FPriority to FThreadID; FPriorityLock held.
    void ApplyPriority();

    const TKsBackupSettings& FSettings;
    const int64_t FSessionID;
    std::unique_ptr<TKsBaseClientSocket> FSocket;
    std::mutex FCancelLock; // orders Cancel's shutdown against the end of Connect
    std::atomic<bool> FCancelled{false};
    TKsEvent FWakeEvent{false, false};
    std::mutex FPriorityLock; // guards FThreadID, FPriority and FPrioritySet
    pid_t FThreadID = 0;      // the worker's thread id while its body runs, else 0
    TKsThreadPriority FPriority = TKsThreadPriority::tpNormal;
    bool FPrioritySet = false;
};
