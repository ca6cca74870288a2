#pragma once
// What the server keeps per accepted connection: the connection itself, the peer's address,
// the session the connection works for and the last command read. It is the context every
// command handler receives.
//
// Threads: the connection's own thread uses everything; other threads only unbind the
// session (its expiry, its end on another connection), under the tracker's lock, and the
// accept thread asks whether the connection runs a request it read whole (atomics).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ksConnection.h"
#include "ksMutex.h"
#include "ksSessionData.h"

class TKsServerBase;

class TKsClientTracker {
public:
    TKsClientTracker(TKsServerBase& Server, TKsConnection& Connection);
    TKsClientTracker(const TKsClientTracker&) = delete;
    TKsClientTracker& operator=(const TKsClientTracker&) = delete;

    TKsServerBase& Server() const { return FServer; }
    TKsConnection& Connection() const { return FConnection; }
    // Addresses as they were when the connection was accepted.
    const std::string& PeerAddress() const { return FPeerAddress; }
    uint16_t PeerPort() const { return FPeerPort; }
    const std::string& LocalAddress() const { return FLocalAddress; }
    uint16_t LocalPort() const { return FLocalPort; }

    // The session this connection works for, or nullptr.
    std::shared_ptr<TKsSessionData> BoundSession() const;
    void Bind(std::shared_ptr<TKsSessionData> Session);
    // Unbinds when bound to Session (any session when Session is null).
    void Unbind(const TKsSessionData* Session = nullptr);
    // A session is bound and open.
    bool HasOpenSession() const;
    // EKsLocalException "Session data is nil." when no session is bound; else ends it.
    void EndSession();

    const std::string& LastCommandName() const { return FLastCommandName; }
    void SetLastCommandName(const std::string& Name) { FLastCommandName = Name; }

    // The connection waits for its next request from now.
    void BeginWaiting()
    {
        FWaitMark.store(FConnection.BytesReceived());
        FWaitingSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // How long the connection has waited for its current request (since it was accepted, until
    // its thread first waits), whatever came of it meanwhile. Any thread.
    std::chrono::steady_clock::duration WaitingFor() const
    {
        return std::chrono::steady_clock::now().time_since_epoch() -
               std::chrono::steady_clock::duration(FWaitingSince.load());
    }
    // Waiting for a request, nothing of which came yet (the socket holds no byte unread either:
    // the caller asks the system). Any thread.
    bool HeardNothing() const { return !FInRequest.load() && FConnection.BytesReceived() == FWaitMark.load(); }
    // Marks the query line just read as the start of the current request; EndRequest marks
    // its end (answered, or failed).
    void BeginRequest()
    {
        FRequestMark.store(FConnection.MessageEndsRead());
        FInRequest.store(true);
        FCommandRefused = false;
    }
    void EndRequest() { FInRequest.store(false); }
    // The connection's MessageEndsRead() at the current request's query line.
    uint64_t RequestMark() const { return FRequestMark.load(); }
    // A request whose message came whole is running: its command works, or waits (a login's
    // delay after failed attempts). False while the connection waits for a request or its
    // message is still coming. Any thread.
    bool RunningWholeRequest() const
    {
        return FInRequest.load() && FConnection.MessageEndsRead() > FRequestMark.load();
    }

    // Whether the request read last was of the bare form (its query line alone): a peer may
    // have sent it a property block all the same, which the next read takes for that
    // request's, not for requests of their own. Take clears it.
    void SetBareRequest(bool Bare) { FBareRequest = Bare; }
    bool TakeBareRequest() { return std::exchange(FBareRequest, false); }

    // Set when the current request was answered with an error: the command layer then keeps
    // nothing of the command's catalog work, so a refusal is never half-applied.
    void MarkCommandRefused() { FCommandRefused = true; }
    bool CommandRefused() const { return FCommandRefused; }

private:
    TKsServerBase& FServer;
    TKsConnection& FConnection;
    const std::string FPeerAddress;
    const uint16_t FPeerPort;
    const std::string FLocalAddress;
    const uint16_t FLocalPort;
    mutable TKsMutex FBindLock; // guards FBound
    std::shared_ptr<TKsSessionData> FBound KS_GUARDED_BY(FBindLock);
    std::string FLastCommandName; // connection thread only
    std::atomic<uint64_t> FRequestMark{0}; // written by the connection thread only
    std::atomic<bool> FInRequest{false};   // written by the connection thread only
    std::atomic<uint64_t> FWaitMark{0};    // written by the connection thread only
    // steady_clock ticks; written by the connection thread only (and the constructor)
    std::atomic<std::chrono::steady_clock::rep> FWaitingSince;
    bool FCommandRefused = false; // connection thread only
    bool FBareRequest = false;    // connection thread only
};
