#include "ksServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ksText.h"

namespace {

[[noreturn]] void RaiseListenError(const std::string& Address, uint16_t Port, const char* Operation, int Error)
{
    throw EKsNetworkError(Format("Cannot listen on %s:%d (%s: %s).", Address, Port, Operation, std::strerror(Error)));
}

// The address of a /proc/net/tcp column ("0100007F:1F90") as a dotted address and port.
bool ParseTableAddress(const std::string& Text, std::string& Address, uint16_t& Port)
{
    const size_t colon = Text.find(':');
    if (colon != 8 || Text.size() < 10) {
        return false;
    }
    uint32_t raw = 0;
    uint32_t port = 0;
    try {
        raw = static_cast<uint32_t>(std::stoul(Text.substr(0, colon), nullptr, 16));
        port = static_cast<uint32_t>(std::stoul(Text.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return false;
    }
    // The table prints the address as the host's integer of the bytes in network order.
    in_addr address{};
    address.s_addr = raw;
    char buffer[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer) == nullptr || port > 0xFFFF) {
        return false;
    }
    Address = buffer;
    Port = static_cast<uint16_t>(port);
    return true;
}

} // namespace

TKsServerSocket::TKsServerSocket(const std::string& Address, uint16_t Port, int Backlog)
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        RaiseListenError(Address, Port, "socket", errno);
    }
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(Port);
    if (Address.empty() || Address == "0.0.0.0") {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, Address.c_str(), &local.sin_addr) != 1) {
        ::close(handle);
        RaiseListenError(Address, Port, "address", EINVAL);
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(handle);
        RaiseListenError(Address, Port, "bind", error);
    }
    if (::listen(handle, Backlog) != 0) {
        const int error = errno;
        ::close(handle);
        RaiseListenError(Address, Port, "listen", error);
    }
    socklen_t length = sizeof local;
    ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
    FPort = ntohs(local.sin_port);
    FHandle.store(handle);
}

TKsServerSocket::~TKsServerSocket()
{
    const int handle = FHandle.exchange(-1);
    if (handle >= 0) {
        ::close(handle);
    }
}

std::unique_ptr<TKsAcceptedConnection> TKsServerSocket::Accept(int TimeoutMs)
{
    const int handle = FHandle.load();
    if (handle < 0) {
        return nullptr;
    }
    pollfd waiting{handle, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, TimeoutMs);
    if (ready <= 0 || (waiting.revents & POLLIN) == 0) {
        return nullptr;
    }
    int accepted = -1;
    do {
        accepted = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        return nullptr;
    }
    const int on = 1;
    ::setsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return std::make_unique<TKsAcceptedConnection>(accepted);
}

void TKsServerSocket::Shutdown()
{
    const int handle = FHandle.load();
    if (handle >= 0) {
        ::shutdown(handle, SHUT_RDWR);
    }
}

bool FindSocketOwnerInTable(const std::string& Table, const std::string& PeerAddress, uint16_t PeerPort,
                            const std::string& LocalAddress, uint16_t LocalPort, uint32_t& Uid)
{
    std::istringstream lines(Table);
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        std::istringstream columns(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(columns >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        std::string localAddress, remoteAddress;
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        // The client's socket: its local end is our peer, its remote end is us.
        if (!ParseTableAddress(local, localAddress, localPort) ||
            !ParseTableAddress(remote, remoteAddress, remotePort)) {
            continue;
        }
        if (localAddress == PeerAddress && localPort == PeerPort && remoteAddress == LocalAddress &&
            remotePort == LocalPort) {
            int64_t value = 0;
            if (!TryStrToInt64(uid, value) || value < 0 || value > 0xFFFFFFFFll) {
                return false;
            }
            Uid = static_cast<uint32_t>(value);
            return true;
        }
    }
    return false;
}

bool FindLoopbackPeerOwner(const std::string& PeerAddress, uint16_t PeerPort, const std::string& LocalAddress,
                           uint16_t LocalPort, uint32_t& Uid)
{
    std::ifstream file("/proc/net/tcp");
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return FindSocketOwnerInTable(text.str(), PeerAddress, PeerPort, LocalAddress, LocalPort, Uid);
}
