// The pending events of users: ids, duplicates, the per-user limit, newest-first fetches
// with and without removal, removal by id, and concurrent registrations.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ksPendingEvents.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

namespace {

std::vector<int64_t> Ids(const TKsPendingEventStructs& Events)
{
    std::vector<int64_t> ids;
    for (const TKsPendingEventStruct& event : Events) {
        ids.push_back(+event.EventID);
    }
    return ids;
}

} // namespace

TEST(PendingEvents, IdsStartAtOneAndDuplicatesAreRefused)
{
    TKsPendingEventsList list;
    bool created = false;
    EXPECT_EQ(list.Register(4, 1, 10, 100, created), 1);
    EXPECT_TRUE(created);
    // Same user, backup and operation: other options do not make it new.
    EXPECT_EQ(list.Register(4, 9, 10, 100, created), kKsPendingEventDuplicate);
    EXPECT_FALSE(created);
    EXPECT_EQ(list.Count(), 1);

    struct TCase {
        uint8_t Operation;
        int64_t User;
        int64_t Backup;
        int64_t Id;
    };
    const TCase others[] = {{5, 10, 100, 2}, {4, 11, 100, 3}, {4, 10, 101, 4}};
    for (const TCase& c : others) {
        EXPECT_EQ(list.Register(c.Operation, 0, c.User, c.Backup, created), c.Id);
        EXPECT_TRUE(created);
    }
    EXPECT_EQ(list.CountForUser(10), 3);
    EXPECT_EQ(list.CountForUser(11), 1);
    EXPECT_EQ(list.CountForUser(12), 0);
}

TEST(PendingEvents, FetchedNewestFirstAndRemovedOnlyWhenAsked)
{
    TKsPendingEventsList list;
    bool created = false;
    list.Register(1, 7, 10, 100, created);
    list.Register(2, 0, 20, 200, created);
    list.Register(3, 0, 10, 101, created);

    TKsPendingEventStructs events;
    list.GetForUser(false, events, 10);
    ASSERT_EQ(Ids(events), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(+events[1].UserID, 10);
    EXPECT_EQ(+events[1].BackupID, 100);
    EXPECT_EQ(events[1].Operation, 1);
    EXPECT_EQ(events[1].Options, 7);
    list.GetForUser(false, events, 10);
    EXPECT_EQ(Ids(events), (std::vector<int64_t>{3, 1}));

    list.GetForUser(true, events, 10);
    EXPECT_EQ(Ids(events), (std::vector<int64_t>{3, 1}));
    list.GetForUser(true, events, 10);
    EXPECT_TRUE(events.empty());
    list.GetForUser(false, events, 20);
    EXPECT_EQ(Ids(events), (std::vector<int64_t>{2}));

    // A fetched event may be registered again; it gets a new id.
    EXPECT_EQ(list.Register(1, 7, 10, 100, created), 4);
}

TEST(PendingEvents, UnregisterByIdAndUser)
{
    TKsPendingEventsList list;
    bool created = false;
    for (int64_t user : {10, 20, 10, 20}) {
        list.Register(static_cast<uint8_t>(list.Count()), 0, user, 100, created);
    }
    struct TCase {
        int64_t EventId;
        int64_t UserId;
        bool Removed;
    };
    const TCase cases[] = {
        {2, 10, false},                  // another user's event
        {2, 20, true},   {2, 20, false}, // gone
        {3, -1, true},                   // any user's
        {99, -1, false}, {0, -1, false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(list.Unregister(c.EventId, c.UserId), c.Removed) << c.EventId << " " << c.UserId;
    }
    TKsPendingEventStructs events;
    list.GetForUser(false, events, 10);
    EXPECT_EQ(Ids(events), (std::vector<int64_t>{1}));
    list.GetForUser(false, events, 20);
    EXPECT_EQ(Ids(events), (std::vector<int64_t>{4}));
}

TEST(PendingEvents, PerUserLimitHoldsUnderConcurrentRegistrations)
{
    TKsPendingEventsList list;
    bool created = false;
    // Another user's events do not count against the limit.
    list.Register(0, 0, 99, 1, created);
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, &accepted, t] {
            for (int i = 0; i < 100; ++i) {
                bool ok = false;
                const int64_t id =
                    list.Register(static_cast<uint8_t>(i), 0, 10, 1000 + t, ok, kKsMaxPendingEventsPerUser);
                if (ok) {
                    ++accepted;
                } else {
                    EXPECT_EQ(id, kKsPendingEventsFull);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), kKsMaxPendingEventsPerUser);
    EXPECT_EQ(list.CountForUser(10), kKsMaxPendingEventsPerUser);
    EXPECT_EQ(list.Register(0, 0, 11, 1, created), kKsMaxPendingEventsPerUser + 2);
}

TEST(PendingEvents, AFullUserIsRefusedBeforeADuplicate)
{
    TKsPendingEventsList list;
    bool created = false;
    EXPECT_EQ(list.Register(1, 0, 10, 100, created, 2), 1);
    EXPECT_EQ(list.Register(1, 0, 10, 100, created, 2), kKsPendingEventDuplicate);
    EXPECT_EQ(list.Register(2, 0, 10, 100, created, 2), 2);
    EXPECT_EQ(list.Register(1, 0, 10, 100, created, 2), kKsPendingEventsFull);
    EXPECT_FALSE(created);
    EXPECT_EQ(list.Register(3, 0, 10, 100, created, 2), kKsPendingEventsFull);
    EXPECT_EQ(list.Register(3, 0, 10, 100, created), 3); // no maximum given
    EXPECT_TRUE(created);
}

TEST(PendingEvents, AFreshListStartsAgainAtOne)
{
    bool created = false;
    {
        TKsPendingEventsList list;
        list.Register(1, 0, 10, 100, created);
        list.Register(2, 0, 10, 100, created);
    }
    TKsPendingEventsList list;
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Register(1, 0, 10, 100, created), 1);
}
