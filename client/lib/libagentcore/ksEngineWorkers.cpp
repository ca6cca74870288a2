// The engine's control of the workers of a root: making them through the factories, starting,
// waiting for and stopping them.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ksCoreEngine.h"
#include "ksDebugTrace.h"
#include "ksScopeExit.h"

namespace {

void Trace(const char* Method)
{
    TraceCall(std::string("TKsBaseBackupClient.") + Method);
}

// A factory that made nothing is a fault of the subclass that replaced it.
template <typename TThread>
TThread& Kept(std::unique_ptr<TThread>& Slot, std::unique_ptr<TThread> Made, const char* Method)
{
    if (!Made) {
        throw EKsException(std::string("TKsBaseBackupClient.") + Method + ": the factory made no thread");
    }
    Slot = std::move(Made);
    return *Slot;
}

// Cancel (stop request and socket shut down), join, free; the slot is empty afterwards, also
// when joining raises.
template <typename TThread>
int32_t StopWorker(std::unique_ptr<TThread>& Slot)
{
    if (!Slot) {
        return 0;
    }
    TScopeExit release([&] { Slot.reset(); });
    Slot->Cancel();
    return Slot->WaitFor();
}

// Every thread of a crew as StopWorker stops one; the first non-zero return value. The whole
// crew is asked to end before any thread is waited for, so that it stops at once rather than
// one thread after the other.
template <typename TThread>
int32_t StopCrew(std::vector<std::unique_ptr<TThread>>& Crew)
{
    for (const auto& thread : Crew) {
        thread->Cancel();
    }
    int32_t result = 0;
    while (!Crew.empty()) {
        std::unique_ptr<TThread> thread = std::move(Crew.back());
        Crew.pop_back();
        const int32_t value = StopWorker(thread);
        if (result == 0) {
            result = value;
        }
    }
    return result;
}

} // namespace

TKsLocalListMakerThread& TKsBaseBackupClient::CreateLocalListGen(TRoot Root)
{
    Trace("CreateLocalListGen");
    StopLocalListGen();
    return Kept(FLocalListMaker, NewLocalListMakerThread(Root, FCurrentMode), "CreateLocalListGen");
}

TKsRemoteThread& TKsBaseBackupClient::CreateRemoteThread(TRoot Root)
{
    Trace("CreateRemoteThread");
    StopRemoteThread();
    TKsRemoteThread& thread = Kept(FRemote, NewRemoteThread(Root, FCurrentMode), "CreateRemoteThread");
    thread.SetListMaker(FLocalListMaker.get());
    return thread;
}

TKsBackupThread& TKsBaseBackupClient::CreatePutterThread(TRoot Root)
{
    CreatePutterThreads(Root, 1);
    return *FPutters.front();
}

void TKsBaseBackupClient::CreatePutterThreads(TRoot Root, int Count)
{
    Trace("CreatePutterThread");
    StopPutterThread();
    const int size = std::max(Count, 1);
    const auto crew = std::make_shared<TKsSenderCrew>(size);
    for (int i = 0; i < size; ++i) {
        std::unique_ptr<TKsBackupThread> made;
        TKsBackupThread& thread = Kept(made, NewBackupThread(Root, FCurrentMode), "CreatePutterThread");
        thread.SetRemoteThread(FRemote.get());
        thread.SetCrew(crew);
        FPutters.push_back(std::move(made));
    }
}

TKsRestoreThread& TKsBaseBackupClient::CreateRestoreThread(TKsRestoreRoot& RestoreRoot)
{
    CreateRestoreThreads(RestoreRoot, 1);
    return *FRestores.front();
}

void TKsBaseBackupClient::CreateRestoreThreads(TKsRestoreRoot& RestoreRoot, int Count)
{
    Trace("CreateRestoreThread");
    StopRestoreThread();
    const int size = std::max(Count, 1);
    const auto crew = std::make_shared<TKsThreadCrew>(size);
    for (int i = 0; i < size; ++i) {
        std::unique_ptr<TKsRestoreThread> made;
        TKsRestoreThread& thread =
            Kept(made, NewRestoreThread(RestoreRoot.BackupRoot, FCurrentMode), "CreateRestoreThread");
        thread.SetRestoreRoot(&RestoreRoot);
        thread.SetRemoteThread(FRemote.get());
        thread.SetCrew(crew);
        FRestores.push_back(std::move(made));
    }
}

int TKsBaseBackupClient::RestoreCrewSize()
{
    return RestoreCrewSizeOf(std::thread::hardware_concurrency());
}

int TKsBaseBackupClient::RestoreCrewSizeOf(unsigned Cores)
{
    return std::clamp(static_cast<int>(Cores * 3 / 4), 2, kMaxRestoreThreads);
}

int TKsBaseBackupClient::SenderCrewSize() const
{
    return SenderCrewSizeOf(FSettings->ExecuteParams.LocalSettings.SenderThreads, std::thread::hardware_concurrency());
}

int TKsBaseBackupClient::SenderCrewSizeOf(uint8_t SenderThreads, unsigned Cores)
{
    if (SenderThreads > 0) {
        return std::min<int>(SenderThreads, kMaxSenderThreads);
    }
    // A machine that does not say how many cores it has gets the one sender it surely has.
    return std::clamp(static_cast<int>(std::min(Cores, 1024u)), 1, kDefaultSenderThreads);
}

void TKsBaseBackupClient::StartLocalListGen(TRoot Root)
{
    Trace("StartLocalListGen");
    CreateLocalListGen(Root).Start();
}

void TKsBaseBackupClient::StartRemoteThread(TRoot Root, TKsRestoreRoot* RestoreRoot,
                                            const TKsVersionsListParams& Params)
{
    Trace("StartRemoteThread");
    TKsRemoteThread& thread = CreateRemoteThread(Root);
    thread.SetRestoreRoot(RestoreRoot);
    thread.SetVersionsListParams(Params);
    thread.Start();
}

void TKsBaseBackupClient::StartPutterThread(TRoot Root)
{
    StartPutterThreads(Root, 1);
}

void TKsBaseBackupClient::StartPutterThreads(TRoot Root, int Count)
{
    Trace("StartPutterThread");
    CreatePutterThreads(Root, Count);
    for (const auto& thread : FPutters) {
        thread->Start();
    }
}

void TKsBaseBackupClient::StartRestoreThread(TKsRestoreRoot& RestoreRoot)
{
    StartRestoreThreads(RestoreRoot, 1);
}

void TKsBaseBackupClient::StartRestoreThreads(TKsRestoreRoot& RestoreRoot, int Count)
{
    Trace("StartRestoreThread");
    CreateRestoreThreads(RestoreRoot, Count);
    for (const auto& thread : FRestores) {
        thread->Start();
    }
}

int32_t TKsBaseBackupClient::StopLocalListGen()
{
    Trace("StopLocalListGen");
    return StopWorker(FLocalListMaker);
}

int32_t TKsBaseBackupClient::StopRemoteThread()
{
    Trace("StopRemoteThread");
    return StopWorker(FRemote);
}

int32_t TKsBaseBackupClient::StopPutterThread()
{
    Trace("StopPutterThread");
    return StopCrew(FPutters);
}

int32_t TKsBaseBackupClient::StopRestoreThread()
{
    Trace("StopRestoreThread");
    return StopCrew(FRestores);
}

void TKsBaseBackupClient::StopAllWorkers()
{
    // Consumers first: a sender or restore thread may still take what the others queue.
    for (int32_t (TKsBaseBackupClient::*stop)() :
         {&TKsBaseBackupClient::StopPutterThread, &TKsBaseBackupClient::StopRestoreThread,
          &TKsBaseBackupClient::StopRemoteThread, &TKsBaseBackupClient::StopLocalListGen}) {
        try {
            (this->*stop)();
        } catch (...) {
            // The worker is freed all the same; its own failure was its root's.
        }
    }
}

uint32_t TKsBaseBackupClient::WaitStepMs() const
{
    return WaitStep > 0 ? static_cast<uint32_t>(WaitStep) : 1;
}

bool TKsBaseBackupClient::WaitForWorker(TKsBaseBackupClientThread* Thread)
{
    if (Thread == nullptr) {
        return true;
    }
    if (!Thread->WaitForStop(WaitStepMs(), true)) {
        return false;
    }
    // A worker that ended during this step is judged now, not at the next one.
    Thread->CheckExitCode(true);
    return true;
}

bool TKsBaseBackupClient::WaitForRestoreThreads()
{
    const uint32_t step = WaitStepMs();
    for (const auto& thread : FRestores) {
        if (!thread->WaitForStop(step, false)) {
            return false;
        }
    }
    for (const auto& thread : FRestores) {
        thread->CheckExitCode(true);
    }
    return true;
}

bool TKsBaseBackupClient::RestoreThreadsFailed() const
{
    const auto ended = [](const auto& Thread) { return Thread->Terminated(); };
    const auto failed = [](const auto& Thread) { return WorkerFailed(Thread.get()); };
    return !FRestores.empty() && std::all_of(FRestores.begin(), FRestores.end(), ended) &&
           std::any_of(FRestores.begin(), FRestores.end(), failed);
}

bool TKsBaseBackupClient::WaitForPutterThreads()
{
    // A sender that stopped the root's sending is judged first, whatever the others still do.
    for (const auto& thread : FPutters) {
        if (thread->Terminated()) {
            thread->CheckExitCode(true);
        }
    }
    for (const auto& thread : FPutters) {
        if (!WaitForWorker(thread.get())) {
            return false;
        }
    }
    return true;
}

bool TKsBaseBackupClient::PutterThreadsFailed() const
{
    return std::any_of(FPutters.begin(), FPutters.end(),
                       [](const auto& Thread) { return WorkerFailed(Thread.get()); });
}

bool TKsBaseBackupClient::PutterThreadsSucceeded() const
{
    return !FPutters.empty() && std::all_of(FPutters.begin(), FPutters.end(), [](const auto& Thread) {
        return WorkerSucceeded(Thread.get());
    });
}

bool TKsBaseBackupClient::WorkerFailed(const TKsBaseBackupClientThread* Thread)
{
    return Thread != nullptr && Thread->ReturnValue() != 0;
}

bool TKsBaseBackupClient::WorkerSucceeded(const TKsBaseBackupClientThread* Thread)
{
    return Thread != nullptr && Thread->StoppedOk();
}
