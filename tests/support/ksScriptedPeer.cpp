/*
 * Runs a scripted server on real loopback sockets: one thread accepts, and one more per connection
 * reads each request, records it and writes back what the responder returns. FLock covers the
 * shared lists, and the intercept takes it on every receive, so it must not be held while reading
 * from a connection. Once the accept thread runs, the listener is its own; tests steer it through
 * atomic flags that the loop polls. Connection entries stay until the destructor, which stops
 * accepting before it shuts the sockets and joins their threads.
 */
#include "ksScriptedPeer.h"

#include <chrono>
#include <stdexcept>

#include "ksInterceptCipher.h"
#include "ksPolling.h"
#include "ksText.h"

namespace {

constexpr char kMessageEnd[] = "\r\n\r\n";

// Keeps a copy of the bytes the reader gets, behind the channel cipher when there is one.
class TRecordingIntercept : public TKsConnectionIntercept {
public:
    TRecordingIntercept(const std::string& ChannelKey, std::mutex& Lock, std::string& Record)
        : FLock(Lock), FRecord(Record)
    {
        if (!ChannelKey.empty()) {
            FCipher = std::make_unique<TKsInterceptCipher>(ChannelKey);
        }
    }

    void Send(const uint8_t* Data, size_t Size, std::string& Wire) override
    {
        if (FCipher) {
            FCipher->Send(Data, Size, Wire);
        } else {
            Wire.append(reinterpret_cast<const char*>(Data), Size);
        }
    }

    // Deciphers before taking the lock, then records the same clear bytes it hands to the reader.
    // Serve relies on the two being equally long to find where a request begins.
    void Receive(const uint8_t* Data, size_t Size, std::string& Clear) override
    {
        std::string clear;
        if (FCipher) {
            FCipher->Receive(Data, Size, clear);
        } else {
            clear.assign(reinterpret_cast<const char*>(Data), Size);
        }
        {
            std::lock_guard guard(FLock);
            FRecord += clear;
        }
        Clear += clear;
    }

private:
    std::unique_ptr<TKsInterceptCipher> FCipher;
    std::mutex& FLock;
    std::string& FRecord;
};

} // namespace

// Held by unique_ptr in FConnections, so its address survives growth of the vector: the intercept
// and the Serve thread both keep references into it.
struct TKsScriptedPeer::TPeerConnection {
    size_t Index = 0;
    std::unique_ptr<TKsAcceptedConnection> Connection;
    std::string Received; // guarded by the peer's lock
    std::thread Thread;
};

TKsPeerReply TKsPeerReply::Ok()
{
    return Notification(100, "OK");
}

TKsPeerReply TKsPeerReply::Notification(int32_t Code, const std::string& Text)
{
    return {Format("<Notification %d %s>\n", Code, Text) + kMessageEnd, false};
}

TKsPeerReply TKsPeerReply::Error(int32_t Code, const std::string& Text)
{
    return {Format("<Error %d %s>\n", Code, Text) + kMessageEnd, false};
}

// A part named A with the value 1 becomes the line "A:1". Nothing is escaped, so a line break
// inside a value would start another line.
TKsPeerReply TKsPeerReply::Response(const std::vector<TKsMessagePart>& Parts)
{
    std::string bytes = "<Response>\n";
    for (const TKsMessagePart& part : Parts) {
        bytes += part.Name + ":" + part.Value + "\n";
    }
    return {bytes + kMessageEnd, false};
}

// Serve skips the write when Bytes is empty and then leaves its loop on CloseAfter.
TKsPeerReply TKsPeerReply::Close()
{
    return {"", true};
}

TKsPeerReply TKsPeerReply::Raw(const std::string& Bytes)
{
    return {Bytes, false};
}

TKsScriptedPeer::TKsScriptedPeer(TResponder Responder, const std::string& ChannelKey)
    : FResponder(std::move(Responder)), FChannelKey(ChannelKey)
{
    // Port 0 lets the system choose; FPort keeps the choice so that AcceptLoop can reopen the same
    // port later.
    FListener = std::make_unique<TKsListener>("127.0.0.1", 0);
    FPort = FListener->Port();
    FListening = true;
    FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TKsScriptedPeer::~TKsScriptedPeer()
{
    FStop = true;
    // Joined first, so that no connection can be added after the swap below.
    if (FAcceptThread.joinable()) {
        FAcceptThread.join();
    }
    std::vector<std::unique_ptr<TPeerConnection>> connections;
    {
        std::lock_guard guard(FLock);
        for (auto& connection : FConnections) {
            connection->Connection->Shutdown();
        }
        connections.swap(FConnections);
    }
    // Joined without FLock, which a Serve thread may still need before it can end. The shutdown
    // above comes first because FStop alone does not wake a thread waiting in a read.
    for (auto& connection : connections) {
        if (connection->Thread.joinable()) {
            connection->Thread.join();
        }
    }
}

void TKsScriptedPeer::AcceptLoop()
{
    while (!FStop.load()) {
        if (FRefusing.load() && FListener) {
            FListener.reset();
            FListening = false;
        } else if (!FRefusing.load() && !FListener) {
            try {
                FListener = std::make_unique<TKsListener>("127.0.0.1", FPort);
                FListening = true;
            } catch (const EKsNetworkError&) {
                // The port could not be taken again yet: FListening stays false, so SetRefusing
                // keeps waiting, and the next round retries.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
        }
        if (!FListener) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // A short wait, so that FStop and FRefusing are looked at again even when no client comes.
        std::unique_ptr<TKsAcceptedConnection> accepted = FListener->Accept(20);
        if (!accepted) {
            continue;
        }
        std::lock_guard guard(FLock);
        auto connection = std::make_unique<TPeerConnection>();
        // Entries are not erased while the loop runs, so the index stays the position in
        // ReceivedBytes: the third client has index 2.
        connection->Index = FConnections.size();
        connection->Connection = std::move(accepted);
        connection->Connection->SetIntercept(
            std::make_unique<TRecordingIntercept>(FChannelKey, FLock, connection->Received));
        TPeerConnection* raw = connection.get();
        FConnections.push_back(std::move(connection));
        ++FAccepted;
        ++FOpen;
        // Started under FLock, which Serve takes before its first read, so the thread member is
        // assigned before any request is handled.
        raw->Thread = std::thread([this, raw] { Serve(*raw); });
    }
    FListener.reset();
}

void TKsScriptedPeer::Serve(TPeerConnection& Connection)
{
    TKsConnection& handler = *Connection.Connection;
    try {
        while (!FStop.load()) {
            size_t before = 0;
            {
                std::lock_guard guard(FLock);
                // Received includes bytes read ahead but not yet consumed, so they are taken off:
                // 120 received with 20 buffered puts the start of this request at 100.
                before = Connection.Received.size() - handler.BufferedBytes();
            }
            TKsPeerRequest request;
            request.Connection = Connection.Index;
            TKsStackBase::ReadNextStatusLine(handler, request.StatusLine, request.Status);
            bool bare = false;
            bool payload = false;
            {
                std::lock_guard guard(FLock);
                bare = FBareCommands.count(request.Status.Text) > 0;
                payload = FPayloadCommands.count(request.Status.Text) > 0;
            }
            if (!bare) {
                TKsStackBase::ReadPropertyBlock(handler, request.Message);
            }
            if (payload) {
                std::string line;
                do {
                    line = TKsStackBase::ReadLine(handler);
                } while (line.empty());
                const int64_t size = std::stoll(line);
                // The limit is 268435456 bytes (256 MiB), checked before the resize so that a bad
                // size ends the connection instead of claiming the memory. A line without a number
                // ends it too, as stoll throws.
                if (size < 0 || size > (int64_t{256} << 20)) {
                    throw std::runtime_error("payload size out of range");
                }
                request.Payload.resize(static_cast<size_t>(size));
                handler.ReadBytes(request.Payload.data(), request.Payload.size());
            }
            {
                std::lock_guard guard(FLock);
                const size_t after = Connection.Received.size() - handler.BufferedBytes();
                request.Raw = Connection.Received.substr(before, after - before);
                // Recorded before the responder runs, so a test that has its reply also finds the
                // request in Requests().
                FRequests.push_back(request);
            }
            // Called without FLock, so a responder may itself call Requests() or ReceivedBytes().
            const TKsPeerReply reply = FResponder(request);
            if (!reply.Bytes.empty()) {
                handler.Write(reply.Bytes);
            }
            if (reply.CloseAfter) {
                break;
            }
        }
    } catch (const std::exception&) {
        // The client went, or sent what cannot be read: the connection ends.
    }
    handler.Shutdown();
    --FOpen;
}

std::vector<std::string> TKsScriptedPeer::ReceivedBytes()
{
    std::lock_guard guard(FLock);
    std::vector<std::string> received;
    for (const auto& connection : FConnections) {
        received.push_back(connection->Received);
    }
    return received;
}

std::vector<TKsPeerRequest> TKsScriptedPeer::Requests()
{
    std::lock_guard guard(FLock);
    return FRequests;
}

void TKsScriptedPeer::SetBareCommands(std::set<std::string> Commands)
{
    std::lock_guard guard(FLock);
    FBareCommands = std::move(Commands);
}

void TKsScriptedPeer::SetPayloadCommands(std::set<std::string> Commands)
{
    std::lock_guard guard(FLock);
    FPayloadCommands = std::move(Commands);
}

// The entries stay for ReceivedBytes. Each Serve thread ends by itself and lowers FOpen, so
// OpenCount may drop only after this returns.
void TKsScriptedPeer::CloseConnections()
{
    std::lock_guard guard(FLock);
    for (auto& connection : FConnections) {
        connection->Connection->Shutdown();
    }
}

// Affects new connects only; connections already accepted go on being served.
void TKsScriptedPeer::SetRefusing(bool Refusing)
{
    FRefusing = Refusing;
    WaitUntil([&] { return FListening.load() != Refusing; }, std::chrono::seconds(5));
}
