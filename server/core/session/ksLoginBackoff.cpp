/*
 * Counts failed logins as times of a steady clock, in one table keyed by pair and a second keyed
 * by address that takes over when the first has no room. RecordFailure feeds the tables, DelayFor
 * turns the larger of the two counts into a delay and at times a log line, and Wait spends that
 * delay on the calling thread. The private helpers take the table as an argument, so the same code
 * serves both, and they rely on the caller holding FLock. The time is read once per operation,
 * after the lock is taken, so each deque stays ordered with its oldest failure in front.
 */
#include "ksLoginBackoff.h"

#include <algorithm>

#include "ksText.h"

namespace {

// Enough failures to reach the longest delay and a few more.
constexpr size_t kKeptFailures = 16;

} // namespace

TKsLoginBackoff::TKsLoginBackoff(TClock Clock) : FClock(std::move(Clock)) {}

std::string TKsLoginBackoff::PairKey(const std::string& UserName, const std::string& PeerAddress)
{
    // A line break is in no peer address, so no two pairs share a key.
    return PeerAddress + '\n' + UserName;
}

int TKsLoginBackoff::CountFailures(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
{
    const auto found = Records.find(Key);
    if (found == Records.end()) {
        return 0;
    }
    auto& failures = found->second.Failures;
    // A failure exactly 60 seconds old no longer counts. The record itself stays, perhaps with no
    // failures left, until a purge, an eviction or a successful login removes it.
    while (!failures.empty() && Now - failures.front() >= kWindow) {
        failures.pop_front();
    }
    return static_cast<int>(failures.size());
}

bool TKsLoginBackoff::AddFailure(TRecords& Records, std::chrono::steady_clock::time_point& NextPurge,
                                 const std::string& Key, size_t MaxKeys, std::chrono::steady_clock::time_point Now)
{
    // Only a new key can be refused: one already in the table goes on counting however full it is.
    if (Records.size() >= MaxKeys && Records.find(Key) == Records.end()) {
        if (Now < NextPurge) {
            return false;
        }
        auto earliest = std::chrono::steady_clock::time_point::max();
        for (auto it = Records.begin(); it != Records.end();) {
            const auto& failures = it->second.Failures;
            if (failures.empty() || Now - failures.back() >= kWindow) {
                it = Records.erase(it);
            } else {
                earliest = std::min(earliest, failures.back());
                ++it;
            }
        }
        if (Records.size() >= MaxKeys) {
            // No remaining key can leave the window before this time, since further failures only
            // move a key's last one later. Until then a search would free nothing.
            NextPurge = earliest + kWindow;
            return false;
        }
    }
    auto& failures = Records[Key].Failures;
    failures.push_back(Now);
    if (failures.size() > kKeptFailures) {
        failures.pop_front();
    }
    return true;
}

void TKsLoginBackoff::EvictOldest(TRecords& Records)
{
    const auto oldest = std::min_element(Records.begin(), Records.end(), [](const auto& A, const auto& B) {
        const auto& a = A.second.Failures;
        const auto& b = B.second.Failures;
        // A record whose failures have all expired compares as the clock's epoch, so it is chosen
        // before one that still has failures.
        return (a.empty() ? std::chrono::steady_clock::time_point{} : a.back()) <
               (b.empty() ? std::chrono::steady_clock::time_point{} : b.back());
    });
    if (oldest != Records.end()) {
        Records.erase(oldest);
    }
}

bool TKsLoginBackoff::TakeNotice(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
{
    TRecord& record = Records[Key];
    // Noticed is needed besides the time: LastNotice starts at the clock's epoch, and a clock that
    // has run for less than a minute would otherwise suppress the first notice.
    if (record.Noticed && Now - record.LastNotice < kWindow) {
        return false;
    }
    record.Noticed = true;
    record.LastNotice = Now;
    return true;
}

std::chrono::milliseconds TKsLoginBackoff::DelayFor(const std::string& UserName, const std::string& PeerAddress,
                                                    std::string& Notice)
{
    Notice.clear();
    TKsMutexLock guard(FLock);
    const auto now = FClock();
    const std::string key = PairKey(UserName, PeerAddress);
    const int pairFailures = CountFailures(FPairs, key, now);
    const int addressFailures = CountFailures(FAddresses, PeerAddress, now);
    const int failures = std::max(pairFailures, addressFailures);
    if (failures < kFreeFailures) {
        return std::chrono::milliseconds(0);
    }
    // With 5 free failures, the 5th gives 1000 ms, the 6th 2000 and the 9th 16000; the 10th would
    // give 32000 and is cut to 30000. The bound of 16 keeps the shift small whatever the count.
    const int doublings = std::min(failures - kFreeFailures, 16);
    const auto delay = std::min(kMaxDelay, kFirstDelay * (int64_t{1} << doublings));
    // The notice is kept with the count that decides (both exist by now): one line per window
    // for each pair, or for the address.
    const bool byPair = pairFailures >= addressFailures;
    if (byPair ? TakeNotice(FPairs, key, now) : TakeNotice(FAddresses, PeerAddress, now)) {
        Notice = Format("Login attempts for user %s from %s are answered after %d ms: %d failed logins for the %s "
                        "within a minute.",
                        UserName, PeerAddress, static_cast<int>(delay.count()), failures,
                        byPair ? "user name" : "address");
    }
    return delay;
}

void TKsLoginBackoff::RecordFailure(const std::string& UserName, const std::string& PeerAddress)
{
    TKsMutexLock guard(FLock);
    const auto now = FClock();
    if (AddFailure(FPairs, FPairsNextPurge, PairKey(UserName, PeerAddress), kMaxKeys, now)) {
        return;
    }
    // No room for the pair: the address answers for it, so that filling the table is no way
    // around the count.
    if (!AddFailure(FAddresses, FAddressesNextPurge, PeerAddress, kMaxAddresses, now)) {
        EvictOldest(FAddresses);
        // The eviction left the table below its limit, so this second call skips the purge check
        // and records the failure.
        AddFailure(FAddresses, FAddressesNextPurge, PeerAddress, kMaxAddresses, now);
    }
}

void TKsLoginBackoff::RecordSuccess(const std::string& UserName, const std::string& PeerAddress)
{
    TKsMutexLock guard(FLock);
    // The address's count stays as it is: it may hold failures of other names.
    FPairs.erase(PairKey(UserName, PeerAddress));
}

size_t TKsLoginBackoff::KeptPairs()
{
    TKsMutexLock guard(FLock);
    return FPairs.size();
}

size_t TKsLoginBackoff::KeptAddresses()
{
    TKsMutexLock guard(FLock);
    return FAddresses.size();
}

void TKsLoginBackoff::Wait(std::chrono::milliseconds Delay)
{
    TKsMutexLock lock(FLock);
    if (FWaitHook) {
        const TWaitHook hook = FWaitHook;
        // The hook runs on a copy and without the lock, so it may call this object again.
        lock.Unlock();
        hook(Delay);
        return;
    }
    const uint64_t serial = FWakeSerial;
    // Comparing serials ignores spurious wake-ups and leaves no flag to reset: waits that start
    // after a WakeAll run their full time.
    lock.WaitFor(FWake, Delay, [&]() KS_REQUIRES(FLock) { return FWakeSerial != serial; });
}

void TKsLoginBackoff::WakeAll()
{
    {
        TKsMutexLock guard(FLock);
        // Changed under the lock, so that a waiter cannot check the old serial and then fall
        // asleep after the notification has passed.
        ++FWakeSerial;
    }
    FWake.notify_all();
}

void TKsLoginBackoff::SetWaitHook(TWaitHook Hook)
{
    TKsMutexLock guard(FLock);
    FWaitHook = std::move(Hook);
}
