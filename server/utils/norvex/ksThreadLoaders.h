#pragma once
// Loaders: short-lived threads that run the console's slow requests while the GUI thread shows
// the wait window and keeps processing events (RunThreadLoader). A loader never touches a
// window; its result fields are written by its body before DoneEvent is set and read by the
// GUI thread after RunThreadLoader returned (the thread is joined by then), so they need no
// lock. A gateway failure is not an exception: the loader records what it got.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "ksThreads.h"
#include "linkgate.h"

// Base of every loader: created suspended, started by RunThreadLoader; its user frees it,
// which waits for the body to end. A body (Execute) opens with a TDoneOnExit, so that
// DoneEvent is set on every path; an exception that leaves the body ends the thread quietly
// (the base thread keeps it).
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

private:
    std::function<void()> FDoneWake;

protected:
    // SignalDone when the body leaves, however it leaves.
    class TDoneOnExit {
    public:
        explicit TDoneOnExit(TThreadLoader& Loader) : FLoader(Loader) {}
        ~TDoneOnExit() { FLoader.SignalDone(); }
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
inline constexpr uint32_t kWaitStepMs = 150;
void RunThreadLoader(TThreadLoader& Loader, const std::string& WaitText, uint32_t StepMs = kWaitStepMs);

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
void RunServerCall(const std::function<void()>& Call, const std::string& WaitText = "");
