/*
 * Runs the base of the kernel's worker threads with bodies the tests supply, and checks what the
 * base adds around them: priority, the wake signal, the result of the body and the connection to
 * the server. A test builds a worker on the fixture's settings, starts it, lets the body report
 * through atomics or the return value, and reads those after WaitFor. Settings for a connection
 * are filled in before the worker is built. The connection tests talk to a scripted peer inside
 * the test program.
 */
#include "ksBaseClientThreads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ksBackupSettings.h"
#include "ksExceptions.h"
#include "ksInterceptCipher.h"
#include "ksKernelTestSupport.h"
#include "ksPolling.h"
#include "ksScriptedPeer.h"
#include "ksStackBase.h"

namespace {

// A worker whose work is the test's.
class TTestWorker final : public TKsBaseBackupClientThread {
public:
    TTestWorker(const TKsBackupSettings& Settings, std::function<void(TTestWorker&)> Body)
        : TKsBaseBackupClientThread(Settings, 42), FBody(std::move(Body))
    {
    }
    // The thread has to be joined here: FBody is destroyed right after this destructor's body, and
    // a thread still inside Work would be running a function that is gone.
    ~TTestWorker() override { StopAndJoin(); }

protected:
    void Work() override { FBody(*this); }

private:
    std::function<void(TTestWorker&)> FBody;
};

// Fills a fixed character array of a settings record. Longer text is cut to N - 1 characters so
// that a NUL always remains: "abcdef" into an array of 4 leaves "abc" and the NUL.
template <size_t N>
void SetText(char (&Array)[N], const std::string& Text)
{
    std::memset(Array, 0, N);
    std::memcpy(Array, Text.data(), std::min(Text.size(), N - 1));
}

class BaseClientThreadsTest : public KernelTest {
protected:
    // Owned by the fixture, so it outlives the workers, which are locals of the test bodies.
    std::unique_ptr<TKsBackupSettings> FSettings = std::make_unique<TKsBackupSettings>();
};

TEST_F(BaseClientThreadsTest, PriorityByteSelectsModuloSeven)
{
    struct Case {
        uint8_t Byte;
        TKsThreadPriority Priority;
        int Nice;
    };
    // The byte is taken modulo 7: 9 gives 2 (lower), 13 gives 6 (time critical) and 255, which is
    // 36 * 7 + 3, gives 3 (normal). No byte is out of range.
    const Case cases[] = {
        {0, TKsThreadPriority::tpIdle, 19},          {3, TKsThreadPriority::tpNormal, 0},
        {6, TKsThreadPriority::tpTimeCritical, -15}, {7, TKsThreadPriority::tpIdle, 19},
        {9, TKsThreadPriority::tpLower, 5},          {13, TKsThreadPriority::tpTimeCritical, -15},
        {255, TKsThreadPriority::tpNormal, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadPriorityOf(c.Byte), c.Priority) << int(c.Byte);
        EXPECT_EQ(NiceOf(ThreadPriorityOf(c.Byte)), c.Nice) << int(c.Byte);
    }
}

TEST_F(BaseClientThreadsTest, PriorityReachesTheWorkersOwnThreadOnly)
{
    // Set before the start (applied when the body begins) and while it runs.
    std::atomic<int> niceAtStart{-100};
    std::atomic<int> niceAfterChange{-100};
    std::atomic<bool> changed{false};
    TTestWorker worker(*FSettings, [&](TTestWorker& Self) {
        // Linux keeps a nice value for each thread, and PRIO_PROCESS with a thread id reads that
        // thread's own; the process id would give the main thread's.
        const auto self = static_cast<id_t>(::syscall(SYS_gettid));
        niceAtStart = ::getpriority(PRIO_PROCESS, self);
        while (!changed.load()) {
            // Ten seconds without a wake end the body, so a lost signal fails the test on
            // niceAfterChange, still -100, and does not hang it.
            if (Self.WaitWakeTimedOut(10000)) {
                return;
            }
        }
        niceAfterChange = ::getpriority(PRIO_PROCESS, self);
    });
    const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    worker.SetPriorityLevel(9); // lower: nice 5
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return niceAtStart.load() != -100; }));
    worker.SetPriorityLevel(7); // idle: nice 19
    // Set after the new level and before the wake: a worker that sees the flag reads a nice value
    // already changed, and one that is woken finds the flag set.
    changed = true;
    worker.Wake();
    worker.WaitFor();
    // Lowering a nice value may be refused to the test's user; raising it never is.
    if (callerNice <= 5) {
        EXPECT_EQ(niceAtStart.load(), 5);
    } else {
        EXPECT_TRUE(niceAtStart.load() == 5 || niceAtStart.load() == callerNice) << niceAtStart.load();
    }
    EXPECT_EQ(niceAfterChange.load(), 19);
    // The caller's own thread is untouched.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), callerNice);
}

TEST_F(BaseClientThreadsTest, EndOfTheBodyMarksTheWorkerFinished)
{
    struct Case {
        const char* Name;
        std::function<void(TTestWorker&)> Body;
        int32_t ReturnValue;
    };
    const Case cases[] = {
        {"returns", [](TTestWorker&) {}, 0},
        {"sets 3", [](TTestWorker& Self) { Self.SetReturnValue(3); }, 3},
        {"raises", [](TTestWorker&) { throw std::runtime_error("disk gone"); }, 1},
        {"raises a kernel error", [](TTestWorker&) { throw EKsException("no root"); }, 1},
        {"raises anything", [](TTestWorker&) { throw 5; }, 1},
    };
    for (const Case& c : cases) {
        TTestWorker worker(*FSettings, c.Body);
        worker.Start();
        EXPECT_EQ(worker.WaitFor(), c.ReturnValue) << c.Name;
        // Nobody asked these workers to stop; the base sets the request itself when the body ends,
        // whether by return or by exception.
        EXPECT_TRUE(worker.StopRequested()) << c.Name;
        EXPECT_EQ(worker.StoppedOk(), c.ReturnValue == 0) << c.Name;
        EXPECT_EQ(worker.FatalException(), nullptr) << c.Name; // nothing escaped the worker
        // A nonzero result matters to WaitForStop only when its second argument is true: it then
        // raises, with the code in the text, such as "error code 3." for the second case. With
        // false the same worker just counts as stopped.
        if (c.ReturnValue == 0) {
            EXPECT_TRUE(worker.WaitForStop(120, true)) << c.Name;
        } else {
            try {
                worker.WaitForStop(120, true);
                ADD_FAILURE() << c.Name << ": no exception";
            } catch (const EKsException& Error) {
                EXPECT_EQ(std::string(Error.what()), "Thread terminated abnormally, exited with error code " +
                                                         std::to_string(c.ReturnValue) + ".");
            }
            EXPECT_TRUE(worker.WaitForStop(120, false)) << c.Name;
        }
    }
}

TEST_F(BaseClientThreadsTest, WakeLetsOneWaitThrough)
{
    TTestWorker worker(*FSettings, [](TTestWorker&) {});
    // The worker is never started: the signal belongs to the object, so the test's own thread can
    // wait on it. A wait of 0 only polls.
    EXPECT_TRUE(worker.WaitWakeTimedOut(0));
    worker.Wake();
    EXPECT_EQ(worker.WaitWake(10000), TKsWaitResult::wrSignaled);
    EXPECT_TRUE(worker.WaitWakeTimedOut(0)); // auto-reset
    EXPECT_TRUE(TKsBaseBackupClientThread::InitThreadCom());
}

TEST_F(BaseClientThreadsTest, ConnectsToTheSettingsServerThroughTheChannelCipher)
{
    const std::string key = "network key";
    // The peer holds the same key as the settings below, so the echo succeeds only if both ends
    // run the cipher alike.
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Ok(); }, key);
    SetText(FSettings->ConnectionSettings.Host, "127.0.0.1");
    FSettings->ConnectionSettings.Port = peer.Port();
    SetText(FSettings->ConnectionSettings.ChannelKey, key);
    // A redirect pair left by an earlier session open is not where the worker goes.
    SetText(FSettings->ConnectionSettings.RedirectHost, "192.0.2.1");
    FSettings->ConnectionSettings.RedirectPort = 1;

    std::atomic<bool> echoed{false};
    TTestWorker worker(*FSettings, [&](TTestWorker& Self) {
        Self.Connect();
        TKsStackBase::SendQueryLine(Self.Socket().IOHandler(), "Echo", false, false, -1);
        echoed = TKsStackBase::ReadEchoReply(Self.Socket().IOHandler());
        EXPECT_TRUE(Self.Connect()); // already connected: no second connection
        Self.Disconnect();
        Self.Disconnect(); // not connected any more: nothing happens
    });
    // The cipher is in place from construction, before the thread starts or connects.
    ASSERT_NE(worker.Socket().IOHandler().ChannelCipher(), nullptr);
    worker.Start();
    EXPECT_EQ(worker.WaitFor(), 0);
    EXPECT_TRUE(echoed.load());
    // One accepted connection for two Connect calls, which also shows that the second reused the
    // first.
    EXPECT_EQ(peer.AcceptedCount(), 1u);
    EXPECT_FALSE(worker.Socket().Connected());
}

TEST_F(BaseClientThreadsTest, AFailedConnectEndsTheWorkerWithOne)
{
    TKsScriptedPeer peer([](const TKsPeerRequest&) { return TKsPeerReply::Ok(); });
    SetText(FSettings->ConnectionSettings.Host, "127.0.0.1");
    FSettings->ConnectionSettings.Port = peer.Port();
    peer.SetRefusing(true);
    // The body ignores what Connect returns and sets no result, so the 1 below comes from the
    // failed connect itself.
    TTestWorker worker(*FSettings, [](TTestWorker& Self) { Self.Connect(); });
    worker.Start();
    EXPECT_EQ(worker.WaitFor(), 1);
    EXPECT_FALSE(worker.StoppedOk());
}

} // namespace
