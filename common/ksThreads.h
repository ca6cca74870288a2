#pragma once
// Thread base classes, the timer thread behind the server's periodic work, and the gate that
// lets the commands of one session through one at a time in arrival order.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ksLockObject.h"

// A thread with a stop request that can be waited on. Created suspended: the body (Execute)
// runs once Start is called. Every started thread is joined: by WaitFor, or at the latest
// by StopAndJoin. A class that derives from this one must call StopAndJoin in its own
// destructor, so that the body never runs on a half-destroyed object; the base destructor
// does it again as a safety net for bodies that touch only base members.
class TKsBaseThread {
public:
    TKsBaseThread() = default;
    virtual ~TKsBaseThread();
    TKsBaseThread(const TKsBaseThread&) = delete;
    TKsBaseThread& operator=(const TKsBaseThread&) = delete;

    // Starts the body; later calls do nothing.
    void Start();
    // Sets the stop flag and signals the stop event, the first time only. Any thread.
    void RequestStop();
    // True at once when a stop was requested (after CheckExitCode); otherwise waits on the
    // stop event up to TimeoutMs: true when signalled, false on time-out.
    bool WaitForStop(uint32_t TimeoutMs, bool RaiseOnError);
    // EKsException "Thread terminated abnormally, exited with error code %d." when the
    // return value is not 0 and RaiseOnError is set.
    void CheckExitCode(bool RaiseOnError) const;
    // Waits until the body has ended (without asking it to stop) and returns the return
    // value; at once when the thread never started. Not from the body itself.
    int32_t WaitFor();
    // RequestStop, then WaitFor.
    void StopAndJoin();

    bool StopRequested() const { return FStopRequested.load(); }
    // True once the body has ended.
    bool Terminated() const { return FTerminated.load(); }
    int32_t ReturnValue() const { return FReturnValue.load(); }
    // What escaped the body, if anything; the thread then ended. Read after WaitFor.
    std::exception_ptr FatalException() const { return FFatalException; }

protected:
    virtual void Execute() = 0;
    void SetReturnValue(int32_t Value) { FReturnValue.store(Value); }
    // Auto-reset, not signalled at creation; RequestStop signals it.
    TKsEvent& StopEvent() { return FStopEvent; }
    // Auto-reset, not signalled at creation; for subclasses that report completion.
    TKsEvent& DoneEvent() { return FDoneEvent; }

private:
    void Run();

    std::mutex FStopLock;   // guards the writing of FStopRequested and the stop signal
    std::mutex FThreadLock; // guards FThread (start and join)
    TKsEvent FStopEvent{false, false};
    TKsEvent FDoneEvent{false, false};
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<int32_t> FReturnValue{0};
    std::exception_ptr FFatalException; // written by the body before it ends
    std::thread FThread;
};

// Calls OnTimer once per period until a stop is requested. The stop is seen at the next
// wait, so a callback in progress finishes first. A callback that raises is not let out of
// the thread: its error is dropped and the timer goes on with the next period, so callbacks
// report their own failures.
class TKsTimerThread final : public TKsBaseThread {
public:
    using TOnTimer = std::function<void(TKsTimerThread&)>;

    // Starts at once when StartNow is set, else at Start. OnTimer may be empty.
    TKsTimerThread(uint32_t PeriodMs, bool StartNow, TOnTimer OnTimer);
    ~TKsTimerThread() override;

    uint32_t Period() const { return FPeriodMs; }

protected:
    void Execute() override;

private:
    const uint32_t FPeriodMs;
    const TOnTimer FOnTimer;
};

// One waiting thread's wake-up: its event, and whether it was let in (true) or sent away by
// ReleaseAll (false). The flag is written under the gate's lock before the event is set.
class TKsThreadBlocker {
public:
    TKsEvent Event{false, false};
    bool Enabled = false;
};

// A gate that lets one thread through at a time and the others in the order they arrived.
// Ownership passes straight from the leaving thread to the oldest waiter, so no newcomer
// overtakes a queued thread. ReleaseAll closes the gate for good.
//
// The state lives in a shared block that each waiter holds while it waits, and a woken
// waiter learns from its own blocker whether it was let in, so the gate object may be freed
// right after ReleaseAll and Leave while woken waiters are still returning. A waiter sent
// away (Enabled false) does not call Leave.
class TKsThreadsSerializer {
public:
    TKsThreadsSerializer();
    // Sends away whoever still waits.
    ~TKsThreadsSerializer();
    TKsThreadsSerializer(const TKsThreadsSerializer&) = delete;
    TKsThreadsSerializer& operator=(const TKsThreadsSerializer&) = delete;

    // Returns true when the caller had to wait. Enabled false: the gate is closed and the
    // caller is not inside; otherwise it is inside and must call Leave.
    bool Enter(bool& Enabled);
    // Lets the oldest waiter in (true), or leaves the gate idle when nobody waits (false).
    bool Leave();
    // Closes the gate for good and sends every waiter away, in queue order.
    void ReleaseAll();

    // Threads waiting now (for tests and diagnostics).
    size_t WaitingCount() const;

private:
    struct TState {
        std::mutex Lock; // guards the three members below
        bool Enabled = true;
        bool Busy = false;
        std::deque<std::shared_ptr<TKsThreadBlocker>> Queue;
    };
    const std::shared_ptr<TState> FState;
};
