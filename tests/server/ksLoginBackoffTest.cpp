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

// alice@office and bob@office, with the passwords hash-alice and hash-bob.
void AddAliceAndBob(TKsTestServer& Server)
{
    TKsFakeUser alice;
    alice.Id = 1;
    alice.Login = "alice";
    alice.Domain = "office";
    alice.PassHash = "hash-alice";
    Server.Users().AddUser(alice);
    TKsFakeUser bob = alice;
    bob.Id = 2;
    bob.Login = "bob";
    bob.PassHash = "hash-bob";
    Server.Users().AddUser(bob);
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

TEST(LoginBackoff, OnlyTheFailingPairOfNameAndAddressWaits)
{
    TFakeClock clock;
    TKsLoginBackoff backoff(clock.Clock());
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("alice@office", "10.0.0.9");
    }
    struct TCase {
        const char* Name;
        const char* Address;
        std::chrono::milliseconds Expected;
    };
    const TCase cases[] = {
        {"alice@office", "10.0.0.9", 1000ms}, // the guesser's own pair
        {"alice@office", "10.0.0.1", 0ms},    // the owner, from her own address
        {"bob@office", "10.0.0.9", 0ms},      // another user behind the guesser's address
        {"bob@office", "10.0.0.1", 0ms},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Delay(backoff, c.Name, c.Address), c.Expected) << c.Name << " from " << c.Address;
    }
    // Five names guessed from one address, or one name from five addresses: no pair reached
    // the count, nobody waits.
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("user" + IntToStr(i), "10.0.1.1");
        backoff.RecordFailure("carol@office", "10.0.2." + IntToStr(i));
    }
    EXPECT_EQ(Delay(backoff, "someone-else", "10.0.1.1"), 0ms);
    EXPECT_EQ(Delay(backoff, "carol@office", "10.0.2.9"), 0ms);
    // A success forgets its own pair only.
    backoff.RecordFailure("alice@office", "10.0.0.1");
    backoff.RecordSuccess("alice@office", "10.0.0.1");
    EXPECT_EQ(Delay(backoff, "alice@office", "10.0.0.9"), 1000ms);
    backoff.RecordSuccess("alice@office", "10.0.0.9");
    EXPECT_EQ(Delay(backoff, "alice@office", "10.0.0.9"), 0ms);
}

TEST(LoginBackoff, TheMemoryKeptIsBounded)
{
    TFakeClock clock;
    TKsLoginBackoff backoff(clock.Clock());
    for (size_t i = 0; i < TKsLoginBackoff::kMaxKeys + 10; ++i) {
        backoff.RecordFailure("user" + std::to_string(i), "10.0.0.9");
    }
    EXPECT_EQ(backoff.KeptPairs(), TKsLoginBackoff::kMaxKeys);
    // Once their failures have left the window, old pairs make room for new ones.
    clock.Now += 61s;
    for (int i = 0; i < 6; ++i) {
        backoff.RecordFailure("late", "10.0.0.9");
    }
    EXPECT_LE(backoff.KeptPairs(), size_t{1});
    EXPECT_EQ(Delay(backoff, "late", "10.0.0.9"), 2000ms);
}

// Filling the table with made-up names is no way around the count: once it is full, the
// failures it has no room for count for their address, whose every attempt then waits, while
// the pairs already kept stay counted and other addresses are served as before. The addresses
// counted that way are bounded too, the oldest going first.
TEST(LoginBackoff, AFullTableCountsByAddressAndStaysBounded)
{
    TFakeClock clock;
    TKsLoginBackoff backoff(clock.Clock());
    for (int i = 0; i < 5; ++i) {
        backoff.RecordFailure("carol@office", "10.0.0.7");
    }
    for (size_t i = 0; backoff.KeptPairs() < TKsLoginBackoff::kMaxKeys; ++i) {
        backoff.RecordFailure("made-up" + std::to_string(i), "10.0.0.9");
    }
    clock.Now += 1s;
    for (int i = 0; i < 6; ++i) {
        std::string notice;
        EXPECT_EQ(backoff.DelayFor("alice@office", "10.0.0.9", notice), i < 5 ? 0ms : 1000ms) << i << " failures";
        if (i == 5) {
            EXPECT_NE(notice.find("5 failed logins for the address"), std::string::npos) << notice;
        }
        backoff.RecordFailure("alice@office", "10.0.0.9");
    }
    EXPECT_EQ(backoff.KeptPairs(), TKsLoginBackoff::kMaxKeys);
    EXPECT_EQ(backoff.KeptAddresses(), size_t{1});
    struct TCase {
        const char* Name;
        const char* Address;
        std::chrono::milliseconds Expected;
    };
    const TCase cases[] = {
        {"alice@office", "10.0.0.9", 2000ms}, // the guess the full table had no room for
        {"anyone@office", "10.0.0.9", 2000ms}, // every name from the filling address
        {"carol@office", "10.0.0.7", 1000ms},  // a pair kept before the table filled
        {"alice@office", "10.0.0.1", 0ms},     // the owner, from her own address
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Delay(backoff, c.Name, c.Address), c.Expected) << c.Name << " from " << c.Address;
    }

    // Addresses beyond their own bound: the one that failed longest ago goes first.
    clock.Now += 1s;
    for (size_t i = 0; i <= TKsLoginBackoff::kMaxAddresses; ++i) {
        backoff.RecordFailure("x", "11." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                       std::to_string(i % 256));
    }
    EXPECT_EQ(backoff.KeptPairs(), TKsLoginBackoff::kMaxKeys);
    EXPECT_EQ(backoff.KeptAddresses(), TKsLoginBackoff::kMaxAddresses);
    EXPECT_EQ(Delay(backoff, "alice@office", "10.0.0.9"), 0ms) << "the oldest address went";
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
    AddAliceAndBob(server);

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

// A stranger hammering a name from 127.0.0.2 over TCP: the name's owner from 127.0.0.1 and
// another user from the stranger's own address are answered without any wait, while every
// further try of the stranger waits, longer each time.
TEST(LoginBackoff, AGuesserSlowsOnlyItself)
{
    TKsTestServerConfig config;
    config.TrustLoopbackLogins = false;
    TKsTestServer server(config);
    AddAliceAndBob(server);

    // The waits are recorded, not slept: what matters is whether the server applied one.
    std::mutex lock;
    std::vector<std::chrono::milliseconds> delays;
    server.Server().LoginBackoff().SetWaitHook([&](std::chrono::milliseconds Delay) {
        std::lock_guard guard(lock);
        delays.push_back(Delay);
    });
    auto waits = [&] {
        std::lock_guard guard(lock);
        return delays;
    };

    auto guesser = server.ConnectFrom("127.0.0.2");
    auto guess = [&] {
        try {
            StartSession(*guesser, "alice@office", "wrong");
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const EKsProtocolError& E) {
            EXPECT_EQ(E.Code(), 521);
        }
    };
    for (int i = 0; i < 8; ++i) {
        guess();
    }
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));

    auto owner = server.Connect();
    EXPECT_GT(+StartSession(*owner, "alice@office", "hash-alice").SessionID, 0);
    auto neighbour = server.ConnectFrom("127.0.0.2");
    EXPECT_GT(+StartSession(*neighbour, "bob@office", "hash-bob").SessionID, 0);
    EXPECT_EQ(waits().size(), 3u) << "a login not of the guessing pair waited";

    // The owner's success does not clear the stranger's count.
    guess();
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms}));
}
