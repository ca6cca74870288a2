#pragma once
// The session functions of the gateway library: preparing and opening a session (following
// the server's redirections when the caller allows them), keeping it alive, closing it,
// probing a server without a session and dropping a session's pooled sockets. The exports
// themselves are declared in linkgate.h.

#include <cstdint>

#include "linkgate.h"

// The client identification every session request carries.
inline constexpr char kKsNativeUserAgent[] = "Kestrum Halvern Native Client";
// Redirections an open follows at most.
inline constexpr int kKsRedirectBudget = 15;

// The open sequence shared by ksbOpenSession and ksbOpenSessionEx: writes the server's answer
// into Result (all but Success, which the callers set) and the redirect pair and Flags bit 0
// into Settings. Returns the result code; Result.ErrorCode is 0 on success and when no
// connection could be made, else the code of the failure. Raises nothing.
uint32_t KsOpenSessionSequence(TKsConnectionSettings& Settings, const TKsOpenSessionSettings& Request,
                               TKsOpenSessionResult& Result) noexcept;
