#pragma once
// What the session list tells its owner: a session came in, a session left on its own (expiry
// or a stop), and the lines it has for the server's log. The server is the listener; the list
// knows nothing more of it.
//
// Locks (see ksSessionManager.h for their order): the server's session lock, then the list
// lock. The list never calls its listener with the list lock held, so a listener may look into
// the list again. A listener must not wait for another thread that needs the session lock:
// NotifySessionRegistered runs while the caller holds it.

#include <cstdint>
#include <string>

class TKsSessionTracker;

class TKsSessionListener {
public:
    // A session was added. On the registering thread, with the caller's session lock held and
    // not the list lock: the session and the user's count of sessions, which the next login's
    // limits read, change together. May take the locks that come after the session lock (the
    // users').
    virtual void NotifySessionRegistered(const std::string& Login, const std::string& PeerAddress, int64_t SessionId,
                                         int64_t UserId) = 0;
    // Entry has left the list by expiry or by the list's stop and its transaction is closed:
    // the listener's removal work (the users, the connections bound to it). On the expiry
    // timer's thread or on the thread that switches the list off, with no lock of the list
    // held, and the session lock only when that thread holds it itself (the server's stop does
    // not). The entry is freed when it returns.
    virtual void FinishSessionRemoval(TKsSessionTracker& Entry) = 0;
    // One line of the list for the server's log, from the same places as the removal work.
    virtual void Log(int Level, const std::string& Text) = 0;

protected:
    ~TKsSessionListener() = default;
};
