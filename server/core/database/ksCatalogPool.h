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
// - One attachment is made at a time. A borrower that finds no idle driver while another
//   borrower is attaching waits for that attach to end or for a driver to come back, and a
//   driver returned while borrowers wait goes to one of them whatever the capacity: the
//   engine makes attachments to one catalog one after another anyway (each also fills a page
//   cache of its own), and a burst of logins above the capacity would otherwise queue on it
//   while logouts detach the drivers that the queue needs.
//
// Attaching, detaching and rolling back run outside the pool's lock, so borrowers do not wait
// on each other's catalog work beyond the one attach in progress. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ksCacheEngine.h"
#include "ksKestrumDbDriver.h"
#include "ksMutex.h"
#include "ksServerConfig.h"

// Idle catalog attachments kept by default ("CatalogPoolSize").
inline constexpr int32_t kKsDefaultCatalogPoolSize = 8;

class TKsCatalogPool {
public:
    // Makes a new connected driver for Borrow (see the rules), or raises EKsDatabaseError.
    using TAttach = std::function<std::unique_ptr<TKsServerDbDriver>(const TKsDBSettings& Settings, int64_t OwnerId)>;

    // Every driver is made on Cache, which must outlive the pool and every driver lent. Attach
    // replaces the pool's own attaching (tests); empty: Attach below.
    TKsCatalogPool(TKsCacheEngine& Cache, std::string ClientLibrary, size_t Capacity = kKsDefaultCatalogPoolSize,
                   TAttach Attach = nullptr);
    // Detaches the idle drivers.
    ~TKsCatalogPool();
    TKsCatalogPool(const TKsCatalogPool&) = delete;
    TKsCatalogPool& operator=(const TKsCatalogPool&) = delete;

    // How many idle drivers are kept; extra idle drivers are detached at once.
    void SetCapacity(size_t Capacity);

    // A driver as described above: an idle one on the same settings when one works, else one
    // returned while this call waited, else a new attachment. Raises EKsDatabaseError naming
    // the owner when a new one cannot connect or the pool is closed (also while waiting).
    std::unique_ptr<TKsServerDbDriver> Borrow(const TKsDBSettings& Settings, int64_t OwnerId);
    // Takes a borrowed driver back (see the rules). Never raises; null does nothing.
    void Return(std::unique_ptr<TKsServerDbDriver> Driver) noexcept;

    // Detaches the idle drivers; those lent now are detached when they come back.
    void Clear();
    // Clear, and from now on every driver returned is detached and none is kept.
    void Close();

    size_t IdleCount();
    size_t LentCount();
    // Borrowers waiting for an attach in progress or a returned driver.
    size_t WaitingCount();

    // A new driver made by the rules of Borrow on Cache, connected, or EKsDatabaseError.
    static std::unique_ptr<TKsServerDbDriver> Attach(TKsCacheEngine& Cache, const std::string& ClientLibrary,
                                                     const TKsDBSettings& Settings, int64_t OwnerId);

private:
    TKsCacheEngine& FCache;
    const std::string FClientLibrary;
    const TAttach FAttach;

    TKsMutex FLock; // guards every member below
    // An attach ended or a driver was handed over (one waiter woken: each is for one of them;
    // all of them at once would queue on FLock), a clear, new settings or the close (all woken).
    std::condition_variable FChanged;
    size_t FCapacity KS_GUARDED_BY(FLock);
    bool FClosed KS_GUARDED_BY(FLock) = false;
    // Bumped by Clear: a driver lent under an older generation is not kept.
    uint64_t FGeneration KS_GUARDED_BY(FLock) = 0;
    TKsDBSettings FSettings KS_GUARDED_BY(FLock);                                      // of the idle drivers
    std::vector<std::unique_ptr<TKsServerDbDriver>> FIdle KS_GUARDED_BY(FLock);        // most recently returned last
    std::unordered_map<const TKsServerDbDriver*, uint64_t> FLent KS_GUARDED_BY(FLock); // generation at the loan
    std::vector<std::unique_ptr<TKsServerDbDriver>> FHandedOver KS_GUARDED_BY(FLock);  // returned for waiting borrowers
    size_t FAttaching KS_GUARDED_BY(FLock) = 0;                                        // attaches in progress
    size_t FWaiting KS_GUARDED_BY(FLock) = 0;                                          // borrowers waiting

    // Detaches the drivers (outside the lock). Never raises.
    static void Detach(std::vector<std::unique_ptr<TKsServerDbDriver>>& Drivers) noexcept;
};
