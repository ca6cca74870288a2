#pragma once
// How long a run waits for room when the server refused one of its connections for a
// connection limit (kKsConnectionLimitCode): nothing of the refused request reached the server,
// so it is made again on a fresh connection once the server may have room.

#include <cstdint>

#include "ksExceptions.h"

// One wait for room, for one request. Used by one thread.
class TKsLimitWait {
public:
    // Whether Error is the refusal of a connection limit.
    static bool IsLimitRefusal(const EKsProtocolError& Error);
    // The pause before the next attempt, in ms, counted as waited: 2 s, then as long as the
    // wait so far, up to 8 s; 0 once 30 s were waited in all (the request then fails with the
    // refusal).
    uint32_t NextPause();
    uint32_t Waited() const { return FWaited; }

private:
    uint32_t FWaited = 0;
};
