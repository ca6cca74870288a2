#pragma once
// Failed logins per pair of user name and peer address over the last minute, and the wait a
// new attempt of that pair costs its own connection once it has failed too often: guessing
// passwords gets slow for the guesser, while the name's owner from any other address and any
// other name from the guesser's address are served as usual (a count per name alone would
// let a stranger lock the owner out; a count per address alone, everyone behind it).
//
// Threads: every operation takes the object's lock; Wait blocks the calling connection
// thread only, outside the lock, and WakeAll (the server's stop) ends every wait at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "ksMutex.h"

class TKsLoginBackoff {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    // Replaces the wait itself (tests): called with the delay instead of sleeping.
    using TWaitHook = std::function<void(std::chrono::milliseconds Delay)>;

    // Failures within this window count.
    static constexpr std::chrono::seconds kWindow{60};
    // Failures of a pair after which its attempts wait.
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};
    // Pairs remembered at most, each with at most 16 failures: the memory kept is bounded
    // whatever the peers send. Beyond, pairs without a failure in the window are forgotten
    // first, and a new pair is not recorded until room is made.
    static constexpr size_t kMaxKeys = 100000;

    explicit TKsLoginBackoff(TClock Clock = [] { return std::chrono::steady_clock::now(); });
    TKsLoginBackoff(const TKsLoginBackoff&) = delete;
    TKsLoginBackoff& operator=(const TKsLoginBackoff&) = delete;

    // The wait before an attempt for UserName from PeerAddress is answered: none while the
    // pair has fewer than kFreeFailures failures in the window, then kFirstDelay doubled for
    // each further failure, at most kMaxDelay. Failures of the name from other addresses, and
    // of other names from this address, count for nothing here. Notice is the log line to
    // write, once per window for a pair, else empty.
    std::chrono::milliseconds DelayFor(const std::string& UserName, const std::string& PeerAddress,
                                       std::string& Notice);
    void RecordFailure(const std::string& UserName, const std::string& PeerAddress);
    // A successful login forgets the failures of its pair.
    void RecordSuccess(const std::string& UserName, const std::string& PeerAddress);
    // Pairs remembered now (tests: the bound).
    size_t KeptPairs();

    // Waits Delay on the calling thread, or less when WakeAll is called.
    void Wait(std::chrono::milliseconds Delay);
    void WakeAll();
    void SetWaitHook(TWaitHook Hook);

private:
    struct TRecord {
        std::deque<std::chrono::steady_clock::time_point> Failures; // oldest first, at most 16
        std::chrono::steady_clock::time_point LastNotice{};
        bool Noticed = false;
    };
    using TRecords = std::unordered_map<std::string, TRecord>;

    static std::string PairKey(const std::string& UserName, const std::string& PeerAddress);

    // Failures of Key still in the window (expired ones dropped). Lock held.
    int CountFailures(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
        KS_REQUIRES(FLock);
    void AddFailure(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
        KS_REQUIRES(FLock);
    // True when Key's back-off was not noticed within the window; marks it noticed. Lock held.
    bool TakeNotice(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
        KS_REQUIRES(FLock);

    const TClock FClock;
    TKsMutex FLock; // guards everything below
    TRecords FPairs KS_GUARDED_BY(FLock);
    TWaitHook FWaitHook KS_GUARDED_BY(FLock);
    uint64_t FWakeSerial KS_GUARDED_BY(FLock) = 0;
    std::condition_variable FWake;
};
