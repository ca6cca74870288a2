#pragma once
// A bound on one gateway request of a run's thread (the login, the catalog questions, the
// watchdog's echo, the session's close). The gateway's pooled connections wait for the server
// without end; once the request has lasted the run's reply wait (TKsBackupSettings::
// ReplyWaitMs: these requests get short answers, so the whole request is bounded, not each
// wait) the watch shuts the calling thread's lent connections down (ksbAbortThreadRequests),
// again every kKsGatewayWatchRepeatMs while the request lasts (one still connecting is reached
// only once it is lent), so that a server that fell silent fails the request (1001) as a lost
// connection does instead of holding the run.
//
// The run's own connections are not watched: they have a silence bound of the same reply wait
// on every wait (NewRunSocket, TKsConnection::SetSilenceBound), which the gateway's connections
// lack, and no gateway request runs over them. Neither bound stands in for the other: a silent
// server is bounded by this watch in a gateway request, by the silence bound in the run's own
// exchanges.
//
// Made and ended on the thread whose request it bounds; it watches from a thread of its own.

#include <sys/types.h>

#include <condition_variable>
#include <thread>

#include "ksMutex.h"

inline constexpr int kKsGatewayWatchRepeatMs = 200;
// The least bound of a watch: the server answers a login refused after failed ones only after
// a delay of up to 30 s, an answer on its way that a shorter bound would break off.
inline constexpr int kKsGatewayWatchLeastMs = 60000;

class TKsGatewayWatch {
public:
    // Arms the watch for the calling thread: Ms milliseconds (at least kKsGatewayWatchLeastMs)
    // from now.
    explicit TKsGatewayWatch(int Ms);
    // Disarms it; returns once its thread is done.
    ~TKsGatewayWatch();
    TKsGatewayWatch(const TKsGatewayWatch&) = delete;
    TKsGatewayWatch& operator=(const TKsGatewayWatch&) = delete;

private:
    void Watch(pid_t Thread, int Ms);

    TKsMutex FLock; // guards FOver
    std::condition_variable FChanged;
    bool FOver KS_GUARDED_BY(FLock) = false;
    std::thread FWatch;
};

// Call() (one gateway request) under a watch of Ms; what it returns.
template <typename TCall>
auto KsWatched(int Ms, TCall&& Call)
{
    const TKsGatewayWatch watch(Ms);
    return Call();
}
