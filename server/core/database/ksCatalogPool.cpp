/*
 * Lends connected drivers to sessions and takes them back, choosing under one lock what to do and
 * doing the slow catalog work after releasing it. Borrow loops until it holds a usable driver: it
 * prefers one handed over, then an idle one, then an attach of its own, and otherwise waits.
 * Return feeds the waiters first, then the idle list. A generation number ties the two together:
 * each loan remembers the number it was chosen under, and a clear or new settings raise it, which
 * makes older loans unfit to keep.
 */
#include "ksCatalogPool.h"

#include <utility>

#include "ksFbClient.h"
#include "ksScopeExit.h"
#include "ksSessionDigest.h"
#include "ksText.h"
#include "ksUIBDriver.h"

namespace {
// Attaches made at once by one pool (see the rules in the header).
constexpr size_t kAttachesAtOnce = 1;
} // namespace

TKsCatalogPool::TKsCatalogPool(TKsCacheEngine& Cache, std::string ClientLibrary, size_t Capacity, TAttach Attach)
    : FCache(Cache), FClientLibrary(std::move(ClientLibrary)), FAttach(std::move(Attach)), FCapacity(Capacity)
{
}

// Takes no lock: no other thread may still be using the pool by now.
TKsCatalogPool::~TKsCatalogPool()
{
    Detach(FIdle);
    Detach(FHandedOver);
}

void TKsCatalogPool::Detach(std::vector<std::unique_ptr<TKsServerDbDriver>>& Drivers) noexcept
{
    for (auto& driver : Drivers) {
        try {
            driver.reset();
        } catch (...) {
            // The engine drops what the attachment held when it goes.
        }
    }
    Drivers.clear();
}

void TKsCatalogPool::SetCapacity(size_t Capacity)
{
    std::vector<std::unique_ptr<TKsServerDbDriver>> extra;
    {
        TKsMutexLock guard(FLock);
        FCapacity = Capacity;
        // The least recently returned go first.
        while (FIdle.size() > FCapacity) {
            extra.push_back(std::move(FIdle.front()));
            FIdle.erase(FIdle.begin());
        }
    }
    Detach(extra);
}

std::unique_ptr<TKsServerDbDriver> TKsCatalogPool::Attach(TKsCacheEngine& Cache, const std::string& ClientLibrary,
                                                          const TKsDBSettings& Settings, int64_t OwnerId)
{
    auto driver = std::make_unique<TKsServerDbDriver>(Cache, ClientLibrary, OwnerId, Settings);
    driver->Retaining = false;
    driver->LockTimeout = kKsServerDriverLockTimeout;
    if (!driver->Connect()) {
        EKsDatabaseError::RaiseMessage(Format("Cannot connect session %s to the backup database: %s",
                                              SessionDigest(OwnerId), driver->LastError()));
    }
    return driver;
}

std::unique_ptr<TKsServerDbDriver> TKsCatalogPool::Borrow(const TKsDBSettings& Settings, int64_t OwnerId)
{
    // The step chosen under the lock and carried out after it is released.
    enum class TNext { Detach, Check, Take, Attach };
    for (;;) {
        std::vector<std::unique_ptr<TKsServerDbDriver>> stale;
        std::unique_ptr<TKsServerDbDriver> driver;
        TNext next = TNext::Detach;
        uint64_t generation = 0;
        {
            TKsMutexLock lock(FLock);
            for (;;) {
                if (FClosed) {
                    EKsDatabaseError::RaiseMessage(
                        Format("Cannot connect session %s to the backup database: the server is stopping.",
                               SessionDigest(OwnerId)));
                }
                // The first borrow usually comes through here too, as FSettings is still at its
                // default; with nothing to detach it goes straight on to attach.
                if (!(Settings == FSettings)) {
                    // Drivers lent on the old settings are not kept either.
                    ++FGeneration;
                    stale = std::move(FIdle);
                    // A moved-from vector has no promised content, so it is emptied explicitly.
                    FIdle.clear();
                    for (auto& handed : FHandedOver) {
                        stale.push_back(std::move(handed));
                    }
                    FHandedOver.clear();
                    FSettings = Settings;
                    // Waiters promised one of those attach on their own.
                    FChanged.notify_all();
                }
                // Read when the driver is chosen, not when it is lent. If this is 4 and a Clear
                // makes it 5 during the attach or the ping, the loan is recorded under 4 and
                // Return detaches the driver.
                generation = FGeneration;
                if (!stale.empty()) {
                    next = TNext::Detach; // outside the lock, then look again
                } else if (!FHandedOver.empty()) {
                    // Whoever holds the lock first takes it, even a newcomer. A waiter that wakes
                    // to find it gone looks again from the top.
                    driver = std::move(FHandedOver.back());
                    FHandedOver.pop_back();
                    next = TNext::Take;
                } else if (!FIdle.empty()) {
                    driver = std::move(FIdle.back());
                    FIdle.pop_back();
                    next = TNext::Check;
                } else if (FAttaching < kAttachesAtOnce) {
                    ++FAttaching;
                    next = TNext::Attach;
                } else {
                    // Counted before the wait gives up the lock, so that a Return coming in
                    // meanwhile sees this borrower. After waking, every condition is tested again,
                    // the close included.
                    ++FWaiting;
                    lock.Wait(FChanged);
                    --FWaiting;
                    continue;
                }
                break;
            }
        }
        switch (next) {
        case TNext::Detach:
            Detach(stale);
            continue;
        case TNext::Check:
            driver->SetOwnerId(OwnerId);
            // A ping is the check that an idle attachment still works: starting a transaction
            // would cost a write of the database's header page, at every login.
            if (!driver->Database().Ping()) {
                std::vector<std::unique_ptr<TKsServerDbDriver>> broken;
                broken.push_back(std::move(driver));
                Detach(broken);
                continue;
            }
            break;
        case TNext::Take:
            // Returned healthy a moment ago for a waiting borrower.
            driver->SetOwnerId(OwnerId);
            break;
        case TNext::Attach: {
            // The attach slot is given back however the attach ends.
            TScopeExit attached([this] {
                TKsMutexLock guard(FLock);
                --FAttaching;
                FChanged.notify_one();
            });
            driver = FAttach ? FAttach(Settings, OwnerId) : Attach(FCache, FClientLibrary, Settings, OwnerId);
            EKsDatabaseError::RaiseIfNil(driver.get(),
                                         Format("No driver made for session %s.", SessionDigest(OwnerId)));
            break;
        }
        }
        TKsMutexLock guard(FLock);
        FLent[driver.get()] = generation;
        return driver;
    }
}

void TKsCatalogPool::Return(std::unique_ptr<TKsServerDbDriver> Driver) noexcept
{
    if (!Driver) {
        return;
    }
    // The roll-back happens before the lock is taken. A driver still in a transaction after it, or
    // no longer connected, counts as broken.
    bool healthy = true;
    try {
        if (Driver->InTransaction()) {
            Driver->EndTransaction(kKsEndRollback, true);
        }
        healthy = !Driver->InTransaction() && Driver->Database().Connected();
        Driver->SetCachedFetch(false);
    } catch (...) {
        healthy = false;
    }
    std::vector<std::unique_ptr<TKsServerDbDriver>> dropped;
    {
        TKsMutexLock guard(FLock);
        // Loans are found by the driver's address. One without an entry was not lent by this pool
        // and is detached.
        const auto lent = FLent.find(Driver.get());
        const bool current = lent != FLent.end() && lent->second == FGeneration;
        if (lent != FLent.end()) {
            FLent.erase(lent);
        }
        // A woken waiter stays in FWaiting until it has the lock again. With 1 waiting and 1
        // already handed over, 1 < 1 fails, so a second return goes to the idle list instead of
        // being promised to nobody.
        if (healthy && current && !FClosed && FHandedOver.size() < FWaiting) {
            FHandedOver.push_back(std::move(Driver));
            FChanged.notify_one();
        } else if (healthy && current && !FClosed && FIdle.size() < FCapacity) {
            FIdle.push_back(std::move(Driver));
        } else {
            dropped.push_back(std::move(Driver));
        }
    }
    Detach(dropped);
}

void TKsCatalogPool::Clear()
{
    std::vector<std::unique_ptr<TKsServerDbDriver>> idle;
    {
        TKsMutexLock guard(FLock);
        // Drivers out on loan cannot be reached from here; the new number makes Return drop them.
        ++FGeneration;
        idle = std::move(FIdle);
        FIdle.clear();
        for (auto& handed : FHandedOver) {
            idle.push_back(std::move(handed));
        }
        FHandedOver.clear();
        // Waiters promised one of those attach on their own now; after a close they raise.
        FChanged.notify_all();
    }
    Detach(idle);
}

void TKsCatalogPool::Close()
{
    {
        TKsMutexLock guard(FLock);
        // Set before Clear wakes the waiters, which then raise instead of attaching. A borrower
        // already attaching still gets its driver, and Return detaches it.
        FClosed = true;
    }
    Clear();
}

size_t TKsCatalogPool::IdleCount()
{
    TKsMutexLock guard(FLock);
    return FIdle.size();
}

size_t TKsCatalogPool::LentCount()
{
    // Includes loans from before a Clear until they come back, but not a driver still being
    // attached or pinged.
    TKsMutexLock guard(FLock);
    return FLent.size();
}

size_t TKsCatalogPool::WaitingCount()
{
    TKsMutexLock guard(FLock);
    return FWaiting;
}
