/*
 * Opens a loopback TCP socket, ties it to the caller's source address, connects it and hands the
 * descriptor to a connection object that then acts as the client side.
 */
#include "ksConnectFrom.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ksText.h"

std::unique_ptr<TKsConnection> ConnectFrom(const std::string& SourceAddress, uint16_t Port, int ReadTimeoutMs)
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        throw EKsNetworkError(Format("Cannot create a socket (errno %d).", errno));
    }
    // The port stays zero from the braces, so bind fixes only the address and the system picks the
    // source port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(Port);
    if (::inet_pton(AF_INET, SourceAddress.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) != 1 ||
        ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(handle, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        // Copied before the close, which may overwrite errno.
        const int error = errno;
        ::close(handle);
        throw EKsNetworkError(Format("Cannot connect from %s (errno %d).", SourceAddress, error));
    }
    // An accepted connection is any connection over an open socket.
    auto connection = std::make_unique<TKsAcceptedConnection>(handle);
    connection->SetReadTimeout(ReadTimeoutMs);
    return connection;
}
