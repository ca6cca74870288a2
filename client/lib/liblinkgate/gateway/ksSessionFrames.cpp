/*
 * Keeps one shared table of session frames behind a mutex: a map for the lookup and a queue for
 * the order of eviction. Both change together under the lock, and a lookup hands out a copy, which
 * stays valid after the entry is erased.
 */
#include "ksSessionFrames.h"

#include <deque>
#include <map>

#include "ksMutex.h"

namespace {

struct TFrames {
    TKsMutex Lock;
    std::map<int64_t, TKsClientDateFrame> ById KS_GUARDED_BY(Lock);
    std::deque<int64_t> Noted KS_GUARDED_BY(Lock); // the ids of ById, first noted first
};

TFrames& Frames()
{
    static TFrames frames;
    return frames;
}

} // namespace

void KsNoteSessionFrame(int64_t SessionID, int64_t LoginReading)
{
    const TKsClientDateFrame frame = TKsClientDateFrame::OfLoginReading(LoginReading);
    TFrames& frames = Frames();
    TKsMutexLock guard(frames.Lock);
    // An id noted again gets the new frame but keeps its old place in the queue, so Noted holds
    // each id once and matches ById.
    if (frames.ById.insert_or_assign(SessionID, frame).second) {
        frames.Noted.push_back(SessionID);
    }
    while (frames.Noted.size() > kKsSessionFramesKept) {
        frames.ById.erase(frames.Noted.front());
        frames.Noted.pop_front();
    }
}

void KsForgetSessionFrame(int64_t SessionID)
{
    TFrames& frames = Frames();
    TKsMutexLock guard(frames.Lock);
    if (frames.ById.erase(SessionID) > 0) {
        std::erase(frames.Noted, SessionID);
    }
}

std::optional<TKsClientDateFrame> KsSessionFrame(int64_t SessionID)
{
    TFrames& frames = Frames();
    TKsMutexLock guard(frames.Lock);
    const auto found = frames.ById.find(SessionID);
    if (found == frames.ById.end()) {
        return std::nullopt;
    }
    return found->second;
}
