#include "ksCatalogPool.h"

#include <utility>

#include "ksFbClient.h"
#include "ksText.h"
#include "ksUIBDriver.h"

TKsCatalogPool::TKsCatalogPool(TKsCacheEngine& Cache, std::string ClientLibrary, size_t Capacity)
    : FCache(Cache), FClientLibrary(std::move(ClientLibrary)), FCapacity(Capacity)
{
}

TKsCatalogPool::~TKsCatalogPool()
{
    Detach(FIdle);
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
        std::lock_guard guard(FLock);
        FCapacity = Capacity;
        // The least recently returned go first.
        while (FIdle.size() > FCapacity) {
            extra.push_back(std::move(FIdle.front()));
            FIdle.erase(FIdle.begin());
        }
    }
    Detach(extra);
}

std::unique_ptr<TKsServerDbDriver> TKsCatalogPool::Borrow(const TKsDBSettings& Settings, int64_t OwnerId)
{
    std::vector<std::unique_ptr<TKsServerDbDriver>> stale;
    uint64_t generation = 0;
    {
        std::lock_guard guard(FLock);
        if (FClosed) {
            EKsDatabaseError::RaiseMessage(
                Format("Cannot connect session %d to the backup database: the server is stopping.", OwnerId));
        }
        if (!(Settings == FSettings)) {
            // Drivers lent on the old settings are not kept either.
            ++FGeneration;
            stale = std::move(FIdle);
            FIdle.clear();
            FSettings = Settings;
        }
        generation = FGeneration;
    }
    Detach(stale);

    std::unique_ptr<TKsServerDbDriver> driver;
    for (;;) {
        {
            std::lock_guard guard(FLock);
            if (FIdle.empty()) {
                break;
            }
            driver = std::move(FIdle.back());
            FIdle.pop_back();
            generation = FGeneration;
        }
        driver->SetOwnerId(OwnerId);
        // A ping is the check that the attachment still works: starting a transaction would
        // cost a write of the database's header page, at every login.
        if (driver->Database().Ping()) {
            break;
        }
        std::vector<std::unique_ptr<TKsServerDbDriver>> broken;
        broken.push_back(std::move(driver));
        Detach(broken);
    }
    if (!driver) {
        driver = std::make_unique<TKsServerDbDriver>(FCache, FClientLibrary, OwnerId, Settings);
        driver->Retaining = false;
        driver->LockTimeout = kKsServerDriverLockTimeout;
        if (!driver->Connect()) {
            EKsDatabaseError::RaiseMessage(
                Format("Cannot connect session %d to the backup database: %s", OwnerId, driver->LastError()));
        }
    }
    std::lock_guard guard(FLock);
    FLent[driver.get()] = generation;
    return driver;
}

void TKsCatalogPool::Return(std::unique_ptr<TKsServerDbDriver> Driver) noexcept
{
    if (!Driver) {
        return;
    }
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
        std::lock_guard guard(FLock);
        const auto lent = FLent.find(Driver.get());
        const bool current = lent != FLent.end() && lent->second == FGeneration;
        if (lent != FLent.end()) {
            FLent.erase(lent);
        }
        if (healthy && current && !FClosed && FIdle.size() < FCapacity) {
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
        std::lock_guard guard(FLock);
        ++FGeneration;
        idle = std::move(FIdle);
        FIdle.clear();
    }
    Detach(idle);
}

void TKsCatalogPool::Close()
{
    {
        std::lock_guard guard(FLock);
        FClosed = true;
    }
    Clear();
}

size_t TKsCatalogPool::IdleCount()
{
    std::lock_guard guard(FLock);
    return FIdle.size();
}

size_t TKsCatalogPool::LentCount()
{
    std::lock_guard guard(FLock);
    return FLent.size();
}
