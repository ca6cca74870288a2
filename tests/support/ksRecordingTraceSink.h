#pragma once
// The console's trace lines as a test sees them: installed as the trace sink while the object
// lives, it records every line that a console at Threshold would show. Write may be called
// from any thread: the lines are kept under a lock.

#include <mutex>
#include <string>
#include <vector>

#include "ksTrace.h"

class TKsRecordingTraceSink final : public TKsTraceSink {
public:
    explicit TKsRecordingTraceSink(int Threshold) : FThreshold(Threshold) { SetTraceSink(this); }
    ~TKsRecordingTraceSink() override { RemoveTraceSink(this); }
    TKsRecordingTraceSink(const TKsRecordingTraceSink&) = delete;
    TKsRecordingTraceSink& operator=(const TKsRecordingTraceSink&) = delete;

    bool Wants(int Level) override { return Level >= FThreshold; }
    void Write(const std::string& Text) override
    {
        std::lock_guard guard(FLock);
        FLines.push_back(Text);
    }

    // A copy of the lines recorded so far, in order.
    std::vector<std::string> Lines() const
    {
        std::lock_guard guard(FLock);
        return FLines;
    }

private:
    const int FThreshold;
    mutable std::mutex FLock; // guards FLines
    std::vector<std::string> FLines;
};
