/*
 * Routes error texts to one process-wide sink, swapped atomically, or to the sink the caller
 * passes when none is installed.
 */
#include "ksNotices.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<TKsNoticeSink*> installed{nullptr};

} // namespace

TKsStandardNotices::TKsStandardNotices(TTrace Trace) : FTrace(std::move(Trace)) {}

void TKsStandardNotices::ShowError(const std::string& Text)
{
    if (FTrace && FTrace(Text)) {
        return;
    }
    // One write, so that lines of two threads do not interleave.
    const std::string line = Text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

TKsNoticeSink* InstallNoticeSink(TKsNoticeSink* Sink)
{
    return installed.exchange(Sink);
}

TKsNoticeSink& NoticeSinkOr(TKsNoticeSink& Standard)
{
    // Loaded once, so the pointer tested is the one used even if another thread swaps the sink.
    TKsNoticeSink* sink = installed.load();
    return sink != nullptr ? *sink : Standard;
}
