#pragma once
// Loaders: short-lived threads that run the console's slow requests, the one way a request
// runs off the GUI thread with a bound. The GUI thread shows the wait window and keeps
// processing events meanwhile (RunThreadLoader); the calls of the window's end wait without a
// window (RunBoundedRequests). A loader never touches a window; its result fields are written
// by its body before DoneEvent is set and read by the waiting thread after the wait returned
// (the thread is joined by then), so they need no lock. A gateway failure is not an exception:
// the loader records what it got.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "ksThreads.h"
#include "linkgate.h"

// How a wait on a loader ended: the loader was done, or the wait was given up while the
// loader still waited on the server, by the wait window's "Annuler" or past its bound.
enum class TKsWaitEnd { Done, Cancelled, Unanswered };

// Whether a wait gives up on its own: past ServerAnswerWaitMs (the console's requests), or
// never (a deletion, whose server work may take long; it can still be cancelled).
enum class TKsWaitBound { ServerAnswer, None };

// The longest wait for a server's answer: the bound the console's downloads put on a silent
// server (kKsStreamReadTimeout, 60 s), unless set otherwise for the process. Any thread.
uint32_t ServerAnswerWaitMs();
// A test's own bound, never below kMinServerAnswerWaitMs; 0 puts the console's back. GUI thread.
inline constexpr uint32_t kMinServerAnswerWaitMs = 3000;
void SetServerAnswerWaitMs(uint32_t Milliseconds);

// How the wait on the calling loader's thread was given up: Done while it goes on, and on a
// thread that runs no loader's body. A loader's request that fails once its wait was given up
// failed for that (its connection was broken from the GUI thread): the server does not
// answer, and there is nothing to probe.
TKsWaitEnd LoaderWaitGivenUp();

// Base of every loader: created suspended, started by RunThreadLoader; its user frees it,
// which waits for the body to end. A body (Execute) opens with a TDoneOnExit, so that
// DoneEvent is set on every path and the waiting GUI thread knows the body's thread (whose
// requests it breaks when it gives up); an exception that leaves the body ends the thread
// quietly (the base thread keeps it).
class TThreadLoader : public TKsBaseThread {
public:
    TThreadLoader(const TKsConnectionSettings& Settings, int64_t Session);
    ~TThreadLoader() override;

    // Sets DoneEvent (auto-reset), then calls the wake given by SetDoneWake, on the loader's
    // thread.
    void SignalDone();
    // What SignalDone calls after it set DoneEvent (it must not raise); given before Start, or
    // after the body was joined, never while the loader runs.
    void SetDoneWake(std::function<void()> Wake);
    // Waits on DoneEvent up to TimeoutMs: true when it was set.
    bool WaitDone(uint32_t TimeoutMs);

    const TKsConnectionSettings Settings; // a private copy of the caller's
    const int64_t Session;

    // Called by the waiting thread when it gave the wait up, again at every step until the
    // body ends: tells the body (LoaderWaitGivenUp), then breaks the requests its thread makes
    // (ksbAbortThreadRequests), a request made after the last break included, so that the body
    // soon ends with them failed.
    void GiveUp(TKsWaitEnd End);
    TKsWaitEnd GivenUp() const { return FGivenUp.load(); }
    // The system id of the body's thread (gettid), 0 until the body opened its TDoneOnExit.
    int64_t BodyThread() const { return FBodyThread.load(); }

private:
    std::function<void()> FDoneWake;
    std::atomic<TKsWaitEnd> FGivenUp{TKsWaitEnd::Done};
    std::atomic<int64_t> FBodyThread{0};

protected:
    // Makes the loader the calling thread's (BodyThread, LoaderWaitGivenUp) while the body
    // runs; SignalDone when the body leaves, however it leaves.
    class TDoneOnExit {
    public:
        explicit TDoneOnExit(TThreadLoader& Loader);
        ~TDoneOnExit();
        TDoneOnExit(const TDoneOnExit&) = delete;
        TDoneOnExit& operator=(const TDoneOnExit&) = delete;

    private:
        TThreadLoader& FLoader;
    };
};

// The waiting procedure, GUI thread: shows the wait window with WaitText, starts Loader and
// waits for its DoneEvent in steps of StepMs, then joins Loader and closes the wait window,
// on every path. A step is an event loop of its own, ended by its timer or at once by the
// loader's end, so the application's events are processed all through the wait, not only
// between steps. While it waits the wait window is application-modal: windows repaint, but no
// command of another window starts inside the wait.
// The wait is given up when the administrator presses the wait window's "Annuler", or, with
// Bound ServerAnswer, once ServerAnswerWaitMs passed: the loader is told (GiveUp), and from
// then on, at every step until the body ends, the requests its thread makes are broken
// (ksbAbortThreadRequests), so that the body soon ends with them failed. Returns how the wait
// ended; the loader's own fields say the rest, as after any failed request.
inline constexpr uint32_t kWaitStepMs = 150;
TKsWaitEnd RunThreadLoader(TThreadLoader& Loader, const std::string& WaitText,
                           TKsWaitBound Bound = TKsWaitBound::ServerAnswer, uint32_t StepMs = kWaitStepMs);

// Runs Requests (gateway calls that need no window) on a loader (TServerCallLoader) and waits
// for it, without a wait window, for at most BoundMs: past that, the wait is given up
// (Unanswered) and the loader's requests are broken every kWaitStepMs until it ends, which it
// then soon does with them failed. What Requests raises is dropped. Returns how the wait ended.
// For the calls of the window's end, which no one could cancel. Any thread.
TKsWaitEnd RunBoundedRequests(const std::function<void()>& Requests, uint32_t BoundMs);

// Deletes one backup (ksbDeleteBackup); Succeeded tells whether the server did.
class TRemoveBackupLoader final : public TThreadLoader {
public:
    TRemoveBackupLoader(const TKsConnectionSettings& Settings, int64_t BackupID, int64_t Session);
    ~TRemoveBackupLoader() override;

    bool Succeeded = false;
    const int64_t BackupID;

protected:
    void Execute() override;
};

// Detaches one backup from its users (ksbDetachBackup); Succeeded likewise.
class TDetachBackupLoader final : public TThreadLoader {
public:
    TDetachBackupLoader(const TKsConnectionSettings& Settings, int64_t BackupID, int64_t Session);
    ~TDetachBackupLoader() override;

    bool Succeeded = false;
    const int64_t BackupID;

protected:
    void Execute() override;
};

// Any other request that waits on the server, given as a routine: the dialogs' reads and saves.
// Call runs on the loader's thread, so it touches no window and writes only what its caller
// reads after the wait; what it raises is kept in Failure.
class TServerCallLoader final : public TThreadLoader {
public:
    explicit TServerCallLoader(std::function<void()> Call);
    ~TServerCallLoader() override;

    std::exception_ptr Failure;

protected:
    void Execute() override;

private:
    const std::function<void()> FCall;
};

// The waiting procedure (RunThreadLoader) around Call on a TServerCallLoader; what Call raised
// is raised again here, on the GUI thread, as if the call had run here. WaitText empty: the
// wait window says only "Veuillez patienter...".
TKsWaitEnd RunServerCall(const std::function<void()>& Call, const std::string& WaitText = "",
                         TKsWaitBound Bound = TKsWaitBound::ServerAnswer);
