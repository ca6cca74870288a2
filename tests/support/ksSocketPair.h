#pragma once
// Two ends of one real loopback TCP connection (127.0.0.1, port chosen by the system), for
// tests of everything that talks over a connection. Both ends read with a time-out, so a test
// that waits for bytes that never come fails instead of hanging.

#include <memory>

#include "ksConnection.h"

struct TKsSocketPair {
    std::unique_ptr<TKsClientConnection> Client;
    std::unique_ptr<TKsAcceptedConnection> Server;
};

// ReadTimeoutMs is given to both ends.
TKsSocketPair MakeSocketPair(int ReadTimeoutMs = 10000);
