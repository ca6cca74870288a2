#pragma once
// The kernel's tests' stand-in for the desktop program that the kernel's notices reach.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// A listener on 127.0.0.1 (a port of the system's choice) standing for the desktop program.
class TDesktopListener {
public:
    TDesktopListener()
    {
        FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        EXPECT_EQ(::bind(FHandle, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(FHandle, 4), 0);
        EXPECT_EQ(::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &size), 0);
        FPort = ntohs(address.sin_port);
    }
    ~TDesktopListener() { ::close(FHandle); }

    int Port() const { return FPort; }

    // Whether a connection waits now (the senders here finish before they return).
    bool Pending()
    {
        pollfd poller{FHandle, POLLIN, 0};
        return ::poll(&poller, 1, 0) == 1;
    }

    // What the next connection sent until it closed; "" after 10 s without one.
    std::string Receive()
    {
        pollfd poller{FHandle, POLLIN, 0};
        if (::poll(&poller, 1, 10000) != 1) {
            return "";
        }
        const int peer = ::accept(FHandle, nullptr, nullptr);
        std::string text;
        char buffer[256];
        for (;;) {
            pollfd reader{peer, POLLIN, 0};
            if (::poll(&reader, 1, 10000) != 1) {
                break;
            }
            const ssize_t got = ::read(peer, buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        ::close(peer);
        return text;
    }

private:
    int FHandle = -1;
    int FPort = 0;
};
