#pragma once
// The pattern every request export of the gateway library follows: take a connected pooled
// socket of the session (result 1000 when none could be had), run the exchange on its IO
// handler, copy the reply out, and turn the outcome into a result code; the socket goes back
// to the pool in every case.
//
// A socket whose exchange failed in any way but an Error reply, or a notification read to
// its end, is disconnected before it goes back: its next bytes could belong to the failed
// exchange, and the session's next request must not read them.

#include <cstdint>
#include <functional>

#include "ksConnection.h"
#include "ksGatewayResults.h"

struct TKsRequestOptions {
    // One connect attempt instead of three (the session-less probes).
    bool SingleAttempt = false;
    // Disconnect the socket when it goes back, whatever the outcome (the session close).
    bool DisconnectAfter = false;
};

// Runs Exchange (the query and the reply, into the caller's private record) on a connected
// pooled socket of Session, then CopyOut (when given: the private record into the caller's
// memory; a failure there costs the result but not the connection, whose exchange ended).
// Returns 0x80000000, 1000, 1001 or the server's code. Settings is the caller's copy; its
// Flags bit 0 is updated by the connect. Raises nothing.
uint32_t KsRunRequest(TKsConnectionSettings& Settings, int64_t Session,
                      const std::function<void(TKsConnection& Handler)>& Exchange,
                      const std::function<void()>& CopyOut = {}, TKsRequestOptions Options = {}) noexcept;

// Whether a socket may go back to the pool connected after an exchange failed with Failure:
// only after an Error reply or an unexpected notification, both read to their end.
bool KsConnectionStaysAligned(std::exception_ptr Failure) noexcept;
