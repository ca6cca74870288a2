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
    while (!failures.empty() && Now - failures.front() >= kWindow) {
        failures.pop_front();
    }
    return static_cast<int>(failures.size());
}

void TKsLoginBackoff::AddFailure(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
{
    if (Records.size() >= kMaxKeys && Records.find(Key) == Records.end()) {
        for (auto it = Records.begin(); it != Records.end();) {
            const auto& failures = it->second.Failures;
            if (failures.empty() || Now - failures.back() >= kWindow) {
                it = Records.erase(it);
            } else {
                ++it;
            }
        }
        if (Records.size() >= kMaxKeys) {
            return;
        }
    }
    auto& failures = Records[Key].Failures;
    failures.push_back(Now);
    if (failures.size() > kKeptFailures) {
        failures.pop_front();
    }
}

bool TKsLoginBackoff::TakeNotice(TRecords& Records, const std::string& Key, std::chrono::steady_clock::time_point Now)
{
    TRecord& record = Records[Key];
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
    const int failures = CountFailures(FPairs, key, now);
    if (failures < kFreeFailures) {
        return std::chrono::milliseconds(0);
    }
    const int doublings = std::min(failures - kFreeFailures, 16);
    const auto delay = std::min(kMaxDelay, kFirstDelay * (int64_t{1} << doublings));
    if (TakeNotice(FPairs, key, now)) {
        Notice = Format("Login attempts for user %s from %s are answered after %d ms: %d failed logins for the %s "
                        "within a minute.",
                        UserName, PeerAddress, static_cast<int>(delay.count()), failures, "user name");
    }
    return delay;
}

void TKsLoginBackoff::RecordFailure(const std::string& UserName, const std::string& PeerAddress)
{
    TKsMutexLock guard(FLock);
    AddFailure(FPairs, PairKey(UserName, PeerAddress), FClock());
}

void TKsLoginBackoff::RecordSuccess(const std::string& UserName, const std::string& PeerAddress)
{
    TKsMutexLock guard(FLock);
    FPairs.erase(PairKey(UserName, PeerAddress));
}

size_t TKsLoginBackoff::KeptPairs()
{
    TKsMutexLock guard(FLock);
    return FPairs.size();
}

void TKsLoginBackoff::Wait(std::chrono::milliseconds Delay)
{
    TKsMutexLock lock(FLock);
    if (FWaitHook) {
        const TWaitHook hook = FWaitHook;
        lock.Unlock();
        hook(Delay);
        return;
    }
    const uint64_t serial = FWakeSerial;
    lock.WaitFor(FWake, Delay, [&]() KS_REQUIRES(FLock) { return FWakeSerial != serial; });
}

void TKsLoginBackoff::WakeAll()
{
    {
        TKsMutexLock guard(FLock);
        ++FWakeSerial;
    }
    FWake.notify_all();
}

void TKsLoginBackoff::SetWaitHook(TWaitHook Hook)
{
    TKsMutexLock guard(FLock);
    FWaitHook = std::move(Hook);
}
