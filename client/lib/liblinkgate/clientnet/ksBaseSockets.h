#pragma once
// The client sockets of the gateway library and of the backup kernel: a TCP client
// connection whose IO handler turns Nagle's algorithm off and chains the channel cipher (and,
// on request, a throttler) into the connection, so that every byte sent and received passes
// through them.
//
// TKsIOHandlerBase is the connection the message layer reads and writes (TKsStackBase takes
// it as its Handler); TKsBaseClientSocket owns one and knows the host and port to reach.
// A socket is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ksConnection.h"
#include "linkgate.h"

// How long one connect attempt waits before it gives up (the system's own limit can reach
// two minutes).
inline constexpr int kKsConnectTimeoutMs = 15000;

// Limits the traffic of a connection to a rate in bits per second by pausing after each
// buffer, both ways.
class TKsThrottleIntercept : public TKsConnectionIntercept {
public:
    explicit TKsThrottleIntercept(int32_t BitsPerSecond) : FBitsPerSecond(BitsPerSecond) {}
    int32_t BitsPerSecond() const { return FBitsPerSecond; }

    void Send(const uint8_t* Data, size_t Size, std::string& Wire) override;
    void Receive(const uint8_t* Data, size_t Size, std::string& Clear) override;

private:
    void Pause(size_t Size) const;
    const int32_t FBitsPerSecond;
};

class TKsIOHandlerBase : public TKsClientConnection {
public:
    // Nagle is off on every connection (TKsConnection sets TCP_NODELAY); then
    // SetChannelKey(ChannelKey) and SetThrottle(BitsPerSecond), so the cipher, when there is
    // one, comes first in the chain.
    TKsIOHandlerBase(const std::string& ChannelKey, int32_t BitsPerSecond);
    ~TKsIOHandlerBase() override;

    // An empty Key leaves no channel cipher in the chain; another key replaces the cipher
    // there by one for Key, enabled, at the head of the chain. Before the first byte travels.
    void SetChannelKey(const std::string& Key);
    // 0 leaves no throttler in the chain; another rate appends a throttler of that rate.
    void SetThrottle(int32_t BitsPerSecond);
    // Takes the intercept and links it behind the last one of the chain.
    void AddIntercept(std::unique_ptr<TKsConnectionIntercept> Intercept);
    // Unlinks every intercept of class T (or derived from it). They stay owned by the handler
    // until it goes.
    template <typename T>
    void RemoveInterceptsOfClass()
    {
        RemoveIntercepts([](TKsConnectionIntercept* I) { return dynamic_cast<T*>(I) != nullptr; });
    }
    // The chain, first to last: outgoing bytes pass it in this order, incoming ones in the
    // reverse order.
    const std::vector<TKsConnectionIntercept*>& InterceptChain() const { return FChain; }
    // The channel cipher when it heads the chain, else nullptr.
    class TKsInterceptCipher* ChannelCipher() const;

    // Connects (one attempt over every address of the name, each within TimeoutMs); then an
    // active channel cipher at the head of the chain is keyed afresh, so that every
    // connection starts the cipher where the server's new connection starts it.
    void Open(const std::string& Host, uint16_t Port, int TimeoutMs);
    // Closes the connection; then an active channel cipher at the head of the chain is wiped.
    void Close() override;

private:
    class TChain;
    void RemoveIntercepts(bool (*Matches)(TKsConnectionIntercept*));
    // Points the connection at the chain, or at nothing when the chain is empty.
    void Relink();

    std::vector<std::unique_ptr<TKsConnectionIntercept>> FOwned;
    std::vector<TKsConnectionIntercept*> FChain; // linked, first to last; each one in FOwned
};

class TKsBaseClientSocket {
public:
    // Settings is accepted and not read here: the creator sets host and port itself.
    TKsBaseClientSocket(const TKsConnectionSettings* Settings, const std::string& ChannelKey);
    // Disconnects when connected.
    virtual ~TKsBaseClientSocket();
    TKsBaseClientSocket(const TKsBaseClientSocket&) = delete;
    TKsBaseClientSocket& operator=(const TKsBaseClientSocket&) = delete;

    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& Host) { FHost = Host; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t Port) { FPort = Port; }

    // Opens the handler's connection to Host and Port; EKsNetworkError when it fails (a port
    // outside 1..65535 included).
    void Connect(int TimeoutMs = kKsConnectTimeoutMs);
    void Disconnect();
    // Open, and the peer has not closed it (tested without blocking; a connection the peer
    // closed is closed here and counts as not connected).
    bool Connected();
    // True at once when Connected, else Connect (EKsNetworkError when that fails) and true.
    bool EnsureConnected();
    // Disconnect when Connected.
    void DisconnectIfConnected();

    TKsIOHandlerBase& IOHandler() { return *FIOHandler; }

private:
    std::unique_ptr<TKsIOHandlerBase> FIOHandler;
    std::string FHost;
    int32_t FPort = 0;
};

// The text of a fixed character array: up to its first NUL, or all of it.
template <size_t N>
std::string KsFixedText(const char (&Array)[N])
{
    size_t length = 0;
    while (length < N && Array[length] != '\0') {
        ++length;
    }
    return std::string(Array, length);
}
