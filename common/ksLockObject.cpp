/*
 * Signals and waits through one flag under a mutex, so a signal set before anyone waits is not
 * lost.
 */
#include "ksLockObject.h"

#include <chrono>

void TKsEvent::SetEvent()
{
    {
        std::lock_guard<std::mutex> guard(FMutex);
        FSignaled = true;
    }
    if (FManualReset) {
        FChanged.notify_all();
    } else {
        FChanged.notify_one();
    }
}

void TKsEvent::ResetEvent()
{
    std::lock_guard<std::mutex> guard(FMutex);
    FSignaled = false;
}

TKsWaitResult TKsEvent::WaitFor(uint32_t TimeoutMs)
{
    std::unique_lock<std::mutex> lock(FMutex);
    const auto signaled = [this] { return FSignaled; };
    if (TimeoutMs == kInfinite) {
        FChanged.wait(lock, signaled);
    } else {
        // One fixed deadline keeps spurious wake-ups from lengthening the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        if (!FChanged.wait_until(lock, deadline, signaled)) {
            return TKsWaitResult::wrTimeout;
        }
    }
    if (!FManualReset) {
        // Cleared under the same lock that saw it set, so one signal releases one waiter.
        FSignaled = false;
    }
    return TKsWaitResult::wrSignaled;
}
