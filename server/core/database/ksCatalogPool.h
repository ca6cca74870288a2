#pragma once
// Catalog attachments kept between sessions. Attaching to the catalog and detaching from it
// cost more than the rest of a login, so a session borrows a connected driver at login and
// gives it back at logout; the next login takes it as it is, with its prepared statements.
//
// Rules of the pool:
// - A borrowed driver is connected, not retaining, with lock waits bounded
//   (kKsServerDriverLockTimeout), and carries the borrower's owner id. It holds no
//   transaction: its first statement starts one. A transaction started and ended costs the
//   engine synchronous writes (header and inventory pages), and a login that reads nothing
//   from the catalog should cost none.
// - A driver comes back without a transaction: it is rolled back on return, so nothing a
//   session left uncommitted reaches the next borrower.
// - A broken driver is dropped: one whose roll-back fails or that lost its connection on
//   return, or one that does not answer a ping when it is borrowed again.
// - At most Capacity idle drivers are kept (0 keeps none); the rest are detached.
// - Clear detaches the idle drivers and makes every driver lent before it be detached on its
//   return: a restore replaces the catalog file, and attachments to the old file must not
//   serve again. Close does the same for good (the cache the drivers use is going).
// - Idle drivers made on other database settings than a borrow asks for are detached.
//
// Attaching, detaching and rolling back run outside the pool's lock, so borrowers do not wait
// on each other's catalog work. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ksCacheEngine.h"
#include "ksKestrumDbDriver.h"
#include "ksServerConfig.h"

// Idle catalog attachments kept by default ("CatalogPoolSize").
inline constexpr int32_t kKsDefaultCatalogPoolSize = 8;

class TKsCatalogPool {
public:
    // Every driver is made on Cache, which must outlive the pool and every driver lent.
    TKsCatalogPool(TKsCacheEngine& Cache, std::string ClientLibrary, size_t Capacity = kKsDefaultCatalogPoolSize);
    // Detaches the idle drivers.
    ~TKsCatalogPool();
    TKsCatalogPool(const TKsCatalogPool&) = delete;
    TKsCatalogPool& operator=(const TKsCatalogPool&) = delete;

    // How many idle drivers are kept; extra idle drivers are detached at once.
    void SetCapacity(size_t Capacity);

    // A driver as described above: an idle one on the same settings when one works, else a
    // new attachment. Raises EKsDatabaseError naming the owner when a new one cannot connect.
    std::unique_ptr<TKsServerDbDriver> Borrow(const TKsDBSettings& Settings, int64_t OwnerId);
    // Takes a borrowed driver back (see the rules). Never raises; null does nothing.
    void Return(std::unique_ptr<TKsServerDbDriver> Driver) noexcept;

    // Detaches the idle drivers; those lent now are detached when they come back.
    void Clear();
    // Clear, and from now on every driver returned is detached and none is kept.
    void Close();

    size_t IdleCount();
    size_t LentCount();

private:
    TKsCacheEngine& FCache;
    const std::string FClientLibrary;

    std::mutex FLock; // guards every member below
    size_t FCapacity;
    bool FClosed = false;
    // Bumped by Clear: a driver lent under an older generation is not kept.
    uint64_t FGeneration = 0;
    TKsDBSettings FSettings;                                      // of the idle drivers
    std::vector<std::unique_ptr<TKsServerDbDriver>> FIdle;        // most recently returned last
    std::unordered_map<const TKsServerDbDriver*, uint64_t> FLent; // generation at the loan

    // Detaches the drivers (outside the lock). Never raises.
    static void Detach(std::vector<std::unique_ptr<TKsServerDbDriver>>& Drivers) noexcept;
};
