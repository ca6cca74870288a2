/*
 * Open scopes are counted per session in one process-wide map, which constructor, destructor and
 * query reach under the same lock. Scopes of one session may overlap.
 */
#include "ksLocalWork.h"

#include <map>
#include <mutex>

namespace {

std::mutex gLocalWorkLock;             // guards gLocalWork
std::map<int64_t, int32_t> gLocalWork; // pieces in progress, by session

} // namespace

TKsLocalWorkScope::TKsLocalWorkScope(int64_t SessionID) : FSessionID(SessionID)
{
    std::lock_guard<std::mutex> guard(gLocalWorkLock);
    ++gLocalWork[FSessionID];
}

TKsLocalWorkScope::~TKsLocalWorkScope()
{
    std::lock_guard<std::mutex> guard(gLocalWorkLock);
    const auto found = gLocalWork.find(FSessionID);
    // Erasing at zero matters because the query tests for an entry, not its value.
    if (found != gLocalWork.end() && --found->second <= 0) {
        gLocalWork.erase(found);
    }
}

bool KsLocalWorkInProgress(int64_t SessionID)
{
    std::lock_guard<std::mutex> guard(gLocalWorkLock);
    return gLocalWork.count(SessionID) != 0;
}
