/*
 * Runs a timer thread beside a gateway request: the constructor starts it, the destructor ends it,
 * and the two sides meet in FOver under FLock.
 */
#include "ksGatewayWatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "ksDebugTrace.h"
#include "ksText.h"
#include "linkgate.h"

TKsGatewayWatch::TKsGatewayWatch(int Ms)
{
    // Taken before the new thread exists: inside the lambda, gettid would name the watching
    // thread.
    const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
    FWatch = std::thread([this, thread, Ms] { Watch(thread, std::max(Ms, kKsGatewayWatchLeastMs)); });
}

TKsGatewayWatch::~TKsGatewayWatch()
{
    {
        TKsMutexLock guard(FLock);
        FOver = true;
    }
    FChanged.notify_all();
    FWatch.join();
}

void TKsGatewayWatch::Watch(pid_t Thread, int Ms)
{
    TKsMutexLock guard(FLock);
    if (guard.WaitFor(FChanged, std::chrono::milliseconds(Ms), [this]() KS_REQUIRES(FLock) { return FOver; })) {
        return;
    }
    TraceLine(Format("TKsGatewayWatch: the server did not answer a gateway request within %d s: it is broken off",
                     Ms / 1000));
    do {
        // Not held across the abort call, so the destructor can set FOver meanwhile; its join
        // still waits for the call to return.
        guard.Unlock();
        ksbAbortThreadRequests(Thread);
        guard.Lock();
    } while (!guard.WaitFor(FChanged, std::chrono::milliseconds(kKsGatewayWatchRepeatMs),
                            [this]() KS_REQUIRES(FLock) { return FOver; }));
}
