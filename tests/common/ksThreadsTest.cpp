/*
 * Runs real threads against the thread base class, the timer thread and the gate that admits one
 * thread at a time. Where a test depends on another thread's progress it polls with WaitUntil; the
 * fixed sleeps serve to show that something does not happen. The gate tests start their entrants
 * through TEntrant and watch WaitingCount until the entrant is queued, because an earlier Leave
 * would find nobody to hand the gate to. What other threads write is read through atomics or after
 * a join or WaitFor.
 */
#include "ksThreads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksExceptions.h"
#include "ksPolling.h"

namespace {

// A thread whose body ends with a given return value, and that lets tests see its events.
class TTestThread : public TKsBaseThread {
public:
    explicit TTestThread(int32_t Result = 0) : FResult(Result) {}
    // Joining in this destructor keeps the thread from running Execute or reading FResult once
    // this part of the object is gone.
    ~TTestThread() override { StopAndJoin(); }

    using TKsBaseThread::StopEvent;

protected:
    void Execute() override { SetReturnValue(FResult); }

private:
    const int32_t FResult;
};

// Runs Enter on the gate in a thread of its own and records what came back.
struct TEntrant {
    std::atomic<bool> Returned{false};
    bool Waited = false;
    bool Enabled = false;
    std::thread Thread;

    // Waited and Enabled are plain fields, so they are written before the atomic Returned: a test
    // may read them once Returned is true or the thread is joined. Inside runs after that. The
    // thread holds a pointer to this entrant, which must therefore stay in place until the join.
    void Run(TKsThreadsSerializer& Gate, std::function<void(TEntrant&)> Inside = nullptr)
    {
        Thread = std::thread([this, &Gate, Inside = std::move(Inside)] {
            Waited = Gate.Enter(Enabled);
            Returned = true;
            if (Inside) {
                Inside(*this);
            }
        });
    }
};

} // namespace

// The thread is never started, as a stop request needs just the object. Two requests leave a
// single signal: the first wait on the event uses it up and the second times out.
TEST(ThreadsTest, RequestStopSignalsOnce)
{
    TTestThread thread;
    EXPECT_FALSE(thread.WaitForStop(0, false));
    thread.RequestStop();
    thread.RequestStop();
    EXPECT_TRUE(thread.StopRequested());
    EXPECT_EQ(thread.StopEvent().WaitFor(0), TKsWaitResult::wrSignaled);
    EXPECT_EQ(thread.StopEvent().WaitFor(0), TKsWaitResult::wrTimeout);
    EXPECT_TRUE(thread.WaitForStop(0, true)) << "the flag answers once the event is used up";
}

// WaitForStop raises when three things meet: a stop was requested, its second argument is true and
// the exit code is not zero. Code 3 is tried without the request, then without the argument, then
// with both; code 0 with both raises nothing.
TEST(ThreadsTest, NonZeroExitCodeRaisesOnlyWhenAsked)
{
    TTestThread thread(3);
    thread.Start();
    EXPECT_EQ(thread.WaitFor(), 3);
    EXPECT_TRUE(thread.Terminated());
    EXPECT_FALSE(thread.WaitForStop(0, true)) << "no stop requested yet: nothing raised";
    thread.RequestStop();
    EXPECT_TRUE(thread.WaitForStop(0, false));
    try {
        thread.WaitForStop(0, true);
        ADD_FAILURE() << "no exception";
    } catch (const EKsException& e) {
        EXPECT_STREQ(e.what(), "Thread terminated abnormally, exited with error code 3.");
    }
    TTestThread clean;
    clean.Start();
    EXPECT_EQ(clean.WaitFor(), 0);
    clean.RequestStop();
    EXPECT_TRUE(clean.WaitForStop(0, true));
}

// The false argument holds the timer back until Start. The variables the callback uses are
// declared before the timer, so the timer is destroyed first and cannot call into dead ones.
TEST(ThreadsTest, TimerFiresOnlyAfterStart)
{
    std::atomic<int> calls{0};
    TKsTimerThread* seen = nullptr;
    TKsTimerThread timer(2, false, [&](TKsTimerThread& Sender) {
        seen = &Sender;
        ++calls;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.load(), 0);
    timer.Start();
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 2; }));
    timer.RequestStop();
    // seen is not atomic, so it is read only after WaitFor has returned; the final count is also
    // taken then.
    timer.WaitFor();
    EXPECT_TRUE(timer.Terminated());
    EXPECT_EQ(seen, &timer);
    const int after = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), after) << "no call after the stop";
}

TEST(ThreadsTest, TimerWithoutCallbackWaitsUntilStopped)
{
    TKsTimerThread timer(1, true, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(timer.Terminated());
    timer.StopAndJoin();
    EXPECT_TRUE(timer.Terminated());
    EXPECT_EQ(timer.FatalException(), nullptr);
}

// The first call throws out of the callback. Reaching three calls shows that the exception did not
// end the timer thread.
TEST(ThreadsTest, TimerGoesOnAfterACallbackRaises)
{
    std::atomic<int> calls{0};
    TKsTimerThread timer(1, true, [&](TKsTimerThread&) {
        if (++calls == 1) {
            throw std::runtime_error("first call fails");
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
}

TEST(ThreadsTest, FreeingARunningTimerStopsAndJoinsIt)
{
    auto timer = std::make_unique<TKsTimerThread>(60000, true, [](TKsTimerThread&) {});
    timer.reset(); // returns once the thread has seen its stop, not after the period
    SUCCEED();
}

TEST(ThreadsTest, GateLetsTheFirstInAndTheSecondWait)
{
    TKsThreadsSerializer gate;
    bool enabled = false;
    EXPECT_FALSE(gate.Enter(enabled));
    EXPECT_TRUE(enabled);

    TEntrant second;
    second.Run(gate);
    // Without this wait, Leave could run before the second thread arrives, return false and let
    // that thread in without queueing.
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitingCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(second.Returned.load());
    EXPECT_TRUE(gate.Leave());
    second.Thread.join();
    EXPECT_TRUE(second.Waited);
    EXPECT_TRUE(second.Enabled);
    // The main thread leaves on behalf of the second entrant, whose thread has already ended, so
    // leaving is not tied to the thread that entered. The next call finds the gate idle and
    // returns false as well.
    EXPECT_FALSE(gate.Leave()) << "nobody waits";
    EXPECT_FALSE(gate.Leave());
    EXPECT_FALSE(gate.Enter(enabled)) << "idle again";
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(gate.Leave());
}

TEST(ThreadsTest, GateAdmitsWaitersInArrivalOrder)
{
    TKsThreadsSerializer gate;
    bool enabled = false;
    ASSERT_FALSE(gate.Enter(enabled));

    std::mutex orderLock;
    std::vector<std::string> order;
    const char* names[] = {"A", "B", "C"};
    TEntrant entrants[3];
    for (size_t i = 0; i < 3; ++i) {
        const std::string name = names[i];
        // name is captured by copy because the loop's string is gone by the time the gate admits
        // the thread. Each entrant records its name and then leaves, which admits the next, so the
        // single Leave after the loop sets off the whole chain.
        entrants[i].Run(gate, [&, name](TEntrant& Self) {
            if (Self.Enabled) {
                {
                    std::lock_guard<std::mutex> guard(orderLock);
                    order.push_back(name);
                }
                gate.Leave();
            }
        });
        // Starting the next entrant only when this one is counted as waiting fixes the arrival
        // order the test compares with.
        ASSERT_TRUE(WaitUntil([&] { return gate.WaitingCount() == i + 1; }));
    }
    gate.Leave();
    for (TEntrant& entrant : entrants) {
        entrant.Thread.join();
        EXPECT_TRUE(entrant.Waited);
        EXPECT_TRUE(entrant.Enabled);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
}

// A thread let in by Leave holds the gate just like one that found it idle. mayLeave keeps the
// first entrant inside while the newcomer arrives; the count of 1 is then the newcomer, since the
// first left the queue on being admitted.
TEST(ThreadsTest, NewcomerQueuesBehindTheThreadLetIn)
{
    TKsThreadsSerializer gate;
    bool enabled = false;
    ASSERT_FALSE(gate.Enter(enabled));

    std::atomic<bool> mayLeave{false};
    TEntrant first;
    first.Run(gate, [&](TEntrant&) {
        EXPECT_TRUE(WaitUntil([&] { return mayLeave.load(); }));
        gate.Leave();
    });
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitingCount() == 1; }));
    EXPECT_TRUE(gate.Leave()); // hands the gate to the first waiter
    ASSERT_TRUE(WaitUntil([&] { return first.Returned.load(); }));

    TEntrant newcomer;
    newcomer.Run(gate, [&](TEntrant&) { gate.Leave(); });
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitingCount() == 1; })) << "the newcomer must queue";
    EXPECT_FALSE(newcomer.Returned.load());
    mayLeave = true;
    first.Thread.join();
    newcomer.Thread.join();
    EXPECT_TRUE(newcomer.Waited);
    EXPECT_TRUE(newcomer.Enabled);
}

TEST(ThreadsTest, ReleaseAllSendsEveryWaiterAwayAndClosesTheGate)
{
    auto gate = std::make_unique<TKsThreadsSerializer>();
    bool enabled = false;
    ASSERT_FALSE(gate->Enter(enabled));

    TEntrant entrants[3];
    for (size_t i = 0; i < 3; ++i) {
        entrants[i].Run(*gate);
        ASSERT_TRUE(WaitUntil([&] { return gate->WaitingCount() == i + 1; }));
    }
    // Enabled being false tells an entrant that it was sent away and not admitted; Waited is still
    // true. The former holder's Leave then has nobody to hand over to.
    gate->ReleaseAll();
    EXPECT_FALSE(gate->Leave());
    EXPECT_FALSE(gate->Enter(enabled)) << "a later Enter returns at once";
    EXPECT_FALSE(enabled);
    // The session's end frees the gate at once; woken waiters must not need it any more.
    gate.reset();
    for (TEntrant& entrant : entrants) {
        entrant.Thread.join();
        EXPECT_TRUE(entrant.Waited);
        EXPECT_FALSE(entrant.Enabled);
    }
}

// Destroying the gate with a thread queued works like ReleaseAll: the blocked Enter returns with
// Enabled false, so the join below can finish.
TEST(ThreadsTest, FreeingAGateSendsItsWaitersAway)
{
    auto gate = std::make_unique<TKsThreadsSerializer>();
    bool enabled = false;
    ASSERT_FALSE(gate->Enter(enabled));
    TEntrant waiter;
    waiter.Run(*gate);
    ASSERT_TRUE(WaitUntil([&] { return gate->WaitingCount() == 1; }));
    gate.reset();
    waiter.Thread.join();
    EXPECT_TRUE(waiter.Waited);
    EXPECT_FALSE(waiter.Enabled);
}

TEST(ThreadsTest, GateKeepsOneThreadInsideUnderLoad)
{
    TKsThreadsSerializer gate;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0; // guarded by the gate alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads of 500 rounds give the 2000 expected below. Two threads inside at once
            // would raise inside to 2 and could also lose an increment of the plain counter.
            for (int i = 0; i < 500; ++i) {
                bool enabled = false;
                gate.Enter(enabled);
                if (++inside != 1) {
                    ++overlaps;
                }
                ++counter;
                --inside;
                gate.Leave();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 2000);
}
