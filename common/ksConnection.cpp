/*
 * Runs TCP sockets for line-based and byte-exact exchanges: opens them from either side, reads
 * through one input buffer, writes in full and turns socket failures into exceptions. Both ways of
 * opening end in Attach, which sets the socket options and then publishes the descriptor in
 * FHandle; Close takes it out again. ReadLn and ReadBytes draw on FInput and call FillInput when
 * it runs short, which gets its bytes from Receive and passes them through the intercept if one is
 * attached. A write goes through the hold buffer, the intercept and the socket, in that order.
 * FInput, FInputStart and FLineScanned must change together, since each reader goes on where the
 * last one stopped.
 */
#include "ksConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "ksScopeExit.h"
#include "ksText.h"

namespace {

// FillInput keeps a buffer of this size on the stack, so a larger value costs every reading thread
// that much more stack.
constexpr size_t kReadChunk = 64 * 1024;

std::string SocketErrorText(const char* Operation, int Error)
{
    return Format("Socket error # %d (%s): %s", Error, Operation, std::strerror(Error));
}

void SetNoDelay(int Handle)
{
    const int on = 1;
    ::setsockopt(Handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Address and Port are written only on success; a closed handle (-1) or a family other than IPv4
// and IPv6 gives false.
bool AddressOf(int Handle, bool Peer, std::string& Address, uint16_t& Port)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (Handle < 0 || (Peer ? ::getpeername(Handle, address, &length) : ::getsockname(Handle, address, &length)) != 0) {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        Port = ntohs(v4->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        Port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    Address = text;
    return true;
}

// poll() for one event, retried on EINTR with the time left; false on time-out.
bool WaitFor(int Handle, short Events, int TimeoutMs)
{
    // The deadline is fixed once, so repeated signals cannot stretch the wait. It goes unused when
    // TimeoutMs is negative: wait then stays negative, which poll takes as no limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    for (;;) {
        int wait = TimeoutMs;
        if (TimeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd descriptor{Handle, Events, 0};
        const int ready = ::poll(&descriptor, 1, wait);
        // An error or hang-up on the socket also counts as ready. The caller's next socket call
        // then reports what happened.
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            throw EKsNetworkError(SocketErrorText("poll", errno));
        }
    }
}

} // namespace

TKsConnection::~TKsConnection()
{
    // Inside a destructor the call reaches this class's own Close, not an override in a subclass,
    // whose part is already destroyed.
    Close();
}

void TKsConnection::Attach(int Handle)
{
    Close();
    // The options are set before FHandle is stored, so another thread never sees a descriptor that
    // is still being prepared.
    SetNoDelay(Handle);
    ApplyKeepAlive(Handle);
    FHandle = Handle;
}

bool TKsConnection::SetKeepAlive(int IdleSeconds, int IntervalSeconds, int Count)
{
    FKeepAliveIdle = IdleSeconds;
    FKeepAliveInterval = IntervalSeconds;
    FKeepAliveCount = Count;
    const int handle = FHandle.load();
    // With no socket open there is nothing to refuse; the stored values wait for the next Attach.
    return handle < 0 || ApplyKeepAlive(handle);
}

bool TKsConnection::ApplyKeepAlive(int Handle) const
{
    // Without an idle time the socket's options stay untouched, and that counts as success.
    if (FKeepAliveIdle <= 0) {
        return true;
    }
    const int on = 1;
    // The chain stops at the first option the system refuses; those set before it stay in force.
    return ::setsockopt(Handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(Handle, IPPROTO_TCP, TCP_KEEPIDLE, &FKeepAliveIdle, sizeof FKeepAliveIdle) == 0 &&
           ::setsockopt(Handle, IPPROTO_TCP, TCP_KEEPINTVL, &FKeepAliveInterval, sizeof FKeepAliveInterval) == 0 &&
           ::setsockopt(Handle, IPPROTO_TCP, TCP_KEEPCNT, &FKeepAliveCount, sizeof FKeepAliveCount) == 0;
}

void TKsConnection::Close()
{
    TKsMutexLock lock(FCloseLock);
    // The exchange hands the descriptor to one caller only, so a second Close finds -1 and does
    // nothing. Closing a number twice could hit a descriptor the system has since given to
    // something else.
    const int handle = FHandle.exchange(-1);
    if (handle >= 0) {
        ::close(handle);
    }
}

bool TKsConnection::CheckConnected()
{
    const int handle = FHandle.load();
    if (handle < 0) {
        return false;
    }
    pollfd descriptor{handle, POLLIN | POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = ::poll(&descriptor, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        // No event at all means an idle connection that is still open.
        return ready == 0;
    }
    bool open = (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    if (open && (descriptor.revents & POLLIN) != 0) {
        char byte = 0;
        ssize_t peeked = 0;
        do {
            // POLLIN is raised for data and for end of stream alike. Peeking one byte tells them
            // apart without taking anything from the next reader: 1 means unread data, 0 means the
            // peer closed.
            peeked = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (peeked < 0 && errno == EINTR);
        open = peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    if (!open) {
        Close();
    }
    return open;
}

void TKsConnection::Shutdown()
{
    TKsMutexLock lock(FCloseLock);
    const int handle = FHandle.load();
    // FHandle keeps its value here. The owner's blocked recv returns 0, and Receive then closes
    // the socket on the owner's thread.
    if (handle >= 0) {
        ::shutdown(handle, SHUT_RDWR);
    }
}

void TKsConnection::SetIntercept(std::unique_ptr<TKsConnectionIntercept> Intercept)
{
    FIntercept = std::move(Intercept);
}

// Error comes in as a copy of errno because Close may change errno before the text is built. Only
// a broken pipe or a reset closes the connection; after other errors the descriptor stays open.
void TKsConnection::RaiseSystemError(const char* Operation, int Error)
{
    if (Error == EPIPE || Error == ECONNRESET) {
        Close();
        throw EKsConnectionClosed(SocketErrorText(Operation, Error));
    }
    throw EKsNetworkError(SocketErrorText(Operation, Error));
}

void TKsConnection::Write(const void* Data, size_t Size)
{
    if (Size == 0) {
        return;
    }
    const int handle = FHandle.load();
    if (handle < 0) {
        throw EKsConnectionClosed("Not Connected.");
    }
    ++FWrites;
    // Held bytes are kept as the caller gave them. The intercept sees them once, as a single
    // block, when ReleaseHeld passes them back through Write.
    if (FHolding) {
        FHeld.append(static_cast<const char*>(Data), Size);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(Data);
    size_t length = Size;
    if (FIntercept) {
        // Send appends to its output, so bytes of the previous write must go first or they would
        // be sent again.
        FWire.clear();
        FIntercept->Send(bytes, Size, FWire);
        bytes = reinterpret_cast<const uint8_t*>(FWire.data());
        length = FWire.size();
    }
    // Under a silence bound the socket takes what it can at once, and a wait for room is the
    // bound's: a peer that stopped reading fails the write instead of holding it for ever.
    const int flags = FSilenceBound > 0 ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    // send may take only part of the data. Of 10 bytes it may take 4; the pointer then moves on by
    // 4 and the next pass offers the other 6.
    while (length > 0) {
        const ssize_t sent = ::send(handle, bytes, length, flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (FSilenceBound > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Each wait gets the whole bound again, so a slow peer that keeps taking bytes
                // does not fail the write, however long it lasts in total.
                if (!WaitFor(handle, POLLOUT, FSilenceBound)) {
                    throw EKsNetworkError(SilenceText("took"));
                }
                continue;
            }
            RaiseSystemError("send", errno);
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
}

void TKsConnection::HoldWrites()
{
    FHolding = true;
    FHeld.clear();
}

void TKsConnection::ReleaseHeld()
{
    // Holding must end before the call to Write, which would otherwise put the bytes straight back
    // into FHeld. The swap leaves FHeld empty even if Write raises. With nothing held, Write
    // returns at once, even on a closed connection.
    FHolding = false;
    std::string held;
    held.swap(FHeld);
    Write(held.data(), held.size());
}

void TKsConnection::DropHeld()
{
    FHolding = false;
    FHeld.clear();
}

void TKsConnection::SetSilenceBound(int Milliseconds, std::string Peer)
{
    FSilenceBound = Milliseconds > 0 ? Milliseconds : 0;
    FSilentPeer = std::move(Peer);
}

std::string TKsConnection::SilenceText(const char* Verb) const
{
    // Rounds up to whole seconds: 1000 ms gives 1, 1500 ms gives 2499 / 1000 = 2.
    return Format("the %s %s nothing for %d s", FSilentPeer, Verb, std::max(1, (FSilenceBound + 999) / 1000));
}

void TKsConnection::SetReadDeadline(std::chrono::steady_clock::time_point Deadline)
{
    FHasDeadline = true;
    FDeadline = Deadline;
}

// Size must be above 0: recv also returns 0 for an empty buffer, which would be taken for the
// peer's close. A time-out raises without closing the socket.
size_t TKsConnection::Receive(void* Buffer, size_t Size)
{
    const int handle = FHandle.load();
    if (handle < 0) {
        throw EKsConnectionClosed("Not Connected.");
    }
    // Bytes that are there already are taken without a poll first; the wait comes only when
    // the socket has nothing.
    ssize_t got = 0;
    do {
        got = ::recv(handle, Buffer, Size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int wait = FReadTimeout;
        bool byDeadline = false;
        // A negative read time-out means no limit, so any silence bound is shorter. On a tie the
        // read time-out's own text is used.
        const bool bySilence = FSilenceBound > 0 && (wait < 0 || FSilenceBound < wait);
        if (bySilence) {
            wait = FSilenceBound;
        }
        if (FHasDeadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now())
                    .count();
            // A deadline already passed becomes a wait of 0, and a distant one is capped so that
            // it fits an int.
            const int leftMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
            // The shortest limit wins and picks the error text. With no read time-out, a silence
            // bound of 5000 and 2000 ms left to the deadline, wait goes from -1 to 5000 to 2000,
            // and byDeadline is set.
            if (wait < 0 || leftMs < wait) {
                wait = leftMs;
                byDeadline = true;
            }
        }
        if (!WaitFor(handle, POLLIN, wait)) {
            if (byDeadline) {
                throw EKsReadTimeout("Read deadline passed.");
            }
            throw EKsReadTimeout(bySilence ? SilenceText("sent") : "Read timed out.");
        }
        do {
            got = ::recv(handle, Buffer, Size, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        RaiseSystemError("recv", errno);
    }
    if (got == 0) {
        Close();
        throw EKsConnectionClosed("Connection Closed Gracefully.");
    }
    // Relaxed order is enough for a plain counter that orders no other data.
    FBytesReceived.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    return static_cast<size_t>(got);
}

// May return without adding anything when the intercept is still waiting for the rest of a frame,
// so callers must loop until they have what they need.
void TKsConnection::FillInput()
{
    if (FHandle.load() < 0) {
        throw EKsConnectionClosed("Not Connected.");
    }
    // Drop what readers took already before the buffer grows again.
    if (FInputStart > 0 && FInputStart >= FInput.size() / 2) {
        // Waiting until half the buffer is used up keeps the moves cheap: with 100 bytes and 50
        // taken, 50 are moved once. FLineScanned counts from FInputStart and stays valid, but
        // pointers into FInput do not.
        FInput.erase(0, FInputStart);
        FInputStart = 0;
    }
    uint8_t chunk[kReadChunk];
    const size_t got = Receive(chunk, sizeof chunk);
    if (!FIntercept) {
        FInput.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(got));
        return;
    }
    // Bytes the intercept cannot decode leave a stream that cannot be followed any more:
    // nothing after them can be trusted.
    TScopeFailure closeOnFailure([this] { Close(); });
    FIntercept->Receive(chunk, static_cast<size_t>(got), FInput);
}

std::string TKsConnection::ReadLn()
{
    for (;;) {
        const size_t available = FInput.size() - FInputStart;
        const char* start = FInput.data() + FInputStart;
        // Only bytes not searched before are looked at, so a long line arriving in small pieces is
        // not scanned from its start each time.
        const void* found = std::memchr(start + FLineScanned, '\n', available - FLineScanned);
        if (found != nullptr) {
            size_t length = static_cast<size_t>(static_cast<const char*>(found) - start);
            // Counts the LF, and is fixed before the CR comes off. For "AB\r\n" length is 3,
            // consumed 4, and length then drops to 2.
            const size_t consumed = length + 1;
            if (length > 0 && start[length - 1] == '\r') {
                --length;
            }
            if (length > kKsMaxLineLength) {
                Close();
                throw EKsNetworkError(
                    Format("Line too long (more than %u bytes)", static_cast<unsigned>(kKsMaxLineLength)));
            }
            std::string line(start, length);
            FInputStart += consumed;
            FLineScanned = 0;
            return line;
        }
        // No LF so far: the next pass starts at the new bytes. The value also survives a time-out
        // raised by FillInput, so a later ReadLn resumes here.
        FLineScanned = available;
        // One byte more is allowed for the CR of the line end.
        if (available > kKsMaxLineLength + 1) {
            Close();
            throw EKsNetworkError(
                Format("Line too long (more than %u bytes)", static_cast<unsigned>(kKsMaxLineLength)));
        }
        FillInput();
    }
}

// If the connection fails midway, the bytes copied until then are already taken from the input.
void TKsConnection::ReadBytes(void* Buffer, size_t Count)
{
    auto* out = static_cast<uint8_t*>(Buffer);
    while (Count > 0) {
        const size_t available = FInput.size() - FInputStart;
        if (available == 0) {
            FillInput();
            continue;
        }
        const size_t take = available < Count ? available : Count;
        std::memcpy(out, FInput.data() + FInputStart, take);
        FInputStart += take;
        // Keeps the scan mark on the same byte after the start moves. A mark of 10 becomes 6 after
        // taking 4 bytes, and 0 after taking 12.
        FLineScanned = FLineScanned > take ? FLineScanned - take : 0;
        out += take;
        Count -= take;
    }
}

size_t TKsConnection::ReadSome(void* Buffer, size_t Count)
{
    // Also keeps a size of 0 away from Receive.
    if (Count == 0) {
        return 0;
    }
    // An intercept may give nothing for a frame that is not whole yet.
    while (BufferedBytes() == 0) {
        if (!FIntercept) {
            // Nothing buffered means no line scan is pending either.
            return Receive(Buffer, Count);
        }
        FillInput();
    }
    const size_t take = std::min(BufferedBytes(), Count);
    ReadBytes(Buffer, take);
    return take;
}

std::string TKsConnection::PeerAddress() const
{
    std::string address;
    uint16_t port = 0;
    return AddressOf(FHandle.load(), true, address, port) ? address : std::string();
}

uint16_t TKsConnection::PeerPort() const
{
    std::string address;
    uint16_t port = 0;
    return AddressOf(FHandle.load(), true, address, port) ? port : 0;
}

std::string TKsConnection::LocalAddress() const
{
    std::string address;
    uint16_t port = 0;
    return AddressOf(FHandle.load(), false, address, port) ? address : std::string();
}

uint16_t TKsConnection::LocalPort() const
{
    std::string address;
    uint16_t port = 0;
    return AddressOf(FHandle.load(), false, address, port) ? port : 0;
}

void TKsClientConnection::Connect(const std::string& Host, uint16_t Port, int TimeoutMs)
{
    // The old connection is gone even if the new one cannot be made.
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(Port);
    const int resolved = ::getaddrinfo(Host.c_str(), service.c_str(), &hints, &addresses);
    if (resolved != 0) {
        throw EKsNetworkError(Format("Host %s could not be resolved: %s", Host, ::gai_strerror(resolved)));
    }
    // Used as it stands only if the list has no entry; otherwise the last address's failure
    // replaces it.
    std::string failure = Format("Could not connect to %s:%u", Host, static_cast<unsigned>(Port));
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        const int handle =
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
        if (handle < 0) {
            failure = SocketErrorText("socket", errno);
            continue;
        }
        int error = 0;
        if (::connect(handle, entry->ai_addr, entry->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // Assumed until the wait proves otherwise: if WaitFor runs out, this value
                // remains.
                error = ETIMEDOUT;
                try {
                    // Writable means the attempt has ended, well or badly; SO_ERROR then gives the
                    // outcome, 0 for success. Each address tried gets the full TimeoutMs.
                    if (WaitFor(handle, POLLOUT, TimeoutMs)) {
                        socklen_t length = sizeof error;
                        ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
                    }
                } catch (const EKsNetworkError& PollError) {
                    // The wait itself failed: its own error is the cause, not the connect's.
                    failure = PollError.Message();
                    ::close(handle);
                    continue;
                }
            }
        }
        // The non-blocking mode served only the bounded connect. Write without a silence bound
        // relies on a blocking send and would treat EAGAIN as an error.
        if (error == 0) {
            ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
            ::freeaddrinfo(addresses);
            Attach(handle);
            return;
        }
        failure = SocketErrorText("connect", error);
        ::close(handle);
    }
    ::freeaddrinfo(addresses);
    throw EKsNetworkError(failure);
}

// Listens on IPv4 only. The destructor does not run when a constructor raises, so each failing
// path closes the descriptor itself, and FHandle is set last.
TKsListener::TKsListener(const std::string& Address, uint16_t Port, int Backlog)
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        throw EKsNetworkError(SocketErrorText("socket", errno));
    }
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    if (Address.empty()) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, Address.c_str(), &address.sin_addr) != 1) {
        ::close(handle);
        throw EKsNetworkError(Format("Invalid listening address \"%s\"", Address));
    }
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(handle, Backlog) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(handle);
        throw EKsNetworkError(
            Format("Could not listen on %s:%u: %s", Address, static_cast<unsigned>(Port), std::strerror(error)));
    }
    std::string bound;
    // Asks the socket for its port, so that FPort holds the number the system picked when Port was
    // 0.
    AddressOf(handle, false, bound, FPort);
    FHandle = handle;
}

TKsListener::~TKsListener()
{
    const int handle = FHandle.exchange(-1);
    if (handle >= 0) {
        ::close(handle);
    }
}

void TKsListener::Shutdown()
{
    // The descriptor stays open until the destructor, so a thread still inside Accept never works
    // on a reused number.
    const int handle = FHandle.load();
    if (handle >= 0) {
        ::shutdown(handle, SHUT_RDWR);
    }
}

std::unique_ptr<TKsAcceptedConnection> TKsListener::Accept(int TimeoutMs)
{
    const int handle = FHandle.load();
    if (handle < 0) {
        return nullptr;
    }
    try {
        if (!WaitFor(handle, POLLIN, TimeoutMs)) {
            return nullptr;
        }
    } catch (const EKsNetworkError&) {
        // A failed wait is reported like a time-out: callers get nullptr, not an exception.
        return nullptr;
    }
    int accepted = -1;
    do {
        accepted = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        return nullptr; // shut down, or the peer gave up before we took it
    }
    // The new object owns the descriptor from here on and sets its options through Attach.
    return std::make_unique<TKsAcceptedConnection>(accepted);
}
