#pragma once
// A scripted server for the tests of the gateway library and the client kernel: it listens
// on 127.0.0.1 (port chosen by the system), reads each request as the server would (a query
// line, then a property block unless the command is a bare one), records what arrived, and
// answers with what the test's responder returns: a canned reply, a reply and a close, or a
// close without a word. It counts accepted connections, can close every open connection on
// cue (a server restart) or refuse new ones, and speaks through the channel cipher when it is
// given a key (keyed on the first block, as the server does).
//
// The responder runs on the peer's connection threads, several at once when several
// connections are open: it must be thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ksConnection.h"
#include "ksStackBase.h"

struct TKsPeerRequest {
    size_t Connection = 0;  // index of the connection, from 0 in accept order
    std::string StatusLine; // as read, trimmed
    TKsStatus Status;       // parsed
    TKsMessage Message;     // its properties (none for a bare query)
    std::string Payload;    // the bytes of the sized transfer after it (payload commands only)
    std::string Raw;        // the request's bytes as they arrived (deciphered)
};

struct TKsPeerReply {
    std::string Bytes;       // written back in one write
    bool CloseAfter = false; // close the connection once Bytes are written

    // "<Notification 100 OK>" and the message end.
    static TKsPeerReply Ok();
    static TKsPeerReply Notification(int32_t Code, const std::string& Text);
    // "<Error Code Text>" and the message end.
    static TKsPeerReply Error(int32_t Code, const std::string& Text);
    // "<Response>", one "Name:Value" line per part in order, the message end.
    static TKsPeerReply Response(const std::vector<TKsMessagePart>& Parts);
    // No answer; the connection is closed.
    static TKsPeerReply Close();
    // Exactly these bytes.
    static TKsPeerReply Raw(const std::string& Bytes);
};

class TKsScriptedPeer {
public:
    using TResponder = std::function<TKsPeerReply(const TKsPeerRequest&)>;

    // Listens at once. ChannelKey empty: plain connections.
    explicit TKsScriptedPeer(TResponder Responder, const std::string& ChannelKey = "");
    // Closes everything and joins every thread.
    ~TKsScriptedPeer();
    TKsScriptedPeer(const TKsScriptedPeer&) = delete;
    TKsScriptedPeer& operator=(const TKsScriptedPeer&) = delete;

    uint16_t Port() const { return FPort; }
    // Connections accepted so far.
    size_t AcceptedCount() const { return FAccepted.load(); }
    // Connections open now.
    size_t OpenCount() const { return FOpen.load(); }
    // The bytes received on each connection (deciphered), in accept order.
    std::vector<std::string> ReceivedBytes();
    // Every request read so far, in the order they were read.
    std::vector<TKsPeerRequest> Requests();
    // Commands read as a query line alone (default: Echo, WatchDogSeq); set before the
    // first connection.
    void SetBareCommands(std::set<std::string> Commands);
    // Commands followed by a sized transfer (a decimal size line, then that many bytes),
    // read into Payload before the responder runs; set before the first connection.
    void SetPayloadCommands(std::set<std::string> Commands);
    // Closes every open connection now, as a server that restarts.
    void CloseConnections();
    // Refusing: the listener is closed, so connects are refused; else it listens again on
    // the same port. Returns once the listener is in that state (bounded wait).
    void SetRefusing(bool Refusing);

private:
    struct TPeerConnection;
    void AcceptLoop();
    void Serve(TPeerConnection& Connection);

    const TResponder FResponder;
    const std::string FChannelKey;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FRefusing{false};
    std::atomic<bool> FListening{false};
    std::atomic<size_t> FAccepted{0};
    std::atomic<size_t> FOpen{0};
    std::mutex FLock; // guards FConnections, FRequests, FBareCommands, FPayloadCommands
    std::vector<std::unique_ptr<TPeerConnection>> FConnections;
    std::vector<TKsPeerRequest> FRequests;
    std::set<std::string> FBareCommands{"Echo", "WatchDogSeq"};
    std::set<std::string> FPayloadCommands;
    std::unique_ptr<TKsListener> FListener; // the accept thread's
    std::thread FAcceptThread;
};
