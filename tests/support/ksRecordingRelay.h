#pragma once
// A relay for tests that watch what a client says to the real server: it listens on
// 127.0.0.1 (a port of the system's choice) and forwards every connection, unchanged, to the
// server's port, recording the bytes of each side. The client's queries are read back from the
// recording by command. Without a network key the bytes are plain text; with one they are the
// cipher's, and only the byte counts mean anything.
//
// Every member may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksConnection.h"

// One query of a client, as the relay saw it.
struct TKsRelayQuery {
    size_t Connection = 0; // index of the connection, from 0 in accept order
    std::string Command;
    int64_t SessionID = -1; // -1 when the query carries none
    std::map<std::string, std::string> Properties;
};

class TKsRecordingRelay {
public:
    // Listens at once; each accepted connection is forwarded to 127.0.0.1:TargetPort.
    explicit TKsRecordingRelay(uint16_t TargetPort);
    // Closes every connection and joins every thread.
    ~TKsRecordingRelay();
    TKsRecordingRelay(const TKsRecordingRelay&) = delete;
    TKsRecordingRelay& operator=(const TKsRecordingRelay&) = delete;

    uint16_t Port() const { return FListener->Port(); }
    // What the clients sent and what the server answered, per connection in accept order.
    std::vector<std::string> ClientBytes();
    std::vector<std::string> ServerBytes();
    // The queries of every connection, in accept order and then in the order sent.
    std::vector<TKsRelayQuery> Queries();
    // Those of Command.
    std::vector<TKsRelayQuery> QueriesOf(const std::string& Command);

private:
    struct TRelayedConnection;
    void AcceptLoop();
    // Copies From to To, recording into Record, until either side closes.
    void Pump(TKsConnection& From, TKsConnection& To, std::string& Record);

    const uint16_t FTargetPort;
    std::unique_ptr<TKsListener> FListener;
    std::thread FAcceptThread;
    std::mutex FLock; // guards FConnections and the records inside them
    std::vector<std::unique_ptr<TRelayedConnection>> FConnections;
};

// The queries of a client's bytes (plain text): a "<Query Command[@Session]>" line, then its
// "Name:Value" lines up to the empty line that ends the message (none for a bare query).
std::vector<TKsRelayQuery> ParseClientQueries(const std::string& Bytes, size_t Connection);
