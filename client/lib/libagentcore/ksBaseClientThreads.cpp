/*
 * Runs a worker's body on its own thread with its own server connection, and lets other threads
 * cancel or reprioritise it meanwhile. Execute publishes the thread id, calls the subclass's Work,
 * turns an escaping exception into return value 1, and requests a stop as its last step. Connect
 * and Cancel meet under FCancelLock, while the priority fields and thread id are guarded by
 * FPriorityLock. Event sending goes through Connect first, so a cancelled worker is refused there
 * before anything is written.
 */
#include "ksBaseClientThreads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "ksBackupSettings.h"
#include "ksClientEvents.h"
#include "ksDebugTrace.h"
#include "ksText.h"

namespace {

constexpr int kPriorityCount = 7;
// Indexed by the enum's numeric value, so the order must match TKsThreadPriority: tpNormal is 3
// and gives nice 0.
constexpr int kNiceValues[kPriorityCount] = {19, 15, 5, 0, -5, -10, -15};

pid_t CurrentThreadID()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

} // namespace

TKsThreadPriority ThreadPriorityOf(uint8_t Value)
{
    // Wraps instead of rejecting: 7 becomes tpIdle, and 10 becomes 3, tpNormal.
    return static_cast<TKsThreadPriority>(Value % kPriorityCount);
}

int NiceOf(TKsThreadPriority Priority)
{
    return kNiceValues[static_cast<int>(Priority) % kPriorityCount];
}

TKsBaseBackupClientThread::TKsBaseBackupClientThread(const TKsBackupSettings& Settings, int64_t SessionID)
    : FSettings(Settings), FSessionID(SessionID)
{
    FSocket = NewRunSocket(Settings);
}

std::unique_ptr<TKsBaseClientSocket> NewRunSocket(const TKsBackupSettings& Settings)
{
    const TKsConnectionSettings& server = Settings.ConnectionSettings;
    auto socket = std::make_unique<TKsBaseClientSocket>(&server, KsFixedText(server.ChannelKey));
    socket->SetHost(KsFixedText(server.Host));
    socket->SetPort(server.Port);
    socket->IOHandler().SetKeepAlive(kKsKeepAliveIdleSeconds, kKsKeepAliveIntervalSeconds, kKsKeepAliveProbes);
    socket->IOHandler().SetSilenceBound(Settings.ReplyWaitMs(), "server");
    return socket;
}

TKsBaseBackupClientThread::~TKsBaseBackupClientThread()
{
    // Joins before the socket, locks and events are destroyed. The subclass part is already gone
    // here, so a subclass must have joined in its own destructor, or Work could still be using
    // destroyed members.
    StopAndJoin();
}

bool TKsBaseBackupClientThread::Connect()
{
    if (FCancelled.load()) {
        throw EKsConnectionClosed("Not Connected.");
    }
    // Made without FCancelLock, so Cancel need not wait for a slow connection attempt.
    FSocket->EnsureConnected();
    // A Cancel that came while the connection was made found no socket to shut down.
    std::lock_guard<std::mutex> guard(FCancelLock);
    // Under the lock only two orders remain: Cancel came first and is seen here, or it comes later
    // and its shutdown meets the finished connection.
    if (FCancelled.load()) {
        Disconnect();
        throw EKsConnectionClosed("Not Connected.");
    }
    return true;
}

TKsLimitWait TKsBaseBackupClientThread::NewLimitWait() const
{
    return FSettings.NewLimitWait();
}

bool TKsBaseBackupClientThread::PauseForRoom(const TKsLimitWait& Wait, uint32_t Ms)
{
    FSettings.TellLimitWait(Wait, Ms, ThreadClassName());
    // WaitForStop is true when a stop came, hence the negation: true here means the pause ran its
    // full length and the caller may try again.
    return !WaitForStop(Ms, false);
}

pid_t TKsBaseBackupClientThread::SystemThreadID()
{
    std::lock_guard<std::mutex> guard(FPriorityLock);
    return FThreadID;
}

bool TKsBaseBackupClientThread::SendClientEvent(int32_t Class, const std::string& Content)
{
    try {
        Connect();
        TKsLimitWait limitWait = FSettings.NewLimitWait();
        NotifyClientEvent(*FSocket, FSessionID, Class, Content, limitWait,
                          [&](uint32_t Ms) { return PauseForRoom(limitWait, Ms); });
        return true;
    } catch (...) {
        TraceFailure(std::string(ThreadClassName()) + ".SendClientEvent");
        return false;
    }
}

void TKsBaseBackupClientThread::SendFileErrorEvent(const std::string& Path)
{
    Connect();
    TKsLimitWait limitWait = FSettings.NewLimitWait();
    NotifyClientEvent(*FSocket, FSessionID, ceFileError, Path, limitWait,
                      [&](uint32_t Ms) { return PauseForRoom(limitWait, Ms); });
}

void TKsBaseBackupClientThread::Cancel()
{
    // Comes before the shutdown, so a worker whose read breaks off already finds the stop
    // requested, and a pause in PauseForRoom ends too.
    RequestStop();
    std::lock_guard<std::mutex> guard(FCancelLock);
    FCancelled.store(true);
    FSocket->IOHandler().Shutdown();
}

void TKsBaseBackupClientThread::Disconnect()
{
    try {
        FSocket->DisconnectIfConnected();
    } catch (...) {
        // A connection that cannot even be closed cleanly is gone all the same.
    }
}

void TKsBaseBackupClientThread::SetPriorityLevel(uint8_t Value)
{
    std::lock_guard<std::mutex> guard(FPriorityLock);
    FPriority = ThreadPriorityOf(Value);
    FPrioritySet = true;
    // With no running body the value is only stored, and Execute applies it at the start.
    if (FThreadID != 0) {
        ApplyPriority();
    }
}

void TKsBaseBackupClientThread::ApplyPriority()
{
    // Per-thread nice values: Linux gives each thread its own, addressed by its thread id. A
    // refusal is not an error of the run.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID), NiceOf(FPriority));
}

void TKsBaseBackupClientThread::Execute()
{
    {
        // Publishing the id and applying the priority under one lock means a concurrent
        // SetPriorityLevel is either picked up here or finds the id and applies itself.
        std::lock_guard<std::mutex> guard(FPriorityLock);
        FThreadID = CurrentThreadID();
        if (FPrioritySet) {
            ApplyPriority();
        }
    }
    try {
        const TKsDateCrossingScope crossing(&FSettings.DateFrame);
        Work();
    } catch (const std::exception& Error) {
        SetReturnValue(1);
        TraceThread(ThreadClassName(), std::string("Ended by an exception: ") + Error.what());
    } catch (...) {
        SetReturnValue(1);
        TraceThread(ThreadClassName(), "Ended by an exception");
    }
    {
        // The system may reuse a thread id once its thread ends, so a later SetPriorityLevel must
        // not find the old one.
        std::lock_guard<std::mutex> guard(FPriorityLock);
        FThreadID = 0;
    }
    // Marks the worker finished, so that the engine's wait answers at once.
    RequestStop();
}
