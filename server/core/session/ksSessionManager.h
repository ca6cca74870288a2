#pragma once
// The sessions of the server: a managed list whose items are session entries. Each entry
// shares its session's data with the connections bound to it and remembers the login and
// the peer address the session was opened with, which every later command must match.
//
// Lock order (the same everywhere, expiry and stop included): the server's session lock,
// then the session-list lock, then an entry's own lock. The work that follows a session's
// removal (closing its transaction, telling the users and the server, unbinding
// connections) runs after the entry has left the list, outside both locks. What the list tells
// the server goes through its listener (ksSessionListener.h), which says what each call holds,
// but the server's own work after each sweep (SetSweepWork).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ksManagedList.h"
#include "ksSessionData.h"
#include "ksSessionListener.h"

class TKsSessionTracker : public TKsManagedItem {
public:
    TKsSessionTracker(int32_t IdleTicks, int64_t Id, std::shared_ptr<TKsSessionData> Data, std::string Login,
                      std::string PeerAddress);

    const std::shared_ptr<TKsSessionData>& Data() const { return FData; }
    const std::string& Login() const { return FLogin; }
    const std::string& PeerAddress() const { return FPeerAddress; }
    // Both compare without regard to case.
    bool LoginIs(const std::string& Login) const;
    bool PeerIs(const std::string& Address) const;

private:
    const std::shared_ptr<TKsSessionData> FData;
    const std::string FLogin;
    const std::string FPeerAddress;
};

// The outcome of an ownership check: whether the session matched, and what it was
// registered with (empty when it does not exist).
struct TKsSecuredUpdateSessionInfosExt {
    bool Match = false;
    std::string Login;
    std::string PeerAddress;
};

class TKsSessionManager : public TKsManagedList {
public:
    // SessionLock is the server's session lock, taken before the list lock by the expiry.
    // Listener (the server) must outlive the list.
    TKsSessionManager(TKsSessionListener& Listener, TKsRecursiveMutex& SessionLock, int32_t MaxIdleTicks = 7,
                      int32_t TickPeriodMs = 10000);
    ~TKsSessionManager() override;

    // Adds the entry of Data (made by the server's CreateSessionData beforehand, outside the
    // session lock: attaching to the catalog is the slow part of a login) and tells the
    // listener, the list lock released. EKsLocalException "Session already registered." when
    // the id is present, "Session list is not active." when the list did not take it (nothing
    // is registered with the user then). Caller holds the session lock.
    void RegisterSession(const std::string& PeerAddress, const std::string& Login, int64_t UserId,
                         std::shared_ptr<TKsSessionData> Data);
    bool SessionExists(int64_t SessionId);
    // EKsLocalException "Session not found." / "Session data is nil.".
    std::shared_ptr<TKsSessionData> GetSessionData(int64_t SessionId);
    void CheckSession(int64_t SessionId);
    // The session's data, or nullptr when there is no such session.
    std::shared_ptr<TKsSessionData> FindSessionData(int64_t SessionId);
    // Copies the entry's login and address into Result; when both equal Login and
    // PeerAddress (any case) the entry is marked busy and Match is true.
    void CheckOwner(const std::string& Login, const std::string& PeerAddress, TKsSecuredUpdateSessionInfosExt& Result,
                    int64_t SessionId);
    // Busy mark off; false when the session is gone.
    bool ReleaseSession(int64_t SessionId);
    // Takes the entry out of the list (same checks as GetSessionData). The caller runs the
    // removal work: see TKsSessionListener::FinishSessionRemoval.
    std::unique_ptr<TKsSessionTracker> ExtractSession(int64_t SessionId);
    // Sessions of administrators (WithAdmin) or of other users.
    int32_t CountSessions(bool WithAdmin);
    // The ids of the sessions whose data is UserId's.
    std::vector<int64_t> SessionsOfUser(int64_t UserId);
    // Seconds until the idle removal takes the free session nearest to it, if no command
    // comes for it meanwhile; -1 when every session is busy (or the timer is off).
    int32_t SecondsUntilAnIdleRemoval();
    // The sessions the server ended itself (expired, or closed with their user), the latest
    // kKsEndedSessionsKept of them: a client's next command on one meets an unknown session,
    // which is the end it was told of, not the client's error. Reason, when not empty, is what
    // the session's client is told at its next transaction command (EndedReason), when it comes
    // from PeerAddress, the session's own. Thread-safe, any lock held.
    void NoteEndedByServer(int64_t SessionId, std::string Reason = {}, std::string PeerAddress = {});
    bool EndedByServer(int64_t SessionId) const;
    static constexpr size_t kKsEndedSessionsKept = 1024;
    // Why the server ended the session, as NoteEndedByServer kept it, for up to
    // kKsEndedReasonKept after the end (a client stopped for a night still hears it);
    // empty when no reason was kept, or no longer is, or PeerAddress is not the session's own:
    // another peer that names the id learns nothing of the session it did not own. FirstAsk,
    // when given, is set to whether this is the first call that found the reason, so that the
    // end is logged once however many of the client's connections ask.
    std::string EndedReason(int64_t SessionId, const std::string& PeerAddress, bool* FirstAsk = nullptr);
    static constexpr std::chrono::hours kKsEndedReasonKept{24};
    // The sessions their own client closed, the latest kKsEndedSessionsKept of them, each with
    // the peer address it was opened from: a keep-alive beat the client wrote as it closed the
    // session meets an unknown session, which is no error of the client. Thread-safe, any lock
    // held.
    void NoteClosedByClient(int64_t SessionId, std::string PeerAddress);
    // Whether the client of SessionId closed it and PeerAddress is the session's own: another
    // peer that names the id is told apart from it.
    bool ClosedByClient(int64_t SessionId, const std::string& PeerAddress) const;
    // Whether EndedReason would give SessionId's reason to PeerAddress, without counting as
    // an ask: the client of a session the server removed with its transaction, from the
    // session's own address.
    bool EndedFrom(int64_t SessionId, const std::string& PeerAddress) const;
    // The sessions open now, written to File (mode 0600) by keyed digests, never by their ids,
    // before a stop ends them: LoadEndedByStop(File) after the next start makes each a session
    // the server ended itself. Raises EKsException saying what failed, with File, when it could
    // not be written whole.
    void SaveOpenSessions(const std::string& File);
    // Reads File as SaveOpenSessions wrote it, at most kKsEndedSessionsKept of its sessions, and
    // removes it; false when there was none to read.
    bool LoadEndedByStop(const std::string& File);

    // Work of the server's own that lapses (its late runs), run after each sweep on the timer's
    // thread with no lock of the list held; null: none. The sweep runs from the list's start,
    // which comes while the server is still being built: the server sets its work once it is
    // whole and takes it back before it starts coming apart, rather than being called through
    // a virtual function of an object under construction or destruction. Waits for the work
    // of a sweep under way.
    void SetSweepWork(std::function<void()> Work);

protected:
    // Expiry or stop: the transaction is closed as failed, an expired session is ended, the
    // listener's removal work runs (the connections bound to it are unbound) and a line is
    // logged.
    void DoRemove(TKsManagedItem& Item, int Reason) override;
    // The transactions that TickIdleTransaction finds due are ended, then the sweep work runs.
    void AfterSweep() override;

private:
    TKsSessionListener& FListener;
    // Taken first, on the timer's thread around the work, and by SetSweepWork.
    TKsMutex FSweepWorkLock;
    std::function<void()> FSweepWork KS_GUARDED_BY(FSweepWorkLock);
    // A session the server ended itself, as it is kept.
    struct TEndedSession {
        std::string Reason; // empty: none was given
        std::string PeerAddress; // the session's, to which alone the reason is told
        std::chrono::steady_clock::time_point Ended;
        bool Asked = false;  // EndedReason found it once
    };
    mutable TKsMutex FEndedLock; // taken alone: guards the members below
    std::deque<int64_t> FEndedOrder KS_GUARDED_BY(FEndedLock);
    std::unordered_map<int64_t, TEndedSession> FEnded KS_GUARDED_BY(FEndedLock);
    // The sessions their client closed, with their peer address, oldest first in FClosedOrder:
    // apart from FEnded, whose reasons are kept a day, since every run closes a session.
    std::deque<int64_t> FClosedOrder KS_GUARDED_BY(FEndedLock);
    std::unordered_map<int64_t, std::string> FClosed KS_GUARDED_BY(FEndedLock);
    // The sessions the last stop ended, as SaveOpenSessions wrote them: its key and digests.
    std::string FStopKey KS_GUARDED_BY(FEndedLock);
    std::unordered_set<std::string> FEndedByStop KS_GUARDED_BY(FEndedLock);
};
