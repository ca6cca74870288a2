/*
 * Runs the backup server on a thread of its own and drives it from the main thread. ServiceStart
 * hands a new server to the thread object and waits a bounded time for its start; Run then polls
 * for a stop signal, a stop asked for by the server, or a late start failure, and ends through
 * ServiceStop. The two threads meet through FLock, FWake and the atomic flags. Start and Stop of
 * the server both run inside Execute.
 */
#include "ksServiceUnit.h"

#include <chrono>

#include "ksServerPaths.h"
#include "ksStopSignals.h"

TKsKestrumServiceThread::TKsKestrumServiceThread(std::unique_ptr<TKsServerHost> Server) : FServer(std::move(Server)) {}

TKsKestrumServiceThread::~TKsKestrumServiceThread()
{
    Terminate();
    WaitFor();
    FServer.reset();
}

void TKsKestrumServiceThread::Resume()
{
    // A second call while the thread is joinable does nothing; assigning over a joinable
    // std::thread would end the program.
    if (!FThread.joinable()) {
        FThread = std::thread([this] { Execute(); });
    }
}

void TKsKestrumServiceThread::Terminate()
{
    // Set under the lock so that the wake cannot fall between Execute's test of FTerminated and
    // its wait. A request made during the start is kept: the start completes, the wait returns at
    // once and the stop follows.
    TKsMutexLock guard(FLock);
    FTerminated = true;
    FWake.notify_all();
}

void TKsKestrumServiceThread::WaitFor()
{
    if (FThread.joinable()) {
        FThread.join();
    }
}

bool TKsKestrumServiceThread::WaitStartEnded(int TimeoutMs)
{
    TKsMutexLock guard(FLock);
    return guard.WaitFor(FWake, std::chrono::milliseconds(TimeoutMs),
                         [this] { return FStarted.load() || FStartFailed.load(); });
}

void TKsKestrumServiceThread::Execute()
{
    // Run without FLock, so that WaitStartEnded and Terminate are not held up by a long start.
    if (!FServer->Start()) {
        TKsMutexLock guard(FLock);
        FStartFailed.store(true);
        FWake.notify_all();
        return;
    }
    {
        TKsMutexLock guard(FLock);
        FStarted.store(true);
        FWake.notify_all();
        guard.Wait(FWake, [this]() KS_REQUIRES(FLock) { return FTerminated; });
    }
    if (!FServer->Stop()) {
        FStopFailed.store(true);
    }
}

TKestrumServer::TKestrumServer() : FServiceLog(LogFolderFile(kServiceLogFileName), kLogInformation) {}

void TKestrumServer::LogService(const std::string& Text)
{
    FServiceLog.Log(Text, kLogInformation);
}

bool TKestrumServer::ServiceStart()
{
    LogService("[Backup Service] Starting the backup service...");
    auto server = std::make_unique<TKsServerHost>();
    // A stop that the server asks for itself comes back to the main thread.
    server->SetStopRequestHook([this] { FSelfStop.store(true); });
    FThread = std::make_unique<TKsKestrumServiceThread>(std::move(server));
    FThread->Resume();
    // A start of 2.5 seconds ends the third wait early; one still running after six waits, about
    // six seconds, counts as started here, and Run watches for its failure.
    for (int wait = 0; wait < 6 && !FThread->Started() && !FThread->StartFailed(); ++wait) {
        LogService("[Backup Service] Waiting start thread terminaison.");
        FThread->WaitStartEnded(1000);
    }
    if (!FThread->StartFailed()) {
        LogService("[Backup Service] Service started successfully. See the server logfile for more details.");
        return true;
    }
    FThread.reset();
    LogService("[Backup Service] Cannot start the backup service. See the start logfile for more details.");
    return false;
}

bool TKestrumServer::ServiceStop()
{
    LogService("[Backup Service] Stopping the backup service...");
    FThread->Terminate();
    LogService("[Backup Service] Waiting stop thread terminaison.");
    FThread->WaitFor();
    if (!FThread->StopFailed()) {
        LogService("[Backup Service] Service stopped successfully. See the server logfile for more details.");
        FThread.reset();
        return true;
    }
    LogService("[Backup Service] Cannot stop the backup service. See the start log for more details.");
    return false;
}

int TKestrumServer::Run()
{
    if (!ServiceStart()) {
        return 1;
    }
    while (WaitStopSignal(150) == 0 && !FSelfStop.load()) {
        // A start still running after the six waits may fail later: nothing is served then,
        // so the daemon ends as a failed start instead of idling.
        if (FThread->StartFailed()) {
            FThread.reset();
            LogService("[Backup Service] Cannot start the backup service. See the start logfile for more details.");
            return 1;
        }
    }
    return ServiceStop() ? 0 : 2;
}
