/*
 * Decides whether a server's refusal means that it is full, and hands out the growing pauses
 * between attempts until the wait's total is used up. Time is counted from the pauses given, not
 * from a clock.
 */
#include "ksLimitWait.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "ksConnectionLimit.h"

namespace {

constexpr uint32_t kFirstPauseMs = 2000;
constexpr uint32_t kLongestPauseMs = 8000;

} // namespace

// Raising 0 to 1 ms guarantees one pause before NextPause can return 0.
TKsLimitWait::TKsLimitWait(uint32_t LongestWaitMs, std::atomic<bool>* Spent)
    : FLongestWait(std::max<uint32_t>(LongestWaitMs, 1)), FSpent(Spent)
{
}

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
        // The name counts only with its brackets on both sides. At the text's end substr gives an
        // empty string, which does not match.
        if (at != std::string_view::npos && at > 0 && text[at - 1] == '(' && text.substr(at + limit.size(), 1) == ")") {
            return true;
        }
    }
    return false;
}

bool TKsLimitWait::IsLimitRefusalText(const std::string& Text)
{
    // The code is the text's last word: " (529)".
    const size_t open = Text.rfind(" (");
    if (open == std::string::npos || Text.size() < open + 4 || Text.back() != ')') {
        return false;
    }
    // For "... (529)" this leaves "529", without the blank and both brackets.
    const std::string digits = Text.substr(open + 2, Text.size() - open - 3);
    // Five digits at most keep atoi within int.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return IsLimitRefusal(EKsProtocolError(std::atoi(digits.c_str()), Text.substr(0, open)));
}

uint32_t TKsLimitWait::NextPause()
{
    if (FWaited >= FLongestWait) {
        if (FSpent != nullptr) {
            FSpent->store(true);
        }
        return 0;
    }
    // With 30000 ms in all the pauses are 2000, 2000, 4000, 8000, 8000 and 6000, then 0.
    const uint32_t pause = std::min({FWaited == 0 ? kFirstPauseMs : FWaited, kLongestPauseMs, FLongestWait - FWaited});
    FWaited += pause;
    ++FPauses;
    return pause;
}

uint32_t TKsLimitWait::NextPause(const std::string& Refusal)
{
    FRefusal = Refusal;
    return NextPause();
}

bool TKsLimitWait::Sleep(uint32_t Ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    return true;
}
