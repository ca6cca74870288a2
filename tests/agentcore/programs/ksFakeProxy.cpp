// A process proxy for the kernel's tests: serves <socket>, appends every 524-byte request it
// reads to <folder>/requests and answers as <reply> says: a number is sent as the 4-byte
// little-endian exit code, "short" sends 2 bytes only, "none" closes without an answer. With
// a <uid> it serves as that user. It writes "1" to <folder>/ready once it listens.
//   ksFakeProxy <socket> <folder> <reply> [<uid>]

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ksFakeLocalServer.h"

int main(int Count, char** Values)
{
    if (Count < 4) {
        return 2;
    }
    const std::string folder = Values[2];
    const std::string reply = Values[3];
    const int requests = OpenRecord(folder + "/requests");
    const int ready = OpenRecord(folder + "/ready");
    const int listener = ListenAt(Values[1], Count > 4 ? std::atol(Values[4]) : -1);
    Record(ready, "1", 1);
    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;
        }
        char request[524];
        const size_t got = ReadFull(peer, request, sizeof request);
        Record(requests, request, got);
        if (reply == "short") {
            ::send(peer, "\x03\x00", 2, MSG_NOSIGNAL);
        } else if (reply != "none") {
            const uint32_t code = static_cast<uint32_t>(std::atol(reply.c_str()));
            const unsigned char bytes[4] = {static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
                                            static_cast<unsigned char>(code >> 16),
                                            static_cast<unsigned char>(code >> 24)};
            ::send(peer, bytes, sizeof bytes, MSG_NOSIGNAL);
        }
        ::close(peer);
    }
}
