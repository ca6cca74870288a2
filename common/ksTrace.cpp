/*
 * Holds the process-wide trace sink in an atomic pointer; removal is a compare-and-swap that
 * clears only the given sink, and a trace loads the pointer once before writing.
 */
#include "ksTrace.h"

#include <atomic>

namespace {

std::atomic<TKsTraceSink*> gTraceSink{nullptr};

} // namespace

void SetTraceSink(TKsTraceSink* Sink)
{
    gTraceSink.store(Sink);
}

void RemoveTraceSink(TKsTraceSink* Sink)
{
    gTraceSink.compare_exchange_strong(Sink, nullptr);
}

TKsTraceSink* TraceSinkFor(int Level)
{
    TKsTraceSink* sink = gTraceSink.load();
    return sink != nullptr && sink->Wants(Level) ? sink : nullptr;
}

void KsTrace(int Level, const std::string& Text)
{
    if (TKsTraceSink* sink = TraceSinkFor(Level)) {
        sink->Write(Text);
    }
}
