#include "ksLimitWait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ksConnectionLimit.h"

namespace {

constexpr uint32_t kFirstPauseMs = 2000;
constexpr uint32_t kLongestPauseMs = 8000;
constexpr uint32_t kLongestWaitMs = 30000;

} // namespace

bool TKsLimitWait::IsLimitRefusal(const EKsProtocolError& Error)
{
    return Error.Code() == kKsConnectionLimitCode;
}

uint32_t TKsLimitWait::NextPause()
{
    if (FWaited >= kLongestWaitMs) {
        return 0;
    }
    const uint32_t pause = std::min(FWaited == 0 ? kFirstPauseMs : FWaited, kLongestPauseMs);
    FWaited += pause;
    return pause;
}

bool TKsLimitWait::Sleep(uint32_t Ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    return true;
}
