// The managed list on its own: ids, lookups in id order, expiry of idle items only, and
// forced removal.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "ksManagedList.h"
#include "ksMutex.h"
#include "ksPolling.h"

namespace {

class TRecordingList : public TKsManagedList {
public:
    TRecordingList(int32_t MaxIdleTicks, int32_t TickPeriodMs) : TKsManagedList(MaxIdleTicks, TickPeriodMs, &FOuter) {}
    ~TRecordingList() override { SetActive(false); }

    std::vector<std::pair<int64_t, int>> Removed()
    {
        std::lock_guard guard(FRemovedLock);
        return FRemoved;
    }

protected:
    void DoRemove(TKsManagedItem& Item, int Reason) override
    {
        // Removal work may look into the list again: no list lock is held here.
        EXPECT_EQ(FindItem(Item.Id()), nullptr);
        std::lock_guard guard(FRemovedLock);
        FRemoved.emplace_back(Item.Id(), Reason);
    }

private:
    TKsRecursiveMutex FOuter; // the outer lock the list takes before its own
    std::mutex FRemovedLock; // guards FRemoved
    std::vector<std::pair<int64_t, int>> FRemoved;
};

} // namespace

TEST(ManagedList, NewIdsArePositiveAndNeverRepeat)
{
    TRecordingList list(7, -1);
    std::set<int64_t> ids;
    for (int i = 0; i < 10000; ++i) {
        const int64_t id = list.NewId();
        ASSERT_GT(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10000u);
}

TEST(ManagedList, ItemsAreAddedOnceAndOnlyWhileActive)
{
    TRecordingList list(7, 100000);
    EXPECT_FALSE(list.AddItem(std::make_unique<TKsManagedItem>(0, 5)));
    list.SetActive(true);
    for (const int64_t id : {9, 5, 7, -3}) {
        EXPECT_TRUE(list.AddItem(std::make_unique<TKsManagedItem>(0, id)));
    }
    EXPECT_FALSE(list.AddItem(std::make_unique<TKsManagedItem>(0, 7)));
    EXPECT_EQ(list.GetCount(), 4);
    ASSERT_NE(list.FindItem(-3), nullptr);
    EXPECT_EQ(list.FindItem(6), nullptr);
    EXPECT_EQ(list.ExtractItem(7)->Id(), 7);
    EXPECT_EQ(list.FindItem(7), nullptr);
    list.SetActive(false);
    EXPECT_EQ(list.GetCount(), 0);
    // A forced removal for each remaining item, last id first.
    const std::vector<std::pair<int64_t, int>> expected = {
        {9, kKsRemoveForced}, {5, kKsRemoveForced}, {-3, kKsRemoveForced}};
    EXPECT_EQ(list.Removed(), expected);
}

TEST(ManagedList, OnlyIdleItemsExpire)
{
    // A period far longer than the test: the test drives the ticks itself.
    TRecordingList live(2, 100000);
    live.SetActive(true);
    ASSERT_TRUE(live.AddItem(std::make_unique<TKsManagedItem>(0, 1)));
    ASSERT_TRUE(live.AddItem(std::make_unique<TKsManagedItem>(0, 2)));
    live.FindItem(2)->Acquire();
    live.SweepExpired();
    live.SweepExpired();
    EXPECT_TRUE(live.Removed().empty()); // two ticks do not pass the limit of 2
    live.SweepExpired();
    ASSERT_EQ(live.Removed().size(), 1u);
    EXPECT_EQ(live.Removed()[0], std::make_pair(int64_t{1}, kKsRemoveExpired));
    // The busy item counted no tick; its release starts the count afresh.
    EXPECT_EQ(live.FindItem(2)->IdleTicks(), 0);
    live.FindItem(2)->Release();
    for (int i = 0; i < 3; ++i) {
        live.SweepExpired();
    }
    EXPECT_EQ(live.GetCount(), 0);
}

TEST(ManagedList, ANegativePeriodKeepsTheListOff)
{
    TRecordingList list(2, -1);
    list.SetActive(true);
    EXPECT_FALSE(list.Active());
    EXPECT_FALSE(list.AddItem(std::make_unique<TKsManagedItem>(0, 1)));
}

TEST(ManagedList, TheTimerExpiresIdleItems)
{
    TRecordingList list(1, 5);
    list.SetActive(true);
    ASSERT_TRUE(list.AddItem(std::make_unique<TKsManagedItem>(0, 42)));
    // The removal work runs after the item has left the list, so wait for the work itself.
    ASSERT_TRUE(WaitUntil([&] { return !list.Removed().empty(); }));
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.Removed().at(0), std::make_pair(int64_t{42}, kKsRemoveExpired));
}
