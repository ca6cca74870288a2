#include "ksThreadLoaders.h"

#include <QCoreApplication>

#include "SplashFormUnit.h"
#include "liblinkgateintf.h"

namespace {

constexpr uint32_t kWaitStepMs = 150;

} // namespace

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
}

bool TThreadLoader::WaitDone(uint32_t TimeoutMs)
{
    return DoneEvent().WaitFor(TimeoutMs) == TKsWaitResult::wrSignaled;
}

void RunThreadLoader(TThreadLoader& Loader, const std::string& WaitText)
{
    // Joins the loader and closes the wait window however the wait ends.
    class TEndOfWait {
    public:
        TEndOfWait(TThreadLoader& Loader, TSplashForm* Splash) : FLoader(Loader), FSplash(Splash) {}
        ~TEndOfWait()
        {
            FLoader.WaitFor();
            TSplashForm::HideSplash(FSplash);
        }
        TEndOfWait(const TEndOfWait&) = delete;
        TEndOfWait& operator=(const TEndOfWait&) = delete;

    private:
        TThreadLoader& FLoader;
        TSplashForm* FSplash;
    } endOfWait(Loader, TSplashForm::ShowSplash(WaitText));
    Loader.Start();
    while (!Loader.WaitDone(kWaitStepMs)) {
        QCoreApplication::processEvents();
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
