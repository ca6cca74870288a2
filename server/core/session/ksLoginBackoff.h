#pragma once
// Failed logins per pair of user name and peer address over the last minute, and the wait a
// new attempt of that pair costs its own connection once it has failed too often: guessing
// passwords gets slow for the guesser, while the name's owner from any other address and any
// other name from the guesser's address are served as usual (a count per name alone would
// let a stranger lock the owner out; a count per address alone, everyone behind it).
//
// The memory kept is bounded whatever the peers send, without the bound switching the count
// off: once the table of pairs is full (of pairs that failed within the window), a failure of
// a new pair is counted for its address alone, and every attempt from that address then waits
// as long as the address's count says, whatever the name. A guesser who fills the table with
// made-up names thus slows down his own address, and the pairs he guesses stay counted.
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
    // Pairs remembered at most, each with at most 16 failures. When the table is full,
    // pairs without a failure in the window are forgotten first; a new pair that still finds
    // no room is counted for its address (below).
    static constexpr size_t kMaxKeys = 100000;
    // Addresses counted at most once the pairs are full. Beyond, addresses without a failure
    // in the window are forgotten first, then the one whose last failure is the oldest.
    static constexpr size_t kMaxAddresses = 100000;

    explicit TKsLoginBackoff(TClock Clock = [] { return std::chrono::steady_clock::now(); });
    TKsLoginBackoff(const TKsLoginBackoff&) = delete;
    TKsLoginBackoff& operator=(const TKsLoginBackoff&) = delete;

    // The wait before an attempt for UserName from PeerAddress is answered: none while the
    // pair, and the address's overflow count, have fewer than kFreeFailures failures in the
    // window, then kFirstDelay doubled for each further failure of the larger count, at most
    // kMaxDelay. Failures of the name from other addresses, and of other names from this
    // address that the table of pairs holds, count for nothing here. Notice is the log line
    // to write, once per window for a pair, else empty.
    std::chrono::milliseconds DelayFor(const std::string& UserName, const std::string& PeerAddress,
                                       std::string& Notice);
    void RecordFailure(const std::string& UserName, const std::string& PeerAddress);
    // A successful login forgets the failures of its pair.
    void RecordSuccess(const std::string& UserName, const std::string& PeerAddress);
    // Pairs remembered now, and addresses counted for lack of room (tests: the bound).
    size_t KeptPairs();
    size_t KeptAddresses();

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
    // Records a failure of Key; false when Records holds MaxKeys keys that failed within the
    // window and Key is not among them (nothing recorded). A full table is searched for keys
    // out of the window only once the earliest of them can be: NextPurge is kept for that, so
    // that a flood of new keys costs no search of the whole table each. Lock held.
    bool AddFailure(TRecords& Records, std::chrono::steady_clock::time_point& NextPurge, const std::string& Key,
                    size_t MaxKeys, std::chrono::steady_clock::time_point Now) KS_REQUIRES(FLock);
    // Makes room for one key in a full Records by forgetting the key whose last failure is
    // the oldest. Lock held.
    static void EvictOldest(TRecords& Records);
    // True when Key's back-off was not noticed within the window; marks it noticed. Lock held.
    bool TakeNotice(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
        KS_REQUIRES(FLock);

    const TClock FClock;
    TKsMutex FLock; // guards everything below
    TRecords FPairs KS_GUARDED_BY(FLock);
    TRecords FAddresses KS_GUARDED_BY(FLock); // failures of pairs the full table had no room for
    std::chrono::steady_clock::time_point FPairsNextPurge KS_GUARDED_BY(FLock){};
    std::chrono::steady_clock::time_point FAddressesNextPurge KS_GUARDED_BY(FLock){};
    TWaitHook FWaitHook KS_GUARDED_BY(FLock);
    uint64_t FWakeSerial KS_GUARDED_BY(FLock) = 0;
    std::condition_variable FWake;
};
