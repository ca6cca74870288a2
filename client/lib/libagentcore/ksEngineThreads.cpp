/*
 * Keeps a session alive from a watchdog thread and coordinates the start and end of a crew of
 * workers. The watchdog calls the gateway once per period and, while local work is in progress,
 * also sends a transaction check over its own connection.
 */
#include "ksEngineThreads.h"

#include "ksBackupSettings.h"
#include "ksBackupStack.h"
#include "ksDebugTrace.h"
#include "ksGatewayWatch.h"
#include "ksLocalWork.h"
#include "ksScopeExit.h"
#include "linkgate.h"

TKsWatchDogThread::TKsWatchDogThread(const TKsBackupSettings& Settings, int32_t Period, int64_t SessionID)
    : TKsBaseBackupClientThread(Settings, SessionID), FPeriod(Period)
{
    SetPriorityLevel(5);
}

void TKsWatchDogThread::Echo()
{
    OnEcho.Fire(*this);
    TraceExternal("liblinkgate.so", "ksbWatchDog");
    KsWatched(Settings().ReplyWaitMs(), [this] { return ksbWatchDog(Settings().ConnectionSettings, SessionID()); });
}

void TKsWatchDogThread::Work()
{
    TraceThread("TKsWatchDogThread", "Starting thread");
    TScopeExit stopping([this] {
        Disconnect();
        TraceThread("TKsWatchDogThread", "Stopping thread");
    });
    const uint32_t period = FPeriod > 0 ? static_cast<uint32_t>(FPeriod) : 1;
    // The wait comes first, so the first echo follows one full period; a wake ends the loop.
    while (!StopRequested() && WaitWakeTimedOut(period)) {
        Echo();
        if (KsLocalWorkInProgress(SessionID())) {
            SignalTransactionWork();
        }
    }
}

void TKsWatchDogThread::SignalTransactionWork()
{
    try {
        if (!Connect()) {
            return;
        }
        TKsConnection& io = Socket().IOHandler();
        TKsBackupStack::WriteCheckTransactionContextRequest(io, SessionID(), 0);
        TKsStackBase::ExpectOk(io);
    } catch (...) {
        // The run's own commands learn what became of its transaction.
        TraceFailure("TKsWatchDogThread.SignalTransactionWork");
        // The connection is kept after a success and dropped only here or when the thread stops.
        Disconnect();
    }
}

int32_t WatchDogPeriod(int32_t SessionAutoCloseInterval)
{
    if (SessionAutoCloseInterval < 1) {
        return 20000;
    }
    // An interval of 120000 gives 45000 and one of 20000 gives 10000; an interval of 1 gives 0,
    // which Work raises to 1.
    const int32_t half = SessionAutoCloseInterval / 2;
    return half > 15000 ? half - 15000 : half;
}

void TKsThreadCrew::Begin(const std::function<void()>& Start)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (FBegun) {
        FStartReturned.wait(lock, [this] { return FStartDone; });
        return;
    }
    FBegun = true;
    // Start runs without the lock, which the scope exit below has to take again.
    lock.unlock();
    // The others go on however Start ends.
    TScopeExit done([this] {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FStartDone = true;
        }
        FStartReturned.notify_all();
    });
    Start();
}

void TKsThreadCrew::Leave(const std::function<void()>& End)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // The count goes up even if Begin was never called, but End then doesn't run. Each member
        // must leave exactly once.
        last = ++FLeft == FSize && FBegun;
    }
    if (last) {
        End();
    }
}
