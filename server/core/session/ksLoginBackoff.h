#pragma once
// Failed logins per user name and per peer address over the last minute, and the wait a new
// attempt costs its own connection once either has failed too often: guessing passwords gets
// slow for the guesser while every other client is served as usual.
//
// Threads: every operation takes the object's lock; Wait blocks the calling connection
// thread only, outside the lock, and WakeAll (the server's stop) ends every wait at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class TKsLoginBackoff {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    // Replaces the wait itself (tests): called with the delay instead of sleeping.
    using TWaitHook = std::function<void(std::chrono::milliseconds Delay)>;

    // Failures within this window count.
    static constexpr std::chrono::seconds kWindow{60};
    // Failures of a name or an address after which its attempts wait.
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};
    // Names and addresses remembered at most; beyond, old ones are forgotten first and new
    // ones are not recorded until room is made (the other key still counts).
    static constexpr size_t kMaxKeys = 100000;

    explicit TKsLoginBackoff(TClock Clock = [] { return std::chrono::steady_clock::now(); });
    TKsLoginBackoff(const TKsLoginBackoff&) = delete;
    TKsLoginBackoff& operator=(const TKsLoginBackoff&) = delete;

    // The wait before an attempt for UserName from PeerAddress is answered: none while both
    // have fewer than kFreeFailures failures in the window, then kFirstDelay doubled for each
    // further failure of the worse of the two, at most kMaxDelay. Notice is the log line to
    // write, once per window for a name or an address, else empty.
    std::chrono::milliseconds DelayFor(const std::string& UserName, const std::string& PeerAddress,
                                       std::string& Notice);
    void RecordFailure(const std::string& UserName, const std::string& PeerAddress);
    // A successful login forgets its name's failures; its address's stay.
    void RecordSuccess(const std::string& UserName);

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

    // Failures of Key still in the window (expired ones dropped). Lock held.
    int CountFailures(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now);
    void AddFailure(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now);
    // True when Key's back-off was not noticed within the window; marks it noticed. Lock held.
    bool TakeNotice(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now);

    const TClock FClock;
    std::mutex FLock; // guards everything below
    TRecords FNames;
    TRecords FAddresses;
    TWaitHook FWaitHook;
    uint64_t FWakeSerial = 0;
    std::condition_variable FWake;
};
