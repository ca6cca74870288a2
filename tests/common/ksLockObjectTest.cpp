/*
 * Checks a lock that its holder may take again, its scope guard, events with automatic and manual
 * reset, and helpers that read and write single bits. The lock tests start a second thread that
 * takes the lock through a guard and then raises an atomic flag, so the flag tells whether that
 * thread got in. The event tests mostly wait with a timeout of zero, which asks for the state
 * without blocking. The bit tests run tables of cases and feed what the writer returns to the
 * reader.
 */
#include "ksLockObject.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ksPolling.h"

TEST(LockObjectTest, IsReentrantAndExcludesOtherThreads)
{
    TKsLockObject object;
    object.Lock();
    object.Lock(); // the holder may take it again
    std::atomic<bool> taken{false};
    std::thread other([&] {
        TKsLockGuard guard(object);
        taken = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, the check below still
    // passes, so a slow machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load());
    object.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load()) << "one Unlock per Lock";
    object.Unlock();
    EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
    other.join();
}

TEST(LockObjectTest, GuardReleasesWhenAnExceptionLeaves)
{
    TKsLockObject object;
    try {
        TKsLockGuard guard(object);
        // Unwinding destroys the guard before the handler runs, and that must release the lock.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    std::atomic<bool> taken{false};
    std::thread other([&] {
        TKsLockGuard guard(object);
        taken = true;
    });
    // A lock left held would show up here as a join that does not return, not as a failed
    // expectation.
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(LockObjectTest, AutoResetEventLetsOneWaitThrough)
{
    // The first argument chooses manual reset, the second the initial state.
    TKsEvent event(false, false);
    EXPECT_EQ(event.WaitFor(0), TKsWaitResult::wrTimeout);
    event.SetEvent();
    event.SetEvent();
    EXPECT_EQ(event.WaitFor(0), TKsWaitResult::wrSignaled);
    EXPECT_EQ(event.WaitFor(0), TKsWaitResult::wrTimeout) << "two sets are still one signal";

    // Starts signalled, so the first wait succeeds and uses the signal up; the second runs out its
    // 10 ms.
    TKsEvent initially(false, true);
    EXPECT_EQ(initially.WaitFor(0), TKsWaitResult::wrSignaled);
    EXPECT_EQ(initially.WaitFor(10), TKsWaitResult::wrTimeout);
}

TEST(LockObjectTest, ManualResetEventStaysSignalled)
{
    TKsEvent event(true, false);
    event.SetEvent();
    EXPECT_EQ(event.WaitFor(0), TKsWaitResult::wrSignaled);
    EXPECT_EQ(event.WaitFor(0), TKsWaitResult::wrSignaled);
    event.ResetEvent();
    EXPECT_EQ(event.WaitFor(0), TKsWaitResult::wrTimeout);
}

TEST(LockObjectTest, WaitEndsWhenAnotherThreadSignals)
{
    TKsEvent event(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        event.SetEvent();
    });
    // Works in either order: a signal set before the wait begins stays until a wait takes it.
    EXPECT_EQ(event.WaitFor(kInfinite), TKsWaitResult::wrSignaled);
    setter.join();
}

TEST(LockObjectTest, BitTestUsesTheLowFiveBitsOfTheBitNumber)
{
    struct Case {
        uint32_t Value;
        uint32_t Bit;
        bool Set;
    };
    // Bit 32 is read as 32 & 31 = 0 and bit 35 as 35 & 31 = 3, so 0x1 and 0x8 count as set there.
    const Case cases[] = {
        {0x1, 0, true},  {0x1, 1, false},         {0x8, 3, true},          {0x4, 2, true},
        {0x2, 1, true},  {0x80000000u, 31, true}, {0x7FFFFFFF, 31, false}, {0x1, 32, true},
        {0x8, 35, true}, {0, 0, false},           {0xFFFFFFFFu, 17, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TKsBitFieldReader::IsBitSet(c.Value, c.Bit), c.Set) << c.Value << " bit " << c.Bit;
    }
}

TEST(LockObjectTest, BitWriteSetsOrClearsOneBitOfTheLowFiveBitsNumber)
{
    struct Case {
        uint32_t Value;
        uint32_t Bit;
        bool State;
        uint32_t Expected;
    };
    // Bit 33 stands for bit 1, so setting it in 0 gives 2. Clearing bit 2 of 14 (binary 1110)
    // leaves 10, and clearing a bit that is already clear, as bit 3 of 6, changes nothing.
    const Case cases[] = {
        {5, 0, false, 4},
        {0, 33, true, 2},
        {0, 3, true, 8},
        {8, 3, true, 8},
        {0xFFFFFFFFu, 31, false, 0x7FFFFFFFu},
        {0, 31, true, 0x80000000u},
        {6, 3, false, 6},
        {14, 2, false, 10},
    };
    for (const Case& c : cases) {
        const uint32_t written = TKsBitFieldWriter::SetBit(c.Value, c.Bit, c.State);
        EXPECT_EQ(written, c.Expected) << c.Value << " bit " << c.Bit << " " << c.State;
        EXPECT_EQ(TKsBitFieldReader::IsBitSet(written, c.Bit), c.State) << c.Value << " bit " << c.Bit;
    }
}
