// The engine's control of a root's workers: how they are made and wired, the wait's answers,
// and stopping a worker that is blocked on a silent server.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ksCoreEngine.h"
#include "ksEngineTestSupport.h"
#include "ksPolling.h"
#include "ksScriptedPeer.h"
#include "ksWorkerProbes.h"

namespace {

// An engine whose workers run the test's bodies, with its worker control open to the test.
class TProbeEngine : public TKsBaseBackupClient {
public:
    explicit TProbeEngine(uint16_t Port) : TKsBaseBackupClient(RunParams(5)) { SetServer(*this, Port, "u", "p"); }

    // Each factory below hands the matching body to the probe it makes, so a test must set a body
    // before the Start call that uses it. A body left empty makes a worker that finishes at once
    // with 0.
    TProbeBody ListBody;
    TProbeBody RemoteBody;
    TProbeBody PutterBody;
    TProbeBody RestoreBody;
    // Makes the factory of the remote thread answer null; the other factories ignore it.
    bool MakeNothing = false;

    using TKsBaseBackupClient::CreatePutterThread;
    using TKsBaseBackupClient::CreateRestoreThread;
    using TKsBaseBackupClient::LocalListMaker;
    using TKsBaseBackupClient::PutterThread;
    using TKsBaseBackupClient::PutterThreadsFailed;
    using TKsBaseBackupClient::PutterThreadsSucceeded;
    using TKsBaseBackupClient::RemoteThread;
    using TKsBaseBackupClient::RestoreCrewSizeOf;
    using TKsBaseBackupClient::RestoreThread;
    using TKsBaseBackupClient::StartLocalListGen;
    using TKsBaseBackupClient::SenderCrewSizeOf;
    using TKsBaseBackupClient::StartPutterThread;
    using TKsBaseBackupClient::StartPutterThreads;
    using TKsBaseBackupClient::StartRemoteThread;
    using TKsBaseBackupClient::StartRestoreThread;
    using TKsBaseBackupClient::StopAllWorkers;
    using TKsBaseBackupClient::StopLocalListGen;
    using TKsBaseBackupClient::StopPutterThread;
    using TKsBaseBackupClient::StopRemoteThread;
    using TKsBaseBackupClient::StopRestoreThread;
    using TKsBaseBackupClient::WaitForPutterThreads;
    using TKsBaseBackupClient::WaitForWorker;
    using TKsBaseBackupClient::WorkerFailed;
    using TKsBaseBackupClient::WorkerSucceeded;

protected:
    // The Start methods of the engine make their workers through these virtual factories.
    // Overriding them puts a probe in place of each real worker, while the wiring, waiting and
    // stopping remain the engine's own code under test.
    std::unique_ptr<TKsLocalListMakerThread> NewLocalListMakerThread(TRoot Root, uint8_t Mode) override
    {
        return std::make_unique<TProbe<TKsLocalListMakerThread>>(Settings(), SessionID(), Root, Mode, ListBody);
    }
    std::unique_ptr<TKsRemoteThread> NewRemoteThread(TRoot Root, uint8_t Mode) override
    {
        if (MakeNothing) {
            return nullptr;
        }
        return std::make_unique<TProbe<TKsRemoteThread>>(Settings(), SessionID(), Root, Mode, RemoteBody);
    }
    std::unique_ptr<TKsBackupThread> NewBackupThread(TRoot Root, uint8_t Mode) override
    {
        // PutterThread() shows a single sender even when a crew is running, so the size of a crew
        // is read from this count.
        ++PuttersMade;
        return std::make_unique<TProbe<TKsBackupThread>>(Settings(), SessionID(), Root, Mode, PutterBody);
    }

public:
    int PuttersMade = 0;
    std::unique_ptr<TKsRestoreThread> NewRestoreThread(TRoot Root, uint8_t Mode) override
    {
        return std::make_unique<TProbe<TKsRestoreThread>>(Settings(), SessionID(), Root, Mode, RestoreBody);
    }
};

// A server that accepts and never says a word.
class TSilentServer {
public:
    // The handler is there for a request that a worker might send. The bodies used here only
    // connect and read, so no request arrives and the connection stays silent.
    TSilentServer() : FPeer([](const TKsPeerRequest&) { return TKsPeerReply::Close(); }) {}
    uint16_t Port() const { return FPeer.Port(); }
    // The tests wait on this count to know that their workers have connected before they stop
    // them.
    size_t Accepted() const { return FPeer.AcceptedCount(); }

private:
    TKsScriptedPeer FPeer;
};

// Connects, then waits for a line the server never sends.
void ReadForEver(TKsRootThread& Thread)
{
    // The body does not look at the stop flag. Once it is in the read, only a stop that breaks the
    // read off can end the worker, and the error leaves the body from there.
    Thread.Connect();
    Thread.Socket().IOHandler().ReadLn();
}

// Waits on the worker's wake event, which no one signals, until it is asked to stop.
void IdleUntilStopped(TKsRootThread& Thread)
{
    while (!Thread.StopRequested()) {
        // The wait is limited, so the stop flag is looked at again even when no one signals the
        // event.
        Thread.WaitWake(50);
    }
}

// Calls Stop on another thread and answers whether it returned within a minute, with its value.
bool StopsWithin(const std::function<int32_t()>& Stop, int32_t& Value)
{
    // The launch policy is needed: a deferred call would not start by itself, and wait_for would
    // answer "deferred" at once instead of measuring the stop.
    auto stopped = std::async(std::launch::async, Stop);
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return false;
    }
    // Set only when the stop came back in time. An exception thrown by Stop is rethrown here, in
    // the test's own thread.
    Value = stopped.get();
    return true;
}

TEST(EngineWorkers, MadeThroughTheFactoriesAndWiredToTheirPeers)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    TKsRootOfBackup root;
    TKsRestoreRoot restoreRoot;
    // The restore thread is started with the restore root alone and takes its backup root from
    // this pointer, as the check of its Root() below shows.
    restoreRoot.BackupRoot = &root;
    TKsVersionsListParams params;
    params.GetPV = true;
    params.RestrictPathValue = "docs";

    // Started in the order of their wiring: the remote thread is given the list maker, and the
    // putter and the restore thread are given the remote thread, so each peer has to exist before
    // the worker that refers to it.
    engine.StartLocalListGen(&root);
    engine.StartRemoteThread(&root, &restoreRoot, params);
    // The remote thread must have kept a copy of its own: it is expected to show "docs" still,
    // whatever the caller does to params after the start.
    params.RestrictPathValue = "changed after the start";
    engine.StartPutterThread(&root);
    engine.StartRestoreThread(restoreRoot);

    // Fatal checks, since the lines below call methods on all four pointers.
    ASSERT_NE(engine.LocalListMaker(), nullptr);
    ASSERT_NE(engine.RemoteThread(), nullptr);
    ASSERT_NE(engine.PutterThread(), nullptr);
    ASSERT_NE(engine.RestoreThread(), nullptr);
    EXPECT_EQ(engine.LocalListMaker()->Root(), &root);
    EXPECT_EQ(engine.RemoteThread()->ListMaker(), engine.LocalListMaker());
    EXPECT_EQ(engine.RemoteThread()->RestoreRoot(), &restoreRoot);
    EXPECT_TRUE(engine.RemoteThread()->VersionsListParams().GetPV);
    EXPECT_EQ(engine.RemoteThread()->VersionsListParams().RestrictPathValue, "docs");
    EXPECT_EQ(engine.PutterThread()->RemoteThread(), engine.RemoteThread());
    EXPECT_EQ(engine.RestoreThread()->Root(), &root);
    EXPECT_EQ(engine.RestoreThread()->RestoreRoot(), &restoreRoot);
    EXPECT_EQ(engine.RestoreThread()->RemoteThread(), engine.RemoteThread());

    // Empty bodies: each worker finishes on its own with 0.
    for (TKsBaseBackupClientThread* thread : std::initializer_list<TKsBaseBackupClientThread*>{
             engine.LocalListMaker(), engine.RemoteThread(), engine.PutterThread(), engine.RestoreThread()}) {
        // False means still running, so the wait is repeated until the worker is done. A worker
        // that had failed would raise out of this loop.
        while (!engine.WaitForWorker(thread)) {
        }
        EXPECT_TRUE(TProbeEngine::WorkerSucceeded(thread));
    }
    // Stopped in the reverse of the starting order: the workers that refer to the remote thread go
    // before it, and the remote thread before the list maker it refers to.
    EXPECT_EQ(engine.StopPutterThread(), 0);
    EXPECT_EQ(engine.StopRestoreThread(), 0);
    EXPECT_EQ(engine.StopRemoteThread(), 0);
    EXPECT_EQ(engine.StopLocalListGen(), 0);
    EXPECT_EQ(engine.LocalListMaker(), nullptr);
    EXPECT_EQ(engine.RemoteThread(), nullptr);
    EXPECT_EQ(engine.PutterThread(), nullptr);
    EXPECT_EQ(engine.RestoreThread(), nullptr);
    // Stopping what is not there answers 0.
    EXPECT_EQ(engine.StopRemoteThread(), 0);
}

TEST(EngineWorkers, AFactoryThatMakesNothingIsAnError)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    engine.MakeNothing = true;
    TKsRootOfBackup root;
    // A null from the factory must turn into an exception at the start, before anything could use
    // the missing worker. The next line checks that nothing was kept as the engine's remote
    // thread.
    EXPECT_THROW(engine.StartRemoteThread(&root, nullptr, TKsVersionsListParams()), EKsException);
    EXPECT_EQ(engine.RemoteThread(), nullptr);
}

TEST(EngineWorkers, TheWaitAnswersDoneRunningOrRaisesOnAFailedWorker)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    TKsRootOfBackup root;
    engine.ListBody = IdleUntilStopped;
    // Sets its failure first and idles afterwards, so the engine can be watched dealing with a
    // worker that has failed but not yet ended.
    engine.PutterBody = [](TKsRootThread& Thread) {
        Thread.SetReturnValue(3);
        IdleUntilStopped(Thread);
    };
    // Ends at once with a failure, the counterpart of the putter above, which keeps running with
    // one.
    engine.RemoteBody = [](TKsRootThread& Thread) { Thread.SetReturnValue(4); };

    // No worker means nothing to wait for, which counts as done.
    EXPECT_TRUE(engine.WaitForWorker(nullptr));
    engine.StartLocalListGen(&root);
    engine.StartRemoteThread(&root, nullptr, TKsVersionsListParams());
    engine.StartPutterThread(&root);

    // Still at work: one step runs out.
    EXPECT_FALSE(engine.WaitForWorker(engine.LocalListMaker()));
    // Running is a state of its own: the worker has neither failed nor succeeded, so one answer
    // cannot be derived by negating the other.
    EXPECT_FALSE(TProbeEngine::WorkerFailed(engine.LocalListMaker()));
    EXPECT_FALSE(TProbeEngine::WorkerSucceeded(engine.LocalListMaker()));

    // A worker that set a failure while it still runs counts as failed, not as done.
    while (!TProbeEngine::WorkerFailed(engine.PutterThread())) {
        // Used as the pause between two looks at the worker, so its answer does not matter here.
        engine.WaitForWorker(engine.PutterThread());
    }
    // A failure value alone does not make the wait raise. While the thread still runs, the answer
    // is just "not done".
    EXPECT_FALSE(engine.WaitForWorker(engine.PutterThread()));

    // A worker that finished with a failure raises at the wait.
    bool raised = false;
    std::string message;
    // The worker may not have ended at the first call, which then returns false, so the wait is
    // repeated until it raises.
    while (!raised) {
        try {
            engine.WaitForWorker(engine.RemoteThread());
        } catch (const EKsException& Error) {
            raised = true;
            message = Error.what();
        }
    }
    EXPECT_EQ(message, "Thread terminated abnormally, exited with error code 4.");
    EXPECT_FALSE(TProbeEngine::WorkerSucceeded(engine.RemoteThread()));

    // Each stop answers the value its worker ended with: the 3 set before idling, the 4 set at
    // once, and 0 for the list maker, which ended in order when asked to.
    EXPECT_EQ(engine.StopPutterThread(), 3);
    EXPECT_EQ(engine.StopRemoteThread(), 4);
    EXPECT_EQ(engine.StopLocalListGen(), 0);
}

TEST(EngineWorkers, StoppingAWorkerBlockedOnASilentServerEndsItsRead)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    TKsRootOfBackup root;
    TKsRestoreRoot restoreRoot;
    restoreRoot.BackupRoot = &root;
    engine.ListBody = ReadForEver;
    engine.RemoteBody = ReadForEver;
    engine.PutterBody = ReadForEver;
    engine.RestoreBody = ReadForEver;
    engine.StartLocalListGen(&root);
    engine.StartRemoteThread(&root, nullptr, TKsVersionsListParams());
    engine.StartPutterThread(&root);
    engine.StartRestoreThread(restoreRoot);
    // Four connections mean that every worker has got past its connect. Stopping earlier would
    // test a worker that had not reached the server yet.
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 4; }));

    // Each read ends with an error: a worker stopped in the middle of its work did not succeed.
    const std::pair<const char*, std::function<int32_t()>> stops[] = {
        {"putter", [&] { return engine.StopPutterThread(); }},
        {"restore", [&] { return engine.StopRestoreThread(); }},
        {"remote", [&] { return engine.StopRemoteThread(); }},
        {"list maker", [&] { return engine.StopLocalListGen(); }},
    };
    for (const auto& [name, stop] : stops) {
        // Starts at a value other than the expected 1, so a stop that set nothing could not pass.
        int32_t value = 0;
        ASSERT_TRUE(StopsWithin(stop, value)) << name;
        // The failed read makes the value 1, unlike a body that notices the stop and returns,
        // which ends with 0.
        EXPECT_EQ(value, 1) << name;
    }
    EXPECT_EQ(engine.RemoteThread(), nullptr);
}

TEST(EngineWorkers, AWorkerStoppedBeforeItConnectsNeverReachesTheServer)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    TKsRootOfBackup root;
    // Holds the worker back until it has been cancelled, so its Connect is certain to come after
    // the stop and the outcome does not depend on timing.
    engine.PutterBody = [](TKsRootThread& Thread) {
        while (!Thread.Cancelled()) {
            Thread.WaitWake(50);
        }
        Thread.Connect();
    };
    engine.StartPutterThread(&root);
    // The Connect of a cancelled worker fails, so the worker ends with 1, and the count below
    // shows that no connection was made for it.
    EXPECT_EQ(engine.StopPutterThread(), 1);
    EXPECT_EQ(server.Accepted(), 0u);
}

TEST(EngineWorkers, FreeingTheEngineStopsWorkersStillBlocked)
{
    TSilentServer server;
    // Held by pointer so that the test can destroy the engine at a chosen moment, while its
    // workers are blocked.
    auto engine = std::make_unique<TProbeEngine>(server.Port());
    TKsRootOfBackup root;
    engine->RemoteBody = ReadForEver;
    engine->PutterBody = ReadForEver;
    engine->StartRemoteThread(&root, nullptr, TKsVersionsListParams());
    engine->StartPutterThread(&root);
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }));
    // Destroyed on another thread, so that a destructor waiting for a blocked worker shows up as a
    // timeout in the check below.
    auto freed = std::async(std::launch::async, [&] { engine.reset(); });
    EXPECT_EQ(freed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(EngineWorkers, ARootsSendersComeFromTheSettingOrElseFromTheMachinesCores)
{
    struct TCase {
        uint8_t Setting;
        unsigned Cores;
        int Senders;
    };
    // A setting of 0 leaves the choice to the cores, between 1 and 4; any other setting counts
    // whatever the cores are. So 3 on one core stays 3, 0 on 64 cores gives 4, and 200 is cut to
    // 32.
    const TCase cases[] = {
        {0, 0, 1},  // cores not known
        {0, 1, 1},  {0, 2, 2}, {0, 4, 4}, {0, 8, 4}, {0, 64, 4}, // by the cores, at most 4
        {1, 64, 1}, {3, 1, 3}, {8, 8, 8}, {200, 8, 32},          // as set, at most 32
    };
    for (const TCase& test : cases) {
        EXPECT_EQ(TProbeEngine::SenderCrewSizeOf(test.Setting, test.Cores), test.Senders)
            << "setting " << +test.Setting << ", " << test.Cores << " cores";
    }
}

TEST(EngineWorkers, ARootsRestoreThreadsComeFromTheMachinesCores)
{
    struct TCase {
        unsigned Cores;
        int Threads;
    };
    // Fractions are dropped before the limits apply: 6 cores give 4.5 and so 4 threads, 3 cores
    // give 2.25 and so 2. On 64 cores the 48 is cut to 6, and on one core or an unknown number the
    // result is raised to 2.
    const TCase cases[] = {
        {0, 2}, {1, 2}, {2, 2}, {3, 2}, // never fewer than two
        {4, 3}, {6, 4}, {8, 6}, {64, 6}, // three for every four cores, at most six
    };
    for (const TCase& test : cases) {
        EXPECT_EQ(TProbeEngine::RestoreCrewSizeOf(test.Cores), test.Threads) << test.Cores << " cores";
    }
}

TEST(EngineWorkers, ACrewOfSendersIsWiredToTheRootsRemoteThreadAndStopsTogether)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    TKsRootOfBackup root;
    engine.PutterBody = ReadForEver;
    engine.StartRemoteThread(&root, nullptr, TKsVersionsListParams());
    // The remote thread has to be started before the crew, because the senders are wired to it
    // when they are made.
    engine.StartPutterThreads(&root, 3);
    EXPECT_EQ(engine.PuttersMade, 3);
    // The remote thread has an empty body and does not connect, so the three connections are all
    // the senders'.
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 3; })) << "each sender on a connection of its own";
    EXPECT_EQ(engine.PutterThread()->RemoteThread(), engine.RemoteThread());
    // The crew is done only when its senders are; here they are blocked in their reads.
    EXPECT_FALSE(engine.WaitForPutterThreads());

    int32_t value = 0;
    // A single call stops the whole crew and answers one value for it.
    ASSERT_TRUE(StopsWithin([&] { return engine.StopPutterThread(); }, value));
    EXPECT_EQ(value, 1) << "senders stopped amid their work did not succeed";
    EXPECT_EQ(engine.PutterThread(), nullptr);
    EXPECT_TRUE(engine.WaitForPutterThreads()) << "no sender left to wait for";
    EXPECT_EQ(engine.StopRemoteThread(), 0);
}

// A sender ends with a non-zero value only when the root's sending must stop (hard quota, lost
// transaction): the wait raises as soon as one has, while the others are still at work.
TEST(EngineWorkers, OneSenderThatStopsTheRootFailsTheWaitForTheCrew)
{
    TSilentServer server;
    TProbeEngine engine(server.Port());
    TKsRootOfBackup root;
    // Atomic because the three senders raise it at the same time from their own threads.
    std::atomic<int> started{0};
    engine.PutterBody = [&](TKsRootThread& Thread) {
        // The increment yields 0 to exactly one sender, whichever comes first. That one ends with
        // 1 while the other two idle until they are stopped.
        if (started++ == 0) {
            Thread.SetReturnValue(1);
            return;
        }
        IdleUntilStopped(Thread);
    };
    engine.StartPutterThreads(&root, 3);
    ASSERT_TRUE(WaitUntil([&] { return engine.PutterThreadsFailed(); }));
    EXPECT_FALSE(engine.PutterThreadsSucceeded());
    bool raised = false;
    // The failing sender may have set its value without having ended yet, so a single wait could
    // still return false. The limit on the turns lets the test fail instead of looping for ever.
    for (int turn = 0; turn < 1000 && !raised; ++turn) {
        try {
            engine.WaitForPutterThreads();
        } catch (const EKsException&) {
            raised = true;
        }
    }
    EXPECT_TRUE(raised);
    // The failure decides the value of the crew: one sender ended with 1 and the two idle ones
    // with 0, and the answer is 1.
    EXPECT_EQ(engine.StopPutterThread(), 1);

    // A crew that ran to its end with 0 succeeded.
    engine.PutterBody = {};
    // A new crew can be started on the same engine once the last one was stopped, and the failure
    // of the earlier crew does not carry over into its result.
    engine.StartPutterThreads(&root, 3);
    ASSERT_TRUE(WaitUntil([&] { return engine.PutterThreadsSucceeded(); }));
    EXPECT_TRUE(engine.WaitForPutterThreads());
    EXPECT_EQ(engine.StopPutterThread(), 0);
}

} // namespace
