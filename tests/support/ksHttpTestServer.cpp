/*
 * Serves canned HTTP replies from a background thread. Run takes one connection at a time, reads
 * the request line, skips the headers, counts the path and sends the matching reply. Tests fill
 * the replies and read the counters from their own threads, with FLock guarding both maps.
 */
#include "ksHttpTestServer.h"

#include <algorithm>

#include "ksConnection.h"

namespace {

// A client that stops talking mid-request does not hold the server longer than this.
constexpr int kReadTimeoutMs = 10000;

} // namespace

TKsHttpTestServer::TKsHttpTestServer() : FListener(std::make_unique<TKsListener>("127.0.0.1", 0))
{
    FThread = std::thread([this] { Run(); });
}

TKsHttpTestServer::~TKsHttpTestServer()
{
    // The flag has to be set before Shutdown wakes the thread out of its unlimited Accept;
    // otherwise Run could find it still false and wait again.
    FStopping = true;
    FListener->Shutdown();
    FThread.join();
}

uint16_t TKsHttpTestServer::Port() const
{
    return FListener->Port();
}

std::string TKsHttpTestServer::Url(const std::string& Path) const
{
    return "http://127.0.0.1:" + std::to_string(Port()) + Path;
}

void TKsHttpTestServer::Serve(const std::string& Path, TKsHttpReply Reply)
{
    const std::lock_guard<std::mutex> guard(FLock);
    FReplies[Path] = std::move(Reply);
}

int TKsHttpTestServer::Requests(const std::string& Path) const
{
    const std::lock_guard<std::mutex> guard(FLock);
    const auto found = FRequests.find(Path);
    return found != FRequests.end() ? found->second : 0;
}

void TKsHttpTestServer::Run()
{
    while (!FStopping) {
        // Null also when a client gave up before it was taken.
        std::unique_ptr<TKsAcceptedConnection> connection = FListener->Accept(kKsInfiniteTimeout);
        if (!connection) {
            continue;
        }
        try {
            connection->SetReadTimeout(kReadTimeoutMs);
            const std::string request = connection->ReadLn();
            // Skips the headers up to the empty line that ends them; a request body is not read.
            while (!connection->ReadLn().empty()) {
            }
            // For "GET /a HTTP/1.1" first is 3 and second is 6, so the path is substr(4, 2), "/a".
            // A line without two spaces gives an empty path.
            const size_t first = request.find(' ');
            const size_t second = first == std::string::npos ? std::string::npos : request.find(' ', first + 1);
            const std::string path = second == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
            TKsHttpReply reply;
            bool found = false;
            {
                const std::lock_guard<std::mutex> guard(FLock);
                // Counted before the answer is chosen, so paths answered with 404 count too.
                ++FRequests[path];
                const auto served = FReplies.find(path);
                found = request.rfind("GET ", 0) == 0 && served != FReplies.end();
                if (found) {
                    // Copied so that the slow writes and the AfterPiece callback run without the
                    // lock; a callback may therefore call Serve or Requests.
                    reply = served->second;
                }
            }
            if (!found) {
                connection->Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                continue;
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
            if (reply.AnnounceLength) {
                head += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
            }
            connection->Write(head + "\r\n");
            // Zero pieces would otherwise divide by zero below.
            const size_t pieces = std::max<size_t>(reply.Pieces, 1);
            size_t sent = 0;
            for (size_t piece = 1; piece <= pieces; ++piece) {
                // Taking each end from the full size loses no bytes to rounding: 10 bytes in 3
                // pieces end at 3, 6 and 10.
                const size_t end = reply.Body.size() * piece / pieces;
                connection->Write(reply.Body.data() + sent, end - sent);
                sent = end;
                if (piece < pieces && reply.AfterPiece) {
                    reply.AfterPiece(sent);
                }
            }
        } catch (const std::exception&) {
            // The client went away or stalled: on to the next one.
        }
    }
}
