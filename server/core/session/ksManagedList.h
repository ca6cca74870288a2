#pragma once
// A lockable list of items sorted by a 64-bit id, with ids drawn at random and a timer that
// removes items left idle too long. The session manager is this list with sessions as items.
//
// Locks, always taken in this order: the outer lock given at creation (the server's session
// lock), then the list lock (the inherited TKsLockObject), then an item's own lock. Removal
// work (DoRemove) runs after the item has left the list, with none of these locks held, so
// it may take other managers' locks and look into the list again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "ksLockObject.h"
#include "ksMutex.h"
#include "ksThreads.h"

// Why an item leaves the list.
inline constexpr int kKsRemoveForced = 0;
inline constexpr int kKsRemoveExpired = 1;

class TKsManagedItem {
public:
    TKsManagedItem(int32_t IdleTicks, int64_t Id) : FIdleTicks(IdleTicks), FId(Id) {}
    virtual ~TKsManagedItem() = default;
    TKsManagedItem(const TKsManagedItem&) = delete;
    TKsManagedItem& operator=(const TKsManagedItem&) = delete;

    int64_t Id() const { return FId; }
    // One more command uses the item; a busy item never expires.
    void Acquire();
    // One command less; the last one resets the idle ticks.
    void Release();
    void ResetIdleTicks();
    int32_t BusyCount() const;
    int32_t IdleTicks() const;

private:
    friend class TKsManagedList;
    // One timer tick: a free item counts it. Returns the idle ticks after the tick.
    int32_t Tick();

    mutable TKsMutex FLock; // guards FIdleTicks and FBusyCount
    int32_t FIdleTicks KS_GUARDED_BY(FLock);
    int32_t FBusyCount KS_GUARDED_BY(FLock) = 0;
    const int64_t FId;
};

class TKsManagedList : public TKsLockObject {
public:
    using TItemPtr = std::unique_ptr<TKsManagedItem>;

    // OuterLock, when given, is taken before the list lock by the expiry and the forced
    // removal, so that callers who take it before the list lock never wait the other way
    // round. A negative TickPeriodMs keeps the list from being switched on.
    TKsManagedList(int32_t MaxIdleTicks, int32_t TickPeriodMs, TKsRecursiveMutex* OuterLock);
    // Derived lists must call SetActive(false) in their own destructor, so that no removal
    // work runs on a half-destroyed list.
    ~TKsManagedList() override;

    // On: the expiry timer starts. Off: the timer stops (its tick in progress ends first),
    // then every item is removed by a forced removal. Nothing when unchanged.
    virtual void SetActive(bool Active);
    bool Active() const { return FActive.load(); }

    // Inserts at the sorted position; false (the item is dropped) when the list is inactive
    // or the id is present.
    bool AddItem(TItemPtr Item);
    // Caller holds the list lock for as long as it uses the item.
    TKsManagedItem* FindItem(int64_t Id);
    // Takes the item out of the list without removal work; nullptr when absent.
    TItemPtr ExtractItem(int64_t Id);
    // A new id: 63 random bits from the system, above 0, never handed out before by this
    // list, so that an id cannot be guessed from another.
    int64_t NewId();
    int32_t GetCount();
    int32_t MaxIdleTicks() const { return FMaxIdleTicks; }
    int32_t TickPeriodMs() const { return FTickPeriodMs; }
    // TickPeriodMs x MaxIdleTicks.
    int32_t GetTimeoutMs() const { return FTickPeriodMs * FMaxIdleTicks; }

    // Forced removal of every item, last first.
    void RemoveAll();
    // One expiry pass: every free item counts a tick; those past MaxIdleTicks whose
    // CanExpire agrees leave the list, then their removal work runs.
    void SweepExpired();

protected:
    // Removal work of one item that has left the list; no list lock held. The item is freed
    // when it returns.
    virtual void DoRemove(TKsManagedItem& Item, int Reason) = 0;
    // Asked under the list lock for an item due to expire.
    virtual bool CanExpire(TKsManagedItem& Item) KS_REQUIRES(this);
    // Each expiry pass, after the expired items' removal work, with no list lock held.
    virtual void AfterSweep() {}
    // Calls Visit for every item, under the list lock.
    void ForEachItem(const std::function<void(TKsManagedItem&)>& Visit);

private:
    // Index of Id, or the insertion position with Found false. List lock held.
    size_t FindIndex(int64_t Id, bool& Found) const KS_REQUIRES(this);
    void RemoveItems(std::vector<TItemPtr>& Items, int Reason);

    const int32_t FMaxIdleTicks;
    const int32_t FTickPeriodMs;
    // Taken before the list lock by the expiry and the forced removal: the one given at
    // creation, else one of the list's own.
    TKsRecursiveMutex FOwnOuterLock; // guards nothing of its own; stands in for an outer lock not given
    TKsRecursiveMutex& FOuterLock;
    std::vector<TItemPtr> FItems KS_GUARDED_BY(this); // sorted by id
    TKsMutex FIdLock;                                 // guards FIssuedIds
    std::unordered_set<int64_t> FIssuedIds KS_GUARDED_BY(FIdLock);
    TKsMutex FActiveLock; // serialises SetActive; guards FTimer
    std::atomic<bool> FActive{false};
    std::unique_ptr<TKsTimerThread> FTimer KS_GUARDED_BY(FActiveLock);
};
