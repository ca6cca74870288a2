/*
 * Keeps an owner thread and a depth under a briefly held mutex, so a long operation blocks other
 * threads on the condition variable, not on the mutex.
 */
#include "ksDbDriverBase.h"

void TKsReentrantLock::lock()
{
    TKsMutexLock guard(FMutex);
    const auto me = std::this_thread::get_id();
    if (FDepth > 0 && FOwner == me) {
        ++FDepth;
        return;
    }
    guard.Wait(FFree, [this]() KS_REQUIRES(FMutex) { return FDepth == 0; });
    FOwner = me;
    FDepth = 1;
}

void TKsReentrantLock::unlock()
{
    TKsMutexLock guard(FMutex);
    if (FDepth == 0 || FOwner != std::this_thread::get_id()) {
        return;
    }
    // After two nested locks the depth goes 2, 1, 0; only the last unlock frees the lock and wakes
    // one waiter.
    if (--FDepth == 0) {
        FOwner = std::thread::id();
        guard.Unlock();
        FFree.notify_one();
    }
}

bool TKsReentrantLock::HeldByMe()
{
    TKsMutexLock guard(FMutex);
    return FDepth > 0 && FOwner == std::this_thread::get_id();
}

TKsDbDriverBase::TKsDbDriverBase(int64_t OwnerId) : FOwnerId(OwnerId) {}
