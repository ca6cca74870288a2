/*
 * Checks the mutex wrappers: a plain lock that can be let go and taken again, waits on a condition
 * variable, a recursive lock, and a lock shared by readers. Most tests hold a lock in an inner
 * block while a second thread tries to take it and reports through an atomic flag. A short sleep
 * followed by a false flag shows that the thread is kept out; polling for a true flag shows that
 * it gets in after the release.
 */
#include "ksMutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "ksPolling.h"

namespace {

// A value and its lock, as the server's classes declare them.
struct TGuardedCounter {
    TKsMutex Lock;
    std::condition_variable Changed;
    // The annotation lets the compiler's thread analysis check that Value is touched only with
    // Lock held.
    int Value KS_GUARDED_BY(Lock) = 0;
};

} // namespace

TEST(MutexTest, LockExcludesOtherThreadsUntilItEndsOrLetsGo)
{
    TGuardedCounter counter;
    std::atomic<bool> taken{false};
    // Declared outside the block, so that the thread can be joined after the lock has ended.
    std::thread other;
    {
        TKsMutexLock lock(counter.Lock);
        other = std::thread([&] {
            TKsMutexLock inner(counter.Lock);
            ++counter.Value;
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(taken.load());
        // Let go for a while: the other thread gets through, and the lock is held again after.
        lock.Unlock();
        EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
        lock.Lock();
        // Needs the lock again, as Value is guarded; 1 shows that the other thread's increment
        // happened in the gap.
        EXPECT_EQ(counter.Value, 1);
    }
    other.join();
}

TEST(MutexTest, WaitsLetGoWhileTheyWaitAndHoldAgainOnReturn)
{
    TGuardedCounter counter;
    std::thread setter([&] {
        {
            TKsMutexLock lock(counter.Lock);
            counter.Value = 7;
        }
        // No wake-up can be missed: if the value is set before the wait begins, the wait finds its
        // condition already true.
        counter.Changed.notify_all();
    });
    {
        TKsMutexLock lock(counter.Lock);
        // The 30 seconds only limit a failing run. The lambda declares that it needs the lock
        // because the analysis looks at its body separately.
        EXPECT_TRUE(lock.WaitFor(counter.Changed, std::chrono::seconds(30),
                                 [&]() KS_REQUIRES(counter.Lock) { return counter.Value == 7; }));
        counter.Value = 8; // held again: the write is the waiter's own
    }
    setter.join();
    TKsMutexLock lock(counter.Lock);
    EXPECT_EQ(counter.Value, 8);
}

TEST(MutexTest, TimedWaitsTellATimeOutFromTheCondition)
{
    TGuardedCounter counter;
    TKsMutexLock lock(counter.Lock);
    // Nobody changes the value, so the wait runs out and returns false, the state of the
    // condition.
    EXPECT_FALSE(lock.WaitFor(counter.Changed, std::chrono::milliseconds(1),
                              [&]() KS_REQUIRES(counter.Lock) { return counter.Value == 1; }));
    // A deadline that has already passed must also give false instead of blocking.
    EXPECT_FALSE(lock.WaitUntil(counter.Changed, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                [&]() KS_REQUIRES(counter.Lock) { return counter.Value == 1; }));
    counter.Value = 1;
    // The condition holds from the start, so no notification is needed for true.
    EXPECT_TRUE(lock.WaitFor(counter.Changed, std::chrono::milliseconds(1),
                             [&]() KS_REQUIRES(counter.Lock) { return counter.Value == 1; }));
}

TEST(MutexTest, RecursiveLockIsReentrantForItsHolderOnly)
{
    TKsRecursiveMutex mutex;
    std::atomic<bool> taken{false};
    // The join has to come after the block: inside it, the thread would wait for the mutex while
    // this one waited for the thread.
    std::thread other;
    {
        TKsRecursiveLock outer(mutex);
        // The holder takes it again (in a routine of its own: the analysis refuses a second
        // hold within one routine, re-entrant or not).
        const auto again = [&] { TKsRecursiveLock inner(mutex); };
        again();
        other = std::thread([&] {
            TKsRecursiveLock lock(mutex);
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(taken.load()) << "the inner lock's end left the outer one held";
    }
    EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
    other.join();
}

TEST(MutexTest, ReadersShareTheLockAndAWriterWaitsForThemAll)
{
    TKsSharedMutex mutex;
    std::atomic<bool> written{false};
    std::thread writer;
    {
        TKsReadLock first(mutex);
        std::atomic<bool> secondIn{false};
        std::thread reader([&] {
            TKsReadLock second(mutex);
            secondIn = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return secondIn.load(); })) << "a second reader gets in beside the first";
        // The second reader is gone from here on, so the first one alone keeps the writer out.
        reader.join();
        // Started while first is still held; the writer can get in only when the block ends.
        writer = std::thread([&] {
            TKsWriteLock lock(mutex);
            written = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(written.load());
    }
    EXPECT_TRUE(WaitUntil([&] { return written.load(); }));
    writer.join();
}
