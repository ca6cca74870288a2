#pragma once
// vaultd's service: the backup server switched on and off by a thread of its own, the way a
// service manager drives it, with the service's own log ("servicelog.log" in the log
// folder). The program runs in the foreground; SIGTERM or SIGINT stops it, and so does the
// server itself when a command or a timer asks it to stop (the request is posted to the
// main thread, never run on the asking thread).
//
// Exit codes of Run: 0 stopped, 1 the start failed, 2 the stop failed.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "ksLogger.h"
#include "ksMutex.h"
#include "ksServerHost.h"

// The thread that owns the server object: switches it on, waits to be told to stop, and
// switches it off. The flags only ever change from false to true.
class TKsKestrumServiceThread {
public:
    explicit TKsKestrumServiceThread(std::unique_ptr<TKsServerHost> Server);
    // Asks the thread to end, waits for it, then frees the server.
    ~TKsKestrumServiceThread();
    TKsKestrumServiceThread(const TKsKestrumServiceThread&) = delete;
    TKsKestrumServiceThread& operator=(const TKsKestrumServiceThread&) = delete;

    void Resume();
    void Terminate();
    void WaitFor();
    // Waits up to TimeoutMs for the start to end either way; true when it did.
    bool WaitStartEnded(int TimeoutMs);

    bool Started() const { return FStarted.load(); }
    bool StartFailed() const { return FStartFailed.load(); }
    bool StopFailed() const { return FStopFailed.load(); }
    TKsServerHost& Server() { return *FServer; }

private:
    void Execute();

    std::unique_ptr<TKsServerHost> FServer;
    std::thread FThread;
    TKsMutex FLock; // guards FTerminated; with FWake
    std::condition_variable FWake;
    bool FTerminated KS_GUARDED_BY(FLock) = false;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FStartFailed{false};
    std::atomic<bool> FStopFailed{false};
};

class TKestrumServer {
public:
    TKestrumServer();

    // The whole life of the daemon. The caller has blocked the stop signals.
    int Run();

    // The service's start: true when the server started (or was still starting after six
    // waits of a second). On false the thread and server are gone.
    bool ServiceStart();
    // The service's stop: true when the server switched off.
    bool ServiceStop();

private:
    void LogService(const std::string& Text);

    TKsLogger FServiceLog;
    std::unique_ptr<TKsKestrumServiceThread> FThread;
    std::atomic<bool> FSelfStop{false};
};
