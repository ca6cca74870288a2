#include "ksDbDriverBase.h"

void TKsReentrantLock::lock()
{
    std::unique_lock guard(FMutex);
    const auto me = std::this_thread::get_id();
    if (FDepth > 0 && FOwner == me) {
        ++FDepth;
        return;
    }
    FFree.wait(guard, [this] { return FDepth == 0; });
    FOwner = me;
    FDepth = 1;
}

void TKsReentrantLock::unlock()
{
    std::unique_lock guard(FMutex);
    if (FDepth == 0 || FOwner != std::this_thread::get_id()) {
        return;
    }
    if (--FDepth == 0) {
        FOwner = std::thread::id();
        guard.unlock();
        FFree.notify_one();
    }
}

bool TKsReentrantLock::HeldByMe()
{
    std::lock_guard guard(FMutex);
    return FDepth > 0 && FOwner == std::this_thread::get_id();
}

TKsDbDriverBase::TKsDbDriverBase(int64_t OwnerId) : FOwnerId(OwnerId) {}
