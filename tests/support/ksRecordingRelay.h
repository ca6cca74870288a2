#pragma once
// A relay for tests that watch what a client says to the real server: it listens on
// 127.0.0.1 (a port of the system's choice) and forwards every connection, unchanged, to the
// server's port, recording the bytes of each side. The client's queries are read back from the
// recording by command. Without a network key the bytes are plain text; with one they are the
// cipher's, and only the byte counts mean anything.
//
// Every member may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksConnection.h"
#include "ksStackBase.h"

// One query of a client, as the relay saw it.
struct TKsRelayQuery {
    size_t Connection = 0; // index of the connection, from 0 in accept order
    std::string Command;
    int64_t SessionID = -1; // -1 when the query carries none
    std::map<std::string, std::string> Properties;
};

// One message of a client: a query, or a block header (a Response) that the client wrote
// before a block's bytes. Properties keep their wire form (a value with a blank quoted).
struct TKsRelayMessage {
    size_t Connection = 0;
    TKsStatusType Kind = stQuery; // stQuery or stResponse
    std::string Command;          // a query's
    int64_t SessionID = -1;
    std::map<std::string, std::string> Properties;
    // The raw bytes that followed the message: a block's BlockSize bytes after its header, or
    // the bytes of the sized transfer after an ImportBackup or SetServerConfig query.
    std::string Raw;
};

// The bytes a fault counts.
enum class TKsRelaySide { FromClient, FromServer };

// What the armed fault does to the connection it hits.
enum class TKsRelayFault {
    Cut,   // both sides closed at that byte
    Stall, // nothing forwarded from that byte on, either way, until Resume
    // As Stall, and a side's close is held too: the other side learns of it at Resume. A client
    // that closed meanwhile is then gone for the server as a closed client is (it reads the end),
    // and what the server still sends is read and dropped until it closes the connection itself
    // (see ServerClosed).
    Hold,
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
    // What the clients sent and what the server answered, per connection in accept order (as
    // the relay read them: bytes a fault held back or cut off included).
    std::vector<std::string> ClientBytes();
    std::vector<std::string> ServerBytes();
    // The messages the clients sent, per connection in accept order and then in the order sent
    // (see ParseClientMessages).
    std::vector<TKsRelayMessage> Messages();
    // The queries of every connection, in accept order and then in the order sent.
    std::vector<TKsRelayQuery> Queries();
    // Those of Command.
    std::vector<TKsRelayQuery> QueriesOf(const std::string& Command);

    // Arms Fault for the first connection on which Bytes bytes of Side have passed since its
    // client last sent Marker (bytes after the marker when Side is the client's; the server's
    // bytes forwarded after the client's marker was forwarded otherwise, so FromServer with 0
    // holds back the whole answer). The fault hits once; later connections are relayed as
    // before.
    void ArmFault(TKsRelayFault Fault, const std::string& Marker, TKsRelaySide Side, size_t Bytes);
    // True once the armed fault has hit a connection.
    bool FaultHit();
    // A stalled connection forwards again, from the first byte it held back.
    void Resume();
    // From now on, each time the server's bytes hold Marker whole, on any connection, its last
    // byte reaches the client with its lowest bit flipped, as a line that damages data would
    // deliver it (the recording keeps what the server sent).
    void CorruptServerBytes(const std::string& Marker);
    // How many times Marker was corrupted.
    size_t Corruptions();
    // Whether the server closed connection Connection (accept order) of its own, once a Hold
    // fault on it was resumed: the server has done with whatever it was doing on it.
    bool ServerClosed(size_t Connection);
    // A stalled connection is cut on the client's side instead (what it held dropped), within
    // a read time-out of the relay's (100 ms); its server side stays open, unused, until the
    // relay goes or the server closes it: the server still counts the connection, as it does
    // one whose client vanished before it noticed.
    void CutStalled();

private:
    struct TRelayedSocket;
    struct TRelayedConnection;
    void AcceptLoop();
    // Copies one side of Relayed to the other, recording it, until either side closes. On a
    // thread of its own per side: it reads its side's socket and writes the other's, each
    // through a descriptor of its own (see TRelayedSocket).
    void Pump(TRelayedConnection& Relayed, TKsRelaySide Side);
    // How many of Size bytes of Side just read on Relayed may be forwarded before the armed
    // fault hits (Size when it does not); notes the marker in the client's bytes. FLock held.
    size_t AllowedBeforeFault(TRelayedConnection& Relayed, TKsRelaySide Side, size_t Size);

    const uint16_t FTargetPort;
    std::unique_ptr<TKsListener> FListener;
    std::thread FAcceptThread;
    std::mutex FLock; // guards FConnections, the records inside them and the fault below
    std::condition_variable FResumed;
    std::vector<std::unique_ptr<TRelayedConnection>> FConnections;
    bool FArmed = false;
    bool FHit = false;
    bool FStalled = false; // a stalled connection holds its bytes while set
    bool FCutStalled = false; // a stalled connection is cut at its next read
    bool FClosing = false;
    std::string FCorruptMarker; // see CorruptServerBytes; empty: none
    size_t FCorruptions = 0;
    TKsRelayFault FFault = TKsRelayFault::Cut;
    std::string FMarker;
    TKsRelaySide FSide = TKsRelaySide::FromClient;
    size_t FBytes = 0;
};

// The messages of a client's bytes (plain text), read as the server reads them: a status line,
// then its "Name:Value" lines up to the CR LF CR LF that ends the message (none for a bare
// query, which the next status line follows), then the raw bytes its framing announces, skipped
// by their count so that whatever they hold is never taken for a message. A message the end of
// the bytes cuts off keeps what arrived of it.
std::vector<TKsRelayMessage> ParseClientMessages(const std::string& Bytes, size_t Connection);
// The queries among them.
std::vector<TKsRelayQuery> ParseClientQueries(const std::string& Bytes, size_t Connection);
