/*
 * Runs a client connection's traffic through a chain of intercepts, and wraps that connection in a
 * socket that knows host and port. The handler owns its intercepts in one list and links them in
 * order through a second list of plain pointers, which a single TChain installed in the connection
 * walks for each buffer. Unlinking does not free an intercept, and a linked one must stay owned. A
 * socket connects through Open, which keys the cipher once the connection stands; Close wipes it.
 */
#include "ksBaseSockets.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ksInterceptCipher.h"
#include "ksText.h"

void TKsThrottleIntercept::Pause(size_t Size) const
{
    if (FBitsPerSecond <= 0 || Size == 0) {
        return;
    }
    // At most a second per buffer, so that a tiny rate cannot stall a connection for hours.
    const auto micros =
        std::min<uint64_t>(uint64_t{Size} * 8u * 1000000u / static_cast<uint64_t>(FBitsPerSecond), 1000000u);
    // At 1000000 bits per second, 1500 bytes pause for 12000 microseconds; at 8000 they would take
    // 1.5 seconds and are cut to one.
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

void TKsThrottleIntercept::Send(const uint8_t* Data, size_t Size, std::string& Wire)
{
    Wire.append(reinterpret_cast<const char*>(Data), Size);
    Pause(Size);
}

void TKsThrottleIntercept::Receive(const uint8_t* Data, size_t Size, std::string& Clear)
{
    Clear.append(reinterpret_cast<const char*>(Data), Size);
    Pause(Size);
}

// The connection's one intercept: hands each buffer through the handler's chain, outgoing
// first to last, incoming last to first.
class TKsIOHandlerBase::TChain : public TKsConnectionIntercept {
public:
    explicit TChain(const std::vector<TKsConnectionIntercept*>& Links) : FLinks(Links) {}

    void Send(const uint8_t* Data, size_t Size, std::string& Wire) override
    {
        if (FLinks.size() == 1) {
            FLinks.front()->Send(Data, Size, Wire);
            return;
        }
        std::string stage(reinterpret_cast<const char*>(Data), Size);
        for (TKsConnectionIntercept* link : FLinks) {
            std::string out;
            link->Send(reinterpret_cast<const uint8_t*>(stage.data()), stage.size(), out);
            // The output of this link becomes the input of the next, and what the last one leaves
            // is appended to the caller's string.
            stage.swap(out);
        }
        Wire += stage;
    }

    void Receive(const uint8_t* Data, size_t Size, std::string& Clear) override
    {
        if (FLinks.size() == 1) {
            FLinks.front()->Receive(Data, Size, Clear);
            return;
        }
        std::string stage(reinterpret_cast<const char*>(Data), Size);
        for (auto link = FLinks.rbegin(); link != FLinks.rend(); ++link) {
            std::string out;
            (*link)->Receive(reinterpret_cast<const uint8_t*>(stage.data()), stage.size(), out);
            stage.swap(out);
        }
        Clear += stage;
    }

private:
    // A reference to the handler's own list, so links added or removed later take effect without a
    // new TChain. The handler must outlive this object.
    const std::vector<TKsConnectionIntercept*>& FLinks;
};

TKsIOHandlerBase::TKsIOHandlerBase(const std::string& ChannelKey, int32_t BitsPerSecond)
{
    SetChannelKey(ChannelKey);
    SetThrottle(BitsPerSecond);
}

TKsIOHandlerBase::~TKsIOHandlerBase()
{
    // The base destructor could no longer reach this class's Close, so the cipher is wiped from
    // here.
    Close();
    // Drops the TChain while the list it refers to still exists; members go before the base class
    // does.
    SetIntercept(nullptr);
}

void TKsIOHandlerBase::Relink()
{
    if (FChain.empty()) {
        SetIntercept(nullptr);
    } else if (dynamic_cast<TChain*>(Intercept()) == nullptr) {
        SetIntercept(std::make_unique<TChain>(FChain));
    }
}

void TKsIOHandlerBase::AddIntercept(std::unique_ptr<TKsConnectionIntercept> Intercept)
{
    // The plain pointer must be taken first, because the move on the next line empties the
    // parameter.
    FChain.push_back(Intercept.get());
    FOwned.push_back(std::move(Intercept));
    Relink();
}

void TKsIOHandlerBase::RemoveIntercepts(bool (*Matches)(TKsConnectionIntercept*))
{
    FChain.erase(std::remove_if(FChain.begin(), FChain.end(), Matches), FChain.end());
    Relink();
}

TKsInterceptCipher* TKsIOHandlerBase::ChannelCipher() const
{
    return FChain.empty() ? nullptr : dynamic_cast<TKsInterceptCipher*>(FChain.front());
}

void TKsIOHandlerBase::SetChannelKey(const std::string& Key)
{
    // Unlinking comes first: the sweep below frees just those ciphers that the chain no longer
    // points at.
    RemoveInterceptsOfClass<TKsInterceptCipher>();
    // A socket re-keyed many times (a pooled one taken up for another server) must not pile
    // up ciphers it no longer uses.
    FOwned.erase(std::remove_if(FOwned.begin(), FOwned.end(),
                                [this](const std::unique_ptr<TKsConnectionIntercept>& I) {
                                    return dynamic_cast<TKsInterceptCipher*>(I.get()) != nullptr &&
                                           std::find(FChain.begin(), FChain.end(), I.get()) == FChain.end();
                                }),
                 FOwned.end());
    if (Key.empty()) {
        return;
    }
    auto cipher = std::make_unique<TKsInterceptCipher>(Key);
    cipher->SetEnabled(true);
    // At the head, the cipher is where ChannelCipher looks for it, and a throttler already linked
    // keeps its place behind it.
    FChain.insert(FChain.begin(), cipher.get());
    FOwned.push_back(std::move(cipher));
    Relink();
}

void TKsIOHandlerBase::SetThrottle(int32_t BitsPerSecond)
{
    if (BitsPerSecond == 0) {
        RemoveInterceptsOfClass<TKsThrottleIntercept>();
        return;
    }
    AddIntercept(std::make_unique<TKsThrottleIntercept>(BitsPerSecond));
}

void TKsIOHandlerBase::Open(const std::string& Host, uint16_t Port, int TimeoutMs)
{
    Connect(Host, Port, TimeoutMs);
    if (TKsInterceptCipher* cipher = ChannelCipher(); cipher != nullptr && cipher->IsActive()) {
        cipher->SetupKeyFromText();
    }
}

void TKsIOHandlerBase::Close()
{
    // The connection goes down first, so the cipher keeps its key for as long as bytes may still
    // pass.
    TKsClientConnection::Close();
    if (TKsInterceptCipher* cipher = ChannelCipher(); cipher != nullptr && cipher->IsActive()) {
        cipher->Burn();
    }
}

TKsBaseClientSocket::TKsBaseClientSocket(const TKsConnectionSettings* /*Settings*/, const std::string& ChannelKey)
    : FIOHandler(std::make_unique<TKsIOHandlerBase>(ChannelKey, 0))
{
}

TKsBaseClientSocket::~TKsBaseClientSocket()
{
    if (FIOHandler->Connected()) {
        FIOHandler->Close();
    }
}

void TKsBaseClientSocket::Connect(int TimeoutMs)
{
    // Checked before the cast to 16 bits, which would turn 70000 into port 4464. A port that was
    // not set is 0 and is refused here too.
    if (FPort <= 0 || FPort > 65535) {
        throw EKsNetworkError(Format("Invalid port %d for host %s", FPort, FHost));
    }
    FIOHandler->Open(FHost, static_cast<uint16_t>(FPort), TimeoutMs);
}

void TKsBaseClientSocket::Disconnect()
{
    FIOHandler->Close();
}

bool TKsBaseClientSocket::Connected()
{
    return FIOHandler->CheckConnected();
}

bool TKsBaseClientSocket::EnsureConnected()
{
    // Connected has already closed a connection that the peer dropped, so Connect starts from a
    // closed handler.
    if (!Connected()) {
        Connect();
    }
    return true;
}

void TKsBaseClientSocket::DisconnectIfConnected()
{
    if (Connected()) {
        Disconnect();
    }
}
