/*
 * Delivers one line of text over a fresh TCP connection, in a single attempt and without reading a
 * reply. The lookup, the socket, the connection and the writes each run only if the step before
 * succeeded.
 */
#include "notifyhub.h"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Long enough for a busy desktop program, short enough that a run never hangs on it.
constexpr int kSendTimeoutSeconds = 5;

} // namespace

bool ksbSendMessage(TKsDesktopMessage Message, const char* Text)
{
    if (Message.Port < 1 || Message.Port > 65535) {
        return false;
    }
    // strnlen stops at the array's end, so a Host filled without a NUL is not read into Port.
    const std::string host(Message.Host, strnlen(Message.Host, sizeof(Message.Host)));
    const std::string port = std::to_string(Message.Port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric-only flags keep getaddrinfo from querying a name server, a wait that the socket's
    // send timeout would not cover.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
        return false;
    }
    const int handle = ::socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool sent = false;
    if (handle >= 0) {
        // Bounds the connection and the writes alike.
        timeval timeout{kSendTimeoutSeconds, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (::connect(handle, addresses->ai_addr, addresses->ai_addrlen) == 0) {
            std::string line = Text != nullptr ? Text : "";
            line += '\n';
            size_t done = 0;
            while (done < line.size()) {
                // send may take only part of the line, so done marks where the next call resumes.
                // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead
                // of a SIGPIPE that would end the process.
                const ssize_t written = ::send(handle, line.data() + done, line.size() - done, MSG_NOSIGNAL);
                if (written <= 0) {
                    break;
                }
                done += static_cast<size_t>(written);
            }
            sent = done == line.size();
        }
        ::close(handle);
    }
    ::freeaddrinfo(addresses);
    return sent;
}
