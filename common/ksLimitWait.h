#pragma once
// How long a client waits for room when the server refused one of its connections for a
// connection limit (kKsConnectionLimitCode), or a login for a session limit: the server answers
// such a connection before it reads anything from it, and refuses such a login before it makes
// anything, so the request is made again on a fresh connection once the server may have room.
// Used by the gateway's pooled requests and logins (kKsLimitWaitMs for each request) and by
// every connection of a kernel run (the run's own bound, set by its host).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ksExceptions.h"

// The wait of one request of the gateway, in ms.
inline constexpr uint32_t kKsLimitWaitMs = 30000;

// The reply code of a transaction's start refused because its backup is in use (a transaction,
// an administration command or a waiting run's claim keeps it), with the server's words on who
// keeps it. The start began nothing, and a kernel's run waits for its backup as for room.
inline constexpr int32_t kKsBackupInUseCode = 550;

// One wait for room, for one request. Used by one thread.
class TKsLimitWait {
public:
    // A wait of LongestWaitMs in all (at least one pause). Spent, when given, is set once this
    // wait has run to its end without room: the caller's later waits may then be shorter.
    // Spent must outlive the wait.
    explicit TKsLimitWait(uint32_t LongestWaitMs = kKsLimitWaitMs, std::atomic<bool>* Spent = nullptr);

    // Whether Error is the refusal of a connection limit, or of a login for a session limit (a
    // 521 naming MaxUsersConnected or MaxSessionsPerUser in brackets).
    static bool IsLimitRefusal(const EKsProtocolError& Error);
    // The same for the text of such an error as it was kept (the server's text followed by its
    // code in brackets, "... (529)"), when only the text came back.
    static bool IsLimitRefusalText(const std::string& Text);
    // The pause before the next attempt, in ms, counted as waited: 2 s, then as long as the
    // wait so far, up to 8 s, never past the wait's end; 0 once the whole wait was waited (the
    // request then fails with the refusal). Refusal, when given, is kept as the one waited on.
    uint32_t NextPause();
    uint32_t NextPause(const std::string& Refusal);
    uint32_t Waited() const { return FWaited; }
    uint32_t LongestWait() const { return FLongestWait; }
    // Whether the last pause given was the wait's first.
    bool FirstPause() const { return FPauses == 1; }
    // The server's text of the last refusal waited on ("" when none was given).
    const std::string& Refusal() const { return FRefusal; }
    // A pause of Run for a caller that has nothing to end it early: sleeps Ms; always true.
    static bool Sleep(uint32_t Ms);

    // Runs Attempt (a fresh connection's whole exchange, connect included) until it ends
    // without the refusal of a connection limit, and returns what it returns. After such a
    // refusal, Drop closes the refused connection (never raises) and Pause waits the next
    // pause (given in ms; false when the wait was given up: a stop, an abort). The refusal is
    // raised when the pause is given up or the whole wait was waited; anything else Attempt
    // raises goes through at once. Attempt must be one whose every failure but a refusal
    // leaves nothing sent twice: only a refused one is made again.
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
                const uint32_t pause = NextPause(Error.what());
                if (pause == 0 || !Pause(pause)) {
                    throw;
                }
            }
        }
    }

private:
    uint32_t FLongestWait;
    std::atomic<bool>* FSpent;
    uint32_t FWaited = 0;
    uint32_t FPauses = 0;
    std::string FRefusal;
};
