#pragma once
// The server's listening socket. Unlike the shared listener it keeps every accepted socket
// alive with TCP keep-alive before handing it over as a connection, so that a client that
// vanished without closing is found out even while its connection waits for its next query
// without a time-out; and it tells who owns the peer socket of a loopback connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ksConnection.h"

class TKsServerSocket {
public:
    // Address "" or "0.0.0.0" listens on every address; port 0 lets the system choose.
    // EKsNetworkError naming the address and port when the socket cannot listen.
    TKsServerSocket(const std::string& Address, uint16_t Port, int Backlog = 128);
    ~TKsServerSocket();
    TKsServerSocket(const TKsServerSocket&) = delete;
    TKsServerSocket& operator=(const TKsServerSocket&) = delete;

    uint16_t Port() const { return FPort; }
    // The next connection (SO_KEEPALIVE, TCP_NODELAY), or nullptr when none came within
    // TimeoutMs or the socket was shut down.
    std::unique_ptr<TKsAcceptedConnection> Accept(int TimeoutMs);
    // Stops listening; a blocked Accept returns nullptr. Safe from any thread.
    void Shutdown();

private:
    std::atomic<int> FHandle{-1};
    uint16_t FPort = 0;
};

// The owner (user id) of the client socket of an IPv4 loopback connection, found by the
// client's address and port and this side's address and port. False when the socket is not
// found, or no process holds it any more (the kernel lists such a socket as root's). The kernel is asked for this one
// socket through sock_diag (NETLINK_SOCK_DIAG), which costs the same however many sockets the host has. Only when the
// kernel refuses that (no sock_diag, no TCP diagnostics, a sandbox denying netlink) is the system's table of TCP
// sockets (/proc/net/tcp) read instead. Safe from any thread; takes no lock.
bool FindLoopbackPeerOwner(const std::string& PeerAddress, uint16_t PeerPort, const std::string& LocalAddress,
                           uint16_t LocalPort, uint32_t& Uid);
// The same search over a table text in the form of /proc/net/tcp.
bool FindSocketOwnerInTable(const std::string& Table, const std::string& PeerAddress, uint16_t PeerPort,
                            const std::string& LocalAddress, uint16_t LocalPort, uint32_t& Uid);
// How many times this process fell back to reading /proc/net/tcp (tests and diagnostics).
uint64_t LoopbackPeerOwnerTableReads();

// Whether a peer address (in the form the connections give it) is one of this machine's
// loopback addresses: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6. A connection from
// such an address was opened on the server's own machine (or through a tunnel ending there).
bool KsIsLoopbackAddress(const std::string& Address);
