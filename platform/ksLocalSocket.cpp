/*
 * Holds one client connection to a local socket. Connect builds the address, connects, asks the
 * system who serves the socket, and stores the descriptor only when that user is accepted. The
 * transfers then loop until everything is moved or the connection ends, and a closed object moves
 * nothing.
 */
#include "ksLocalSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TKsLocalConnection::~TKsLocalConnection()
{
    Close();
}

bool TrustedLocalPeer(uid_t Uid)
{
    // The effective user counts, so a program running under a changed identity is matched by that
    // one.
    return Uid == 0 || Uid == ::geteuid();
}

TKsLocalConnect TKsLocalConnection::Connect(const std::string& Path, std::string& Error)
{
    Close();
    Error.clear();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal size is refused too, which leaves room for the closing NUL: with a 108-byte sun_path,
    // 107 characters fit.
    if (Path.empty() || Path.size() >= sizeof address.sun_path) {
        Error = "The socket path \"" + Path + "\" does not fit a socket address";
        return TKsLocalConnect::Failed;
    }
    std::memcpy(address.sun_path, Path.data(), Path.size());
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        Error = "Cannot make a socket for \"" + Path + "\": " + std::strerror(errno);
        return TKsLocalConnect::Failed;
    }
    int result = 0;
    do {
        // A signal can interrupt the wait for a place in the listener's queue; the connect is then
        // repeated.
        result = ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(handle);
        Error = "Cannot connect to \"" + Path + "\": " + std::strerror(error);
        // A socket file left by a server that ended gives ECONNREFUSED, so it counts as no server,
        // like a missing file.
        return error == ENOENT || error == ECONNREFUSED ? TKsLocalConnect::NoServer : TKsLocalConnect::Failed;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        const int error = errno;
        ::close(handle);
        Error = "Cannot tell who serves \"" + Path + "\": " + std::strerror(error);
        return TKsLocalConnect::Failed;
    }
    if (!TrustedLocalPeer(peer.uid)) {
        ::close(handle);
        Error = "\"" + Path + "\" is served by user " + std::to_string(peer.uid) + ", neither root nor this user";
        return TKsLocalConnect::Refused;
    }
    FHandle = handle;
    return TKsLocalConnect::Connected;
}

bool TKsLocalConnection::WriteAll(const void* Data, size_t Size)
{
    const char* next = static_cast<const char*>(Data);
    while (FHandle >= 0 && Size > 0) {
        // A stream may take only part of the data, so next and Size advance by what was taken.
        const ssize_t written = ::send(FHandle, next, Size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += written;
        Size -= static_cast<size_t>(written);
    }
    // Writing zero bytes succeeds on an open connection and fails on a closed one.
    return FHandle >= 0;
}

size_t TKsLocalConnection::ReadUpTo(void* Data, size_t Size)
{
    char* next = static_cast<char*>(Data);
    size_t count = 0;
    while (FHandle >= 0 && count < Size) {
        const ssize_t got = ::recv(FHandle, next + count, Size - count, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the server closed; the bytes read before it are still counted.
        if (got <= 0) {
            break;
        }
        count += static_cast<size_t>(got);
    }
    return count;
}

void TKsLocalConnection::Close()
{
    if (FHandle >= 0) {
        ::close(FHandle);
        // Makes a second Close, such as the destructor's, do nothing.
        FHandle = -1;
    }
}
