#pragma once
// The lockable base of the server's shared managers, the event type of the thread classes
// and a bit test of the catalog code.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ksMutex.h"

// A re-entrant lock that managers derive from: Lock around every public operation, Unlock
// when it ends, whatever way it ends (TKsLockGuard does both). A derived manager's members
// guarded by it are declared KS_GUARDED_BY(this).
class KS_CAPABILITY("mutex") TKsLockObject {
public:
    TKsLockObject() = default;
    virtual ~TKsLockObject() = default;
    TKsLockObject(const TKsLockObject&) = delete;
    TKsLockObject& operator=(const TKsLockObject&) = delete;

    // Re-entrant for the thread that holds it; each Lock needs its Unlock.
    void Lock() KS_ACQUIRE() { FLock.lock(); }
    void Unlock() KS_RELEASE() { FLock.unlock(); }

private:
    std::recursive_mutex FLock; // the object's own lock: guards what the derived class says
};

// Holds a lock object's lock for the guard's scope.
class KS_SCOPED_CAPABILITY TKsLockGuard {
public:
    explicit TKsLockGuard(TKsLockObject& Object) KS_ACQUIRE(Object) : FObject(Object) { FObject.Lock(); }
    ~TKsLockGuard() KS_RELEASE() { FObject.Unlock(); }
    TKsLockGuard(const TKsLockGuard&) = delete;
    TKsLockGuard& operator=(const TKsLockGuard&) = delete;

private:
    TKsLockObject& FObject;
};

// A wait without time-out.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class TKsWaitResult { wrSignaled, wrTimeout };

// An event that threads wait on. An auto-reset event lets one waiter through per SetEvent
// and is not signalled any more afterwards; a manual-reset one stays signalled until
// ResetEvent. Timed waits run on the monotonic clock, so a change of the system time does
// not stretch or cut them.
class TKsEvent {
public:
    TKsEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignaled(InitialState) {}
    TKsEvent(const TKsEvent&) = delete;
    TKsEvent& operator=(const TKsEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // Waits up to TimeoutMs (kInfinite: without end); 0 only tests.
    TKsWaitResult WaitFor(uint32_t TimeoutMs);

private:
    const bool FManualReset;
    std::mutex FMutex; // guards FSignaled
    std::condition_variable FChanged;
    bool FSignaled;
};

class TKsBitFieldReader {
public:
    // Bit 0 to 31 of Value; only the low five bits of Bit count.
    static bool IsBitSet(uint32_t Value, uint32_t Bit) { return ((Value >> (Bit & 31u)) & 1u) != 0; }
};

class TKsBitFieldWriter {
public:
    // Value with bit Bit set when State, cleared otherwise; only the low five bits of Bit count,
    // as in TKsBitFieldReader.
    static uint32_t SetBit(uint32_t Value, uint32_t Bit, bool State)
    {
        const uint32_t mask = 1u << (Bit & 31u);
        return State ? (Value | mask) : (Value & ~mask);
    }
};
