#include "ksServerBase.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <fstream>
#include <sstream>

#include "ksDateCrossing.h"
#include "ksExceptions.h"
#include "ksIniFiles.h"
#include "ksInterceptCipher.h"
#include "ksScopeExit.h"
#include "ksServerPaths.h"
#include "ksSessionDigest.h"
#include "ksStackBase.h"
#include "ksText.h"
#include "ksTrace.h"
#include "ksUtils.h"

namespace {

// The sessions open when the server last stopped (TKsSessionManager::SaveOpenSessions), in the
// etc folder.
constexpr char kStoppedSessionsFileName[] = "stoppedsessions.lst";

// A session of the built-in user refused once the catalog has users of its own: answered as
// an unknown session, and logged as the expected end it is, not as an error.
class EKsBuiltInSessionEnded : public EKsProtocolError {
public:
    using EKsProtocolError::EKsProtocolError;
};

TKsMutex gSettingsLock; // guards the four values below
TKsServerSettings gSettings KS_GUARDED_BY(gSettingsLock);
TKsServerCoreSettings gCoreSettings KS_GUARDED_BY(gSettingsLock);
bool gSettingsLoaded KS_GUARDED_BY(gSettingsLock) = false;
std::string gGreetings KS_GUARDED_BY(gSettingsLock);

std::string ReadGreetings(const std::string& FileName)
{
    std::ifstream file(FileName, std::ios::binary);
    std::string text;
    std::string line;
    bool first = true;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!first) {
            text += "\r\n";
        }
        text += line;
        first = false;
    }
    return text;
}

// Holds the shutdown gate shared for one command. The gate is private to the server and
// guards no member (the stop takes it to wait for the running commands), so the scope is not
// followed by the analysis; BeginCommand and EndCommand state the pair.
class TCommandScope {
public:
    explicit TCommandScope(TKsServerBase& Server) KS_NO_THREAD_SAFETY_ANALYSIS : FServer(Server)
    {
        FServer.BeginCommand();
    }
    ~TCommandScope() KS_NO_THREAD_SAFETY_ANALYSIS { FServer.EndCommand(); }
    TCommandScope(const TCommandScope&) = delete;
    TCommandScope& operator=(const TCommandScope&) = delete;

private:
    TKsServerBase& FServer;
};

} // namespace

void ReadServerCoreSettings(const TKsIniFile& Ini, TKsServerCoreSettings& Settings)
{
    const TKsServerCoreSettings defaults;
    Settings.TrustLoopbackLogins =
        Ini.ReadBool(kSystemSettingsSection, "TrustLoopbackLogins", defaults.TrustLoopbackLogins);
    Settings.MaxConnections = Ini.ReadInteger(kSystemSettingsSection, "MaxConnections", defaults.MaxConnections);
    const auto positive = [&Ini](const char* Name, int32_t Default) {
        const int32_t value = Ini.ReadInteger(kSystemSettingsSection, Name, Default);
        return value < 1 ? Default : value;
    };
    const int32_t perAddress =
        Ini.ReadInteger(kSystemSettingsSection, "MaxConnectionsPerAddress", defaults.MaxConnectionsPerAddress);
    Settings.MaxConnectionsPerAddress = perAddress < 1 ? defaults.MaxConnectionsPerAddress : perAddress;
    Settings.PreLoginTimeoutSeconds = positive("PreLoginTimeout", defaults.PreLoginTimeoutSeconds);
    Settings.MaxPreLoginConnectionsPerAddress =
        positive("MaxPreLoginConnectionsPerAddress", defaults.MaxPreLoginConnectionsPerAddress);
    Settings.MessageTimeoutSeconds = positive("MessageTimeout", defaults.MessageTimeoutSeconds);
    Settings.BlockBufferPoolMiB =
        Ini.ReadInteger(kSystemSettingsSection, "BlockBufferPoolMiB", defaults.BlockBufferPoolMiB);
    const int32_t poolSize = Ini.ReadInteger(kSystemSettingsSection, "CatalogPoolSize", defaults.CatalogPoolSize);
    Settings.CatalogPoolSize = poolSize < 0 ? defaults.CatalogPoolSize : poolSize;
}

int32_t EffectiveConnectionsPerAddress(const TKsServerCoreSettings& Settings, int32_t MaxUsersConnected)
{
    if (Settings.MaxConnectionsPerAddress > 0) {
        return Settings.MaxConnectionsPerAddress;
    }
    // The administrators' places too: their console and tools reach an address whose users'
    // runs fill what the users' limit lets in.
    const int64_t runs = int64_t{std::max<int32_t>(MaxUsersConnected, 1)} + kKsAdministratorPlaces;
    return static_cast<int32_t>(std::min<int64_t>(runs * kKsConnectionsPerRun, INT32_MAX));
}

int32_t EffectivePreLoginConnectionsPerAddress(const TKsServerCoreSettings& Settings, int32_t PerAddress)
{
    return std::min(Settings.MaxPreLoginConnectionsPerAddress, PerAddress);
}

bool LoadServerSettings()
{
    std::string fileName;
    TKsServerSettings settings;
    TKsServerCoreSettings core;
    TKsIniFile ini;
    try {
        fileName = LocateServerConfigFile();
        if (!ini.LoadFromFile(fileName) || !ReadServerConfig(fileName, settings)) {
            TKsMutexLock guard(gSettingsLock);
            gSettingsLoaded = false;
            return false;
        }
    } catch (const std::exception&) {
        TKsMutexLock guard(gSettingsLock);
        gSettingsLoaded = false;
        return false;
    }
    ReadServerCoreSettings(ini, core);
    std::string greetings;
    const std::string& greetingsFile = settings.SystemSettings.GreetingsFilePath;
    if (!greetingsFile.empty() && IsExistingFile(greetingsFile)) {
        greetings = ReadGreetings(greetingsFile);
    }
    TKsMutexLock guard(gSettingsLock);
    gSettings = settings;
    gCoreSettings = core;
    gGreetings = greetings;
    gSettingsLoaded = true;
    return true;
}

bool ServerSettingsLoaded()
{
    TKsMutexLock guard(gSettingsLock);
    return gSettingsLoaded;
}

TKsServerSettings ServerSettings()
{
    TKsMutexLock guard(gSettingsLock);
    return gSettings;
}

TKsServerCoreSettings ServerCoreSettings()
{
    TKsMutexLock guard(gSettingsLock);
    return gCoreSettings;
}

std::string GreetingsText()
{
    TKsMutexLock guard(gSettingsLock);
    return gGreetings;
}

void ApplyRuntimeServerSettings(const TKsServerSettings& Settings)
{
    TKsMutexLock guard(gSettingsLock);
    gSettings.MailSettings = Settings.MailSettings;
    gSettings.RSASettings = Settings.RSASettings;
    gSettings.ReportsMailSendingSettings = Settings.ReportsMailSendingSettings;
    gSettings.NetworkInfos = Settings.NetworkInfos;
    gSettings.LogSettings = Settings.LogSettings;
}

TKsServerBase::TKsServerBase(std::unique_ptr<TKsSessionUsers> Users, const TKsServerOptions& Options)
    : FServerLogger(LogFolderFile(kStartLogFileName), kLogInformation),
      FFailureLogger(LogFolderFile(kSysFailureLogFileName), kLogInformation), FUsers(std::move(Users)),
      FCommandReadTimeoutMs(Options.CommandReadTimeoutMs), FPreLoginGrace(Options.PreLoginGraceMs), FListenAddress(Options.ListenAddress),
      FListenPort(Options.ListenPort)
{
    EKsLocalException::RaiseIfNil(FUsers.get(), "The server needs its users.");
    FCommands.SetLog([this](int Level, const std::string& Text) { Log(Level, Text); });
    FSessionManager =
        std::make_unique<TKsSessionManager>(*this, FSessionLock, Options.SessionMaxIdleTicks, Options.SessionTickMs);
    FSessionManager->SetActive(true);
}

TKsServerBase::~TKsServerBase()
{
    // The derived server has switched itself off; this only covers a server that never did.
    try {
        if (FActive.load()) {
            SetActive(false);
        }
    } catch (...) {
    }
    FSessionManager.reset();
}

bool TKsServerBase::Start()
{
    try {
        SetActive(true);
        return true;
    } catch (const std::exception& E) {
        Log(kLogCritical, Format("Failed to start the server: %s", E.what()));
        return false;
    }
}

bool TKsServerBase::Stop()
{
    try {
        SetActive(false);
        return true;
    } catch (const std::exception& E) {
        Log(kLogCritical, Format("Failed to stop the server: %s", E.what()));
        return false;
    }
}

uint16_t TKsServerBase::BoundPort() const
{
    return FBoundPort.load();
}

void TKsServerBase::SetBinding(const std::string& Address, uint16_t Port)
{
    TKsMutexLock guard(FActiveLock);
    FListenAddress = Address;
    FListenPort = Port;
}

bool TKsServerBase::LoadConfig()
{
    if (!LoadServerSettings()) {
        return false;
    }
    const TKsServerSettings settings = ServerSettings();
    const TKsSystemSettings& system = settings.SystemSettings;
    FListenAddress = system.ListenIP;
    FListenPort = static_cast<uint16_t>(system.ListenPort);
    FSessionManager->SetActive(true);
    FUsers->SetActive(true);
    FUsers->SetLimits(system.MaxUsersConnected, system.MaxSessionsPerUser, system.MaxTransactionsPerUsers);
    FServerLogger.SetThreshold(LogLevelFromSetting(settings.LogSettings.LogLevel));
    FServerLogger.SetFileName(settings.LogSettings.LogFilePath);
    FFailureLogger.SetFileName(settings.LogSettings.SysFailureLogFilePath);
    return true;
}

void TKsServerBase::SetActive(bool Value)
{
    // Checked before the switching lock: a stop in progress holds it while it waits for the
    // running commands, this one among them.
    EKsLocalException::RaiseIf(!Value && OnConnectionThread(),
                               "The server cannot be stopped from one of its connections.");
    TKsMutexLock guard(FActiveLock);
    if (Value == FActive.load()) {
        return;
    }
    if (Value) {
        const bool configured = LoadConfig();
        if (!configured) {
            Log(kLogCritical, "Failed to load config file.");
        }
        // A server stopped before in this process serves again: its sessions and users were
        // switched off and its commands refused by the stop.
        FSessionManager->SetActive(true);
        FUsers->SetActive(true);
        FShuttingDown.store(false);
        // The sessions the last stop ended: a console still open on one meets the end the
        // server made, which is no error of the client's.
        try {
            FSessionManager->LoadEndedByStop(IncludeTrailingPathDelimiter(QueryServerEtcDir()) +
                                             kStoppedSessionsFileName);
        } catch (const std::exception& E) {
            Log(kLogInformation, Format("The sessions ended by the last stop are not known: %s", E.what()));
        }
        FSocket = std::make_unique<TKsServerSocket>(FListenAddress, FListenPort);
        FBoundPort.store(FSocket->Port());
        FStopAccepting.store(false);
        FAcceptThread = std::thread([this] { AcceptLoop(); });
        FActive.store(true);
        // Only now can a client reach it: an earlier line would announce a server that may
        // still fail to bind its port.
        if (configured) {
            Log(kLogInformation, "KestrumBackup server started.");
        }
        return;
    }
    Log(kLogInformation, "Waiting commands terminaison...");
    BeginShutdown();
    try {
        FSessionManager->SaveOpenSessions(IncludeTrailingPathDelimiter(QueryServerEtcDir()) + kStoppedSessionsFileName);
    } catch (const std::exception& E) {
        Log(kLogInformation, Format("The sessions this stop ends are not kept: %s", E.what()));
    }
    FSessionManager->SetActive(false);
    FUsers->SetActive(false);
    Log(kLogInformation, "KestrumBackup server stopped.");
    StopListening();
    FActive.store(false);
}

void TKsServerBase::StopListening()
{
    FStopAccepting.store(true);
    if (FSocket) {
        FSocket->Shutdown();
    }
    if (FAcceptThread.joinable()) {
        FAcceptThread.join();
    }
    {
        TKsMutexLock guard(FConnectionsLock);
        for (const auto& slot : FConnections) {
            if (!slot->Done.load()) {
                slot->Connection->Shutdown();
            }
        }
    }
    ReapWorkers(true);
    ReapConnections(true);
    FSocket.reset();
    FBoundPort.store(0);
}

namespace {
// The server whose connection the calling thread serves. Set by the thread itself: the
// accepting thread stores the thread object in the slot only after the thread started, so a
// quick first command could otherwise run before its thread was known.
thread_local const TKsServerBase* tServedServer = nullptr;
} // namespace

bool TKsServerBase::OnConnectionThread() const
{
    return tServedServer == this;
}

int32_t TKsServerBase::ConnectionCount()
{
    TKsMutexLock guard(FConnectionsLock);
    int32_t count = 0;
    for (const auto& slot : FConnections) {
        if (!slot->Done.load()) {
            ++count;
        }
    }
    return count;
}

int32_t TKsServerBase::ConnectionCountFrom(const std::string& PeerAddress)
{
    TKsMutexLock guard(FConnectionsLock);
    int32_t count = 0;
    for (const auto& slot : FConnections) {
        if (!slot->Done.load() && !slot->Evicted && slot->Tracker->PeerAddress() == PeerAddress) {
            ++count;
        }
    }
    return count;
}

std::string TKsServerBase::RoomLimitText(bool AddressLimit, const std::string& PeerAddress, int32_t Limit)
{
    return AddressLimit ? Format("Too many connections from %s: the server's limit of %d connections from one "
                                 "address (MaxConnectionsPerAddress) is reached.",
                                 PeerAddress, Limit)
                        : Format("Too many connections without a login from %s: the server's limit of %d such "
                                 "connections from one address (MaxPreLoginConnectionsPerAddress) is reached.",
                                 PeerAddress, Limit);
}

bool TKsServerBase::MakeRoom(const std::string& PeerAddress, int32_t AddressLimit, int32_t PreLoginLimit)
{
    bool atAddressLimit = false;
    {
        TKsMutexLock guard(FConnectionsLock);
        int32_t count = 0;
        int32_t withoutSession = 0;
        TConnectionSlot* closed = nullptr;
        bool closedSilent = false;
        std::chrono::steady_clock::duration closedWait{};
        for (const auto& slot : FConnections) {
            TKsClientTracker& tracker = *slot->Tracker;
            if (slot->Done.load() || slot->Evicted || tracker.PeerAddress() != PeerAddress) {
                continue;
            }
            ++count;
            if (tracker.BoundSession() != nullptr) {
                continue;
            }
            ++withoutSession;
            if (tracker.RunningWholeRequest()) {
                continue;
            }
            // A client that just connected has sent its request, which its thread may not have
            // read yet: one that sent nothing since it began to wait goes first.
            int unread = 0;
            const bool silent = tracker.HeardNothing() &&
                                ::ioctl(slot->Connection->Handle(), FIONREAD, &unread) == 0 && unread == 0;
            const std::chrono::steady_clock::duration wait = tracker.WaitingFor();
            if (closed == nullptr || (silent && !closedSilent) || (silent == closedSilent && wait > closedWait)) {
                closed = slot.get();
                closedSilent = silent;
                closedWait = wait;
            }
        }
        atAddressLimit = count >= AddressLimit;
        if (atAddressLimit && closed == nullptr) {
            return false;
        }
        // Below the address's limit, connections that wait less than the grace or run their
        // request (logins arriving together) are served beyond the bound.
        if (!atAddressLimit && (withoutSession < PreLoginLimit || closed == nullptr || closedWait < FPreLoginGrace)) {
            return true;
        }
        // Its thread meets the end at its next read and lets the slot go; meanwhile it no
        // longer counts among the address's connections.
        closed->Evicted = true;
        closed->Connection->Shutdown();
    }
    LogPeer(kLogWarning, PeerAddress,
            atAddressLimit ? RoomLimitText(true, PeerAddress, AddressLimit) +
                                 " The connection without a login that waited longest for its request is closed."
                           : RoomLimitText(false, PeerAddress, PreLoginLimit) +
                                 " The one that waited longest for its request is closed.");
    return true;
}

void TKsServerBase::ReapConnections(bool All)
{
    std::list<std::unique_ptr<TConnectionSlot>> finished;
    {
        TKsMutexLock guard(FConnectionsLock);
        for (auto it = FConnections.begin(); it != FConnections.end();) {
            if (All || (*it)->Done.load()) {
                finished.push_back(std::move(*it));
                it = FConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void TKsServerBase::ReapWorkers(bool All)
{
    std::list<std::unique_ptr<TConnectionWorker>> ended;
    {
        TKsMutexLock guard(FWorkersLock);
        if (All) {
            FWorkersEnding = true;
            FConnectionWaiting.notify_all();
            ended = std::move(FWorkers);
            FWorkers.clear();
        } else {
            for (auto it = FWorkers.begin(); it != FWorkers.end();) {
                if ((*it)->Ended) {
                    ended.push_back(std::move(*it));
                    it = FWorkers.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (auto& worker : ended) {
        if (worker->Thread.joinable()) {
            worker->Thread.join();
        }
    }
    if (All) {
        TKsMutexLock guard(FWorkersLock);
        FWorkersEnding = false;
    }
}

void TKsServerBase::DispatchConnection(TConnectionSlot& Slot)
{
    TKsMutexLock guard(FWorkersLock);
    FWaitingConnections.push_back(&Slot);
    // Each waiting connection needs a worker of its own: one waiting for its connection
    // while another serves would wait for that whole visit.
    if (FIdleWorkers >= static_cast<int32_t>(FWaitingConnections.size())) {
        FConnectionWaiting.notify_one();
        return;
    }
    auto worker = std::make_unique<TConnectionWorker>();
    TConnectionWorker& started = *worker;
    // No thread, no wait: this connection only is given up, and the slot closes it when it
    // is freed.
    TScopeFailure giveUp([&]() KS_REQUIRES(FWorkersLock) {
        FWaitingConnections.erase(std::find(FWaitingConnections.begin(), FWaitingConnections.end(), &Slot));
        Slot.Done.store(true);
    });
    started.Thread = std::thread([this, &started] { RunWorker(started); });
    FWorkers.push_back(std::move(worker));
}

void TKsServerBase::RunWorker(TConnectionWorker& Worker)
{
    tServedServer = this;
    TKsMutexLock lock(FWorkersLock);
    for (;;) {
        if (!FWaitingConnections.empty()) {
            TConnectionSlot* slot = FWaitingConnections.front();
            FWaitingConnections.pop_front();
            lock.Unlock();
            RunConnection(*slot);
            lock.Lock();
            continue;
        }
        if (FWorkersEnding || FIdleWorkers >= kKsIdleConnectionWorkers) {
            break;
        }
        ++FIdleWorkers;
        lock.Wait(FConnectionWaiting,
                  [this]() KS_REQUIRES(FWorkersLock) { return !FWaitingConnections.empty() || FWorkersEnding; });
        --FIdleWorkers;
    }
    Worker.Ended = true;
}

void TKsServerBase::AcceptLoop()
{
    while (!FStopAccepting.load()) {
        try {
            ReapConnections(false);
            ReapWorkers(false);
            DrainRefused(false);
            std::unique_ptr<TKsAcceptedConnection> connection = FSocket->Accept(200);
            if (!connection) {
                continue;
            }
            const TKsServerCoreSettings core = ServerCoreSettings();
            if (ConnectionCount() >= core.MaxConnections) {
                const std::string text =
                    Format("Too many connections: the server's limit of %d connections (MaxConnections) is reached.",
                           core.MaxConnections);
                LogPeer(kLogWarning, connection->PeerAddress(), text + " Connection closed.");
                RefuseConnection(std::move(connection), text);
                continue;
            }
            const int32_t perAddress =
                EffectiveConnectionsPerAddress(core, ServerSettings().SystemSettings.MaxUsersConnected);
            const int32_t preLogin = EffectivePreLoginConnectionsPerAddress(core, perAddress);
            if (!MakeRoom(connection->PeerAddress(), perAddress, preLogin)) {
                const std::string text = RoomLimitText(true, connection->PeerAddress(), perAddress);
                LogPeer(kLogWarning, connection->PeerAddress(), text + " Connection closed.");
                RefuseConnection(std::move(connection), text);
                continue;
            }
            auto slot = std::make_unique<TConnectionSlot>();
            slot->Connection = std::move(connection);
            slot->Tracker = std::make_unique<TKsClientTracker>(*this, *slot->Connection);
            TConnectionSlot& accepted = *slot;
            {
                // Listed before a worker may finish with it, so that it is freed only once done.
                TKsMutexLock guard(FConnectionsLock);
                FConnections.push_back(std::move(slot));
            }
            DispatchConnection(accepted);
        } catch (const std::exception& E) {
            Log(kLogCritical, Format("Error while accepting a connection: %s", E.what()));
        }
    }
    DrainRefused(true);
}

void TKsServerBase::RefuseConnection(std::unique_ptr<TKsAcceptedConnection> Connection, const std::string& Text)
{
    // A flood of refused connections is closed at once past this many: the drain is a
    // courtesy to clients, never a cost to the server.
    constexpr size_t kMaxDrained = 256;
    constexpr auto kDrainTime = std::chrono::seconds(2);
    try {
        const std::string key = ServerSettings().SystemSettings.Netkey;
        if (!key.empty()) {
            Connection->SetIntercept(std::make_unique<TKsInterceptCipher>(key));
        }
        // A fresh connection's send buffer takes the short reply whole: the write does not wait.
        TKsStackBase::SendError(*Connection, kKsConnectionLimitCode, Format("%s (%d)", Text, kKsConnectionLimitCode));
        ::shutdown(Connection->Handle(), SHUT_WR);
    } catch (const std::exception&) {
        Connection->Close();
        return;
    }
    if (FRefused.size() >= kMaxDrained) {
        FRefused.front().Connection->Close();
        FRefused.pop_front();
    }
    FRefused.push_back({std::move(Connection), std::chrono::steady_clock::now() + kDrainTime});
}

void TKsServerBase::DrainRefused(bool All)
{
    const auto now = std::chrono::steady_clock::now();
    char scratch[4096];
    for (auto it = FRefused.begin(); it != FRefused.end();) {
        bool done = All || now >= it->Deadline;
        while (!done) {
            const ssize_t got = ::recv(it->Connection->Handle(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0) {
                continue;
            }
            // The client closed (0), or the socket failed; nothing waiting (EAGAIN) leaves it.
            done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
        }
        if (done) {
            it->Connection->Close();
            it = FRefused.erase(it);
        } else {
            ++it;
        }
    }
}

void TKsServerBase::RunConnection(TConnectionSlot& Slot)
{
    TKsClientTracker& tracker = *Slot.Tracker;
    try {
        const std::string key = ServerSettings().SystemSettings.Netkey;
        if (!key.empty()) {
            Slot.Connection->SetIntercept(std::make_unique<TKsInterceptCipher>(key));
            Log(kLogDetail, "Secured cipher created to handle a new connection.");
        }
        while (!FStopAccepting.load() && Slot.Connection->Connected()) {
            HandleExecute(tracker);
        }
    } catch (const EKsConnectionClosed&) {
        // The peer went away between two queries: the normal end of a connection.
    } catch (const std::exception& E) {
        if (!FShuttingDown.load()) {
            LogPeer(kLogDetail, tracker.PeerAddress(), Format("Connection ended: %s", E.what()));
        }
    }
    Slot.Done.store(true);
}

std::string KsLogLine(std::string Text)
{
    for (char& c : Text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') {
            c = ' ';
        }
    }
    return Text;
}

void TKsServerBase::Log(int Level, const std::string& Text)
{
    // The log is UTF-8: a client's names stay as they came, the server's own Latin-1 texts
    // are converted.
    const std::string line = TextToUtf8(KsLogLine(Text));
    // The file's line names its level, for the console's logs page; the hook gets the level
    // apart.
    FServerLogger.Log(LogLevelTag(Level) + line, Level);
    TLogHook hook;
    {
        TKsMutexLock guard(FHookLock);
        hook = FLogHook;
    }
    if (hook) {
        hook(static_cast<uint8_t>(Level), line);
    }
}

void TKsServerBase::PostAlert(const std::string& Text)
{
    // The events collector takes alerts (stamped "[%s] %s"); until it is attached they reach
    // the log, which stamps its own lines.
    Log(kLogWarning, Text);
}

void TKsServerBase::LogPeer(int Level, const std::string& PeerAddress, const std::string& Text)
{
    Log(Level, Format("<%s> %s", PeerAddress, Text));
}

void TKsServerBase::LogSession(int Level, const std::string& Login, const std::string& Text, int64_t SessionId)
{
    Log(Level, Format("<%s:%s> %s", Login, SessionDigest(SessionId), Text));
}

void TKsServerBase::LogTracker(int Level, const TKsClientTracker& Tracker, const std::string& Text)
{
    const std::shared_ptr<TKsSessionData> session = Tracker.BoundSession();
    if (session && !session->LoginName().empty()) {
        Log(Level, Format("<%s:%s, %s> %s", session->LoginName(), SessionDigest(session->SessionId()),
                          Tracker.PeerAddress(), Text));
    } else {
        LogPeer(Level, Tracker.PeerAddress(), Text);
    }
}

void TKsServerBase::LogException(const std::exception& E, const TKsClientTracker& Tracker, const std::string& Text,
                                 int Level)
{
    // A request that does not decode is the peer's fault, not the server's: it gets no
    // failure record, whose stack trace costs far more than the request did (a peer without
    // a session could keep the server busy and the failure log growing with them).
    const bool peerFault = dynamic_cast<const EKsNetworkError*>(&E) != nullptr ||
                           dynamic_cast<const EKsProtocolError*>(&E) != nullptr ||
                           dynamic_cast<const EKsPropertyNotExists*>(&E) != nullptr ||
                           dynamic_cast<const EKsPropertyBadType*>(&E) != nullptr ||
                           dynamic_cast<const EKsInvalidQueryError*>(&E) != nullptr;
    if (!peerFault) {
        LogSystemFailure(FFailureLogger, Text);
    }
    LogTracker(Level, Tracker, Text);
}

void TKsServerBase::SetLogHook(TLogHook Hook)
{
    TKsMutexLock guard(FHookLock);
    FLogHook = std::move(Hook);
}

std::shared_ptr<TKsSessionData> TKsServerBase::CreateSessionData(int64_t SessionId)
{
    return std::make_shared<TKsSessionData>(SessionId, CreateSessionCatalog(SessionId));
}

std::unique_ptr<TKsSessionCatalog> TKsServerBase::CreateSessionCatalog(int64_t)
{
    return nullptr;
}

void TKsServerBase::NotifySessionRegistered(const std::string&, const std::string&, int64_t SessionId, int64_t UserId)
{
    FUsers->AddUserSession(SessionId, UserId);
}

void TKsServerBase::NotifySessionUnregistered(TKsSessionTracker& Entry)
{
    if (const auto& data = Entry.Data()) {
        FUsers->RemoveUserSession(Entry.Id(), data->UserId());
    }
}

void TKsServerBase::FinishSessionRemoval(TKsSessionTracker& Entry)
{
    try {
        NotifySessionUnregistered(Entry);
    } catch (const std::exception& E) {
        Log(kLogCritical, Format("Error while unregistering session %s: %s", SessionDigest(Entry.Id()),
                                 WithSessionDigest(E.what(), Entry.Id())));
    }
    UnbindSession(Entry.Data().get());
}

void TKsServerBase::SetOnlySystemUser(bool Value)
{
    FOnlySystemUser.store(Value);
    if (!Value && SystemUserGone()) {
        EndSessionsOfUser(kKsSystemUserId);
    }
}

bool TKsServerBase::SystemUserGone()
{
    return !FOnlySystemUser.load() && FUsers != nullptr && FUsers->UserRemoved(kKsSystemUserId);
}

void TKsServerBase::EndSessionsOfUser(int64_t UserId)
{
    if (!FSessionManager) {
        return;
    }
    std::vector<std::unique_ptr<TKsSessionTracker>> ended;
    {
        TKsRecursiveLock guard(FSessionLock);
        for (const int64_t id : FSessionManager->SessionsOfUser(UserId)) {
            ended.push_back(FSessionManager->ExtractSession(id));
        }
    }
    for (const auto& entry : ended) {
        FSessionManager->NoteEndedByServer(entry->Id());
        if (const auto& data = entry->Data()) {
            try {
                data->CloseOnRemoval(false);
            } catch (const std::exception& E) {
                Log(kLogCritical, Format("Error while closing the transaction of session %s: %s",
                                         SessionDigest(entry->Id()), WithSessionDigest(E.what(), entry->Id())));
            }
            data->EndSession();
        }
        FinishSessionRemoval(*entry);
        Log(kLogInformation,
            Format("Session %s of user #%d closed by the server.", SessionDigest(entry->Id()), UserId));
    }
}

void TKsServerBase::UnbindSession(const TKsSessionData* Session)
{
    if (Session == nullptr) {
        return;
    }
    TKsMutexLock guard(FConnectionsLock);
    for (const auto& slot : FConnections) {
        if (TKsTraceSink* trace = TraceSinkFor(kLogDetail);
            trace != nullptr && slot->Tracker->BoundSession().get() == Session) {
            // Named by its digest, as the log names it: the console is read by more eyes
            // than the session's owner, and the id is all a client needs to act as it.
            trace->Write(Format("Session #%s closed by the server => set nil to context for corresponding context",
                                SessionDigest(Session->SessionId())));
        }
        slot->Tracker->Unbind(Session);
    }
}

void TKsServerBase::BeginCommand()
{
    FShutdownGate.LockShared();
    ++FRunningCommands;
}

void TKsServerBase::EndCommand()
{
    --FRunningCommands;
    FShutdownGate.UnlockShared();
}

void TKsServerBase::BeginShutdown()
{
    // The flag first, so that a steady stream of commands cannot keep the gate from the
    // writer; the exclusive hold then waits for the commands already running.
    FShuttingDown.store(true);
    FLoginBackoff.WakeAll();
    FShutdownGate.Lock();
    FShutdownGate.Unlock();
}

void TKsServerBase::FinishBareMessage(TKsConnection& Connection, const std::string& FirstLine)
{
    if (!FirstLine.empty()) {
        TKsStackBase::SkipToMessageEnd(Connection);
        return;
    }
    int emptyLines = 1;
    while (emptyLines < 2) {
        emptyLines = TKsStackBase::ReadLine(Connection).empty() ? emptyLines + 1 : 0;
    }
    Connection.NoteMessageEnd();
}

void TKsServerBase::ReadNextQueryLine(TKsClientTracker& Tracker, std::string& Line, TKsStatus& Status)
{
    TKsConnection& connection = Tracker.Connection();
    if (Tracker.TakeBareRequest()) {
        // A bare request's query line has no block to end it, so whether one follows is
        // known only from the next line: a property line ("Name:value") starts the block,
        // which is read to its end as the bare request's; an empty line starts its end, and
        // whatever comes before the second empty line in a row (another query line among
        // them) is still the bare request's, answered already; any other line is the next
        // message. One request, one reply.
        Line = TKsStackBase::ReadLine(connection);
        if (Line.empty()) {
            FinishBareMessage(connection, Line);
            TKsStackBase::ReadNextStatusLine(connection, Line, Status);
            return;
        }
        const size_t colon = Line.find(':');
        const bool propertyLine =
            Line[0] != '<' && colon != std::string::npos && colon > 0 && Line.find_first_of(" \t") > colon;
        if (!propertyLine) {
            // The next message, read as ReadNextStatusLine would have read it.
            TKsStackBase::ParseStatusLine(Line, Status);
            if (Status.Kind == stError) {
                TKsStackBase::SkipToMessageEnd(connection);
                throw EKsProtocolError::CreateFromReply(static_cast<uint16_t>(Status.Code), Status.Text);
            }
            return;
        }
        TKsStackBase::SkipToMessageEnd(connection);
    }
    TKsStackBase::ReadNextStatusLine(connection, Line, Status);
}

void TKsServerBase::HandleExecute(TKsClientTracker& Tracker)
{
    TKsConnection& connection = Tracker.Connection();
    const TKsCommandHandler* entry = nullptr;
    int64_t requestSession = -1; // the session the query line names, never logged as it is
    try {
        // A connection with a session waits for its next query without a time-out (TCP
        // keep-alive finds a vanished peer) and then has a while for the rest of the request.
        // One without a session is an outsider until it logs in: each whole message within
        // its deadline, in small blocks, or the connection goes.
        const TKsServerCoreSettings core = ServerCoreSettings();
        const bool loggedIn = Tracker.BoundSession() != nullptr;
        Tracker.BeginWaiting();
        connection.SetReadTimeout(kKsInfiniteTimeout);
        if (loggedIn) {
            connection.ClearReadDeadline();
            connection.SetBlockLimits(0, 0);
        } else {
            connection.SetReadDeadline(std::chrono::steady_clock::now() +
                                       std::chrono::seconds(core.PreLoginTimeoutSeconds));
            connection.SetBlockLimits(kKsPreLoginBlockBytes, kKsPreLoginBlockProperties);
        }
        std::string line;
        TKsStatus status;
        ReadNextQueryLine(Tracker, line, status);
        requestSession = status.SessionID;
        connection.SetReadTimeout(FCommandReadTimeoutMs);
        if (loggedIn) {
            connection.SetReadDeadline(std::chrono::steady_clock::now() +
                                       std::chrono::seconds(core.MessageTimeoutSeconds));
        }
        if (status.Kind != stQuery) {
            // A message that is no query is skipped whole and answered once: none of its
            // lines is read as a request of its own (a property line may hold a query line).
            TKsStackBase::SkipToMessageEnd(connection);
            EKsInvalidStatusType::RaiseMessage(Format("Invalid status type read: \"%s\"", line));
        }
        Tracker.SetLastCommandName(status.Text);
        Tracker.BeginRequest();
        TScopeExit endRequest([&Tracker] { Tracker.EndRequest(); });
        entry = FCommands.FindCommand(status.Text);
        Tracker.SetBareRequest(entry != nullptr && entry->Form == rfBare);
        if (entry != nullptr && entry->Form == rfBare && connection.BufferedBytes() > 0) {
            // A message is written whole at once: what came with a bare query line is the
            // rest of its message (a block, its end, even another query line), read now so
            // that the request gets one reply and nothing of it passes for a request.
            FinishBareMessage(connection, TKsStackBase::ReadLine(connection));
            Tracker.SetBareRequest(false);
        }
        if (FShuttingDown.load()) {
            if (entry != nullptr) {
                DiscardRequest(connection, entry->Form);
            } else {
                TKsStackBase::SkipToMessageEnd(connection);
            }
            TKsStackBase::SendError(connection, 512, "Server is in shutdown, command aborted.");
            return;
        }
        TCommandScope scope(*this);
        if (entry == nullptr) {
            TKsStackBase::SkipToMessageEnd(connection);
            EKsProtocolError::RaiseCode(504, "Command not understood.");
        }
        if (status.SessionID > 0) {
            RunSessionQuery(Tracker, *entry, status.SessionID);
        } else {
            RunSessionlessQuery(Tracker, *entry);
        }
    } catch (const EKsNetworkError&) {
        throw;
    } catch (const std::exception& E) {
        if (FShuttingDown.load()) {
            return;
        }
        if (entry != nullptr) {
            DiscardUnreadRequest(connection, entry->Form, Tracker.RequestMark());
        }
        TKsStackBase::SendError(connection, 501, Format("Error when analyzing command: %s", E.what()));
        const auto* protocol = dynamic_cast<const EKsProtocolError*>(&E);
        if (dynamic_cast<const EKsBuiltInSessionEnded*>(&E) != nullptr) {
            LogPeer(kLogInformation, Tracker.PeerAddress(),
                    "A session of the built-in user ended: the catalog has users of its own.");
        } else if (entry != nullptr && protocol != nullptr && protocol->Code() == 506 && FSessionManager &&
                   FSessionManager->EndedByServer(requestSession)) {
            // The server ended that session itself (it expired, or its user was closed): the
            // client's next command meets the end it could not know of, no error of its own.
            LogPeer(kLogInformation, Tracker.PeerAddress(),
                    Format("Command \"%s\" received for session %s, which the server ended itself: answered as "
                           "an unknown session.",
                           entry->Name, SessionDigest(requestSession)));
        } else if (entry != nullptr && protocol != nullptr && protocol->Code() == 506 &&
                   (entry->Flags & kKsCmdSessionBeat) != 0 && FSessionManager &&
                   FSessionManager->ClosedByClient(requestSession, Tracker.PeerAddress())) {
            // The kernel's watchdog beats on a connection of its own, which its run cuts as it
            // closes the session: a beat already written is read after the close.
            LogPeer(kLogInformation, Tracker.PeerAddress(),
                    Format("Command \"%s\" received for session %s, which its client had closed: answered as an "
                           "unknown session.",
                           entry->Name, SessionDigest(requestSession)));
        } else if (entry != nullptr) {
            // A session the server no longer knows is what every client meets after a restart
            // or its session's removal (the console's watchdog first): a refusal, not a fault.
            LogPeer(protocol != nullptr && protocol->Code() == 506 ? kLogWarning : kLogCritical, Tracker.PeerAddress(),
                    Format("Error when analyzing command \"%s\" received: %s.", entry->Name,
                           WithSessionDigest(E.what(), requestSession)));
        } else {
            LogPeer(kLogCritical, Tracker.PeerAddress(),
                    Format("Error when analyzing command received: %s.", WithSessionDigest(E.what(), requestSession)));
        }
    }
}

void TKsServerBase::RunSessionQuery(TKsClientTracker& Tracker, const TKsCommandHandler& Entry, int64_t SessionId)
{
    TKsConnection& connection = Tracker.Connection();
    std::shared_ptr<TKsSessionData> session = Tracker.BoundSession();
    if (!session && Entry.Kind == ckTransaction) {
        // A run whose session the server ended with its transaction (its client fell silent
        // past the limit) is told why, under the code of a transaction the server ended: it
        // then asks nothing more in it. A session id the server removed never comes back, so
        // the kept reason alone says that the session is gone.
        bool first = false;
        if (const std::string reason = FSessionManager->EndedReason(SessionId, Tracker.PeerAddress(), &first); !reason.empty()) {
            DiscardRequest(connection, Entry.Form);
            TKsStackBase::SendError(connection, kKsTransactionEndedByServer, reason);
            if (first) {
                LogPeer(kLogInformation, Tracker.PeerAddress(),
                        Format("Command \"%s\" received for session %s, which the server ended with its "
                               "transaction: answered with the reason (%d).",
                               Entry.Name, SessionDigest(SessionId), kKsTransactionEndedByServer));
            }
            return;
        }
    }
    if (!session && !FSessionManager->SessionExists(SessionId) && RunForEndedSession(Tracker, Entry, SessionId)) {
        return;
    }
    TKsSecuredUpdateSessionInfosExt owner;
    {
        TKsRecursiveLock guard(FSessionLock);
        std::shared_ptr<TKsSessionData> candidate = session;
        if (!candidate) {
            if (!FSessionManager->SessionExists(SessionId)) {
                DiscardRequest(connection, Entry.Form);
                EKsProtocolError::RaiseCode(506, Format("Invalid session ID: %d.", SessionId));
            }
            candidate = FSessionManager->FindSessionData(SessionId);
        }
        if (!candidate) {
            DiscardRequest(connection, Entry.Form);
            EKsProtocolError::RaiseCode(507, "No session data attributed to the current user.");
        }
        FSessionManager->CheckOwner(candidate->LoginName(), Tracker.PeerAddress(), owner, SessionId);
        // A connection binds to a session only once it has proved to own it.
        if (owner.Match && !session) {
            Tracker.Bind(candidate);
        }
        session = candidate;
    }
    if (!owner.Match) {
        DiscardRequest(connection, Entry.Form);
        EKsProtocolError::RaiseCode(508, Format("Session data is not yours (IP=%s/%s, User=%s/%s, SessionID=%d)",
                                                Tracker.PeerAddress(), owner.PeerAddress, session->LoginName(),
                                                owner.Login, SessionId));
    }
    struct TReleaseSession {
        TKsSessionManager& Manager;
        int64_t Id;
        ~TReleaseSession() { Manager.ReleaseSession(Id); }
    } release{*FSessionManager, SessionId};
    // A session of the built-in user that outlived it (it logged in while the users of the
    // catalog were being made) ends at its next command.
    if (session->UserId() == kKsSystemUserId && SystemUserGone()) {
        EndSessionsOfUser(kKsSystemUserId);
        DiscardRequest(connection, Entry.Form);
        throw EKsBuiltInSessionEnded(506, Format("Invalid session ID: %d.", SessionId));
    }

    FUsers->TouchLastActivity(session->UserId());
    const bool entered = EnterCommandSerializer(Tracker, Entry, session);
    TScopeExit leave([&] { LeaveCommandSerializer(Tracker, Entry, session, entered); });
    // The dates of the command's request and reply cross the session's edge by its frame.
    const TKsDateCrossingScope crossing(session.get());
    ExecuteSessionCommand(Tracker, Entry, SessionId, session);
}

void TKsServerBase::RunSessionlessQuery(TKsClientTracker& Tracker, const TKsCommandHandler& Entry)
{
    const std::shared_ptr<TKsSessionData> session = Tracker.BoundSession();
    const bool entered = EnterCommandSerializer(Tracker, Entry, session);
    TScopeExit leave([&] { LeaveCommandSerializer(Tracker, Entry, session, entered); });
    ExecuteSessionlessCommand(Tracker, Entry);
}

bool TKsServerBase::EnterCommandSerializer(TKsClientTracker& Tracker, const TKsCommandHandler& Entry,
                                           const std::shared_ptr<TKsSessionData>& Session)
{
    if (!Entry.Serialized() || !Session || !Session->IsOpen()) {
        return false;
    }
    bool enabled = false;
    const bool waited = Session->Serializer().Enter(enabled);
    if (!enabled) {
        DiscardRequest(Tracker.Connection(), Entry.Form);
        EKsProtocolError::RaiseCode(511, "Cannot start command.");
    }
    if (waited) {
        LogSession(kLogDetail, Session->LoginName(), Format("Command \"%s\" has been serialized.", Entry.Name),
                   Session->SessionId());
    }
    return true;
}

void TKsServerBase::LeaveCommandSerializer(TKsClientTracker& Tracker, const TKsCommandHandler& Entry,
                                           const std::shared_ptr<TKsSessionData>& Session, bool Entered)
{
    if (!Entered || !Session) {
        return;
    }
    if ((Entry.Flags & kKsCmdMayEndSession) != 0 && Session->Ended()) {
        // The queued commands of the ended session fail with 511; the session's data goes
        // when its last holder lets it go.
        Session->Serializer().ReleaseAll();
        Session->Serializer().Leave();
        Tracker.Unbind(Session.get());
        return;
    }
    Session->Serializer().Leave();
}

void TKsServerBase::ExecuteSessionCommand(TKsClientTracker& Tracker, const TKsCommandHandler& Entry, int64_t SessionId,
                                          const std::shared_ptr<TKsSessionData>& Session)
{
    TKsConnection& connection = Tracker.Connection();
    int result = kKsExecNotRunnable;
    try {
        result = FCommands.ExecuteSessionCommand(Tracker, Entry, SessionId, *Session, FUsers.get());
    } catch (const EKsNetworkError&) {
        throw;
    } catch (const std::exception& E) {
        DiscardUnreadRequest(connection, Entry.Form, Tracker.RequestMark());
        SendUnreadableRequest(connection, E.what());
        // The command layer's own refusals (a right the session lacks, a command out of place
        // in a transaction) are the session user's: said as refusals, with his login.
        const bool refusal = dynamic_cast<const EKsProtocolError*>(&E) != nullptr;
        LogTracker(refusal ? kLogWarning : kLogInformation, Tracker,
                   Format("Error when analyzing command \"%s\" received: %s.", Entry.Name, E.what()));
        return;
    }
    if (result == kKsExecNotRunnable) {
        DiscardRequest(connection, Entry.Form);
        TKsStackBase::SendError(connection, 504, "Command not understood.");
        LogPeer(kLogInformation, Tracker.PeerAddress(), "Command not understood.");
    } else if (result == kKsExecMissingState) {
        DiscardRequest(connection, Entry.Form);
        // A transaction the server ended: the client hears that and why, not a bare refusal.
        const std::string ended = Entry.Kind == ckTransaction ? Session->EndedTransactionReason() : std::string();
        if (!ended.empty()) {
            TKsStackBase::SendError(connection, kKsTransactionEndedByServer, ended);
            // The end was the event, logged once with its run: each command it cuts off is
            // information.
            LogTracker(kLogInformation, Tracker,
                       Format("Command \"%s\" refused: the session's transaction was ended by the server.",
                              Entry.Name));
            return;
        }
        TKsStackBase::SendError(connection, 503, "Insufficient privileges to execute this command.");
        LogTracker(kLogWarning, Tracker, Format("Command \"%s\" denied, more privileges required.", Entry.Name));
    }
}

void TKsServerBase::ExecuteSessionlessCommand(TKsClientTracker& Tracker, const TKsCommandHandler& Entry)
{
    TKsConnection& connection = Tracker.Connection();
    int result = kKsExecNotRunnable;
    try {
        result = FCommands.ExecuteSessionless(Tracker, &Entry);
    } catch (const EKsNetworkError&) {
        throw;
    } catch (const std::exception& E) {
        DiscardUnreadRequest(connection, Entry.Form, Tracker.RequestMark());
        SendUnreadableRequest(connection, E.what());
        LogPeer(kLogInformation, Tracker.PeerAddress(), Format("Error when analyzing command received: %s.", E.what()));
        return;
    }
    if (result == kKsExecNotRunnable) {
        DiscardRequest(connection, Entry.Form);
        TKsStackBase::SendError(connection, 504, "Command not understood.");
        LogPeer(kLogInformation, Tracker.PeerAddress(), "Command not understood.");
    }
}
