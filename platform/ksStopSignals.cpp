/*
 * Blocks the stop signals in the thread mask and then collects them with sigtimedwait from the
 * same set, so BlockStopSignals must run first.
 */
#include "ksStopSignals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void BlockStopSignals()
{
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal(int TimeoutMs)
{
    const sigset_t set = StopSet();
    timespec timeout{};
    timeout.tv_sec = TimeoutMs / 1000;
    timeout.tv_nsec = static_cast<long>(TimeoutMs % 1000) * 1000000L;
    // A wait interrupted by another signal starts again with the full timeout; the limit of 100
    // tries keeps repeated interruptions from holding the caller forever.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int signal = sigtimedwait(&set, nullptr, &timeout);
        if (signal > 0) {
            return signal;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
    return 0;
}
