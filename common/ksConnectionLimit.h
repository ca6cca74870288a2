#pragma once
// The reply code of a connection the server refused for one of its connection limits
// (MaxConnections, MaxConnectionsPerAddress). The server sends it before the connection closes,
// so that a client can tell a limit from a network fault and wait for room.

#include <cstdint>

inline constexpr int32_t kKsConnectionLimitCode = 529;

// A login the server refused because one of its session limits is full (MaxUsersConnected,
// MaxSessionsPerUser) is answered with the code of every refused login, its text naming the
// limit in brackets ("(MaxUsersConnected)"): only a user whose password matched is told so.
// The login made nothing on the server, and a client waits for room as after a connection
// limit's refusal.
inline constexpr int32_t kKsLoginRefusedCode = 521;
inline constexpr char kKsUsersLimitName[] = "MaxUsersConnected";
inline constexpr char kKsSessionsLimitName[] = "MaxSessionsPerUser";
