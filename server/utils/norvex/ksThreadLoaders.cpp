#include "ksThreadLoaders.h"

#include <QEventLoop>
#include <QTimer>
#include <utility>

#include "SplashFormUnit.h"
#include "ksGuiThreadCalls.h"
#include "liblinkgateintf.h"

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

void RunThreadLoader(TThreadLoader& Loader, const std::string& WaitText, uint32_t StepMs)
{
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
        TEndOfWait(TThreadLoader& Loader, TSplashForm* Splash) : FLoader(Loader), FSplash(Splash) {}
        ~TEndOfWait()
        {
            FLoader.WaitFor();
            FLoader.SetDoneWake({});
            TSplashForm::HideSplash(FSplash);
        }
        TEndOfWait(const TEndOfWait&) = delete;
        TEndOfWait& operator=(const TEndOfWait&) = delete;

    private:
        TThreadLoader& FLoader;
        TSplashForm* FSplash;
    } endOfWait(Loader, TSplashForm::ShowSplash(WaitText));
    // Posted, so it reaches the step that runs or the next one; one posted after the last step
    // goes with the loop.
    Loader.SetDoneWake([&step] { PostToGuiThread(&step, [&step] { step.quit(); }); });
    Loader.Start();
    while (!Loader.WaitDone(0)) {
        stepTimer.start(static_cast<int>(StepMs));
        step.exec();
    }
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

void RunServerCall(const std::function<void()>& Call, const std::string& WaitText)
{
    TServerCallLoader loader(Call);
    RunThreadLoader(loader, WaitText);
    if (loader.Failure) {
        std::rethrow_exception(loader.Failure);
    }
}
