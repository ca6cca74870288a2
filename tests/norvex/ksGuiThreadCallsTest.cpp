#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ksGuiThreadCalls.h"
#include "ksQtTestSupport.h"

namespace {

class GuiThreadCallsTest : public TKsQtTest {};

// A worker hands a text to the GUI thread and reads back what the call wrote there: the call
// runs on the GUI thread, and the worker goes on only after its end, with both writes seen.
TEST_F(GuiThreadCallsTest, AWaitedCallRunsOnTheGuiThreadAndReturnsAfterItsEnd)
{
    QThread* const gui = QThread::currentThread();
    std::string asked;
    std::string answered;
    bool ranOnGui = false;
    std::string seenByWorker;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        asked = "dossier";
        RunOnGuiThread([&] {
            ranOnGui = QThread::currentThread() == gui;
            answered = asked + " lu";
        });
        seenByWorker = answered;
        workerDone.store(true);
    });
    const bool ended = WaitForGui([&workerDone] { return workerDone.load(); }, 30000);
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(seenByWorker, "dossier lu");
}

// A call posted for a window that is destroyed before it runs is dropped; the calls keep
// their order.
TEST_F(GuiThreadCallsTest, APostedCallIsDroppedWithItsContext)
{
    auto context = std::make_unique<QObject>();
    bool contextCallRan = false;
    bool laterCallRan = false;
    PostToGuiThread(context.get(), [&contextCallRan] { contextCallRan = true; });
    context.reset();
    PostToGuiThread(nullptr, [&laterCallRan] { laterCallRan = true; });
    ASSERT_TRUE(WaitForGui([&laterCallRan] { return laterCallRan; }, 30000));
    EXPECT_FALSE(contextCallRan);
}

} // namespace
