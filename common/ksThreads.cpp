/*
 * Runs a thread body that can be asked to stop, a periodic timer built on it, and a first-come
 * gate for threads. Start launches Run, which calls Execute and records how it ended; RequestStop
 * sets a flag and an event that WaitForStop watches, and StopAndJoin combines the request with the
 * join. The gate keeps its state in a shared block: Enter takes the place or queues a blocker, and
 * Leave hands the place to the oldest one.
 */
#include "ksThreads.h"

#include "ksExceptions.h"
#include "ksText.h"

TKsBaseThread::~TKsBaseThread()
{
    StopAndJoin();
}

void TKsBaseThread::Start()
{
    std::lock_guard<std::mutex> guard(FThreadLock);
    // After a join the thread is no longer joinable, so FTerminated is what keeps the body from
    // running twice.
    if (!FThread.joinable() && !FTerminated.load()) {
        FThread = std::thread(&TKsBaseThread::Run, this);
    }
}

void TKsBaseThread::Run()
{
    try {
        Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    FTerminated.store(true);
}

void TKsBaseThread::RequestStop()
{
    std::lock_guard<std::mutex> guard(FStopLock);
    if (!FStopRequested.load()) {
        FStopRequested.store(true);
        FStopEvent.SetEvent();
    }
}

bool TKsBaseThread::WaitForStop(uint32_t TimeoutMs, bool RaiseOnError)
{
    // The event resets itself after waking one waiter, so later calls rely on the flag.
    if (FStopRequested.load()) {
        CheckExitCode(RaiseOnError);
        return true;
    }
    return FStopEvent.WaitFor(TimeoutMs) == TKsWaitResult::wrSignaled;
}

void TKsBaseThread::CheckExitCode(bool RaiseOnError) const
{
    const int32_t value = FReturnValue.load();
    if (value != 0 && RaiseOnError) {
        throw EKsException(Format("Thread terminated abnormally, exited with error code %d.", value));
    }
}

int32_t TKsBaseThread::WaitFor()
{
    std::lock_guard<std::mutex> guard(FThreadLock);
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
        FThread.join();
    }
    return FReturnValue.load();
}

void TKsBaseThread::StopAndJoin()
{
    RequestStop();
    WaitFor();
}

TKsTimerThread::TKsTimerThread(uint32_t PeriodMs, bool StartNow, TOnTimer OnTimer)
    : FPeriodMs(PeriodMs), FOnTimer(std::move(OnTimer))
{
    if (StartNow) {
        Start();
    }
}

TKsTimerThread::~TKsTimerThread()
{
    StopAndJoin();
}

void TKsTimerThread::Execute()
{
    // Waits first: the first call comes one full period after the start, and a callback's own
    // duration adds to the interval.
    while (!WaitForStop(FPeriodMs, false)) {
        if (FOnTimer) {
            try {
                FOnTimer(*this);
            } catch (...) {
                // The owner's callback reports its own failures; the timer keeps its period.
            }
        }
    }
}

TKsThreadsSerializer::TKsThreadsSerializer() : FState(std::make_shared<TState>()) {}

TKsThreadsSerializer::~TKsThreadsSerializer()
{
    ReleaseAll();
}

bool TKsThreadsSerializer::Enter(bool& Enabled)
{
    // The waiter's own reference keeps the state alive should the gate be freed meanwhile.
    const std::shared_ptr<TState> state = FState;
    std::unique_lock<std::mutex> lock(state->Lock);
    Enabled = state->Enabled;
    if (!Enabled) {
        return false;
    }
    if (!state->Busy) {
        state->Busy = true;
        return false;
    }
    const auto blocker = std::make_shared<TKsThreadBlocker>();
    state->Queue.push_back(blocker);
    // Released before waiting, as Leave and ReleaseAll need this lock to wake the thread.
    lock.unlock();
    blocker->Event.WaitFor(kInfinite);
    // Taken from the blocker, since the gate may have closed after this thread was let in.
    Enabled = blocker->Enabled;
    return true;
}

bool TKsThreadsSerializer::Leave()
{
    std::lock_guard<std::mutex> guard(FState->Lock);
    if (FState->Queue.empty()) {
        FState->Busy = false;
        return false;
    }
    const std::shared_ptr<TKsThreadBlocker> next = FState->Queue.front();
    FState->Queue.pop_front();
    next->Enabled = true; // busy stays set: the woken thread is inside now
    next->Event.SetEvent();
    return true;
}

void TKsThreadsSerializer::ReleaseAll()
{
    std::lock_guard<std::mutex> guard(FState->Lock);
    FState->Enabled = false;
    // Each waiter holds its own reference to its blocker, so clearing the queue can't free one in
    // use.
    for (const std::shared_ptr<TKsThreadBlocker>& blocker : FState->Queue) {
        blocker->Enabled = false;
        blocker->Event.SetEvent();
    }
    FState->Queue.clear();
    FState->Busy = false;
}

size_t TKsThreadsSerializer::WaitingCount() const
{
    std::lock_guard<std::mutex> guard(FState->Lock);
    return FState->Queue.size();
}
