#pragma once
// The events of the backup engine and of its worker threads: a handler a host (or the
// callback layer) assigns to a field, called by the engine with the sender first. An empty
// field turns the event off: Fire then does nothing, so the engine never depends on a handler.
//
// Handlers of a worker thread's events run on that worker's thread, at the same time as the
// engine's own events and the other workers' events: they must be thread-safe. Records are
// passed by reference to a copy the firing code owns; a handler must not keep the reference.

#include <cstdint>
#include <functional>
#include <utility>

// One event: a std::function whose Fire does nothing when it is empty.
template <typename... TArgs>
class TKsEventField : public std::function<void(TArgs...)> {
public:
    using std::function<void(TArgs...)>::function;
    using std::function<void(TArgs...)>::operator=;

    void Fire(TArgs... Args) const
    {
        if (*this) {
            (*this)(std::forward<TArgs>(Args)...);
        }
    }
};

// The progress of one transfer of a worker.
struct TKsTransferProgress {
    int64_t StartTime = 0; // seconds since 1970 of the local clock
    int64_t EndTime = 0;
    double Speed = 0;  // bytes per second so far
    int64_t Total = 0; // bytes to transfer
    int64_t Done = 0;  // bytes transferred
};
