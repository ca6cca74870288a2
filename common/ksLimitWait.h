#pragma once
// How long a client waits for room when the server refused one of its connections for a
// connection limit (kKsConnectionLimitCode), or a login for a session limit: the server answers
// such a connection before it reads anything from it, and refuses such a login before it makes
// anything, so the request is made again on a fresh connection once the server may have room.
// Used by the gateway's pooled requests and logins and by every connection of a kernel run.

#include <cstdint>
#include <functional>

#include "ksExceptions.h"

// One wait for room, for one request. Used by one thread.
class TKsLimitWait {
public:
    // Whether Error is the refusal of a connection limit, or of a login for a session limit (a
    // 521 naming MaxUsersConnected or MaxSessionsPerUser in brackets).
    static bool IsLimitRefusal(const EKsProtocolError& Error);
    // The pause before the next attempt, in ms, counted as waited: 2 s, then as long as the
    // wait so far, up to 8 s; 0 once 30 s were waited in all (the request then fails with the
    // refusal).
    uint32_t NextPause();
    uint32_t Waited() const { return FWaited; }
    // A pause of Run for a caller that has nothing to end it early: sleeps Ms; always true.
    static bool Sleep(uint32_t Ms);

    // Runs Attempt (a fresh connection's whole exchange, connect included) until it ends
    // without the refusal of a connection limit, and returns what it returns. After such a
    // refusal, Drop closes the refused connection (never raises) and Pause waits the next
    // pause (given in ms; false when the wait was given up: a stop, an abort). The refusal is
    // raised when the pause is given up or 30 s were waited; anything else Attempt raises goes
    // through at once. Attempt must be one whose every failure but a refusal leaves nothing
    // sent twice: only a refused one is made again.
    template <typename TAttempt>
    auto Run(TAttempt&& Attempt, const std::function<void()>& Drop, const std::function<bool(uint32_t)>& Pause)
    {
        for (;;) {
            try {
                return Attempt();
            } catch (const EKsProtocolError& Error) {
                if (!IsLimitRefusal(Error)) {
                    throw;
                }
                Drop();
                const uint32_t pause = NextPause();
                if (pause == 0 || !Pause(pause)) {
                    throw;
                }
            }
        }
    }

private:
    uint32_t FWaited = 0;
};
