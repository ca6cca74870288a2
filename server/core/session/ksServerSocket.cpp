/*
 * Opens an IPv4 TCP listening socket, waits on it with a time-out for connections, and finds which
 * user id owns the client end of a local connection. The owner lookup asks the kernel over netlink
 * first and parses the text of /proc/net/tcp only when that gives no usable answer. Both ways look
 * for the client's own socket, so the peer address and port stand on its local side. Two
 * process-wide atomics carry state between lookups: whether netlink has ever found a socket, and
 * how often the table was needed. The listening descriptor stays open from the constructor to the
 * destructor; shutting down only wakes a waiting accept.
 */
#include "ksServerSocket.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    // An IPv4 address is exactly eight hex digits, so the colon stands at index 8 and the shortest
    // text accepted has one port digit, ten characters in all. The 32 digits of an IPv6 address
    // fail here.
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

// Found and NotFound are final answers; Refused means netlink settled nothing, and sends the
// caller on to the table.
enum class TKsDiagAnswer { Found, NotFound, Refused };

// Set once the kernel has found a socket through sock_diag: from then on its "no such
// socket" is believed. Before that the same answer may mean the TCP diagnostics are missing.
std::atomic<bool> GDiagAnswered{false};
std::atomic<uint64_t> GTableReads{0};

// Closes the netlink socket on every way out.
struct TKsNetlinkHandle {
    int Handle = -1;
    ~TKsNetlinkHandle()
    {
        if (Handle >= 0) {
            ::close(Handle);
        }
    }
};

// Asks the kernel for the one TCP socket whose own end is Peer and whose remote end is Local
// (the client's socket of the connection) and takes its owner.
TKsDiagAnswer AskSocketOwner(const std::string& PeerAddress, uint16_t PeerPort, const std::string& LocalAddress,
                             uint16_t LocalPort, uint32_t& Uid)
{
    in_addr peer{};
    in_addr local{};
    // Text that is not a dotted IPv4 address ends as NotFound, not Refused, so the table is not
    // read for it.
    if (::inet_pton(AF_INET, PeerAddress.c_str(), &peer) != 1 ||
        ::inet_pton(AF_INET, LocalAddress.c_str(), &local) != 1) {
        return TKsDiagAnswer::NotFound;
    }
    TKsNetlinkHandle netlink;
    netlink.Handle = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink.Handle < 0) {
        return TKsDiagAnswer::Refused;
    }
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } query{};
    query.Header.nlmsg_len = sizeof query;
    query.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.Header.nlmsg_flags = NLM_F_REQUEST;
    query.Request.sdiag_family = AF_INET;
    query.Request.sdiag_protocol = IPPROTO_TCP;
    query.Request.idiag_states = ~0u;
    // Source and destination are seen from the client's socket: its source is the peer's port and
    // its destination is ours. Ports and addresses go in network byte order.
    query.Request.id.idiag_sport = htons(PeerPort);
    query.Request.id.idiag_dport = htons(LocalPort);
    query.Request.id.idiag_src[0] = peer.s_addr;
    query.Request.id.idiag_dst[0] = local.s_addr;
    // No cookie is known for the socket, so this value tells the kernel to match by addresses and
    // ports alone.
    query.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(netlink.Handle, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof query)) {
        return TKsDiagAnswer::Refused;
    }
    // The kernel answers within the send: one socket record, or an error message.
    alignas(nlmsghdr) char reply[1024];
    ssize_t received = 0;
    do {
        received = ::recv(netlink.Handle, reply, sizeof reply, 0);
    } while (received < 0 && errno == EINTR);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return TKsDiagAnswer::Refused;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // Checks that the length the message claims fits in the bytes received, before anything behind
    // the header is read.
    if (!NLMSG_OK(header, static_cast<uint32_t>(received))) {
        return TKsDiagAnswer::Refused;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return TKsDiagAnswer::Refused;
        }
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // With GDiagAnswered still false, even -ENOENT becomes Refused, so a first lookup that
        // misses is repeated on the table.
        return error->error == -ENOENT && GDiagAnswered.load() ? TKsDiagAnswer::NotFound : TKsDiagAnswer::Refused;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return TKsDiagAnswer::Refused;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Set before the inode test: a record without an owner still proves that the diagnostics work.
    GDiagAnswered.store(true);
    // No inode: no process holds the socket any more (closed, waiting out its last packets),
    // and the kernel reports such a socket as root's. Its closed client proves nothing.
    if (found->idiag_inode == 0) {
        return TKsDiagAnswer::NotFound;
    }
    Uid = found->idiag_uid;
    return TKsDiagAnswer::Found;
}

} // namespace

TKsServerSocket::TKsServerSocket(const std::string& Address, uint16_t Port, int Backlog)
{
    // The descriptor is kept in a local until everything has succeeded. A constructor that throws
    // runs no destructor, so each later failure closes it before raising.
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
        // inet_pton does not set errno for malformed text, so the error is named here.
        RaiseListenError(Address, Port, "address", EINVAL);
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Saved first, because close may overwrite errno.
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
    // Read back from the socket, so that a requested port 0 ends as the port the system chose.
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
    // A time-out, an interrupted poll and a wake-up without a connection all return nullptr, so
    // the caller can't tell them apart by the result. A negative TimeoutMs waits without limit.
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

// Shuts the socket down but leaves the descriptor open, so its number can't be reused for another
// file while a thread is still polling it in Accept. Closing is left to the destructor.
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
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The titles name more columns than a row has words: the two queue sizes share one word,
        // as do the timer and its expiry. That makes the user id the eighth word and the inode the
        // tenth. A shorter row is skipped.
        if (!(columns >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode)) {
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
        // Addresses are compared as text, so the caller's must be spelled as inet_ntop writes
        // them, such as 127.0.0.1. The first matching row decides, even when it gives no owner.
        if (localAddress == PeerAddress && localPort == PeerPort && remoteAddress == LocalAddress &&
            remotePort == LocalPort) {
            int64_t value = 0;
            // A socket no process holds (inode 0) is listed as root's: it proves nothing.
            if (inode == "0" || !TryStrToInt64(uid, value) || value < 0 || value > 0xFFFFFFFFll) {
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
    switch (AskSocketOwner(PeerAddress, PeerPort, LocalAddress, LocalPort, Uid)) {
    case TKsDiagAnswer::Found:
        return true;
    case TKsDiagAnswer::NotFound:
        return false;
    case TKsDiagAnswer::Refused:
        break;
    }
    // Counted before the file is opened, so a table that can't be read counts too.
    GTableReads.fetch_add(1);
    std::ifstream file("/proc/net/tcp");
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return FindSocketOwnerInTable(text.str(), PeerAddress, PeerPort, LocalAddress, LocalPort, Uid);
}

uint64_t LoopbackPeerOwnerTableReads()
{
    return GTableReads.load();
}

bool KsIsLoopbackAddress(const std::string& Address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, Address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, Address.c_str(), &v6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}
