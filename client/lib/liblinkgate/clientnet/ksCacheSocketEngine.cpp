/*
 * Keeps server connections in one vector ordered by session id and lends them to requests. Acquire
 * finds or makes a socket, marks it in use and hands out a raw pointer; the request works on it
 * without the pool's lock and must give it back through Release or ReleaseAndDisconnect. The
 * ordering is what the binary search rests on, so a session id changes only together with the
 * socket's place in the vector. A timer thread purges old sockets under the same lock, and a
 * separate lock and condition serve requests that pause.
 */
#include "ksCacheSocketEngine.h"

#include <chrono>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <unistd.h>

namespace {

int64_t SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Declared before gPoolUnloader and so destroyed after it: the unloader's destructor still finds a
// live pointer to reset.
std::unique_ptr<TKsCachedSocketSystem> gPool;
std::once_flag gPoolOnce;

// When the library is unloaded (or the process ends), the pool disconnects its sockets and
// joins its timer thread.
struct TPoolUnloader {
    ~TPoolUnloader() { gPool.reset(); }
} gPoolUnloader;

} // namespace

TKsCachedClientSocket::TKsCachedClientSocket(const TKsConnectionSettings& Settings, int64_t Session, int64_t NowMs)
    : TKsBaseClientSocket(&Settings, KsFixedText(Settings.ChannelKey))
{
    Reinitialize(Settings, Session, NowMs);
}

// Leaves FLastUse alone, since Acquire has already stamped it through IsInUse or Reinitialize. The
// flag is not tested here either; Acquire holds the pool's lock from the look-up to this call, so
// two requests cannot get the same socket.
void TKsCachedClientSocket::MarkInUse(int64_t Thread)
{
    std::lock_guard guard(FLock);
    FInUse = true;
    FThread = Thread;
}

bool TKsCachedClientSocket::ShutdownIfLentTo(int64_t Thread)
{
    std::lock_guard guard(FLock);
    // The check and the shutdown share one hold of FLock. MarkFree cannot come between them, so a
    // connection already given back by Thread is not cut for its next user.
    if (!FInUse || FThread != Thread || !IOHandler().Connected()) {
        return false;
    }
    IOHandler().Shutdown();
    return true;
}

void TKsCachedClientSocket::MarkFree(int64_t NowMs)
{
    std::lock_guard guard(FLock);
    // FThread keeps the old id, which does no harm because ShutdownIfLentTo tests FInUse first.
    FInUse = false;
    FLastUse = NowMs;
}

bool TKsCachedClientSocket::IsInUse(int64_t NowMs)
{
    std::lock_guard guard(FLock);
    FLastUse = NowMs;
    return FInUse;
}

int64_t TKsCachedClientSocket::LastUse()
{
    std::lock_guard guard(FLock);
    return FLastUse;
}

void TKsCachedClientSocket::Reinitialize(const TKsConnectionSettings& Settings, int64_t Session, int64_t NowMs)
{
    FSettings = Settings;
    FSession = Session;
    std::lock_guard guard(FLock);
    FLastUse = NowMs;
}

TKsCachedSocketSystem::TKsCachedSocketSystem(uint32_t PurgePeriodMs, TClock Clock, TTimerStart TimerStart)
    : FClock(Clock ? std::move(Clock) : TClock(&SteadyNowMs)), FPurgePeriodMs(PurgePeriodMs),
      FTimerStart(TimerStart ? std::move(TimerStart)
                             : TTimerStart([](uint32_t PeriodMs, TKsTimerThread::TOnTimer OnTimer) {
                                   return std::make_unique<TKsTimerThread>(PeriodMs, true, std::move(OnTimer));
                               }))
{
    // EnsurePurgeTimer expects the lock. A purge that fires at once waits here until FTimer is
    // set.
    std::lock_guard guard(FLock);
    EnsurePurgeTimer();
}

TKsCachedSocketSystem::~TKsCachedSocketSystem()
{
    DisconnectAll();
    std::unique_ptr<TKsTimerThread> timer;
    {
        std::lock_guard guard(FLock);
        timer.swap(FTimer);
    }
    // Joined outside the lock: a purge in progress waits for it.
    if (timer) {
        timer->StopAndJoin();
    }
    std::lock_guard guard(FLock);
    FSockets.clear();
}

void TKsCachedSocketSystem::EnsurePurgeTimer()
{
    if (FPurgePeriodMs == 0 || FTimer) {
        return;
    }
    try {
        // The callback holds a bare this, so the timer must be joined before the pool's members
        // go, as the destructor does. Only std::system_error is absorbed; anything else reaches
        // the caller.
        FTimer = FTimerStart(FPurgePeriodMs, [this](TKsTimerThread&) { PurgeIdle(); });
    } catch (const std::system_error&) {
        // Idle sockets only stay open longer: the purge is tried again at the next request.
    }
}

bool TKsCachedSocketSystem::PurgeTimerRunning()
{
    std::lock_guard guard(FLock);
    return FTimer != nullptr;
}

TKsCachedSocketSystem& TKsCachedSocketSystem::Instance()
{
    // If construction throws, the once flag stays open and the next call tries again. After the
    // unloader has run the flag stays set and no new pool is made, so Instance must not be called
    // that late.
    std::call_once(gPoolOnce, [] { gPool = std::make_unique<TKsCachedSocketSystem>(); });
    return *gPool;
}

bool TKsCachedSocketSystem::MatchesSettings(const TKsCachedClientSocket& Socket, const TKsConnectionSettings& Settings,
                                            int64_t Session)
{
    if (Socket.SessionID() != Session) {
        return false;
    }
    const TKsConnectionSettings& own = Socket.Settings();
    if (KsFixedText(own.ChannelKey) != KsFixedText(Settings.ChannelKey)) {
        return false;
    }
    // The request's settings alone choose the pair to compare. With a redirect host given,
    // differences in Host and Port do not count.
    if (Settings.RedirectHost[0] != '\0') {
        return ::strcasecmp(KsFixedText(own.RedirectHost).c_str(), KsFixedText(Settings.RedirectHost).c_str()) == 0 &&
               own.RedirectPort == Settings.RedirectPort;
    }
    return ::strcasecmp(KsFixedText(own.Host).c_str(), KsFixedText(Settings.Host).c_str()) == 0 &&
           own.Port == Settings.Port;
}

// For sessions -1, -1, 5, 5, 9 and Session 5, the range 0..5 shrinks to 0..2, then to 2..2, and
// the result is 2. Session 7 gives 4, the place where it would be inserted; a Session above all
// others gives the size.
size_t TKsCachedSocketSystem::LowerBound(int64_t Session) const
{
    size_t low = 0;
    size_t high = FSockets.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (FSockets[middle]->SessionID() < Session) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

bool TKsCachedSocketSystem::FindSession(const TKsConnectionSettings& Settings, bool OnlyFree, size_t& Index,
                                        int64_t Session)
{
    const size_t first = LowerBound(Session);
    // Set before the search, so that a miss leaves a valid insertion point at the head of the
    // session's run.
    Index = first;
    const int64_t now = FClock();
    for (size_t i = first; i < FSockets.size() && FSockets[i]->SessionID() == Session; ++i) {
        TKsCachedClientSocket& socket = *FSockets[i];
        // With OnlyFree false IsInUse is not called, so a search made just for a position does not
        // refresh any socket's last use.
        if (OnlyFree && socket.IsInUse(now)) {
            continue;
        }
        if (MatchesSettings(socket, Settings, Session)) {
            Index = i;
            return true;
        }
    }
    return false;
}

// Compares addresses, but reads the session id through Socket to find the run, so the pointer must
// still refer to a living object.
bool TKsCachedSocketSystem::IndexOf(const TKsCachedClientSocket* Socket, size_t& Index) const
{
    for (size_t i = LowerBound(Socket->SessionID()); i < FSockets.size(); ++i) {
        if (FSockets[i].get() == Socket) {
            Index = i;
            return true;
        }
        if (FSockets[i]->SessionID() != Socket->SessionID()) {
            break;
        }
    }
    return false;
}

void TKsCachedSocketSystem::RekeyLocked(TKsCachedClientSocket* Socket, int64_t Session)
{
    size_t index = 0;
    if (!IndexOf(Socket, index)) {
        return;
    }
    // The socket is taken out before its id changes; changing it in place would leave the vector
    // unordered during the next binary search. The object itself does not move, so pointers held
    // by requests stay valid.
    std::unique_ptr<TKsCachedClientSocket> owned = std::move(FSockets[index]);
    FSockets.erase(FSockets.begin() + static_cast<std::ptrdiff_t>(index));
    owned->SetSessionID(Session);
    size_t position = 0;
    // Only the position matters. It is either a matching socket or the start of the run, and
    // inserting at both keeps the order.
    FindSession(owned->Settings(), false, position, Session);
    FSockets.insert(FSockets.begin() + static_cast<std::ptrdiff_t>(position), std::move(owned));
}

void TKsCachedSocketSystem::Rekey(TKsCachedClientSocket* Socket, int64_t Session)
{
    std::lock_guard guard(FLock);
    RekeyLocked(Socket, Session);
}

TKsCachedClientSocket* TKsCachedSocketSystem::Acquire(const TKsConnectionSettings& Settings, int64_t Session)
{
    std::lock_guard guard(FLock);
    EnsurePurgeTimer();
    const int64_t now = FClock();
    TKsCachedClientSocket* socket = nullptr;
    size_t index = 0;
    if (FindSession(Settings, true, index, Session)) {
        socket = FSockets[index].get();
    } else {
        // A set-aside socket is taken up only when nobody holds it: another request may have
        // just taken it and be connecting it.
        for (size_t i = LowerBound(-1); i < FSockets.size() && FSockets[i]->SessionID() == -1; ++i) {
            TKsCachedClientSocket& candidate = *FSockets[i];
            // A socket under -1 can be connected when a request itself ran with session -1; such a
            // live connection is not taken over for another session.
            if (!candidate.IsInUse(now) && !candidate.Connected()) {
                socket = &candidate;
                break;
            }
        }
        if (socket != nullptr) {
            // The request's channel key, so that the socket speaks what its server expects.
            if (KsFixedText(socket->Settings().ChannelKey) != KsFixedText(Settings.ChannelKey)) {
                socket->IOHandler().SetChannelKey(KsFixedText(Settings.ChannelKey));
            }
            // The id stays -1 for the moment because RekeyLocked looks the socket up by its id,
            // and it still stands in the -1 run. Putting Session in here would make that look-up
            // miss. The channel key is compared earlier, since this call overwrites the old
            // settings.
            socket->Reinitialize(Settings, -1, now);
            RekeyLocked(socket, Session);
        } else {
            auto created = std::make_unique<TKsCachedClientSocket>(Settings, Session, now);
            socket = created.get();
            size_t position = 0;
            FindSession(Settings, false, position, Session);
            FSockets.insert(FSockets.begin() + static_cast<std::ptrdiff_t>(position), std::move(created));
        }
    }
    // Records the calling thread, so Acquire must run on the thread whose id is later given to
    // AbortRequestsOf.
    socket->MarkInUse(::gettid());
    return socket;
}

bool TKsCachedSocketSystem::AcquireConnected(TKsConnectionSettings& Settings, TKsCachedClientSocket*& Socket,
                                             bool SingleAttempt, bool UseRedirect, int64_t Session,
                                             std::string* Failure)
{
    Socket = nullptr;
    // A server that failed last time gets one try instead of three, as long as the caller passes
    // the same Settings on; a successful connect clears the bit and brings back three.
    const int attempts = (SingleAttempt || (Settings.Flags & KSB_FLAG_CONNECT_FAILED) != 0) ? 1 : 3;
    const auto keepFailure = [Failure](const char* Text) noexcept {
        if (Failure != nullptr) {
            try {
                *Failure = Text;
            } catch (...) {
                Failure->clear();
            }
        }
    };
    try {
        Socket = Acquire(Settings, Session);
    } catch (const std::exception& E) {
        keepFailure(E.what());
        return false;
    } catch (...) {
        return false;
    }
    try {
        if (Socket->Connected()) {
            return true;
        }
        // The target is set anew before connecting, because a socket taken up from session -1 may
        // have served another server.
        if (UseRedirect && Settings.RedirectHost[0] != '\0') {
            Socket->SetHost(KsFixedText(Settings.RedirectHost));
            Socket->SetPort(Settings.RedirectPort);
        } else {
            Socket->SetHost(KsFixedText(Settings.Host));
            Socket->SetPort(Settings.Port);
        }
        bool connected = false;
        for (int attempt = 0; attempt < attempts && !connected; ++attempt) {
            FConnectAttempts.fetch_add(1);
            try {
                Socket->Connect();
                connected = true;
            } catch (const std::exception& E) {
                keepFailure(E.what()); // the next attempt, if any, may still connect
            } catch (...) {
                // The next attempt, if any.
            }
        }
        if (connected) {
            Settings.Flags &= ~KSB_FLAG_CONNECT_FAILED;
            return true;
        }
        Settings.Flags |= KSB_FLAG_CONNECT_FAILED;
    } catch (...) {
        // Given back below, as a failed connect.
    }
    // From here another request may take the socket, so the caller's pointer is cleared right
    // after.
    ReleaseAndDisconnect(Socket);
    Socket = nullptr;
    return false;
}

void TKsCachedSocketSystem::Release(TKsCachedClientSocket* Socket)
{
    if (Socket == nullptr) {
        return;
    }
    std::lock_guard guard(FLock);
    size_t index = 0;
    if (!IndexOf(Socket, index)) {
        return;
    }
    // Freed and moved under one hold of the pool's lock, so no other request sees the socket free
    // under its old session after losing its connection.
    Socket->MarkFree(FClock());
    if (!Socket->Connected()) {
        RekeyLocked(Socket, -1);
    }
}

void TKsCachedSocketSystem::ReleaseAndDisconnect(TKsCachedClientSocket* Socket)
{
    if (Socket == nullptr) {
        return;
    }
    try {
        // The socket is still marked in use while it closes outside the lock, which keeps Acquire
        // and PurgeIdle away from it.
        Socket->Disconnect();
    } catch (...) {
        // Closing cannot fail in a way that matters here.
    }
    Release(Socket);
}

void TKsCachedSocketSystem::DisconnectAll()
{
    std::lock_guard guard(FLock);
    for (auto& socket : FSockets) {
        try {
            socket->Disconnect();
        } catch (...) {
        }
    }
}

void TKsCachedSocketSystem::PurgeIdle()
{
    std::lock_guard guard(FLock);
    const int64_t now = FClock();
    // Runs from the end, so erasing position i does not shift the positions still to be visited.
    for (size_t i = FSockets.size(); i-- > 0;) {
        TKsCachedClientSocket& socket = *FSockets[i];
        // The age first: IsInUse stamps the last use as it looks.
        const int64_t idleMinutes = (now - socket.LastUse()) / 60000;
        // Whole minutes are compared: 359999 ms idle gives 5 and the socket stays, 360000 ms gives
        // 6 and it goes.
        if (idleMinutes > kIdleMinutes && !socket.IsInUse(now)) {
            try {
                socket.Disconnect();
            } catch (...) {
            }
            FSockets.erase(FSockets.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

uint32_t TKsCachedSocketSystem::GracefullyDisconnect(const TKsConnectionSettings& Settings, int64_t Session)
{
    std::lock_guard guard(FLock);
    const int64_t now = FClock();
    // Gathered first, because RekeyLocked erases and inserts in FSockets and would invalidate a
    // loop running over it.
    std::vector<TKsCachedClientSocket*> collected;
    for (auto& socket : FSockets) {
        if (MatchesSettings(*socket, Settings, Session) && !socket->IsInUse(now)) {
            collected.push_back(socket.get());
        }
    }
    for (TKsCachedClientSocket* socket : collected) {
        try {
            socket->Disconnect();
        } catch (...) {
        }
        RekeyLocked(socket, -1);
    }
    return static_cast<uint32_t>(collected.size());
}

uint32_t TKsCachedSocketSystem::AbortRequestsOf(int64_t Thread)
{
    uint32_t count = 0;
    {
        std::lock_guard guard(FLock);
        for (auto& socket : FSockets) {
            if (socket->ShutdownIfLentTo(Thread)) {
                ++count;
            }
        }
    }
    std::lock_guard pausing(FPauseLock);
    const auto found = FPausing.find(Thread);
    // A pause already marked is not counted again when a second abort arrives before the thread
    // wakes.
    if (found != FPausing.end() && !found->second) {
        found->second = true;
        ++count;
        FPauseWake.notify_all();
    }
    return count;
}

bool TKsCachedSocketSystem::PauseForRoom(uint32_t Ms)
{
    const int64_t thread = ::gettid();
    std::unique_lock lock(FPauseLock);
    FPausing[thread] = false;
    // All pausing threads share one condition, so each wakes on any abort and checks its own
    // entry; the predicate also covers spurious wake-ups. With Ms 0 it returns without waiting.
    FPauseWake.wait_for(lock, std::chrono::milliseconds(Ms), [&] { return FPausing[thread]; });
    const bool aborted = FPausing[thread];
    FPausing.erase(thread);
    return !aborted;
}

size_t TKsCachedSocketSystem::SocketCount()
{
    std::lock_guard guard(FLock);
    return FSockets.size();
}

size_t TKsCachedSocketSystem::SocketCountOfSession(int64_t Session)
{
    std::lock_guard guard(FLock);
    size_t count = 0;
    for (size_t i = LowerBound(Session); i < FSockets.size() && FSockets[i]->SessionID() == Session; ++i) {
        ++count;
    }
    return count;
}
