#include "ksRecordingRelay.h"

#include <sstream>

#include "ksStackBase.h"

struct TKsRecordingRelay::TRelayedConnection {
    std::unique_ptr<TKsAcceptedConnection> Client;
    std::unique_ptr<TKsClientConnection> Server;
    std::string FromClient; // guarded by the relay's FLock
    std::string FromServer; // guarded by the relay's FLock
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
        relayed.Upstream =
            std::thread([this, &relayed] { Pump(*relayed.Client, *relayed.Server, relayed.FromClient); });
        relayed.Downstream =
            std::thread([this, &relayed] { Pump(*relayed.Server, *relayed.Client, relayed.FromServer); });
    }
}

void TKsRecordingRelay::Pump(TKsConnection& From, TKsConnection& To, std::string& Record)
{
    char buffer[65536];
    try {
        for (;;) {
            const size_t got = From.ReadSome(buffer, sizeof buffer);
            {
                std::lock_guard<std::mutex> guard(FLock);
                Record.append(buffer, got);
            }
            To.Write(buffer, got);
        }
    } catch (const std::exception&) {
        // One side closed: the other learns it as it would without the relay.
    }
    From.Shutdown();
    To.Shutdown();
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
