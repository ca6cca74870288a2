/*
 * Keeps owned items in a vector sorted by id, finds them by binary search, and lets a timer thread
 * age the idle ones. Switching the list on starts that timer, whose ticks call SweepExpired;
 * switching it off joins the timer and then empties the list. Both ways of removal work in two
 * steps: items are moved to a local vector under the locks, then RemoveItems runs their removal
 * work and frees them after the locks are released. Ids come from NewId under a lock of their own,
 * so drawing one does not hold up users of the list.
 */
#include "ksManagedList.h"

#include <sys/random.h>

#include <cerrno>

#include "ksExceptions.h"

void TKsManagedItem::Acquire()
{
    TKsMutexLock guard(FLock);
    ++FBusyCount;
}

void TKsManagedItem::Release()
{
    TKsMutexLock guard(FLock);
    // A Release without a matching Acquire changes nothing, so the count cannot fall below zero.
    if (FBusyCount > 0) {
        --FBusyCount;
        if (FBusyCount == 0) {
            FIdleTicks = 0;
        }
    }
}

void TKsManagedItem::ResetIdleTicks()
{
    TKsMutexLock guard(FLock);
    FIdleTicks = 0;
}

int32_t TKsManagedItem::BusyCount() const
{
    TKsMutexLock guard(FLock);
    return FBusyCount;
}

int32_t TKsManagedItem::IdleTicks() const
{
    TKsMutexLock guard(FLock);
    return FIdleTicks;
}

int32_t TKsManagedItem::Tick()
{
    TKsMutexLock guard(FLock);
    if (FBusyCount == 0) {
        ++FIdleTicks;
        return FIdleTicks;
    }
    return 0;
}

// FOuterLock is a reference bound here for good, so a lock passed in must outlive the list.
TKsManagedList::TKsManagedList(int32_t MaxIdleTicks, int32_t TickPeriodMs, TKsRecursiveMutex* OuterLock)
    : FMaxIdleTicks(MaxIdleTicks), FTickPeriodMs(TickPeriodMs),
      FOuterLock(OuterLock != nullptr ? *OuterLock : FOwnOuterLock)
{
}

// Items still listed are freed without removal work: DoRemove belongs to the derived class, which
// is already destroyed at this point.
TKsManagedList::~TKsManagedList()
{
    // The derived list has switched itself off; stop a timer that may still run.
    TKsMutexLock guard(FActiveLock);
    if (FTimer) {
        FTimer->StopAndJoin();
        FTimer.reset();
    }
}

void TKsManagedList::SetActive(bool Active)
{
    std::unique_ptr<TKsTimerThread> stopped;
    {
        TKsMutexLock guard(FActiveLock);
        if (Active == FActive.load()) {
            return;
        }
        if (Active) {
            // The list stays inactive and the caller gets no error; Active() tells.
            if (FTickPeriodMs < 0) {
                return;
            }
            FActive.store(true);
            FTimer = std::make_unique<TKsTimerThread>(static_cast<uint32_t>(FTickPeriodMs), true,
                                                      [this](TKsTimerThread&) { SweepExpired(); });
            return;
        }
        FActive.store(false);
        stopped = std::move(FTimer);
    }
    // Joined after FActiveLock is released, so a last sweep whose work needs that lock cannot
    // block the join.
    if (stopped) {
        stopped->StopAndJoin();
    }
    RemoveAll();
}

// Finds the first index whose id is not below Id. With ids 10, 20, 30 and Id 25, low moves to 2
// and high then drops to 2: Found is false, and inserting at 2 keeps the order. An empty list
// gives 0.
size_t TKsManagedList::FindIndex(int64_t Id, bool& Found) const
{
    size_t low = 0;
    size_t high = FItems.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (FItems[middle]->Id() < Id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    Found = low < FItems.size() && FItems[low]->Id() == Id;
    return low;
}

bool TKsManagedList::AddItem(TItemPtr Item)
{
    if (!Item || !FActive.load()) {
        return false;
    }
    TKsLockGuard guard(*this);
    bool found = false;
    const size_t index = FindIndex(Item->Id(), found);
    if (found) {
        return false;
    }
    FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index), std::move(Item));
    return true;
}

TKsManagedItem* TKsManagedList::FindItem(int64_t Id)
{
    TKsLockGuard guard(*this);
    bool found = false;
    const size_t index = FindIndex(Id, found);
    return found ? FItems[index].get() : nullptr;
}

TKsManagedList::TItemPtr TKsManagedList::ExtractItem(int64_t Id)
{
    TKsLockGuard guard(*this);
    bool found = false;
    const size_t index = FindIndex(Id, found);
    if (!found) {
        return nullptr;
    }
    TItemPtr item = std::move(FItems[index]);
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    return item;
}

int64_t TKsManagedList::NewId()
{
    TKsMutexLock guard(FIdLock);
    for (;;) {
        uint64_t bits = 0;
        size_t got = 0;
        while (got < sizeof bits) {
            // The system may deliver fewer bytes than asked, so each call fills in from where the
            // last one ended.
            const ssize_t count = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw EKsLocalException("No random source for a session id.");
            }
            got += static_cast<size_t>(count);
        }
        // Clearing the top bit keeps the id from being negative. Zero or an id already issued
        // makes the loop draw again; issued ids are kept after their items are gone.
        const auto id = static_cast<int64_t>(bits & 0x7FFFFFFFFFFFFFFFull);
        if (id > 0 && FIssuedIds.insert(id).second) {
            return id;
        }
    }
}

int32_t TKsManagedList::GetCount()
{
    TKsLockGuard guard(*this);
    return static_cast<int32_t>(FItems.size());
}

bool TKsManagedList::CanExpire(TKsManagedItem&)
{
    return true;
}

void TKsManagedList::ForEachItem(const std::function<void(TKsManagedItem&)>& Visit)
{
    TKsLockGuard guard(*this);
    for (const TItemPtr& item : FItems) {
        Visit(*item);
    }
}

void TKsManagedList::RemoveItems(std::vector<TItemPtr>& Items, int Reason)
{
    for (TItemPtr& item : Items) {
        try {
            // One item's failure must neither keep the others from their removal work nor escape
            // into the timer thread.
            DoRemove(*item, Reason);
        } catch (...) {
            // The removal work reports its own failures; the item leaves the list anyway.
        }
        item.reset();
    }
}

void TKsManagedList::RemoveAll()
{
    std::vector<TItemPtr> removed;
    {
        TKsRecursiveLock outer(FOuterLock);
        TKsLockGuard guard(*this);
        while (!FItems.empty()) {
            removed.push_back(std::move(FItems.back()));
            FItems.pop_back();
        }
    }
    RemoveItems(removed, kKsRemoveForced);
}

void TKsManagedList::SweepExpired()
{
    std::vector<TItemPtr> expired;
    {
        TKsRecursiveLock outer(FOuterLock);
        TKsLockGuard guard(*this);
        // Runs backwards, so that an erase shifts only items already visited; with an empty list
        // the body is not entered.
        for (size_t i = FItems.size(); i-- > 0;) {
            // Tick comes first because every item must count the pass, while CanExpire is asked
            // only past the limit. With a limit of 3, an item starting at 0 stays for three ticks
            // and is due at the fourth. If CanExpire refuses, it is asked again at the next pass
            // while the item stays idle.
            if (FItems[i]->Tick() > FMaxIdleTicks && CanExpire(*FItems[i])) {
                expired.push_back(std::move(FItems[i]));
                FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    RemoveItems(expired, kKsRemoveExpired);
    AfterSweep();
}
