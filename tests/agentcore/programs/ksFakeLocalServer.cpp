/*
 * Sets up the socket and record files of a fake local service and moves bytes through them. A
 * caller opens its records first, because ListenAt may switch to a user who could not open them,
 * while descriptors already open keep working. Each accepted peer is then drained with ReadFull
 * and what came is passed to Record.
 */
#include "ksFakeLocalServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int ListenAt(const std::string& Path, long Uid)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of exactly this size is refused too: the zeroed address must keep one byte for the
    // terminator.
    if (Path.size() >= sizeof address.sun_path) {
        std::exit(2);
    }
    std::memcpy(address.sun_path, Path.data(), Path.size());
    ::unlink(Path.c_str());
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0 || ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    // The group changes first: once setuid has given up root, setgid would no longer be permitted.
    if (Uid >= 0 && (::setgid(static_cast<gid_t>(Uid)) != 0 || ::setuid(static_cast<uid_t>(Uid)) != 0)) {
        std::perror("setuid");
        std::exit(2);
    }
    if (::listen(handle, 8) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    return handle;
}

int OpenRecord(const std::string& Path)
{
    const int handle = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (handle < 0) {
        std::perror("open");
        std::exit(2);
    }
    return handle;
}

void Record(int Handle, const char* Data, size_t Size)
{
    if (::write(Handle, Data, Size) != static_cast<ssize_t>(Size)) {
        std::exit(2);
    }
}

size_t ReadFull(int Handle, char* Buffer, size_t Size)
{
    size_t count = 0;
    while (count < Size) {
        // A stream may deliver a request in pieces, so each call asks only for the rest.
        const ssize_t got = ::recv(Handle, Buffer + count, Size - count, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        count += static_cast<size_t>(got);
    }
    return count;
}
