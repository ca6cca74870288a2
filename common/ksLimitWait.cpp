#include "ksLimitWait.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "ksConnectionLimit.h"

namespace {

constexpr uint32_t kFirstPauseMs = 2000;
constexpr uint32_t kLongestPauseMs = 8000;
constexpr uint32_t kLongestWaitMs = 30000;

} // namespace

bool TKsLimitWait::IsLimitRefusal(const EKsProtocolError& Error)
{
    if (Error.Code() == kKsConnectionLimitCode) {
        return true;
    }
    if (Error.Code() != kKsLoginRefusedCode) {
        return false;
    }
    const std::string_view text = Error.what();
    for (const std::string_view limit : {std::string_view(kKsUsersLimitName), std::string_view(kKsSessionsLimitName)}) {
        const size_t at = text.find(limit);
        if (at != std::string_view::npos && at > 0 && text[at - 1] == '(' && text.substr(at + limit.size(), 1) == ")") {
            return true;
        }
    }
    return false;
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
