#include "ksRecordingRelay.h"

#include <sstream>

#include "ksStackBase.h"

struct TKsRecordingRelay::TRelayedConnection {
    std::unique_ptr<TKsAcceptedConnection> Client;
    std::unique_ptr<TKsClientConnection> Server;
    // Guarded by the relay's FLock: what each side sent, where the client's last marker ended
    // (npos: none yet) with the server's bytes forwarded by then, and whether the armed fault
    // stalled this connection.
    std::string FromClient;
    std::string FromServer;
    size_t MarkEnd = std::string::npos;
    size_t ServerAtMark = 0;
    size_t ServerForwarded = 0;
    bool Stalled = false;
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
            connection->Client->Shutdown();
            if (connection->Server) {
                connection->Server->Shutdown();
            }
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
        auto connection = std::make_unique<TRelayedConnection>();
        connection->Client = std::move(client);
        connection->Server = std::make_unique<TKsClientConnection>();
        try {
            connection->Server->Connect("127.0.0.1", FTargetPort);
        } catch (const std::exception&) {
            connection->Client->Close();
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
    TKsConnection& from = fromClient ? static_cast<TKsConnection&>(*Relayed.Client) : *Relayed.Server;
    TKsConnection& to = fromClient ? static_cast<TKsConnection&>(*Relayed.Server) : *Relayed.Client;
    const int readTimeout = from.ReadTimeout();
    char buffer[65536];
    std::string held; // read while the connection is stalled, forwarded when it resumes
    try {
        for (;;) {
            size_t got = 0;
            try {
                got = from.ReadSome(buffer, sizeof buffer);
            } catch (const EKsReadTimeout&) {
                // Only a stalled connection reads with a time-out, to see its resume.
            }
            std::string forward;
            bool cut = false;
            {
                std::lock_guard<std::mutex> guard(FLock);
                if (FClosing) {
                    break;
                }
                (fromClient ? Relayed.FromClient : Relayed.FromServer).append(buffer, got);
                size_t allowed = got;
                bool hitNow = false;
                if (got > 0 && !Relayed.Stalled) {
                    allowed = AllowedBeforeFault(Relayed, Side, got);
                    if (allowed < got) {
                        FHit = hitNow = true;
                        cut = FFault == TKsRelayFault::Cut;
                        Relayed.Stalled = !cut;
                        FStalled = FStalled || !cut;
                    }
                }
                if (Relayed.Stalled && !FStalled) {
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
                from.SetReadTimeout(Relayed.Stalled ? 100 : readTimeout);
            }
            if (!forward.empty()) {
                to.Write(forward.data(), forward.size());
            }
            if (cut) {
                break;
            }
        }
    } catch (const std::exception&) {
        // One side closed: the other learns it as it would without the relay.
    }
    from.Shutdown();
    to.Shutdown();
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

std::vector<TKsRelayQuery> TKsRecordingRelay::Queries()
{
    std::vector<TKsRelayQuery> queries;
    const std::vector<std::string> bytes = ClientBytes();
    for (size_t index = 0; index < bytes.size(); ++index) {
        std::vector<TKsRelayQuery> some = ParseClientQueries(bytes[index], index);
        queries.insert(queries.end(), some.begin(), some.end());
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

std::vector<TKsRelayQuery> ParseClientQueries(const std::string& Bytes, size_t Connection)
{
    std::vector<TKsRelayQuery> queries;
    std::istringstream lines(Bytes);
    std::string line;
    TKsRelayQuery* current = nullptr;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("<Query ", 0) == 0) {
            TKsStatus status;
            try {
                TKsStackBase::ParseStatusLine(line, status);
            } catch (const std::exception&) {
                current = nullptr;
                continue;
            }
            TKsRelayQuery query;
            query.Connection = Connection;
            query.Command = status.Text;
            query.SessionID = status.SessionID;
            queries.push_back(std::move(query));
            current = &queries.back();
        } else if (line.empty()) {
            current = nullptr;
        } else if (current != nullptr) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                current->Properties[line.substr(0, colon)] = line.substr(colon + 1);
            }
        }
    }
    return queries;
}
