#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "SplashFormUnit.h"
#include "ksGuiThreadCalls.h"
#include "ksLockObject.h"
#include "ksNorvexTestSupport.h"
#include "ksQtTestSupport.h"
#include "ksScriptedPeer.h"
#include "ksThreadLoaders.h"

namespace {

// A loader whose body is given by the test; Steps counts what the body got through.
class TScriptedLoader final : public TThreadLoader {
public:
    explicit TScriptedLoader(std::function<void(TScriptedLoader&)> Body)
        : TThreadLoader(TKsConnectionSettings{}, 42), FBody(std::move(Body))
    {
    }
    ~TScriptedLoader() override { StopAndJoin(); }

    int Steps = 0;

protected:
    void Execute() override
    {
        TDoneOnExit done(*this);
        FBody(*this);
    }

private:
    std::function<void(TScriptedLoader&)> FBody;
};

class ThreadLoadersTest : public TKsQtTest {};

TEST_F(ThreadLoadersTest, LoaderDoneBeforeTheFirstStepIsPickedUp)
{
    TScriptedLoader loader([](TScriptedLoader& Self) { Self.Steps = 1; });
    RunThreadLoader(loader, "Chargement...");
    EXPECT_EQ(loader.Steps, 1);
    EXPECT_TRUE(loader.Terminated());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The body waits for the GUI thread: it can only be released by an event that the waiting
// procedure processes between its steps, and it sees the wait window modal meanwhile.
TEST_F(ThreadLoadersTest, LoaderDoneLaterIsPickedUpWhileEventsFlow)
{
    TKsEvent release(true, false);
    TScriptedLoader loader([&release](TScriptedLoader& Self) {
        Self.Steps = 1;
        if (release.WaitFor(30000) == TKsWaitResult::wrSignaled) {
            Self.Steps = 2;
        }
    });
    bool splashWasModal = false;
    bool waitCursor = false;
    QTimer::singleShot(0, [&] {
        splashWasModal = qobject_cast<TSplashForm*>(QApplication::activeModalWidget()) != nullptr;
        waitCursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        release.SetEvent();
    });
    RunThreadLoader(loader, "Chargement des objets serveur...");
    EXPECT_EQ(loader.Steps, 2);
    EXPECT_TRUE(splashWasModal);
    EXPECT_TRUE(waitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(WaitForGui([] { return QApplication::activeModalWidget() == nullptr; }));
}

// The GUI thread answers all through a step, not only between steps, and the loader's end
// ends the step at once: with a step longer than the test may last, a body that needs three
// answers of the GUI thread one after the other still ends, and so does the wait.
TEST_F(ThreadLoadersTest, EventsFlowDuringAStepAndTheLoadersEndEndsIt)
{
    constexpr int kQuestions = 3;
    constexpr uint32_t kHourMs = 3600000;
    TScriptedLoader loader([](TScriptedLoader& Self) {
        for (int i = 0; i < kQuestions; ++i) {
            // Shared: an answer that comes after the body gave up must find its event.
            const auto answered = std::make_shared<TKsEvent>(true, false);
            PostToGuiThread(nullptr, [answered] { answered->SetEvent(); });
            if (answered->WaitFor(30000) != TKsWaitResult::wrSignaled) {
                return;
            }
            ++Self.Steps;
        }
    });
    RunThreadLoader(loader, "Chargement...", TKsWaitBound::None, kHourMs);
    EXPECT_EQ(loader.Steps, kQuestions);
    EXPECT_TRUE(loader.Terminated());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ThreadLoadersTest, BodyThatRaisesReleasesItsCallerWithWhatItFilled)
{
    TScriptedLoader loader([](TScriptedLoader& Self) {
        Self.Steps = 1;
        throw std::runtime_error("lost connection");
    });
    RunThreadLoader(loader, "Chargement...");
    EXPECT_EQ(loader.Steps, 1);
    EXPECT_TRUE(loader.FatalException() != nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ThreadLoadersTest, RemoveAndDetachReportFailureOfAnUnreachableServer)
{
    const TKsConnectionSettings settings = ClosedPortSettings();
    TRemoveBackupLoader remove(settings, 5, 1);
    RunThreadLoader(remove, "Suppression...");
    EXPECT_FALSE(remove.Succeeded);
    EXPECT_EQ(remove.BackupID, 5);
    TDetachBackupLoader detach(settings, 5, 1);
    RunThreadLoader(detach, "D\xE9tachement...");
    EXPECT_FALSE(detach.Succeeded);
}

// A wait is given up by the wait window's "Annuler", pressed once it is shown, or past its
// bound (made a few seconds here); the body learns how, and the wait returns once it ended.
// A body that never gives up keeps a wait without bound until it ends.
TEST_F(ThreadLoadersTest, WaitGivenUpByCancelOrPastItsBound)
{
    const auto bodyUntilGivenUp = [](TScriptedLoader& Self) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (LoaderWaitGivenUp() == TKsWaitEnd::Done && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Self.Steps = static_cast<int>(LoaderWaitGivenUp());
    };
    EXPECT_EQ(LoaderWaitGivenUp(), TKsWaitEnd::Done);
    {
        TScriptedLoader loader(bodyUntilGivenUp);
        QTimer presser;
        presser.setInterval(20);
        int presses = 0;
        QObject::connect(&presser, &QTimer::timeout, [&] {
            auto* splash = qobject_cast<TSplashForm*>(QApplication::activeModalWidget());
            if (splash != nullptr && splash->btnCancel->isEnabled()) {
                presser.stop();
                ++presses;
                splash->btnCancel->click();
            }
        });
        presser.start();
        EXPECT_EQ(RunThreadLoader(loader, "Chargement...", TKsWaitBound::None), TKsWaitEnd::Cancelled);
        EXPECT_EQ(presses, 1);
        EXPECT_EQ(loader.Steps, static_cast<int>(TKsWaitEnd::Cancelled));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    {
        SetServerAnswerWaitMs(1);
        EXPECT_EQ(ServerAnswerWaitMs(), kMinServerAnswerWaitMs);
        TScriptedLoader loader(bodyUntilGivenUp);
        EXPECT_EQ(RunThreadLoader(loader, "Chargement..."), TKsWaitEnd::Unanswered);
        SetServerAnswerWaitMs(0);
        EXPECT_EQ(loader.Steps, static_cast<int>(TKsWaitEnd::Unanswered));
    }
    {
        TScriptedLoader loader([](TScriptedLoader& Self) { Self.Steps = 1; });
        EXPECT_EQ(RunThreadLoader(loader, "Chargement..."), TKsWaitEnd::Done);
        EXPECT_EQ(loader.Steps, 1);
    }
    EXPECT_EQ(ServerAnswerWaitMs(), 60000u);
}

// The calls of the window's end wait without a window, on the same loaders, for at most their
// bound: a request the server holds its answer to is broken past it and its body learns why,
// a body done in time ends the wait at once, and what a body raises goes no further.
TEST_F(ThreadLoadersTest, BoundedRequestsAreBrokenPastTheirBound)
{
    std::mutex lock;
    std::condition_variable released;
    bool release = false; // guarded by lock
    std::atomic<int> held{0};
    TKsScriptedPeer peer([&](const TKsPeerRequest&) {
        held.fetch_add(1);
        std::unique_lock guard(lock);
        released.wait_for(guard, std::chrono::seconds(60), [&] { return release; });
        return TKsPeerReply::Ok();
    });
    const TKsConnectionSettings settings = KsLoopbackSettings(peer.Port());
    uint32_t result = KSB_SUCCESS;
    TKsWaitEnd seen = TKsWaitEnd::Done;
    EXPECT_EQ(RunBoundedRequests(
                  [&] {
                      result = ksbWatchDog(settings, 44);
                      seen = LoaderWaitGivenUp();
                  },
                  kMinServerAnswerWaitMs),
              TKsWaitEnd::Unanswered);
    EXPECT_EQ(result & KSB_SUCCESS, 0u) << result;
    EXPECT_EQ(seen, TKsWaitEnd::Unanswered);
    EXPECT_LE(held.load(), 1);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    released.notify_all();

    bool ran = false;
    EXPECT_EQ(RunBoundedRequests([&ran] { ran = true; }, kMinServerAnswerWaitMs), TKsWaitEnd::Done);
    EXPECT_TRUE(ran);
    EXPECT_EQ(RunBoundedRequests([] { throw std::runtime_error("no answer"); }, kMinServerAnswerWaitMs),
              TKsWaitEnd::Done);
    EXPECT_EQ(LoaderWaitGivenUp(), TKsWaitEnd::Done);
}

} // namespace
