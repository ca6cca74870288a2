#include "ksEngineThreads.h"

#include "ksBackupSettings.h"
#include "ksDebugTrace.h"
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
    ksbWatchDog(Settings().ConnectionSettings, SessionID());
}

void TKsWatchDogThread::Work()
{
    TraceThread("TKsWatchDogThread", "Starting thread");
    TScopeExit stopping([this] {
        Disconnect();
        TraceThread("TKsWatchDogThread", "Stopping thread");
    });
    const uint32_t period = FPeriod > 0 ? static_cast<uint32_t>(FPeriod) : 1;
    while (!StopRequested() && WaitWakeTimedOut(period)) {
        Echo();
    }
}

int32_t WatchDogPeriod(int32_t SessionAutoCloseInterval)
{
    if (SessionAutoCloseInterval < 1) {
        return 20000;
    }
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
        last = ++FLeft == FSize && FBegun;
    }
    if (last) {
        End();
    }
}
