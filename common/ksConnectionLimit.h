#pragma once
// The reply code of a connection the server refused for one of its connection limits
// (MaxConnections, MaxConnectionsPerAddress). The server sends it before the connection closes,
// so that a client can tell a limit from a network fault and wait for room.

#include <cstdint>

inline constexpr int32_t kKsConnectionLimitCode = 529;
