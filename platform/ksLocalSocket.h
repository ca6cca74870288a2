#pragma once
// The client's end of a local pipe, in place of a named pipe: a Unix domain stream socket in
// the kernel's runtime folder. The server at the other end must run as root or as the caller's
// own user (SO_PEERCRED): a socket served by anyone else is refused before a byte is written,
// so no other user can pose as a local service and read what the kernel sends.
//
// Reads and writes block without limit, as the pipes they replace do. Not thread-safe: one
// owner thread per object.

#include <sys/types.h>

#include <cstddef>
#include <string>

enum class TKsLocalConnect {
    Connected,
    NoServer, // nothing listens there (no socket file, or nobody accepts on it)
    Refused,  // a server listens, but under another user
    Failed,   // any other failure (a path too long for a socket address, no descriptor)
};

class TKsLocalConnection {
public:
    TKsLocalConnection() = default;
    ~TKsLocalConnection();
    TKsLocalConnection(const TKsLocalConnection&) = delete;
    TKsLocalConnection& operator=(const TKsLocalConnection&) = delete;

    // One blocking connect to the socket at Path (a listener whose queue is full makes it
    // wait), then the check of the server's user. Anything but Connected leaves the object
    // closed, with Error saying what failed and with which path.
    TKsLocalConnect Connect(const std::string& Path, std::string& Error);
    // Writes all Size bytes; false when the connection failed first (a server gone away is an
    // ordinary failure, never SIGPIPE).
    bool WriteAll(const void* Data, size_t Size);
    // Reads until Size bytes came or the server closed or failed: the count read.
    size_t ReadUpTo(void* Data, size_t Size);
    void Close();
    bool Connected() const { return FHandle >= 0; }

private:
    int FHandle = -1;
};

// Whether a server running as Uid may serve a client running as the effective user: root,
// or that user.
bool TrustedLocalPeer(uid_t Uid);
