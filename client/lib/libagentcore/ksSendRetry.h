#pragma once
// The sender's one retry policy for a file (TKsBackupThread): after each failed attempt,
// whether the file is tried again, after which pause, and whether the attempt counts. Each
// attempt after a failed one goes on a fresh connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ksLimitWait.h"

// What a failed attempt at a file was. An attempt is of the first kind of this list that
// applies to it.
enum class TKsSendFailure : uint8_t {
    // The server ended the run's transaction: this attempt heard it, or another connection of
    // the run did. The run tells it once, at its end, not for each file. A place is not waited
    // for on behalf of a transaction that is gone.
    TransactionEnded,
    // The server refused the attempt's connection, or its login, for one of its limits, and
    // the run's wait for a place (TKsBackupSettings::NewLimitWait) has room left: nothing of
    // the file reached the server. Once the wait is spent, such an attempt is of the next kind
    // that applies.
    LimitRefused,
    // The server refused the file by its reply's put type (the hard quota's among them), or
    // found the storage full, or a module failed on one of its blocks.
    Refused,
    // Anything else: a lost connection, an error answer (558 while the server still holds a
    // failed attempt's upload), a block that could not be read, a file changed while read.
    Other,
};

// When the file is tried again after a failed attempt.
enum class TKsRetryAfter : uint8_t {
    Never,        // the file fails now
    PlaceWait,    // again, the attempt not counted, after the place wait's next pause
    CountedPause, // again while fewer than TKsSendRetry::kAttempts were counted, after
                  // TKsSendRetry::kPauseMs times the attempts counted
};

// The policy, by kind of failure. What the host then sees: a place wait's pauses go to the
// trace, and to the host at the wait's first (TKsBackupSettings::TellLimitWait); a file that
// fails hears "not backed up" with its last attempt's cause, unless the transaction ended or
// a stop came; a hard quota refusal also shows the crew's hard quota notice once.
struct TKsSendRetryRule {
    TKsSendFailure Kind;
    TKsRetryAfter After;
};
inline constexpr TKsSendRetryRule kKsSendRetryRules[] = {
    {TKsSendFailure::TransactionEnded, TKsRetryAfter::Never},
    {TKsSendFailure::LimitRefused, TKsRetryAfter::PlaceWait},
    {TKsSendFailure::Refused, TKsRetryAfter::Never},
    {TKsSendFailure::Other, TKsRetryAfter::CountedPause},
};

// What the sender saw of a failed attempt.
struct TKsFailedAttempt {
    bool LimitRefused = false;     // refused for a limit of the server
    bool TransactionEnded = false; // the run's transaction is known to be ended
    bool Refused = false;          // refused by the reply's put type, or a module failed
    std::string Cause;             // why it failed, as the host would hear it
};

// The attempts at one file under the policy. Used by one thread, for one file.
class TKsSendRetry {
public:
    // The attempts counted before the file fails.
    static constexpr int32_t kAttempts = 3;
    // The pause before a second counted attempt; twice that before a third. The server needs
    // a moment to see that the failed attempt's connection is gone: until then it holds the
    // file as being uploaded and refuses it again (558).
    static constexpr uint32_t kPauseMs = 2000;

    // LimitWait: the run's wait for a place, for this file.
    explicit TKsSendRetry(TKsLimitWait LimitWait) : FLimitWait(std::move(LimitWait)) {}

    // The number of the next attempt, as the host's events carry it: 1 + the attempts
    // counted, so that an attempt refused for a limit is made again under its number.
    int32_t Number() const { return FCounted + 1; }

    // What comes after a failed attempt: its kind, and the pause in ms before the next
    // attempt, none when the file fails now.
    struct TStep {
        TKsSendFailure Kind;
        std::optional<uint32_t> PauseMs;
    };
    // Takes Failed's kind and applies its rule. A limit refusal takes the place wait's next
    // pause, keeping Failed.Cause as the refusal waited on; once the wait has none left, the
    // run's later waits are short (TKsBackupSettings::NewLimitWait).
    TStep AfterFailure(const TKsFailedAttempt& Failed);
    // The place wait, to tell its pauses.
    const TKsLimitWait& LimitWait() const { return FLimitWait; }

private:
    TKsLimitWait FLimitWait;
    int32_t FCounted = 0; // the attempts counted so far
};
