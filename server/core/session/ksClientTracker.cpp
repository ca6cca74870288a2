/*
 * Guards the connection's session pointer with one lock, held just long enough to copy, replace or
 * clear it; calls into the session go through a copy, after the lock is released.
 */
#include "ksClientTracker.h"

#include "ksExceptions.h"

TKsClientTracker::TKsClientTracker(TKsServerBase& Server, TKsConnection& Connection)
    : FServer(Server), FConnection(Connection), FPeerAddress(Connection.PeerAddress()),
      FPeerPort(Connection.PeerPort()), FLocalAddress(Connection.LocalAddress()), FLocalPort(Connection.LocalPort()),
      FWaitingSince(std::chrono::steady_clock::now().time_since_epoch().count())
{
}

std::shared_ptr<TKsSessionData> TKsClientTracker::BoundSession() const
{
    TKsMutexLock guard(FBindLock);
    return FBound;
}

void TKsClientTracker::Bind(std::shared_ptr<TKsSessionData> Session)
{
    TKsMutexLock guard(FBindLock);
    FBound = std::move(Session);
}

void TKsClientTracker::Unbind(const TKsSessionData* Session)
{
    TKsMutexLock guard(FBindLock);
    // An unbind that names an earlier session leaves a later one in place: with B bound, Unbind(A)
    // changes nothing.
    if (Session == nullptr || FBound.get() == Session) {
        FBound.reset();
    }
}

bool TKsClientTracker::HasOpenSession() const
{
    const auto session = BoundSession();
    return session && session->IsOpen();
}

void TKsClientTracker::EndSession()
{
    // This shared copy keeps the session alive through the call even when another thread unbinds
    // it meanwhile.
    const auto session = BoundSession();
    EKsLocalException::RaiseIfNil(session.get(), "Session data is nil.");
    session->EndSession();
}
