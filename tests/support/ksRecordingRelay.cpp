#include "ksRecordingRelay.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <iterator>

#include "ksStackBase.h"
#include "ksText.h"

// One socket of a relayed connection, reached through three descriptors of its own so that
// no connection object is used by two threads at once: the pump that reads the socket has
// Reader, the pump that writes to it has Writer, and each may close its own on an end or a
// reset without pulling the descriptor from under the other. Keeper is only shut down, from
// any thread, to stop both pumps; it is closed with the rest once both are joined.
struct TKsRecordingRelay::TRelayedSocket {
    std::unique_ptr<TKsConnection> Reader;
    std::unique_ptr<TKsConnection> Writer;
    std::unique_ptr<TKsConnection> Keeper;

    explicit TRelayedSocket(std::unique_ptr<TKsConnection> Connection)
        : Reader(std::move(Connection)), Writer(Duplicate(*Reader)), Keeper(Duplicate(*Reader))
    {
    }

    static std::unique_ptr<TKsConnection> Duplicate(const TKsConnection& Connection)
    {
        const int handle = ::fcntl(Connection.Handle(), F_DUPFD_CLOEXEC, 0);
        if (handle < 0) {
            throw EKsNetworkError(
                Format("Could not duplicate socket %d: %s", Connection.Handle(), std::strerror(errno)));
        }
        return std::make_unique<TKsAcceptedConnection>(handle);
    }

    void Close()
    {
        Reader->Close();
        Writer->Close();
        Keeper->Close();
    }
};

struct TKsRecordingRelay::TRelayedConnection {
    TRelayedConnection(std::unique_ptr<TKsConnection> ClientSide, std::unique_ptr<TKsConnection> ServerSide)
        : Client(std::move(ClientSide)), Server(std::move(ServerSide))
    {
    }

    TRelayedSocket Client;
    TRelayedSocket Server;
    // Guarded by the relay's FLock: what each side sent, where the client's last marker ended
    // (npos: none yet) with the server's bytes forwarded by then, and whether the armed fault
    // stalled this connection.
    std::string FromClient;
    std::string FromServer;
    size_t MarkEnd = std::string::npos;
    size_t ServerAtMark = 0;
    size_t ServerForwarded = 0;
    bool Stalled = false;
    // A Hold fault hit this connection (see TKsRelayFault::Hold); the server closed it itself
    // afterwards.
    bool Held = false;
    bool ServerClosed = false;
    bool ServerKept = false; // cut on the client's side only (CutStalled)
    int PumpsEnded = 0; // guarded by the relay's FLock
    std::thread Upstream;
    std::thread Downstream;
};

TKsRecordingRelay::TKsRecordingRelay(uint16_t TargetPort)
    : FTargetPort(TargetPort), FListener(std::make_unique<TKsListener>("127.0.0.1", 0))
{
    FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TKsRecordingRelay::~TKsRecordingRelay()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FClosing = true;
    }
    FResumed.notify_all();
    FListener->Shutdown();
    FAcceptThread.join();
    std::vector<std::unique_ptr<TRelayedConnection>> connections;
    {
        std::lock_guard<std::mutex> guard(FLock);
        for (auto& connection : FConnections) {
            connection->Client.Keeper->Shutdown();
            connection->Server.Keeper->Shutdown();
        }
        connections.swap(FConnections);
    }
    for (auto& connection : connections) {
        if (connection->Upstream.joinable()) {
            connection->Upstream.join();
        }
        if (connection->Downstream.joinable()) {
            connection->Downstream.join();
        }
    }
}

void TKsRecordingRelay::AcceptLoop()
{
    for (;;) {
        std::unique_ptr<TKsAcceptedConnection> client = FListener->Accept(kKsInfiniteTimeout);
        if (!client) {
            return;
        }
        std::unique_ptr<TRelayedConnection> connection;
        try {
            auto server = std::make_unique<TKsClientConnection>();
            server->Connect("127.0.0.1", FTargetPort);
            connection = std::make_unique<TRelayedConnection>(std::move(client), std::move(server));
        } catch (const std::exception&) {
            // The client learns it as it would from the server: its connection closes.
            continue;
        }
        TRelayedConnection& relayed = *connection;
        std::lock_guard<std::mutex> guard(FLock);
        FConnections.push_back(std::move(connection));
        relayed.Upstream = std::thread([this, &relayed] { Pump(relayed, TKsRelaySide::FromClient); });
        relayed.Downstream = std::thread([this, &relayed] { Pump(relayed, TKsRelaySide::FromServer); });
    }
}

void TKsRecordingRelay::ArmFault(TKsRelayFault Fault, const std::string& Marker, TKsRelaySide Side, size_t Bytes)
{
    std::lock_guard<std::mutex> guard(FLock);
    FArmed = true;
    FHit = false;
    FFault = Fault;
    FMarker = Marker;
    FSide = Side;
    FBytes = Bytes;
}

bool TKsRecordingRelay::ServerClosed(size_t Connection)
{
    std::lock_guard<std::mutex> guard(FLock);
    return Connection < FConnections.size() && FConnections[Connection]->ServerClosed;
}

bool TKsRecordingRelay::FaultHit()
{
    std::lock_guard<std::mutex> guard(FLock);
    return FHit;
}

void TKsRecordingRelay::Resume()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStalled = false;
    }
    FResumed.notify_all();
}

void TKsRecordingRelay::CorruptServerBytes(const std::string& Marker)
{
    std::lock_guard<std::mutex> guard(FLock);
    FCorruptMarker = Marker;
    FCorruptions = 0;
}

size_t TKsRecordingRelay::Corruptions()
{
    std::lock_guard<std::mutex> guard(FLock);
    return FCorruptions;
}

void TKsRecordingRelay::CutStalled()
{
    std::lock_guard<std::mutex> guard(FLock);
    FCutStalled = true;
}

size_t TKsRecordingRelay::AllowedBeforeFault(TRelayedConnection& Relayed, TKsRelaySide Side, size_t Size)
{
    if (!FArmed || FHit) {
        return Size;
    }
    if (Side == TKsRelaySide::FromClient) {
        // The marker may straddle two reads: look from just before this one.
        const std::string& record = Relayed.FromClient;
        const size_t from = record.size() - Size;
        for (size_t found = record.find(FMarker, from >= FMarker.size() ? from - FMarker.size() + 1 : 0);
             found != std::string::npos; found = record.find(FMarker, found + 1)) {
            Relayed.MarkEnd = found + FMarker.size();
            Relayed.ServerAtMark = Relayed.ServerForwarded;
        }
        if (FSide != Side || Relayed.MarkEnd == std::string::npos || record.size() < Relayed.MarkEnd + FBytes) {
            return Size;
        }
        const size_t limit = Relayed.MarkEnd + FBytes;
        return limit > from ? limit - from : 0;
    }
    if (FSide != Side || Relayed.MarkEnd == std::string::npos) {
        return Size;
    }
    const size_t limit = Relayed.ServerAtMark + FBytes;
    if (Relayed.ServerForwarded + Size < limit) {
        return Size;
    }
    return limit > Relayed.ServerForwarded ? limit - Relayed.ServerForwarded : 0;
}

void TKsRecordingRelay::Pump(TRelayedConnection& Relayed, TKsRelaySide Side)
{
    const bool fromClient = Side == TKsRelaySide::FromClient;
    TKsConnection& from = *(fromClient ? Relayed.Client : Relayed.Server).Reader;
    TKsConnection& to = *(fromClient ? Relayed.Server : Relayed.Client).Writer;
    const int readTimeout = from.ReadTimeout();
    char buffer[65536];
    std::string held; // read while the connection is stalled, forwarded when it resumes
    bool cut = false;
    bool peerGone = false; // a held connection's client is gone: the server's bytes are dropped
    try {
        for (;;) {
            size_t got = 0;
            try {
                got = from.ReadSome(buffer, sizeof buffer);
            } catch (const EKsReadTimeout&) {
                // Only a stalled connection reads with a time-out, to see its resume.
            }
            std::string forward;
            bool dropFailure = false;
            {
                std::lock_guard<std::mutex> guard(FLock);
                if (FClosing) {
                    break;
                }
                (fromClient ? Relayed.FromClient : Relayed.FromServer).append(buffer, got);
                if (!fromClient && got > 0 && !FCorruptMarker.empty()) {
                    // The marker may straddle two reads; its last byte is always in this one.
                    const std::string& record = Relayed.FromServer;
                    const size_t from = record.size() - got;
                    for (size_t found = record.find(
                             FCorruptMarker, from >= FCorruptMarker.size() ? from - FCorruptMarker.size() + 1 : 0);
                         found != std::string::npos; found = record.find(FCorruptMarker, found + 1)) {
                        buffer[found + FCorruptMarker.size() - 1 - from] ^= 0x01;
                        ++FCorruptions;
                    }
                }
                size_t allowed = got;
                bool hitNow = false;
                if (got > 0 && !Relayed.Stalled) {
                    allowed = AllowedBeforeFault(Relayed, Side, got);
                    if (allowed < got) {
                        FHit = hitNow = true;
                        cut = FFault == TKsRelayFault::Cut;
                        Relayed.Stalled = !cut;
                        Relayed.Held = FFault == TKsRelayFault::Hold;
                        FStalled = FStalled || !cut;
                    }
                }
                if (Relayed.Stalled && FCutStalled) {
                    cut = true; // what it held is dropped with it
                    Relayed.ServerKept = true;
                } else if (Relayed.Stalled && !FStalled) {
                    Relayed.Stalled = false; // resumed
                }
                if (Relayed.Stalled) {
                    const size_t now = hitNow ? allowed : 0;
                    forward.assign(buffer, now);
                    held.append(buffer + now, got - now);
                } else {
                    forward.swap(held);
                    forward.append(buffer, allowed);
                    held.clear();
                }
                if (!fromClient) {
                    Relayed.ServerForwarded += forward.size();
                }
                dropFailure = !fromClient && Relayed.Held;
                from.SetReadTimeout(Relayed.Stalled ? 100 : readTimeout);
            }
            if (!forward.empty() && !peerGone) {
                try {
                    to.Write(forward.data(), forward.size());
                } catch (const std::exception&) {
                    if (!dropFailure) {
                        throw;
                    }
                    peerGone = true;
                }
            }
            if (cut) {
                break;
            }
        }
    } catch (const std::exception&) {
        // One side closed: the other learns it as it would without the relay.
    }
    std::unique_lock<std::mutex> lock(FLock);
    if (Relayed.Held && !cut) {
        // Neither side's close passes before the resume.
        FResumed.wait(lock, [&] { return !FStalled || FClosing; });
        if (!FClosing) {
            if (fromClient) {
                // The client is gone: the server reads its end and is read until it closes.
                lock.unlock();
                try {
                    if (!held.empty()) {
                        to.Write(held.data(), held.size());
                    }
                } catch (const std::exception&) {
                    // The server went first.
                }
                lock.lock();
                ::shutdown(Relayed.Server.Keeper->Handle(), SHUT_WR);
                if (++Relayed.PumpsEnded == 2) {
                    Relayed.Client.Close();
                    Relayed.Server.Close();
                }
                return;
            }
            Relayed.ServerClosed = true;
        }
    }
    // The other pump's read or write ends too. The pump that ends last closes every
    // descriptor, so that each peer finds the connection closed as it would without the relay
    // (a peer still writing is reset); under FLock, as the destructor shuts the keepers down.
    Relayed.Client.Keeper->Shutdown();
    if (!Relayed.ServerKept || FClosing) {
        Relayed.Server.Keeper->Shutdown();
    }
    if (++Relayed.PumpsEnded == 2) {
        Relayed.Client.Close();
        if (!Relayed.ServerKept || FClosing) {
            Relayed.Server.Close(); // else when the relay goes
        }
    }
}

std::vector<std::string> TKsRecordingRelay::ClientBytes()
{
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> bytes;
    for (const auto& connection : FConnections) {
        bytes.push_back(connection->FromClient);
    }
    return bytes;
}

std::vector<std::string> TKsRecordingRelay::ServerBytes()
{
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> bytes;
    for (const auto& connection : FConnections) {
        bytes.push_back(connection->FromServer);
    }
    return bytes;
}

std::vector<TKsRelayMessage> TKsRecordingRelay::Messages()
{
    std::vector<TKsRelayMessage> messages;
    const std::vector<std::string> bytes = ClientBytes();
    for (size_t index = 0; index < bytes.size(); ++index) {
        std::vector<TKsRelayMessage> some = ParseClientMessages(bytes[index], index);
        messages.insert(messages.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return messages;
}

std::vector<TKsRelayQuery> TKsRecordingRelay::Queries()
{
    std::vector<TKsRelayQuery> queries;
    const std::vector<std::string> bytes = ClientBytes();
    for (size_t index = 0; index < bytes.size(); ++index) {
        std::vector<TKsRelayQuery> some = ParseClientQueries(bytes[index], index);
        queries.insert(queries.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return queries;
}

std::vector<TKsRelayQuery> TKsRecordingRelay::QueriesOf(const std::string& Command)
{
    std::vector<TKsRelayQuery> found;
    for (TKsRelayQuery& query : Queries()) {
        if (query.Command == Command) {
            found.push_back(std::move(query));
        }
    }
    return found;
}

namespace {

// The client's bytes read line by line, with the raw stretches the framing announces taken by
// their count.
class TClientBytesReader {
public:
    explicit TClientBytesReader(const std::string& Bytes) : FBytes(Bytes) {}

    bool AtEnd() const { return FAt >= FBytes.size(); }
    size_t Position() const { return FAt; }
    void Rewind(size_t Position) { FAt = Position; }

    // The next whole line without its LF and a CR before it; false when no whole line is left.
    bool NextLine(std::string& Line)
    {
        const size_t end = FBytes.find('\n', FAt);
        if (end == std::string::npos) {
            return false;
        }
        Line.assign(FBytes, FAt, end - FAt);
        if (!Line.empty() && Line.back() == '\r') {
            Line.pop_back();
        }
        FAt = end + 1;
        return true;
    }

    // After the first empty line of a message's end: its second CR LF, when it is there.
    void SkipSecondLineEnd()
    {
        if (FBytes.compare(FAt, 2, "\r\n") == 0) {
            FAt += 2;
        }
    }

    // Up to Count raw bytes (fewer when the bytes end first).
    std::string Raw(size_t Count)
    {
        std::string raw = FBytes.substr(FAt, Count);
        FAt += raw.size();
        return raw;
    }

private:
    const std::string& FBytes;
    size_t FAt = 0;
};

// Queries followed by a sized transfer (a size line, then that many raw bytes), and whether
// the query has a property block before it.
struct TSizedTransferQuery {
    const char* Command;
    bool HasBlock;
};
constexpr TSizedTransferQuery kSizedTransferQueries[] = {{"ImportBackup", true}, {"SetServerConfig", false}};

const TSizedTransferQuery* SizedTransferOf(const std::string& Command)
{
    for (const TSizedTransferQuery& query : kSizedTransferQueries) {
        if (Command == query.Command) {
            return &query;
        }
    }
    return nullptr;
}

// A message's "Name:Value" lines up to the end of its block (false when the bytes end first).
// A status line where a property was expected is the next message after a bare query: it is
// left for the next read.
bool ReadProperties(TClientBytesReader& Reader, std::map<std::string, std::string>& Properties)
{
    std::string line;
    for (;;) {
        const size_t lineStart = Reader.Position();
        if (!Reader.NextLine(line)) {
            return false;
        }
        if (line.empty()) {
            Reader.SkipSecondLineEnd();
            return true;
        }
        if (line.front() == '<') {
            Reader.Rewind(lineStart);
            return true;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            Properties[line.substr(0, colon)] = line.substr(colon + 1);
        }
    }
}

// The sized transfer's count: its first line that is not empty, a text that is not a number
// counting as 0 (as the server reads it); false when the bytes end first.
bool ReadTransferSize(TClientBytesReader& Reader, size_t& Size)
{
    std::string line;
    do {
        if (!Reader.NextLine(line)) {
            return false;
        }
    } while (line.empty());
    const long long size = std::atoll(line.c_str());
    Size = size > 0 ? static_cast<size_t>(size) : 0;
    return true;
}

} // namespace

std::vector<TKsRelayMessage> ParseClientMessages(const std::string& Bytes, size_t Connection)
{
    std::vector<TKsRelayMessage> messages;
    TClientBytesReader reader(Bytes);
    std::string line;
    while (reader.NextLine(line)) {
        if (line.empty()) {
            continue;
        }
        TKsStatus status;
        TKsStackBase::ParseStatusLine(line, status);
        if (status.Kind != stQuery && status.Kind != stResponse) {
            continue;
        }
        TKsRelayMessage message;
        message.Connection = Connection;
        message.Kind = status.Kind;
        if (status.Kind == stQuery) {
            message.Command = status.Text;
            message.SessionID = status.SessionID;
        }
        const TSizedTransferQuery* sized = status.Kind == stQuery ? SizedTransferOf(message.Command) : nullptr;
        if ((sized == nullptr || sized->HasBlock) && !ReadProperties(reader, message.Properties)) {
            messages.push_back(std::move(message));
            break;
        }
        size_t rawSize = 0;
        if (sized != nullptr) {
            if (!ReadTransferSize(reader, rawSize)) {
                messages.push_back(std::move(message));
                break;
            }
        } else if (status.Kind == stResponse) {
            const auto blockSize = message.Properties.find("BlockSize");
            if (blockSize != message.Properties.end()) {
                const long long size = std::atoll(blockSize->second.c_str());
                rawSize = size > 0 ? static_cast<size_t>(size) : 0;
            }
        }
        message.Raw = reader.Raw(rawSize);
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<TKsRelayQuery> ParseClientQueries(const std::string& Bytes, size_t Connection)
{
    std::vector<TKsRelayQuery> queries;
    for (TKsRelayMessage& message : ParseClientMessages(Bytes, Connection)) {
        if (message.Kind == stQuery) {
            queries.push_back(TKsRelayQuery{message.Connection, std::move(message.Command), message.SessionID,
                                            std::move(message.Properties)});
        }
    }
    return queries;
}
