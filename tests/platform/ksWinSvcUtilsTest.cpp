/*
 * Runs the start, stop, install, remove and start-type functions against a scripted fake service
 * control. The fixture's scope puts the fake in place for the length of a test, so the free
 * functions under test need no handle to it. A test scripts the statuses to be read, calls a
 * function, then checks its result, the last error text, and the calls and sleeping time the fake
 * recorded.
 */
#include "ksWinSvcUtils.h"

#include <gtest/gtest.h>

#include "ksFakeServiceControl.h"

namespace {

constexpr const char* kName = "KestrumServer";

TKsServiceStatus Status(uint32_t State, uint32_t CheckPoint, uint32_t WaitHint = 500)
{
    return {State, CheckPoint, WaitHint, {}};
}

class ServiceLoopTest : public ::testing::Test {
protected:
    // The scope is declared after the fake it refers to, so it is built later and destroyed first.
    // The map entry is what makes the service registered.
    ServiceLoopTest() : FScope(Fake) { Fake.Services[kName] = kServiceAutoStart; }

    TKsFakeServiceControl Fake;

private:
    TKsServiceControlScope FScope;
};

} // namespace

TEST_F(ServiceLoopTest, StopWaitsUntilStoppedSleepingEachWaitHint)
{
    // The stop request itself yields the first status, so three scripted statuses need only two
    // queries. The sleeps are 300 + 700 = 1000 ms, each hint being slept before the next query.
    Fake.Script({Status(kServiceStopPending, 1, 300), Status(kServiceStopPending, 2, 700), Status(kServiceStopped, 0)});
    EXPECT_TRUE(StopNamedService("", kName)) << ServiceLastErrorText();
    EXPECT_EQ(Fake.Slept(), std::chrono::milliseconds(1000));
    const std::vector<std::string> expected = {"RequestStop KestrumServer", "QueryStatus KestrumServer",
                                               "QueryStatus KestrumServer"};
    EXPECT_EQ(Fake.Calls(), expected);
}

TEST_F(ServiceLoopTest, ACheckpointGoingBackwardsEndsTheWaitWithTheStateLastRead)
{
    struct Case {
        const char* Title;
        bool Start;
        std::vector<TKsServiceStatus> Script;
        bool Result;
        size_t Queries;
    };
    // In the first case the request reads 5, the first query 6 and the second 2: below 6, so the
    // wait ends and the stopped entry after it stays unread. A final state may carry checkpoint 0
    // and still succeed, because the state last read decides the result.
    const Case cases[] = {
        {"stop, pending then backwards",
         false,
         {Status(kServiceStopPending, 5), Status(kServiceStopPending, 6), Status(kServiceStopPending, 2),
          Status(kServiceStopped, 0)},
         false,
         2},
        {"stop, backwards onto stopped", false, {Status(kServiceStopPending, 5), Status(kServiceStopped, 0)}, true, 1},
        {"start, backwards while pending",
         true,
         {Status(kServiceStartPending, 3), Status(kServiceStartPending, 1), Status(kServiceRunning, 0)},
         false,
         1},
        {"start, backwards onto running", true, {Status(kServiceStartPending, 3), Status(kServiceRunning, 0)}, true, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Title);
        // A fake of its own keeps the calls of one case out of the count of the next; its scope
        // nests inside the fixture's.
        TKsFakeServiceControl fake;
        fake.Services[kName] = kServiceAutoStart;
        TKsServiceControlScope scope(fake);
        fake.Script(test.Script);
        EXPECT_EQ(test.Start ? StartNamedService("", kName) : StopNamedService("", kName), test.Result);
        // The added one is the start or stop request that comes before the queries.
        EXPECT_EQ(fake.Calls().size(), test.Queries + 1) << "the wait ended at once";
        if (!test.Result) {
            EXPECT_FALSE(ServiceLastErrorText().empty());
        }
    }
}

TEST_F(ServiceLoopTest, AServicePendingForEverFailsAtTheBound)
{
    Fake.Script({Status(kServiceStartPending, 1)}); // the checkpoint never moves
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceTimeoutText);
    // The bound is checked against the sleep recorded by the fake. With hints of 500 ms, the last
    // sleep may pass the minute by less than the second allowed here.
    EXPECT_GE(Fake.Slept(), std::chrono::minutes(1));
    EXPECT_LT(Fake.Slept(), std::chrono::minutes(1) + std::chrono::seconds(1));

    // A wait that only added up the hints would never reach its bound with a hint of zero.
    Fake.Script({Status(kServiceStopPending, 1, 0)}); // no wait hint: still bounded
    EXPECT_FALSE(StopNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceTimeoutText);
}

TEST_F(ServiceLoopTest, AProgramThatEndsWhileStartingFailsTheStartWithItsReason)
{
    TKsServiceStatus ended = Status(kServiceStopped, 0, 0);
    ended.Reason = "le programme du service s'est arr\xEAt\xE9 (code 3)";
    // The running status comes after the stopped one to catch a start that polls past the end of
    // the program and then reports success.
    Fake.Script({Status(kServiceStartPending, 1), ended, Status(kServiceRunning, 0)});
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), ended.Reason);
}

TEST_F(ServiceLoopTest, FailuresBeforeAnyStatusFailWithTheManagersText)
{
    Fake.FailNext("boom");
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), "boom");

    Fake.Services[kName] = kServiceDisabled;
    EXPECT_FALSE(StartNamedService("", kName));
    EXPECT_EQ(ServiceLastErrorText(), kServiceDisabledText);

    // This name was never put in the fake's services, so it counts as missing.
    EXPECT_FALSE(StopNamedService("", "Other"));
    EXPECT_EQ(ServiceLastErrorText(), kServiceMissingText);
}

TEST_F(ServiceLoopTest, RegistrationCountsWhatIsAlreadyThereAsDone)
{
    // Registered already: nothing registered again.
    EXPECT_TRUE(InstallServerService("/opt/vault/vaultd", kName, "Display"));
    // Missing: removing and switching the start type succeed without a call.
    EXPECT_TRUE(RemoveService("Other"));
    EXPECT_TRUE(SetServiceStartType("Other", false));
    // Then the real work.
    EXPECT_TRUE(SetServiceStartType(kName, false));
    EXPECT_EQ(Fake.Services[kName], kServiceDisabled);
    EXPECT_TRUE(RemoveService(kName));
    EXPECT_TRUE(InstallServerService("/opt/vault/vaultd", kName, "Display"));
    // Install, remove and the start-type switch each ask for the registration first. The two calls
    // on the missing service therefore leave one query each and nothing more.
    const std::vector<std::string> expected = {
        "IsRegistered KestrumServer", "IsRegistered Other",           "IsRegistered Other",
        "IsRegistered KestrumServer", "SetStartType KestrumServer 4", "IsRegistered KestrumServer",
        "Remove KestrumServer",       "IsRegistered KestrumServer",   "Register KestrumServer /opt/vault/vaultd"};
    EXPECT_EQ(Fake.Calls(), expected);
    // Registering again gives automatic start, not the disabled type set before the removal.
    EXPECT_EQ(Fake.Services[kName], kServiceAutoStart);

    // The failure hits the registration query, the first call a removal makes. A query that failed
    // must not be taken for a missing service, which would count as success.
    Fake.FailNext("refused");
    EXPECT_FALSE(RemoveService(kName));
    EXPECT_EQ(ServiceLastErrorText(), "refused");
}
