// Failed logins cost the caller: the back-off's counts and delays on a fake clock, then over
// TCP, where the attempt that waits holds only its own connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ksLoginBackoff.h"
#include "ksPolling.h"
#include "ksServerFixture.h"
#include "ksText.h"

// gtest's assertions take their values by reference, and none may bind to a member of a packed
// wire record (it may sit misaligned): such members are passed as a copy, made by a unary +.

using namespace std::chrono_literals;

namespace {

struct TFakeClock {
    std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::time_point{} + 1000h;
    TKsLoginBackoff::TClock Clock()
    {
        return [this] { return Now; };
    }
};

std::chrono::milliseconds Delay(TKsLoginBackoff& Backoff, const std::string& Name, const std::string& Address)
{
    std::string notice;
    return Backoff.DelayFor(Name, Address, notice);
}

} // namespace

TEST(LoginBackoff, DelaysGrowAfterFiveFailuresUpToThirtySeconds)
{
    TFakeClock clock;
    TKsLoginBackoff backoff(clock.Clock());
    const std::chrono::milliseconds expected[] = {0ms,    0ms,    0ms,    0ms,     0ms,     1000ms,
                                                  2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
    for (size_t failures = 0; failures < std::size(expected); ++failures) {
        EXPECT_EQ(Delay(backoff, "alice@office", "10.0.0.1"), expected[failures]) << failures << " failures";
        backoff.RecordFailure("alice@office", "10.0.0.1");
        clock.Now += 1s;
    }
    // A minute after the last failure, nothing is held against the name or the address.
    clock.Now += 60s;
    EXPECT_EQ(Delay(backoff, "alice@office", "10.0.0.1"), 0ms);
}

TEST(LoginBackoff, NamesAndAddressesCountApart)
{
    TFakeClock clock;
    TKsLoginBackoff backoff(clock.Clock());
    // Five names guessed from one address: the address waits, whatever name comes next.
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("user" + IntToStr(i), "10.0.0.1");
    }
    EXPECT_EQ(Delay(backoff, "someone-else", "10.0.0.1"), 1000ms);
    EXPECT_EQ(Delay(backoff, "someone-else", "10.0.0.2"), 0ms);
    // One name guessed from five addresses: the name waits, from wherever it comes.
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("bob@office", "10.0.1." + IntToStr(i));
    }
    EXPECT_EQ(Delay(backoff, "bob@office", "10.0.2.1"), 1000ms);
    // Bob's own login clears his name, not the addresses that guessed.
    backoff.RecordSuccess("bob@office");
    EXPECT_EQ(Delay(backoff, "bob@office", "10.0.2.1"), 0ms);
    EXPECT_EQ(Delay(backoff, "anyone", "10.0.0.1"), 1000ms);
}

TEST(LoginBackoff, TheLogHearsOfAKeyOncePerMinute)
{
    TFakeClock clock;
    TKsLoginBackoff backoff(clock.Clock());
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("alice@office", "10.0.0.1");
    }
    std::string notice;
    backoff.DelayFor("alice@office", "10.0.0.1", notice);
    EXPECT_NE(notice.find("alice@office"), std::string::npos) << notice;
    EXPECT_NE(notice.find("10.0.0.1"), std::string::npos) << notice;
    clock.Now += 30s;
    backoff.RecordFailure("alice@office", "10.0.0.1");
    backoff.DelayFor("alice@office", "10.0.0.1", notice);
    EXPECT_EQ(notice, "");
    // A minute after the first notice, failing again is noticed again.
    clock.Now += 31s;
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("alice@office", "10.0.0.1");
    }
    backoff.DelayFor("alice@office", "10.0.0.1", notice);
    EXPECT_NE(notice, "");
}

TEST(LoginBackoff, OnlyTheGuessingConnectionWaitsAndTheCodesStay)
{
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestServer server(config);
    TKsFakeUser alice;
    alice.Id = 1;
    alice.Login = "alice";
    alice.Domain = "office";
    alice.PassHash = "hash-alice";
    server.Users().AddUser(alice);
    TKsFakeUser bob = alice;
    bob.Id = 2;
    bob.Login = "bob";
    bob.PassHash = "hash-bob";
    server.Users().AddUser(bob);

    // The wait is the test's: it records the delay and holds the attempt until released.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> delays;
    bool released = false;
    server.Server().LoginBackoff().SetWaitHook([&](std::chrono::milliseconds Delay) {
        std::unique_lock guard(lock);
        delays.push_back(Delay);
        changed.notify_all();
        changed.wait_for(guard, 30s, [&] { return released; });
    });
    auto waitCount = [&] {
        std::lock_guard guard(lock);
        return delays.size();
    };

    auto guesser = server.Connect();
    for (int i = 0; i < 5; ++i) {
        try {
            StartSession(*guesser, "alice@office", "wrong");
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 521);
        }
    }
    EXPECT_EQ(waitCount(), 0u);

    std::atomic<int> sixth{0};
    std::thread attempt([&] {
        try {
            StartSession(*guesser, "alice@office", "wrong");
        } catch (const EKsProtocolError& E) {
            sixth.store(E.Code());
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return waitCount() == 1; }));
    // While the guesser waits, everyone else is served: bob logs in from another address.
    auto other = server.ConnectFrom("127.0.0.2");
    SendQuery(*other, "Echo", -1);
    EXPECT_NO_THROW(ReadOk(*other));
    EXPECT_GT(+StartSession(*other, "bob@office", "hash-bob").SessionID, 0);
    EXPECT_EQ(sixth.load(), 0);
    {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    attempt.join();
    EXPECT_EQ(sixth.load(), 521);
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(delays.size(), 1u);
        EXPECT_EQ(delays[0], 1000ms);
    }
    EXPECT_TRUE(server.LogHas("are answered after 1000 ms"));
    // An unknown name keeps its own code while it waits.
    try {
        StartSession(*guesser, "nobody@office", "x");
    } catch (const EKsProtocolError& E) {
        EXPECT_EQ(E.Code(), 520);
    }
}
