#include "ksThreadLoaders.h"

#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <unistd.h>
#include <utility>

#include "SplashFormUnit.h"
#include "ksGuiThreadCalls.h"
#include "ksStackBase.h"
#include "liblinkgateintf.h"

namespace {

// Set by the GUI thread (a test's bound), read by loaders' threads as well.
std::atomic<uint32_t> gServerAnswerWaitMs{kKsStreamReadTimeout};

// The loader whose body the calling thread runs.
thread_local const TThreadLoader* tBodyLoader = nullptr;

} // namespace

uint32_t ServerAnswerWaitMs()
{
    return gServerAnswerWaitMs.load();
}

void SetServerAnswerWaitMs(uint32_t Milliseconds)
{
    gServerAnswerWaitMs.store(Milliseconds == 0 ? kKsStreamReadTimeout
                                                : std::max(Milliseconds, kMinServerAnswerWaitMs));
}

TKsWaitEnd LoaderWaitGivenUp()
{
    return tBodyLoader == nullptr ? TKsWaitEnd::Done : tBodyLoader->GivenUp();
}

TThreadLoader::TDoneOnExit::TDoneOnExit(TThreadLoader& Loader) : FLoader(Loader)
{
    tBodyLoader = &Loader;
    Loader.FBodyThread.store(::gettid());
}

TThreadLoader::TDoneOnExit::~TDoneOnExit()
{
    tBodyLoader = nullptr;
    FLoader.SignalDone();
}

TThreadLoader::TThreadLoader(const TKsConnectionSettings& Settings, int64_t Session)
    : Settings(Settings), Session(Session)
{
}

TThreadLoader::~TThreadLoader()
{
    StopAndJoin();
}

void TThreadLoader::SignalDone()
{
    DoneEvent().SetEvent();
    if (FDoneWake) {
        FDoneWake();
    }
}

void TThreadLoader::SetDoneWake(std::function<void()> Wake)
{
    FDoneWake = std::move(Wake);
}

bool TThreadLoader::WaitDone(uint32_t TimeoutMs)
{
    return DoneEvent().WaitFor(TimeoutMs) == TKsWaitResult::wrSignaled;
}

void TThreadLoader::GiveUp(TKsWaitEnd End)
{
    FGivenUp.store(End);
    if (const int64_t thread = BodyThread(); thread != 0) {
        ksbAbortThreadRequests(thread);
    }
}

TKsWaitEnd RunThreadLoader(TThreadLoader& Loader, const std::string& WaitText, TKsWaitBound Bound, uint32_t StepMs)
{
    TKsWaitEnd end = TKsWaitEnd::Done;
    // A step waits in an event loop rather than on DoneEvent: blocked on the event, the GUI
    // thread would neither repaint nor answer anything for the whole step.
    QEventLoop step;
    QTimer stepTimer;
    stepTimer.setSingleShot(true);
    QObject::connect(&stepTimer, &QTimer::timeout, &step, &QEventLoop::quit);

    // Joins the loader and closes the wait window however the wait ends; declared after the
    // step's loop, so that the loader, which may post to it, is joined before the loop goes.
    class TEndOfWait {
    public:
        TEndOfWait(TThreadLoader& Loader, std::unique_ptr<TSplashForm> Splash)
            : FLoader(Loader), FSplash(std::move(Splash))
        {
        }
        ~TEndOfWait()
        {
            FLoader.WaitFor();
            FLoader.SetDoneWake({});
            TSplashForm::HideSplash(std::move(FSplash));
        }
        TEndOfWait(const TEndOfWait&) = delete;
        TEndOfWait& operator=(const TEndOfWait&) = delete;

        TSplashForm& Splash() const { return *FSplash; }

    private:
        TThreadLoader& FLoader;
        std::unique_ptr<TSplashForm> FSplash;
    } endOfWait(Loader, TSplashForm::ShowSplash(WaitText));
    QPushButton* const cancel = endOfWait.Splash().btnCancel;
    QObject::connect(cancel, &QPushButton::clicked, &step, [&end, &step] {
        if (end == TKsWaitEnd::Done) {
            end = TKsWaitEnd::Cancelled;
        }
        step.quit();
    });
    // Posted, so it reaches the step that runs or the next one; one posted after the last step
    // goes with the loop.
    Loader.SetDoneWake([&step] { PostToGuiThread(&step, [&step] { step.quit(); }); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ServerAnswerWaitMs());
    Loader.Start();
    while (!Loader.WaitDone(0)) {
        const auto now = std::chrono::steady_clock::now();
        if (end == TKsWaitEnd::Done && Bound == TKsWaitBound::ServerAnswer && now >= deadline) {
            end = TKsWaitEnd::Unanswered;
        }
        uint32_t stepMs = StepMs;
        if (end != TKsWaitEnd::Done) {
            // Again at every step: a request the body makes after the last break (the probe of
            // a failed one, the next of a sequence) waits one step at most.
            Loader.GiveUp(end);
            cancel->setEnabled(false);
        } else if (Bound == TKsWaitBound::ServerAnswer) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            stepMs = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, StepMs));
        }
        stepTimer.start(static_cast<int>(stepMs));
        step.exec();
    }
    return end;
}

TKsWaitEnd RunBoundedRequests(const std::function<void()>& Requests, uint32_t BoundMs)
{
    TServerCallLoader loader(Requests);
    loader.Start();
    TKsWaitEnd end = TKsWaitEnd::Done;
    for (uint32_t wait = BoundMs; !loader.WaitDone(wait); wait = kWaitStepMs) {
        end = TKsWaitEnd::Unanswered;
        loader.GiveUp(end);
    }
    return end;
}

TRemoveBackupLoader::TRemoveBackupLoader(const TKsConnectionSettings& Settings, int64_t BackupID, int64_t Session)
    : TThreadLoader(Settings, Session), BackupID(BackupID)
{
}

TRemoveBackupLoader::~TRemoveBackupLoader()
{
    StopAndJoin();
}

void TRemoveBackupLoader::Execute()
{
    TDoneOnExit done(*this);
    Succeeded = IsSuccess(ksbDeleteBackup(Settings, BackupID, Session));
}

TDetachBackupLoader::TDetachBackupLoader(const TKsConnectionSettings& Settings, int64_t BackupID, int64_t Session)
    : TThreadLoader(Settings, Session), BackupID(BackupID)
{
}

TDetachBackupLoader::~TDetachBackupLoader()
{
    StopAndJoin();
}

void TDetachBackupLoader::Execute()
{
    TDoneOnExit done(*this);
    Succeeded = IsSuccess(ksbDetachBackup(Settings, BackupID, Session));
}

TServerCallLoader::TServerCallLoader(std::function<void()> Call)
    : TThreadLoader(TKsConnectionSettings{}, -1), FCall(std::move(Call))
{
}

TServerCallLoader::~TServerCallLoader()
{
    StopAndJoin();
}

void TServerCallLoader::Execute()
{
    TDoneOnExit done(*this);
    try {
        FCall();
    } catch (...) {
        Failure = std::current_exception();
    }
}

TKsWaitEnd RunServerCall(const std::function<void()>& Call, const std::string& WaitText, TKsWaitBound Bound)
{
    TServerCallLoader loader(Call);
    const TKsWaitEnd end = RunThreadLoader(loader, WaitText, Bound);
    if (loader.Failure) {
        std::rethrow_exception(loader.Failure);
    }
    return end;
}
