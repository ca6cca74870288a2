#pragma once
// A connection to a server on 127.0.0.1 from another loopback address (127.0.0.2 ...): a peer
// the server tells apart from 127.0.0.1, for the rules a server keeps per address.

#include <cstdint>
#include <memory>
#include <string>

#include "ksConnection.h"

// A connection from SourceAddress to 127.0.0.1:Port reading with a time-out of ReadTimeoutMs.
// EKsNetworkError "Cannot connect from <SourceAddress> (errno N)." when the socket cannot be
// bound to SourceAddress or does not connect.
std::unique_ptr<TKsConnection> ConnectFrom(const std::string& SourceAddress, uint16_t Port, int ReadTimeoutMs);
